/*
 * Checks how an account signs in, stores its session, restores it later and hands it over for an
 * update. Accounts made by one fixture share a store, a private folder and a clock, so a second
 * account plays the program after a restart. Sign-in or prepareUpdate() writes a JSON record, and
 * restore() reads it, renews the session at the demo service and then keeps, rewrites or drops the
 * record. Tests edit that record or make single service paths fail between the two steps, and the
 * clock moves only if a test moves it.
 */
#include <functional>
#include <optional>
#include <string>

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

// A whole number of seconds, so sums such as `written + 900` are exact in a double and can be
// compared for equality.
const auto startTime = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

// The members are public because the arrange functions of the Restore cases are lambdas outside
// the class and reach into the fixture.
class SessionTest : public ::testing::Test {
  public:
    SessionTest() { service.start(); }

    std::unique_ptr<Account> newAccount() {
        AccountSetup setup;
        // Each account owns its own MemorySession, but they share one State, so what one account
        // saves the next one finds.
        setup.store = std::make_unique<test::MemorySession>(store);
        setup.privateRoot = home / "private";
        setup.endpoint = service.origin();
        // Reads `now` at each call, so the account must not outlive the fixture.
        setup.clock = [this] { return now; };
        return std::make_unique<Account>(std::move(setup));
    }

    void signIn(Account& account, bool remember) {
        const Json captcha = account.captcha();
        const std::string id = text(captcha, "captchaId");
        // The white space around the address is deliberate: sign-in has to succeed in spite of it.
        account.login(" " + service.email() + "\n", service.password(), id, service.captchaAnswer(id),
                      remember);
    }

    // value() throws if the store is empty, so a test that expects a record fails here instead of
    // parsing nothing.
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
    // Comparing the whole object also rules out extra fields, above all "updateUntil", which would
    // make this a hand-over record.
    EXPECT_EQ(saved, Json({{"schema", 1},
                           {"cookie", account->cookie},
                           {"csrf", account->csrf},
                           {"userID", account->userID()}}));
}

TEST_F(SessionTest, SignInWithoutRememberDeletesAnEarlierRecord) {
    // The old record need not be a usable one: signing in without `remember` removes whatever is
    // stored.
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
    // Each case breaks one rule, four with an empty field and the last with a password of 129
    // characters, one above the limit.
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
    // 128 of these take 384 bytes in UTF-8, so a limit counted in bytes would refuse them before
    // the service could answer 401.
    for (int i = 0; i < 128; ++i) wide += "密";
    const std::string id = text(account->captcha(), "captchaId");
    try {
        account->login(service.email(), wide, id, service.captchaAnswer(id), true);
        ADD_FAILURE() << "wrong password accepted";
    } catch (const PortalFailure& failure) {
        EXPECT_EQ(failure.status(), 401);
        // The failure text may be shown or logged, so it must not repeat the password.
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
    // The flag is not stored as such: a record without "updateUntil" counts as a remembered
    // session.
    EXPECT_TRUE(second->remember);
    EXPECT_EQ(second->userID(), text(before, "userID"));
    // The renewal handed out a new cookie and token; the record follows them.
    EXPECT_NE(second->cookie, text(before, "cookie"));
    EXPECT_EQ(record(), Json({{"schema", 1},
                              {"cookie", second->cookie},
                              {"csrf", second->csrf},
                              {"userID", second->userID()}}));
}

// How a restore ended: "restored", "nothing to restore", or the failure's status and text.
std::string restoreOutcome(Account& account) {
    // PortalFailure is caught first so that its HTTP status can go into the text. Failures found
    // by the account itself have none.
    try {
        return account.restore() ? "restored" : "nothing to restore";
    } catch (const PortalFailure& failure) {
        return "HTTP " + std::to_string(failure.status()) + ": " + failure.message();
    } catch (const AssistantError& error) {
        return error.message();
    }
}

struct Restore {
    const char* name;
    std::function<void(SessionTest&)> arrange;  // after a remembered sign-in
    std::string outcome;
    // Compared with the record as `arrange` left it. Where there was none to begin with, true
    // means there is still none.
    bool recordKept;  // or dropped
    int saves;        // of the record during the restore
};

void PrintTo(const Restore& restore, std::ostream* out) {
    *out << restore.name;
}

class Restores : public SessionTest, public ::testing::WithParamInterface<Restore> {};

TEST_P(Restores, EndAsTheServiceAndTheRecordSay) {
    auto first = newAccount();
    signIn(*first, true);
    GetParam().arrange(*this);
    // Taken after `arrange`, because several cases change or remove the record themselves.
    const std::optional<std::string> before = store->item;
    const int saves = store->saves;
    auto account = newAccount();
    EXPECT_EQ(restoreOutcome(*account), GetParam().outcome);
    EXPECT_EQ(account->signedIn(), GetParam().outcome == "restored");
    // A dropped session leaves no cookie behind either.
    if (!GetParam().recordKept) {
        EXPECT_TRUE(account->cookie.empty());
    }
    EXPECT_EQ(store->item, GetParam().recordKept ? before : std::nullopt);
    // The counter already includes the save made at sign-in, so only the difference belongs to the
    // restore.
    EXPECT_EQ(store->saves, saves + GetParam().saves);
}

// A 401 or a different user ends the session for good and drops the record, while a 500 says
// nothing about the session, so the record stays for a later try. After a 404 from the renewal the
// old cookie is still checked and kept. The record is then saved once with unchanged content,
// which is why it equals the earlier one although `saves` is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Restores,
    ::testing::Values(
        Restore{"WithoutRecordThereIsNothing",
                [](SessionTest& fixture) {
                    fixture.store->item.reset();
                    fixture.refuseNetwork();
                },
                "nothing to restore", true, 0},
        Restore{"AnotherIdentityEndsTheSession",
                [](SessionTest& fixture) {
                    Json changed = fixture.record();
                    changed["userID"] = "u-someone-else";
                    fixture.storeRecord(changed);
                },
                "账号身份已变化，请重新登录", false, 0},
        Restore{"ARefusedSessionIsDropped", [](SessionTest& fixture) { fixture.service.expireSessions(); },
                "HTTP 401: 登录已过期，请重新登录", false, 0},
        Restore{"ARenewalUnknownToTheServiceFallsBackToTheSessionCheck",
                [](SessionTest& fixture) { fixture.service.failNext("/api/auth/renew", 404, ""); },
                "restored", true, 1},
        Restore{
            "ARenewalServerErrorFailsAndKeepsTheRecord",
            [](SessionTest& fixture) { fixture.service.failNext("/api/auth/renew", 500, "服务暂不可用"); },
            "HTTP 500: 服务暂不可用", true, 0}),
    [](const testing::TestParamInfo<Restore>& param) { return std::string(param.param.name); });

