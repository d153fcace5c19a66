/*
 * Checks the edges of three text helpers: decodeBase64 gives nullopt for text outside the strict
 * form, newUUID makes a random-style identifier, and repairedUtf8 puts U+FFFD in place of bad
 * bytes.
 */
#include <gtest/gtest.h>

#include "Core/Base64.hpp"
#include "Core/JsonValues.hpp"
#include "Core/Utf8.hpp"
#include "Core/Uuid.hpp"

namespace ovra {
namespace {

TEST(DecodeBase64, AcceptsOnlyTheStrictForm) {
    EXPECT_EQ(decodeBase64(""), std::string());
    EXPECT_EQ(decodeBase64("Zg=="), std::string("f"));
    EXPECT_EQ(decodeBase64("Zm8="), std::string("fo"));
    EXPECT_EQ(decodeBase64("Zm9v"), std::string("foo"));
    EXPECT_EQ(decodeBase64("+/+/"), std::string("\xfb\xff\xbf"));
    // "Zh==" has the right shape but leaves bits over: h is 100001, and its last four bits must be
    // zero, as in "Zg==".
    for (const char* refused : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9v====", "Zh==", "Zm9=", "=Zm9",
                                "Zg==Zg==", "Zm-_", "Z===", "Zm9v\r\n"})
        EXPECT_EQ(decodeBase64(refused), std::nullopt) << refused;
}

TEST(NewUUID, IsUpperCaseCanonicalAndFresh) {
    const std::string first = newUUID();
    EXPECT_TRUE(matching(first, "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")) << first;
    EXPECT_NE(first, newUUID());
}

TEST(RepairedUtf8, KeepsValidTextAndReplacesEachBadSequence) {
    EXPECT_EQ(repairedUtf8("Photoshop 插件 🎨"), "Photoshop 插件 🎨");
    // ED cannot be followed by A0, so each of the three bytes is replaced alone; the cut-off but
    // valid start F0 9F 8E below counts as one.
    EXPECT_EQ(repairedUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
    EXPECT_EQ(repairedUtf8("\xf4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // past U+10FFFF
    EXPECT_EQ(repairedUtf8("\xf0\x9f\x8e"), "\xEF\xBF\xBD");  // truncated at the end
    EXPECT_EQ(repairedUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace ovra
