/*
 * Checks how a signed update feed is decoded, verified and judged, one layer at a time. The record
 * tests cover JSON decoding alone, signedReleasePayload adds the envelope, its size limit and the
 * signature, and verifyRelease puts the product, version and address rules on top. Inputs start
 * from testRelease and testConfiguration, are altered, and are signed again where the signature
 * must hold, so that a refusal comes from the rule under test. Expected refusals are compared by
 * message, which also shows the order of the checks.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "feed/ReleaseFeed.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/TestPublisher.hpp"
#include "tools/Publisher.hpp"

namespace ovra {
namespace {

using nlohmann::json;
using test::signedFeed;
using test::testConfiguration;
using test::testRelease;

// These are compared as whole strings, so rewording a message in the feed code fails the cases
// here.
const std::string invalidFeed = "官网尚未提供有效的插件更新信息。随附插件仍可安装，请稍后重试检查更新。";
const std::string badFormat = "更新签名格式无效";
const std::string badSignature = "更新包发布签名不正确，已停止操作";
const std::string notForThisPlugin = "更新信息不适用于此插件";
const std::string untrusted = "更新地址不属于 Ovra 插件发布通道";
const std::string tooOld = "此更新需要新版安装助手，请先升级助手";
const std::string badVersion = "版本号格式无效";

// The two arguments need not belong together; both must already be base64 text, since nothing is
// encoded here.
std::string envelopeText(const std::string& payload, const std::string& signature) {
    return json{{"payload", payload}, {"signature", signature}}.dump();
}

TEST(ReleaseRecord, EncodingLeavesOutAnAbsentPlatform) {
    Release release = testRelease();
    EXPECT_EQ(json(release)["platform"], "macos");
    // An absent platform has to vanish from the JSON, not become null, and decoding has to bring
    // the absence back, so the round trip gives an equal record.
    release.platform.reset();
    json encoded = release;
    EXPECT_FALSE(encoded.contains("platform"));
    EXPECT_EQ(encoded.get<Release>(), release);
}

TEST(ReleaseRecord, UnknownMembersAreIgnoredAndMissingOnesRefused) {
    json encoded = testRelease();
    // An unknown member is skipped, so the record equals the original. A missing known member
    // throws, even one as harmless as notes, and so does an array in place of the object.
    encoded["channel"] = "beta";
    EXPECT_EQ(encoded.get<Release>(), testRelease());
    encoded.erase("notes");
    EXPECT_THROW(encoded.get<Release>(), json::exception);
    EXPECT_THROW(json::array().get<Release>(), json::exception);
}

TEST(ReleaseRecord, ConfigurationPlatformIsOptional) {
    json encoded = {{"pluginID", "p"},    {"publicKey", "k"},         {"feedURL", "f"},
                    {"allowedHost", "h"}, {"helperVersion", "1.0.0"}, {"extra", 1}};
    EXPECT_FALSE(encoded.get<Configuration>().platform);
    encoded["platform"] = "macos";
    EXPECT_EQ(encoded.get<Configuration>().platform, "macos");
    encoded["allowedHost"] = 5;
    EXPECT_THROW(encoded.get<Configuration>(), json::exception);
}

class IntegerMember : public testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(IntegerMember, OnlyIntegralNumbersInRangeDecode) {
    auto [literal, accepted] = GetParam();
    // The literal is spliced into the text, because values such as 9223372036854775808 must go
    // through the parser as a feed would deliver them. The search relies on dump() writing no
    // spaces and on a test size of 1024.
    std::string text = json(testRelease()).dump();
    auto at = text.find("\"size\":1024");
    ASSERT_NE(at, std::string::npos);
    // 11 is the length of the replaced text: 7 characters for the quoted name with its colon, 4
    // for 1024.
    text.replace(at, 11, "\"size\":" + literal);
    if (accepted)
        EXPECT_NO_THROW(json::parse(text).get<Release>());
    else
        EXPECT_THROW(json::parse(text).get<Release>(), json::exception);
}

// The range is that of a signed 64-bit integer, both ends included. One step beyond must throw,
// not wrap or round: nlohmann parses 9223372036854775808 as unsigned and -9223372036854775809 as a
// double, and its plain conversion would cast both. The same cast would cut 1.5 down to 1.
INSTANTIATE_TEST_SUITE_P(Literals, IntegerMember,
                         testing::Values(std::pair<std::string, bool>{"9223372036854775807", true},
                                         std::pair<std::string, bool>{"-9223372036854775808", true},
                                         std::pair<std::string, bool>{"0", true},
                                         std::pair<std::string, bool>{"1.5", false},
                                         std::pair<std::string, bool>{"\"1\"", false},
                                         std::pair<std::string, bool>{"true", false},
                                         std::pair<std::string, bool>{"null", false},
                                         std::pair<std::string, bool>{"9223372036854775808", false},
                                         std::pair<std::string, bool>{"-9223372036854775809", false},
                                         std::pair<std::string, bool>{"1e300", false}));

TEST(SignedReleasePayload, ReturnsTheRecordOfExactlyTheSignedBytes) {
    // The record has schema 7 and size -3, which verifyRelease would refuse, and is still
    // returned: signedReleasePayload checks the signature and decodes, but does not judge the
    // values. The uneven spacing and the unknown member show that the signed bytes are taken as
    // they are.
    std::string payload =
        "{ \"notes\": \"n\", \"schema\": 7, \"product\": \"x\", \"pluginID\": \"other\", "
        "\"version\": \"v\", \"minPhotoshop\": \"\", \"minHelper\": \"\", \"size\": -3, "
        "\"sha256\": \"\", \"url\": \"ftp://x\", \"future\": [1, 2] }";
    Release release = signedReleasePayload(signedFeed(payload), testConfiguration());
    EXPECT_EQ(release.schema, 7);
    EXPECT_EQ(release.size, -3);
    EXPECT_EQ(release.pluginID, "other");
    EXPECT_FALSE(release.platform);
}

TEST(SignedReleasePayload, SignatureControls) {
    std::string payload = json(testRelease()).dump();
    std::string reformatted = json::parse(payload).dump(2);
    std::string encodedPayload = publisher::encodeBase64(payload);
    // Keeps the payload fixed and varies the bytes that are signed, so the refusals below are due
    // to the signature alone.
    auto signedOver = [&](std::string_view bytes) {
        return envelopeText(encodedPayload,
                            publisher::encodeBase64(publisher::signBytes(test::testPrivateKey(), bytes)));
    };
    EXPECT_EQ(signedReleasePayload(signedOver(payload), testConfiguration()), testRelease());
    // The signature covers the decoded payload, so one made over its base64 text does not match.
    EXPECT_EQ(test::errorOf([&] { signedReleasePayload(signedOver(encodedPayload), testConfiguration()); }),
              badSignature);
    // Equal JSON is not enough: the indented form has the same value but other bytes than the
    // payload sent.
    EXPECT_EQ(test::errorOf([&] { signedReleasePayload(signedOver(reformatted), testConfiguration()); }),
              badSignature);

    // A document signed over its re-formatted bytes is just as good as long as those bytes are the payload.
    EXPECT_EQ(signedReleasePayload(signedFeed(reformatted), testConfiguration()), testRelease());
}

TEST(SignedReleasePayload, AnotherPublishersKeyIsRefused) {
    auto other = publisher::generateKeyPair(2048);
    std::string payload = json(testRelease()).dump();
    // The feed is well formed and correctly signed, but by a key the configuration does not hold.
    // It passes below once the public key is swapped, so the key alone caused the refusal.
    std::string feed = publisher::envelopeFor(other.privatePem, payload);
    EXPECT_EQ(test::errorOf([&] { signedReleasePayload(feed, testConfiguration()); }), badSignature);
    Configuration configuration = testConfiguration();
    configuration.publicKey = other.publicKey;
    EXPECT_EQ(signedReleasePayload(feed, configuration), testRelease());
}

TEST(SignedReleasePayload, SizeLimitIsCheckedBeforeParsing) {
    std::string feed = signedFeed(testRelease());
    // Trailing spaces are legal JSON, so padding brings a good feed to exactly 65536 bytes, which
    // is accepted; one more byte is refused. The feed must start out no longer than the limit, or
    // the unsigned subtraction would wrap.
    feed.append(65536 - feed.size(), ' ');
    EXPECT_EQ(signedReleasePayload(feed, testConfiguration()), testRelease());
    EXPECT_EQ(test::errorOf([&] { signedReleasePayload(feed + " ", testConfiguration()); }), "更新信息过大");
    // These 65537 bytes are not JSON either. Getting the size message and not invalidFeed shows
    // that the limit comes before the parser.
    EXPECT_EQ(test::errorOf([&] { signedReleasePayload(std::string(65537, '<'), testConfiguration()); }),
              "更新信息过大");
}

class MalformedEnvelope : public testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(MalformedEnvelope, IsRefusedWithItsMessage) {
    auto [feed, message] = GetParam();
    EXPECT_EQ(test::errorOf([&] { signedReleasePayload(feed, testConfiguration()); }), message);
}

// Text that is not JSON, has the wrong shape, carries trailing characters or holds an invalid
// UTF-8 byte gives invalidFeed. Next, both members must be strict base64: missing padding, an
// inner space or a line break gives badFormat. The last row is well formed throughout and so gets
// as far as the signature check.
INSTANTIATE_TEST_SUITE_P(
    Documents, MalformedEnvelope,
    testing::Values(std::pair{std::string("<html><body>502 Bad Gateway</body></html>"), invalidFeed},
                    std::pair{std::string(""), invalidFeed}, std::pair{std::string("[]"), invalidFeed},
                    std::pair{std::string(R"({"payload":"e30="})"), invalidFeed},
                    std::pair{std::string(R"({"payload":1,"signature":"AAAA"})"), invalidFeed},
                    std::pair{std::string("{\"payload\":\"e30=\",\"signature\":\"AAAA\"} trailing"),
                              invalidFeed},
                    std::pair{std::string("{\"payload\":\"\xff\",\"signature\":\"AAAA\"}"), invalidFeed},
                    std::pair{std::string(R"({"payload":"e30","signature":"AAAA"})"), badFormat},
                    std::pair{std::string(R"({"payload":"e30=\n","signature":"AAAA"})"), badFormat},
                    std::pair{std::string(R"({"payload":"e30=","signature":"AA AA"})"), badFormat},
                    std::pair{std::string(R"({"payload":"e30=","signature":"AAAA"})"), badSignature}));

TEST(SignedReleasePayload, KeyMustBeStrictBase64OfAnRsaPublicKey) {
    std::string feed = signedFeed(testRelease());
    Configuration configuration = testConfiguration();
    // One line break after a good key is already a format error, so the key must be configured
    // without it. Proper base64 that does not hold a key gets past that check and fails as
    // badSignature.
    configuration.publicKey = testConfiguration().publicKey + "\n";
    EXPECT_EQ(test::errorOf([&] { signedReleasePayload(feed, configuration); }), badFormat);
    configuration.publicKey = publisher::encodeBase64("not a key");
    EXPECT_EQ(test::errorOf([&] { signedReleasePayload(feed, configuration); }), badSignature);
    configuration.publicKey = "";
    EXPECT_EQ(test::errorOf([&] { signedReleasePayload(feed, configuration); }), badSignature);
}

TEST(SignedReleasePayload, AnIncompleteSignedRecordThrowsTheDecodingError) {
    json incomplete = testRelease();
    // The signature is valid here, so the failure comes from decoding the record. It leaves as
    // json::exception and is not turned into invalidFeed, as a broken envelope is.
    incomplete.erase("url");
    EXPECT_THROW(signedReleasePayload(signedFeed(incomplete.dump()), testConfiguration()), json::exception);
    EXPECT_THROW(signedReleasePayload(signedFeed(std::string("not json")), testConfiguration()),
                 json::exception);
}

// One row of the rule table. The name becomes part of the test name, so gtest needs it to be
// unique and made of letters, digits or underscores.
struct Rule {
    std::string name;
    std::function<void(Release&, Configuration&)> change;
    std::string message;  // empty: accepted
};

class ReleaseRule : public testing::TestWithParam<Rule> {};

TEST_P(ReleaseRule, DecidesAsExpected) {
    Release release = testRelease();
    Configuration configuration = testConfiguration();
    GetParam().change(release, configuration);
    // Signing comes after the change, so that a release breaking a rule still carries a valid
    // signature and reaches that rule.
    std::string feed = signedFeed(release);
    if (GetParam().message.empty())
        EXPECT_EQ(verifyRelease(feed, configuration), release);
    else
        EXPECT_EQ(test::errorOf([&] { verifyRelease(feed, configuration); }), GetParam().message);
}

std::string repeated(const std::string& unit, size_t count) {
    std::string text;
    for (size_t index = 0; index < count; ++index) text += unit;
    return text;
}

// Sizes run from 1 to 209715200, which is 200 × 1024 × 1024. Notes may hold 4000 visible
// characters, counted neither in bytes nor in code points: 4000 times an e with a combining accent
// is 8000 code points and 12000 bytes and passes, while 4001 times fails. For minHelper the edge
// lies between 2.3.3, which passes, and 2.3.4, which is too new for the test's assistant.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReleaseRule,
    testing::Values(
        Rule{"Valid", [](Release&, Configuration&) {}, ""},
        Rule{"ConfigurationWithoutPlatform", [](Release&, Configuration& c) { c.platform.reset(); },
             notForThisPlugin},
        Rule{"ReleaseWithoutPlatform", [](Release& r, Configuration&) { r.platform.reset(); },
             notForThisPlugin},
        Rule{"OtherPlatform", [](Release& r, Configuration&) { r.platform = "windows"; }, notForThisPlugin},
        Rule{"Schema2", [](Release& r, Configuration&) { r.schema = 2; }, notForThisPlugin},
        Rule{"OtherProduct", [](Release& r, Configuration&) { r.product = "ovra"; }, notForThisPlugin},
        Rule{"OtherBranch", [](Release& r, Configuration&) { r.pluginID = "local.ovra.compat.panel"; },
             notForThisPlugin},
        Rule{"SizeZero", [](Release& r, Configuration&) { r.size = 0; }, notForThisPlugin},
        Rule{"SizeNegative", [](Release& r, Configuration&) { r.size = INT64_MIN; }, notForThisPlugin},
        Rule{"SizeOne", [](Release& r, Configuration&) { r.size = 1; }, ""},
        Rule{"SizeAtLimit", [](Release& r, Configuration&) { r.size = 209715200; }, ""},
        Rule{"SizeOverLimit", [](Release& r, Configuration&) { r.size = 209715201; }, notForThisPlugin},
        Rule{"DigestUpperCase", [](Release& r, Configuration&) { r.sha256 = std::string(64, 'A'); },
             notForThisPlugin},
        Rule{"DigestShort", [](Release& r, Configuration&) { r.sha256 = std::string(63, 'a'); },
             notForThisPlugin},
        Rule{"DigestWithSuffix", [](Release& r, Configuration&) { r.sha256 = std::string(64, 'a') + "\n"; },
             notForThisPlugin},
        Rule{"NotesOfClusters", [](Release& r, Configuration&) { r.notes = repeated("👍🏽", 4000); }, ""},
        Rule{"NotesOfCombiningMarks", [](Release& r, Configuration&) { r.notes = repeated("e\u0301", 4000); },
             ""},
        Rule{"NotesOverLimit", [](Release& r, Configuration&) { r.notes = repeated("e\u0301", 4001); },
             notForThisPlugin},
        Rule{"NotesAsciiOverLimit", [](Release& r, Configuration&) { r.notes = std::string(4001, 'x'); },
             notForThisPlugin},
        Rule{"BadVersion", [](Release& r, Configuration&) { r.version = "1.04.0"; }, badVersion},
        Rule{"BadMinPhotoshop", [](Release& r, Configuration&) { r.minPhotoshop = "24.4"; }, badVersion},
        Rule{"BadMinHelper", [](Release& r, Configuration&) { r.minHelper = "v2"; }, badVersion},
        Rule{"BadHelperVersion", [](Release&, Configuration& c) { c.helperVersion = ""; }, badVersion},
        Rule{"AssistantTooOld", [](Release& r, Configuration&) { r.minHelper = "2.3.4"; }, tooOld},
        Rule{"AssistantJustNewEnough", [](Release& r, Configuration&) { r.minHelper = "2.3.3"; }, ""},
        Rule{"UntrustedUrl",
             [](Release& r, Configuration&) { r.url = "http://updates.ovra.test/plugin-updates/macos/a"; },
             untrusted},
        // Earlier rules win over later ones.
        Rule{"PlatformBeforeVersion",
             [](Release& r, Configuration&) {
                 // Platform and version are both wrong; the platform is checked first, so its
                 // message is the one reported.
                 r.platform.reset();
                 r.version = "x";
             },
             notForThisPlugin},
        Rule{"VersionBeforeAssistantAge",
             [](Release& r, Configuration&) {
                 // minHelper is readable but newer than the assistant. The unreadable minPhotoshop
                 // is reported instead, so it is parsed before the assistant's age is judged.
                 r.minPhotoshop = "x";
                 r.minHelper = "9.0.0";
             },
             badVersion},
        Rule{"AssistantAgeBeforeUrl",
             [](Release& r, Configuration&) {
                 // The address breaks the channel rules too, but the assistant's age is decided
                 // before it.
                 r.minHelper = "9.0.0";
                 r.url = "";
             },
             tooOld}),
    [](const testing::TestParamInfo<Rule>& rule) { return rule.param.name; });

class TrustedAddress : public testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(TrustedAddress, FollowsTheReleaseChannelRules) {
    auto [address, accepted] = GetParam();
    if (accepted)
        EXPECT_NO_THROW(trustedURL(address, testConfiguration()));
    else
        EXPECT_EQ(test::errorOf([&] { trustedURL(address, testConfiguration()); }), untrusted);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, TrustedAddress,
    testing::Values(
        std::pair<std::string, bool>{"https://updates.ovra.test/plugin-updates/macos/a.ccx", true},
        std::pair<std::string, bool>{"https://updates.ovra.test/plugin-updates/macos/a.ccx?v=2", true},
        std::pair<std::string, bool>{"http://updates.ovra.test/plugin-updates/macos/a.ccx", false},
        std::pair<std::string, bool>{"HTTPS://updates.ovra.test/plugin-updates/macos/a.ccx", false},
        std::pair<std::string, bool>{"https://evil.test/plugin-updates/macos/a.ccx", false},
        std::pair<std::string, bool>{"https://updates.ovra.test.evil.test/plugin-updates/macos/a", false},
        std::pair<std::string, bool>{"https://updates.ovra.test:443/plugin-updates/macos/a.ccx", false},
        std::pair<std::string, bool>{"https://me@updates.ovra.test/plugin-updates/macos/a.ccx", false},
        std::pair<std::string, bool>{"https://me:pw@updates.ovra.test/plugin-updates/macos/a", false},
        std::pair<std::string, bool>{"https://updates.ovra.test/plugin-updates/macos/a.ccx#x", false},
        std::pair<std::string, bool>{"https://updates.ovra.test/plugin-updates/macos/a.ccx#", false},
        std::pair<std::string, bool>{"https://updates.ovra.test/plugin-updates/windows/a.ccx", false},
        std::pair<std::string, bool>{"https://updates.ovra.test/plugin-updates/macos", false},
        std::pair<std::string, bool>{"https://updates.ovra.test/plugin-updates/macos/../../x", false},
        std::pair<std::string, bool>{"https:///plugin-updates/macos/a.ccx", false},
        std::pair<std::string, bool>{"/plugin-updates/macos/a.ccx", false},
        std::pair<std::string, bool>{"", false}));

}  // namespace
}  // namespace ovra
