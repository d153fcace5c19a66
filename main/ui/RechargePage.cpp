/*
 * Builds the wallet page and its two sheets, one showing an order's payment code and one listing
 * and querying orders. The page is drawn from the cached `wallet` answer and the account's state;
 * loadBilling fetches a new answer, stores it and rebuilds the page. Paying leads from the chosen
 * package through createOrder to the payment sheet, whose query ends in loadBilling once the order
 * is paid. While `account.pending` holds an order, pay resumes that one instead of creating
 * another.
 */
#include <limits>

#include <QCoreApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QPlainTextEdit>

#include "account/Account.hpp"
#include "account/Works.hpp"
#include "ui/MainThread.hpp"
#include "ui/PortalWindow.hpp"
#include "ui/WorkDetailSheet.hpp"
#include "ui/WorksPage.hpp"

namespace ovra {
namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// A package counts money in hundredths of a yuan and credits in thousandths: amount_fen 990 with
// credit_amount 12000 reads "¥9.90  ·  12 积分".
QString packageTitle(const Json& package) {
    return formatted("¥%.2f  ·  %.0f 积分", number(package, "amount_fen") / 100,
                     number(package, "credit_amount") / 1000);
}

// An order's `amount` is in ten-thousandths of a yuan, unlike a package's amount_fen: 99000 gives
// ¥9.90. No orders give an empty string.
QString orderSummary(const Json& orders) {
    QStringList entries;
    for (const Json& order : rows(orders))
        entries << qtext(text(order, "id")) + QStringLiteral("\n") + qtext(text(order, "status")) +
                       formatted("  ·  ¥%.2f", number(order, "amount") / 10000);
    return entries.join(QStringLiteral("\n\n"));
}

// Decodes the payment code on the work queue (a picture from outside may be large) and shows it in `view`
// if the sheet is still open; a code that cannot be read leaves the view empty.
void loadPaymentCode(PortalWindow& portal, const std::string& dataURL, QLabel* view) {
    // The worker only carries this pointer along; it is tested and used back on the main thread,
    // where the label lives.
    QPointer<QLabel> target(view);
    portal.queue.async([target, dataURL] {
        QImage picture;
        try {
            picture = displayImage(image(inlinePNG(dataURL)));
        } catch (...) {
            return;
        }
        postToMainThread(qApp, [target, picture] {
            if (!target) return;
            const qreal ratio = target->devicePixelRatioF();
            // Scaled to device pixels and then marked with the same ratio, so the code stays
            // sharp: a label 310 wide at ratio 2 gets up to 620 pixels, drawn at 310.
            QPixmap pixmap = QPixmap::fromImage(
                picture.scaled(target->size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            pixmap.setDevicePixelRatio(ratio);
            target->setPixmap(pixmap);
        });
    });
}

}  // namespace

// Draws the page from what is already in memory and starts no request. The balance, the packages
// and the resume button are read only while the page is built, so a change to them shows after
// another call.
void PortalWindow::walletView() {
    clear(QStringLiteral("积分充值"), QStringLiteral("官网、助手和插件使用同一个账号与积分余额。"));
    QPointer<PortalWindow> self(this);
    label(body, formatted("%.2f 积分", accountState.available), QRect(32, 137, 690, 62), 34, true);
    // Keeps its distance to the right edge, so it stays whole at the minimum width.
    const QRect refreshFrame(body->width() - 184, 28, 143, 36);
    place(button(QStringLiteral("刷新余额"), refreshFrame, false,
                 [self] {
                     if (self) self->loadBilling();
                 }),
          refreshFrame, anchoredRight);
    label(body, QStringLiteral("选择充值金额"), QRect(32, 233, 700, 32), 17, true);
    packages = new RetainedPopup(body);
    packages->setGeometry(32, 285, 500, 39);
    packages->setAccessibleName(QStringLiteral("选择充值金额"));
    button(QStringLiteral("微信充值"), QRect(552, 285, 209, 40), true, [self] {
        if (self) self->pay();
    });
    button(QStringLiteral("充值订单 / 查询结果"), QRect(32, 358, 230, 38), false, [self] {
        if (self) self->showOrders();
    });
    if (account.pending)
        button(QStringLiteral("继续上一笔充值"), QRect(282, 358, 230, 38), false, [self] {
            if (self) self->showPending();
        });
    label(body, QStringLiteral("支付以官网确认到账为准。未知结果先查原订单，不会自动重新下单。"),
          QRect(32, 438, 720, 70), 13, false, Theme::muted());
    populatePackages();
}

// Items keep the order of the wallet's rows, because pay() uses the popup's index to find the
// package there.
void PortalWindow::populatePackages() {
    if (!packages) return;
    packages->clear();
    for (const Json& package : rows(memberOf(wallet, "recharge_packages")))
        packages->addItem(packageTitle(package));
}

void PortalWindow::loadBilling() {
    QPointer<PortalWindow> self(this);
    Account* client = &account;
    work(
        QStringLiteral("正在刷新积分和充值订单…"), [client] { return client->billing(); },
        [self](const Json& answer) {
            if (!self) return;
            self->wallet = object(answer);
            self->walletView();
            self->say(QStringLiteral("余额已刷新 · ") + qtext(self->accountState.email));
        });
}

// An unfinished order comes first, so a second press doesn't create a second order. Otherwise the
// amount is taken from the wallet row at the popup's index, not from the displayed title.
void PortalWindow::pay() {
    if (account.pending) return showPending();
    const Json& choices = rows(memberOf(wallet, "recharge_packages"));
    const int chosen = packages ? packages->currentIndex() : -1;
    // The index is -1 when the popup is gone or nothing is chosen; testing that first keeps
    // negative values out of the cast to size_t.
    if (chosen < 0 || static_cast<size_t>(chosen) >= choices.size()) {
        say(QStringLiteral("请刷新并选择服务端提供的充值档位。"));
        return;
    }
    const std::int64_t amountFen =
        wholeNumber(choices[static_cast<size_t>(chosen)], "amount_fen",
                    std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    QPointer<PortalWindow> self(this);
    Account* client = &account;
    work(
        QStringLiteral("正在创建充值订单…"), [client, amountFen] { return client->createOrder(amountFen); },
        [self](const Json& order) {
            if (self) self->paymentSheet(order);
        },
        [self](const std::exception_ptr& error) {
            if (!self) return;
            // Rebuilt so that the resume button matches `account.pending` after the failed
            // attempt.
            self->walletView();
            self->say(describe(error) + QStringLiteral("；请先核查原订单。"));
        });
}

// Shows one order's code and queries its result once per press, without polling. `order` may refer
// to `*account.pending`, so the id the handlers need later is copied out of it.
void PortalWindow::paymentSheet(const Json& order) {
    auto* content = qobject_cast<QDialog*>(dialog(QStringLiteral("微信充值"), QSize(480, 625)));
    if (!content) return;
    label(content,
          formatted("¥%.2f · %.0f 积分", number(order, "amount") / 10000,
                    number(order, "credit_amount") / 1000) +
              QStringLiteral("\n") + qtext(accountState.email),
          QRect(32, 90, 416, 67), 19, true);
    QLabel* code = imageView(content, QPixmap(), QRect(85, 175, 310, 310), QStringLiteral("微信支付二维码"));
    code->setObjectName(QStringLiteral("paymentCode"));
    loadPaymentCode(*this, text(order, "qr"), code);

    QPointer<PortalWindow> self(this);
    QPointer<QDialog> shown(content);
    const std::string id = text(order, "id");
    button(
        QStringLiteral("查询到账结果"), QRect(32, 514, 416, 38), true,
        [self, shown, id] {
            if (!self) return;
            Account* client = &self->account;
            self->work(
                QStringLiteral("正在查询原订单…"), [client, id] { return client->queryOrder(id); },
                [self, shown](const Json& answer) {
                    if (!self) return;
                    const std::string status = text(answer, "status");
                    // Any status but "paid" is shown as received and leaves the sheet open for
                    // another query.
                    if (status != "paid") {
                        self->say(QStringLiteral("订单状态：") + qtext(status));
                        return;
                    }
                    self->say(QStringLiteral("积分已到账"));
                    // The user may have closed the sheet while the query ran; the balance is
                    // refreshed all the same.
                    if (shown) shown->close();
                    self->loadBilling();
                });
        },
        content);
    sheet(content);
}

// With a stored payment code the same sheet opens again; without one there is nothing to scan, so
// the order list opens with the id filled in.
void PortalWindow::showPending() {
    if (!account.pending) return;
    if (!text(*account.pending, "qr").empty()) return paymentSheet(*account.pending);
    showOrders();
    say(QStringLiteral("上一笔结果尚未确认，请从订单中查询；不要重复充值。"));
}

// The list comes from the last billing answer in `wallet`, so it can be older than what the query
// button reports. That button puts one order's status in the message and leaves the list as it
// was.
void PortalWindow::showOrders() {
    auto* content = qobject_cast<QDialog*>(dialog(QStringLiteral("充值订单 / 查询结果"), QSize(760, 600)));
    if (!content) return;
    auto* orders = new QPlainTextEdit(content);
    orders->setReadOnly(true);
    orders->setAccessibleName(QStringLiteral("充值订单"));
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    monospaced.setPixelSize(12);
    orders->setFont(monospaced);
    orders->setPlainText(orderSummary(memberOf(wallet, "orders")));
    orders->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %1; }"
                                         "QPlainTextEdit:focus { border-color: %3; }")
                              .arg(Theme::panel().name(), Theme::ink().name(), Theme::accent().name()));
    orders->setGeometry(25, 100, 710, 310);

