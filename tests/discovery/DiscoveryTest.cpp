/*
 * Checks how Photoshop installations are found and judged, using fake application bundles in
 * temporary folders. The tests build up in layers: reading a single bundle, then the search that
 * combines a folder scan, extra paths and a Spotlight tool replaced by a shell script, then the
 * detection of a running Photoshop. The last test maps a version to the plug-in branch that serves
 * it. A bundle that cannot be used is left out, while one below the minimum version is still
 * listed but marked incompatible.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "discovery/Discovery.hpp"
#include "tests/support/Bundles.hpp"
#include "tests/support/RunningProcess.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using test::BundleSpec;
using test::makeBundle;

struct ReadCase {
    const char* name;
    BundleSpec spec;
    const char* folderName;  // the bundle's folder name
    bool expected;
};

// GoogleTest prints a failing case through this operator; without it the parameter would appear as
// raw bytes.
std::ostream& operator<<(std::ostream& stream, const ReadCase& readCase) { return stream << readCase.name; }

class ReadPhotoshopCases : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadPhotoshopCases, AcceptsOnlyUsablePhotoshops) {
    test::TemporaryFolder folder;
    const ReadCase& readCase = GetParam();
    fs::path bundle = makeBundle(folder.path() / readCase.folderName, readCase.spec);
    // With a minimum of 0.0.0 no version is too low, so the outcome depends on the bundle alone.
    std::optional<Photoshop> photoshop = readPhotoshop(bundle.string(), "0.0.0");
    EXPECT_EQ(photoshop.has_value(), readCase.expected);
}

// Starts from the default bundle, which is a usable Photoshop, so a case states only what it
// changes.
BundleSpec with(auto change) {
    BundleSpec spec;
    change(spec);
    return spec;
}

// An identifier may go on after "com.adobe.Photoshop" only with a full stop: ".beta" is accepted,
// "Beta" is not. The version must be a string with three components, and the extension must be
// lower-case ".app". No name generator is passed, so the tests are numbered and the cases' names
// may contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Bundles, ReadPhotoshopCases,
    testing::Values(
        ReadCase{"xml", {}, "Adobe Photoshop 2025.app", true},
        ReadCase{"binary", with([](BundleSpec& s) { s.binaryInfo = true; }), "Adobe Photoshop 2025.app", true},
        ReadCase{"suffixed identifier", with([](BundleSpec& s) { s.identifier = "com.adobe.Photoshop.beta"; }),
                 "Photoshop Beta.app", true},
        ReadCase{"beta without full stop", with([](BundleSpec& s) { s.identifier = "com.adobe.PhotoshopBeta"; }),
                 "Photoshop Beta.app", false},
        ReadCase{"foreign", with([](BundleSpec& s) { s.identifier = "com.adobe.Illustrator"; }), "Illustrator.app",
                 false},
        ReadCase{"two components", with([](BundleSpec& s) { s.shortVersion = "25.0"; }), "Adobe Photoshop.app", false},
        ReadCase{"no version", with([](BundleSpec& s) { s.shortVersion.reset(); }), "Adobe Photoshop.app", false},
        ReadCase{"version as number",
                 with([](BundleSpec& s) {
                     // The string version is removed first, so that the number is the only value
                     // under this key.
                     s.shortVersion.reset();
                     s.extraInfo["CFBundleShortVersionString"] = 26;
                 }),
                 "Adobe Photoshop.app", false},
        ReadCase{"not executable", with([](BundleSpec& s) { s.executableBit = false; }), "Adobe Photoshop.app", false},
        ReadCase{"upper-case extension", {}, "Adobe Photoshop.APP", false},
        ReadCase{"no extension", {}, "Adobe Photoshop", false}));

TEST(ReadPhotoshop, RecordsTheResolvedPathNameAndVersionAsStored) {
    test::TemporaryFolder folder;
    fs::path bundle = makeBundle(folder.path() / "Adobe Photoshop 2025/Adobe Photoshop 2025.app",
                                 with([](BundleSpec& s) { s.shortVersion = "26.1.0"; }));
    // The link has a different name from the bundle, which shows that both path and name come from
    // the resolved folder and not from the path passed in.
    fs::create_directory_symlink(bundle, folder.path() / "Link.app");
    std::optional<Photoshop> photoshop = readPhotoshop(folder / "Link.app", "26.1.0");
    ASSERT_TRUE(photoshop);
    EXPECT_EQ(*photoshop, (Photoshop{bundle.string(), "Adobe Photoshop 2025", "26.1.0", true}));
    // Too old by one in the last component: the installation is still returned, just not as
    // compatible. A minimum that is no version, as in the next check, yields nothing at all.
    EXPECT_FALSE(readPhotoshop(folder / "Link.app", "26.1.1")->compatible);
    EXPECT_FALSE(readPhotoshop(folder / "Link.app", "bad minimum"));
}

TEST(ReadPhotoshop, SkipsBrokenBundles) {
    test::TemporaryFolder folder;
    fs::path bundle = makeBundle(folder.path() / "Broken.app");
    // A property list that breaks off in the middle of a key.
    test::writeFile(bundle / "Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>CFBundle");
    EXPECT_FALSE(readPhotoshop(bundle.string(), "0.0.0"));
    test::writeFile(bundle / "Contents/Info.plist", std::string(100, '\0'));
    EXPECT_FALSE(readPhotoshop(bundle.string(), "0.0.0"));
    // From here on parts of the bundle are missing: first its contents, then the bundle itself,
    // and last a plain file stands where the folder should be.
    fs::remove_all(bundle / "Contents");
    EXPECT_FALSE(readPhotoshop(bundle.string(), "0.0.0"));
    EXPECT_FALSE(readPhotoshop(folder / "missing.app", "0.0.0"));
    test::writeFile(folder.path() / "file.app", "not a folder");
    EXPECT_FALSE(readPhotoshop(folder / "file.app", "0.0.0"));
}

class DiscoverPhotoshop : public testing::Test {
protected:
    // Must stay declared before the two paths below, because members are initialised in this order
    // and both paths are built from it.
    test::TemporaryFolder root;
    // Neither Applications folder is created here; a test that puts nothing in them searches
    // places that do not exist.
    fs::path system = root.path() / "Applications";
    fs::path user = root.path() / "home/Applications";

    DiscoveryPlaces places(const std::string& tool = "") const { return {{system.string(), user.string()}, tool}; }

    fs::path photoshop(const fs::path& bundle, const char* version) {
        return makeBundle(bundle, with([&](BundleSpec& s) { s.shortVersion = version; }));
    }

    // Reduces a result to its versions in the order found, with "!" after an incompatible one: a
    // 25.1.0 below the minimum becomes "25.1.0!".
    static std::vector<std::string> versions(const std::vector<Photoshop>& found) {
        std::vector<std::string> result;
        for (const auto& photoshop : found) result.push_back(photoshop.version + (photoshop.compatible ? "" : "!"));
        return result;
    }

    std::string script(const std::string& body) {
        fs::path path = root.path() / "mdfind";
        test::writeFile(path, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
        return path.string();
    }
};

TEST_F(DiscoverPhotoshop, ScansBothFoldersTwoLevelsDeepHighestFirst) {
    photoshop(system / "Adobe Photoshop 2024/Adobe Photoshop 2024.app", "25.1.0");
    // Shares its folder and most of its name with the real application; only the identifier tells
    // them apart.
    makeBundle(system / "Adobe Photoshop 2024/Uninstall Adobe Photoshop 2024.app",
               with([](BundleSpec& s) { s.identifier = "com.adobe.ccx.uninstaller"; }));
    photoshop(system / "Adobe Photoshop 2026.app", "27.0.0");
    // The folder is in the second place searched and its name is in capitals, so the match must
    // ignore case.
    photoshop(user / "PHOTOSHOP Tools/Adobe Photoshop 2020.app", "21.2.4");
    photoshop(user / "Other/Adobe Photoshop 2023.app", "24.0.0");  // not a Photoshop-named folder
    photoshop(system / "Adobe Photoshop 2024/Deeper/Adobe Photoshop 2019.app", "20.0.0");  // three levels
    // The order follows the versions, not the folders: 27.0.0 was created second and comes first.
    EXPECT_EQ(versions(discoverPhotoshop("0.0.0", {}, places())),
              (std::vector<std::string>{"27.0.0", "25.1.0", "21.2.4"}));
}

TEST_F(DiscoverPhotoshop, MarksInstallationsBelowTheMinimum) {
    photoshop(system / "Adobe Photoshop 2025.app", "25.1.0");
    photoshop(system / "Adobe Photoshop 2026.app", "26.0.0");
    // A version equal to the minimum counts as compatible.
    EXPECT_EQ(versions(discoverPhotoshop("26.0.0", {}, places())), (std::vector<std::string>{"26.0.0", "25.1.0!"}));
}

TEST_F(DiscoverPhotoshop, AddsExtraPathsAndSpotlightResults) {
    fs::path elsewhere = photoshop(root.path() / "elsewhere/Photoshop.app", "24.4.0");
    fs::path found = photoshop(root.path() / "spotlight/Photoshop.app", "19.0.0");
    // The script prints a real bundle, an empty line and a path that does not exist; only the
    // first may become a result.
    std::string tool = script("printf '%s\\n\\n%s\\n' '" + found.string() + "' /nonexistent.app");
    // The extra path is given twice but must be listed once.
    EXPECT_EQ(versions(discoverPhotoshop("0.0.0", {elsewhere.string(), elsewhere.string()}, places(tool))),
              (std::vector<std::string>{"24.4.0", "19.0.0"}));
}

TEST_F(DiscoverPhotoshop, AFailingSpotlightLeavesTheFolderScan) {
    photoshop(system / "Adobe Photoshop 2025.app", "26.0.0");
    fs::path found = photoshop(root.path() / "spotlight/Photoshop.app", "19.0.0");
    // The first tool prints a valid bundle and then exits with 1, so its output must be discarded,
    // not merely its absence tolerated.
    for (const std::string& tool : {script("echo '" + found.string() + "'; exit 1"), std::string("/nonexistent/mdfind"),
                                    std::string()})
        EXPECT_EQ(versions(discoverPhotoshop("0.0.0", {}, places(tool))), (std::vector<std::string>{"26.0.0"})) << tool;
}

TEST_F(DiscoverPhotoshop, AHungSpotlightIsCutOff) {
    photoshop(user / "Adobe Photoshop 2025.app", "26.0.0");
    // With exec the shell becomes the sleep itself, so stopping the started process leaves no
    // child of it behind.
    EXPECT_EQ(versions(discoverPhotoshop("0.0.0", {}, places(script("exec sleep 60")))),
              (std::vector<std::string>{"26.0.0"}));
}

TEST_F(DiscoverPhotoshop, NothingFoundIsAnEmptyList) {
    EXPECT_TRUE(discoverPhotoshop("0.0.0", {}, places()).empty());
}

TEST(PhotoshopRunning, SeesProcessesOfPhotoshopBundlesOnly) {
    test::TemporaryFolder folder;
    // The bundles run the same program under the same executable name and differ in identifier, so
    // a check by process name alone would also count the foreign one.
    auto bundleWith = [&](const char* identifier) {
        return makeBundle(folder.path() / (std::string(identifier) + ".app"), with([&](BundleSpec& s) {
                              s.identifier = identifier;
                              s.executable = "Photoshop";
                              s.executableSource = "/bin/sleep";
                          }));
    };
    // Fails if a Photoshop is already running on the machine, which would make the later checks
    // meaningless.
    EXPECT_FALSE(photoshopRunning());
    {
        // The block bounds the lifetime of the running process, so that it is gone before the next
        // one starts.
        test::RunningPhotoshop other(bundleWith("com.example.Photoshop"));
        EXPECT_FALSE(photoshopRunning());
    }
    {
        test::RunningPhotoshop beta(bundleWith("com.adobe.PhotoshopBeta"));
        // Broader than reading a bundle: "com.adobe.PhotoshopBeta" is refused as an installation
        // but counts as running.
        EXPECT_TRUE(photoshopRunning());
    }
    {
        test::RunningPhotoshop photoshop(bundleWith("com.adobe.Photoshop"));
        EXPECT_TRUE(photoshopRunning());
    }
    EXPECT_FALSE(photoshopRunning());
}

TEST(BranchFor, MapsVersionsToBranches) {
    EXPECT_EQ(branchFor("19.0.0"), "compatibility");
    EXPECT_EQ(branchFor("24.3.0"), "compatibility");
    // The branches meet between 24.3.9 and 24.4.0: even the highest patch of 24.3 stays on the
    // older side.
    EXPECT_EQ(branchFor("24.3.9"), "compatibility");
    EXPECT_EQ(branchFor("24.4.0"), "modern");
    EXPECT_EQ(branchFor("27.0.0"), "modern");
    // Caught by hand because the message shown to the user is checked too; FAIL reports a call
    // that returns normally.
    try {
        branchFor("18.1.0");
        FAIL();
    } catch (const AssistantError& error) {
        EXPECT_STREQ(error.what(), "暂不支持 Photoshop 19.0 之前的版本");
    }
    // Two components are not completed to 24.4.0 but rejected, in line with how bundles are read.
    EXPECT_THROW(branchFor("24.4"), AssistantError);
}

}  // namespace
}  // namespace ovra
