/*
 * Builds the fixed frame of the main window and swaps pages inside it, while slow account work
 * runs on a serial queue away from the main thread. A page change goes through `navigate`, which
 * refreshes the copied account state, picks the page and, for history and wallet, falls back to
 * the sign-in form. Operations go through `work` into `runWork`, which disables the registered
 * controls, runs the task on the queue and posts the outcome back to the main thread. The `busy`
 * flag ties the two together: while it is set, pages do not change and `accountState` is not
 * copied from the account. Requests from the plug-in arrive through the companion's hooks and are
 * answered with `companion.finish`.
 */
#include "ui/PortalWindow.hpp"

#include <QApplication>
#include <QDialog>
#include <QMainWindow>

#include "account/Account.hpp"
#include "account/PortalFailure.hpp"
#include "bridge/Companion.hpp"
#include "diagnosis/SupportReport.hpp"
#include "ui/MainThread.hpp"

namespace ovra {
namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// A control still belongs to the window when its top-level window is the main window or one of its sheets;
// the controls of a removed page hang in a detached widget until they are deleted.
bool stillShown(const QPointer<QWidget>& control, const QWidget& window) {
    // A QPointer turns null once its widget is deleted, so an entry for a deleted control counts
    // as not shown.
    if (!control) return false;
    const QWidget* top = control->window();
    return top == &window || qobject_cast<const QDialog*>(top) != nullptr;
}

// Reads the live account, which queue tasks may rewrite, so call it only while no operation runs;
// `refreshAccountUI` checks `busy` for this.
AccountState accountStateOf(const Account& account) {
    AccountState state;
    state.signedIn = account.signedIn();
    state.gatewayTag = account.gatewayTag();
    state.email = account.email();
    state.available = account.available();
    // The e-mail is only the fallback: the loop below replaces it with the first non-empty value
    // in key order. With an empty "display_name" and a "username" of "mia" the button shows "mia";
    // with no name and no e-mail the default of `AccountState` stays.
    if (!state.email.empty()) state.displayName = qtext(state.email);
    if (account.user) {
        for (const char* key : {"display_name", "username", "name"}) {
            const std::string value = text(*account.user, key);
            if (value.empty()) continue;
            state.displayName = qtext(value);
            break;
        }
    }
    return state;
}

// Rethrows the error to sort it by type: a `PortalFailure` with status 401 counts as an ended
// session, anything else does not. The pointer must not be null, since rethrowing a null one is
// undefined; `runWork` tests it first.
bool isSessionEnded(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PortalFailure& failure) {
        return failure.status() == 401;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Needs a non-null error, as `isSessionEnded` does. What a standard exception says is read as
// UTF-8, and anything thrown that is not a `std::exception` gets the general text.
QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("操作未完成");
    }
}

PortalWindow::PortalWindow(QWidget& mainWindow, Account& client, Companion& poller, PortalSetup portalSetup)
    : window(mainWindow), account(client), companion(poller), setup(std::move(portalSetup)) {
    build();
}

// The companion is held by reference and may live longer than this window, so the hooks set by
// `installHooks` are taken out again here.
PortalWindow::~PortalWindow() {
    companion.onNavigate = nullptr;
    companion.onConnect = nullptr;
    companion.onRefresh = nullptr;
    companion.onLogout = nullptr;
}

