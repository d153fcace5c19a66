/*
 * Checks the two gates a downloaded package passes: verifyPackage, which compares a file with its
 * release record and the manifest inside, and inspectArchive, which judges an archive by its
 * listing alone. Packages for the first are built and described by the publisher's own code, so
 * size and digest fit and only the manifest can be at fault. Archives for the second are written
 * entry by entry with ZipWriter, which can produce names, modes and sizes that an ordinary folder
 * would not give. Errors are compared by their exact text, which shows which check refused the
 * input.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "feed/Package.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TestPublisher.hpp"
#include "tests/support/ZipWriter.hpp"
#include "tools/Publisher.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

const std::string identityMismatch = "安装包内的插件身份或版本不匹配";
const std::string compatMismatch = "兼容包身份、版本或宿主范围不匹配";
const std::string unsafeNames = "安装包包含不安全或重复路径";
const std::string specialEntries = "安装包包含链接或特殊文件";
const std::string outOfRange = "解压内容超过允许范围";

const std::string goodManifest =
    R"({"id":"local.ovra.generator.uxp","version":"1.4.0","host":{"app":"PS","minVersion":"24.4.0"}})";

// The version and the identity are inserted as they come, so a caller includes the quotes or
// leaves them out to build a malformed attribute. The range gets its quotes here.
std::string compatManifest(const std::string& version, const std::string& id, const std::string& range) {
    return "<ExtensionManifest ExtensionBundleId=\"x\" ExtensionBundleVersion=" + version +
           "><ExtensionList><Extension Id=" + id +
           " Version=\"1\"/></ExtensionList><Host Name=\"PHXS\" Version=\"" + range +
           "\"/></ExtensionManifest>";
}

class PackageTest : public testing::Test {
  protected:
    // A package made by the real zip from a folder holding `manifestPath` and an icon.
    std::string package(const std::string& manifestPath, const std::string& manifest) {
        // A new number for each call gives each package its own source folder. With a shared one,
        // a second package in the same test would also contain the manifest of the first.
        fs::path source = folder.path() / ("source-" + std::to_string(++serial));
        test::writeFile(source / manifestPath, manifest);
        test::writeFile(source / "icons/icon.png", "png");
        // Placed beside the source folder, not in it, so the archive cannot become part of its own
        // contents.
        std::string archive = folder / ("plugin-" + std::to_string(serial) + ".ccx");
        publisher::buildPackage(source.string(), archive);
        return archive;
    }
    // Describes the archive as it is at this moment. Calling it after a file was changed would
    // make the record fit the changed file, so tests that damage a package take the record first.
    Release releaseFor(const std::string& archive, const std::string& pluginID = "local.ovra.generator.uxp") {
        Release release = test::testRelease();
        release.pluginID = pluginID;
        return publisher::describePackage(archive, release);
    }

    test::TemporaryFolder folder;
    int serial = 0;
};

TEST_F(PackageTest, MatchingPluginPackagePasses) {
    std::string archive = package("manifest.json", goodManifest);
    EXPECT_NO_THROW(verifyPackage(archive, releaseFor(archive)));
    EXPECT_NO_THROW(inspectArchive(archive));
}

// A shortened file has both a wrong size and a wrong digest, so the size message shows which check
// comes first. The digest message needs a file of the right length.
TEST_F(PackageTest, SizeIsCheckedBeforeTheDigest) {
    std::string archive = package("manifest.json", goodManifest);
    Release release = releaseFor(archive);
    std::string bytes = test::readFile(archive);

    test::writeFile(archive, bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(test::errorOf([&] { verifyPackage(archive, release); }), "安装包大小不符，请重新下载");
    // Flips one bit of the full copy in memory; the length stays the same and only the digest can
    // tell.
    bytes[bytes.size() / 2] ^= 1;
    test::writeFile(archive, bytes);
    EXPECT_EQ(test::errorOf([&] { verifyPackage(archive, release); }), "安装包完整性校验失败，请重新下载");
}

// The link points to a package that would pass by itself, yet it is refused, so the check does not
// follow links. A folder gets the same message, while a path that does not exist surfaces as a
// std::system_error.
TEST_F(PackageTest, OnlyTheRegularFileItselfCounts) {
    std::string archive = package("manifest.json", goodManifest);
    Release release = releaseFor(archive);
    fs::create_symlink(archive, folder.path() / "link.ccx");
    EXPECT_EQ(test::errorOf([&] { verifyPackage(folder / "link.ccx", release); }),
              "安装包大小不符，请重新下载");
    fs::create_directory(folder.path() / "folder.ccx");
    EXPECT_EQ(test::errorOf([&] { verifyPackage(folder / "folder.ccx", release); }),
              "安装包大小不符，请重新下载");
    EXPECT_THROW(verifyPackage(folder / "missing.ccx", release), std::system_error);
}

// Takes the package helpers from the fixture and the parameter from the interface class;
// TestWithParam would bring in a second testing::Test base.
class PluginManifest : public PackageTest,
                       public testing::WithParamInterface<std::pair<std::string, bool>> {};

TEST_P(PluginManifest, MustDeclareTheReleaseExactly) {
    auto [manifest, accepted] = GetParam();
    std::string archive = package("manifest.json", manifest);
    // The record is made from this very archive, so size and digest match and the verdict rests on
    // the manifest.
    std::string message = test::errorOf([&] { verifyPackage(archive, releaseFor(archive)); });
    EXPECT_EQ(message, accepted ? "" : identityMismatch);
}

// After the good manifest, each case spoils one thing: the identity, the version, the host
// application, the minimum version, or the shape of the JSON. The minimum version is compared as
// text, so "24.4" does not stand for "24.4.0", and the number 24.4 is refused too. A host given as
// a list, a missing host and a top-level array must end in the mismatch message, not in a JSON
// type error.
INSTANTIATE_TEST_SUITE_P(
    Manifests, PluginManifest,
    testing::Values(
        std::pair{goodManifest, true},
        std::pair{
            std::string(
                R"({"id":"local.ovra.compat.panel","version":"1.4.0","host":{"app":"PS","minVersion":"24.4.0"}})"),
            false},
        std::pair{
            std::string(
                R"({"id":"local.ovra.generator.uxp","version":"1.4.1","host":{"app":"PS","minVersion":"24.4.0"}})"),
            false},
        std::pair{
            std::string(
                R"({"id":"local.ovra.generator.uxp","version":"1.4.0","host":{"app":"ID","minVersion":"24.4.0"}})"),
            false},
        std::pair{
            std::string(
                R"({"id":"local.ovra.generator.uxp","version":"1.4.0","host":{"app":"PS","minVersion":"24.4"}})"),
            false},
        std::pair{
            std::string(
                R"({"id":"local.ovra.generator.uxp","version":"1.4.0","host":{"app":"PS","minVersion":24.4}})"),
            false},
        std::pair{
            std::string(
                R"({"id":"local.ovra.generator.uxp","version":"1.4.0","host":[{"app":"PS","minVersion":"24.4.0"}]})"),
            false},
        std::pair{std::string(R"({"id":"local.ovra.generator.uxp","version":"1.4.0"})"), false},
        std::pair{std::string(R"([1,2])"), false}));

// A manifest under another name counts as a mismatch, but one that is not valid JSON lets the
// parser's exception through. A caller that handles only the assistant's own errors would miss the
// second.
TEST_F(PackageTest, MissingOrBrokenPluginManifest) {
    std::string archive = package("other.json", goodManifest);
    EXPECT_EQ(test::errorOf([&] { verifyPackage(archive, releaseFor(archive)); }), identityMismatch);
    archive = package("manifest.json", "{\"id\":");
    EXPECT_THROW(verifyPackage(archive, releaseFor(archive)), nlohmann::json::exception);
}

class CompatibilityManifest : public PackageTest,
                              public testing::WithParamInterface<std::pair<std::string, bool>> {};

TEST_P(CompatibilityManifest, MustDeclareVersionIdentityAndRange) {
    auto [manifest, accepted] = GetParam();
    std::string archive = package("CSXS/manifest.xml", manifest);
    // Passing compatID makes verifyPackage look for CSXS/manifest.xml and its compatibility rules
    // in place of manifest.json.
    std::string message = test::errorOf([&] { verifyPackage(archive, releaseFor(archive, compatID)); });
    EXPECT_EQ(message, accepted ? "" : compatMismatch);
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, CompatibilityManifest,
    testing::Values(
        std::pair{compatManifest("\"1.4.0\"", "\"local.ovra.compat.panel\"", "[19.0,24.4)"), true},
        std::pair{compatManifest("\"1.4.0\"", "\"local.ovra.compat.panel\"", "[19.0,24.5)"), false},
        std::pair{compatManifest("1.4.0", "\"local.ovra.compat.panel\"", "[19.0,24.4)"), false},
        std::pair{compatManifest("\"1.4.00\"", "\"local.ovra.compat.panel\"", "[19.0,24.4)"), false},
        std::pair{compatManifest("\"1.4.0\"", "\"local.ovra.compat.panel2\"", "[19.0,24.4)"), false}));

// The archive holds a valid manifest of the other kind, which must not stand in for the missing
// one.
TEST_F(PackageTest, MissingCompatibilityManifest) {
    std::string archive = package("manifest.json", goodManifest);
    EXPECT_EQ(test::errorOf([&] { verifyPackage(archive, releaseFor(archive, compatID)); }), compatMismatch);
}

// For cases where only the names matter; each entry is a small file with the default mode.
std::vector<ZipEntry> files(std::initializer_list<std::string> names) {
    std::vector<ZipEntry> entries;
    for (const auto& name : names) entries.push_back({name, "x"});
    return entries;
}

struct ArchiveCase {
    // Also becomes part of the test's name, so it must be unique and consist of letters and
    // digits.
    std::string name;
    std::vector<ZipEntry> entries;
    std::string message;  // empty: accepted
};

class HostileArchive : public testing::TestWithParam<ArchiveCase> {};

TEST_P(HostileArchive, IsJudgedByItsListing) {
    test::TemporaryFolder folder;
    test::writeZip(folder.path() / "a.ccx", GetParam().entries);
    EXPECT_EQ(test::errorOf([&] { inspectArchive(folder / "a.ccx"); }), GetParam().message);
    // Nothing was unpacked anywhere.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, HostileArchive,
    testing::Values(
        ArchiveCase{
            "Plain", {{"manifest.json", "{}"}, {"icons/", "", test::zipFolder}, {"icons/a.png", "p"}}, ""},
        ArchiveCase{"Absolute", files({"manifest.json", "/etc/evil"}), unsafeNames},
        ArchiveCase{"DotDot", files({"../x"}), unsafeNames},
        ArchiveCase{"DotDotInside", files({"a/../../x"}), unsafeNames},
        ArchiveCase{"Dot", files({"a/./b"}), unsafeNames},
        ArchiveCase{"DotsInNamesAreFine", files({"a/..b/c.", "...", "a//b"}), ""},
        ArchiveCase{"Backslash", files({"a\\..\\b"}), unsafeNames},
        ArchiveCase{"Colon", files({"c:x"}), unsafeNames},
        ArchiveCase{"CaseTwins", files({"Icons/a.png", "icons/A.PNG"}), unsafeNames},
        ArchiveCase{"DifferentNames", files({"Icons/a.png", "icons/b.png"}), ""},
        ArchiveCase{"UnicodeCaseTwins", files({"ÉTÉ.txt", "été.txt"}), unsafeNames},
        ArchiveCase{"DottedCapitalI", files({"\xC4\xB0.txt", "i\xCC\x87.txt"}), unsafeNames},
        ArchiveCase{"SymbolicLink",
                    {{"manifest.json", "{}"}, {"link", "/etc/passwd", test::zipSymlink}},
                    specialEntries},
        ArchiveCase{"LinkControl", {{"manifest.json", "{}"}, {"link", "/etc/passwd", 0100644}}, ""},
        ArchiveCase{"Fifo", {{"pipe", "", 010644}}, specialEntries},
        ArchiveCase{"Empty", {}, "安装包目录无法验证"}),
    [](const testing::TestParamInfo<ArchiveCase>& archiveCase) { return archiveCase.param.name; });

// Short names and empty contents keep the listing and the total size small, so only the number of
// entries can reach a limit.
std::vector<ZipEntry> numbered(size_t count) {
    std::vector<ZipEntry> entries;
    for (size_t index = 0; index < count; ++index) entries.push_back({std::to_string(index), ""});
    return entries;
}

// The second argument of inspectArchive selects the wider limits of the assistant's archive:
// 20,000 entries pass and one more does not.
TEST(ArchiveLimits, EntryCountsOfTheAssistantArchive) {
    test::TemporaryFolder folder;
    test::writeZip(folder.path() / "20000.zip", numbered(20000));
    test::writeZip(folder.path() / "20001.zip", numbered(20001));
    EXPECT_EQ(test::errorOf([&] { inspectArchive(folder / "20000.zip", true); }), "");
    EXPECT_EQ(test::errorOf([&] { inspectArchive(folder / "20001.zip", true); }), outOfRange);
}

TEST(ArchiveLimits, EntryCountsOfAPluginPackage) {
    test::TemporaryFolder folder;
    // Names of about 30 characters, as in a real package. 3,001 of them make roughly 90 KB, which
    // must still fit the bound on the listing, or the refusal would carry another message than the
    // one for the count.
    auto named = [](size_t count) {
        std::vector<ZipEntry> entries;
        for (size_t index = 0; index < count; ++index)
            entries.push_back({"assets/icons/panel-" + std::to_string(index) + "@2x.png", ""});
        return entries;
    };
    test::writeZip(folder.path() / "3000.zip", named(3000));
    test::writeZip(folder.path() / "3001.zip", named(3001));
    EXPECT_EQ(test::errorOf([&] { inspectArchive(folder / "3000.zip"); }), "");
    EXPECT_EQ(test::errorOf([&] { inspectArchive(folder / "3001.zip"); }), outOfRange);
    // The same file passes under the wider limits, so the count was what refused it above.
    EXPECT_NO_THROW(inspectArchive(folder / "3001.zip", true));
}

TEST(ArchiveLimits, PluginListingsAreBoundedBeforeEntriesAreCounted) {
    test::TemporaryFolder folder;
    // 2,000 entries with names of 600 characters make a listing beyond the plug-in bound.
    std::vector<ZipEntry> entries;
    // 2,000 entries are well within the 3,000 allowed, but their names alone take over 1.2 million
    // bytes. The message is therefore the one for too much output, not the one for the range.
    for (size_t index = 0; index < 2000; ++index)
        entries.push_back({std::string(600, 'n') + std::to_string(index), ""});
    test::writeZip(folder.path() / "long.zip", entries);
    EXPECT_EQ(test::errorOf([&] { inspectArchive(folder / "long.zip"); }), "操作输出超过允许范围");
}

// The limit for a plug-in is 200 MiB, that is 200 * 1,048,576 = 209,715,200 bytes, and the limit
// itself still passes.
TEST(ArchiveLimits, TotalUncompressedSize) {
    test::TemporaryFolder folder;
    // The long listing reports what the directory claims, so a small file can claim a large size.
    std::string bytes = test::zipBytes({{"a", "x"}});
    auto claim = [&](uint32_t size) {
        std::string patched = bytes;
        // The signature of a central directory record. Its uncompressed size is a four-byte
        // little-endian field at offset 24, so 209,715,200 (0x0C800000) is written as 00 00 80 0C.
        // The archive has one entry, so the first match is the right one.
        size_t central = patched.find("PK\x01\x02");
        for (int shift = 0; shift < 4; ++shift)
            patched[central + 24 + shift] = static_cast<char>(size >> (8 * shift));
        return patched;
    };
    test::writeFile(folder.path() / "at.zip", claim(209715200));
    test::writeFile(folder.path() / "over.zip", claim(209715201));
    EXPECT_EQ(test::errorOf([&] { inspectArchive(folder / "at.zip"); }), "");
    EXPECT_EQ(test::errorOf([&] { inspectArchive(folder / "over.zip"); }), outOfRange);
    // The wider limits for the assistant's archive accept the size that a plug-in package may not
    // have.
    EXPECT_EQ(test::errorOf([&] { inspectArchive(folder / "over.zip", true); }), "");
}

// FAT and NTFS tools list "-rw-a--" attributes; such entries count towards the limits like Unix ones.
TEST(ArchiveLimits, EntriesMadeOnOtherSystemsCount) {
    test::TemporaryFolder folder;
    struct Case {
        // Names the archive file and marks the failing case in the output.
        const char* label;
        uint8_t madeOn;
        size_t others;
        uint32_t otherSize;
        std::string error;
    };
    // The Unix file and the folder count too: 2 + 2,998 makes the 3,000 allowed, 2 + 2,999 one too
    // many. For the size, the Unix file adds its single byte: 1 + 209,715,199 is exactly the
    // limit. If only Unix entries were counted, each of the "over" cases would pass.
    const Case cases[] = {
        {"fat-count-at", test::madeOnFat, 2998, 1, ""},
        {"fat-count-over", test::madeOnFat, 2999, 1, outOfRange},
        {"ntfs-count-over", test::madeOnNtfs, 2999, 1, outOfRange},
        {"fat-size-at", test::madeOnFat, 1, 209715199, ""},
        {"fat-size-over", test::madeOnFat, 1, 209715200, outOfRange},
        {"ntfs-size-over", test::madeOnNtfs, 1, 209715200, outOfRange},
    };
    for (const Case& item : cases) {
        // One Unix entry and a folder, then `others` files, all but the first made on `madeOn`.
        std::vector<ZipEntry> entries{{"unix", "x"}, {"dir/", "", test::zipFolder, item.madeOn}};
        // The content is one byte in each case; otherSize is only the size the entry claims, so no
        // large file is written.
        for (size_t index = 0; index < item.others; ++index)
            entries.push_back({"dir/" + std::to_string(index), "x", 0100644, item.madeOn, item.otherSize});
        fs::path archive = folder.path() / (std::string(item.label) + ".zip");
        test::writeZip(archive, entries);
        EXPECT_EQ(test::errorOf([&] { inspectArchive(archive.string()); }), item.error) << item.label;
    }
}

// A file that is no zip at all gets the same message as an archive without entries.
TEST(ArchiveLimits, NotAnArchive) {
    test::TemporaryFolder folder;
    test::writeFile(folder.path() / "x.ccx", "<html>not a zip</html>");
    EXPECT_EQ(test::errorOf([&] { inspectArchive(folder / "x.ccx"); }), "安装包目录无法验证");
}

}  // namespace
}  // namespace ovra