struct HandOver {
    double secondsAhead;
    bool accepted;
};

class HandOverRecords : public SessionTest, public ::testing::WithParamInterface<HandOver> {};

TEST_P(HandOverRecords, AreUsedOnceWhileFresh) {
    auto first = newAccount();
    // Without `remember` sign-in stores nothing, so the record read below was written by
    // prepareUpdate().
    signIn(*first, false);
    first->prepareUpdate();
    const double written = std::chrono::duration<double>(now.time_since_epoch()).count();
    // The record is valid for 900 seconds, a quarter of an hour, from the time of the injected
    // clock.
    EXPECT_EQ(number(record(), "updateUntil"), written + 900);

    Json handOver = record();
    handOver["updateUntil"] = written + GetParam().secondsAhead;
    storeRecord(handOver);
    if (!GetParam().accepted) refuseNetwork();
    auto next = newAccount();
    EXPECT_EQ(next->restore(), GetParam().accepted);
    EXPECT_EQ(next->signedIn(), GetParam().accepted);
    // A hand-over does not turn into a remembered session, and its record is gone after one
    // attempt, accepted or not.
    EXPECT_FALSE(next->remember);
    EXPECT_FALSE(store->item.has_value());
}

// Accepted are times later than now and at most 901 seconds ahead, one second more than
// prepareUpdate() writes. 902 is refused as too far ahead and -1 as expired. 0.0001 is still large
// enough to survive addition to a double near 1.8 billion.
INSTANTIATE_TEST_SUITE_P(Windows, HandOverRecords,
                         ::testing::Values(HandOver{600, true}, HandOver{901, true}, HandOver{902, false},
                                           HandOver{1000, false}, HandOver{0.0001, true},
                                           HandOver{-1, false}));

TEST_F(SessionTest, MalformedRecordsAreDroppedWithoutAnyRequest) {
    auto first = newAccount();
    signIn(*first, true);
    const Json good = record();
    // A renewal answered with 500 makes restore() throw, so a plain false in the loop means that
    // no renewal was tried.
    refuseNetwork();
    auto with = [&good](const char* key, const Json& value) {
        Json changed = good;
        changed[key] = value;
        return changed;
    };
    // Each record differs from a good one in one field. An "updateUntil" that is present but not a
    // number, even null, must not pass as a remembered session that lacks the field.
    for (const Json& bad : {with("schema", 2), with("schema", "1"), with("cookie", std::string(19, 'a')),
                            with("updateUntil", "soon"), with("updateUntil", nullptr)}) {
        storeRecord(bad);
        auto account = newAccount();
        EXPECT_FALSE(account->restore()) << bad.dump();
        EXPECT_FALSE(store->item.has_value());
    }
}

TEST_F(SessionTest, RefreshWritesTheStoreOnlyWhenCookieOrTokenChanged) {
    auto account = newAccount();
    signIn(*account, true);
    const int saves = store->saves;
    // A 405 is taken like a 404, as a service without renewal: refresh() succeeds, cookie and
    // token stay, and there is nothing to save.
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
    // Putting the old cookie back by hand shows that the service has ended the session too, not
    // just the account forgotten it.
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
    // A remembered session already has a lasting record, so prepareUpdate() adds no time limit,
    // and cancelling must not delete it.
    EXPECT_FALSE(record().contains("updateUntil"));
    account->cancelUpdate();
    EXPECT_TRUE(store->item.has_value());
}

}  // namespace
}  // namespace ovra
