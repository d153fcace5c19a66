/*
 * Checks how a helper release feed is verified, from the envelope's size and signature through the
 * decoded record's fields to its expiry time. Tests start from one acceptable record, change it,
 * have it signed into an envelope and compare the resulting error text, where an empty string
 * means acceptance. Changes made before signing test the record's own rules, while changes made to
 * the envelope afterwards test what the signature leaves uncovered. Only the fetched variant takes
 * a clock value, so expiry has a test of its own.
 */
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "selfupdate/MacHelperRelease.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/TestPublisher.hpp"
#include "tools/Publisher.hpp"

namespace ovra {
namespace {

using Json = nlohmann::json;

const std::string origin = "https://updates.ovra.test";
// Shared by every refused row of the field table, so the text alone can't tell which field failed;
// each row therefore changes a single field.
const std::string mismatch = "助手更新信息或处理器架构不匹配";
const std::string badSignature = "助手更新签名无效";

// Built anew on each call, so a test can alter its copy without affecting another. The version
// appears in the url's folder and file name as well as in its own field, and the three must agree.
Json releaseJson() {
    return Json{{"schema", 1},
                {"product", "ovra-assistant"},
                {"platform", "macos"},
                {"architecture", "arm64"},
                {"version", "2.4.0"},
                {"size", 4096},
                {"sha256", std::string(64, 'c')},
                {"url", origin + "/plugin-updates/macos/helper/2.4.0/Ovra-Official-Assistant-2.4.0-Mac.zip"}};
}

// The default key matches the one that signs the test feeds, so a caller passes another key only
// to make the signature check fail.
std::string verifyText(const std::string& feed, const std::string& key = test::testPublicKey()) {
    return test::errorOf([&] { verifyMacHelperFeed(feed, key, origin); });
}

TEST(MacHelperFeed, ASignedReleaseOfThisMacIsTrustedAndExtraKeysAreIgnored) {
    Json payload = releaseJson();
    payload["notes"] = "ignored";
    Json envelope = Json::parse(test::signedFeed(payload.dump()));
    envelope["comment"] = "ignored too";
    MacHelperRelease release = verifyMacHelperFeed(envelope.dump(), test::testPublicKey(), origin);
    EXPECT_EQ(release, releaseJson().get<MacHelperRelease>());
    EXPECT_EQ(release.size, 4096);
    // Encoding the record again gives back exactly the original keys: "notes" is dropped, and no
    // "expires" appears when none was set.
    EXPECT_EQ(Json(release), releaseJson());
    EXPECT_EQ(helperFeedURL(origin), origin + "/plugin-updates/macos/helper/stable.json");
}

TEST(MacHelperFeed, ADocumentOfExactly64KiBIsExaminedAndOneByteMoreIsNot) {
    std::string feed = test::signedFeed(releaseJson().dump());
    // Trailing spaces are legal JSON whitespace and lie outside the signed payload, so they change
    // the length and nothing else. The subtraction is unsigned and relies on the feed starting out
    // below the limit.
    feed.append(helperFeedByteLimit - feed.size(), ' ');
    EXPECT_EQ(verifyText(feed), "");
    EXPECT_EQ(verifyText(feed + " "), "助手更新清单过大");
    // Braces alone would be a parse error, so getting the size message shows that the length is
    // checked before parsing.
    EXPECT_EQ(verifyText(std::string(helperFeedByteLimit + 1, '{')), "助手更新清单过大");
}

TEST(MacHelperFeed, SignaturesThatDoNotHoldAreRefusedBeforeAnyField) {
    const std::string payload = Json{{"architecture", "x86_64"}}.dump();  // would fail decoding if looked at
    const std::string encoded = publisher::encodeBase64(payload);
    const std::string signature =
        publisher::encodeBase64(publisher::signBytes(test::testPrivateKey(), payload));
    auto envelope = [](const std::string& payloadText, const std::string& signatureText) {
        return Json{{"payload", payloadText}, {"signature", signatureText}}.dump();
    };
    // The break falls after 8 characters, between groups of four, so a decoder that skips
    // whitespace would recover the same bytes and the signature would hold. Refusal shows that the
    // base64 must be strict.
    const std::string broken = encoded.substr(0, 8) + "\n" + encoded.substr(8);
    // A genuine signature by the right key, but over the base64 text; the signature has to cover
    // the decoded payload bytes.
    const std::string overText =
        publisher::encodeBase64(publisher::signBytes(test::testPrivateKey(), encoded));
    // A well-formed key that simply did not sign this payload, unlike the two malformed key
    // strings tried below.
    const publisher::KeyPair other = publisher::generateKeyPair(2048);
    EXPECT_EQ(verifyText(envelope(broken, signature)), badSignature);
    EXPECT_EQ(verifyText(envelope(encoded, signature.substr(0, 8) + "\r\n" + signature.substr(8))),
              badSignature);
    EXPECT_EQ(verifyText(envelope(encoded, overText)), badSignature);
    EXPECT_EQ(verifyText(envelope(encoded, signature), other.publicKey), badSignature);
    EXPECT_EQ(verifyText(envelope(encoded, signature), "bm90IGEga2V5"), badSignature);
    EXPECT_EQ(verifyText(envelope(encoded, signature), "not base64"), badSignature);
    // Control: the same document under the right key gets past the signature to the record itself.
    EXPECT_NE(verifyText(envelope(encoded, signature)), badSignature);
}

// Structural faults surface as JSON exceptions and a malformed version keeps its own message;
// neither is folded into the mismatch text.
TEST(MacHelperFeed, DecodingAndVersionErrorsPassThrough) {
    Json withoutURL = releaseJson();
    withoutURL.erase("url");
    Json textSize = releaseJson();
    textSize["size"] = "4096";
    Json badVersion = releaseJson();
    badVersion["version"] = "2.4";
    EXPECT_THROW(verifyMacHelperFeed(test::signedFeed(withoutURL.dump()), test::testPublicKey(), origin),
                 nlohmann::json::exception);
    EXPECT_THROW(verifyMacHelperFeed(test::signedFeed(textSize.dump()), test::testPublicKey(), origin),
                 nlohmann::json::exception);
    // With no signature member the envelope itself fails to decode, which is reported differently
    // from a signature that does not hold.
    EXPECT_THROW(verifyMacHelperFeed(R"({"payload":"e30="})", test::testPublicKey(), origin),
                 nlohmann::json::exception);
    EXPECT_THROW(verifyMacHelperFeed("[]", test::testPublicKey(), origin), nlohmann::json::exception);
    EXPECT_EQ(verifyText(test::signedFeed(badVersion.dump())), "版本号格式无效");
}

struct FieldCase {
    const char* name;
    // The member of the valid record that is overwritten with the value below.
    const char* key;
    Json value;
    bool accepted;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// FieldCase; failures then show the case name.
void PrintTo(const FieldCase& change, std::ostream* stream) {
    *stream << change.name;
}

class MacHelperFeedFields : public testing::TestWithParam<FieldCase> {};

TEST_P(MacHelperFeedFields, EachFieldHasItsOneAcceptedValue) {
    Json payload = releaseJson();
    // Replaced before signing, so the signature still holds and any refusal comes from the field
    // check.
    payload[GetParam().key] = GetParam().value;
    EXPECT_EQ(verifyText(test::signedFeed(payload.dump())), GetParam().accepted ? "" : mismatch);
}

const std::string archivePath = "/plugin-updates/macos/helper/2.4.0/Ovra-Official-Assistant-2.4.0-Mac.zip";

// Boundaries come in pairs: size 629145600 passes and 629145601 fails, and digests of 63 and 65
// characters fail around the valid 64. The url must match exactly, including letter case, scheme
// and the absence of a query. Case names become part of the test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MacHelperFeedFields,
    testing::Values(
        FieldCase{"x86_64", "architecture", "x86_64", false},
        FieldCase{"product", "product", "ovra-photoshop", false},
        FieldCase{"platform", "platform", "windows", false}, FieldCase{"schema2", "schema", 2, false},
        FieldCase{"size0", "size", 0, false}, FieldCase{"negativeSize", "size", -1, false},
        FieldCase{"sizeAtLimit", "size", 629145600, true},
        FieldCase{"sizeAboveLimit", "size", 629145601, false},
        FieldCase{"upperCaseDigest", "sha256", std::string(64, 'C'), false},
        FieldCase{"shortDigest", "sha256", std::string(63, 'c'), false},
        FieldCase{"longDigest", "sha256", std::string(65, 'c'), false},
        FieldCase{"digestWithLineFeed", "sha256", std::string(64, 'c') + "\n", false},
        FieldCase{"otherHost", "url", "https://evil.test" + archivePath, false},
        FieldCase{"otherFolder", "url",
                  origin + "/plugin-updates/macos/modern/2.4.0/Ovra-Official-Assistant-2.4.0-Mac.zip", false},
        FieldCase{"upperCase", "url",
                  origin + "/plugin-updates/macos/helper/2.4.0/OVRA-Official-Assistant-2.4.0-Mac.zip", false},
        FieldCase{"query", "url", origin + archivePath + "?x=1", false},
        FieldCase{"otherFileVersion", "url",
                  origin + "/plugin-updates/macos/helper/2.4.0/Ovra-Official-Assistant-2.4.1-Mac.zip", false},
        FieldCase{"http", "url", "http://updates.ovra.test" + archivePath, false},
        FieldCase{"exactURL", "url", origin + archivePath, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The assistant feed follows the plug-in feeds' rule: only the signed time counts, a day of skew is allowed,
// and a record without the field is accepted.
TEST(MacHelperFeed, AFetchedFeedIsRefusedOnceItsSignedTimeHasPassed) {
    using namespace std::chrono_literals;
    // A fixed instant counted from the clock's epoch, equal to nowMs below: 1,900,000,000 s is
    // 1,900,000,000,000 ms. The results don't depend on when the test runs.
    const auto now = std::chrono::system_clock::time_point() + 1'900'000'000s;
    const int64_t nowMs = 1'900'000'000'000;
    // The first time goes into the payload and is signed; the second is added to the envelope
    // after signing, where nothing vouches for it.
    auto fetched = [&](std::optional<int64_t> expires, std::optional<int64_t> beside = std::nullopt) {
        Json payload = releaseJson();
        if (expires) payload["expires"] = *expires;
        Json envelope = Json::parse(test::signedFeed(payload.dump()));
        if (beside) envelope["expires"] = *beside;
        return test::errorOf([&] {
            try {
                verifyFetchedMacHelperFeed(envelope.dump(), test::testPublicKey(), now, origin);
            } catch (const ExpiredFeed& error) {
                // Rethrown with a prefix so that the compared text also proves the exception's
                // type, which the message alone would not.
                throw AssistantError(std::string("ExpiredFeed: ") + error.what());
            }
        });
    };
    const int64_t day = 86'400'000;
    EXPECT_EQ(fetched(nowMs + 30 * day), "");
    EXPECT_EQ(fetched(std::nullopt), "");
    // The allowance is inclusive: a time exactly 86,400,000 ms in the past passes, and one
    // millisecond more is refused.
    EXPECT_EQ(fetched(nowMs - day), "");
    EXPECT_EQ(fetched(nowMs - day - 1), "ExpiredFeed: 助手更新清单已过期");
    // An unsigned time can neither expire a record that has none nor, in the next check, rescue
    // one whose signed time is 31 days past.
    EXPECT_EQ(fetched(std::nullopt, nowMs - 31 * day), "");
    EXPECT_EQ(fetched(nowMs - 31 * day, nowMs + 30 * day), "ExpiredFeed: 助手更新清单已过期");
    // The record keeps its time when encoded again, and a mistyped one is a decoding error.
    Json payload = releaseJson();
    payload["expires"] = nowMs;
    EXPECT_EQ(Json(payload.get<MacHelperRelease>()), payload);
    payload["expires"] = "soon";
    EXPECT_THROW(payload.get<MacHelperRelease>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace ovra