    QLineEdit* input = makeInput(content, QRect(25, 440, 490, 36), QStringLiteral("填写要查询的原订单编号"));
    input->setObjectName(QStringLiteral("orderInput"));
    if (account.pending) input->setText(qtext(text(*account.pending, "id")));

    QPointer<PortalWindow> self(this);
    QPointer<QDialog> shown(content);
    QPointer<QLineEdit> field(input);
    button(
        QStringLiteral("查询此订单"), QRect(535, 440, 200, 36), true,
        [self, field] {
            if (!self || !field) return;
            Account* client = &self->account;
            const std::string id = field->text().toStdString();
            self->work(
                QStringLiteral("正在查询原订单…"), [client, id] { return client->queryOrder(id); },
                [self](const Json& answer) {
                    if (self) self->say(QStringLiteral("订单状态：") + qtext(text(answer, "status")));
                });
        },
        content);
    if (account.pending)
        button(
            QStringLiteral("已核查，结束这笔充值恢复"), QRect(25, 502, 310, 34), false,
            [self, shown] {
                if (!self) return;
                // Without a confirm callback the result is false, so the recovery can't be ended
                // unasked.
                const bool confirmed =
                    self->setup.dialogs.confirm &&
                    self->setup.dialogs.confirm(
                        "已确认这笔充值的最终结果？",
                        "请先查询原订单或联系官方客服确认。结束恢复不会退款、取消订单或创建新订单。",
                        "已核查，结束恢复", "保留并继续查询");
                // The window is tested again because it may have been destroyed while the question
                // was open.
                if (!confirmed || !self) return;
                // The account client is not shared with a running operation.
                if (self->busy) return self->say(QStringLiteral("当前操作正在进行，请稍候再试。"));
                try {
                    // A failure is reported and leaves the sheet open; success closes it and
                    // rebuilds the page through loadBilling.
                    self->account.acknowledgeUnknown();
                } catch (...) {
                    self->say(describe(std::current_exception()));
                    return;
                }
                if (shown) shown->close();
                self->loadBilling();
            },
            content);
    sheet(content);
}

}  // namespace ovra
