/*
 * Round-trips folder names through makeBookmark and resolveBookmark and compares the result with
 * the original path byte for byte. The other cases build the stored text by hand, a header line
 * followed by a JSON object, to pin down its layout and to see bad path fields refused with
 * std::runtime_error. Every case creates its targets in a temporary folder of its own.
 */
#include <filesystem>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/Bookmark.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Paths are bytes here: a bookmark leads back to exactly the bytes of its target's name.
TEST(Bookmark, LeadsBackToTargetsOfAnyName) {
    test::TemporaryFolder root;
    // The first name is valid UTF-8. The others are not: FF never occurs in UTF-8, E5 AE lacks its
    // third byte, and C0 AF is an overlong form of the slash.
    for (const std::string name :
         {"Ovra 官方插件助手.app", "byte \xFF.app", "cut \xE5\xAE.app", "\xC0\xAF"}) {
        const std::string target = (root.path() / name).string();
        fs::create_directory(target);
        std::string bookmark;
        ASSERT_NO_THROW(bookmark = platform::makeBookmark(target)) << name;
        EXPECT_EQ(platform::resolveBookmark(bookmark), target) << name;
    }
}

TEST(Bookmark, BookmarksWrittenBeforeStillResolve) {
    test::TemporaryFolder root;
    const std::string target = (root.path() / "Ovra 官方插件助手.app").string();
    fs::create_directory(target);
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // Json sorts the keys of an object, so the text reads device, inode, path whatever order they
    // are listed in here. The last check compares that text exactly.
    const std::string stored =
        "ovra-bookmark 1\n" +
        Json{{"path", target}, {"device", status.st_dev}, {"inode", status.st_ino}}.dump() + "\n";
    EXPECT_EQ(platform::resolveBookmark(stored), target);
    EXPECT_EQ(platform::makeBookmark(target), stored) << "a name in UTF-8 is stored as before";
}

TEST(Bookmark, MalformedPathBytesAreNoBookmark) {
    test::TemporaryFolder root;
    const std::string hexRoot = [&] {
        std::string hex;
        // The byte must be unsigned: 0xE5 as a negative char would index before the digit table. A
        // slash, 0x2F, becomes "2f".
        for (unsigned char byte : root.path().string()) {
            hex += "0123456789abcdef"[byte >> 4];
            hex += "0123456789abcdef"[byte & 15];
        }
        return hex;
    }();
    EXPECT_EQ(platform::resolveBookmark("ovra-bookmark 1\n" + Json{{"pathHex", hexRoot}}.dump()), root.path())
        << "control: the folder itself";
    // In order: an odd number of digits, a digit that is not hexadecimal, a path that lost its
    // leading slash, an empty path, and a path with a NUL byte at its end.
    for (const std::string& hex :
         {hexRoot + "2", hexRoot + "2g", hexRoot.substr(2), std::string(), hexRoot + "00"}) {
        EXPECT_THROW(platform::resolveBookmark("ovra-bookmark 1\n" + Json{{"pathHex", hex}}.dump()),
                     std::runtime_error)
            << hex;
    }
    // The field holds a number where a string is needed; this must surface as the same exception
    // type.
    EXPECT_THROW(platform::resolveBookmark("ovra-bookmark 1\n" + Json{{"pathHex", 47}}.dump()),
                 std::runtime_error);
}

}  // namespace
}  // namespace ovra
