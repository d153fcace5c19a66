#include "app/Assistant.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>

#include <unistd.h>

#include "Core/BuildSettings.hpp"
#include "account/Account.hpp"
#include "app/AssistantLinks.hpp"
#include "app/AssistantUpdates.hpp"
#include "app/InstallerScreen.hpp"
#include "app/MaintenanceTick.hpp"
#include "bridge/BridgeFiles.hpp"
#include "discovery/Discovery.hpp"
#include "installation/BundleVerification.hpp"
#include "installation/Installation.hpp"
#include "installation/LaunchEntries.hpp"
#include "installation/Residency.hpp"
#include "platform/CodeIdentity.hpp"
#include "platform/Defaults.hpp"
#include "platform/Launch.hpp"
#include "platform/Memory.hpp"
#include "platform/RunningApplications.hpp"
#include "platform/ShowSignal.hpp"
#include "platform/StatusItem.hpp"
#include "platform/TerminationSignals.hpp"
#include "ui/PortalWindow.hpp"
#include "updates/HostRows.hpp"

namespace ovra {
namespace {

constexpr std::chrono::milliseconds launchRetry{200};
constexpr std::chrono::seconds launchWait{10};
constexpr const char* alertTitle = "Ovra 插件助手";
constexpr const char* showMessage = "show";

// Running copies of the assistant that are not the installed build, leaving out this process.
bool otherBuildRunning(const std::string& durable) {
    const pid_t self = getpid();
    const auto applications = platform::runningApplications();
    return std::any_of(
        applications.begin(), applications.end(), [&](const platform::RunningApplication& app) {
            // A copy that ended while it was looked at (one that found this user's assistant already
            // running, say) is no other build.
            return app.pid != self && app.bundleIdentifier == assistantBundleID &&
                   !macAssistantLaunchMatches(app, durable) && platform::processRunning(app.pid);
        });
}

std::optional<platform::RunningApplication> runningApplication(pid_t pid) {
    for (platform::RunningApplication& application : platform::runningApplications())
        if (application.pid == pid) return std::move(application);
    return std::nullopt;
}

std::string describeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "未知错误";
    }
}

}  // namespace

void AssistantWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (onClose) onClose();
}

Assistant::Assistant(AssistantSetup setup)
    : companion(std::string(build::macHelperVersion), setup.clock),
      launchWaitUntil(setup.clock() + launchWait),
      setup_(std::move(setup)),
      running_(runningAssistantBundle()),
      durable_(durableAssistantURL()) {
    if (!setup_.exit) setup_.exit = [] { QCoreApplication::exit(0); };
    timer.setInterval(MaintenanceTick::interval);
    // A logout sends SIGTERM once and kills later: a refusal while work runs only postpones the exit.
    signalledTermination_.setInterval(launchRetry);
    QObject::connect(&signalledTermination_, &QTimer::timeout, this, [this] { terminate(); });
    signals_ = std::make_unique<platform::TerminationSignals>([this] {
        terminate();
        if (!terminating_) signalledTermination_.start();
    });
}

Assistant::~Assistant() = default;

bool Assistant::hasArgument(const std::string& flag) const {
    return std::find(setup_.args.begin() + std::min<size_t>(1, setup_.args.size()), setup_.args.end(),
                     flag) != setup_.args.end();
}

std::vector<std::string> Assistant::forwardedArguments() const {
    return {hasArgument("--resident") ? "--resident" : "--open"};
}

bool Assistant::windowShown() const {
    // A minimised window is out of the user's sight as much as a hidden one.
    return window && window->isVisible() && !window->isMinimized();
}

bool Assistant::busy() const {
    return portal && portal->busy;
}

bool Assistant::maintenanceBusy() const {
    return maintenance && maintenance->maintenanceBusy;
}

void Assistant::showError(const std::string& description) {
    // The log keeps what the user was told, for when the alert is long gone.
    std::cerr << alertTitle << ": " << description << std::endl;
    if (setup_.dialogs.alert) setup_.dialogs.alert(alertTitle, description);
}

void Assistant::alertAndQuit(const std::string& description) {
    showError(description);
    terminate();
}

void Assistant::alertAndQuit(const std::exception_ptr& error) {
    alertAndQuit(describeError(error));
}

void Assistant::startCopy(const std::string& bundle, const std::vector<std::string>& arguments,
                          std::function<void(const std::exception_ptr&, bool)> done) {
    std::exception_ptr error;
    bool confirmed = false;
    try {
        confirmed = macAssistantLaunchMatches(
            runningApplication(platform::launchApplication(bundle, arguments)), bundle);
    } catch (...) {
        error = std::current_exception();
    }
    QTimer::singleShot(0, this, [done = std::move(done), error, confirmed] { done(error, confirmed); });
}

