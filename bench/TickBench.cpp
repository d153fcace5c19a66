// The resident assistant's main thread: one idle maintenance tick (bridge poll with the presence refresh,
// both request files looked for, the Photoshop check over 300 other processes), the presence write with
// and without a flush to disk, and the longest main-loop stall while a manager card downloads and installs a
// 200 MiB plug-in package with the real engine, its bar following the download.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include "account/Account.hpp"
#include "app/AssistantUpdates.hpp"
#include "app/MaintenanceTick.hpp"
#include "bench/support/Measure.hpp"
#include "bench/support/SamplePhotoshop.hpp"
#include "bridge/BridgeFiles.hpp"
#include "bridge/Companion.hpp"
#include "Core/NetworkError.hpp"
#include "discovery/Discovery.hpp"
#include "engine/Engine.hpp"
#include "feed/Release.hpp"
#include "selfupdate/MacHelperUpdater.hpp"
#include "tests/account/MemorySession.hpp"
#include "tools/Publisher.hpp"
#include "ui/PortalWindow.hpp"
#include "updates/HostRows.hpp"

using namespace ovra;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The largest package a release may name is 200 MiB; the content leaves room for the archive's headers.
constexpr size_t packageSize = 199 * 1024 * 1024;

// Sleeping child processes for the running-application scan to walk past.
class Sleepers {
  public:
    explicit Sleepers(int count) {
        char sleep[] = "/bin/sleep";
        char seconds[] = "600";
        char* arguments[] = {sleep, seconds, nullptr};
        for (int index = 0; index < count; ++index) {
            pid_t pid = 0;
            if (posix_spawn(&pid, sleep, nullptr, nullptr, arguments, environ) == 0) pids_.push_back(pid);
        }
    }
    ~Sleepers() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

  private:
    std::vector<pid_t> pids_;
};

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The service as the engine hears it: the feed names the shipped release, whose package arrives in 64 KiB
// pieces, each reported as libcurl's progress callback reports what it received.
class StreamedService : public Transport {
  public:
    std::string get(const std::string& url, int64_t limit, const Progress& progress) override {
        if (url == feedURL) return feed;
        if (url != packageURL) throw NetworkError("Could not resolve host: updates.ovra.test");
        std::ifstream file(packagePath, std::ios::binary);
        const auto total = static_cast<int64_t>(fs::file_size(packagePath));
        if (total > limit) throw NetworkError("too large");
        std::string body;
        body.reserve(static_cast<size_t>(total));
        std::vector<char> piece(64 * 1024);
        while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0) {
            body.append(piece.data(), static_cast<size_t>(file.gcount()));
            if (progress) progress(static_cast<double>(body.size()) / static_cast<double>(total));
            ++reports;
        }
        return body;
    }

    std::string feedURL;
    std::string feed;
    std::string packageURL;
    std::string packagePath;
    std::atomic<int> reports{0};
};

