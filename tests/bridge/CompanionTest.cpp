/*
 * Drives a Companion through files in a temporary home: a test drops a request file, polls, and
 * then looks at the hooks that ran and at the receipt, status and presence files. The fixture's
 * hooks append to calls, and its clock returns now, so time moves when a test moves it. A connect
 * request gets its receipt and the state "waiting" before its hook runs, and stays pending until
 * finish writes the outcome. While one request is pending the next one waits, and requests for a
 * page end at once as "opened". A request that is invalid, deferred or without a writable receipt
 * leaves its file in place for a later poll.
 */
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/BridgeFiles.hpp"
#include "bridge/Companion.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands for the account in poll and heartbeat; the presence file repeats it as accountTag.
const std::string tag(64, 'a');

// What the plug-in side of the bridge does: drop request files, read status files.
class CompanionTest : public ::testing::Test {
  protected:
    CompanionTest() {
        companion.onConnect = [this](const std::string& code, const std::string& id) {
            // One string per hook call, arguments included, lets a test compare order, number and
            // arguments at once.
            calls.push_back("connect " + code + " " + id);
            // What the window may rely on when its hook runs.
            EXPECT_EQ(text(readBridge("modern-companion-receipt.json").value_or(Json()), "id"), id);
            // This check and the one before it read the modern files, so a connect request for the
            // other branch would fail here.
            EXPECT_EQ(state("modern"), "waiting");
        };
        companion.onRefresh = [this](const std::string& key) { calls.push_back("refresh " + key); };
        companion.onLogout = [this] { calls.push_back("logout"); };
        companion.onNavigate = [this](const std::string& page) { calls.push_back("navigate " + page); };
    }

    double nowMilliseconds() const {
        return std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
    }

    // Builds a request that is valid at the moment of the call. Its time is fixed then, so moving
    // now afterwards makes it older. The code goes only with connect and the key only with
    // refresh, because the validation refuses a request that lacks its own.
    Json request(const std::string& branch, const std::string& action,
                 const std::string& id = "REQ-00000001") {
        Json value = {
            {"schema", 1}, {"branch", branch}, {"id", id}, {"time", nowMilliseconds()}, {"action", action}};
        if (action == "connect") value["userCode"] = "AB12-CD34-EF56";
        if (action == "refresh") value["keyId"] = "key-1";
        return value;
    }

    void drop(const std::string& branch, const Json& value) {
        // The file name follows the branch argument, not the member in value, which lets a test
        // put a request into the wrong branch's file.
        test::writeFile(companionRoot() + "/" + branch + "-companion-request.json", value.dump());
    }

    std::string state(const std::string& branch) {
        // A missing file becomes a null Json, from which text reads an empty string, so a failed
        // expectation shows "" instead of a crash.
        return text(readBridge(branch + "-companion-status.json").value_or(Json()), "state");
    }

    void poll(bool busy = false) { companion.poll(busy, true, tag); }

    // Members are built in this order and destroyed in reverse, so the temporary home is there
    // before the companion and outlives it.
    test::TemporaryHome home;
    std::chrono::system_clock::time_point now{std::chrono::seconds(1800000000)};
    // The lambda reads now at each call instead of copying it, which is how now += 3s reaches the
    // companion.
    Companion companion{"2.3.3", [this] { return now; }};
    std::vector<std::string> calls;
};

TEST_F(CompanionTest, ConnectRequestIsAcknowledgedThenHandedToTheWindowAndFinished) {
    drop("modern", request("modern", "connect"));
    poll();
    ASSERT_EQ(calls, std::vector<std::string>{"connect AB12-CD34-EF56 REQ-00000001"});
    ASSERT_TRUE(companion.pending());
    EXPECT_EQ(*readBridge("modern-companion-receipt.json"),
              Json({{"id", "REQ-00000001"}, {"time", nowMilliseconds()}}));

    // Moving the clock tells the two writes apart: the receipt holds 1800000000000, the final
    // status must hold 1800000003000.
    now += 3s;
    companion.finish("approved");
    EXPECT_FALSE(companion.pending());
    EXPECT_EQ(*readBridge("modern-companion-status.json"), Json({{"schema", 1},
                                                                 {"branch", "modern"},
                                                                 {"requestId", "REQ-00000001"},
                                                                 {"state", "approved"},
                                                                 {"time", nowMilliseconds()},
                                                                 {"helperVersion", "2.3.3"}}));
    // The request file stays, and its receipt keeps it from being served twice, even by a new instance.
    poll();
    Companion restarted("2.3.3", [this] { return now; });
    // The copied hook still appends to this fixture's calls, so a second serving by either
    // instance would make the size 2.
    restarted.onConnect = companion.onConnect;
    restarted.poll(false, true, tag);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(fs::exists(companionRoot() + "/modern-companion-request.json"));
}