void Assistant::giveWayTo(const std::string& bundle, const std::string& unconfirmed) {
    startCopy(bundle, forwardedArguments(),
              [this, unconfirmed](const std::exception_ptr& error, bool confirmed) {
                  if (error)
                      alertAndQuit(error);
                  else if (confirmed)
                      terminate();
                  else
                      alertAndQuit(unconfirmed);
              });
}

void Assistant::applicationDidFinishLaunching() {
    if (terminating_) return;
    // 1. A copy that is not the installed one hands over to it.
    std::optional<std::string> target;
    try {
        target = macAssistantRedirectTarget(running_, durable_);
    } catch (...) {
        alertAndQuit(std::current_exception());
        return;
    }
    if (target) {
        giveWayTo(*target, "未能打开当前安装的助手，请从应用程序重新打开。");
        return;
    }

    // 2. An older build may still be on its way out, right after a self-update for instance.
    if (otherBuildRunning(durable_)) {
        if (setup_.clock() < launchWaitUntil)
            QTimer::singleShot(launchRetry, this, [this] { applicationDidFinishLaunching(); });
        else
            alertAndQuit(
                "旧版助手仍在运行。请等待制作任务完成，从旧助手菜单退出后再打开新版。账号和任务会保留。");
        return;
    }

    // 3. The resident lock.
    try {
        privateDirectory(portalRoot());
    } catch (...) {
        alertAndQuit(std::current_exception());
        return;
    }
    if (!lock.open(portalRoot())) {
        alertAndQuit("无法打开助手运行记录，请检查当前用户的文件权限。");
        return;
    }

    // 4. Another process is the resident assistant.
    if (!lock.tryLock()) {
        if (otherBuildRunning(durable_)) {
            alertAndQuit(
                "旧版助手仍在运行。请等待正在制作的任务完成，从旧助手菜单选择退出，再打开当前助手。账号和任务"
                "会保留。");
        } else if (macAssistantIsInstalled(running_, durable_)) {
            platform::ShowSignal signal(portalRoot());
            std::vector<std::string> addresses;
            std::copy_if(setup_.args.begin() + std::min<size_t>(1, setup_.args.size()), setup_.args.end(),
                         std::back_inserter(addresses),
                         [](const std::string& argument) { return isAssistantAddress(argument); });
            // The resident one opens the addresses it is given, as a system would deliver them to it.
            for (const std::string& address : addresses) signal.post(address);
            if (addresses.empty() && !hasArgument("--resident")) signal.post(showMessage);
            terminate();
        } else {
            alertAndQuit(
                "当前助手仍在运行。请从助手设置升级，或等待任务完成并正常退出助手后，再运行安装程序。");
        }
        return;
    }
    becomeResident();
}

