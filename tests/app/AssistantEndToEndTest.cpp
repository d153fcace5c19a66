// The whole program for real: the built bundle installed into a temporary home, started under a virtual X
// server, found and answered with xdotool.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/BuildSettings.hpp"
#include "Core/Run.hpp"
#include "app/ResidentLock.hpp"
#include "bridge/BridgeFiles.hpp"
#include "platform/ChildProcess.hpp"
#include "platform/CodeIdentity.hpp"
#include "platform/PropertyList.hpp"
#include "platform/RunningApplications.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/linux/tools/CodeSeal.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/VirtualDisplay.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* xdotool = "/usr/bin/xdotool";
// xdotool reads a title as a regular expression, so the anchors matter: the window's pattern
// leaves the rest of its title open after the dot, while the alert's must match the whole title.
// The word 官方 in the first keeps either pattern from matching the other's window.
constexpr const char* windowTitle = "^Ovra 官方插件助手 · ";
constexpr const char* alertTitle = "^Ovra 插件助手$";

// Generous: a sanitised build on a busy machine starts slowly. Only a fault runs into it.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    // The condition is tested before the clock, so a limit of 0s still gives it one try. The
    // deadline is not looked at while done() runs, and a slow condition can overrun it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A process's command line and state, for a failure message.
std::string processState(pid_t pid) try {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::string line = test::readFile(folder + "/cmdline");
    // /proc separates the arguments in cmdline with NUL bytes; as spaces they can be read in one
    // printed line.
    std::replace(line.begin(), line.end(), '\0', ' ');
    const std::string status = test::readFile(folder + "/status");
    // Each field is copied from its name up to the end of its line, so the result reads like "…
    // State: S (sleeping) PPid: 812". A field that is not found is left out.
    for (const char* field : {"State:", "PPid:"})
        if (const size_t at = status.find(field); at != std::string::npos)
            line += " " + status.substr(at, status.find('\n', at) - at);
    return line;
} catch (const std::exception&) {
    // A process can end between being listed and being read, and an exception here must not hide
    // the failure that is being reported.
    return "ended";
}

