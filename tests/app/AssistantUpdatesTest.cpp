#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/Curl.hpp"
#include "Core/Digest.hpp"
#include "app/AssistantUpdates.hpp"
#include "bridge/BridgeFiles.hpp"
#include "installation/BundleVerification.hpp"
#include "installation/Installation.hpp"
#include "platform/Defaults.hpp"
#include "selfupdate/MacHelperRelease.hpp"
#include "selfupdate/MacHelperUpdater.hpp"
#include "tests/account/MemorySession.hpp"
#include "tests/account/SignedIn.hpp"
#include "tests/support/AssistantArchive.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TestPublisher.hpp"
#include "tests/ui/UiTesting.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string origin = "https://127.0.0.1";
const std::string running(build::macHelperVersion);

// The window with the application's self-update side, the assistant's service on https://127.0.0.1 (port
// 443, so only root can run these) and an account whose session store the test can look into.
class AssistantUpdatesTest : public testing::Test, public test::UiWorld {
  public:
    void SetUp() override {
        if (::geteuid() != 0)
            OVRA_SKIP_OUTSIDE_CI() << "the trusted origin has no port, so the server needs port 443 (root)";
        auto [certificate, key] = test::makeLocalCertificate(work.path());
        https = std::make_unique<test::HttpServer>(certificate, key);
        https->server().Get("/plugin-updates/macos/helper/stable.json",
                            [this](const httplib::Request&, httplib::Response& response) {
                                std::lock_guard lock(mutex);
                                response.set_content(feed, "application/json");
                            });
        https->server().Get(R"(/plugin-updates/macos/helper/[^/]+/[^/]+\.zip)",
                            [this](const httplib::Request&, httplib::Response& response) {
                                std::lock_guard lock(mutex);
                                if (slowly) return sendSlowly(response, archive);
                                response.set_content(archive, "application/zip");
                            });
        for (int attempt = 0;; ++attempt) {
            try {
                https->start(443);
                break;
            } catch (const std::runtime_error&) {
                // Another suite may hold the port for a moment.
                ASSERT_LT(attempt, 120);
                std::this_thread::sleep_for(500ms);
            }
        }
        updater = std::make_unique<MacHelperUpdater>(HelperUpdateSettings{
            origin, certificate.string(), [this] { return now; }, [] { return test::testPublicKey(); }});

        AccountSetup accountSetup;
        accountSetup.store = std::make_unique<test::MemorySession>(session);
        accountSetup.privateRoot = (home.path() / "account").string();
        accountSetup.endpoint = service.origin();
        account = std::make_unique<Account>(std::move(accountSetup));
        open();
        ASSERT_TRUE(idle());
        updates = std::make_unique<AssistantUpdates>(*portal, *account, *updater, hooks());
    }

    // The delegate's side as the test sets it.
    AssistantUpdateHooks hooks() {
        AssistantUpdateHooks result;
        result.installerMode = [this] { return installerMode; };
        result.maintenanceBusy = [this] { return maintenanceBusy; };
        result.windowVisible = [this] { return windowVisible; };
        result.handoff = [this](const std::string& installed, bool resident) {
            handoffs.emplace_back(installed, resident);
        };
        result.install = install;
        return result;
    }

    void publish(const std::string& version, const std::string& bytes, bool signedFeed = true) {
        const MacHelperRelease release{1,
                                       "ovra-assistant",
                                       "macos",
                                       "arm64",
                                       version,
                                       static_cast<int64_t>(bytes.size()),
                                       sha256Hex(bytes),
                                       helperArchiveURL(version, origin)};
        std::lock_guard lock(mutex);
        feed = signedFeed ? test::signedFeed(Json(release).dump()) : Json(release).dump();
        archive = bytes;
    }

    // A kilobyte a second: the download of a few dozen kilobytes outlasts any test.
    static void sendSlowly(httplib::Response& response, const std::string& bytes) {
        response.set_content_provider(
            bytes.size(), "application/zip", [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(1s);
                return sink.write(bytes.data() + offset, std::min<size_t>(1024, bytes.size() - offset));
            });
    }

    size_t feedRequests() const {
        size_t count = 0;
        for (const auto& request : https->requests()) count += request.path.ends_with("stable.json");
        return count;
    }

    bool checked() {
        return test::waitUntil([this] { return !updates->helperBusy; });
    }

