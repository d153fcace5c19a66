/*
 * Exercises reading an installed plug-in's manifest and choosing the folder a plug-in goes to,
 * both against real files under a temporary root. The manifest cases are table driven: each writes
 * one manifest below "plugin", calls installedPluginVersion for its branch and turns the returned
 * version or the exception's text into one string, so success and failure share a single
 * assertion. Separate tests cover an absent folder, a folder without a manifest and a linked
 * manifest. The DirectContainer tests build a Photoshop bundle on disk first, because
 * directContainer's answer depends on that bundle as well as on the version it is handed.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "engine/InstallFolder.hpp"
#include "tests/support/Bundles.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

struct ManifestCase {
    const char* name;
    const char* branch;
    const char* file;
    // Owned, unlike the literals around it, because cepManifest returns a temporary string that a
    // pointer would outlive.
    std::string content;
    const char* expected;  // the version, or the error's beginning
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const ManifestCase& value, std::ostream* stream) { *stream << value.name; }

class InstalledPluginVersion : public testing::TestWithParam<ManifestCase> {};

// Puts `firstId` in the first Extension and the panel's own id in the second whatever the
// arguments, so a foreign `firstId` yields a manifest that still contains the right id, only not
// in first place.
std::string cepManifest(const std::string& version, const std::string& firstId, const std::string& root = "ExtensionManifest") {
    return "<?xml version=\"1.0\"?><" + root + " ExtensionBundleVersion=\"" + version +
           "\" ExtensionBundleId=\"local.ovra.compat\"><ExtensionList><Extension Id=\"" + firstId +
           "\" Version=\"1.0\"/><Extension Id=\"local.ovra.compat.panel\" Version=\"1.0\"/></ExtensionList></" + root +
           ">";
}

TEST_P(InstalledPluginVersion, ReadsTheManifestOfTheBranch) {
    test::TemporaryFolder folder;
    const ManifestCase& manifestCase = GetParam();
    test::writeFile(folder.path() / "plugin" / manifestCase.file, manifestCase.content);
    std::string result;
    try {
        // An empty optional becomes "none", which no case expects, so a manifest taken for a
        // missing plug-in fails the comparison.
        result = installedPluginVersion(folder / "plugin", manifestCase.branch).value_or("none");
    } catch (const std::exception& error) {
        result = error.what();
    }
    // Compares only as many bytes as `expected` has, which lets a case give the start of a
    // parser's message and leave out the details after it. A result shorter than that is compared
    // whole and fails.
    EXPECT_EQ(result.substr(0, std::string(manifestCase.expected).size()), manifestCase.expected);
}

// Version 2 as a number fails the manifest check, while the string "2.0" gets past it and fails on
// the version format, so the two messages differ. In the external entity case substr(21) cuts the
// 21 characters of the XML declaration off cepManifest's text, because the DOCTYPE has to stand
// between the declaration and the root element; the version attribute is then "&v;", and the
// format error is expected.
INSTANTIATE_TEST_SUITE_P(
    Manifests, InstalledPluginVersion,
    testing::Values(
        ManifestCase{"modern", "modern", "manifest.json", R"({"id": "local.ovra.generator.uxp", "version": "2.1.0"})", "2.1.0"},
        ManifestCase{"modern foreign", "modern", "manifest.json", R"({"id": "com.example.other", "version": "2.1.0"})",
                     "已安装插件清单无效"},
        ManifestCase{"modern numeric version", "modern", "manifest.json", R"({"id": "local.ovra.generator.uxp", "version": 2})",
                     "已安装插件清单无效"},
        ManifestCase{"modern two components", "modern", "manifest.json",
                     R"({"id": "local.ovra.generator.uxp", "version": "2.0"})", "版本号格式无效"},
        ManifestCase{"modern array", "modern", "manifest.json", "[]", "已安装插件清单无效"},
        ManifestCase{"modern broken", "modern", "manifest.json", "{\"id\":", "[json.exception.parse_error"},
        ManifestCase{"compatibility", "compatibility", "CSXS/manifest.xml", cepManifest("1.4.2", "local.ovra.compat.panel"),
                     "1.4.2"},
        ManifestCase{"compatibility panel listed second", "compatibility", "CSXS/manifest.xml",
                     cepManifest("1.4.2", "com.example.other"), "已安装插件清单无效"},
        ManifestCase{"compatibility wrong root", "compatibility", "CSXS/manifest.xml",
                     cepManifest("1.4.2", "local.ovra.compat.panel", "Manifest"), "已安装插件清单无效"},
        ManifestCase{"compatibility without version", "compatibility", "CSXS/manifest.xml",
                     "<ExtensionManifest><ExtensionList><Extension Id=\"local.ovra.compat.panel\"/></ExtensionList></ExtensionManifest>",
                     "已安装插件清单无效"},
        ManifestCase{"compatibility external entity", "compatibility", "CSXS/manifest.xml",
                     "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY v SYSTEM \"/etc/hostname\">]>" +
                         cepManifest("&v;", "local.ovra.compat.panel").substr(21),
                     "版本号格式无效"},
        ManifestCase{"compatibility broken", "compatibility", "CSXS/manifest.xml", "<ExtensionManifest", "XML: "}));

TEST(InstalledPluginVersion, TellsAMissingFolderFromAMissingManifest) {
    test::TemporaryFolder folder;
    // No folder means no plug-in and is an ordinary answer, whereas the existing but empty folder
    // below is an error that asks for a repair.
    EXPECT_EQ(installedPluginVersion(folder / "absent", "modern"), std::nullopt);
    fs::create_directories(folder.path() / "present");
    EXPECT_EQ(test::errorOf([&] { installedPluginVersion(folder / "present", "compatibility"); }),
              "插件目录存在但清单缺失，请修复安装后再检查");
}

TEST(InstalledPluginVersion, RefusesALinkedManifest) {
    test::TemporaryFolder folder;
    // The link's target is a valid manifest, so the link itself is the only reason left for a
    // refusal.
    test::writeFile(folder.path() / "elsewhere.json", R"({"id": "local.ovra.generator.uxp", "version": "9.0.0"})");
    fs::create_directories(folder.path() / "plugin");
    fs::create_symlink(folder.path() / "elsewhere.json", folder.path() / "plugin/manifest.json");
    // In UTF-8 each of these characters takes three bytes, so 27 bytes are the first nine
    // characters, cut at a character boundary. What follows in the message is not compared.
    EXPECT_EQ(test::errorOf([&] { installedPluginVersion(folder / "plugin", "modern"); }).substr(0, 27),
              std::string("安装路径包含符号链接，已停止：").substr(0, 27));
}

class DirectContainer : public testing::Test {
protected:
    test::TemporaryHome home;

    // The bundle's path is fixed, so a second call in the same test writes to the bundle of the
    // first. The version goes both into the bundle and into the returned value.
    Photoshop photoshop(const char* version, const std::vector<std::string>& architectures) {
        test::BundleSpec spec;
        spec.shortVersion = version;
        spec.executableBytes = test::machOExecutable(architectures);
        auto bundle = test::makeBundle(home.path() / "Applications/Adobe Photoshop/Adobe Photoshop.app", spec);
        return Photoshop{bundle.string(), "Adobe Photoshop", version, true};
    }
};

TEST_F(DirectContainer, ModernPluginsGoBesideTheApplication) {
    EXPECT_EQ(directContainer(photoshop("26.1.0", {"arm64"})), home / "Applications/Adobe Photoshop/Plug-ins/Ovra");
}

TEST_F(DirectContainer, CompatibilityPanelsNeedIntelCode) {
    // The same version is accepted with x86_64 among its architectures and refused with arm64
    // alone, so the executable's contents decide, not the version.
    EXPECT_EQ(directContainer(photoshop("23.5.0", {"x86_64", "arm64"})),
              home / "Library/Application Support/Adobe/CEP/extensions");
    EXPECT_EQ(test::errorOf([&] { directContainer(photoshop("23.5.0", {"arm64"})); }),
              "此 Photoshop 没有 Intel 架构，不能加载 CEP 兼容版");
}

TEST_F(DirectContainer, RefusesAGoneOrUnsupportedPhotoshop) {
    Photoshop gone = photoshop("26.1.0", {"arm64"});
    // Shares its path with `gone` and is written second, so `old` is checked while the disk
    // matches it. Removing the bundle first would take it away from both.
    Photoshop old = photoshop("18.0.0", {"x86_64"});
    EXPECT_EQ(test::errorOf([&] { directContainer(old); }), "暂不支持 Photoshop 19.0 之前的版本");
    fs::remove_all(gone.path);
    EXPECT_EQ(test::errorOf([&] { directContainer(gone); }), "Photoshop 路径已失效");
}

}  // namespace
}  // namespace ovra
