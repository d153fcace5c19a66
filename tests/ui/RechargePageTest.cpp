/*
 * Takes the wallet page through recharges against a local test service: an order that is paid, one
 * whose answer is lost, one that outlives a restart, and replies with unusable values.
 * `account->pending` ties the steps together, because it decides whether the page offers to
 * continue an earlier recharge, and it is also kept on disk. Held or prepared replies apply to the
 * next request for their path, so a test sets them up before the click that sends it. After a
 * click the tests wait for idle(), and they close the order sheet before they go on, since only a
 * visible sheet is looked at.
 */
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QPlainTextEdit>

#include <zbar.h>

#include "DemoImages.hpp"
#include "tests/account/SignedIn.hpp"
#include "tests/account/TestPictures.hpp"
#include "tests/ui/UiTesting.hpp"
#include "ui/WorksPage.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;

// The text of the QR code in `picture`, read as a phone's camera would; empty when none is found.
std::string decodeQR(const QImage& picture) {
    // Grey with one byte for each pixel is the layout the scanner is given below.
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    std::vector<unsigned char> pixels;
    // QImage pads each line to a multiple of four bytes. Copying only width() bytes drops that: a
    // picture 250 wide has lines of 252 bytes, and the two extra ones would shift each following
    // row.
    for (int y = 0; y < grey.height(); ++y)
        pixels.insert(pixels.end(), grey.constScanLine(y), grey.constScanLine(y) + grey.width());
    zbar::ImageScanner scanner;
    // Turns all kinds of code off and then QR codes on; in the other order the QR reader would be
    // switched off again.
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // "Y800" is zbar's name for 8-bit grey. The image refers to the bytes in `pixels` without
    // copying them, so the vector must stay alive and unchanged during the scan.
    zbar::Image image(static_cast<unsigned>(grey.width()), static_cast<unsigned>(grey.height()), "Y800",
                      pixels.data(), pixels.size());
    // scan() gives the number of codes found, 0 for none and a negative number for an error; the
    // last two both end as an empty text.
    if (scanner.scan(image) <= 0) return {};
    return image.symbol_begin()->get_data();
}

class RechargePage : public test::WindowTest {
  protected:
    // The account's requests get a short time budget, so that a held order request times out quickly.
    void useQuickAccount() {
        // Called before openWallet(), so that the window opens with this account. It uses the same
        // "account" folder as the restart test does.
        account = test::localAccount(service.origin(), (home.path() / "account").string(), 50ms);
    }

    void openWallet() {
        PortalSetup settings = setup();
        // Notes the four texts and answers from `confirmAnswer`. The answer is read at the moment
        // of the question, so a test can change it while the window is open.
        settings.dialogs.confirm = [this](const std::string& message, const std::string& informative,
                                          const std::string& confirmTitle, const std::string& cancelTitle) {
            confirmations.push_back({message, informative, confirmTitle, cancelTitle});
            return confirmAnswer;
        };
        open(std::move(settings));
        ASSERT_TRUE(signIn());
        portal->navigate("wallet");
        // The packages and orders come from this request, so the page is complete only after the
        // wait that follows.
        portal->loadBilling();
        ASSERT_TRUE(idle());
    }

    // A closed dialog can remain a child of the window for a while, which is why only a visible
    // one counts. Null means that no sheet is open.
    QDialog* sheet() const {
        for (QDialog* candidate : window->findChildren<QDialog*>())
            if (candidate->isVisible()) return candidate;
        return nullptr;
    }

    QLabel* paymentCode() const {
        return sheet() ? sheet()->findChild<QLabel*>(QStringLiteral("paymentCode")) : nullptr;
    }

    QString balance() const { return formatted("%.2f 积分", account->available()); }

    // Counts only requests that place an order. A query goes to a longer path ending in the
    // order's number, so the count stays at 1 however often an order is queried.
    size_t orderRequests() const { return service.requestCount("/api/payments/wechat/orders"); }

    // Each entry holds the message, the explanation, the title of the confirming button and that
    // of the cancelling one, in this order.
    std::vector<std::array<std::string, 4>> confirmations;
    bool confirmAnswer = false;
};

