// One simulated week of the resident assistant in one process, offscreen: its window, account client, bridge
// poller, self-updater and maintenance tick against the demo service, which runs in a child process so that
// only the assistant is measured, on one clock that moves two seconds per tick. The plug-in asks for an
// update check every hour, a newer plug-in appears on day 3, the session is renewed every morning, the
// service ends every session on day 5 (the assistant signs in again), Photoshop starts and quits twice a day,
// and on day 4 the service is gone from 13:00 to 18:00 (it comes back at the same address with sessions of
// its own, so the assistant signs in again). Prints resident memory, open descriptors and threads for every
// simulated hour, writes them as a plot, and prints the status files at the end.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QThread>
#include <QWidget>

#include "Core/AssistantError.hpp"
#include "Core/BuildSettings.hpp"
#include "Core/Digest.hpp"
#include "Core/NetworkError.hpp"
#include "account/Account.hpp"
#include "app/AssistantUpdates.hpp"
#include "app/MaintenanceTick.hpp"
#include "bench/support/DemoServiceProcess.hpp"
#include "bench/support/Measure.hpp"
#include "bench/support/SamplePhotoshop.hpp"
#include "bridge/BridgeFiles.hpp"
#include "bridge/Companion.hpp"
#include "discovery/Discovery.hpp"
#include "engine/Engine.hpp"
#include "feed/Fetch.hpp"
#include "platform/Memory.hpp"
#include "selfupdate/MacHelperRelease.hpp"
#include "selfupdate/MacHelperUpdater.hpp"
#include "tests/account/MemorySession.hpp"
#include "tools/Publisher.hpp"
#include "ui/PortalWindow.hpp"

using namespace ovra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr int hoursInWeek = 7 * 24;
constexpr int ticksPerHour = 1800;
const char* const feedHost = "https://updates.ovra.test";

// The plug-in feeds and packages as a table; while `unreachable` every request fails as without a network.
class FeedTable : public Transport {
  public:
    std::string get(const std::string& url, int64_t limit, const Progress&) override {
        std::lock_guard lock(mutex);
        if (unreachable) throw NetworkError("Could not connect to server");
        const auto found = answers.find(url);
        if (found == answers.end()) throw AssistantError("官网尚未发布插件更新。你仍可安装随附的插件包。");
        if (static_cast<int64_t>(found->second.size()) > limit) throw AssistantError("下载内容超过允许大小");
        return found->second;
    }

    std::mutex mutex;
    std::map<std::string, std::string> answers;
    bool unreachable = false;
};

std::string readAll(const fs::path& path) {
    std::ifstream input(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), {});
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string pluginIDOf(const std::string& branch) {
    return branch == "modern" ? "local.ovra.generator.uxp" : "local.ovra.compat.panel";
}

// A small package of `branch` at `version`, as the publisher makes it.
std::string buildPackage(const fs::path& root, const std::string& branch, const std::string& version) {
    const fs::path source = root / "sources" / (branch + "-" + version);
    if (branch == "modern") {
        writeText(source / "manifest.json", Json{{"id", pluginIDOf(branch)},
                                                 {"version", version},
                                                 {"host", {{"app", "PS"}, {"minVersion", "24.4.0"}}}}
                                                .dump());
    } else {
        writeText(source / "CSXS/manifest.xml",
                  "<?xml version=\"1.0\"?><ExtensionManifest ExtensionBundleVersion=\"" + version +
                      "\" ExtensionBundleId=\"local.ovra.compat\"><ExtensionList><Extension Id=\"" +
                      pluginIDOf(branch) + "\" Version=\"" + version +
                      "\"/></ExtensionList><ExecutionEnvironment><HostList><Host Name=\"PHXS\" "
                      "Version=\"[19.0,24.4)\"/></HostList></ExecutionEnvironment></ExtensionManifest>");
    }
    writeText(source / "files/panel.js", "// " + branch + " " + version + "\n");
    const std::string package = (root / "packages" / (branch + "-" + version + ".ccx")).string();
    fs::create_directories(root / "packages");
    publisher::buildPackage(source.string(), package);
    return package;
}

