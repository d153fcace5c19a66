/*
 * Drives an Account against HTTP servers on this machine and checks device approval, plugin
 * grants, the identity check and the gateway tag. LocalDevice scripts the answers: its handlers
 * read the fixture's fields at each request, so a test changes a field, calls the account and then
 * compares the error text with the requests the server recorded. DemoDevice signs in through the
 * demo service instead and covers the same calls there, including a session that the service
 * refuses.
 */
#include <functional>

#include <gtest/gtest.h>

#include "DemoService.hpp"
#include "account/Account.hpp"
#include "account/PortalFailure.hpp"
#include "tests/account/LocalServer.hpp"
#include "tests/account/SignedIn.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;

// Well formed: three groups of four upper-case hexadecimal digits joined by dashes. The malformed
// codes below each break one part of that form.
const std::string code = "0A1B-2C3D-4E5F";

class LocalDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        server.on("GET", "/api/device", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(Json{{"client_name", clientName}}.dump(), "application/json");
        });
        server.on("POST", "/api/device", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"status":"approved"})", "application/json");
        });
        // Answers with whatever `grant` holds and ignores the key that was asked for, so a test
        // can make the answer disagree with the request.
        server.on("POST", "/api/plugin-connection",
                  [this](const httplib::Request&, httplib::Response& response) {
                      response.set_content(grant.dump(), "application/json");
                  });
        server.on("GET", "/api/me", [this](const httplib::Request&, httplib::Response&) {
            if (stallIdentity) server.stall();
        });
        // Must follow the routes above: start() adds a catch-all 404 for GET and POST, and httplib
        // takes the first pattern that matches, in order of registration.
        server.start();
        account = test::localAccount(server.origin(), home / "private");
        test::pretendSignedIn(*account);
    }

    test::TemporaryHome home;
    test::LocalServer server;
    std::unique_ptr<Account> account;
    std::string clientName = "Ovra Photoshop 插件";
    Json grant;
    bool stallIdentity = false;
};

TEST_F(LocalDevice, ApprovesOnlyTheTwoPluginsByTheirExactNames) {
    for (const char* name : {"Ovra Photoshop 插件", "Ovra CEP 兼容插件"}) {
        clientName = name;
        EXPECT_NO_THROW(account->approveDevice(code)) << name;
    }
    // An approval is a GET that looks up the client's name, then a POST that approves. Two names
    // make four requests, so 0 and 1 are the first name's lookup and approval.
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].path, "/api/device?user_code=" + code);
    // The three limits must be present as null; a body that left them out would not compare equal.
    EXPECT_EQ(Json::parse(seen[1].body), Json::parse(R"({"user_code":")" + code +
                                                     R"(","action":"approve","total_credits":null,)"
                                                     R"("max_credits":null,"days":null})"));
    // Near misses: a trailing space, lower case, another client's name and an empty name. The
    // comparison must neither trim nor fold case.
    for (const char* name : {"Ovra Photoshop 插件 ", "ovra photoshop 插件", "Ovra 网页导入工具", ""}) {
        clientName = name;
        EXPECT_EQ(test::errorOf([&] { account->approveDevice(code); }),
                  "这不是 Ovra Photoshop 插件的连接请求")
            << name;
    }
    // Four refused names add one lookup each, 4 + 4 = 8. With all of the new ones being GET, no
    // approval was posted.
    seen = server.seen();
    EXPECT_EQ(seen.size(), 8u);
    for (size_t index = 4; index < seen.size(); ++index) EXPECT_EQ(seen[index].method, "GET");
}

