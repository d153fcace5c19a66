/*
 * Carries a helper update from check to installation. A check stages a bundle on the helper queue,
 * then posts the outcome to the main thread, where the staged path becomes pendingHelper. Applying
 * takes that path through the window's work guard and ends in the handoff hook or an error state.
 * helperBusy is set before a check is queued and cleared when its result arrives, so a second
 * check is refused in between.
 */
#include "app/AssistantUpdates.hpp"

#include <chrono>
#include <utility>

#include <QPointer>

#include "account/Account.hpp"
#include "installation/Installation.hpp"
#include "platform/Defaults.hpp"
#include "selfupdate/MacHelperUpdater.hpp"
#include "ui/MainThread.hpp"
#include "ui/PortalWindow.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;

// An unset hook counts as "no".
bool ask(const std::function<bool()>& question) {
    return question && question();
}

}  // namespace

AssistantUpdates::AssistantUpdates(PortalWindow& portal, Account& account, MacHelperUpdater& updater,
                                   AssistantUpdateHooks hooks)
    : portal_(portal), account_(account), updater_(updater), hooks_(std::move(hooks)) {
    // Install and clock are filled in here because later code calls them without testing them; the
    // yes/no hooks go through ask() instead.
    if (!hooks_.install)
        hooks_.install = [](const std::string& source) { return installMacAssistant(source); };
    if (hooks_.settingsSuite.empty()) hooks_.settingsSuite = portal_.setup.settingsSuite;
    if (!hooks_.clock) hooks_.clock = portal_.setup.clock;

    // The updater reports from the helper queue; only its progress phases reach the window as they happen.
    updater_.onState = [self = QPointer<AssistantUpdates>(this)](const std::string& phase,
                                                                 const std::optional<std::string>& latest,
                                                                 const std::string& message) {
        // Final phases such as "current" or "error" are dropped here. checkHelper shows them
        // itself, after it has updated helperBusy and pendingHelper.
        if (phase != "checking" && phase != "downloading") return;
        // The object can be destroyed between posting and running, so the posted function tests
        // the pointer again.
        postToMainThread(self.get(), [self, phase, latest, message] {
            if (self) self->portal_.setHelperUpdate(phase, latest, message);
        });
    };
    portal_.onCheckAssistant = [self = QPointer<AssistantUpdates>(this)] {
        if (self) self->checkHelper(true);
    };
    portal_.onUpdateAssistant = [self = QPointer<AssistantUpdates>(this)] {
        if (self) self->applyHelper(true);
    };
}

// The queued job captures the updater itself, not this object, so the updater has to outlive the
// jobs on the queue.
AssistantUpdates::~AssistantUpdates() {
    // Runs after every queued check, so no check can call the observer once this object is gone.
    helperQueue.async([&updater = updater_] { updater.onState = {}; });
}

bool AssistantUpdates::helperAutomatic() const {
    return helperAutomaticOn(platform::Defaults(hooks_.settingsSuite));
}

void AssistantUpdates::checkHelper(bool force) {
    if (ask(hooks_.installerMode) || portal_.busy || helperBusy) {
        if (force) portal_.say("当前操作正在进行，请稍候再检查更新。");
        return;
    }
    helperBusy = true;
    helperQueue.async([self = QPointer<AssistantUpdates>(this), &updater = updater_, force] {
        std::optional<std::string> staged;
        try {
            staged = updater.stage(force);
        } catch (const std::exception&) {
            // The updater has recorded the error state.
        }
        postToMainThread(self.get(), [self, staged] {
            if (!self) return;
            self->helperBusy = false;
            const MacHelperUpdater& result = self->updater_;
            // A newly staged path replaces an earlier one, and "current" or "error" discards it.
            // With nothing staged and any other phase, a bundle from an earlier check stays
            // pending.
            if (staged)
                self->pendingHelper = staged;
            else if (result.phase == "current" || result.phase == "error")
                self->pendingHelper.reset();
            self->portal_.setHelperUpdate(result.phase, result.latestVersion, result.message);
        });
    });
}

void AssistantUpdates::applyHelper(bool manual) {
    const bool busy = portal_.busy || ask(hooks_.maintenanceBusy) || helperBusy;
    if (!helperMayApply(ask(hooks_.windowVisible), busy, helperAutomatic(), manual)) {
        portal_.say("当前操作正在进行，请稍候再升级。");
        return;
    }
    if (!pendingHelper) {
        portal_.say("请先检查并下载新版助手。");
        return;
    }
    portal_.setHelperUpdate("installing", updater_.latestVersion, "正在升级助手，完成后自动打开并恢复登录…");
    const QPointer<AssistantUpdates> self(this);
    // The job gets its own copies of the install function and the source path, so resetting
    // pendingHelper does not affect it.
    portal_.work(
        "正在安装已校验的助手更新…",
        [&account = account_, install = hooks_.install, source = *pendingHelper] {
            // Outside the inner try: if preparing the account fails, nothing is installed and
            // cancelUpdate is not called. Once it has succeeded, a failed install cancels the
            // preparation before the error goes on.
            account.prepareUpdate();
            try {
                return install(source);
            } catch (...) {
                try {
                    account.cancelUpdate();
                } catch (const std::exception&) {
                    // The installation's error is the one to report.
                }
                throw;
            }
        },
        [self, manual](const std::string& installed) {
            if (!self) return;
            self->pendingHelper.reset();
            // The flag is inverted: a manual upgrade passes resident as false, an automatic one as
            // true.
            if (self->hooks_.handoff) self->hooks_.handoff(installed, !manual);
        },
        [self](const std::exception_ptr&) {
            if (!self) return;
            self->portal_.setHelperUpdate("error", self->updater_.latestVersion,
                                          "升级未完成，原版本与登录信息已保留。请重新检查更新。");
            self->pendingHelper.reset();
            // MaintenanceTick starts a check only once the clock reaches this time, so after a
            // failure its next automatic check waits at least five minutes.
            self->updater_.next = self->hooks_.clock() + 300s;
        });
}

}  // namespace ovra