void PortalWindow::build() {
    root = new QWidget;
    root->setObjectName(QStringLiteral("root"));
    root->setAttribute(Qt::WA_StyledBackground, true);
    // The `#root` selector limits the background to this widget; a bare rule would cascade to the
    // child widgets.
    root->setStyleSheet(QStringLiteral("QWidget#root { background: %1; }").arg(Theme::bg().name()));
    // Children are placed against the designed size; the resizing rules follow the real one from there.
    root->resize(1040, 720);
    // The keyboard starts nowhere in particular, as on the Mac: no control shows the focus until Tab is pressed.
    root->setFocusPolicy(Qt::ClickFocus);

    QWidget* sidebar = panelView(root, QRect(0, 0, 196, 720), 0);
    place(sidebar, QRect(0, 0, 196, 720), followsHeight);
    imageView(sidebar, brandImage(), QRect(20, 42, 39, 39), QStringLiteral("Ovra"));
    label(sidebar, QStringLiteral("Ovra"), QRect(70, 42, 115, 32), 23, true);
    label(sidebar, QStringLiteral("插件助手 / macOS"), QRect(22, 87, 160, 24), 11, false, Theme::muted());

    const std::pair<const char*, const char*> pages[] = {
        {"插件管理", "manage"}, {"生图记录", "history"}, {"积分充值", "wallet"}, {"设置", "settings"}};
    // The button closures hold a QPointer rather than `this`, so a click that arrives after the
    // window object is gone does nothing.
    QPointer<PortalWindow> self(this);
    // The four buttons start at y = 142, 193, 244 and 295; the last ends at 336, above the
    // assistant notice at 355.
    for (int i = 0; i < 4; ++i) {
        const std::string key = pages[i].second;
        button(
            QString::fromUtf8(pages[i].first), QRect(14, 142 + 51 * i, 168, 41), false,
            [self, key] {
                if (self) self->navigate(key);
            },
            sidebar);
    }
    helperNotice =
        label(sidebar, QStringLiteral("助手 %1\n启动后自动检查更新。").arg(qtext(setup.helperVersion)),
              QRect(22, 355, 153, 94), 11, false, Theme::muted());
    helperCheck = button(
        QStringLiteral("检查更新"), QRect(15, 455, 166, 32), false,
        [self] {
            if (self) self->checkAssistant();
        },
        sidebar);
    helperInstall = button(
        QStringLiteral("立即升级助手"), QRect(15, 496, 166, 34), true,
        [self] {
            if (self) self->updateAssistant();
        },
        sidebar);
    helperInstall->hide();
    // In the install button's place, which shows only once the download is ready.
    helperBar = new ProgressBar(sidebar, QRect(22, 500, 153, 6), QStringLiteral("助手新版下载进度"));
    helperBar->hide();
    ActionButton* support = button(
        QStringLiteral("反馈 / 技术咨询"), QRect(15, 600, 166, 36), false,
        [self] {
            if (self) self->showSupport();
        },
        sidebar);
    // `button` only sets the geometry; `place` adds the rule for resizing, so the frame is given
    // twice and both copies must agree.
    place(support, QRect(15, 600, 166, 36), anchoredBottom);
    accountButton = button(
        QStringLiteral("账号 / 登录"), QRect(15, 650, 166, 36), false,
        [self] {
            if (self) self->navigate("login");
        },
        sidebar);
    place(accountButton, QRect(15, 650, 166, 36), anchoredBottom);

    body = new QWidget(root);
    // The body ends at x = 1040, the full designed width, and at y = 680, which leaves the strip
    // below it for the small logo and the footer.
    place(body, QRect(196, 34, 844, 646), followsWidth | followsHeight);
    place(imageView(root, brandImage(), QRect(213, 688, 20, 20), QStringLiteral("Ovra")), QRect(213, 688, 20, 20),
          anchoredBottom);
    footer = new QLabel(root);
    footer->setFont(Theme::font(11));
    // The footer also shows error messages, so markup in them must appear as typed instead of
    // being rendered.
    footer->setTextFormat(Qt::PlainText);
    footer->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(Theme::muted().name()));
    place(footer, QRect(244, 689, 770, 24), followsWidth | anchoredBottom);

    // A QMainWindow takes ownership of `root` and lays it out as its central widget. Any other
    // widget becomes its plain parent, and the resizing rule must then be set by hand.
    if (auto* main = qobject_cast<QMainWindow*>(&window)) {
        main->setCentralWidget(root);
    } else {
        root->setParent(&window);
        const QSize size = window.size().isEmpty() ? QSize(1040, 720) : window.size();
        window.resize(size);
        // `root` goes back to the designed size before `place`, so that the rule is taken from
        // 1040 by 720; only then does it get the window's real size. A window that has no size yet
        // is given the designed one.
        root->resize(1040, 720);
        place(root, QRect(0, 0, 1040, 720), followsWidth | followsHeight);
        root->setGeometry(QRect(QPoint(0, 0), size));
        root->show();
    }

    // `root` must already be inside `window` here. `clear` keeps only controls whose top-level
    // window is `window` or a dialog, so with a detached `root` the sidebar buttons would drop out
    // of `controls` and stay enabled during work. The hooks follow last, when the frame they act
    // on exists.
    navigate("manage");
    installHooks();
    root->setFocus();
}

