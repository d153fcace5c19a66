#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "DemoService.hpp"
#include "account/Account.hpp"
#include "bridge/Companion.hpp"
#include "feed/Fetch.hpp"
#include "platform/Dialogs.hpp"
#include "tests/support/RunningProcess.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "ui/PortalWindow.hpp"

namespace ovra::test {

// Spins the event loop until `condition` holds; false when it still does not after `limit`.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// A widget's tool tip as the user reads it: markup rendered, plain text as written.
QString shownToolTip(const QWidget* widget);

// Answers the window's dialogs from a script and records what the window asked for.
struct ScriptedDialogs {
    std::vector<std::string> alerts;
    bool confirmed = true;
    // Answers of the application panel, in order; a panel with no answer left counts as cancelled.
    std::deque<std::optional<std::string>> applications;
    int applicationPanels = 0;
    std::optional<std::string> saveLocation;
    std::vector<std::string> openedURLs;
    std::vector<std::string> openedApplications;
    std::vector<std::string> revealed;
    // The questions of the confirmations asked.
    std::vector<std::string> confirmations;

    platform::Dialogs seam();
};

// The service's feeds and packages as a table, a package arriving in steps: when there are `steps`, a request
// stops after its feed and after each fraction reported until the test lets it go on, so the window can be
// looked at in between. Every other address is unreachable, as without a network.
class SteppedTransport : public Transport {
  public:
    ~SteppedTransport() override { open(); }

    std::string get(const std::string& url, int64_t limit, const Progress& progress) override;
    // Lets the requests pass `stops` more stops.
    void allow(int stops);
    // Lets every request through from now on.
    void open();
    // How many stops the requests have reached so far.
    int reached() const;

    std::map<std::string, std::string> answers;
    std::vector<double> steps;

  private:
    void stop();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int reached_ = 0;
    int allowed_ = 0;
    bool open_ = false;
};

// A temporary home with two sample Photoshops ("modern" 25.1.0, "compatibility" 23.5.0, their plug-in folders
// ready and both branches' shipped plug-in 1.0.0 signed with the test key), the demo account service on
// 127.0.0.1, an account client with its session in memory, a bridge poller, and the window built over them.
class UiWorld {
  public:
    UiWorld();
    ~UiWorld();
    UiWorld(const UiWorld&) = delete;
    UiWorld& operator=(const UiWorld&) = delete;

    // The setup the window gets: scripted dialogs, the clock `now`, the sample Photoshops and engines, a
    // privileged runner that records and refuses. `testing` skips the pages' first network loads.
    PortalSetup setup(bool testing = true);
    // Builds the window (1040 × 720) with `setup` and shows it.
    void open(PortalSetup setup);
    void open(bool testing = true) { open(setup(testing)); }

    // The service offers a newer `version` of `branch`, its package served through `transport` in `steps`.
    void offerRelease(const std::string& branch, const std::string& version, std::vector<double> steps);

    // Installs the branch's shipped plug-in as its card would, without the window.
    void installShipped(const std::string& branch);
    // Puts the compatibility panel of `version` into the system-wide CEP extensions folder; returns its folder.
    std::filesystem::path plantSystemPanel(const std::string& version);
    // Changes the content of one file of the branch's installed plug-in (not its manifest); returns its path.
    std::filesystem::path changePluginFile(const std::string& branch);

    Photoshop photoshopOf(const std::string& branch) const;
    std::filesystem::path pluginFolder(const std::string& branch) const;

    // The shown button titled `title` (a check box counts too); null when there is none.
    QAbstractButton* button(const QString& title) const;
    // Whether a shown label says exactly `text`.
    bool showsLabel(const QString& text) const;
    QString footer() const;
    // Clicks the shown button titled `title` as a user would; false when there is none.
    bool click(const QString& title);
    // Clicks `target` near its left edge, where a check box takes clicks too.
    static void press(QAbstractButton* target);
    // Replaces the field's text by typing `text`.
    static void type(QLineEdit* field, const std::string& text);
    // Waits until no operation runs.
    bool idle();

    // Asks for a captcha and waits for its picture.
    bool showCaptcha();
    // Opens the sign-in form, fills it with the demo user and the captcha's answer, submits and waits.
    bool signIn();
    // Drops the plug-in's connect request for the demo's first device code into the bridge folder.
    void writeConnectRequest();

    TemporaryHome home;
    demo::DemoService service;
    std::unique_ptr<Account> account;
    std::unique_ptr<Companion> companion;
    ScriptedDialogs dialogs;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::vector<std::string> privilegedRuns;
    // Where the engines fetch feeds and packages; nothing is offered until `offerRelease`.
    std::shared_ptr<SteppedTransport> transport = std::make_shared<SteppedTransport>();
    std::unique_ptr<QWidget> window;
    std::unique_ptr<PortalWindow> portal;
};

// A test with a UiWorld; the window is opened by the test.
class WindowTest : public testing::Test, public UiWorld {};

}  // namespace ovra::test
