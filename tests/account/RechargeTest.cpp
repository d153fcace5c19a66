/*
 * Checks how an account creates, tracks and closes recharge orders, with the recovery record in
 * its private folder as the thread through the cases. createOrder() leaves a record in `pending`
 * and on disk, and that record blocks further orders until queryOrder() sees it paid or
 * acknowledgeUnknown() gives it up. One group of tests runs against the demo service, one against
 * a local server whose answers each test sets, and one works on the record file alone. The
 * fixtures start their server before building the account, because the account takes its endpoint
 * from the server's origin.
 */
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Core/Digest.hpp"
#include "DemoService.hpp"
#include "account/Account.hpp"
#include "account/PortalFailure.hpp"
#include "account/Works.hpp"
#include "tests/account/LocalServer.hpp"
#include "tests/account/SignedIn.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same text answers an open order and an amount below one fen, so tests that expect it also
// look at the order count or the record to see what happened.
const char* const confirmFirst = "请先登录并确认上一笔充值结果";

Json recordAt(const std::string& path) {
    return Json::parse(test::readFile(path));
}

class DemoRecharge : public ::testing::Test {
  protected:
    // `home` is declared before `root`, whose initializer reads it, and `service` before
    // `account`, so the account is destroyed while the service still exists.
    DemoRecharge() {
        service.start();
        account = test::localAccount(service.origin(), root);
        test::signIn(*account, service);
    }

    // Asks the service through billing(), so it needs a signed-in account and may also change the
    // balance that available() reports.
    size_t ordersAtService() { return account->billing()["orders"].size(); }

    test::TemporaryHome home;
    demo::DemoService service;
    std::string root = home / "private";
    std::unique_ptr<Account> account;
};

TEST_F(DemoRecharge, OrderIsRecordedPrivatelyUntilItIsPaid) {
    EXPECT_EQ(account->billing()["recharge_packages"].size(), 3u);
    const Json order = account->createOrder(600);
    const std::string path = account->pendingURL();
    // The file name carries the SHA-256 of the user ID, which gives each user of a shared private
    // root a separate record.
    EXPECT_EQ(path, root + "/payment-" + sha256Hex("u-demo-1001") + ".json");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The record is the service's answer plus the owner's ID, and the copies on disk and in memory
    // must agree.
    Json expected = order;
    expected["userID"] = "u-demo-1001";
    EXPECT_EQ(recordAt(path), expected);
    EXPECT_EQ(*account->pending, expected);
    EXPECT_FALSE(inlinePNG(text(order, "qr")).empty());

    // The refusal alone would not show whether a second order was made, so the service's own count
    // must still be 1.
    EXPECT_EQ(test::errorOf([&] { account->createOrder(600); }), confirmFirst);
    EXPECT_EQ(ordersAtService(), 1u);

    EXPECT_EQ(text(account->queryOrder(text(order, "id")), "status"), "pending");
    EXPECT_EQ(recordAt(path), expected);

    // No billing() call follows, so the new balance has to come from queryOrder() itself. 600 fen
    // are worth 60 credits here.
    const double before = account->available();
    ASSERT_TRUE(service.settleOrder(text(order, "id")));
    EXPECT_EQ(text(account->queryOrder(text(order, "id")), "status"), "paid");
    EXPECT_FALSE(account->pending);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(account->available(), before + 60);
}

TEST_F(DemoRecharge, LessThanOneFenIsRefusedWithoutTouchingTheDisk) {
    for (std::int64_t fen : {0, -600})
        EXPECT_EQ(test::errorOf([&] { account->createOrder(fen); }), confirmFirst) << fen;
    // is_empty() throws for a missing path, so this also requires that the private root already
    // exists after sign-in.
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_FALSE(account->pending);
    EXPECT_EQ(ordersAtService(), 0u);
}

TEST_F(DemoRecharge, OpenRecordReturnsAtTheNextSignInAndSurvivesSignOut) {
    const Json order = account->createOrder(3000);
    // Signing out clears the record in memory but must keep the file, since the order may still be
    // paid later.
    account->logout();
    EXPECT_FALSE(account->pending);
    EXPECT_TRUE(fs::exists(root + "/payment-" + sha256Hex("u-demo-1001") + ".json"));

    // A second account on the same root stands for the next start of the program. It finds the
    // file because the same user ID gives the same name.
    auto next = test::localAccount(service.origin(), root);
    test::signIn(*next, service);
    ASSERT_TRUE(next->pending);
    EXPECT_EQ(text(*next->pending, "id"), text(order, "id"));
    EXPECT_EQ(test::errorOf([&] { next->createOrder(600); }), confirmFirst);
    next->acknowledgeUnknown();
    EXPECT_FALSE(fs::exists(next->pendingURL()));
    EXPECT_NO_THROW(next->createOrder(600));
}