void PortalWindow::installHooks() {
    QPointer<PortalWindow> self(this);
    // The window is brought forward before the page changes, because this request may come while
    // it is hidden or minimised. The other hooks leave it as it is, except that `connect` shows it
    // when a sign-in is needed.
    companion.onNavigate = [self](const std::string& key) {
        if (!self) return;
        self->show();
        self->navigate(key);
    };
    companion.onConnect = [self](const std::string& userCode, const std::string&) {
        if (self) self->connect(userCode);
    };
    companion.onRefresh = [self](const std::string& keyID) {
        if (self) self->refreshPlugin(keyID);
    };
    companion.onLogout = [self] {
        if (self) self->logoutGateway();
    };
}

// Registers the button in `controls`, which is what makes `runWork` disable it. A button created
// directly, such as a sheet's "关闭", is not in that list and still works during an operation.
// Without a parent the button goes into `body` and disappears with the page at the next `clear`.
ActionButton* PortalWindow::button(const QString& title, const QRect& frame, bool primary,
                                   std::function<void()> action, QWidget* parent) {
    auto* result = new ActionButton(title, primary, std::move(action), parent ? parent : body);
    result->setGeometry(frame);
    controls.emplace_back(result);
    return result;
}

void PortalWindow::navigate(const std::string& key) {
    // A request made during an operation is dropped, not queued, and `page` keeps its value.
    if (busy) return;
    refreshAccountUI();
    // Leaving for another page gives up a plug-in request that is still waiting. The sign-in page
    // is exempt because `connect` sends a signed-out user there with the request left open.
    if (companion.pending() && key != "login") companion.finish("cancelled");
    page = key;
    // `page` keeps "history" or "wallet" although the sign-in form is shown, so its value alone
    // does not tell whether that form is on screen.
    if ((key == "history" || key == "wallet") && !accountState.signedIn) {
        login();
        return;
    }
    if (key == "history") {
        historyView();
        if (!setup.testing) loadHistory(true);
    } else if (key == "wallet") {
        walletView();
        if (!setup.testing) loadBilling();
    } else if (key == "settings") {
        settingsView();
    } else if (key == "login") {
        if (accountState.signedIn)
            accountView();
        else
            login();
    } else {
        // An unknown key ends up here too, so the plug-in manager is the default page.
        manager();
    }
}

void PortalWindow::clear(const QString& title, const QString& subtitle) {
    // The number changes with each cleared page, so work that noted an earlier value can tell that
    // its page has been replaced.
    ++epoch;
    // A copy: detaching a child takes it out of the list being walked.
    const QObjectList children = body->children();
    for (QObject* child : children) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget) continue;
        // Detached now, deleted later: a button may be removed from inside its own click.
        widget->hide();
        widget->setParent(nullptr);
        widget->deleteLater();
    }
    // Must come after the loop: until a child is detached, its controls still report the main
    // window as their top level and would be kept.
    std::erase_if(controls,
                  [this](const QPointer<QWidget>& control) { return !stillShown(control, window); });
    // `deleteLater` leaves the old widgets alive until the event loop gets to them, so these
    // pointers would not turn null by themselves yet.
    table = nullptr;
    search = nullptr;
    filter = nullptr;
    label(body, title, QRect(30, 24, 710, 42), 25, true);
    label(body, subtitle, QRect(31, 76, 740, 35), 12, false, Theme::muted());
}

