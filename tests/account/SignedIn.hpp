#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "DemoService.hpp"
#include "account/Account.hpp"
#include "tests/account/MemorySession.hpp"

namespace ovra::test {

// An account on `endpoint` with its session in memory; `second` shortens every time limit.
inline std::unique_ptr<Account> localAccount(const std::string& endpoint, const std::string& privateRoot,
                                             std::chrono::milliseconds second = std::chrono::seconds(1)) {
    AccountSetup setup;
    setup.store = std::make_unique<MemorySession>(std::make_shared<MemorySession::State>());
    setup.privateRoot = privateRoot;
    setup.endpoint = endpoint;
    setup.configuration = [second] { return PortalConfiguration{second}; };
    return std::make_unique<Account>(std::move(setup));
}

// Signs in as if the service had answered: for servers that do not offer sign-in.
inline void pretendSignedIn(Account& account, const std::string& id = "user-a") {
    account.user = Json{{"id", id}, {"email", id + "@ovra.test"}};
    account.cookie = std::string(32, 'S');
    account.csrf = "csrf-token";
}

// A real sign-in at the demo service.
inline void signIn(Account& account, const demo::DemoService& service, bool remember = false) {
    const Json captcha = account.captcha();
    const std::string id = text(captcha, "captchaId");
    account.login(service.email(), service.password(), id, service.captchaAnswer(id), remember);
}

}  // namespace ovra::test
