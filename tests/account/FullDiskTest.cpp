/*
 * Checks what an Account leaves on disk when space runs out, for artifact downloads and for the
 * recharge recovery record. Each scenario runs through onSmallDisk over a temporary folder, where
 * a DiskFiller takes up the free space and later gives it back. The tests compare the error text,
 * the file contents and the full list of names in the folder, then repeat the work once there is
 * room. When the small disk is refused, the returned reason goes into the skip message.
 */
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Core/Digest.hpp"
#include "Core/Text.hpp"
#include "DemoService.hpp"
#include "account/Account.hpp"
#include "account/Works.hpp"
#include "tests/account/LocalServer.hpp"
#include "tests/account/SignedIn.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/SmallDisk.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr size_t diskSize = 1024 * 1024;
// The system's own text for a full disk. The tests search for it inside the error message, so the
// words around it may change.
const std::string noSpace = std::system_category().message(ENOSPC);

// Comparing the complete set of names also reveals temporary files left behind, which a check of
// the expected file alone would miss.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename());
    return found;
}

// The user's chosen folder is on a small disk that fills while a PSD work is saved there.
TEST(FullDiskAccount, AnArtifactDownloadKeepsTheOldFileAndSucceedsOnceThereIsRoom) {
    test::TemporaryHome home;
    test::TemporaryFolder documents;
    demo::DemoService service;
    service.start();
    auto account = test::localAccount(service.origin(), home / "private");
    test::signIn(*account, service);
    Json psd;
    for (const Json& artifact : account->artifacts("work-3"))
        if (text(artifact, "kind") == "psd") psd = artifact;
    // `psd` stays null when the work lists no PSD artifact; stop here instead of downloading from
    // an empty description.
    ASSERT_TRUE(psd.is_object());

    const auto refused = test::onSmallDisk(documents.path(), diskSize, [&] {
        const fs::path destination = documents.path() / "work.psd";
        // Written before the disk is filled, as there would be no room for it afterwards.
        test::writeFile(destination, "the user's earlier file");
        test::DiskFiller filler(documents.path());
        filler.fill();
        EXPECT_NE(test::errorOf([&] { account->downloadArtifact(psd, destination); }).find(noSpace),
                  std::string::npos);
        EXPECT_EQ(test::readFile(destination), "the user's earlier file");
        // Just the filler and the earlier file: the failed download must not leave a partial file
        // beside them.
        EXPECT_EQ(names(documents.path()), (std::set<std::string>{"filler", "work.psd"}));

        filler.release();
        account->downloadArtifact(psd, destination);
        // The description's digest is lower-cased first, so its letter case cannot cause a
        // mismatch.
        EXPECT_EQ(sha256Hex(test::readFile(destination)), asciiLowercase(text(psd, "sha256")));
        EXPECT_EQ(names(documents.path()), std::set<std::string>{"work.psd"});
    });
    if (refused) OVRA_SKIP_OUTSIDE_CI() << *refused;
}

// The private folder, where the recharge recovery record lives, is on a small disk.
class FullDiskRecharge : public testing::Test {
  protected:
    test::TemporaryHome home;
    test::TemporaryFolder privateRoot;

    // The account and its order service start on the disk's thread, so the service can fill the disk
    // while it answers.
    void onSmallDisk(const std::function<void(Account&, test::LocalServer&, test::DiskFiller&)>& scenario) {
        const auto refused = test::onSmallDisk(privateRoot.path(), diskSize, [&] {
            test::LocalServer server;
            test::DiskFiller filler(privateRoot.path());
            server.on("POST", "/api/payments/wechat/orders",
                      [&](const httplib::Request&, httplib::Response& response) {
                          // Filling at this moment lets the record written before the request
                          // succeed and makes the update after the answer fail.
                          if (fillWhileAnswering) filler.fill();
                          // Ids follow the counter, wx-1 then wx-2, so `orders` tells how many
                          // requests reached the service.
                          response.set_content(Json{{"id", "wx-" + std::to_string(++orders)}}.dump(),
                                               "application/json");
                      });
            server.start();
            auto account = test::localAccount(server.origin(), privateRoot.path().string());
            test::pretendSignedIn(*account);
            scenario(*account, server, filler);
        });
        if (refused) OVRA_SKIP_OUTSIDE_CI() << *refused;
    }

    // Reads the file itself, so a test can compare what is on disk with the account's `pending` in
    // memory.
    Json recordOn(Account& account) { return Json::parse(test::readFile(account.pendingURL())); }

    // Set it before calling onSmallDisk; the order handler looks at it on each request.
    bool fillWhileAnswering = false;
    int orders = 0;
};

// The record comes before the order. If it cannot be written, no request goes out, and neither
// `pending` nor a file may remain to block the next attempt.
TEST_F(FullDiskRecharge, ARecordThatCannotBeWrittenStopsTheOrderRequest) {
    onSmallDisk([&](Account& account, test::LocalServer&, test::DiskFiller& filler) {
        filler.fill();
        EXPECT_NE(test::errorOf([&] { account.createOrder(600); }).find(noSpace), std::string::npos);
        EXPECT_EQ(orders, 0) << "no order may be asked for without its recovery record";
        EXPECT_FALSE(account.pending);
        EXPECT_EQ(names(privateRoot.path()), std::set<std::string>{"filler"});

        filler.release();
        // The id wx-1 confirms that this is the first order the service has seen.
        EXPECT_EQ(text(account.createOrder(600), "id"), "wx-1");
        EXPECT_EQ(text(recordOn(account), "id"), "wx-1");
    });
}

// Here the service has created the order, but its id cannot be saved. Memory then knows more than
// the disk: `pending` has the id and state "unknown", while the file still says "creating". Both
// must keep a second order from being made.
TEST_F(FullDiskRecharge, AnOrderWhoseAnswerCannotBeRecordedStaysOpen) {
    fillWhileAnswering = true;
    onSmallDisk([&](Account& account, test::LocalServer&, test::DiskFiller& filler) {
        EXPECT_NE(test::errorOf([&] { account.createOrder(600); }).find(noSpace), std::string::npos);
        EXPECT_EQ(orders, 1);
        // An assertion and not an expectation, because the next lines dereference `pending`.
        ASSERT_TRUE(account.pending);
        EXPECT_EQ(text(*account.pending, "state"), "unknown");
        EXPECT_EQ(text(*account.pending, "id"), "wx-1");
        // The record written before the request survives, so no second order is asked for, also after a
        // restart.
        EXPECT_EQ(text(recordOn(account), "state"), "creating");
        EXPECT_EQ(test::errorOf([&] { account.createOrder(600); }), "请先登录并确认上一笔充值结果");
        EXPECT_EQ(orders, 1);
        EXPECT_EQ(names(privateRoot.path()).size(), 2u) << "only the record and the filler";

        filler.release();
        // With room again, writing `pending` brings the file level with memory, and the record is
        // the one file left.
        account.writePending();
        EXPECT_EQ(recordOn(account), *account.pending);
        EXPECT_EQ(names(privateRoot.path()).size(), 1u);
    });
}

}  // namespace
}  // namespace ovra