TEST_F(RechargePage, PaidOrderIsShownAsAReadableCodeQueriedAndCredited) {
    openWallet();
    EXPECT_EQ(footer(), QStringLiteral("余额已刷新 · demo@ovra.local"));
    EXPECT_TRUE(showsLabel(balance()));
    ASSERT_EQ(portal->packages->count(), 3);
    EXPECT_EQ(portal->packages->itemText(0), QStringLiteral("¥6.00  ·  60 积分"));
    EXPECT_EQ(portal->packages->itemText(2), QStringLiteral("¥98.00  ·  1100 积分"));
    EXPECT_EQ(button(QStringLiteral("继续上一笔充值")), nullptr);
    const double before = account->available();

    ASSERT_TRUE(click(QStringLiteral("微信充值")));
    ASSERT_TRUE(idle());
    ASSERT_NE(sheet(), nullptr);
    ASSERT_TRUE(account->pending);
    const std::string id = text(*account->pending, "id");
    EXPECT_TRUE(showsLabel(QStringLiteral("¥6.00 · 60 积分\ndemo@ovra.local")));
    // The sheet opens before its code is drawn, so the picture has to be waited for.
    ASSERT_TRUE(test::waitUntil([&] { return !paymentCode()->pixmap().isNull(); }));
    EXPECT_EQ(decodeQR(paymentCode()->pixmap().toImage()), "weixin://wxpay/demo/" + id);

    ASSERT_TRUE(click(QStringLiteral("查询到账结果")));
    ASSERT_TRUE(idle());
    // An unpaid order only changes the footer; the sheet stays open so that the user can ask
    // again.
    EXPECT_EQ(footer(), QStringLiteral("订单状态：pending"));
    EXPECT_NE(sheet(), nullptr);

    ASSERT_TRUE(service.settleOrder(id));
    ASSERT_TRUE(click(QStringLiteral("查询到账结果")));
    // The paid answer closes the sheet without a click. The balance is then fetched again, hence
    // the second wait before it is compared.
    ASSERT_TRUE(test::waitUntil([&] { return sheet() == nullptr; }));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(account->pending);
    EXPECT_EQ(account->available(), before + 60);
    EXPECT_TRUE(showsLabel(balance()));
    EXPECT_EQ(footer(), QStringLiteral("余额已刷新 · demo@ovra.local"));
    EXPECT_EQ(orderRequests(), 1u);
}