void PortalWindow::say(const QString& text) {
    footer->setText(text);
}

void PortalWindow::show() {
    // A minimised window has to be restored explicitly; `raise` only changes the stacking order
    // and `activateWindow` asks for the keyboard.
    if (window.isMinimized()) window.showNormal();
    window.show();
    window.raise();
    window.activateWindow();
}

// The untyped half of `work`. `task` runs on the queue and returns a closure that already holds
// its value; that closure runs on the main thread, so only there does the completion touch the
// window.
void PortalWindow::runWork(const QString& message, std::function<std::function<void()>()> task,
                           Failure onFailure) {
    // A refused call runs neither the task nor `onFailure`; the footer text is its only effect.
    if (busy) {
        say(QStringLiteral("当前操作正在进行，请稍候再试。"));
        return;
    }
    busy = true;
    working = message;
    // Records each control's state instead of enabling all of them afterwards: a button that was
    // disabled before the operation is disabled again after it. Controls deleted meanwhile are
    // skipped through their QPointer.
    auto snapshot = std::make_shared<std::vector<std::pair<QPointer<QWidget>, bool>>>();
    for (const QPointer<QWidget>& control : controls) {
        if (!control) continue;
        snapshot->emplace_back(control, control->isEnabled());
        control->setEnabled(false);
    }
    say(message);
    if (onStatusChanged) onStatusChanged();
    QPointer<PortalWindow> self(this);
    // The account is captured by address so that the task's error handling need not reach through
    // the window; it has to outlive the queued work.
    queue.async([self, client = &account, task = std::move(task), onFailure = std::move(onFailure),
                 snapshot]() mutable {
        std::function<void()> finish;
        std::exception_ptr error;
        try {
            finish = task();
        } catch (...) {
            // An exception cannot cross to the main thread by itself, so it is carried there as a
            // pointer and sorted again by `describe` and `isSessionEnded`.
            error = std::current_exception();
        }
        // Forgotten here, on the queue that owns the account: the keychain may keep a caller waiting.
        if (error && isSessionEnded(error)) {
            try {
                client->clearLocal();
            } catch (...) {
                // Signed out in memory; the keychain item is cleared at the next sign-in.
            }
        }
        if (!self) return;
        postToMainThread(self.data(), [self, finish = std::move(finish), error,
                                       onFailure = std::move(onFailure), snapshot] {
            if (!self) return;
            // Cleared first because the steps below depend on it: `refreshAccountUI` copies the
            // account only when not busy, and the completion may change the page or start the next
            // operation.
            self->busy = false;
            self->working.clear();
            for (auto& [control, enabled] : *snapshot)
                if (control) control->setEnabled(enabled);
            // A captcha or a self-update check that finished meanwhile found its button held; the
            // snapshot put back the state from before.
            self->refreshLoginButton();
            self->refreshHelperControls();
            self->refreshAccountUI();
            if (!error) {
                finish();
            } else {
                // The footer text is set before `onFailure`, so a handler can replace it, and the
                // handler already sees the refreshed `accountState`.
                self->say(describe(error));
                if (onFailure) onFailure(error);
            }
            // The completion or the failure handler may have destroyed the window.
            if (!self) return;
            if (self->onStatusChanged) self->onStatusChanged();
            if (error && isSessionEnded(error)) {
                // `clear` does not reset `loginNotice`, so a notice from a removed form can still
                // exist; being inside `root` proves that it is on screen. If the form is already
                // shown, a 401 only changes its notice and the form is not rebuilt. On the history
                // page the same error opens the form first.
                const bool formShown = self->loginNotice && self->root->isAncestorOf(self->loginNotice);
                if (self->page != "login" || !formShown) self->navigate("login");
                // Tested again because `navigate` may have built a new notice, or done nothing if
                // a callback above started another operation.
                if (self->loginNotice && self->root->isAncestorOf(self->loginNotice))
                    self->loginNotice->setText(describe(error));
            } else if (!self->accountState.signedIn && (self->page == "history" || self->page == "wallet")) {
                // Signed out while the page was kept (the window hidden, say): it shows the sign-in.
                self->navigate(self->page);
            }
        });
    });
}