    // A copy of the built assistant where a check would have staged it.
    std::string stagedCopy() {
        const fs::path staged = work.path() / "unpacked" / macAssistantAppName;
        fs::create_directories(staged.parent_path());
        fs::copy(OVRA_ASSISTANT_BUNDLE, staged, fs::copy_options::recursive);
        return staged.string();
    }

    test::TemporaryFolder work;
    std::unique_ptr<test::HttpServer> https;
    std::mutex mutex;
    std::string feed;
    std::string archive;
    bool slowly = false;
    std::unique_ptr<MacHelperUpdater> updater;
    std::shared_ptr<test::MemorySession::State> session = std::make_shared<test::MemorySession::State>();
    std::unique_ptr<AssistantUpdates> updates;
    bool installerMode = false;
    bool maintenanceBusy = false;
    bool windowVisible = true;
    std::function<std::string(const std::string&)> install;
    std::vector<std::pair<std::string, bool>> handoffs;
};

TEST_F(AssistantUpdatesTest, ACheckStagesTheVerifiedNewerBuild) {
    publish("2.4.0", test::zippedAssistant(work.path(), OVRA_ASSISTANT_BUNDLE, "2.4.0"));
    updates->checkHelper(false);
    EXPECT_TRUE(updates->helperBusy);
    ASSERT_TRUE(checked());
    ASSERT_TRUE(updates->pendingHelper.has_value()) << updater->message;
    EXPECT_NO_THROW(verifyMacBundle(*updates->pendingHelper));
    EXPECT_EQ(portal->helperPhase, "ready");
    EXPECT_EQ(portal->helperLatest, "2.4.0");
    EXPECT_EQ(portal->helperMessage, "新版 2.4.0 已准备，可立即升级或留待后台自动应用。");
    // The sidebar offers the upgrade, which applies it through this object.
    ASSERT_TRUE(portal->helperInstall);
    EXPECT_TRUE(portal->helperInstall->isVisible());
}

// Quitting cancels every transfer: a download of hours ends at once and leaves its part for the next start.
TEST_F(AssistantUpdatesTest, CancelledTransfersEndASlowDownloadAndKeepItsPart) {
    {
        std::lock_guard lock(mutex);
        slowly = true;
    }
    publish("9.0.0", std::string(64 * 1024, 'z'));
    const auto partReceived = [] {
        std::uintmax_t largest = 0;
        std::error_code ignored;
        for (fs::recursive_directory_iterator entry(portalRoot() + "/helper-updates", ignored), end;
             entry != end; entry.increment(ignored))
            if (entry->is_regular_file(ignored)) largest = std::max(largest, entry->file_size(ignored));
        return largest;
    };
    updates->checkHelper(true);
    ASSERT_TRUE(test::waitUntil([&] { return partReceived() > 0; }));
    EXPECT_TRUE(portal->helperNotice->text().contains(QStringLiteral("已下载")))
        << portal->helperNotice->text().toStdString();
    struct Cancelled {
        Cancelled() { setTransfersCancelled(true); }
        ~Cancelled() { setTransfersCancelled(false); }
    } quitting;
    ASSERT_TRUE(test::waitUntil([&] { return !updates->helperBusy; }, 10s)) << "the download still runs";
    EXPECT_GT(partReceived(), 0u) << "the part received so far stays for a resumed download";
}

struct CheckOutcome {
    const char* name;
    // Prepares the feed; true for a forced check.
    std::function<bool(AssistantUpdatesTest&)> arrange;
    const char* phase;
    bool keepsEarlier;
};

void PrintTo(const CheckOutcome& outcome, std::ostream* out) {
    *out << outcome.name;
}

const std::string earlier = "/earlier/Ovra 官方插件助手.app";

const CheckOutcome checkOutcomes[] = {
    {"NotDue",
     [](AssistantUpdatesTest& t) {
         t.updater->next = t.now + 1h;
         return false;
     },
     "idle", true},
    {"Current",
     [](AssistantUpdatesTest& t) {
         t.publish(running, "zip");
         return true;
     },
     "current", false},
    {"FeedRefused",
     [](AssistantUpdatesTest& t) {
         t.publish("2.4.0", "zip", false);
         return true;
     },
     "error", false},
    {"DownloadRefused",
     [](AssistantUpdatesTest& t) {
         t.publish("2.4.0", "not a zip");
         return false;
     },
     "error", false},
};

