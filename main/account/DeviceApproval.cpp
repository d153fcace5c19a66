/*
 * Lets a signed-in user approve a plug-in's connection request, and confirms the account's
 * identity for the gateway. Each step checks its input or the sign-in state before it sends
 * anything, and the answer before relying on it.
 */
#include "Core/AssistantError.hpp"
#include "Core/Digest.hpp"
#include "account/Account.hpp"
#include "account/PortalFailure.hpp"

namespace ovra {

Json Account::inspectDevice(const std::string& userCode) {
    // The pattern admits only codes such as "12AB-34CD-56EF", so the code needs no escaping in the
    // query string.
    if (!matching(userCode, "^[A-F0-9]{4}-[A-F0-9]{4}-[A-F0-9]{4}$")) throw AssistantError("连接码无效");
    return request("/api/device?user_code=" + userCode);
}

void Account::approveDevice(const std::string& userCode) {
    if (!signedIn()) throw AssistantError("请先登录 Ovra 账号");
    const std::string client = text(inspectDevice(userCode), "client_name");
    if (client != "Ovra Photoshop 插件" && client != "Ovra CEP 兼容插件")
        throw AssistantError("这不是 Ovra Photoshop 插件的连接请求");
    request("/api/device", "POST",
            Json{{"user_code", userCode},
                 {"action", "approve"},
                 {"total_credits", nullptr},
                 {"max_credits", nullptr},
                 {"days", nullptr}});
}

void Account::refreshPluginGrant(const std::string& keyID) {
    if (!signedIn() || !matching(keyID, "^[A-Za-z0-9_-]{1,128}$")) throw AssistantError("插件登录信息无效");
    const Json answer = request("/api/plugin-connection", "POST", Json{{"key_id", keyID}});
    // The answer must repeat the key that was sent, so a reply about another key is not taken as
    // success.
    if (text(answer, "contract") != "ovra-plugin-connection-v1" || text(answer, "key_id") != keyID)
        throw AssistantError("插件连接响应不完整");
}

void Account::verifyGatewayIdentity() {
    try {
        refresh(true);
    } catch (const PortalFailure& failure) {
        // Only 401 and 403 end the local session; other failures leave it in place.
        if (failure.status() != 401 && failure.status() != 403) throw;
        clearLocal();
        throw;
    }
}

std::optional<std::string> Account::gatewayTag() const {
    if (!signedIn()) return std::nullopt;
    return sha256Hex(userID());
}

}  // namespace ovra
