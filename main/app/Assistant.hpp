#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QObject>
#include <QTimer>

#include "Core/Clock.hpp"
#include "app/ResidentLock.hpp"
#include "bridge/Companion.hpp"
#include "platform/Dialogs.hpp"
#include "selfupdate/MacHelperUpdater.hpp"

namespace ovra {

class Account;
class AssistantUpdates;
class MaintenanceTick;
class PortalWindow;

namespace platform {
class ShowSignal;
class StatusItem;
class TerminationSignals;
}  // namespace platform

// What the delegate takes from outside; the application keeps the defaults, a test answers the alerts and
// watches the process end instead of ending.
struct AssistantSetup {
    // The process's arguments, the executable first.
    std::vector<std::string> args;
    platform::Dialogs dialogs = platform::systemDialogs();
    // Ends the event loop (status 0) once the delegate has let the application terminate.
    std::function<void()> exit;
    Clock clock = systemClock();
};

// The main window: its close button asks the delegate instead of closing.
class AssistantWindow : public QMainWindow {
  public:
    std::function<void()> onClose;

  protected:
    void closeEvent(QCloseEvent* event) override;
};

// The application delegate of the resident assistant: the launch sequence (hand-over to the installed copy,
// waiting for an older build, the resident lock, migration, the window, the tray item and the tick), the
// installer screen, the hand-over to a newly installed copy, the "ovra-assistant:" addresses, and the rules
// for closing the window and quitting. Main thread only.
class Assistant : public QObject {
  public:
    explicit Assistant(AssistantSetup setup);
    ~Assistant() override;

    void applicationDidFinishLaunching();
    // application(_:open:): "ovra-assistant://open" shows the window, everything else changes nothing.
    void open(const std::vector<std::string>& addresses);
    void show();
    void quit();
    void windowShouldClose();
    // Asks applicationShouldTerminate; when it agrees, applicationWillTerminate runs and the process ends.
    void terminate();
    bool applicationShouldTerminate() const;
    void applicationWillTerminate();
    // Starts the installed copy and ends this process once the start is confirmed.
    void handoff(const std::string& installed, bool resident);
    void showError(const std::string& description);
    // Whether the user can see the window: shown and not minimised.
    bool windowShown() const;

    // The poller and the updater outlive the window controller, which unhooks itself from them.
    Companion companion;
    MacHelperUpdater helperUpdater;
    std::unique_ptr<AssistantWindow> window;
    std::unique_ptr<Account> account;
    std::unique_ptr<PortalWindow> portal;
    std::unique_ptr<platform::StatusItem> statusItem;
    QTimer timer;
    ResidentLock lock;
    bool installerMode = false;
    std::unique_ptr<AssistantUpdates> updates;
    std::unique_ptr<MaintenanceTick> maintenance;
    std::optional<std::string> migrationNotice;
    std::chrono::system_clock::time_point launchWaitUntil;

  private:
    bool hasArgument(const std::string& flag) const;
    // ["--resident"] for a process started resident, else ["--open"].
    std::vector<std::string> forwardedArguments() const;
    bool busy() const;
    bool maintenanceBusy() const;
    void alertAndQuit(const std::string& description);
    void alertAndQuit(const std::exception_ptr& error);
    // Starts a new instance of `bundle`; `done` runs on the main thread with the start's error, or with
    // whether the started process is the build at `bundle`.
    void startCopy(const std::string& bundle, const std::vector<std::string>& arguments,
                   std::function<void(const std::exception_ptr& error, bool confirmed)> done);
    // Starts `bundle` as the copy this process gives way to; `unconfirmed` is the alert when it is not it.
    void giveWayTo(const std::string& bundle, const std::string& unconfirmed);
    // Builds everything of a resident assistant once this process holds the lock.
    void becomeResident();
    void buildWindow();
    void startTimer();
    void showInstaller();
    // A failure of the start that the footer shows now and keeps after the detection's count.
    void noticeAtLaunch(const std::string& notice);

    AssistantSetup setup_;
    std::string running_;
    std::string durable_;
    bool terminating_ = false;
    // A termination signal that arrived while work was running; carried out as soon as the work ends.
    QTimer signalledTermination_;
    // Whether work ran at the previous tick.
    bool working_ = false;
    std::shared_ptr<std::vector<std::string>> launchNotices_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<platform::ShowSignal> showSignal_;
    std::unique_ptr<platform::TerminationSignals> signals_;
};

}  // namespace ovra