// The tag needs both a signed-in account and a value. If either is missing, the member is left out
// altogether rather than written as null or empty.
TEST_F(CompanionTest, PresenceCarriesTheTagOnlyWhenSignedIn) {
    companion.heartbeat(true, tag);
    Json expected = {{"schema", 1},
                     {"time", nowMilliseconds()},
                     {"helperVersion", "2.3.3"},
                     {"capabilities", {"account-connect", "account-gateway-v1", "wallet", "history"}},
                     {"accountSignedIn", true},
                     {"accountTag", tag}};
    // Comparing the whole object also catches a member that should not be there.
    EXPECT_EQ(*readBridge("presence.json"), expected);
    companion.heartbeat(false, tag);
    EXPECT_FALSE(readBridge("presence.json")->contains("accountTag"));
    EXPECT_EQ((*readBridge("presence.json"))["accountSignedIn"], false);
    companion.heartbeat(true, std::nullopt);
    EXPECT_FALSE(readBridge("presence.json")->contains("accountTag"));
}

// The presence is replaced by a rename, never rewritten in place: a reader holding the old file keeps
// a complete old copy, and no temporary file is left beside it.
TEST_F(CompanionTest, PresenceIsReplacedWholeEveryTime) {
    companion.heartbeat(false, std::nullopt);
    const std::string presence = companionRoot() + "/presence.json";
    const std::string earlier = test::readFile(presence);
    // The hard link keeps the old file alive under a second name. Writing in place would change
    // both names, while a rename gives presence.json a new file. The link lies outside the bridge
    // folder, so it does not appear in the listing below.
    fs::create_hard_link(presence, home / "held-by-reader");
    for (int beat = 0; beat < 3; ++beat) {
        // Three beats of 2 s put the expected time 6 s after the first one, so a skipped last
        // write would show.
        now += 2s;
        companion.heartbeat(true, tag);
    }
    EXPECT_EQ(test::readFile(home / "held-by-reader"), earlier);
    EXPECT_EQ((*readBridge("presence.json"))["time"], nowMilliseconds());
    EXPECT_EQ(fs::status(presence).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(companionRoot()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"presence.json"});
}

struct Ignored {
    const char* name;
    // Applied to a connect request that is valid before the change.
    std::function<void(Json&)> change;
    bool taken;
};

void PrintTo(const Ignored& ignored, std::ostream* out) {
    *out << ignored.name;
}

// The parameter comes through WithParamInterface because CompanionTest already derives from
// testing::Test, and TestWithParam would bring in that base a second time.
class RequestFiles : public CompanionTest, public ::testing::WithParamInterface<Ignored> {};

TEST_P(RequestFiles, ThatAreInvalidAreLeftForTheNextPoll) {
    Json value = request("modern", "connect");
    GetParam().change(value);
    drop("modern", value);
    poll();
    // The hook and the receipt must agree: a request is either taken with both or left with
    // neither.
    EXPECT_EQ(calls.size(), GetParam().taken ? 1u : 0u);
    EXPECT_EQ(fs::exists(companionRoot() + "/modern-companion-receipt.json"), GetParam().taken);
    EXPECT_TRUE(fs::exists(companionRoot() + "/modern-companion-request.json"));
}

