/*
 * Checks the rules by which validateCompanion and validUpdateRequest judge a JSON request, and the
 * unit bridgeTime counts in. The cases start from a request that passes, merge in a small change
 * and expect acceptance or refusal. validateCompanion refuses by throwing an AssistantError whose
 * text the case names, while validUpdateRequest returns false. The current time is a constant
 * passed as an argument, so the age limits can be probed to the millisecond.
 */
#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "bridge/BridgeRequests.hpp"

namespace ovra {
namespace {

// In milliseconds. A double holds whole numbers of this size exactly, so now - 600000 and now -
// 600001 really are one millisecond apart.
constexpr double now = 1'800'000'000'000.0;

Json connectRequest() {
    return {{"schema", 1},           {"branch", "modern"}, {"id", "REQ_abc-123"},
            {"time", now},           {"action", "connect"}, {"userCode", "AB12-CD34-EF56"}};
}

struct CompanionCase {
    const char* name;
    Json change;  // members merged into the valid connect request (null removes one)
    // Passed apart from the request, so that it can disagree with the branch member inside.
    const char* fileBranch;
    const char* error;  // nullptr when valid
};

// GoogleTest finds this by argument-dependent lookup and shows the name instead of the raw bytes
// of the struct.
void PrintTo(const CompanionCase& value, std::ostream* stream) { *stream << value.name; }

class ValidateCompanion : public testing::TestWithParam<CompanionCase> {};

TEST_P(ValidateCompanion, AcceptsOrRefusesWithItsMessage) {
    Json request = connectRequest();
    // In a merge patch null deletes the member, so {"userCode", nullptr} tests a request without a
    // code, not one whose code is null.
    request.merge_patch(GetParam().change);
    if (GetParam().error == nullptr) {
        EXPECT_NO_THROW(validateCompanion(request, GetParam().fileBranch, now));
        return;
    }
    // Caught by hand because the message matters as well as the type. An exception of another type
    // passes the handler and fails the test.
    try {
        validateCompanion(request, GetParam().fileBranch, now);
        FAIL() << "accepted";
    } catch (const AssistantError& error) {
        EXPECT_STREQ(error.what(), GetParam().error);
    }
}

// Shared by a wrong schema, branch, id, time or action; the code and the key have their own
// messages.
constexpr const char* invalid = "插件请求无效或已过期";
constexpr const char* badCode = "插件连接码无效";
constexpr const char* badKey = "插件登录信息无效";

// The time limit is inclusive on both sides: 600000 ms away passes, 600001 ms is refused. An id of
// 80 characters passes and one of 81 does not. Agreeing with the file is not enough for a branch,
// as "beta" in a beta file shows. A logout may carry an empty code but not a filled one.
INSTANTIATE_TEST_SUITE_P(
    Requests, ValidateCompanion,
    testing::Values(
        CompanionCase{"connect", Json::object(), "modern", nullptr},
        CompanionCase{"compatibility", {{"branch", "compatibility"}}, "compatibility", nullptr},
        CompanionCase{"ten minutes old", {{"time", now - 600000}}, "modern", nullptr},
        CompanionCase{"ten minutes ahead", {{"time", now + 600000}}, "modern", nullptr},
        CompanionCase{"one ms too old", {{"time", now - 600001}}, "modern", invalid},
        CompanionCase{"one ms too far ahead", {{"time", now + 600001}}, "modern", invalid},
        CompanionCase{"time as text", {{"time", std::to_string(now)}}, "modern", invalid},
        CompanionCase{"no time", {{"time", nullptr}}, "modern", invalid},
        CompanionCase{"schema 2", {{"schema", 2}}, "modern", invalid},
        CompanionCase{"branch of the other file", {{"branch", "compatibility"}}, "modern", invalid},
        CompanionCase{"unknown branch in its own file", {{"branch", "beta"}}, "beta", invalid},
        CompanionCase{"id of 7", {{"id", "ABCDEFG"}}, "modern", invalid},
        CompanionCase{"id of 80", {{"id", std::string(80, 'a')}}, "modern", nullptr},
        CompanionCase{"id of 81", {{"id", std::string(81, 'a')}}, "modern", invalid},
        CompanionCase{"id with a path", {{"id", "../../etc/passwd"}}, "modern", invalid},
        CompanionCase{"unknown action", {{"action", "install"}}, "modern", invalid},
        CompanionCase{"lower-case code", {{"userCode", "ab12-cd34-ef56"}}, "modern", badCode},
        CompanionCase{"code with a trailing line", {{"userCode", "AB12-CD34-EF56\n"}}, "modern", badCode},
        CompanionCase{"connect without code", {{"userCode", nullptr}}, "modern", badCode},
        CompanionCase{"logout carrying a code", {{"action", "logout"}}, "modern", badCode},
        CompanionCase{"logout", {{"action", "logout"}, {"userCode", ""}}, "modern", nullptr},
        CompanionCase{"connect carrying a key", {{"keyId", "key-1"}}, "modern", badKey},
        CompanionCase{"refresh", {{"action", "refresh"}, {"userCode", nullptr}, {"keyId", "key_1"}}, "modern", nullptr},
        CompanionCase{"refresh without key", {{"action", "refresh"}, {"userCode", nullptr}}, "modern", badKey},
        CompanionCase{"refresh with a long key",
                      {{"action", "refresh"}, {"userCode", nullptr}, {"keyId", std::string(129, 'k')}}, "modern",
                      badKey}));

Json updateRequest() {
    return {{"schema", 1}, {"branch", "compatibility"}, {"id", "update-0001"},
            {"version", "1.2.3"}, {"time", now}, {"action", "install"}};
}

TEST(ValidUpdateRequest, FollowsTheUpdateRequestRules) {
    EXPECT_TRUE(validUpdateRequest(updateRequest(), "compatibility", now));
    struct Case {
        Json change;
        bool valid;
    };
    // A time 660000 ms back, eleven minutes, is refused, while 600000 ms ahead still passes.
    for (const Case& updateCase : std::vector<Case>{
             {{{"action", "check"}}, true},
             {{{"action", "connect"}}, false},
             {{{"branch", "modern"}}, false},
             {{{"version", "1.2"}}, false},
             {{{"version", "v1.2.3"}}, false},
             {{{"version", "10.20.300"}}, true},
             {{{"time", now - 660000}}, false},
             {{{"time", now + 600000}}, true},
             {{{"schema", "1"}}, false},
             {{{"id", "short"}}, false},
         }) {
        // A fresh request each round keeps one row's change from leaking into the next.
        Json request = updateRequest();
        request.merge_patch(updateCase.change);
        EXPECT_EQ(validUpdateRequest(request, "compatibility", now), updateCase.valid) << updateCase.change;
    }
}

TEST(BridgeTime, IsMillisecondsSinceTheEpoch) {
    // The odd 123 ms at the end would be lost if the time were cut to whole seconds.
    Clock fixed = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)); };
    EXPECT_DOUBLE_EQ(bridgeTime(fixed), 1'700'000'000'123.0);
}

}  // namespace
}  // namespace ovra