TEST_F(RechargePage, TimedOutOrderOffersOnlyRecoveryUntilTheUserEndsIt) {
    useQuickAccount();
    openWallet();
    // The service keeps this answer back for longer than the account's 50 ms, so the request times
    // out although the order has been placed.
    service.holdNext("/api/payments/wechat/orders");
    ASSERT_TRUE(click(QStringLiteral("微信充值")));
    ASSERT_TRUE(idle());
    // Released only after the client has given up, so the answer comes too late to be used.
    service.release();
    EXPECT_EQ(footer(), QStringLiteral("请求超时；请先查询原请求结果，不要重复提交；请先核查原订单。"));
    ASSERT_TRUE(account->pending);
    // The recharge is remembered even without an answer, since it may have gone through; this
    // state is what blocks a second order.
    EXPECT_EQ(text(*account->pending, "state"), "unknown");
    ASSERT_NE(button(QStringLiteral("继续上一笔充值")), nullptr);

    // Neither button places another order: both open the orders with the warning.
    for (const char* title : {"微信充值", "继续上一笔充值"}) {
        ASSERT_TRUE(click(QString::fromUtf8(title)));
        ASSERT_NE(sheet(), nullptr) << title;
        EXPECT_EQ(sheet()->windowTitle(), QStringLiteral("充值订单 / 查询结果"));
        EXPECT_EQ(footer(), QStringLiteral("上一笔结果尚未确认，请从订单中查询；不要重复充值。"));
        EXPECT_NE(button(QStringLiteral("已核查，结束这笔充值恢复")), nullptr);
        // The sheet must be gone before the next click, or sheet() could return the one from this
        // round.
        sheet()->close();
        ASSERT_TRUE(test::waitUntil([&] { return sheet() == nullptr; }));
    }
    EXPECT_EQ(orderRequests(), 1u);

    // The order the lost answer created is in the list; the query field refuses what is no order number.
    portal->loadBilling();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(click(QStringLiteral("充值订单 / 查询结果")));
    // The list gives each order's number on one line and its status and amount on the next; the
    // number for the query is cut from the first line.
    const QString listed = sheet()->findChild<QPlainTextEdit*>()->toPlainText();
    EXPECT_TRUE(listed.startsWith(QStringLiteral("wx-"))) << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("\npending  ·  ¥6.00"))) << listed.toStdString();
    auto* field = sheet()->findChild<QLineEdit*>(QStringLiteral("orderInput"));
    // The number was lost with the answer, so there is nothing to fill in. After an answered order
    // the field holds the number, as the restart test shows.
    EXPECT_TRUE(field->text().isEmpty());
    // A valid number with a line break and a letter after it must be refused as a whole, not
    // shortened to its valid part.
    field->setText(listed.section(QLatin1Char('\n'), 0, 0) + QStringLiteral("\nx"));
    ASSERT_TRUE(click(QStringLiteral("查询此订单")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(footer(), QStringLiteral("记录编号无效"));
    field->setText(listed.section(QLatin1Char('\n'), 0, 0));
    ASSERT_TRUE(click(QStringLiteral("查询此订单")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(footer(), QStringLiteral("订单状态：pending"));

    // "保留并继续查询" changes nothing.
    ASSERT_TRUE(click(QStringLiteral("已核查，结束这笔充值恢复")));
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0],
              (std::array<std::string, 4>{
                  "已确认这笔充值的最终结果？",
                  "请先查询原订单或联系官方客服确认。结束恢复不会退款、取消订单或创建新订单。",
                  "已核查，结束恢复", "保留并继续查询"}));
    EXPECT_TRUE(account->pending);
    EXPECT_NE(sheet(), nullptr);

    confirmAnswer = true;
    ASSERT_TRUE(click(QStringLiteral("已核查，结束这笔充值恢复")));
    ASSERT_TRUE(test::waitUntil([&] { return sheet() == nullptr; }));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(account->pending);
    EXPECT_EQ(button(QStringLiteral("继续上一笔充值")), nullptr) << footer().toStdString();
    // The record on disk has to go as well, or the next start would bring the ended recharge back.
    EXPECT_FALSE(std::filesystem::exists(account->pendingURL()));
}

TEST_F(RechargePage, PendingRechargeOutlivesARestartAndStaysWithItsUser) {
    openWallet();
    ASSERT_TRUE(click(QStringLiteral("微信充值")));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(account->pending);
    const std::string id = text(*account->pending, "id");
    sheet()->close();

    // The application starts again: a new client over the same home signs in and finds the order.
    portal.reset();
    account = test::localAccount(service.origin(), (home.path() / "account").string());
    openWallet();
    ASSERT_TRUE(account->pending);
    EXPECT_EQ(text(*account->pending, "id"), id);
    ASSERT_TRUE(click(QStringLiteral("继续上一笔充值")));
    ASSERT_NE(paymentCode(), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !paymentCode()->pixmap().isNull(); }));
    EXPECT_EQ(decodeQR(paymentCode()->pixmap().toImage()), "weixin://wxpay/demo/" + id);
    sheet()->close();
    ASSERT_TRUE(test::waitUntil([&] { return sheet() == nullptr; }));

    // Another user on the same Mac: no recovery offered, while the demo user (the control) still has it.
    for (const auto& [user, offered] : {std::pair{"user-b", false}, std::pair{"u-demo-1001", true}}) {
        portal.reset();
        account = test::localAccount(service.origin(), (home.path() / "account").string());
        test::pretendSignedIn(*account, user);
        // Called after the user is set, because whose recharge is offered depends on who is signed
        // in.
        account->loadPending();
        open();
        portal->navigate("wallet");
        EXPECT_EQ(button(QStringLiteral("继续上一笔充值")) != nullptr, offered) << user;
        ASSERT_TRUE(click(QStringLiteral("充值订单 / 查询结果")));
        EXPECT_EQ(sheet()->findChild<QLineEdit*>(QStringLiteral("orderInput"))->text().toStdString(),
                  offered ? id : "")
            << user;
        EXPECT_EQ(button(QStringLiteral("已核查，结束这笔充值恢复")) != nullptr, offered) << user;
        sheet()->close();
        ASSERT_TRUE(test::waitUntil([&] { return sheet() == nullptr; }));
    }
}