TEST_F(DemoRecharge, PaidAnswerForAnotherOrderKeepsTheOpenRecord) {
    // The first order is given up locally but still exists at the service, where it can be settled
    // after the second one has taken over the record.
    const Json first = account->createOrder(600);
    account->acknowledgeUnknown();
    const Json second = account->createOrder(3000);
    ASSERT_TRUE(service.settleOrder(text(first, "id")));
    const double before = account->available();
    EXPECT_EQ(text(account->queryOrder(text(first, "id")), "status"), "paid");
    // A paid answer closes the record only if the IDs match. The credits of the first order count
    // all the same, 60 for its 600 fen.
    EXPECT_EQ(text(*account->pending, "id"), text(second, "id"));
    EXPECT_EQ(text(recordAt(account->pendingURL()), "id"), text(second, "id"));
    EXPECT_EQ(account->available(), before + 60);
}

// -- Orders against a service that fails -------------------------------------------------------------------

class FailingOrders : public ::testing::Test {
  protected:
    // The handlers read `stall`, `status`, `body` and `billingUser` when a request arrives, so a
    // test may set them after this has run.
    void SetUp() override {
        server.on("POST", "/api/payments/wechat/orders",
                  [this](const httplib::Request&, httplib::Response& response) {
                      if (stall) return server.stall();
                      response.status = status;
                      response.set_content(body.dump(), "application/json");
                  });
        server.on("GET", "/api/billing", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(Json{{"user", billingUser}, {"orders", Json::array()}}.dump(),
                                 "application/json");
        });
        server.start();
        account = test::localAccount(server.origin(), root);
        test::pretendSignedIn(*account);
    }

    // An account whose "second" lasts 10 ms, so that a held request times out quickly; only for the cases
    // that wait for a time-out, since a loaded machine can take longer than that over an answer.
    void useQuickAccount() {
        account = test::localAccount(server.origin(), root, 10ms);
        test::pretendSignedIn(*account);
    }

    size_t orderRequests() {
        size_t count = 0;
        // Each comparison adds 0 or 1, and requests to other paths, such as billing, do not count.
        for (const auto& seen : server.seen()) count += seen.path == "/api/payments/wechat/orders";
        return count;
    }

    test::TemporaryHome home;
    test::LocalServer server;
    std::string root = home / "private";
    std::unique_ptr<Account> account;
    bool stall = false;
    int status = 200;
    Json body;
    Json billingUser;
};

TEST_F(FailingOrders, RecordThatCannotBeWrittenStopsTheRequest) {
    // A directory in the record's place makes the write fail. create_directory() makes just the
    // last path component, so the private root has to exist by now.
    fs::create_directory(account->pendingURL());
    EXPECT_FALSE(test::errorOf([&] { account->createOrder(600); }).empty());
    EXPECT_EQ(orderRequests(), 0u);
    // Nothing was asked for, so nothing is left open.
    EXPECT_FALSE(account->pending);

    fs::remove(account->pendingURL());
    // With the obstacle gone the same account can order at once, which shows that the failed
    // attempt left no block behind.
    body = {{"id", "wx-1"}, {"qr", "data:image/png;base64,"}, {"amount", 6}};
    EXPECT_NO_THROW(account->createOrder(600));
    EXPECT_EQ(orderRequests(), 1u);
}

TEST_F(FailingOrders, TimeoutLeavesAnUnknownRecordWithoutAnId) {
    useQuickAccount();
    stall = true;
    EXPECT_EQ(test::errorOf([&] { account->createOrder(600); }),
              "请求超时；请先查询原请求结果，不要重复提交");
    // The service may have made the order before the time-out, so the record stays open as
    // "unknown". It has no "id" because no answer named one.
    const Json expected = {{"state", "unknown"}, {"amount_fen", 600}, {"userID", "user-a"}};
    EXPECT_EQ(recordAt(account->pendingURL()), expected);
    EXPECT_EQ(*account->pending, expected);
    EXPECT_EQ(test::errorOf([&] { account->createOrder(600); }), confirmFirst);
    EXPECT_EQ(orderRequests(), 1u);
}

struct Failure {
    const char* name;
    int status;
    Json body;
    const char* message;
    Json record;  // the record on disk afterwards
};

// GoogleTest finds this by its name and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const Failure& failure, std::ostream* out) {
    *out << failure.name;
}

class OrderFailures : public FailingOrders, public ::testing::WithParamInterface<Failure> {};

TEST_P(OrderFailures, KeepTheRecordForRecovery) {
    status = GetParam().status;
    body = GetParam().body;
    EXPECT_EQ(test::errorOf([&] { account->createOrder(600); }), GetParam().message);
    EXPECT_EQ(recordAt(account->pendingURL()), GetParam().record);
    // Whatever the failure was, the record it left must block a second order.
    EXPECT_EQ(test::errorOf([&] { account->createOrder(600); }), confirmFirst);
}

const Json unknown = {{"state", "unknown"}, {"amount_fen", 600}, {"userID", "user-a"}};

// Works on a copy, and `extra` wins where keys coincide. Adding {"id", "wx-77"} gives the three
// fields of `unknown` plus that ID.
Json unknownWith(const Json& extra) {
    Json record = unknown;
    record.update(extra);
    return record;
}