TEST_F(LocalDevice, MalformedCodesAndSignedOutApprovalsNeverReachTheService) {
    for (const std::string& bad :
         {std::string("0a1b-2c3d-4e5f"), std::string("0A1B2C3D4E5F"), std::string("0A1B-2C3D-4E5F-0000"),
          std::string("0A1B-2C3D-4E5G"), code + "\n", std::string()})
        EXPECT_EQ(test::errorOf([&] { account->approveDevice(bad); }), "连接码无效") << bad;
    // The code used next is well formed, so the message has to come from the sign-in check and not
    // from the code check.
    account->user.reset();
    EXPECT_EQ(test::errorOf([&] { account->approveDevice(code); }), "请先登录 Ovra 账号");
    // Covers the whole test: neither the malformed codes nor the signed-out attempt sent even the
    // lookup.
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(LocalDevice, GrantAnswerMustEchoTheKeyUnderTheContract) {
    grant = {{"contract", "ovra-plugin-connection-v1"}, {"key_id", "key-1"}};
    EXPECT_NO_THROW(account->refreshPluginGrant("key-1"));
    EXPECT_EQ(server.seen().back().body, R"({"key_id":"key-1"})");
    // The contract is right but the key is not the one asked for; the next case turns this round,
    // with the right key under another contract. Either mismatch alone makes the answer
    // incomplete.
    grant = {{"contract", "ovra-plugin-connection-v1"}, {"key_id", "key-2"}};
    EXPECT_EQ(test::errorOf([&] { account->refreshPluginGrant("key-1"); }), "插件连接响应不完整");
    grant = {{"contract", "ovra-plugin-connection-v2"}, {"key_id", "key-1"}};
    EXPECT_EQ(test::errorOf([&] { account->refreshPluginGrant("key-1"); }), "插件连接响应不完整");

    // Counts the requests made so far, so that the refusals below can be shown to add none.
    const size_t asked = server.seen().size();
    for (const std::string& bad : {std::string(), std::string(129, 'k'), std::string("key/1")})
        EXPECT_EQ(test::errorOf([&] { account->refreshPluginGrant(bad); }), "插件登录信息无效") << bad;
    account->user.reset();
    // A valid key without a signed-in user gives the same message as a malformed key, also before
    // a request is made.
    EXPECT_EQ(test::errorOf([&] { account->refreshPluginGrant("key-1"); }), "插件登录信息无效");
    EXPECT_EQ(server.seen().size(), asked);
}

TEST_F(LocalDevice, IdentityCheckThatTimesOutKeepsTheSession) {
    // A "second" of 10 ms, so that the held check times out quickly.
    account = test::localAccount(server.origin(), home / "private", 10ms);
    // The new account needs this again, because SetUp signed in the one just replaced.
    test::pretendSignedIn(*account);
    // The handler now holds the request for up to 20 seconds or until the server goes, so the
    // client's own time limit ends the call first.
    stallIdentity = true;
    EXPECT_EQ(test::errorOf([&] { account->verifyGatewayIdentity(); }),
              "请求超时；请先查询原请求结果，不要重复提交");
    // A timeout says nothing about whether the session is valid, so it must not sign the user out.
    EXPECT_TRUE(account->signedIn());
}

// No server is started here: the tag has to be computed locally. The expected value is the SHA-256
// of the one-character text "1", the user id given below, in lower-case hexadecimal.
TEST(GatewayTag, IsTheDigestOfTheUserIdWhileSignedIn) {
    test::TemporaryHome home;
    auto account = test::localAccount("http://127.0.0.1:9", home / "private");
    EXPECT_FALSE(account->gatewayTag());
    test::pretendSignedIn(*account, "1");
    EXPECT_EQ(account->gatewayTag(), "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b");
}

class DemoDevice : public ::testing::Test {
  protected:
    DemoDevice() {
        service.start();
        account = test::localAccount(service.origin(), home / "private");
        test::signIn(*account, service);
    }

    test::TemporaryHome home;
    demo::DemoService service;
    std::unique_ptr<Account> account;
};

// The demo service's first two codes belong to the plugins and the third to another client, which
// must be refused by name.
TEST_F(DemoDevice, PluginCodesAreApprovedAndOtherClientsRefused) {
    account->refresh(true);
    EXPECT_NO_THROW(account->approveDevice(service.deviceCodes()[0]));
    EXPECT_NO_THROW(account->approveDevice(service.deviceCodes()[1]));
    EXPECT_EQ(test::errorOf([&] { account->approveDevice(service.deviceCodes()[2]); }),
              "这不是 Ovra Photoshop 插件的连接请求");
    EXPECT_NO_THROW(account->refreshPluginGrant("plugin-key-7"));
}

TEST_F(DemoDevice, IdentityCheckSignsOutOnlyWhenTheSessionIsRefused) {
    EXPECT_NO_THROW(account->verifyGatewayIdentity());
    // A server error reaches the caller with the service's own text and, like a timeout, leaves
    // the session alone.
    service.failNext("/api/me", 500, "服务暂不可用");
    EXPECT_EQ(test::errorOf([&] { account->verifyGatewayIdentity(); }), "服务暂不可用");
    EXPECT_TRUE(account->signedIn());

    service.expireSessions();
    // Caught by hand because the status has to be read from the exception; a call that returns
    // normally is reported by ADD_FAILURE.
    try {
        account->verifyGatewayIdentity();
        ADD_FAILURE() << "a refused session passed";
    } catch (const PortalFailure& failure) {
        EXPECT_EQ(failure.status(), 401);
    }
    // A 401 is the service's refusal of the session, so both the user and the cookie must be gone
    // by the time the exception arrives.
    EXPECT_FALSE(account->signedIn());
    EXPECT_TRUE(account->cookie.empty());
}

}  // namespace
}  // namespace ovra