TEST_F(RechargePage, HostileAmountsAndCodesEndWithTheirTextsAndNothingAborts) {
    openWallet();
    // Amounts that are negative or no numbers. A package's price is in hundredths, so -600 reads
    // ¥-6.00, and its credits are in thousandths, so 60000 reads 60. An order's amount is in
    // ten-thousandths, so -50000 reads ¥-5.00. Text in place of a number reads as 0, and a missing
    // status leaves its place empty.
    const Json billing = {
        {"recharge_packages",
         {{{"amount_fen", -600}, {"credit_amount", 60000}}, {{"amount_fen", "abc"}, {"credit_amount", "x"}}}},
        {"orders",
         {{{"id", "wx-1"}, {"status", "paid"}, {"amount", "x"}}, {{"id", "wx-2"}, {"amount", -50000}}}}};
    service.replyNext("/api/billing", 200, billing.dump());
    portal->loadBilling();
    ASSERT_TRUE(idle());
    EXPECT_EQ(portal->packages->itemText(0), QStringLiteral("¥-6.00  ·  60 积分"));
    EXPECT_EQ(portal->packages->itemText(1), QStringLiteral("¥0.00  ·  0 积分"));
    ASSERT_TRUE(click(QStringLiteral("充值订单 / 查询结果")));
    EXPECT_EQ(sheet()->findChild<QPlainTextEdit*>()->toPlainText(),
              QStringLiteral("wx-1\npaid  ·  ¥0.00\n\nwx-2\n  ·  ¥-5.00"));
    sheet()->close();
    ASSERT_TRUE(test::waitUntil([&] { return sheet() == nullptr; }));
    // One package has a negative price and the other a price of zero; both must be turned down
    // before a request is sent, as the count of 0 after the loop shows.
    for (int choice : {0, 1}) {
        portal->packages->setCurrentIndex(choice);
        ASSERT_TRUE(click(QStringLiteral("微信充值")));
        ASSERT_TRUE(idle());
        EXPECT_EQ(footer(), QStringLiteral("请先登录并确认上一笔充值结果；请先核查原订单。"));
        EXPECT_FALSE(account->pending);
    }
    EXPECT_EQ(orderRequests(), 0u);

    // Orders whose payment code is no PNG, or a picture of 40 megapixels: the sheet opens, the query works.
    const std::string codes[] = {"data:image/png;base64,AAAA", "data:image/jpeg;base64,/9j/",
                                 "data:image/png;base64," + demo::base64(test::blackPNG(8000, 5000))};
    int round = 0;
    for (const std::string& code : codes) {
        // The number is raised before use, so the orders are wx-bad-1 to wx-bad-3 and `round`
        // matches the order in later messages.
        const std::string id = "wx-bad-" + std::to_string(++round);
        service.replyNext("/api/payments/wechat/orders", 200,
                          Json{{"id", id}, {"qr", code}, {"amount", -5000}, {"credit_amount", "abc"}}.dump());
        // The bad packages were a single prepared reply. Loading again brings the service's own
        // packages back, and with them a choice that can be ordered.
        portal->loadBilling();
        ASSERT_TRUE(idle());
        ASSERT_TRUE(click(QStringLiteral("微信充值")));
        ASSERT_TRUE(idle());
        ASSERT_NE(sheet(), nullptr) << round;
        // The order's own values are shown, not those of the package: -5000 ten-thousandths are
        // ¥-0.50, and "abc" counts as 0 credits.
        EXPECT_TRUE(showsLabel(QStringLiteral("¥-0.50 · 0 积分\ndemo@ovra.local")));
        service.replyNext("/api/payments/wechat/orders/" + id, 200,
                          Json{{"id", id}, {"status", "created"}}.dump());
        ASSERT_TRUE(click(QStringLiteral("查询到账结果")));
        ASSERT_TRUE(idle());
        EXPECT_EQ(footer(), QStringLiteral("订单状态：created"));
        // Only the third code is a PNG that can be decoded, and it may take a while to appear. The
        // first two must leave the label without a picture.
        if (round == 3)
            EXPECT_TRUE(test::waitUntil([&] { return !paymentCode()->pixmap().isNull(); }));
        else
            EXPECT_TRUE(paymentCode()->pixmap().isNull());
        sheet()->close();
        ASSERT_TRUE(test::waitUntil([&] { return sheet() == nullptr; }));
        // The order of this round was never paid. It is ended here so that the next click places a
        // new order instead of returning to this one.
        account->acknowledgeUnknown();
    }
}

}  // namespace
}  // namespace ovra