// A refusal that names a valid order keeps its ID, so the order can still be queried. The invalid
// ID in an error throws before the record leaves its first state, hence "creating", whereas a bad
// or absent ID in a 200 answer leaves "unknown". The invalid ID itself is not stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderFailures,
    ::testing::Values(
        Failure{"RefusalNamingTheOrder",
                502,
                {{"error", {{"message", "支付通道繁忙"}, {"order_id", "wx-77"}}}},
                "支付通道繁忙",
                unknownWith({{"id", "wx-77"}})},
        Failure{
            "RefusalWithoutOrder", 500, {{"error", {{"message", "支付通道繁忙"}}}}, "支付通道繁忙", unknown},
        Failure{"RefusalNamingABadOrderId",
                502,
                {{"error", {{"order_id", "wx/../77"}}}},
                "记录编号无效",
                {{"state", "creating"}, {"amount_fen", 600}, {"userID", "user-a"}}},
        Failure{"AnswerWithABadId",
                200,
                {{"id", "wx 1"}, {"qr", "data:image/png;base64,"}},
                "记录编号无效",
                unknown},
        Failure{"AnswerWithoutId", 200, {{"qr", "data:image/png;base64,"}}, "记录编号无效", unknown}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(FailingOrders, BillingTakesOnlyTheSameUsersBalance) {
    // An answer about another user must change neither the identity nor the balance, so 999
    // credits are ignored and available() stays 0.
    billingUser = {{"id", "someone-else"}, {"email", "x@ovra.test"}, {"balance_credits", 999}};
    account->billing();
    EXPECT_EQ(account->userID(), "user-a");
    EXPECT_EQ(account->available(), 0);
    billingUser = {
        {"id", "user-a"}, {"email", "user-a@ovra.test"}, {"balance_credits", 70}, {"held_credits", 20}};
    account->billing();
    // Held credits are not available: 70 - 20 = 50.
    EXPECT_EQ(account->available(), 50);
}

// -- The record file ---------------------------------------------------------------------------------------

class RecoveryRecord : public ::testing::Test {
  protected:
    test::TemporaryHome home;
    std::string root = home / "private";
    // Both accounts share one root, so what keeps their records apart is the user ID alone.
    std::unique_ptr<Account> userA = test::localAccount("http://127.0.0.1:9", root);
    std::unique_ptr<Account> userB = test::localAccount("http://127.0.0.1:9", root);
};

TEST_F(RecoveryRecord, BelongsToOneUserOnly) {
    test::pretendSignedIn(*userA, "user-a");
    test::pretendSignedIn(*userB, "user-b");
    userA->pending = Json{{"state", "unknown"}, {"amount_fen", 600}, {"userID", "user-a"}};
    userA->writePending();
    EXPECT_NE(userA->pendingURL(), userB->pendingURL());
    // A missing file is no error: loadPending() returns and leaves `pending` empty.
    userB->loadPending();
    EXPECT_FALSE(userB->pending);

    // Even under B's own name, A's record is not B's.
    fs::copy_file(userA->pendingURL(), userB->pendingURL());
    // The name now fits user B, so the refusal has to come from the "userID" stored inside the
    // record.
    userB->loadPending();
    EXPECT_FALSE(userB->pending);

    userA->pending.reset();
    userA->loadPending();
    EXPECT_EQ(text(*userA->pending, "userID"), "user-a");
}

TEST_F(RecoveryRecord, IsReadOnlyUpTo65535BytesAndNeedsASignedInUser) {
    EXPECT_EQ(test::errorOf([&] { userA->pendingURL(); }), "请先登录");
    test::pretendSignedIn(*userA, "user-a");
    const std::string head = R"({"userID":"user-a","note":")";
    // The 2 stands for the closing quote and brace, so the file is exactly 65535 bytes long and
    // still valid JSON. The second file is one byte longer.
    test::writeFile(userA->pendingURL(), head + std::string(65535 - head.size() - 2, 'x') + "\"}");
    userA->loadPending();
    EXPECT_TRUE(userA->pending);
    userA->pending.reset();
    test::writeFile(userA->pendingURL(), head + std::string(65536 - head.size() - 2, 'x') + "\"}");
    EXPECT_EQ(test::errorOf([&] { userA->loadPending(); }), "充值恢复信息异常");
    EXPECT_FALSE(userA->pending);
}

TEST_F(RecoveryRecord, OversizedPaymentCodeIsLeftOutSoTheRecordStaysReadable) {
    test::pretendSignedIn(*userA, "user-a");
    // The 70000 characters of "qr" alone exceed the 65535 bytes that loadPending() accepts.
    // Writing drops that field and keeps the ID, which is enough to query the order.
    userA->pending = Json{{"id", "wx-9"}, {"qr", std::string(70000, 'q')}, {"userID", "user-a"}};
    userA->writePending();
    userA->pending.reset();
    userA->loadPending();
    EXPECT_EQ(*userA->pending, Json({{"id", "wx-9"}, {"userID", "user-a"}}));
}

}  // namespace
}  // namespace ovra