// A modern Photoshop whose plug-in folder exists, and the modern branch's resources shipping a signed
// 200 MiB package that the service offers too, so a card install downloads it again with progress reports.
HostSources largePackageWorld(const fs::path& root, const std::shared_ptr<StreamedService>& service) {
    bench::writeSamplePhotoshop(root / "Applications/Adobe Photoshop 2025/Adobe Photoshop 2025.app", "26.1.0");

    const publisher::KeyPair keys = publisher::generateKeyPair(2048);
    const fs::path resources = root / "Resources/modern";
    fs::create_directories(resources);
    const std::string package = bench::writeLargePluginPackage(resources, packageSize, 3000);
    writeText(resources / "config.json",
              Json{{"platform", "macos"},
                   {"pluginID", "local.ovra.generator.uxp"},
                   {"publicKey", keys.publicKey},
                   {"feedURL", "https://updates.ovra.test/plugin-updates/macos/modern/stable.json"},
                   {"allowedHost", "updates.ovra.test"},
                   {"helperVersion", "2.3.3"}}
                  .dump());
    Release release;
    release.schema = 1;
    release.platform = "macos";
    release.product = "ovra-photoshop";
    release.pluginID = "local.ovra.generator.uxp";
    release.version = "1.4.0";
    release.minPhotoshop = "24.4.0";
    release.minHelper = "2.0.0";
    release.url = "https://updates.ovra.test/plugin-updates/macos/modern/1.4.0/plugin.ccx";
    release = publisher::describePackage(package, release);
    writeText(resources / "bundled-release.json",
              publisher::envelopeFor(keys.privatePem, Json(release).dump()));
    service->feedURL = "https://updates.ovra.test/plugin-updates/macos/modern/stable.json";
    service->feed = publisher::envelopeFor(keys.privatePem, Json(release).dump());
    service->packageURL = release.url;
    service->packagePath = package;

    HostSources sources;
    sources.places = DiscoveryPlaces{{(root / "Applications").string()}, ""};
    sources.engineFor = [root, service](const std::string& branch) {
        return std::make_unique<Engine>((root / "Resources" / branch).string(),
                                        (root / "cache" / branch).string(),
                                        platform::Defaults("local.ovra.unified-assistant." + branch), service,
                                        "https://updates.ovra.test");
    };
    return sources;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Scratch scratch("tick");
    const fs::path home = scratch.path() / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    AccountSetup accountSetup;
    accountSetup.store =
        std::make_unique<test::MemorySession>(std::make_shared<test::MemorySession::State>());
    Account account(std::move(accountSetup));
    Companion companion("2.3.3");
    PortalSetup setup;
    setup.testing = true;
    const auto service = std::make_shared<StreamedService>();
    setup.hosts = largePackageWorld(scratch.path(), service);
    setup.runPrivileged = [](const std::string&, const std::vector<std::string>&) {
        return platform::PrivilegedRun{};
    };
    QWidget window;
    window.resize(1040, 720);
    PortalWindow portal(window, account, companion, setup);
    window.show();
    MacHelperUpdater updater;
    updater.next = std::chrono::system_clock::now() + std::chrono::hours(24);
    AssistantUpdates updates(portal, account, updater);
    int runs = 0;
    MaintenanceHooks hooks;
    hooks.installerMode = [] { return false; };
    hooks.hasResidentLock = [] { return true; };
    hooks.windowVisible = [] { return false; };
    hooks.processUpdates = [&runs](bool, bool) { ++runs; };
    MaintenanceTick tick(portal, account, companion, updater, updates, hooks);
    tick.lastCheck = std::chrono::system_clock::now();

    {
        Sleepers sleepers(300);
        if (photoshopRunning()) bench::reportValue("warning: a Photoshop is running", 1, "");
        const double ticking = bench::medianSeconds(501, [&] { tick.tick(); });
        const double looking = bench::medianSeconds(201, [] { photoshopRunning(); });
        bench::reportValue("idle tick on the main thread, 300 other processes, median", ticking * 1e3, "ms");
        bench::reportValue("  of which the Photoshop check, median", looking * 1e3, "ms");
        if (runs != 0 || portal.busy) bench::reportValue("warning: the idle tick started work", runs, "runs");
    }

    const Json presence = {{"schema", 1},
                           {"time", bridgeTime()},
                           {"helperVersion", "2.3.3"},
                           {"capabilities", {"account-connect", "account-gateway-v1", "wallet", "history"}},
                           {"accountSignedIn", false}};
    const double renamed =
        bench::medianSeconds(201, [&] { writeBridge("presence.json", presence, Flush::skip); });
    const double flushed =
        bench::medianSeconds(201, [&] { writeBridge("presence.json", presence, Flush::toDisk); });
    bench::report("presence write median", renamed * 1e6, "with fsync before the rename", flushed * 1e6,
                  "µs");

    // A manager card's install: the work guard runs it off the main thread (the package downloaded again with
    // its progress reports on the card's bar, then unpacked and swapped) while a 1 ms timer records how long
    // the main loop goes without turning.
    account.user = Json{{"id", "bench"}, {"email", "bench@ovra.test"}};
    // The window reads the account between operations only.
    portal.refreshAccountUI();
    platform::Defaults settings(setup.settingsSuite);
    const std::vector<HostRow> rows = macHostRows(false, settings, setup.hosts);
    const auto row = std::find_if(rows.begin(), rows.end(), [](const HostRow& candidate) {
        return candidate.branch == "modern" && candidate.canInstall();
    });
    if (row == rows.end()) {
        std::fprintf(stderr, "error: no installable Photoshop row among %zu\n", rows.size());
        for (const HostRow& found : rows)
            std::fprintf(stderr, "  %s %s: %s\n", found.app.path.c_str(), found.branch.c_str(),
                         found.state().c_str());
        return 1;
    }
    QElapsedTimer clock;
    double longest = 0;
    QTimer beat;
    beat.setInterval(1);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        longest = std::max(longest, static_cast<double>(clock.nsecsElapsed()) / 1e6);
        clock.restart();
    });
    const double installing = bench::secondsOf([&] {
        portal.installPlugin(*row);
        clock.start();
        beat.start();
        while (portal.busy) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        beat.stop();
    });
    bench::reportValue("card install of 200 MiB: longest main-loop gap", longest, "ms");
    bench::reportValue("card install of 200 MiB: wall time", installing, "s");
    bench::reportValue("card install of 200 MiB: progress reports of the download", service->reports.load(), "");
    std::printf("  footer afterwards: %s\n", portal.footer->text().toStdString().c_str());
    return 0;
}