// The first two sit exactly on the ten-minute limit and are taken; one millisecond further is
// refused. "REQ-001" has seven characters, too few for an id. In TooLarge the members are still
// valid, but the padding alone has 4096 characters. The names become part of the test names, so
// they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFiles,
    ::testing::Values(
        Ignored{"TenMinutesOld", [](Json& r) { r["time"] = r["time"].get<double>() - 600000; }, true},
        Ignored{"TenMinutesAhead", [](Json& r) { r["time"] = r["time"].get<double>() + 600000; }, true},
        Ignored{"Stale", [](Json& r) { r["time"] = r["time"].get<double>() - 600001; }, false},
        Ignored{"FromTheFuture", [](Json& r) { r["time"] = r["time"].get<double>() + 600001; }, false},
        Ignored{"TimeAsText", [](Json& r) { r["time"] = std::to_string(r["time"].get<double>()); }, false},
        Ignored{"LowerCaseCode", [](Json& r) { r["userCode"] = "ab12-cd34-ef56"; }, false},
        Ignored{"OtherBranchInThisFile", [](Json& r) { r["branch"] = "compatibility"; }, false},
        Ignored{"ShortId", [](Json& r) { r["id"] = "REQ-001"; }, false},
        Ignored{"UnknownAction", [](Json& r) { r["action"] = "install"; }, false},
        Ignored{"TooLarge", [](Json& r) { r["padding"] = std::string(4096, 'x'); }, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CompanionTest, BrokenFileIsSkippedAndTheOtherBranchStillServed) {
    // The text stops in the middle of an object, so it cannot be parsed. The modern file is looked
    // at first, and its failure must not end the poll before the other branch.
    test::writeFile(companionRoot() + "/modern-companion-request.json", "{\"schema\":1,");
    drop("compatibility", request("compatibility", "refresh"));
    poll();
    EXPECT_EQ(calls, std::vector<std::string>{"refresh key-1"});
    EXPECT_EQ(state("compatibility"), "waiting");
}

TEST_F(CompanionTest, BothBranchesAreServedOneAfterTheOtherModernFirst) {
    drop("modern", request("modern", "connect", "REQ-modern-1"));
    drop("compatibility", request("compatibility", "logout", "REQ-compat-1"));
    poll();
    // This poll must do nothing: the modern request is still pending, so the other branch has no
    // receipt yet.
    poll();
    EXPECT_EQ(calls, std::vector<std::string>{"connect AB12-CD34-EF56 REQ-modern-1"});
    EXPECT_FALSE(fs::exists(companionRoot() + "/compatibility-companion-receipt.json"));
    companion.finish("error");
    EXPECT_EQ(state("modern"), "error");
    // Once finish has cleared the pending request, the next poll reaches the other branch.
    poll();
    EXPECT_EQ(calls.back(), "logout");
    EXPECT_EQ(state("compatibility"), "waiting");
}

TEST_F(CompanionTest, BusyWindowDefersRequestsButNotThePresence) {
    drop("modern", request("modern", "connect"));
    poll(true);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ((*readBridge("presence.json"))["time"], nowMilliseconds());
    now += 2s;
    poll(true);
    EXPECT_EQ((*readBridge("presence.json"))["time"], nowMilliseconds());
    EXPECT_FALSE(fs::exists(companionRoot() + "/modern-companion-receipt.json"));
    // The request is 2 s old by now, well within the limit, and the busy polls left it without a
    // receipt, so it is still served.
    poll(false);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(CompanionTest, PageRequestsOpenTheirPageAndLeaveNothingPending) {
    drop("modern", request("modern", "account", "REQ-page-0001"));
    poll();
    EXPECT_EQ(calls, std::vector<std::string>{"navigate login"});
    EXPECT_EQ(state("modern"), "opened");
    EXPECT_FALSE(companion.pending());
    // The new id matters: with the first id, the receipt would mark the request as already served.
    drop("modern", request("modern", "wallet", "REQ-page-0002"));
    poll();
    EXPECT_EQ(calls.back(), "navigate wallet");
}

TEST_F(CompanionTest, FinishWithoutARequestWritesNothing) {
    companion.finish("cancelled");
    EXPECT_FALSE(fs::exists(companionRoot() + "/modern-companion-status.json"));
    EXPECT_FALSE(fs::exists(companionRoot() + "/compatibility-companion-status.json"));
}

TEST_F(CompanionTest, RequestWhoseReceiptCannotBeWrittenIsNotTaken) {
    drop("modern", request("modern", "connect"));
    // A folder under the receipt's name cannot be replaced by a file, so the write fails even for
    // a user whom permissions would not stop.
    fs::create_directories(companionRoot() + "/modern-companion-receipt.json/blocked");
    poll();
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(companion.pending());
    fs::remove_all(companionRoot() + "/modern-companion-receipt.json");
    // The same untouched request file is taken now that its receipt can be written.
    poll();
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(CompanionTest, LinkedBridgeFolderIsNeitherReadNorWrittenAndNothingThrows) {
    fs::create_directories(home / "elsewhere");
    // Creating a link does not create its parent folders, so the parent has to exist first.
    fs::create_directories(portalRoot());
    fs::create_directory_symlink(home / "elsewhere", companionRoot());
    // A valid request behind the link: a poll that followed the link would call the hook and write
    // its presence there.
    test::writeFile(home / "elsewhere/modern-companion-request.json", request("modern", "connect").dump());
    EXPECT_NO_THROW(poll());
    EXPECT_NO_THROW(companion.status("modern", "REQ-00000001", "error"));
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(fs::exists(home / "elsewhere/presence.json"));
}

}  // namespace
}  // namespace ovra
