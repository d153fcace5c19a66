#pragma once

#include <string>

namespace ovra::platform {

// Generic-password items of the user's keychain, identified by service and account.
enum class KeychainStatus { ok, notFound, failed };

struct KeychainRead {
    KeychainStatus status = KeychainStatus::failed;
    std::string data;
};

KeychainRead readGenericPassword(const std::string& service, const std::string& account);
// Creates the item or replaces its data.
KeychainStatus writeGenericPassword(const std::string& service, const std::string& account,
                                    const std::string& data);
KeychainStatus deleteGenericPassword(const std::string& service, const std::string& account);

}  // namespace ovra::platform