// The order of the tests is the priority. A card install hides all else, and a running operation
// hides a download: with `busy` set and the phase "downloading", the result is `working`. A
// missing version leaves its place empty.
QString PortalWindow::statusText() const {
    const QString version = QString::fromStdString(helperLatest.value_or(""));
    if (cardInstall) return QStringLiteral("正在安装插件…");
    if (helperPhase == "installing") return QStringLiteral("正在升级助手…");
    if (busy) return working;
    if (helperPhase == "downloading") return QStringLiteral("正在下载助手新版 %1…").arg(version);
    if (helperPhase == "ready") return QStringLiteral("助手新版 %1 已就绪").arg(version);
    return QStringLiteral("Ovra 插件助手");
}

// While an operation runs, the last copy stays in use, because the queue may be changing the
// account; the heartbeat and the button are still updated from that copy.
void PortalWindow::refreshAccountUI() {
    if (!busy) {
        AccountState fresh = accountStateOf(account);
        // Another account, or none: nothing of the previous one stays on a page.
        if (fresh.gatewayTag != accountState.gatewayTag) {
            history.clear();
            offset = 0;
            more = false;
            historyPage = 0;
            wallet = Json::object();
        }
        accountState = std::move(fresh);
    }
    companion.heartbeat(accountState.signedIn, accountState.gatewayTag);
    if (!accountButton) return;
    const QString accountTitle = accountState.signedIn ? accountState.displayName : QStringLiteral("账号 / 登录");
    setElidedTitle(accountButton, accountTitle);
    // A screen reader reads the whole name the button may cut short.
    accountButton->setAccessibleName(accountTitle);
    // The balance is shown with two decimals, so 12.5 reads 12.50.
    setPlainToolTip(accountButton, accountState.signedIn ? QStringLiteral("%1 · %2 积分")
                                                               .arg(qtext(accountState.email))
                                                               .arg(accountState.available, 0, 'f', 2)
                                                         : QStringLiteral("登录 Ovra 账号"));
}

QWidget* PortalWindow::dialog(const QString& title, const QSize& size) {
    auto* result = new QDialog(&window);
    // The dialog deletes itself when closed, so callers do not delete it and must hold it through
    // a QPointer if they keep it.
    result->setAttribute(Qt::WA_DeleteOnClose);
    result->setWindowTitle(title);
    result->setFixedSize(size);
    result->setObjectName(QStringLiteral("sheet"));
    result->setAttribute(Qt::WA_StyledBackground, true);
    result->setStyleSheet(QStringLiteral("QDialog#sheet { background: %1; }").arg(Theme::bg().name()));
    label(result, title, QRect(25, 35, size.width() - 50, 37), 20, true);
    return result;
}

// Expects the widget made by `dialog`, with its content already added, because the default button
// is looked up here; any widget that is not a QDialog is ignored.
void PortalWindow::sheet(QWidget* content) {
    auto* sheetWindow = qobject_cast<QDialog*>(content);
    if (!sheetWindow) return;
    QPointer<QDialog> weak(sheetWindow);
    auto* close = new ActionButton(
        QStringLiteral("关闭"), false,
        [weak] {
            if (weak) weak->close();
        },
        sheetWindow);
    // Measured from the lower right corner: in the 480 by 600 support sheet the button sits at
    // (330, 544), level with the export button at (30, 544).
    close->setGeometry(sheetWindow->width() - 150, sheetWindow->height() - 56, 120, 34);
    // Return presses the sheet's primary button, or "关闭" when it has none; Escape closes it as "关闭" does.
    ActionButton* main = close;
    for (ActionButton* candidate : sheetWindow->findChildren<ActionButton*>())
        if (candidate->primary()) {
            main = candidate;
            break;
        }
    main->setDefault(true);
    sheetWindow->setWindowModality(Qt::WindowModal);
    // `open` returns at once, so code after `sheet` runs while the dialog is still showing.
    sheetWindow->open();
}