Release releaseOf(const std::string& branch, const std::string& version, const std::string& package) {
    Release release;
    release.schema = 1;
    release.platform = "macos";
    release.product = "ovra-photoshop";
    release.pluginID = pluginIDOf(branch);
    release.version = version;
    release.minPhotoshop = branch == "modern" ? "24.4.0" : "19.0.0";
    release.minHelper = "2.0.0";
    release.url = std::string(feedHost) + "/plugin-updates/macos/" + branch + "/" + version + "/plugin.ccx";
    return publisher::describePackage(package, release);
}

// Both branches ship 1.0.0 signed with `keys`; their feeds offer 1.0.0 until `offer` publishes another.
struct PluginWorld {
    fs::path root;
    publisher::KeyPair keys = publisher::generateKeyPair(2048);
    std::shared_ptr<FeedTable> feeds = std::make_shared<FeedTable>();

    explicit PluginWorld(fs::path folder) : root(std::move(folder)) {
        for (const char* branch : {"modern", "compatibility"}) {
            const fs::path resources = root / "Resources" / branch;
            const std::string package = buildPackage(root, branch, "1.0.0");
            fs::create_directories(resources);
            fs::copy_file(package, resources / "plugin.ccx");
            writeText(
                resources / "config.json",
                Json{{"platform", "macos"},
                     {"pluginID", pluginIDOf(branch)},
                     {"publicKey", keys.publicKey},
                     {"feedURL", std::string(feedHost) + "/plugin-updates/macos/" + branch + "/stable.json"},
                     {"allowedHost", "updates.ovra.test"},
                     {"helperVersion", std::string(build::macHelperVersion)}}
                    .dump());
            const Release release = releaseOf(branch, "1.0.0", package);
            writeText(resources / "bundled-release.json",
                      publisher::envelopeFor(keys.privatePem, Json(release).dump()));
            offer(branch, release, package);
        }
    }

    void offer(const std::string& branch, const Release& release, const std::string& package) {
        std::lock_guard lock(feeds->mutex);
        feeds->answers[std::string(feedHost) + "/plugin-updates/macos/" + branch + "/stable.json"] =
            publisher::envelopeFor(keys.privatePem, Json(release).dump());
        feeds->answers[release.url] = readAll(package);
    }

    void offerNewer(const std::string& version) {
        const std::string package = buildPackage(root, "modern", version);
        offer("modern", releaseOf("modern", version, package), package);
    }

    HostSources sources() const {
        HostSources result;
        result.places = DiscoveryPlaces{{(root / "Applications").string()}, ""};
        result.engineFor = [root = root, feeds = feeds](const std::string& branch) {
            return std::make_unique<Engine>(
                (root / "Resources" / branch).string(), (root / "cache" / branch).string(),
                platform::Defaults("local.ovra.unified-assistant." + branch), feeds, feedHost);
        };
        return result;
    }
};

// The assistant's own feed on the service announces the running version, so every check finds it current.
void publishCurrentAssistant(const fs::path& folder, const std::string& origin,
                             const std::string& privatePem) {
    const std::string version(build::macHelperVersion);
    const std::string archive = "current assistant";
    writeText(folder / version / ("Ovra-Official-Assistant-" + version + "-Mac.zip"), archive);
    MacHelperRelease release;
    release.schema = 1;
    release.product = "ovra-assistant";
    release.platform = "macos";
    release.architecture = "arm64";
    release.version = version;
    release.size = static_cast<int64_t>(archive.size());
    release.sha256 = sha256Hex(archive);
    release.url = origin + "/plugin-updates/macos/helper/" + version + "/Ovra-Official-Assistant-" + version +
                  "-Mac.zip";
    writeText(folder / "stable.json", publisher::envelopeFor(privatePem, Json(release).dump()));
}

struct Sample {
    int hour;
    double residentMiB;
    double fileMiB;  // of the resident memory, pages of mapped files: fonts and libraries, shared and
                     // reclaimable
    int descriptors;
    int threads;
};

