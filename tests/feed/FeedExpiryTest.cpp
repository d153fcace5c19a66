/*
 * Pins down when a fetched release feed counts as expired and which time decides it. The
 * parameterised test signs a release whose expiry is set relative to a fixed instant, may then
 * alter the envelope after signing, and hands the same text to verifyFetchedRelease, which is
 * given the time, and to verifyRelease, which is not. The other tests cover how the field converts
 * to and from JSON, the extremes of its range, and what the command-line publisher writes. That
 * last test compares with the real clock, because the tool is run as a command and cannot be
 * handed `now`.
 */
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Core/Run.hpp"
#include "feed/ReleaseFeed.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TestPublisher.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::system_clock;

const std::string expired = "更新清单已过期，已停止更新";
// A fixed instant instead of the wall clock, so a case one millisecond past the limit gets the
// same verdict on each run.
const Clock::time_point now = Clock::time_point() + 1'900'000'000s;

// `expires` counts milliseconds since the epoch, so `now` becomes 1,900,000,000,000.
int64_t millisecondsAt(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

struct ExpiryCase {
    const char* name;
    std::optional<Clock::duration> signedExpiry;    // from `now`; none: the record has no "expires"
    std::optional<Clock::duration> envelopeExpiry;  // an "expires" beside the payload, outside the signature
    bool accepted;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const ExpiryCase& expiryCase, std::ostream* stream) {
    *stream << expiryCase.name;
}

class FeedExpiry : public testing::TestWithParam<ExpiryCase> {};

TEST_P(FeedExpiry, OnlyTheSignedTimeDecidesWithADayOfClockSkew) {
    const ExpiryCase& expiryCase = GetParam();
    Release release = test::testRelease();
    // Set before signing, so the signature covers it.
    if (expiryCase.signedExpiry) release.expires = millisecondsAt(now + *expiryCase.signedExpiry);
    json envelope = json::parse(test::signedFeed(release));
    // Added after signing, so the payload and its signature stay as they were. A time long past
    // must not expire the feed here, and one 30 days ahead must not revive a feed whose signed
    // time has passed.
    if (expiryCase.envelopeExpiry) envelope["expires"] = millisecondsAt(now + *expiryCase.envelopeExpiry);
    const std::string feed = envelope.dump();

    if (expiryCase.accepted) {
        EXPECT_EQ(verifyFetchedRelease(feed, test::testConfiguration(), now), release);
    } else {
        EXPECT_THROW(verifyFetchedRelease(feed, test::testConfiguration(), now), ExpiredFeed);
        // EXPECT_THROW checks the type but gives no access to the text, hence the second call.
        EXPECT_EQ(test::errorOf([&] { verifyFetchedRelease(feed, test::testConfiguration(), now); }),
                  expired);
    }
    // The shipped and the cached record were trusted when they arrived and stay readable.
    EXPECT_EQ(verifyRelease(feed, test::testConfiguration()), release);
}

// The limit is inclusive: exactly 24 hours after the signed time the feed still passes, one
// millisecond later it does not. A release without the field passes as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedExpiry,
    testing::Values(ExpiryCase{"Fresh", 24h * 30, std::nullopt, true},
                    ExpiryCase{"WithoutTheField", std::nullopt, std::nullopt, true},
                    ExpiryCase{"PassedWithinTheSkew", -23h, std::nullopt, true},
                    ExpiryCase{"PassedExactlyADayAgo", -24h, std::nullopt, true},
                    ExpiryCase{"PassedJustOverADayAgo", -24h - 1ms, std::nullopt, false},
                    ExpiryCase{"PassedAMonthAgo", -24h * 31, std::nullopt, false},
                    ExpiryCase{"ExpiredBesideThePayloadOnly", std::nullopt, -24h * 31, true},
                    ExpiryCase{"RenewedBesideThePayloadOnly", -24h * 31, 24h * 30, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(FeedExpiry, TheFieldIsAnIntegerWhenPresentAndKeptWhenEncoded) {
    json record = test::testRelease();
    EXPECT_FALSE(record.contains("expires"));
    // A null reads as an absent field, not as a type error.
    record["expires"] = nullptr;
    EXPECT_EQ(record.get<Release>(), test::testRelease());
    for (const json& mistyped : {json("2030-01-01"), json(1.5), json(true)}) {
        record["expires"] = mistyped;
        EXPECT_THROW(record.get<Release>(), json::exception) << mistyped;
    }
    Release release = test::testRelease();
    release.expires = 1'900'000'000'000;
    EXPECT_EQ(json(release)["expires"], 1'900'000'000'000);
    EXPECT_EQ(json(release).get<Release>(), release);
    // Values at the ends of the integer range neither overflow nor pass for fresh by wrapping around.
    EXPECT_TRUE(feedExpired(INT64_MIN, now));
    // Allowing for the day of skew by adding it to INT64_MAX, or by subtracting it from INT64_MIN,
    // would leave the range of int64_t.
    EXPECT_FALSE(feedExpired(INT64_MAX, now));
}

// The publisher's tool writes the time into the record it signs: 30 days ahead unless told otherwise.
TEST(FeedExpiry, ThePublisherWritesItDaysAhead) {
    test::TemporaryFolder folder;
    const std::string package = (folder.path() / "plugin.ccx").string();
    test::writeFile(package, "package bytes");
    auto published = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> arguments{
            "release",         package,
            "--plugin-id",     "local.ovra.generator.uxp",
            "--version",       "1.4.0",
            "--min-photoshop", "24.4.0",
            "--min-helper",    "2.0.0",
            "--url",           "https://updates.ovra.test/plugin-updates/macos/modern/1.4.0/plugin.ccx"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The tool takes its own time somewhere between these two readings, so the expiry can only
        // be bounded: from before + days up to after + days.
        const int64_t before = millisecondsAt(Clock::now());
        const CommandResult result = run(OVRA_PUBLISH, arguments, 60);
        const int64_t after = millisecondsAt(Clock::now());
        return std::tuple{result, before, after};
    };
    // Being int64_t, it makes days * day a 64-bit product; 30 * 86,400,000 is 2,592,000,000, too
    // much for a 32-bit int.
    constexpr int64_t day = 86'400'000;
    for (const auto& [extra, days] : {std::pair{std::vector<std::string>{}, 30},
                                      std::pair{std::vector<std::string>{"--expires-in", "7"}, 7}}) {
        const auto [result, before, after] = published(extra);
        ASSERT_EQ(result.code, 0) << result.output;
        const Release release = json::parse(result.output).get<Release>();
        // Ends the test when the field is missing, since the next lines dereference the optional.
        ASSERT_TRUE(release.expires);
        EXPECT_GE(*release.expires, before + days * day);
        EXPECT_LE(*release.expires, after + days * day);
    }
    for (const char* refused : {"0", "-1", "7d", "", "3651"})
        EXPECT_EQ(std::get<0>(published({"--expires-in", refused})).code, 1) << refused;
}

}  // namespace
}  // namespace ovra