void PortalWindow::showSupport() {
    QWidget* content = dialog(QStringLiteral("问题反馈与技术咨询"), QSize(480, 600));
    label(content, QStringLiteral("Ovra 官方客服微信\n使用微信扫码添加客服"), QRect(40, 94, 400, 58), 16);
    imageView(content, brandImage("ovra-support-wechat"), QRect(75, 175, 330, 336),
              QStringLiteral("Ovra 官方客服微信二维码"));
    QPointer<PortalWindow> self(this);
    auto* report = new ActionButton(
        QStringLiteral("导出诊断信息"), false,
        [self] {
            // The dialog function may be unset, in which case the button does nothing.
            if (!self || !self->setup.dialogs.chooseSaveLocation) return;
            const std::optional<std::string> chosen =
                self->setup.dialogs.chooseSaveLocation("Ovra-诊断信息.txt");
            // No path or an empty one ends the export without a message. `self` is tested again
            // because the window may go away while the dialog is open.
            if (!chosen || chosen->empty() || !self) return;
            const std::string file = *chosen;
            // Copied on the main thread, so the task on the queue does not read `setup`.
            const HostSources hosts = self->setup.hosts;
            self->work(
                QStringLiteral("正在导出诊断信息…"), [file, hosts] { writeSupportReport(file, hosts); },
                [self] {
                    if (self) self->say(QStringLiteral("诊断信息已导出，可发送给官方客服。"));
                });
        },
        content);
    report->setGeometry(30, content->height() - 56, 150, 34);
    sheet(content);
}

// When signed out, the request is not finished here but left waiting while the sign-in form is
// shown.
void PortalWindow::connect(const std::string& userCode) {
    if (!accountState.signedIn) {
        show();
        page = "login";
        login();
        say(QStringLiteral("请先登录 Ovra，插件会自动连接当前账号。"));
        return;
    }
    QPointer<PortalWindow> self(this);
    Account* client = &account;
    work(
        QStringLiteral("正在连接 Photoshop 插件…"),
        [client, userCode] {
            // The refresh comes first: if it throws, the approval is not sent and the plug-in is
            // told "error".
            client->refresh(true);
            client->approveDevice(userCode);
        },
        [self] {
            if (!self) return;
            self->companion.finish("approved");
            self->say(QStringLiteral("Photoshop 插件已连接当前账号。"));
        },
        [self](const std::exception_ptr&) {
            // `runWork` has already put the error in the footer, so only the plug-in's answer is
            // left to send.
            if (self) self->companion.finish("error");
        });
}

void PortalWindow::refreshPlugin(const std::string& keyID) {
    // Unlike `connect`, this answers a signed-out request at once and opens no sign-in form.
    if (!accountState.signedIn) {
        companion.finish("error");
        return;
    }
    QPointer<PortalWindow> self(this);
    Account* client = &account;
    work(
        QStringLiteral("正在同步插件登录…"),
        [client, keyID] {
            client->refresh(true);
            client->refreshPluginGrant(keyID);
        },
        [self] {
            if (self) self->companion.finish("approved");
        },
        [self](const std::exception_ptr&) {
            if (self) self->companion.finish("error");
        });
}

void PortalWindow::logoutGateway() {
    QPointer<PortalWindow> self(this);
    Account* client = &account;
    work(
        QStringLiteral("正在退出账号…"), [client] { client->logout(); },
        [self] {
            if (!self) return;
            self->companion.finish("approved");
            self->refreshAccountUI();
            // A hidden window keeps its page; the closing check in `runWork` still replaces
            // history or wallet with the sign-in.
            if (self->window.isVisible()) self->navigate("login");
        },
        [self](const std::exception_ptr&) {
            // `accountState` was refreshed before this call, so it tells how the attempt really
            // ended. After a 401 the local sign-in has been cleared, and the plug-in gets
            // "approved" although the request failed.
            if (self) self->companion.finish(self->accountState.signedIn ? "error" : "approved");
        });
}

}  // namespace ovra