// Sets an environment variable while it lives.
class Variable {
  public:
    // The name is kept as a pointer and used again in the destructor, so it must outlive the
    // object; string literals do. A null value removes the variable for the object's lifetime.
    Variable(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may no longer hold
        // it once setenv has run.
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Variable() {
        // A variable that was not set before is removed again, which is not the same as leaving it
        // set to an empty string.
        if (previous_)
            setenv(name_, previous_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> previous_;
};

// Each test gets its own home, download folder, display and log, and works on real processes.
// SetUp installs the bundle from the download folder, start() runs a copy and records its pid, and
// the tests then judge it from outside: by its windows, its presence file, the resident lock, its
// exit status and its log. TearDown kills whatever still runs from either folder, so a failed test
// leaves no copy behind for the next.
class EndToEnd : public testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(test::VirtualDisplay::server) || !fs::exists(xdotool))
            OVRA_SKIP_OUTSIDE_CI() << "needs Xvfb and xdotool (scripts/install-deps)";
        if (fs::exists(std::string(build::systemApplications)))
            OVRA_SKIP_OUTSIDE_CI()
                << "this machine has a system Applications folder; the copy would not install for the user";
        // The display has to be up before the bundle first runs, since the fixture selects Qt's
        // xcb platform and that needs an X server.
        display = std::make_unique<test::VirtualDisplay>();
        fs::copy(OVRA_ASSISTANT_BUNDLE, download, fs::copy_options::recursive);
        const CommandResult installation =
            run(download + "/Contents/MacOS/OvraAssistant", {"--install-user"}, 300);
        ASSERT_EQ(installation.code, 0) << installation.output;
        // Several copies write to this one log. O_APPEND puts every write at the end of the file,
        // so they do not overwrite each other, and O_CLOEXEC keeps this descriptor from staying
        // open in the programs started.
        log = UniqueFd(
            ::open((downloads / "assistant.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    }

    // GoogleTest calls this even when SetUp skipped or failed, so the display, the log and the
    // children may all be missing. Processes are found by bundle path and not by recorded pid,
    // because a handoff or the login agent can start copies that this fixture did not.
    void TearDown() override {
        for (const platform::RunningApplication& application : platform::runningApplications())
            if (application.bundlePath.starts_with(home.path().string()) ||
                application.bundlePath.starts_with(downloads.path().string()))
                kill(application.pid, SIGKILL);
        // The wait follows the kill, so it reaps children that are already ending instead of using
        // up its limit on running ones.
        for (pid_t child : children) platform::awaitChild(child, 10s);
        if (HasFailure() && fs::exists(downloads / "assistant.log"))
            std::cerr << "assistant output:\n" << test::readFile(downloads / "assistant.log");
    }

    pid_t start(const std::string& bundle, const std::vector<std::string>& arguments) {
        const pid_t pid =
            platform::spawnChild(bundle + "/Contents/MacOS/OvraAssistant", arguments, log.get());
        children.push_back(pid);
        return pid;
    }
    pid_t start(const std::vector<std::string>& arguments = {}) { return start(installed, arguments); }

    // The exit status of a process started here, once it ends.
    std::optional<int> ended(pid_t pid, std::chrono::seconds limit = 120s) {
        // No status means that the limit passed; the pid then stays in the list and TearDown still
        // waits for it. A reaped pid is removed, as the system may give its number to another
        // process. With a limit of 0s this asks whether the process has ended yet.
        const std::optional<int> status = platform::awaitChild(pid, limit);
        if (status) std::erase(children, pid);
        return status;
    }

    // xdotool prints one window identifier per line, so the output "123\n456\n" gives "123" and
    // "456". Blank lines are passed over, and text without a closing newline is dropped.
    std::vector<std::string> windows(const char* title) {
        const CommandResult found = run(xdotool, {"search", "--onlyvisible", "--name", title});
        std::vector<std::string> identifiers;
        std::string line;
        for (char c : found.output) {
            if (c != '\n') {
                line += c;
            } else if (!line.empty()) {
                identifiers.push_back(line);
                line.clear();
            }
        }
        // After a failed search the output is not taken for identifiers, and the caller sees no
        // windows.
        if (found.code != 0) identifiers.clear();
        return identifiers;
    }
    bool windowShown() { return !windows(windowTitle).empty(); }

    // The alerts the started copies wrote into their log, in order.
    std::vector<std::string> alertsLogged() const {
        std::vector<std::string> alerts;
        std::istringstream lines(test::readFile(downloads / "assistant.log"));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("Ovra 插件助手: ")) alerts.push_back(line);
        return alerts;
    }

    std::string presence() const { return companionRoot() + "/presence.json"; }

    // True needs both a lock file that opens and a lock that someone else has. False therefore
    // covers a free lock as well as a file that could not be opened.
    bool lockHeld() const {
        ResidentLock probe;
        return probe.open(portalRoot()) && !probe.tryLock();
    }

    // Waits until the running assistant's tick has rewritten its presence twice: whatever reached it before
    // has been handled by then.
    void settle() {
        // With the error code a missing file gives the smallest time value instead of an
        // exception, so the file appearing or vanishing also counts as a change.
        auto stamp = [&] {
            std::error_code missing;
            return fs::last_write_time(presence(), missing);
        };
        // One rewrite is not enough: it may come from a tick that was already past its checks when
        // the message arrived. The second belongs to a tick that began afterwards.
        for (int round = 0; round < 2; ++round) {
            const auto before = stamp();
            ASSERT_TRUE(waitUntil([&] { return stamp() != before; })) << "the tick stopped";
        }
    }

    // The one running installed copy, once any other has ended. A first start loads the login agent, whose
    // resident copy finds the lock taken and ends; until then a terminated resident could be succeeded by it.
    std::optional<pid_t> soleInstalledCopy() {
        std::vector<pid_t> copies;
        // The result of the wait is not needed, since the size check below decides. Only the exact
        // installed path counts, which leaves out a copy run from the download folder.
        waitUntil([&] {
            copies.clear();
            for (const platform::RunningApplication& application : platform::runningApplications())
                if (application.bundlePath == installed) copies.push_back(application.pid);
            return copies.size() == 1;
        });
        if (copies.size() == 1) return copies.front();
        for (pid_t copy : copies) std::cerr << "running copy " << copy << ": " << processState(copy) << "\n";
        std::cerr << windows(alertTitle).size() << " alert(s) shown\n";
        return std::nullopt;
    }

    // Starts the resident copy in the background and waits until it is the resident assistant.
    pid_t startResident() {
        // EXPECT is used throughout because ASSERT returns without a value and cannot stand in a
        // function that returns a pid.
        const pid_t resident = start({"--resident"});
        EXPECT_TRUE(waitUntil([&] { return fs::exists(presence()); })) << "no presence file";
        EXPECT_TRUE(lockHeld());
        EXPECT_EQ(soleInstalledCopy(), resident);
        return resident;
    }

    void terminateGracefully(pid_t pid) {
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        // The end is awaited first, so that the presence file and the lock are looked at when the
        // process can no longer change them.
        EXPECT_EQ(ended(pid), 0);
        EXPECT_FALSE(fs::exists(presence()));
        EXPECT_FALSE(lockHeld());
    }

    // The order of these members matters. The two bundle paths are built from the folders declared
    // above them, and the environment variables are set before any process starts and restored
    // after the display is gone.
    test::TemporaryHome home;
    test::TemporaryFolder downloads;
    Variable qtPlatform{"QT_QPA_PLATFORM", "xcb"};
    Variable leakChecks{"LSAN_OPTIONS", "suppressions=" OVRA_THIRD_PARTY_LEAKS};
    std::unique_ptr<test::VirtualDisplay> display;
    std::string download = downloads / "Ovra 官方插件助手.app";
    std::string installed = home / "Applications/Ovra 官方插件助手.app";
    UniqueFd log;
    std::vector<pid_t> children;
};

TEST_F(EndToEnd, AResidentStartWakesOnlyForASecondStartOrAnOpenAddressAndEndsOnSigterm) {
    const pid_t resident = startResident();
    settle();
    EXPECT_FALSE(windowShown()) << "a resident start keeps the window hidden";

    EXPECT_EQ(ended(start({"--resident"})), 0);
    // Each address differs from the accepted one in a single part: a query, another host, or an
    // added path.
    for (const char* ignored :
         {"ovra-assistant://open?x=1", "ovra-assistant://else", "ovra-assistant://open/other"})
        EXPECT_EQ(ended(start({ignored})), 0) << ignored;
    // A window that wrongly opens would need a moment to appear, so its absence means something
    // only after the ticks have passed.
    settle();
    EXPECT_FALSE(windowShown()) << "neither a resident second start nor those addresses show the window";

    EXPECT_EQ(ended(start({"ovra-assistant://open"})), 0);
    EXPECT_TRUE(waitUntil([&] { return windowShown(); }));
    EXPECT_TRUE(lockHeld());
    terminateGracefully(resident);
}

TEST_F(EndToEnd, ASecondStartWakesTheFirstAndAnInstallerCopyIsRefusedWithItsAlert) {
    const pid_t resident = startResident();
    EXPECT_EQ(ended(start()), 0);
    EXPECT_TRUE(waitUntil([&] { return windowShown(); }));

    // A newer download does not hand over; it would install itself, but the installed one runs.
    nlohmann::json info = platform::parsePropertyList(test::readFile(download + "/Contents/Info.plist"));
    info["CFBundleShortVersionString"] = "9.0.0";
    test::writeFile(download + "/Contents/Info.plist", platform::xmlPropertyList(info));
    // The bundle is sealed after the edit, so that the seal is made over the Info.plist as it now
    // stands.
    platform::sealBundle(download);
    const pid_t installer = start(download, {});
    std::vector<std::string> alerts;
    // The condition also stores what it found, so alerts holds the identifiers from the last
    // search and its first entry can be focused below.
    ASSERT_TRUE(waitUntil([&] { return !(alerts = windows(alertTitle)).empty(); })) << "no alert";
    EXPECT_FALSE(ended(installer, 0s).has_value()) << "the installer waits for the alert to be answered";
    // On a busy machine a key can reach the alert before it takes keys; it is pressed until the copy ends.
    std::optional<int> answered;
    EXPECT_TRUE(waitUntil([&] {
        run(xdotool, {"windowfocus", "--sync", alerts.front()});
        run(xdotool, {"key", "Return"});
        return (answered = ended(installer, 2s)).has_value();
    }));
    EXPECT_EQ(answered, 0);
    // The log holds what each alert said: the installer's, and not the one of an older build still running.
    EXPECT_EQ(alertsLogged(),
              std::vector<std::string>{"Ovra 插件助手: 当前助手仍在运行。请从助手设置升级，或等待任务完成并"
                                       "正常退出助手后，再运行安装程序。"});
    EXPECT_TRUE(lockHeld()) << "the installed assistant keeps running";

    // This ends the resident with SIGINT, where the other tests send SIGTERM, and expects the same
    // orderly exit.
    ASSERT_EQ(kill(resident, SIGINT), 0);
    EXPECT_EQ(ended(resident), 0);
    EXPECT_FALSE(fs::exists(presence()));
}

TEST_F(EndToEnd, ACopyStartedFromElsewhereHandsOverToTheInstalledCopy) {
    EXPECT_EQ(ended(start(download, {})), 0);
    EXPECT_TRUE(waitUntil([&] { return windowShown(); })) << "the installed copy is opened, not resident";
    EXPECT_TRUE(lockHeld());
    const std::optional<pid_t> taken = soleInstalledCopy();
    ASSERT_TRUE(taken.has_value());
    ASSERT_EQ(kill(*taken, SIGTERM), 0);
    // This copy was opened by the handoff and is not in the list of children, so its end is polled
    // instead of awaited for an exit status.
    EXPECT_TRUE(waitUntil([&] { return !platform::processRunning(*taken); }));
    EXPECT_FALSE(fs::exists(presence()));
}

TEST_F(EndToEnd, TheTickAnswersARequestDroppedIntoTheBridgeFolder) {
    const pid_t resident = startResident();
    const double now = bridgeTime();
    writeBridge("modern-companion-request.json", {{"schema", 1},
                                                  {"branch", "modern"},
                                                  {"id", "end-to-end-request-1"},
                                                  {"action", "history"},
                                                  {"time", now}});
    std::optional<Json> status;
    ASSERT_TRUE(waitUntil([&] {
        // The status may not exist yet, or may not be readable at this moment. Either counts as no
        // answer yet and the next round reads it again.
        try {
            status = readBridge("modern-companion-status.json");
        } catch (const std::exception&) {
            status.reset();
        }
        // Matching the id ties the status to this request, so one written for something else does
        // not end the wait.
        return status && text(*status, "requestId") == "end-to-end-request-1";
    }));
    EXPECT_EQ(text(*status, "state"), "opened");
    EXPECT_TRUE(waitUntil([&] { return windowShown(); })) << "the plug-in asked for a page of the window";
    terminateGracefully(resident);
}

}  // namespace
}  // namespace ovra
