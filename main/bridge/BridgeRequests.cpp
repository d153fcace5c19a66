/*
 * Screens plug-in requests before they are acted on. Both checks apply the same schema, branch, id
 * and time rules; validateCompanion then throws a message for a bad account request, while
 * validUpdateRequest gives a plain yes or no. Neither keeps any state.
 */
#include "bridge/BridgeRequests.hpp"

#include <cmath>

#include "Core/AssistantError.hpp"

namespace ovra {
namespace {

constexpr const char* requestIdPattern = "^[A-Za-z0-9_-]{8,80}$";

bool isBranch(const std::string& branch) { return branch == "modern" || branch == "compatibility"; }

bool isAccountAction(const std::string& action) {
    return action == "connect" || action == "refresh" || action == "logout" || action == "account" ||
           action == "wallet" || action == "history";
}

// Both ends count: with `now` at 1,000,000, times from 400,000 to 1,600,000 pass and 399,999 does
// not.
bool withinWindow(const Json& request, double now) {
    return std::fabs(now - number(request, "time")) <= requestWindowMilliseconds;
}

}  // namespace

void validateCompanion(const Json& request, const std::string& branch, double now) {
    const std::string action = text(request, "action");
    if (number(request, "schema") != 1 || text(request, "branch") != branch || !isBranch(branch) ||
        !matching(text(request, "id"), requestIdPattern) || !withinWindow(request, now) || !isAccountAction(action))
        throw AssistantError("插件请求无效或已过期");
    const std::string userCode = text(request, "userCode");
    // The code is required for "connect" and must be empty for the other actions, so a "logout"
    // that carries one is refused. keyId below follows the same rule for "refresh".
    if (action == "connect" ? !matching(userCode, "^[A-F0-9]{4}-[A-F0-9]{4}-[A-F0-9]{4}$") : !userCode.empty())
        throw AssistantError("插件连接码无效");
    const std::string keyId = text(request, "keyId");
    if (action == "refresh" ? !matching(keyId, "^[A-Za-z0-9_-]{1,128}$") : !keyId.empty())
        throw AssistantError("插件登录信息无效");
}

// The version needs three numeric parts: "1.2.3" passes, "1.2" and "v1.2.3" do not.
bool validUpdateRequest(const Json& request, const std::string& branch, double now) {
    const std::string action = text(request, "action");
    return number(request, "schema") == 1 && text(request, "branch") == branch &&
           matching(text(request, "id"), requestIdPattern) &&
           matching(text(request, "version"), "^\\d+\\.\\d+\\.\\d+$") && withinWindow(request, now) &&
           (action == "check" || action == "install");
}

}  // namespace ovra
