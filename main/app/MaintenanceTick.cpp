/*
 * Decides on every tick which background job may start. The steps run in order of priority, and
 * those that use the window's work guard end the tick, so later steps wait for another one. Update
 * runs go to the maintenance queue with maintenanceBusy set until their completion is back on the
 * main thread. The state kept between ticks turns lasting conditions, such as a closed Photoshop
 * or an existing request, into single events.
 */
#include "app/MaintenanceTick.hpp"

#include <utility>

#include <QPointer>

#include "account/Account.hpp"
#include "app/AssistantUpdates.hpp"
#include "bridge/BridgeFiles.hpp"
#include "bridge/Companion.hpp"
#include "discovery/Discovery.hpp"
#include "platform/Defaults.hpp"
#include "selfupdate/MacHelperUpdater.hpp"
#include "ui/MainThread.hpp"
#include "ui/PortalWindow.hpp"
#include "updates/BackgroundUpdates.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;

// Without a hook the answer is "no"; for hasResidentLock this means the tick does nothing at all.
bool ask(const std::function<bool()>& question) {
    return question && question();
}

// The "id" text of the branch's update request, if a readable one is there.
std::optional<std::string> requestID(const std::string& branch) {
    try {
        const std::optional<Json> request = readBridge(branch + "-request.json");
        if (request) {
            const auto id = request->find("id");
            if (id != request->end() && id->is_string()) return id->get<std::string>();
        }
    } catch (const std::exception&) {
        // A request being rewritten or malformed is read again on the next tick.
    }
    return std::nullopt;
}

}  // namespace

MaintenanceTick::MaintenanceTick(PortalWindow& portal, Account& account, Companion& companion,
                                 MacHelperUpdater& updater, AssistantUpdates& updates, MaintenanceHooks hooks)
    : portal_(portal),
      account_(account),
      companion_(companion),
      updater_(updater),
      updates_(updates),
      hooks_(std::move(hooks)) {
    if (!hooks_.clock) hooks_.clock = portal_.setup.clock;
    if (!hooks_.photoshopRunning)
        hooks_.photoshopRunning = portal_.setup.photoshopRunning
                                      ? portal_.setup.photoshopRunning
                                      : std::function<bool()>(&ovra::photoshopRunning);
    // The default captures copies of the suite, sources and clock, and opens the settings inside
    // the run, because it executes on the maintenance queue.
    if (!hooks_.processUpdates)
        hooks_.processUpdates = [suite = portal_.setup.settingsSuite, sources = portal_.setup.hosts,
                                 clock = hooks_.clock](bool checkNetwork, bool allowInstall) {
            platform::Defaults settings(suite);
            processUpdates(checkNetwork, allowInstall, settings, sources, clock);
        };
    // Counts from construction, so the first identity check comes more than five minutes after
    // start, not on the first tick.
    lastIdentityCheck = hooks_.clock();
}

MaintenanceTick::~MaintenanceTick() = default;

bool MaintenanceTick::busy() const {
    return portal_.busy || maintenanceBusy;
}

void MaintenanceTick::tick() {
    if (ask(hooks_.installerMode) || !ask(hooks_.hasResidentLock)) return;

    // The window's copy: an operation may be rewriting the account itself right now.
    const AccountState& known = portal_.accountState;
    // The companion is polled even while an operation runs, and is told so; the steps after it
    // need an idle window.
    companion_.poll(busy(), known.signedIn, known.gatewayTag);
    if (busy()) return;

    // An unattended upgrade waits until the window is hidden and no check is running, since a
    // check may replace the staged path.
    if (updates_.pendingHelper && !updates_.helperBusy && !ask(hooks_.windowVisible) &&
        updates_.helperAutomatic()) {
        updates_.applyHelper(false);
        return;
    }

    const auto now = hooks_.clock();
    // Checked at most once in five minutes. The time is recorded before the work starts, so a
    // failed check is not repeated on the next tick.
    if (known.signedIn && now > lastIdentityCheck + 300s) {
        lastIdentityCheck = now;
        portal_.work(
            "正在核对助手登录…", [&account = account_] { account.verifyGatewayIdentity(); }, [] {});
        return;
    }

    if (!updates_.helperBusy && now >= updater_.next) updates_.checkHelper(false);

    const bool running = hooks_.photoshopRunning();
    // True only on the change from running to closed: observations of true, true, false give one
    // run. Ticks that return earlier leave lastPS alone, so a close during other work is noticed
    // later.
    const bool closed = lastPS && !running;
    lastPS = running;
    // Added, not subtracted: lastCheck starts at the earliest time point, which no difference can reach.
    const bool hourly = now > lastCheck + 3600s;
    // Evaluated even when the hourly run is due, so the request is recorded now and does not cause
    // a second run afterwards.
    const bool requested = newRequestSeen();
    if (hourly) lastCheck = now;
    if (hourly || closed || requested) startRun(hourly);
}

// Both branches are read without stopping at the first hit, so two new requests lead to one run.
// The map starts empty, so a request already there at the first look counts as new.
bool MaintenanceTick::newRequestSeen() {
    bool seen = false;
    for (const char* branch : {"modern", "compatibility"}) {
        const std::optional<std::string> id = requestID(branch);
        if (!id) continue;
        auto recorded = seenUpdates.find(branch);
        if (recorded != seenUpdates.end() && recorded->second == *id) continue;
        seenUpdates[branch] = *id;
        seen = true;
    }
    return seen;
}

void MaintenanceTick::startRun(bool hourly) {
    // Set before queueing, so the next tick finds the object busy and cannot queue a second run.
    maintenanceBusy = true;
    // Read here on the main thread; the queued job gets the value and does not touch the window.
    const bool signedIn = portal_.accountState.signedIn;
    maintenanceQueue.async(
        [self = QPointer<MaintenanceTick>(this), run = hooks_.processUpdates, hourly, signedIn] {
            // Only an hourly run checks the network; one started by a closed Photoshop or a
            // request passes false. Installing depends on the sign-in in either case.
            run(hourly, signedIn);
            postToMainThread(self.get(), [self] {
                if (!self) return;
                self->maintenanceBusy = false;
                // The host list is refreshed only if its page is showing and no operation has
                // begun meanwhile.
                if (self->portal_.page == "manage" && !self->portal_.busy) self->portal_.refreshHosts(false);
            });
        });
}

}  // namespace ovra
