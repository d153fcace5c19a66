#include "account/KeychainSession.hpp"

#include "Core/AssistantError.hpp"
#include "platform/Keychain.hpp"

namespace ovra {
namespace {

const char* const itemAccount = "account";
constexpr size_t largestRecord = 65535;

}  // namespace

std::optional<std::string> KeychainSession::read() {
    platform::KeychainRead item = platform::readGenericPassword(service_, itemAccount);
    if (item.status == platform::KeychainStatus::notFound) return std::nullopt;
    if (item.status != platform::KeychainStatus::ok || item.data.size() > largestRecord)
        throw AssistantError("无法读取安全登录信息，请重新登录");
    return std::move(item.data);
}

void KeychainSession::save(const std::string& data) {
    // The store writes in one step; whether an item was there tells an update from a first save. Without a
    // keychain there can be none, so nothing could be added.
    const platform::KeychainStatus before = platform::readGenericPassword(service_, itemAccount).status;
    if (platform::writeGenericPassword(service_, itemAccount, data) == platform::KeychainStatus::ok) return;
    if (before == platform::KeychainStatus::notFound || before == platform::KeychainStatus::unavailable)
        throw AssistantError("无法保存安全登录信息");
    throw AssistantError("无法更新安全登录信息");
}

void KeychainSession::clear() {
    // Where no keychain answers, nothing can have been stored: there is nothing to clear.
    const platform::KeychainStatus status = platform::deleteGenericPassword(service_, itemAccount);
    if (status == platform::KeychainStatus::failed) throw AssistantError("无法清除安全登录信息");
}

}  // namespace ovra
