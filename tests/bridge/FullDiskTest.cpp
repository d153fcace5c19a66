/*
 * Runs writeBridge and Companion::poll on a disk with no space left, then again once there is
 * room. writeBridge must throw with the system's message and leave the old file readable, while
 * poll reports nothing and leaves the request untaken; neither may leave a temporary file. The
 * order carries the test: the old status and the request are written first, the filler then takes
 * the space, and release gives it back for the second half.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/BridgeFiles.hpp"
#include "bridge/Companion.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/SmallDisk.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looked up instead of spelled out, because the wording comes from the system's library.
const std::string noSpace = std::system_category().message(ENOSPC);

// Lists the leftovers of unfinished writes in the bridge folder, which must already exist.
std::vector<std::string> temporaries() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(companionRoot()))
        if (entry.path().filename().string().starts_with(".ovra-")) found.push_back(entry.path().filename());
    return found;
}

// The home, bridge folder included, is on a small disk that is full when the assistant answers.
TEST(FullDiskBridge, AStatusThatCannotBeWrittenLeavesTheOldOneAndTheRequestForTheNextPoll) {
    test::TemporaryHome home;
    const std::chrono::system_clock::time_point now{1800000000s};
    Companion companion("2.3.3", [&] { return now; });
    std::vector<std::string> connected;
    companion.onConnect = [&](const std::string& code, const std::string&) { connected.push_back(code); };

    const auto refused = test::onSmallDisk(home.path(), 1024 * 1024, [&] {
        const Json available = {{"schema", 1}, {"branch", "modern"}, {"state", "available"}};
        writeBridge("modern-status.json", available);
        // The request's time equals the fixed clock, so it is as fresh at the second poll as at
        // the first.
        writeBridge("modern-companion-request.json",
                    {{"schema", 1},
                     {"branch", "modern"},
                     {"id", "REQ-00000001"},
                     {"time", std::chrono::duration<double, std::milli>(now.time_since_epoch()).count()},
                     {"action", "connect"},
                     {"userCode", "AB12-CD34-EF56"}});

        // Must come after both writes above, which need the space.
        test::DiskFiller filler(home.path());
        filler.fill();
        const Json installed = {{"schema", 1}, {"branch", "modern"}, {"state", "installed"}};
        EXPECT_NE(test::errorOf([&] { writeBridge("modern-status.json", installed); }).find(noSpace),
                  std::string::npos);
        EXPECT_EQ(readBridge("modern-status.json"), available);
        // An exception escaping from here would fail the test, so the full disk has to be handled
        // inside poll.
        companion.poll(false, true, std::nullopt);
        EXPECT_TRUE(connected.empty()) << "no hook runs before its receipt is written";
        EXPECT_FALSE(companion.pending());
        EXPECT_FALSE(readBridge("modern-companion-receipt.json"));
        EXPECT_TRUE(temporaries().empty());

        filler.release();
        writeBridge("modern-status.json", installed);
        EXPECT_EQ(readBridge("modern-status.json"), installed);
        // Nothing was dropped anew: this is the request that the failed poll left behind.
        companion.poll(false, true, std::nullopt);
        EXPECT_EQ(connected, std::vector<std::string>{"AB12-CD34-EF56"});
        EXPECT_EQ(text(readBridge("modern-companion-receipt.json").value_or(Json()), "id"), "REQ-00000001");
        EXPECT_EQ(text(readBridge("modern-companion-status.json").value_or(Json()), "state"), "waiting");
        EXPECT_TRUE(temporaries().empty());
    });
    // A value here is the reason for not having the small disk, and it is shown with the skip.
    if (refused) OVRA_SKIP_OUTSIDE_CI() << *refused;
}

}  // namespace
}  // namespace ovra
