#pragma once

#include <chrono>
#include <string>

namespace ovra::platform {

// Generic-password items of the user's keychain, identified by service and account. The calls block the
// calling thread, main or worker, and need the process's one application object, made before the first
// call and kept until the last: a question the keychain asks (a password to unlock it, say) is waited for.
enum class KeychainStatus {
    ok,
    notFound,
    failed,
    // No keychain answers at all (no session bus, or no Secret Service on it): nothing can have been stored.
    unavailable,
};

struct KeychainRead {
    KeychainStatus status = KeychainStatus::failed;
    std::string data;
};

KeychainRead readGenericPassword(const std::string& service, const std::string& account);
// Creates the item or replaces its data.
KeychainStatus writeGenericPassword(const std::string& service, const std::string& account,
                                    const std::string& data);
// Deletes every item of the service and account.
KeychainStatus deleteGenericPassword(const std::string& service, const std::string& account);

// How long a question of the keychain may stay unanswered before it is withdrawn and the call fails.
void setKeychainQuestionLimit(std::chrono::milliseconds limit);

}  // namespace ovra::platform