class PendingHelper : public AssistantUpdatesTest, public testing::WithParamInterface<CheckOutcome> {};

TEST_P(PendingHelper, AStagedBundleIsKeptUnlessACheckEndsCurrentOrFailed) {
    updates->pendingHelper = earlier;
    updates->checkHelper(GetParam().arrange(*this));
    ASSERT_TRUE(checked());
    EXPECT_EQ(updater->phase, GetParam().phase);
    EXPECT_EQ(portal->helperPhase, GetParam().phase);
    EXPECT_EQ(portal->helperMessage, updater->message);
    EXPECT_EQ(updates->pendingHelper, GetParam().keepsEarlier ? std::optional(earlier) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, PendingHelper, testing::ValuesIn(checkOutcomes),
                         [](const testing::TestParamInfo<CheckOutcome>& param) { return param.param.name; });

struct Refusal {
    const char* name;
    std::function<void(AssistantUpdatesTest&)> arrange;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

const Refusal checkRefusals[] = {
    {"WindowOperation", [](AssistantUpdatesTest& t) { t.portal->busy = true; }},
    {"CheckRunning", [](AssistantUpdatesTest& t) { t.updates->helperBusy = true; }},
    {"InstallerMode", [](AssistantUpdatesTest& t) { t.installerMode = true; }},
};

class RefusedCheck : public AssistantUpdatesTest, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedCheck, AForcedCheckSaysWhyAndAnUnforcedOneIsSilent) {
    publish(running, "zip");
    GetParam().arrange(*this);
    portal->say("…");
    updates->checkHelper(false);
    EXPECT_EQ(footer(), "…");
    updates->checkHelper(true);
    EXPECT_EQ(footer(), "当前操作正在进行，请稍候再检查更新。");
    portal->busy = false;
    updates->helperBusy = false;
    installerMode = false;

    // The control: the same check once nothing stands in its way. A refused check queued before it would
    // have fetched the feed first.
    updates->checkHelper(false);
    ASSERT_TRUE(checked());
    EXPECT_EQ(feedRequests(), 1U) << updater->message;
    EXPECT_EQ(portal->helperPhase, "current");
}

INSTANTIATE_TEST_SUITE_P(Reasons, RefusedCheck, testing::ValuesIn(checkRefusals),
                         [](const testing::TestParamInfo<Refusal>& param) { return param.param.name; });

struct ApplyRefusal {
    const char* name;
    std::function<void(AssistantUpdatesTest&)> arrange;
    bool manual;
    const char* notice;
};

void PrintTo(const ApplyRefusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

const ApplyRefusal applyRefusals[] = {
    {"ManualWithoutStagedBundle", [](AssistantUpdatesTest&) {}, true, "请先检查并下载新版助手。"},
    {"AutomaticWithoutStagedBundle", [](AssistantUpdatesTest& t) { t.windowVisible = false; }, false,
     "请先检查并下载新版助手。"},
    {"AutomaticWhileTheWindowIsShown", [](AssistantUpdatesTest& t) { t.updates->pendingHelper = earlier; },
     false, "当前操作正在进行，请稍候再升级。"},
    {"AutomaticSwitchedOff",
     [](AssistantUpdatesTest& t) {
         t.updates->pendingHelper = earlier;
         t.windowVisible = false;
         platform::Defaults(t.portal->setup.settingsSuite).set("helperAutomatic", false);
     },
     false, "当前操作正在进行，请稍候再升级。"},
    {"ManualDuringAWindowOperation",
     [](AssistantUpdatesTest& t) {
         t.updates->pendingHelper = earlier;
         t.portal->busy = true;
     },
     true, "当前操作正在进行，请稍候再升级。"},
    {"ManualDuringABackgroundRun",
     [](AssistantUpdatesTest& t) {
         t.updates->pendingHelper = earlier;
         t.maintenanceBusy = true;
     },
     true, "当前操作正在进行，请稍候再升级。"},
    {"ManualDuringACheck",
     [](AssistantUpdatesTest& t) {
         t.updates->pendingHelper = earlier;
         t.updates->helperBusy = true;
     },
     true, "当前操作正在进行，请稍候再升级。"},
};

class RefusedApply : public AssistantUpdatesTest, public testing::WithParamInterface<ApplyRefusal> {};

TEST_P(RefusedApply, NothingIsInstalledAndTheFooterSaysWhy) {
    bool installed = false;
    install = [&installed](const std::string& source) {
        installed = true;
        return source;
    };
    updates.reset();
    updates = std::make_unique<AssistantUpdates>(*portal, *account, *updater, hooks());
    GetParam().arrange(*this);
    const std::string phase = portal->helperPhase;
    updates->applyHelper(GetParam().manual);
    EXPECT_EQ(footer(), GetParam().notice);
    EXPECT_EQ(portal->helperPhase, phase);
    portal->busy = false;
    updates->helperBusy = false;
    ASSERT_TRUE(idle());
    EXPECT_FALSE(installed);
}

INSTANTIATE_TEST_SUITE_P(Rules, RefusedApply, testing::ValuesIn(applyRefusals),
                         [](const testing::TestParamInfo<ApplyRefusal>& param) { return param.param.name; });

// The real installer refuses a staged folder that is no sealed assistant: the installed copy and the
// sign-in stay, and the next check comes in five minutes.
TEST_F(AssistantUpdatesTest, AFailedInstallationKeepsTheSessionAndAsksForANewCheck) {
    updates.reset();
    updates = std::make_unique<AssistantUpdates>(*portal, *account, *updater, hooks());
    test::signIn(*account, service);
    ASSERT_FALSE(session->item.has_value());
    const int saves = session->saves;
    const int clears = session->clears;
    const fs::path broken = work.path() / "unpacked" / macAssistantAppName;
    fs::create_directories(broken / "Contents");
    updates->pendingHelper = broken.string();
    updater->latestVersion = "2.4.0";

    updates->applyHelper(true);
    EXPECT_EQ(portal->helperPhase, "installing");
    EXPECT_EQ(portal->helperMessage, "正在升级助手，完成后自动打开并恢复登录…");
    EXPECT_EQ(footer(), "正在安装已校验的助手更新…");
    ASSERT_TRUE(idle());

    EXPECT_EQ(portal->helperPhase, "error");
    EXPECT_EQ(portal->helperLatest, "2.4.0");
    EXPECT_EQ(portal->helperMessage, "升级未完成，原版本与登录信息已保留。请重新检查更新。");
    // The installer's refusal: the staged folder has not even the first file it checks.
    EXPECT_EQ(footer().toStdString(),
              (broken / "Contents/Resources/modern/config.json").string() + ": No such file or directory");
    EXPECT_FALSE(updates->pendingHelper.has_value());
    EXPECT_EQ(updater->next, now + 300s);
    EXPECT_EQ(session->saves, saves + 1);
    EXPECT_EQ(session->clears, clears + 1);
    EXPECT_FALSE(session->item.has_value());
    EXPECT_TRUE(account->signedIn());
    EXPECT_TRUE(handoffs.empty());
    // The updater's own state is not the window's.
    EXPECT_EQ(updater->phase, "idle");
}

class Installed : public AssistantUpdatesTest, public testing::WithParamInterface<bool> {};

TEST_P(Installed, TheInstalledCopyTakesOverInTheForegroundOnlyWhenAskedFor) {
    const bool manual = GetParam();
    const std::string system = (home.path() / "System Applications").string();
    fs::create_directories(system);
    install = [this, system](const std::string& source) {
        return installMacAssistant(source, home.path().string(), system);
    };
    updates.reset();
    updates = std::make_unique<AssistantUpdates>(*portal, *account, *updater, hooks());
    test::signIn(*account, service);
    const int saves = session->saves;
    const int clears = session->clears;
    windowVisible = manual;
    updates->pendingHelper = stagedCopy();

    updates->applyHelper(manual);
    ASSERT_TRUE(idle());
    ASSERT_EQ(handoffs.size(), 1U) << footer().toStdString();
    EXPECT_EQ(handoffs.front().second, !manual);
    EXPECT_NO_THROW(verifyMacBundle(handoffs.front().first));
    EXPECT_TRUE(handoffs.front().first.starts_with(home.path().string()));
    EXPECT_FALSE(updates->pendingHelper.has_value());
    // The session waits in the store for the new copy.
    EXPECT_EQ(session->saves, saves + 1);
    EXPECT_EQ(session->clears, clears);
    EXPECT_TRUE(session->item.has_value());
}

INSTANTIATE_TEST_SUITE_P(Manual, Installed, testing::Bool(), [](const testing::TestParamInfo<bool>& param) {
    return param.param ? "Manual" : "Automatic";
});

}  // namespace
}  // namespace ovra
