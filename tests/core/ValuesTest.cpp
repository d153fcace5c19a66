/*
 * Pins down how small value types and JSON readers treat odd input. Version throws on a malformed
 * text, and parseJson throws or returns a discarded value, as its second argument says. The
 * readers text, number, object and rows instead fall back to an empty string, zero, an empty
 * object or an empty array. Converting JSON to a Photoshop is strict again: a missing or mistyped
 * member throws.
 */
#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/JsonValues.hpp"
#include "Core/Photoshop.hpp"
#include "Core/Version.hpp"

namespace ovra {
namespace {

// Pairs a text with the components it must give, in order.
class VersionAccepts : public testing::TestWithParam<std::pair<const char*, std::vector<int64_t>>> {};

TEST_P(VersionAccepts, ParsesComponents) {
    EXPECT_EQ(Version(GetParam().first).parts(), GetParam().second);
}

// 999999 is the largest component accepted; 1000000 is among the refused texts below. A lone 0 is
// fine, while a leading zero as in "01.2.3" is not.
INSTANTIATE_TEST_SUITE_P(Texts, VersionAccepts,
                         testing::Values(std::pair{"24.4.0", std::vector<int64_t>{24, 4, 0}},
                                         std::pair{"0.0.0", std::vector<int64_t>{0, 0, 0}},
                                         std::pair{"999999.999999.999999", std::vector<int64_t>{999999, 999999, 999999}},
                                         std::pair{"10.20.30", std::vector<int64_t>{10, 20, 30}}));

class VersionRefuses : public testing::TestWithParam<const char*> {};

TEST_P(VersionRefuses, WithTheFormatMessage) {
    try {
        Version version(GetParam());
        FAIL() << "accepted " << GetParam();
    } catch (const AssistantError& error) {
        EXPECT_STREQ(error.what(), "版本号格式无效");
    }
}

// "1.2.3\n" catches a pattern whose end also matches before a final line break. The last text
// starts with a full-width digit, which must not count as a 1.
INSTANTIATE_TEST_SUITE_P(Texts, VersionRefuses,
                         testing::Values("1000000.0.0", "19.0", "01.2.3", "1.02.3", "1.2.3-beta", "1.2.3.4", "v1.2.3",
                                         " 1.2.3", "1.2.3\n", "1.2.3 ", "", "1..3", "+1.2.3", "-1.2.3", "1.2.",
                                         ".1.2", "1.2.3a", "１.2.3"));

TEST(Version, OrdersComponentByComponent) {
    EXPECT_EQ(Version("1.2.3"), Version("1.2.3"));
    // Compared as text, "1.2.10" would come before "1.2.9"; the components have to be compared as
    // numbers.
    EXPECT_GT(Version("1.2.10"), Version("1.2.9"));
    EXPECT_GT(Version("2.0.0"), Version("1.99.99"));
    EXPECT_GT(Version("2.10.0"), Version("2.9.9"));
    EXPECT_LT(Version("0.0.0"), Version("0.0.1"));
    EXPECT_FALSE(Version("1.2.3") < Version("1.2.3"));
    EXPECT_LE(Version("1.2.3"), Version("1.2.3"));
}

TEST(AssistantError, ShowsItsMessageAndNothingElse) {
    const AssistantError error("安装包大小不符，请重新下载");
    EXPECT_STREQ(error.what(), "安装包大小不符，请重新下载");
    EXPECT_EQ(error.message(), "安装包大小不符，请重新下载");
}

TEST(JsonValues, ReadMembersOnlyOfTheirOwnType) {
    const Json value = Json::parse(R"({"name": 5, "count": "5", "flag": true, "off": false, "text": "abc",
                                       "real": 2.5, "list": [1]})");
    EXPECT_EQ(text(value, "name"), "");
    EXPECT_EQ(text(value, "text"), "abc");
    EXPECT_EQ(number(value, "count"), 0);
    // Booleans do count as numbers, 1 and 0, but the text "5" above is not converted.
    EXPECT_EQ(number(value, "flag"), 1);
    EXPECT_EQ(number(value, "off"), 0);
    EXPECT_EQ(number(value, "real"), 2.5);
    EXPECT_EQ(text(value, "missing"), "");
    EXPECT_EQ(object(value.at("list")), Json::object());
}

TEST(JsonValues, AbsentValuesReadAsEmpty) {
    // A default Json is null, which is also what the tests of the bridge files put in place of a
    // missing file.
    const Json absent;
    EXPECT_EQ(text(absent, "a"), "");
    EXPECT_EQ(number(absent, "a"), 0);
    EXPECT_EQ(object(absent), Json::object());
    EXPECT_EQ(rows(absent), Json::array());
    EXPECT_EQ(text(Json::array({1, 2}), "a"), "");
}

TEST(JsonValues, RowsNeedEveryElementToBeAnObject) {
    EXPECT_EQ(rows(Json::parse(R"([{"a": 1}, {"b": 2}])")).size(), 2u);
    // One element of another type empties the whole result; the two good rows are not kept.
    EXPECT_EQ(rows(Json::parse(R"([{"a": 1}, {"b": 2}, "c"])")), Json::array());
    EXPECT_EQ(rows(Json::parse(R"({"a": 1})")), Json::array());
    EXPECT_EQ(rows(Json::array()), Json::array());
}

TEST(JsonValues, MatchingSearchesUnanchoredAndCaseSensitive) {
    EXPECT_TRUE(matching("abc123", "[0-9]+"));
    EXPECT_FALSE(matching("abc", "^b"));
    EXPECT_FALSE(matching("ABC", "abc"));
    EXPECT_TRUE(matching("设备码ABCD-1234", "^设备码[A-Z]{4}-[0-9]{4}$"));
    // A pattern that does not compile gives false instead of an exception.
    EXPECT_FALSE(matching("anything", "("));
    EXPECT_FALSE(matching("ABCD1234\n", "^[A-Z0-9]{8}$")) << "a trailing line break is not the end";
    EXPECT_TRUE(matching("ABCD1234", "^[A-Z0-9]{8}$"));
    // The subject is not valid UTF-8, so not even a dot matches it.
    EXPECT_FALSE(matching(std::string("\xff\xfe", 2), "."));
    // A long hostile subject must not exhaust the stack.
    EXPECT_TRUE(matching(std::string(1'000'000, 'a') + "b", "(a|b)*b$"));
}

// Exactly jsonDepthLimit levels pass and one more is refused. With false as the second argument,
// refusal comes back as a discarded value, which the caller must test for, instead of a
// parse_error.
TEST(JsonValues, ParsingRefusesNestingBeyondTheLimit) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_EQ(parseJson(R"({"a":[1,{"b":"c"}]})"), Json::parse(R"({"a":[1,{"b":"c"}]})"));
    EXPECT_NO_THROW(parseJson(nested(jsonDepthLimit)));
    EXPECT_THROW(parseJson(nested(jsonDepthLimit + 1)), Json::parse_error);
    EXPECT_TRUE(parseJson(nested(jsonDepthLimit + 1), false).is_discarded());
    // Far beyond the limit, the refusal must still be an ordinary result and not a crash from deep
    // recursion.
    EXPECT_TRUE(parseJson("{\"a\":" + nested(1'000'000) + "}", false).is_discarded());
    EXPECT_THROW(parseJson("{", true), Json::parse_error) << "malformed text fails as before";
    EXPECT_TRUE(parseJson("{", false).is_discarded());
}

TEST(Photoshop, EncodesAndRequiresAllFourKeys) {
    const Photoshop photoshop{"/Applications/Adobe Photoshop 2025/Adobe Photoshop 2025.app", "Adobe Photoshop 2025",
                              "26.1.0", true};
    const Json encoded = photoshop;
    EXPECT_EQ(encoded, Json::parse(R"({"path": "/Applications/Adobe Photoshop 2025/Adobe Photoshop 2025.app",
        "name": "Adobe Photoshop 2025", "version": "26.1.0", "compatible": true})"));
    // The way back must restore an equal value, so a field added to one direction only would be
    // noticed here if it takes part in the comparison.
    EXPECT_EQ(encoded.get<Photoshop>(), photoshop);
    Json missing = encoded;
    missing.erase("compatible");
    EXPECT_THROW(missing.get<Photoshop>(), Json::exception);
    Json mistyped = encoded;
    // The number 26 is not turned into text; the conversion throws.
    mistyped["version"] = 26;
    EXPECT_THROW(mistyped.get<Photoshop>(), Json::exception);
}

}  // namespace
}  // namespace ovra
