#pragma once

#include <string>

#include "account/SessionStore.hpp"

namespace ovra {

// The session record as one generic-password item of the user's keychain (the Secret Service here),
// identified by `service` and the account "account".
class KeychainSession : public SessionStore {
  public:
    static constexpr const char* defaultService = "local.ovra.unified-assistant.account.v1";

    explicit KeychainSession(std::string service = defaultService) : service_(std::move(service)) {}

    std::optional<std::string> read() override;
    void save(const std::string& data) override;
    void clear() override;

    const std::string& service() const { return service_; }

  private:
    std::string service_;
};

}  // namespace ovra
