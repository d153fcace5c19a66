#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "DemoService.hpp"
#include "account/Account.hpp"
#include "account/PortalFailure.hpp"
#include "tests/account/MemorySession.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;

const auto startTime = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

class SessionTest : public ::testing::Test {
  protected:
    SessionTest() { service.start(); }

    std::unique_ptr<Account> newAccount() {
        AccountSetup setup;
        setup.store = std::make_unique<test::MemorySession>(store);
        setup.privateRoot = home / "private";
        setup.endpoint = service.origin();
        setup.clock = [this] { return now; };
        return std::make_unique<Account>(std::move(setup));
    }

    void signIn(Account& account, bool remember) {
        const Json captcha = account.captcha();
        const std::string id = text(captcha, "captchaId");
        account.login(" " + service.email() + "\n", service.password(), id, service.captchaAnswer(id),
                      remember);
    }

    Json record() const { return Json::parse(store->item.value()); }

    void storeRecord(const Json& value) { store->item = value.dump(); }

    // Makes every request that reaches the service fail, so a test can tell that none was sent.
    void refuseNetwork() {
        service.failNext("/api/auth/renew", 500, "network used");
        service.failNext("/api/me", 500, "network used");
    }

    test::TemporaryHome home;
    demo::DemoService service;
    std::shared_ptr<test::MemorySession::State> store = std::make_shared<test::MemorySession::State>();
    std::chrono::system_clock::time_point now = startTime;
};

TEST_F(SessionTest, RememberedSignInKeepsTheSessionRecord) {
    auto account = newAccount();
    signIn(*account, true);
    EXPECT_TRUE(account->signedIn());
    EXPECT_EQ(account->email(), service.email());
    EXPECT_EQ(account->available(), 100);
    const Json saved = record();
    EXPECT_EQ(saved, Json({{"schema", 1},
                           {"cookie", account->cookie},
                           {"csrf", account->csrf},
                           {"userID", account->userID()}}));
}

TEST_F(SessionTest, SignInWithoutRememberDeletesAnEarlierRecord) {
    store->item = R"({"schema":1})";
    auto account = newAccount();
    signIn(*account, false);
    EXPECT_TRUE(account->signedIn());
    EXPECT_FALSE(store->item.has_value());
}

TEST_F(SessionTest, SignInChecksItsInputBeforeAnyRequest) {
    auto account = newAccount();
    const std::string longest(128, 'p');
    struct Case {
        std::string email, password, captchaID, answer;
    };
    for (const Case& c : {Case{"", "p", "c", "1"}, Case{"a@b", "", "c", "1"}, Case{"a@b", "p", "", "1"},
                          Case{"a@b", "p", "c", ""}, Case{"a@b", longest + "p", "c", "1"}}) {
        try {
            account->login(c.email, c.password, c.captchaID, c.answer, true);
            ADD_FAILURE() << "accepted";
        } catch (const AssistantError& error) {
            EXPECT_EQ(error.message(), "请填写邮箱、密码和图形验证码");
        }
    }
    // 128 characters (here three bytes each) pass the check and reach the service, which refuses them.
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "密";
    const std::string id = text(account->captcha(), "captchaId");
    try {
        account->login(service.email(), wide, id, service.captchaAnswer(id), true);
        ADD_FAILURE() << "wrong password accepted";
    } catch (const PortalFailure& failure) {
        EXPECT_EQ(failure.status(), 401);
        EXPECT_EQ(failure.message().find(wide), std::string::npos);
    }
    EXPECT_FALSE(account->signedIn());
}

TEST_F(SessionTest, RefusedSignInLeavesTheAccountSignedOut) {
    auto account = newAccount();
    signIn(*account, true);
    auto second = newAccount();
    // A refused captcha leaves nothing behind, and the earlier record is gone as the attempt starts.
    EXPECT_THROW(second->login(service.email(), service.password(), "cap-unknown", "0000", true),
                 PortalFailure);
    EXPECT_FALSE(second->signedIn());
    EXPECT_FALSE(store->item.has_value());
}

TEST_F(SessionTest, RememberedSessionIsRestoredAndRenewed) {
    auto first = newAccount();
    signIn(*first, true);
    const Json before = record();

    auto second = newAccount();
    EXPECT_TRUE(second->restore());
    EXPECT_TRUE(second->signedIn());
    EXPECT_TRUE(second->remember);
    EXPECT_EQ(second->userID(), text(before, "userID"));
    // The renewal handed out a new cookie and token; the record follows them.
    EXPECT_NE(second->cookie, text(before, "cookie"));
    EXPECT_EQ(record(), Json({{"schema", 1},
                              {"cookie", second->cookie},
                              {"csrf", second->csrf},
                              {"userID", second->userID()}}));
}

TEST_F(SessionTest, WithoutRecordThereIsNothingToRestore) {
    auto account = newAccount();
    refuseNetwork();
    EXPECT_FALSE(account->restore());
}

struct HandOver {
    double secondsAhead;
    bool accepted;
};

class HandOverRecords : public SessionTest, public ::testing::WithParamInterface<HandOver> {};

