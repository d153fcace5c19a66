/*
 * Runs `processUpdates` on a prepared installation with two branches and reads the outcome from
 * disk. A plug-in's request comes in as a JSON file; the pass answers with a status file and
 * leaves a receipt with the request's id, so that a later pass does not answer it again. An update
 * that cannot be installed yet is left as a queued file, which a later pass picks up. The tests
 * change one condition at a time, such as Photoshop running, the setting, the request's age, the
 * network or the folder's permissions, and often add a control that shows the condition made the
 * difference.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/BridgeFiles.hpp"
#include "feed/Fetch.hpp"
#include "platform/ChildProcess.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/support/InstallFixture.hpp"
#include "tests/support/RunningProcess.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TestPublisher.hpp"
#include "tests/updates/TableTransport.hpp"
#include "updates/BackgroundUpdates.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// Both branches ship 1.0.0; the modern Photoshop has 0.9.0 of the plug-in, the compatibility one none.
class BackgroundUpdates : public test::InstallFixture {
  public:
    platform::Defaults settings;
    HostSources sources;

    void SetUp() override {
        InstallFixture::SetUp();
        // Needs the folders that the base `SetUp` has just prepared.
        installOld("modern", "0.9.0");
        // Called with the name of a branch whenever a pass needs its engine. Tests that need
        // another transport replace this function before their pass.
        sources.engineFor = [this](const std::string& branch) {
            return std::make_unique<Engine>(engine(branch));
        };
        // The search for Photoshop is pointed at the fixture's own Applications folder, so the
        // result does not depend on what the machine has installed there.
        sources.places = DiscoveryPlaces{{(home.path() / "Applications").string()}, ""};
        // The user switched automatic updates off; cases that need them switch them on.
        settings.set("automaticUpdates", false);
    }

    // Files a request of the modern branch, replacing the one before it. `version` is the version
    // the plug-in says it has, which need not be the one on disk. `age` is in milliseconds and
    // moves the filing time into the past. Filing again with the same id counts as the same
    // request.
    void request(const std::string& action, const std::string& version = "0.9.0", double age = 0,
                 const std::string& id = "update-request-1") {
        writeBridge("modern-request.json", {{"schema", 1},
                                            {"branch", "modern"},
                                            {"id", id},
                                            {"version", version},
                                            {"time", bridgeTime() - age},
                                            {"action", action}});
    }
    // A pass without the network: it works with the shipped releases only. Tests that need the
    // feed call `processUpdates` with `true` first.
    void pass(bool allowInstall) { processUpdates(false, allowInstall, settings, sources); }

    std::optional<Json> status() const { return readBridge("modern-status.json"); }
    bool queued() const { return fs::exists(companionRoot() + "/modern-queued-update.json"); }
    // Read from the installed files themselves, so it does not rely on what the status claims.
    // Empty if there is no plug-in.
    std::string installed() const { return test::wholePluginVersion(destination("modern")); }
};

TEST_F(BackgroundUpdates, ACheckRequestIsAnsweredOnceWithoutInstalling) {
    request("check");
    // Installing is allowed here, so it is the action `check` alone that leaves version 0.9.0 in
    // place.
    pass(true);
    ASSERT_TRUE(status());
    EXPECT_EQ(text(*status(), "state"), "available");
    EXPECT_EQ(text(*status(), "message"), "发现插件新版 1.0.0");
    EXPECT_EQ(text(*status(), "requestId"), "update-request-1");
    EXPECT_EQ(text(*status(), "latestVersion"), "1.0.0");
    EXPECT_EQ(readBridge("modern-update-receipt.json"), Json({{"id", "update-request-1"}}));
    EXPECT_EQ(installed(), "0.9.0");

    // The status is removed while request and receipt stay, so a second answer would show up as a
    // new file.
    fs::remove(companionRoot() + "/modern-status.json");
    pass(true);
    EXPECT_FALSE(status()) << "the same request is answered once";
}

TEST_F(BackgroundUpdates, ARequestForTheChosenVersionIsCurrent) {
    // The answer follows the version in the request: it says 1.0.0, the shipped version, although
    // 0.9.0 is on disk.
    request("install", "1.0.0");
    pass(true);
    EXPECT_EQ(text(*status(), "state"), "current");
    EXPECT_EQ(text(*status(), "message"), "已是最新版本 1.0.0");
    EXPECT_FALSE(queued());
}

TEST_F(BackgroundUpdates, AnInstallRequestWaitsForPhotoshopToQuit) {
    // A real process started from the path of the modern Photoshop's executable, so that the pass
    // finds this Photoshop running.
    test::RunningProcess photoshop(photoshopOf("modern").path + "/Contents/MacOS/Photoshop", {"60"});
    request("install");
    pass(true);
    // Stopped only after the pass, so the queued state comes from a running Photoshop and the next
    // pass meets one that has quit.
    photoshop.stop();
    EXPECT_EQ(text(*status(), "state"), "queued");
    EXPECT_EQ(text(*status(), "message"), "更新已准备，保存并退出 Photoshop 后安装");
    EXPECT_TRUE(queued());
    EXPECT_EQ(installed(), "0.9.0");

    // The request already has its answer, so this pass installs from the queued file. That is why
    // the new status carries no `requestId`.
    pass(true);
    EXPECT_EQ(installed(), "1.0.0");
    EXPECT_EQ(text(*status(), "state"), "installed");
    EXPECT_EQ(text(*status(), "message"), "插件已更新至 1.0.0");
    EXPECT_FALSE(status()->contains("requestId"));
    EXPECT_FALSE(queued());
}

TEST_F(BackgroundUpdates, WithoutPermissionToInstallTheRequestOnlyQueues) {
    request("install");
    // No Photoshop is started in this test, so only the missing permission holds the installation
    // back.
    pass(false);
    EXPECT_EQ(text(*status(), "state"), "queued");
    EXPECT_TRUE(queued());
    EXPECT_EQ(installed(), "0.9.0");
}

TEST_F(BackgroundUpdates, AutomaticUpdatesInstallSilentlyButNeverAFirstTime) {
    // No request is filed, so whatever the pass installs comes from this setting.
    settings.set("automaticUpdates", true);
    pass(true);
    EXPECT_EQ(installed(), "1.0.0");
    EXPECT_FALSE(status()) << "automatic updates write no status";
    EXPECT_EQ(test::wholePluginVersion(destination("compatibility")), "")
        << "no plug-in is given to a Photoshop without one";
    EXPECT_FALSE(readBridge("compatibility-status.json"));

    // Control: without the setting nothing is installed.
    installOld("modern", "0.9.0");
    settings.set("automaticUpdates", false);
    pass(true);
    EXPECT_EQ(installed(), "0.9.0");
}

TEST_F(BackgroundUpdates, AStaleRequestIsIgnored) {
    // 11 * 60 * 1000 ms are eleven minutes, which is too old. No receipt is written either, so the
    // id is not used up.
    request("install", "0.9.0", 11 * 60 * 1000);
    pass(true);
    EXPECT_FALSE(status());
    EXPECT_FALSE(readBridge("modern-update-receipt.json"));
    EXPECT_FALSE(queued());
}

TEST_F(BackgroundUpdates, EachRequestIsJudgedByTheTimeItIsRead) {
    // Both requests were filed at the same moment; the modern branch's work took six minutes, and the
    // compatibility request is read after a further six.
    const double filed = bridgeTime();
    request("check", "0.9.0", 0);
    writeBridge("compatibility-request.json", {{"schema", 1},
                                               {"branch", "compatibility"},
                                               {"id", "update-request-2"},
                                               {"version", "0.9.0"},
                                               {"time", filed},
                                               {"action", "check"}});
    int reads = 0;
    // Each reading of the clock is six minutes later than the one before. The modern request is
    // judged at six minutes and answered; the compatibility request is judged at twelve and
    // ignored. With one reading for the whole pass, both would be six minutes old and both would
    // be answered.
    const Clock stepping = [&] {
        return std::chrono::system_clock::now() + std::chrono::minutes(6 * ++reads);
    };
    processUpdates(false, false, settings, sources, stepping);
    ASSERT_TRUE(status());
    EXPECT_EQ(text(*status(), "state"), "available");
    EXPECT_FALSE(readBridge("compatibility-status.json"));
    EXPECT_FALSE(readBridge("compatibility-update-receipt.json"));
}

TEST_F(BackgroundUpdates, APackageCutShortOnceIsInstalledByTheNextPass) {
    auto transport = std::make_shared<test::TableTransport>();
    // Newer than the shipped 1.0.0, so the version found on disk at the end can only have come
    // through the transport.
    const Release release = package("modern", "1.2.0");
    transport->answers["https://updates.ovra.test/plugin-updates/macos/modern/stable.json"] =
        test::signedFeed(release);
    transport->answers[release.url] = test::readFile(archive("modern", "1.2.0"));
    // Only the first download of the package ends early; the next one gets all of it.
    transport->cutShortOnce.insert(release.url);
    // The transport is captured as a shared pointer, so the engines of both passes use the same
    // table and the package is cut short once in all, not once for each engine.
    sources.engineFor = [this, transport](const std::string& branch) {
        return std::make_unique<Engine>(resources(branch).string(), cache(branch).string(),
                                        platform::Defaults("local.ovra.unified-assistant." + branch),
                                        transport, "https://updates.ovra.test");
    };
    settings.set("automaticUpdates", true);
    processUpdates(true, true, settings, sources);
    EXPECT_EQ(text(*status(), "state"), "error");
    EXPECT_EQ(installed(), "0.9.0");

    processUpdates(true, true, settings, sources);
    // The first pass must leave nothing behind that the second would take for the finished
    // package.
    EXPECT_EQ(installed(), "1.2.0");
}

// A half-written or broken request is no request: the branch's automatic update still happens.
TEST_F(BackgroundUpdates, AnUnreadableRequestCountsAsNone) {
    settings.set("automaticUpdates", true);
    // One text breaks off inside a string, the other is 5000 opening braces.
    for (const std::string& broken :
         {std::string("{\"schema\":1,\"branch\":\"mod"), std::string(5000, '{')}) {
        // Needed in each round, because the round before has brought the plug-in to 1.0.0.
        installOld("modern", "0.9.0");
        test::writeFile(companionRoot() + "/modern-request.json", broken);
        pass(true);
        EXPECT_EQ(installed(), "1.0.0");
        // The text after `<<` is evaluated only if the check fails, that is, when there is a
        // status to print.
        EXPECT_FALSE(status()) << status()->dump();
    }
}

TEST_F(BackgroundUpdates, AFailingBranchReportsAndTheOtherGoesOn) {
    // Without its configuration the modern branch fails before a release is chosen, so the error
    // status has no `latestVersion`.
    fs::remove(resources("modern") / "config.json");
    settings.set("automaticUpdates", true);
    pass(true);
    ASSERT_TRUE(status());
    EXPECT_EQ(text(*status(), "state"), "error");
    EXPECT_TRUE(text(*status(), "message").starts_with("更新未完成，原插件已保留："))
        << text(*status(), "message");
    EXPECT_FALSE(status()->contains("latestVersion"));
    EXPECT_EQ(installed(), "0.9.0");
    // This branch has no plug-in installed, so an automatic pass has nothing to do for it.
    EXPECT_FALSE(readBridge("compatibility-status.json")) << "the compatibility branch has nothing to report";
}

// How the modern feed at https://127.0.0.1 is out of reach.
struct Outage {
    const char* name;
    const char* action;  // of the plug-in's request
    bool listening;      // a server holds the port
    bool trusted;        // the transport trusts its certificate
};

class FeedOutOfReach : public BackgroundUpdates, public testing::WithParamInterface<Outage> {
  public:
    // The modern branch's feed and shipped release at https://127.0.0.1, fetched by the real transport.
    void feedOnLoopback() {
        // The feed's address, the allowed host and the address of the shipped release all move to
        // the loopback host together. The shipped release is signed last, after its address has
        // changed, so that the signature fits what is written.
        const std::string local = "https://127.0.0.1";
        Release shipped = test::writeBranchResources(resources("modern"), "modern", "1.0.0");
        Json config = Json::parse(test::branchConfiguration("modern"));
        config["feedURL"] = local + "/plugin-updates/macos/modern/stable.json";
        config["allowedHost"] = "127.0.0.1";
        test::writeFile(resources("modern") / "config.json", config.dump());
        shipped.url = local + "/plugin-updates/macos/modern/1.0.0/plugin.ccx";
        test::writeFile(resources("modern") / "bundled-release.json", test::signedFeed(shipped));
    }
};

// The feed check fails before the request is read; the plug-in must still get its answer, once.
TEST_P(FeedOutOfReach, APendingRequestIsAnsweredOnceWithTheFailure) {
    const Outage& outage = GetParam();
    if (outage.listening && geteuid() != 0)
        OVRA_SKIP_OUTSIDE_CI() << "needs port 443, which only root may open";
    feedOnLoopback();
    auto [certificate, key] = test::makeLocalCertificate(home.path());
    // Stays empty in the case where nothing listens. Declared outside the block so that the server
    // lives through all the passes below.
    std::optional<test::HttpServer> server;
    if (outage.listening) {
        server.emplace(certificate, key);
        server->server().Get(".*", [](const httplib::Request&, httplib::Response& response) {
            response.status = 503;
            response.set_content("maintenance", "text/plain");
        });
        // The address in the configuration names no port, so an https client goes to 443.
        server->start(443);
    }
    FetchSettings fetch;
    fetch.idle = std::chrono::seconds(20);
    // The certificate was made for this test, so a client accepts it only if it is named here.
    // Without it the connection ends before a request is sent.
    if (outage.trusted) fetch.caFile = certificate.string();
    // `fetch` is captured by value because the function is kept in a member of the fixture, which
    // outlives this local.
    sources.engineFor = [this, fetch](const std::string& branch) {
        return std::make_unique<Engine>(resources(branch).string(), cache(branch).string(),
                                        platform::Defaults("local.ovra.unified-assistant." + branch),
                                        std::make_shared<NetworkTransport>(fetch), "https://127.0.0.1");
    };
    // Checks the status after a failed pass. With an id the status must name that request; with
    // `nullopt` it must name none. Only the start of the message is compared, as the rest depends
    // on the kind of outage.
    auto expectFailure = [&](const std::optional<std::string>& answered) {
        ASSERT_TRUE(status());
        EXPECT_EQ(text(*status(), "state"), "error");
        EXPECT_TRUE(text(*status(), "message").starts_with("更新未完成，原插件已保留："))
            << text(*status(), "message");
        EXPECT_FALSE(status()->contains("latestVersion"));
        if (answered) {
            EXPECT_EQ(text(*status(), "requestId"), *answered);
        } else {
            EXPECT_FALSE(status()->contains("requestId")) << status()->dump();
        }
    };

    // Control: a stale request is still ignored, without a receipt.
    request(outage.action, "0.9.0", 11 * 60 * 1000);
    processUpdates(true, true, settings, sources);
    // The failed check is reported even though no valid request is waiting, but the report must
    // not name the stale one.
    expectFailure(std::nullopt);
    EXPECT_FALSE(readBridge("modern-update-receipt.json"));

    // The same id as the stale request, now fresh. It can still be answered because the stale one
    // left no receipt.
    request(outage.action);
    processUpdates(true, true, settings, sources);
    expectFailure("update-request-1");
    EXPECT_EQ(readBridge("modern-update-receipt.json"), Json({{"id", "update-request-1"}}));
    EXPECT_FALSE(queued()) << "a failed pass queues nothing";
    EXPECT_EQ(installed(), "0.9.0");

    fs::remove(companionRoot() + "/modern-status.json");
    // Without the network, because the failing feed check would write a status of its own. In this
    // pass only a second answer to the request could bring the file back.
    processUpdates(false, true, settings, sources);
    EXPECT_FALSE(status()) << "the request is answered once";

    // A request answered by a pass without the network keeps its id when the next pass's check fails.
    request("check", "1.0.0", 0, "update-request-2");
    processUpdates(false, true, settings, sources);
    ASSERT_TRUE(status());
    EXPECT_EQ(text(*status(), "state"), "current");
    processUpdates(true, true, settings, sources);
    // The request is already answered at this point, yet the error that replaces its status still
    // names it.
    expectFailure("update-request-2");
    EXPECT_EQ(readBridge("modern-update-receipt.json"), Json({{"id", "update-request-2"}}));
    if (server) {
        // The client turns down an untrusted certificate during the TLS handshake, so in that case
        // no HTTP request reaches the server.
        EXPECT_EQ(server->requests().empty(), !outage.trusted) << "only a trusted server is asked";
    }
}

// Two of the cases start a server and therefore need root. The first one starts none and also runs
// for an ordinary user.
INSTANTIATE_TEST_SUITE_P(Values, FeedOutOfReach,
                         testing::Values(Outage{"NothingListens", "check", false, true},
                                         Outage{"ServiceUnavailable", "install", true, true},
                                         Outage{"UntrustedCertificate", "check", true, false}),
                         [](const testing::TestParamInfo<Outage>& tested) { return tested.param.name; });

struct AutomaticSetting {
    const char* name;
    Json stored;  // null: no value stored
    // What is expected of both the check box and the pass, so that the two cannot drift apart.
    bool on;
};

class AutomaticUpdatesSetting : public BackgroundUpdates,
                                public testing::WithParamInterface<AutomaticSetting> {};

// The manager page's check box shows `automaticUpdatesOn`; the pass must install exactly when it says on.
TEST_P(AutomaticUpdatesSetting, TheBoxShowsOnExactlyWhenThePassInstalls) {
    // `SetUp` has stored `false`; a null takes that away, which gives the case of a user who never
    // touched the setting.
    settings.set("automaticUpdates", GetParam().stored);
    EXPECT_EQ(automaticUpdatesOn(settings), GetParam().on);
    pass(true);
    EXPECT_EQ(installed(), GetParam().on ? "1.0.0" : "0.9.0");
}

// Only a stored boolean `true` or no value at all counts as on. A text, a number or a list is not
// converted, so "true" and 1 are off.
INSTANTIATE_TEST_SUITE_P(
    Values, AutomaticUpdatesSetting,
    testing::Values(AutomaticSetting{"True", true, true}, AutomaticSetting{"False", false, false},
                    AutomaticSetting{"Absent", Json(), true}, AutomaticSetting{"Text", "true", false},
                    AutomaticSetting{"Number", 1, false},
                    AutomaticSetting{"List", Json::array({true}), false}),
    [](const testing::TestParamInfo<AutomaticSetting>& tested) { return tested.param.name; });

// Root writes anywhere; without the capabilities that override file modes it meets them like any user.
// Drops them for good, so only a child process calls it.
void dropFileModeOverride() {
    // Process id 0 means the caller itself. Version 3 of the interface passes 64 capabilities in
    // two blocks of 32 bits, hence two elements of `data`.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // `_exit` ends the forked child without running the parent's exit handlers. The code 3 then
    // fails the check for 0 in the parent.
    if (syscall(SYS_capget, &header, data) != 0) _exit(3);
    for (unsigned capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Block and bit are the quotient and remainder by 32: both capabilities, numbers 1 and 2,
        // lie in block 0, with the masks 2 and 4. Clearing `effective` takes the right away now,
        // and clearing `permitted` keeps it from being raised again.
        data[capability / 32].effective &= ~(1u << (capability % 32));
        data[capability / 32].permitted &= ~(1u << (capability % 32));
    }
    if (syscall(SYS_capset, &header, data) != 0) _exit(3);
}

TEST_F(BackgroundUpdates, AContainerThatIsNotWritableWaitsForTheManagerPage) {
    // The folder can be listed and entered but not written to, so the new version cannot be put in
    // place.
    fs::permissions(container("modern"), fs::perms::owner_read | fs::perms::owner_exec);
    settings.set("automaticUpdates", true);
    // The capabilities are dropped in a child, because the parent still needs its rights to
    // restore the folder and for the tests that follow.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        dropFileModeOverride();
        pass(true);
        // Leaves without running destructors: the child has a copy of the fixture, and cleaning
        // that up would remove files the parent is about to read.
        _exit(0);
    }
    const std::optional<int> code = platform::awaitChild(child, std::chrono::minutes(2));
    // No exit code within two minutes means that the child still runs. It is killed and then
    // reaped, so that neither a running process nor a zombie stays behind.
    if (!code) {
        kill(child, SIGKILL);
        platform::reapChild(child);
    }
    // An empty `code` does not equal 0, so a child that ran out of time fails here too.
    ASSERT_EQ(code, 0) << "the pass in the child process";
    fs::permissions(container("modern"), fs::perms::owner_all);
    // The child's memory is gone, but its status was written to a file, so the parent can read the
    // outcome here.
    ASSERT_TRUE(status());
    EXPECT_EQ(text(*status(), "message"),
              "更新未完成，原插件已保留：插件更新等待首次目录授权，请打开助手手动更新");
    EXPECT_EQ(installed(), "0.9.0");
}

}  // namespace
}  // namespace ovra
