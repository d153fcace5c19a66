/*
 * Drives the resident assistant's maintenance tick by hand, on a clock the cases move, and checks
 * what each tick starts: an update pass, an identity check, the handoff to a staged update, or
 * nothing. TickTest wires the tick to hooks that read its fields and record passes and handoffs. A
 * case changes those fields, ticks, waits until settled and compares the records. The table covers
 * single triggers; the cases after it cover precedence, overlapping work and threads. Passes run
 * off the main thread, so their record is guarded by a mutex.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/AssistantUpdates.hpp"
#include "app/MaintenanceTick.hpp"
#include "bridge/BridgeFiles.hpp"
#include "platform/Defaults.hpp"
#include "selfupdate/MacHelperUpdater.hpp"
#include "tests/account/SignedIn.hpp"
#include "tests/support/TestPublisher.hpp"
#include "tests/ui/UiTesting.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One unattended pass as the tick asked for it.
struct Pass {
    // Expected true when the hourly run is due, false when only a bridge request or Photoshop
    // quitting started the pass.
    bool checkNetwork;
    // Expected true only for an hourly run with the account signed in.
    bool allowInstall;
    // Lets whole Passes vectors be compared, so an extra or missing pass fails a case too.
    bool operator==(const Pass&) const = default;
};

using Passes = std::vector<Pass>;

// GoogleTest finds this by argument-dependent lookup; a failure then shows {network 1, install 0}
// instead of raw bytes.
void PrintTo(const Pass& pass, std::ostream* out) {
    *out << "{network " << pass.checkNetwork << ", install " << pass.allowInstall << "}";
}

// Holds the work it is given until opened.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and a gate opened before anyone waits; in that
        // case this returns at once.
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so a waiter cannot miss the change between testing the flag and
            // going to sleep. The gate never closes again.
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// The window of the resident assistant with its tick; the system around it (Photoshop, the resident lock,
// the window's visibility, the update pass, the installer of a staged update) is the test's.
class TickTest : public testing::Test, public test::UiWorld {
  public:
    void SetUp() override {
        open();
        ASSERT_TRUE(idle());
        // No self-update check is due unless a case makes one due.
        updater.next = now + 24h;
        AssistantUpdateHooks updateHooks;
        updateHooks.installerMode = [this] { return installerMode; };
        // The tick does not exist yet at this point. The hook looks it up when called, so it must
        // not be called before SetUp has finished.
        updateHooks.maintenanceBusy = [this] { return tick->maintenanceBusy; };
        updateHooks.windowVisible = [this] { return windowVisible; };
        updateHooks.handoff = [this](const std::string& installed, bool resident) {
            handoffs.emplace_back(installed, resident);
        };
        // The suffix shows that the handoff receives the path returned by the installation, not
        // the staged one.
        updateHooks.install = [](const std::string& source) { return source + ".installed"; };
        updates = std::make_unique<AssistantUpdates>(*portal, *account, updater, updateHooks);
        MaintenanceHooks tickHooks;
        tickHooks.installerMode = [this] { return installerMode; };
        tickHooks.hasResidentLock = [this] { return residentLock; };
        tickHooks.windowVisible = [this] { return windowVisible; };
        tickHooks.photoshopRunning = [this] { return photoshop; };
        tickHooks.processUpdates = [this](bool checkNetwork, bool allowInstall) {
            pass(checkNetwork, allowInstall);
        };
        tick = std::make_unique<MaintenanceTick>(*portal, *account, *companion, updater, *updates, tickHooks);
    }

    void TearDown() override {
        // A pass still held, for instance after a failed assertion, would otherwise never finish
        // and the wait below would fail.
        if (gate) gate->open();
        // The tick is null if SetUp stopped early. Waiting matters because the mutex, runs and
        // gate are declared after the tick and so are destroyed before it, while a pass still uses
        // them.
        if (tick) {
            EXPECT_TRUE(settled());
        }
    }

    // Recorded before the wait, so a case can see a pass that is still held. The gate is copied
    // under the mutex but waited on outside it; otherwise takeRuns would block for as long as the
    // gate is closed. The copy also keeps the gate alive if the case drops its own pointer.
    void pass(bool checkNetwork, bool allowInstall) {
        std::shared_ptr<Gate> held;
        {
            std::lock_guard lock(mutex);
            runs.push_back({checkNetwork, allowInstall});
            held = gate;
        }
        if (held) held->wait();
    }

    // Signs the account in outside the window, as the restore at launch does; the window then reads it, as
    // it does after every operation.
    void signInQuietly() {
        test::signIn(*account, service);
        portal->refreshAccountUI();
    }

    // Empties the record, so each call returns only the passes since the previous one.
    Passes takeRuns() {
        std::lock_guard lock(mutex);
        return std::exchange(runs, {});
    }

    // All three flags are needed together: a finished run can start a window operation, so
    // maintenanceBusy alone may clear while work goes on.
    bool settled() {
        return test::waitUntil(
            [this] { return !portal->busy && !tick->maintenanceBusy && !updates->helperBusy; });
    }

    // One tick and everything it started, finished; what it ran is forgotten.
    void quietTick() {
        // Used to let the tick take in the current state, so that the next tick reacts only to
        // what changes afterwards. A failed ASSERT returns from this helper only; the calling case
        // continues.
        tick->tick();
        ASSERT_TRUE(settled());
        takeRuns();
        handoffs.clear();
    }

    // The id is Json rather than text so that a case can also write a wrong type, such as the
    // number 7.
    void request(const std::string& branch, const Json& id) {
        writeBridge(branch + "-request.json", {{"schema", 1}, {"id", id}});
    }

    // Nothing listens on port 9: a check fails at once on the network.
    MacHelperUpdater updater{HelperUpdateSettings{"https://127.0.0.1:9", "", [this] { return now; },
                                                  [] { return test::testPublicKey(); }}};
    // Declared before the tick, which is given a reference to it, and therefore destroyed after
    // it.
    std::unique_ptr<AssistantUpdates> updates;
    std::unique_ptr<MaintenanceTick> tick;
    // The hooks read these four at every call, so a change takes effect at the next tick. The
    // defaults describe a hidden resident assistant that holds its lock, with Photoshop closed.
    bool installerMode = false;
    bool residentLock = true;
    bool windowVisible = false;
    bool photoshop = false;
    std::mutex mutex;
    Passes runs;
    // Null lets passes finish at once; set it before the tick whose pass is to be held.
    std::shared_ptr<Gate> gate;
    std::vector<std::pair<std::string, bool>> handoffs;
};

// One row of the table: a change to make, then the passes, identity check and handoff expected
// from a single tick. Flags left out expect that nothing of the kind happens.
struct TickCase {
    const char* name;
    // Runs after a first tick that did the start's hourly run.
    std::function<void(TickTest&)> arrange;
    Passes runs;
    bool identityCheck = false;
    bool applied = false;
};

// Without this, GoogleTest would print the bytes of the struct.
void PrintTo(const TickCase& tickCase, std::ostream* out) {
    *out << tickCase.name;
}

const std::string staged = "/staged/Ovra 官方插件助手.app";

// Both time limits are exclusive: 3601 seconds start the hourly run and 3600 do not; 301 start an
// identity check and 300 do not. Rows that expect no passes despite a new request show that
// something else took the tick.
const TickCase tickCases[] = {
    {"NothingNew", [](TickTest&) {}, {}},
    {"MoreThanAnHour", [](TickTest& t) { t.now += 3601s; }, {{true, false}}},
    {"ExactlyAnHour", [](TickTest& t) { t.now += 3600s; }, {}},
    {"PhotoshopQuit",
     [](TickTest& t) {
         t.photoshop = true;
         // The tick must first have seen Photoshop running; only the change from running to closed
         // counts as quitting.
         t.quietTick();
         t.photoshop = false;
     },
     {{false, false}}},
    {"PhotoshopStarted", [](TickTest& t) { t.photoshop = true; }, {}},
    {"PhotoshopStillRunning",
     [](TickTest& t) {
         t.photoshop = true;
         t.quietTick();
     },
     {}},
    {"NewModernRequest", [](TickTest& t) { t.request("modern", "REQ-1"); }, {{false, false}}},
    {"NewCompatibilityRequest", [](TickTest& t) { t.request("compatibility", "REQ-1"); }, {{false, false}}},
    {"RequestIdChanged",
     [](TickTest& t) {
         t.request("modern", "REQ-1");
         // Makes REQ-1 a known id, so the run expected afterwards can only come from REQ-2.
         t.quietTick();
         t.request("modern", "REQ-2");
     },
     {{false, false}}},
    {"SameRequestIdAgain",
     [](TickTest& t) {
         t.request("modern", "REQ-1");
         t.quietTick();
     },
     {}},
    {"RequestIdNotText", [](TickTest& t) { t.request("modern", 7); }, {}},
    {"MalformedRequest",
     [](TickTest&) { test::writeFile(companionRoot() + "/modern-request.json", "{\"id\": "); },
     {}},
    {"HourlyRunSignedInMayInstall",
     [](TickTest& t) {
         t.signInQuietly();
         // Keeps the identity check out of the way: after the clock moves 3601 seconds, only one
         // second has passed since this time. Otherwise the check would take the tick and no pass
         // would start.
         t.tick->lastIdentityCheck = t.now + 3600s;
         t.now += 3601s;
     },
     {{true, true}}},
    {"IdentityCheckAfterMoreThan300Seconds",
     [](TickTest& t) {
         t.signInQuietly();
         t.now += 301s;
         // This request is due as well, yet no pass is expected: the identity check uses up the
         // tick.
         t.request("modern", "REQ-1");
     },
     {},
     true},
    {"NoIdentityCheckAt300Seconds",
     [](TickTest& t) {
         t.signInQuietly();
         t.now += 300s;
     },
     {}},
    {"NoIdentityCheckSignedOut", [](TickTest& t) { t.now += 301s; }, {}},
    {"StagedUpdateWindowHidden",
     [](TickTest& t) {
         t.updates->pendingHelper = staged;
         // Would start a pass by itself; with the window hidden the handoff takes its place.
         t.request("modern", "REQ-1");
     },
     {},
     false,
     true},
    {"StagedUpdateWindowShown",
     [](TickTest& t) {
         t.updates->pendingHelper = staged;
         t.windowVisible = true;
         t.request("modern", "REQ-1");
     },
     {{false, false}}},
    {"StagedUpdateAutomaticOff",
     [](TickTest& t) {
         t.updates->pendingHelper = staged;
         // Turning the setting off blocks only the handoff, so the request still gets its pass.
         platform::Defaults(t.portal->setup.settingsSuite).set("helperAutomatic", false);
         t.request("modern", "REQ-1");
     },
     {{false, false}}},
    {"StagedUpdateAutomaticNotABoolean",
     [](TickTest& t) {
         t.updates->pendingHelper = staged;
         // Text instead of a boolean does not switch automatic updating off; the handoff is still
         // expected.
         platform::Defaults(t.portal->setup.settingsSuite).set("helperAutomatic", "no");
     },
     {},
     false,
     true},
    {"StagedUpdateWhileACheckRuns",
     [](TickTest& t) {
         t.updates->pendingHelper = staged;
         // Set by hand with no check behind it, so nothing would clear it; the test body does that
         // after the tick.
         t.updates->helperBusy = true;
         t.request("modern", "REQ-1");
     },
     {{false, false}}},
    {"InstallerMode",
     [](TickTest& t) {
         // Installer mode suppresses both the overdue hourly run and the staged update.
         t.installerMode = true;
         t.now += 3601s;
         t.updates->pendingHelper = staged;
     },
     {}},
    {"WithoutTheResidentLock",
     [](TickTest& t) {
         // Without the lock the same two triggers are ignored, even outside installer mode.
         t.residentLock = false;
         t.now += 3601s;
         t.updates->pendingHelper = staged;
     },
     {}},
};

class TickCases : public TickTest, public testing::WithParamInterface<TickCase> {};

TEST_P(TickCases, OneTickStartsWhatIsDueAndNothingElse) {
    // The first tick does the hourly run due at the start, which would otherwise show up in every
    // row.
    quietTick();
    GetParam().arrange(*this);
    const auto identityBefore = tick->lastIdentityCheck;
    // Taken before the tick, to tell a flag set by the row from one set by a check the tick
    // starts, which has to clear by itself.
    const bool stillBusy = updates->helperBusy;
    tick->tick();
    EXPECT_EQ(tick->lastIdentityCheck != identityBefore, GetParam().identityCheck);
    if (GetParam().identityCheck) {
        // Read before waiting, while the message of the running check is still displayed.
        EXPECT_EQ(footer().toStdString(), "正在核对助手登录…");
    }
    if (stillBusy) updates->helperBusy = false;
    ASSERT_TRUE(settled());
    EXPECT_EQ(takeRuns(), GetParam().runs);
    // Exactly one handoff, with the installed path and the resident flag set.
    const std::vector<std::pair<std::string, bool>> applied = {{staged + ".installed", true}};
    EXPECT_EQ(handoffs, GetParam().applied ? applied : decltype(handoffs){});
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Triggers, TickCases, testing::ValuesIn(tickCases),
                         [](const testing::TestParamInfo<TickCase>& param) { return param.param.name; });

TEST_F(TickTest, TheFirstTickRunsWithNetworkChecksAndChecksForAnAssistantUpdate) {
    // The earliest possible time makes the check due, undoing the 24 hours set in SetUp.
    updater.next = std::chrono::system_clock::time_point::min();
    tick->tick();
    EXPECT_TRUE(updates->helperBusy);
    ASSERT_TRUE(settled());
    EXPECT_EQ(takeRuns(), (Passes{{true, false}}));
    EXPECT_EQ(updater.phase, "error");
    EXPECT_EQ(portal->helperPhase, "error");
    // A failed check is put off by 300 seconds, so the tick at 299 seconds must not start another.
    EXPECT_EQ(updater.next, now + 300s);
    // Not due again within the five minutes.
    now += 299s;
    tick->tick();
    EXPECT_FALSE(updates->helperBusy);
}

TEST_F(TickTest, InInstallerModeNotEvenTheBridgeIsPolled) {
    installerMode = true;
    // The poll writes this file again, so its absence after a tick shows that no poll took place.
    // The second tick proves that installer mode was the reason.
    fs::remove(companionRoot() + "/presence.json");
    tick->tick();
    EXPECT_FALSE(fs::exists(companionRoot() + "/presence.json"));
    installerMode = false;
    tick->tick();
    EXPECT_TRUE(fs::exists(companionRoot() + "/presence.json"));
}

TEST_F(TickTest, AnIdentityCheckTickDoesNothingElseAndTheNextTickDoesTheRest) {
    quietTick();
    signInQuietly();
    photoshop = true;
    quietTick();
    // Now everything is due at once: the identity check, the hourly run, Photoshop's quitting and
    // a new request.
    now += 3601s;
    photoshop = false;
    request("modern", "REQ-1");
    tick->tick();
    EXPECT_EQ(tick->lastIdentityCheck, now);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(account->signedIn()) << footer().toStdString();
    EXPECT_TRUE(takeRuns().empty());
    tick->tick();
    ASSERT_TRUE(settled());
    // The clock has not moved, so the identity check is no longer due. One pass answers the three
    // remaining triggers, with network and installation allowed by the hourly one.
    EXPECT_EQ(takeRuns(), (Passes{{true, true}}));
}

// The operation's thread rewrites the account on every renewal while the main thread ticks; a tick that read
// the account itself would race with it (ThreadSanitizer's build reports it).
TEST_F(TickTest, TicksDuringAnOperationThatRewritesTheAccountReadOnlyTheWindowsCopy) {
    signInQuietly();
    // Read before the operation starts, while no other thread touches the account.
    const std::optional<std::string> tag = account->gatewayTag();
    ASSERT_TRUE(tag);
    portal->work(
        QStringLiteral("正在同步…"),
        [client = account.get()] {
            // Repeated renewals keep the account changing while the main thread ticks.
            for (int renewal = 0; renewal < 20; ++renewal) client->refresh(false);
        },
        [] {});
    int ticks = 0;
    // Ends the loop if the operation never finishes; settled then reports the failure.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (portal->busy && std::chrono::steady_clock::now() < deadline) {
        tick->tick();
        ++ticks;
        // This loop does not return to the event loop, so queued Qt events have to be processed
        // here.
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(settled());
    // Without a tick during the operation the case would prove nothing.
    EXPECT_GT(ticks, 0);
    const std::optional<Json> presence = readBridge("presence.json");
    ASSERT_TRUE(presence);
    EXPECT_EQ(text(*presence, "accountTag"), *tag);
}

TEST_F(TickTest, AFinishedRunRefreshesTheHostRowsOnlyOnTheManagerPage) {
    quietTick();
    now += 3601s;
    tick->tick();
    // Waits for the run alone, because the refresh it sets off is what the next line looks for;
    // settled would wait that out too.
    ASSERT_TRUE(test::waitUntil([this] { return !tick->maintenanceBusy; }));
    EXPECT_TRUE(portal->busy);
    ASSERT_TRUE(settled());
    EXPECT_EQ(footer().toStdString(), "已检测 2 个 Photoshop 版本");

    // On another page the finished run must leave the window idle.
    portal->navigate("settings");
    now += 3601s;
    tick->tick();
    ASSERT_TRUE(test::waitUntil([this] { return !tick->maintenanceBusy; }));
    EXPECT_FALSE(portal->busy);
}

// Ticks during a window operation or a run only poll the bridge; the triggers they saw wait for the
// first idle tick, which starts one run for all of them.
TEST_F(TickTest, TriggersDuringAWindowOperationAreNotLost) {
    photoshop = true;
    quietTick();
    auto operation = std::make_shared<Gate>();
    portal->work(
        "正在等待测试…", [operation] { operation->wait(); }, [] {});
    ASSERT_TRUE(portal->busy);
    now += 3601s;
    photoshop = false;
    request("modern", "REQ-1");
    fs::remove(companionRoot() + "/presence.json");
    for (int count = 0; count < 3; ++count) tick->tick();
    EXPECT_TRUE(fs::exists(companionRoot() + "/presence.json"));
    // Neither the Photoshop state nor the request id has been taken over, so both still count as
    // changes once the window is idle.
    EXPECT_TRUE(tick->lastPS);
    EXPECT_TRUE(tick->seenUpdates.empty());
    operation->open();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(takeRuns().empty());

    tick->tick();
    ASSERT_TRUE(settled());
    // One pass stands for all three triggers. It checks the network because the hourly run is
    // among them, and may not install because nobody is signed in.
    EXPECT_EQ(takeRuns(), (Passes{{true, false}}));
    tick->tick();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(takeRuns().empty());
}

TEST_F(TickTest, TriggersDuringARunAreNotLost) {
    photoshop = true;
    quietTick();
    // Set before the tick, because a pass picks up the gate when it starts.
    gate = std::make_shared<Gate>();
    now += 3601s;
    tick->tick();
    ASSERT_TRUE(tick->maintenanceBusy);
    photoshop = false;
    request("compatibility", "REQ-1");
    now += 3601s;
    for (int count = 0; count < 3; ++count) tick->tick();
    // The held pass is already on record; the three ticks added none, although another hour had
    // passed.
    EXPECT_EQ(takeRuns(), (Passes{{true, false}}));
    gate->open();
    ASSERT_TRUE(settled());

    // Dropped only after the run has settled, since this write does not take the mutex under which
    // a pass reads the gate.
    gate.reset();
    tick->tick();
    ASSERT_TRUE(settled());
    // The clock moved 3601 seconds while the run was held, and the next pass still checks the
    // network: the hour counts from the start of a run, not from its end.
    EXPECT_EQ(takeRuns(), (Passes{{true, false}}));
    tick->tick();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(takeRuns().empty());
}

}  // namespace
}  // namespace ovra