void Assistant::becomeResident() {
    // 6. A copy in the user's Applications folder moves to the shared one.
    const auto legacy = macLegacyAssistantToMigrate();
    if (legacy && macAssistantIsInstalled(running_, *legacy)) {
        try {
            const std::string installed = installMacAssistant();
            lock.close();
            giveWayTo(installed,
                      "助手已移到“应用程序”文件夹，但未能自动打开，请从“应用程序”打开 Ovra 官方插件助手。");
            return;
        } catch (...) {
            migrationNotice =
                "助手仍在原位置运行，移到“应用程序”文件夹未完成：" + describeError(std::current_exception());
        }
    }

    // 7. The installed copy keeps its launch entries current.
    const bool installed = macAssistantIsInstalled(running_, durable_);
    if (installed) {
        try {
            refreshMacAssistantLaunchEntries(durable_);
        } catch (...) {
            alertAndQuit(std::current_exception());
            return;
        }
    }

    // 8-9. Main menu and window.
    buildWindow();

    // 10. Account client and window controller.
    try {
        account = std::make_unique<Account>();
    } catch (...) {
        alertAndQuit(std::current_exception());
        return;
    }
    PortalSetup portalSetup;
    portalSetup.dialogs = setup_.dialogs;
    portalSetup.clock = setup_.clock;
    portal = std::make_unique<PortalWindow>(*window, *account, companion, portalSetup);

    // 11. Self-update and settings wiring.
    AssistantUpdateHooks updateHooks;
    updateHooks.installerMode = [this] { return installerMode; };
    updateHooks.maintenanceBusy = [this] { return maintenanceBusy(); };
    updateHooks.windowVisible = [this] { return windowShown(); };
    updateHooks.handoff = [this](const std::string& copy, bool resident) { handoff(copy, resident); };
    updateHooks.clock = setup_.clock;
    updates = std::make_unique<AssistantUpdates>(*portal, *account, helperUpdater, updateHooks);
    MaintenanceHooks tickHooks;
    tickHooks.installerMode = [this] { return installerMode; };
    tickHooks.hasResidentLock = [this] { return lock.held(); };
    tickHooks.windowVisible = [this] { return windowShown(); };
    tickHooks.clock = setup_.clock;
    maintenance =
        std::make_unique<MaintenanceTick>(*portal, *account, companion, helperUpdater, *updates, tickHooks);
    const std::string suite = portal->setup.settingsSuite;
    portal->onAutomatic = [suite](bool on) { platform::Defaults(suite).save("automaticUpdates", on); };
    try {
        platform::Defaults settings(suite);
        if (settings.value("automaticUpdates").is_null()) settings.save("automaticUpdates", true);
    } catch (const std::exception& failure) {
        // Absent counts as on for the background pass; switching the box says what is wrong.
        std::cerr << alertTitle << ": " << failure.what() << std::endl;
    }

    // 12. Tray item.
    statusItem = std::make_unique<platform::StatusItem>(
        applicationResources() + "/ovra-brand.png",
        std::vector<platform::StatusMenuEntry>{{"打开 Ovra 插件助手", [this] { show(); }},
                                               {"退出助手", [this] { quit(); }}});
    // The tray item tells what the assistant is doing whenever that changes.
    portal->onStatusChanged = [this] {
        if (statusItem && portal) statusItem->setToolTip(portal->statusText().toStdString());
    };
    portal->onStatusChanged();

    // 13. Another start of this user's assistant wakes this one.
    showSignal_ = std::make_unique<platform::ShowSignal>(portalRoot());
    showSignal_->observe([this](const std::string& message) {
        if (message == showMessage)
            show();
        else
            open({message});
    });

    // 14. The installed copy (or a preview) detects Photoshop and restores the sign-in; any other copy
    // offers to install itself.
    if (installed || hasArgument("--preview")) {
        QPointer<PortalWindow> controller(portal.get());
        Account* client = account.get();
        portal->work(
            QStringLiteral("正在检测 Photoshop 并恢复安全登录…"),
            [client, sources = portal->setup.hosts, suite] {
                platform::Defaults settings(suite);
                std::vector<HostRow> rows = macHostRows(false, settings, sources);
                try {
                    client->restore();
                } catch (const std::exception&) {
                    // Signed out is a fine start; the sign-in page offers the rest.
                }
                return rows;
            },
            [controller, notices = launchNotices_](std::vector<HostRow> rows) {
                if (!controller) return;
                const auto count = rows.size();
                controller->hostRows = std::move(rows);
                controller->navigate("manage");
                // What the start could not do stays in sight after the count.
                QString footer = QStringLiteral("已检测 %1 个 Photoshop 版本").arg(count);
                for (const std::string& notice : *notices)
                    footer += QStringLiteral(" · ") + QString::fromStdString(notice);
                controller->say(footer);
            });
        if (installed) {
            try {
                configureResidency();
            } catch (...) {
                noticeAtLaunch(describeError(std::current_exception()));
            }
        }
        if (migrationNotice) noticeAtLaunch(*migrationNotice);
    } else {
        installerMode = true;
        showInstaller();
    }

    // 15. Presence and the Photoshop watch start from now.
    maintenance->lastPS = photoshopRunning();
    companion.heartbeat(false, std::nullopt);

    // 16-17.
    startTimer();
    if (!hasArgument("--resident")) show();

    std::vector<std::string> addresses;
    for (size_t index = 1; index < setup_.args.size(); ++index)
        if (isAssistantAddress(setup_.args[index])) addresses.push_back(setup_.args[index]);
    open(addresses);
}

void Assistant::noticeAtLaunch(const std::string& notice) {
    std::cerr << alertTitle << ": " << notice << std::endl;
    launchNotices_->push_back(notice);
    portal->say(QString::fromStdString(notice));
}

