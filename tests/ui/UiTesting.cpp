/*
 * Builds a complete small world for window tests and the means to drive it. Under one temporary
 * home the constructor lays out two Photoshop installations and the shipped plugin resources, then
 * starts a local account service; setup() ties these to scripted dialogs, a movable clock and a
 * transport with canned answers, and open() builds the real window on them. open() has to come
 * before the methods that use the window or the portal. Tests then find widgets by title, press or
 * type like a user, and wait with waitUntil(), while the transport can hold a download at chosen
 * points.
 */
#include "tests/ui/UiTesting.hpp"

#include <fstream>
#include <iterator>

#include <QAbstractButton>
#include <QTest>
#include <QTextDocument>

#include "Core/NetworkError.hpp"
#include "Core/Run.hpp"
#include "bridge/BridgeFiles.hpp"
#include "engine/Engine.hpp"
#include "feed/Fetch.hpp"
#include "tests/account/SignedIn.hpp"
#include "tests/support/PluginFixture.hpp"
#include "tests/support/TestPublisher.hpp"

namespace ovra::test {

// Gives the tip as a reader sees it. Qt renders a tip that looks like rich text as HTML, so such a
// tip is rendered here as well; other tips are returned unchanged.
QString shownToolTip(const QWidget* widget) {
    const QString tip = widget->toolTip();
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

namespace fs = std::filesystem;

// Answers from the table and throws for an unknown address or a body above the limit, before any
// progress is reported. With steps {0.25, 0.5} a feed stops once and the package then reports
// 0.25, stops, reports 0.5, stops and ends with 1.0: three stops in total. Without steps nothing
// stops.
std::string SteppedTransport::get(const std::string& url, int64_t limit, const Progress& progress) {
    const auto found = answers.find(url);
    if (found == answers.end()) throw NetworkError("Could not resolve host: updates.ovra.test");
    if (static_cast<int64_t>(found->second.size()) > limit) throw NetworkError("too large");
    if (!url.ends_with(".ccx")) {
        if (!steps.empty()) stop();
        return found->second;
    }
    for (double fraction : steps) {
        if (progress) progress(fraction);
        stop();
    }
    if (progress) progress(1.0);
    return found->second;
}

// Parks the request until the test lets it go on. Stops are numbered from 1 and pass once that
// many are allowed: after allow(2) the first two pass and the third waits.
void SteppedTransport::stop() {
    std::unique_lock lock(mutex_);
    const int mine = ++reached_;
    changed_.notify_all();
    // Bounded: a test that forgets to let a request go on fails on its own wait instead of hanging here.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_ || allowed_ >= mine; });
}

// Adds to the permits given so far, and may be called before the request arrives at its stop.
void SteppedTransport::allow(int stops) {
    const std::lock_guard lock(mutex_);
    allowed_ += stops;
    changed_.notify_all();
}

// Lets the waiting request go and keeps later ones from waiting, for the rest of the transport's
// life.
void SteppedTransport::open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

// Counts the stops entered, including those already passed, so a test can wait for a number before
// it looks at the window.
int SteppedTransport::reached() const {
    const std::lock_guard lock(mutex_);
    return reached_;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // Keeps the event loop running while it waits; a plain sleep would block the very callbacks
    // the condition depends on. It returns early once the condition holds and false at the limit.
    return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
}

// Replaces the system's dialogs with functions that record the call and give a prepared answer.
// They point back to this object, which must outlive the window that uses them.
platform::Dialogs ScriptedDialogs::seam() {
    platform::Dialogs seam;
    seam.alert = [this](const std::string& message, const std::string&) { alerts.push_back(message); };
    seam.confirm = [this](const std::string& message, const std::string&, const std::string&,
                          const std::string&) {
        confirmations.push_back(message);
        return confirmed;
    };
    seam.chooseApplication = [this]() -> std::optional<std::string> {
        ++applicationPanels;
        // An empty list acts like a cancelled panel. With one application prepared, the first call
        // returns it and the second returns nothing, and both are counted.
        if (applications.empty()) return std::nullopt;
        std::optional<std::string> answer = applications.front();
        applications.pop_front();
        return answer;
    };
    seam.chooseSaveLocation = [this](const std::string&) { return saveLocation; };
    seam.openURL = [this](const std::string& url) { openedURLs.push_back(url); };
    seam.openApplication = [this](const std::string& path) { openedApplications.push_back(path); };
    seam.revealInFolder = [this](const std::string& path) { revealed.push_back(path); };
    return seam;
}

UiWorld::UiWorld() {
    makePhotoshop(photoshopOf("modern").path, "25.1.0");
    makePhotoshop(photoshopOf("compatibility").path, "23.5.0", {"x86_64", "arm64"});
    for (const char* branch : {"modern", "compatibility"}) {
        writeBranchResources(home.path() / "Resources" / branch, branch, "1.0.0");
        // Creates the folder above the plugin's own, so Adobe's folders exist while the plugin is
        // not yet installed.
        fs::create_directories(pluginFolder(branch).parent_path());
    }
    // Started before the account is made, because the account needs the service's address.
    service.start();
    account = localAccount(service.origin(), (home.path() / "account").string());
    companion = std::make_unique<Companion>("1.0.0");
}

// The transport opens first, so that a request parked in stop() can finish while the portal shuts
// down. The portal goes before the window it refers to.
UiWorld::~UiWorld() {
    transport->open();
    portal.reset();
    window.reset();
}

PortalSetup UiWorld::setup(bool testing) {
    PortalSetup result;
    result.testing = testing;
    result.dialogs = dialogs.seam();
    // Reads the variable at each call, so a test moves the window's time by changing it.
    result.clock = [this] { return now; };
    const fs::path root = home.path();
    // Gives the two known branches an engine with resources, cache and settings of their own, fed
    // by the canned transport; another name goes to the program's own engineFor().
    result.hosts.engineFor = [root, network = transport](const std::string& branch) {
        if (branch != "modern" && branch != "compatibility") return engineFor(branch);
        return std::make_unique<Engine>((root / "Resources" / branch).string(),
                                        (root / "cache" / branch).string(),
                                        platform::Defaults("local.ovra.unified-assistant." + branch), network,
                                        "https://updates.ovra.test");
    };
    result.hosts.places = DiscoveryPlaces{{(root / "Applications").string()}, ""};
    result.systemExtensions = (root / "Library-System/Adobe/CEP/extensions").string();
    // Nothing is executed: the program's path is noted and a default result returned.
    result.runPrivileged = [this](const std::string& executable, const std::vector<std::string>&) {
        privilegedRuns.push_back(executable);
        return platform::PrivilegedRun{};
    };
    result.helperVersion = "1.0.0";
    result.webOrigin = "https://web.ovra.test";
    return result;
}

// Can be called again to start over with other settings. The old portal is removed before its
// window is replaced, and the new window has its size before the portal is built in it.
void UiWorld::open(PortalSetup setup) {
    portal.reset();
    window = std::make_unique<QWidget>();
    window->resize(1040, 720);
    window->setMinimumSize(990, 680);
    portal = std::make_unique<PortalWindow>(*window, *account, *companion, std::move(setup));
    window->show();
}

// Makes a release available to the next check: it builds a real package, signs a feed for it and
// enters both in the transport. A later call for the same branch replaces the feed, and its steps
// apply to both branches. The table is not locked, so call it while no request is running.
void UiWorld::offerRelease(const std::string& branch, const std::string& version, std::vector<double> steps) {
    const fs::path archive = home.path() / "offered" / branch / (version + ".ccx");
    const Release release = buildPluginPackage(branch, version, archive);
    transport->answers["https://updates.ovra.test/plugin-updates/macos/" + branch + "/stable.json"] =
        signedFeed(release);
    std::ifstream package(archive, std::ios::binary);
    transport->answers[release.url] = std::string(std::istreambuf_iterator<char>(package), {});
    transport->steps = std::move(steps);
}

// Installs the bundled version directly through the engine, without the window's buttons, so a
// test can begin with a plugin in place. Needs an open portal for its engine factory.
void UiWorld::installShipped(const std::string& branch) {
    const std::unique_ptr<Engine> engine = portal->setup.hosts.engineFor(branch);
    const ReleasePackage shipped = engine->bundled();
    engine->installDirect(shipped.release, shipped.package, photoshopOf(branch));
}

fs::path UiWorld::plantSystemPanel(const std::string& version) {
    const fs::path archive = home.path() / "planted" / (version + ".ccx");
    buildPluginPackage("compatibility", version, archive);
    const fs::path folder = fs::path(portal->setup.systemExtensions) / pluginIDOf("compatibility");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const CommandResult unzip = run("/usr/bin/unzip", {"-q", archive.string(), "-d", folder.string()});
    EXPECT_EQ(unzip.code, 0) << unzip.output;
    return folder;
}

// Appends text to the first file whose name does not contain "manifest" and returns its path. The
// order of the search is not fixed, so use the returned path. The plugin must be installed, as a
// missing folder makes the iterator throw.
fs::path UiWorld::changePluginFile(const std::string& branch) {
    for (const auto& entry : fs::recursive_directory_iterator(pluginFolder(branch)))
        if (entry.is_regular_file() &&
            entry.path().filename().string().find("manifest") == std::string::npos) {
            std::ofstream(entry.path(), std::ios::app) << "changed by a cleaning tool";
            return entry.path();
        }
    ADD_FAILURE() << "no file to change in " << pluginFolder(branch);
    return {};
}

// Describes the installation the constructor created, so the versions here and there have to
// agree. A name other than "modern" is taken as the compatibility branch.
Photoshop UiWorld::photoshopOf(const std::string& branch) const {
    const std::string name = branch == "modern" ? "Adobe Photoshop 2025" : "Adobe Photoshop 2022";
    return Photoshop{(home.path() / "Applications" / name / (name + ".app")).string(), name,
                     branch == "modern" ? "25.1.0" : "23.5.0", true};
}

// The modern plugin lies beside its Photoshop application, the compatibility one in the user's CEP
// folder.
fs::path UiWorld::pluginFolder(const std::string& branch) const {
    if (branch == "modern")
        return fs::path(photoshopOf(branch).path).parent_path() / "Plug-ins/Ovra" / pluginIDOf(branch);
    return home.path() / "Library/Application Support/Adobe/CEP/extensions" / pluginIDOf(branch);
}

// Returns the first visible button with exactly this title. A hidden one is passed over, so null
// means a user would not see it.
QAbstractButton* UiWorld::button(const QString& title) const {
    for (QAbstractButton* candidate : window->findChildren<QAbstractButton*>())
        if (candidate->text() == title && candidate->isVisibleTo(window.get())) return candidate;
    return nullptr;
}

bool UiWorld::showsLabel(const QString& text) const {
    for (QLabel* candidate : window->findChildren<QLabel*>())
        if (candidate->text() == text && candidate->isVisibleTo(window.get())) return true;
    return false;
}

QString UiWorld::footer() const {
    return portal->footer->text();
}

bool UiWorld::click(const QString& title) {
    QAbstractButton* target = button(title);
    if (!target) return false;
    press(target);
    return true;
}

void UiWorld::press(QAbstractButton* target) {
    // Clicks near the left edge, where a check box has its mark; the middle of a wide box can lie
    // outside the part that reacts. A button 300 wide is hit at 10, one 12 wide at 6.
    QTest::mouseClick(target, Qt::LeftButton, {},
                      QPoint(std::min(10, target->width() / 2), target->height() / 2));
}

// Sends single key presses, so the field's signals fire as they do for a user.
void UiWorld::type(QLineEdit* field, const std::string& text) {
    field->clear();
    QTest::keyClicks(field, QString::fromStdString(text));
}

bool UiWorld::idle() {
    return waitUntil([this] { return !portal->busy; });
}

bool UiWorld::showCaptcha() {
    portal->loadCaptcha();
    // Loading also ends when it fails, so the id is checked too; after a failure this returns
    // false at the time limit.
    return waitUntil([this] { return !portal->captchaLoading && !portal->captchaID.empty(); });
}

// Leaves the file a plugin would write to ask for a connection. It carries the current time in
// milliseconds and a code the local service has issued, so the service can recognise it.
void UiWorld::writeConnectRequest() {
    const double time =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    writeBridge("modern-companion-request.json", {{"schema", 1},
                                                  {"branch", "modern"},
                                                  {"id", "REQ-00000001"},
                                                  {"time", time},
                                                  {"action", "connect"},
                                                  {"userCode", service.deviceCodes()[0]}});
}

bool UiWorld::signIn() {
    portal->navigate("login");
    // The form is absent when a user is already signed in, and the result is then false.
    if (!portal->emailField || !showCaptcha()) return false;
    type(portal->emailField, service.email());
    type(portal->passwordField, service.password());
    type(portal->captchaField, service.captchaAnswer(portal->captchaID));
    press(portal->loginSubmit);
    return waitUntil([this] { return !portal->busy && account->signedIn(); });
}

}  // namespace ovra::test