// Of the resident memory, the pages of mapped files in MiB.
double residentFilesMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("RssFile:")) return std::stod(line.substr(8)) / 1024.0;
    return 0;
}

Sample sample(int hour) {
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    const double files = residentFilesMiB();  // its file closed again before the descriptors are counted
    int descriptors = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++descriptors;
    int threads = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++threads;
    // The listing of /proc/self/fd holds one descriptor of its own while it runs.
    return {hour,
            static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0),
            files, descriptors - 1, threads};
}

// Three small line charts (resident MiB, descriptors, threads) over the hours, one above the other.
std::string plot(const std::vector<Sample>& samples) {
    constexpr int width = 720;
    constexpr int height = 150;
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width + 80 << "\" height=\""
        << 3 * (height + 40)
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" "
           "fill=\"white\"/>\n";
    const std::vector<std::pair<std::string, std::function<double(const Sample&)>>> series{
        {"resident memory (MiB)", [](const Sample& s) { return s.residentMiB; }},
        {"open descriptors", [](const Sample& s) { return static_cast<double>(s.descriptors); }},
        {"threads", [](const Sample& s) { return static_cast<double>(s.threads); }}};
    for (size_t index = 0; index < series.size(); ++index) {
        const auto& [title, value] = series[index];
        const int top = static_cast<int>(index) * (height + 40) + 25;
        double low = value(samples.front());
        double high = low;
        for (const Sample& s : samples) {
            low = std::min(low, value(s));
            high = std::max(high, value(s));
        }
        svg << "<text x=\"60\" y=\"" << top - 8 << "\">" << title << ", " << low << " to " << high << " over "
            << samples.size() << " simulated hours</text>\n";
        // A range under one unit is drawn on a scale one unit high, so a flat series stays flat.
        if (high - low < 1) high = low + 1;
        svg << "<rect x=\"60\" y=\"" << top << "\" width=\"" << width << "\" height=\"" << height
            << "\" fill=\"none\" stroke=\"#888\"/>\n<polyline fill=\"none\" stroke=\"#c0392b\" points=\"";
        for (const Sample& s : samples)
            svg << 60 + width * s.hour / std::max(1, samples.back().hour) << ","
                << top + height - (value(s) - low) / (high - low) * height << " ";
        svg << "\"/>\n";
    }
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace

int main(int argc, char** argv) {
    bench::Scratch scratch("soak");
    const fs::path home = scratch.path() / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the resident application starts.
    platform::shareOneAllocatorArena();
    QApplication application(argc, argv);

    auto now = std::chrono::system_clock::now();
    const Clock clock = [&now] { return now; };
    const fs::path photoshop = home / "Applications/Adobe Photoshop 2025/Adobe Photoshop 2025.app";
    bench::writeSamplePhotoshop(photoshop, "26.1.0");
    PluginWorld plugins(home);
    {
        const HostSources sources = plugins.sources();
        std::unique_ptr<Engine> modern = sources.engineFor("modern");
        const ReleasePackage shipped = modern->bundled();
        modern->installDirect(shipped.release, shipped.package, *readPhotoshop(photoshop.string(), "0.0.0"));
    }

    const fs::path helperFeeds = scratch.path() / "helper";
    const fs::path serviceOutput = scratch.path() / "service-output";
    fs::create_directories(helperFeeds);  // its feed names the service's address, known once it runs
    std::optional<bench::DemoServiceProcess> service;
    service.emplace(helperFeeds, serviceOutput);
    // The service comes back at the same address after its afternoon away.
    const int port = service->port();
    publishCurrentAssistant(helperFeeds, service->origin(), plugins.keys.privatePem);

    AccountSetup accountSetup;
    accountSetup.store =
        std::make_unique<test::MemorySession>(std::make_shared<test::MemorySession::State>());
    accountSetup.endpoint = service->origin();
    accountSetup.clock = clock;
    Account account(std::move(accountSetup));
    Companion companion(std::string(build::macHelperVersion), clock);
    PortalSetup setup;
    setup.testing = true;
    setup.clock = clock;
    setup.hosts = plugins.sources();
    setup.dialogs.alert = [](const std::string& message, const std::string&) {
        std::fprintf(stderr, "alert: %s\n", message.c_str());
    };
    setup.runPrivileged = [](const std::string&, const std::vector<std::string>&) {
        return platform::PrivilegedRun{};
    };
    QWidget window;
    window.resize(1040, 720);
    PortalWindow portal(window, account, companion, setup);
    window.show();
    HelperUpdateSettings helperSettings;
    helperSettings.serviceOrigin = service->origin();
    helperSettings.clock = clock;
    helperSettings.publicKey = [key = plugins.keys.publicKey] { return key; };
    MacHelperUpdater updater(helperSettings);
    AssistantUpdateHooks updateHooks;
    updateHooks.windowVisible = [] { return false; };
    updateHooks.clock = clock;
    AssistantUpdates updates(portal, account, updater, updateHooks);
    MaintenanceHooks tickHooks;
    tickHooks.installerMode = [] { return false; };
    tickHooks.hasResidentLock = [] { return true; };
    tickHooks.windowVisible = [] { return false; };
    MaintenanceTick tick(portal, account, companion, updater, updates, tickHooks);

    int stalls = 0;
    // One turn of the event loop as the running application makes it, objects left for deletion included
    // (processEvents outside the loop leaves those).
    auto turn = [] {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    // Turns the event loop until no work of the window, the tick or the updater is left; false after 120 s.
    auto settle = [&] {
        const auto limit = std::chrono::steady_clock::now() + 120s;
        turn();
        while (portal.busy || tick.maintenanceBusy || updates.helperBusy) {
            if (std::chrono::steady_clock::now() > limit) return false;
            QThread::msleep(1);
            turn();
        }
        return true;
    };
    // One operation of the window's work guard, as a page starts it.
    auto operate = [&](const QString& message, std::function<void()> task) {
        if (!settle()) ++stalls;
        portal.work(message, std::move(task), [] {});
        if (!settle()) ++stalls;
        portal.refreshAccountUI();
    };
    auto signIn = [&] {
        operate(QStringLiteral("正在登录…"), [&] {
            const std::string id = text(account.captcha(), "captchaId");
            account.login(service->email(), service->password(), id, service->latestCaptcha(), false);
        });
    };
    signIn();

    pid_t running = 0;
    auto startPhotoshop = [&] {
        std::string executable = (photoshop / "Contents/MacOS/Photoshop").string();
        char seconds[] = "100000";
        char* arguments[] = {executable.data(), seconds, nullptr};
        posix_spawn(&running, executable.c_str(), nullptr, nullptr, arguments, environ);
    };
    auto quitPhotoshop = [&] {
        if (running == 0) return;
        ::kill(running, SIGTERM);
        ::waitpid(running, nullptr, 0);
        running = 0;
    };

    const fs::path installedManifest =
        photoshop.parent_path() / "Plug-ins/Ovra" / pluginIDOf("modern") / "manifest.json";
    auto installedVersion = [&] { return text(Json::parse(readAll(installedManifest)), "version"); };
    std::vector<Sample> samples;
    std::printf("%6s %4s %12s %12s %12s %8s\n", "hour", "day", "resident MiB", "of it files", "descriptors",
                "threads");
    int requests = 0;
    int answered = 0;
    int signIns = 1;
    bool wasWorking = false;
    const auto started = std::chrono::steady_clock::now();
    for (int hour = 0; hour < hoursInWeek; ++hour) {
        const int day = hour / 24;
        const int hourOfDay = hour % 24;
        if (hourOfDay == 9) operate(QStringLiteral("正在刷新账号…"), [&] { account.refresh(true); });
        if (day == 2 && hourOfDay == 0) plugins.offerNewer("1.1.0");
        if (day == 3 && hourOfDay == 13) {
            service.reset();
            std::lock_guard lock(plugins.feeds->mutex);
            plugins.feeds->unreachable = true;
        }
        if (day == 3 && hourOfDay == 18) {
            service.emplace(helperFeeds, serviceOutput, port);
            {
                std::lock_guard lock(plugins.feeds->mutex);
                plugins.feeds->unreachable = false;
            }
            if (!account.signedIn() || !portal.accountState.signedIn) {
                signIn();
                ++signIns;
            }
        }
        if (day == 4 && hourOfDay == 10) service->expireSessions();
        if (hourOfDay == 10 || hourOfDay == 15) startPhotoshop();
        if (hourOfDay == 12 || hourOfDay == 18) quitPhotoshop();

        // The plug-in asks with the version it runs.
        const std::string id = "REQ-" + std::to_string(100000 + hour);
        writeBridge("modern-request.json", {{"schema", 1},
                                            {"branch", "modern"},
                                            {"id", id},
                                            {"action", "check"},
                                            {"version", installedVersion()},
                                            {"time", bridgeTime(clock)}});
        ++requests;
        for (int step = 0; step < ticksPerHour; ++step) {
            now += 2s;
            // The resident application's timer: the tick, and what ended work freed goes back to the system.
            tick.tick();
            const bool working = portal.busy || tick.maintenanceBusy || updates.helperBusy;
            if (wasWorking && !working) platform::returnFreedMemory();
            wasWorking = working;
            if (!settle()) ++stalls;
            // The 401 of day 5 signed the window out: the user signs in again at the next full hour's turn.
            if (step == ticksPerHour / 2 && !portal.accountState.signedIn && service) {
                signIn();
                ++signIns;
            }
        }
        const std::optional<Json> status = readBridge("modern-status.json");
        if (status && text(*status, "requestId") == id) ++answered;
        samples.push_back(sample(hour + 1));
        const Sample& latest = samples.back();
        std::printf("%6d %4d %12.2f %12.2f %12d %8d\n", latest.hour, day + 1, latest.residentMiB,
                    latest.fileMiB, latest.descriptors, latest.threads);
        std::fflush(stdout);
    }
    quitPhotoshop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    writeText(OVRA_SOAK_PLOT, plot(samples));

    std::printf("\nstatus files at the end:\n");
    bool waiting = false;
    for (const auto& entry : fs::directory_iterator(companionRoot())) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with("status.json")) continue;
        const std::optional<Json> status = readBridge(name);
        const std::string state = status ? text(*status, "state") : "";
        waiting = waiting || state == "checking" || state == "queued" || state == "downloading" ||
                  state == "installing" || state == "waiting";
        std::printf("  %s %s\n", name.c_str(), status ? status->dump().c_str() : "(unreadable)");
    }

    const Sample& first = samples.front();
    const Sample& last = samples.back();
    bench::reportValue("simulated week, real time", seconds, "s");
    bench::reportValue("resident growth after the first simulated hour (goal <= 1)",
                       last.residentMiB - first.residentMiB, "MiB");
    bench::reportValue("  of it pages of mapped files (fonts, libraries)", last.fileMiB - first.fileMiB,
                       "MiB");
    bench::reportValue("  of it anonymous memory",
                       (last.residentMiB - last.fileMiB) - (first.residentMiB - first.fileMiB), "MiB");
    bench::reportValue("descriptor growth after the first simulated hour (goal 0)",
                       last.descriptors - first.descriptors, "");
    bench::reportValue("thread growth after the first simulated hour (goal 0)", last.threads - first.threads,
                       "");
    bench::reportValue("plug-in requests answered (goal all)", answered, "of " + std::to_string(requests));
    bench::reportValue("statuses left waiting (goal 0)", waiting ? 1 : 0, "");
    bench::reportValue("sign-ins (the first, after the afternoon away and after the 401)", signIns, "");
    bench::reportValue("work that did not settle within 120 s (goal 0)", stalls, "");
    std::printf("installed modern plug-in at the end (goal 1.1.0): %s\n", installedVersion().c_str());
    return 0;
}
