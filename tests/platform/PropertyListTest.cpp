#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PropertyList.hpp"

namespace ovra {
namespace {

using Json = nlohmann::json;

// A binary property list of `objects` (each one's encoded bytes) with object 0 at the top, references and
// offsets four bytes wide.
std::string binaryList(const std::vector<std::string>& objects) {
    std::string bytes = "bplist00";
    std::vector<uint32_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(static_cast<uint32_t>(bytes.size()));
        bytes += object;
    }
    const auto bigEndian = [](uint64_t value, int width) {
        std::string text;
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
            text += static_cast<char>(value >> shift & 0xFF);
        return text;
    };
    const uint64_t table = bytes.size();
    for (uint32_t offset : offsets) bytes += bigEndian(offset, 4);
    bytes += std::string(6, '\0') + '\x04' + '\x04';
    return bytes + bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
}

std::string reference(uint32_t index) {
    return {static_cast<char>(index >> 24), static_cast<char>(index >> 16 & 0xFF),
            static_cast<char>(index >> 8 & 0xFF), static_cast<char>(index & 0xFF)};
}

// Objects 0 … levels-1 are arrays that refer `width` times to the next object; the last one is the text "x".
std::string arrayChain(int levels, int width) {
    std::vector<std::string> objects;
    for (int level = 0; level < levels; ++level) {
        std::string array(1, static_cast<char>(0xA0 | width));
        for (int member = 0; member < width; ++member) array += reference(static_cast<uint32_t>(level + 1));
        objects.push_back(array);
    }
    objects.emplace_back("\x51x");
    return binaryList(objects);
}

std::string xmlArrays(int levels) {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int level = 0; level < levels; ++level) text += "<array>";
    text += "<string>x</string>";
    for (int level = 0; level < levels; ++level) text += "</array>";
    return text + "</plist>";
}

Json nested(int levels) {
    Json value = "x";
    for (int level = 0; level < levels; ++level) value = Json::array({value});
    return value;
}

// libplist follows every reference anew: 40 levels of arrays that hold their child twice are 200 bytes that
// stand for 2^40 values (found to take 49 s and 2 GB at 23 levels), and it builds and frees a tree
// recursively, so deep nesting ends the process on a full stack. Both are refused before libplist starts.
TEST(PropertyList, SharedOrDeepContainersAreRefusedBeforeTheyExpand) {
    EXPECT_THROW(platform::parsePropertyList(arrayChain(40, 2)), std::runtime_error);
    EXPECT_THROW(platform::parsePropertyList(arrayChain(20000, 1)), std::runtime_error);
    EXPECT_THROW(platform::parsePropertyList(xmlArrays(200000)), std::runtime_error);
    // A reference to a container above it (a loop) is as deep as it gets.
    EXPECT_THROW(platform::parsePropertyList(binaryList({"\xA1" + reference(1), "\xA1" + reference(0)})),
                 std::runtime_error);
}

TEST(PropertyList, SharingWithinTheFileSizeAndNestingUpToTheLimitAreRead) {
    // Writers share equal texts and numbers; a few shared containers stay within the file's own size.
    EXPECT_EQ(platform::parsePropertyList(arrayChain(3, 2)),
              Json::parse(R"([[[ "x","x"],["x","x"]],[["x","x"],["x","x"]]])"));
    std::vector<std::string> sharedText{std::string(1, '\xAF') + "\x10\x64"};
    for (int member = 0; member < 100; ++member) sharedText[0] += reference(1);
    sharedText.emplace_back("\x51x");
    EXPECT_EQ(platform::parsePropertyList(binaryList(sharedText)), Json(std::vector<std::string>(100, "x")));
    EXPECT_EQ(platform::parsePropertyList(arrayChain(64, 1)), nested(64));
    EXPECT_EQ(platform::parsePropertyList(xmlArrays(64)), nested(64));
    // Markup in comments and CDATA is text, not nesting; empty containers close themselves.
    std::string quoted;
    for (int level = 0; level < 70; ++level) quoted += "<!-- <array> --><string><![CDATA[<dict>]]></string>";
    EXPECT_EQ(platform::parsePropertyList("<?xml version=\"1.0\"?><plist version=\"1.0\"><array>" + quoted +
                                          "<array/><dict/></array></plist>")
                  .back(),
              Json::object());
}

// libplist keeps a NUL character inside a text and aborts the process (an assertion) when the text is read
// back (found by fuzz/info_plist); such files are refused instead.
TEST(PropertyList, TextsWithANulCharacterAreRefused) {
    using namespace std::string_literals;
    const auto value = [](const std::string& text) { return binaryList({"\xA1" + reference(1), text}); };
    const auto key = [](const std::string& text) {
        return binaryList({"\xD1" + reference(1) + reference(2), text, "\x51x"});
    };
    // An ASCII value, a UTF-16 value, a dictionary key and an XML text: each read with "_" in it, and
    // refused with a NUL character in its place.
    const std::vector<std::pair<std::string, Json>> cases{
        {value("\x53"
               "a_b"),
         Json::array({"a_b"})},
        {value("\x63"
               "\0a\0_\0b"s),
         Json::array({"a_b"})},
        {key("\x53"
             "a_b"),
         Json{{"a_b", "x"}}},
        {R"(<?xml version="1.0"?><plist version="1.0"><array><string>a_b</string></array></plist>)",
         Json::array({"a_b"})},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(platform::parsePropertyList(bytes), expected);
        std::string withNul = bytes;
        withNul[withNul.rfind('_')] = '\0';
        EXPECT_THROW(platform::parsePropertyList(withNul), std::runtime_error);
    }
}

TEST(PropertyList, OnlyBinaryListsWithAConsistentTableAreRead) {
    const std::string valid = arrayChain(1, 1);
    EXPECT_EQ(platform::parsePropertyList(valid), Json::array({"x"}));
    for (size_t cut : {size_t{1}, size_t{20}, valid.size() - 9})
        EXPECT_THROW(platform::parsePropertyList(valid.substr(0, valid.size() - cut)), std::runtime_error)
            << cut;
    // A reference past the last object.
    EXPECT_THROW(platform::parsePropertyList(binaryList({"\xA1" + reference(7), "\x51x"})),
                 std::runtime_error);
}

}  // namespace
}  // namespace ovra