void Assistant::buildWindow() {
    window = std::make_unique<AssistantWindow>();
    window->setWindowTitle(
        QString::fromStdString("Ovra 官方插件助手 · " + std::string(build::macHelperVersion)));
    QMenu* menu = window->menuBar()->addMenu(QStringLiteral("Ovra 插件助手"));
    menu->addAction(QStringLiteral("打开 Ovra 插件助手"), this, [this] { show(); });
    // Closing with the keyboard asks the delegate, as the window's close button does.
    QAction* closeAction = menu->addAction(QStringLiteral("关闭窗口"), this, [this] { windowShouldClose(); });
    closeAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    menu->addSeparator();
    QAction* quitAction = menu->addAction(QStringLiteral("退出 Ovra 插件助手"), this, [this] { quit(); });
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quitAction->setShortcutContext(Qt::ApplicationShortcut);

    // The content area below the menu bar is 1040 × 720, at least 990 × 680.
    const int menuHeight = window->menuBar()->sizeHint().height();
    window->setMinimumSize(990, 680 + menuHeight);
    window->resize(1040, 720 + menuHeight);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->onClose = [this] { windowShouldClose(); };
}

void Assistant::startTimer() {
    QObject::disconnect(&timer, nullptr, this, nullptr);
    QObject::connect(&timer, &QTimer::timeout, this, [this] {
        if (maintenance) maintenance->tick();
        // The resident assistant idles for days: what a piece of work freed goes back to the system once
        // it has ended, instead of waiting in the allocator for work that seldom comes.
        const bool working = busy() || maintenanceBusy() || (updates && updates->helperBusy);
        if (working_ && !working) platform::returnFreedMemory();
        working_ = working;
    });
    timer.start();
}

void Assistant::showInstaller() {
    ovra::showInstaller(*portal, [this](const std::string& installed) { handoff(installed, false); });
}

void Assistant::open(const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses)
        if (assistantLink(address) == AssistantLink::open) show();
}

void Assistant::show() {
    if (!window) return;
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

void Assistant::quit() {
    if (busy() || maintenanceBusy()) {
        if (portal) portal->say(QStringLiteral("操作尚未完成，请稍候再退出。"));
        return;
    }
    terminate();
}

void Assistant::windowShouldClose() {
    if (busy()) return;
    if (installerMode) {
        terminate();
        return;
    }
    companion.finish("cancelled");
    if (window) window->hide();
}

void Assistant::terminate() {
    if (terminating_ || !applicationShouldTerminate()) return;
    terminating_ = true;
    signalledTermination_.stop();
    applicationWillTerminate();
    setup_.exit();
}

bool Assistant::applicationShouldTerminate() const {
    if (!lock.held()) return true;
    return !busy() && !maintenanceBusy();
}

void Assistant::applicationWillTerminate() {
    timer.stop();
    // Gone from the screen at once, while the workers wind down.
    if (window) window->hide();
    statusItem.reset();
    if (installerMode && !macAssistantSamePath(running_, durable_)) {
        try {
            unregisterMacAssistantCopy(running_);
        } catch (const std::exception&) {
            // The installer's desktop entry may never have existed.
        }
        if (isMacAssistant(durable_)) {
            try {
                refreshMacAssistantLaunchEntries(durable_);
            } catch (const std::exception&) {
                // The installed copy refreshes its entries itself at its next start.
            }
        }
    }
    if (lock.held()) {
        std::error_code ignored;
        std::filesystem::remove(companionRoot() + "/presence.json", ignored);
        lock.unlock();
    }
    lock.close();
}

void Assistant::handoff(const std::string& installed, bool resident) {
    timer.stop();
    lock.close();
    startCopy(installed, {resident ? "--resident" : "--open"},
              [this](const std::exception_ptr& error, bool confirmed) {
                  if (!error && confirmed) {
                      terminate();
                      return;
                  }
                  const std::string description =
                      error ? describeError(error) : "系统未打开当前安装的助手，请从应用程序重新打开。";
                  // On the account's own queue: the keychain may keep a caller waiting.
                  portal->queue.async([client = account.get()] {
                      try {
                          client->cancelUpdate();
                      } catch (const std::exception&) {
                          // The session stays as it was before the hand-over was prepared.
                      }
                  });
                  const std::string failure = "助手已安装，打开未完成：" + description;
                  portal->setHelperUpdate("error", helperUpdater.latestVersion, failure);
                  portal->say(QString::fromStdString(failure));
                  if (lock.open(portalRoot()) && lock.tryLock()) {
                      // The copy started meanwhile may have taken the show signal's socket with it.
                      if (showSignal_) showSignal_->listenAgain();
                      startTimer();
                      return;
                  }
                  alertAndQuit("当前助手已由另一个窗口接管，请从应用程序打开。");
              });
}

}  // namespace ovra