TEST_P(HandOverRecords, AreUsedOnceWhileFresh) {
    auto first = newAccount();
    signIn(*first, false);
    first->prepareUpdate();
    const double written = std::chrono::duration<double>(now.time_since_epoch()).count();
    EXPECT_EQ(number(record(), "updateUntil"), written + 900);

    Json handOver = record();
    handOver["updateUntil"] = written + GetParam().secondsAhead;
    storeRecord(handOver);
    if (!GetParam().accepted) refuseNetwork();
    auto next = newAccount();
    EXPECT_EQ(next->restore(), GetParam().accepted);
    EXPECT_EQ(next->signedIn(), GetParam().accepted);
    EXPECT_FALSE(next->remember);
    EXPECT_FALSE(store->item.has_value());
}

INSTANTIATE_TEST_SUITE_P(Windows, HandOverRecords,
                         ::testing::Values(HandOver{600, true}, HandOver{901, true}, HandOver{902, false},
                                           HandOver{1000, false}, HandOver{0.0001, true},
                                           HandOver{-1, false}));

TEST_F(SessionTest, MalformedRecordsAreDroppedWithoutAnyRequest) {
    auto first = newAccount();
    signIn(*first, true);
    const Json good = record();
    refuseNetwork();
    auto with = [&good](const char* key, const Json& value) {
        Json changed = good;
        changed[key] = value;
        return changed;
    };
    for (const Json& bad : {with("schema", 2), with("schema", "1"), with("cookie", std::string(19, 'a')),
                            with("updateUntil", "soon"), with("updateUntil", nullptr)}) {
        storeRecord(bad);
        auto account = newAccount();
        EXPECT_FALSE(account->restore()) << bad.dump();
        EXPECT_FALSE(store->item.has_value());
    }
}

TEST_F(SessionTest, AnotherIdentityEndsTheSession) {
    auto first = newAccount();
    signIn(*first, true);
    Json changed = record();
    changed["userID"] = "u-someone-else";
    storeRecord(changed);
    auto account = newAccount();
    try {
        account->restore();
        ADD_FAILURE() << "restored another user's session";
    } catch (const AssistantError& error) {
        EXPECT_EQ(error.message(), "账号身份已变化，请重新登录");
    }
    EXPECT_FALSE(account->signedIn());
    EXPECT_TRUE(account->cookie.empty());
    EXPECT_FALSE(store->item.has_value());
}

TEST_F(SessionTest, RefusedSessionOnRestoreIsDropped) {
    auto first = newAccount();
    signIn(*first, true);
    service.expireSessions();
    auto account = newAccount();
    try {
        account->restore();
        ADD_FAILURE() << "an expired session was restored";
    } catch (const PortalFailure& failure) {
        EXPECT_EQ(failure.status(), 401);
    }
    EXPECT_FALSE(account->signedIn());
    EXPECT_FALSE(store->item.has_value());
}

TEST_F(SessionTest, RenewalUnknownToTheServiceFallsBackToTheSessionCheck) {
    auto first = newAccount();
    signIn(*first, true);
    const Json before = record();
    const int saves = store->saves;
    service.failNext("/api/auth/renew", 404, "");
    auto account = newAccount();
    EXPECT_TRUE(account->restore());
    EXPECT_EQ(account->cookie, text(before, "cookie"));
    EXPECT_EQ(store->saves, saves + 1);
}

TEST_F(SessionTest, RenewalServerErrorFailsAndKeepsTheRecord) {
    auto first = newAccount();
    signIn(*first, true);
    const std::string before = *store->item;
    service.failNext("/api/auth/renew", 500, "服务暂不可用");
    auto account = newAccount();
    try {
        account->restore();
        ADD_FAILURE() << "restored through a failed renewal";
    } catch (const PortalFailure& failure) {
        EXPECT_EQ(failure.status(), 500);
        EXPECT_EQ(failure.message(), "服务暂不可用");
    }
    EXPECT_FALSE(account->signedIn());
    EXPECT_EQ(store->item, before);
}

TEST_F(SessionTest, RefreshWritesTheStoreOnlyWhenCookieOrTokenChanged) {
    auto account = newAccount();
    signIn(*account, true);
    const int saves = store->saves;
    service.failNext("/api/auth/renew", 405, "");
    account->refresh(true);
    EXPECT_EQ(store->saves, saves);
    // The control: a real renewal rotates both and is written.
    account->refresh(true);
    EXPECT_EQ(store->saves, saves + 1);
    EXPECT_EQ(text(record(), "cookie"), account->cookie);
}

TEST_F(SessionTest, SignOutEndsTheSessionOnBothSides) {
    auto account = newAccount();
    signIn(*account, true);
    const std::string cookie = account->cookie;
    account->logout();
    EXPECT_FALSE(account->signedIn());
    EXPECT_FALSE(store->item.has_value());
    account->cookie = cookie;
    EXPECT_THROW(account->request("/api/me"), PortalFailure);
}

TEST_F(SessionTest, CancelledHandOverRemovesOnlyAHandOverRecord) {
    auto account = newAccount();
    signIn(*account, false);
    account->prepareUpdate();
    EXPECT_TRUE(store->item.has_value());
    account->cancelUpdate();
    EXPECT_FALSE(store->item.has_value());

    signIn(*account, true);
    account->prepareUpdate();
    EXPECT_FALSE(record().contains("updateUntil"));
    account->cancelUpdate();
    EXPECT_TRUE(store->item.has_value());
}

}  // namespace
}  // namespace ovra
