// The installed assistant as a person starts it, on a virtual X server, against a bare Qt window program:
//   - from the start of the process to its window shown on the X server (median of several starts; two
//     Photoshops installed, the account service unreachable);
//   - resident memory once the assistant has run 100 maintenance ticks with its window open, against the
//     bare window's after the same time.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Core/Run.hpp"
#include "bench/support/Measure.hpp"
#include "bench/support/SamplePhotoshop.hpp"
#include "platform/ChildProcess.hpp"
#include "platform/RunningApplications.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/VirtualDisplay.hpp"

using namespace ovra;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* xdotool = "/usr/bin/xdotool";
constexpr int starts = 9;
constexpr int ticks = 100;

bool windowVisible(const std::string& title) {
    return run(xdotool, {"search", "--onlyvisible", "--name", title}).code == 0;
}

// A started program, ended with SIGTERM when the object goes; its output goes to "programs.log" in the
// working folder.
class Program {
  public:
    Program(const std::string& executable, const std::vector<std::string>& arguments)
        : log_(::open("programs.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
          pid_(platform::spawnChild(executable, arguments, log_.get())) {}
    ~Program() {
        kill(pid_, SIGTERM);
        if (!platform::awaitChild(pid_, 30s)) {
            kill(pid_, SIGKILL);
            platform::reapChild(pid_);
        }
    }
    pid_t pid() const { return pid_; }

  private:
    UniqueFd log_;
    pid_t pid_;
};

void awaitWindow(const std::string& title, std::chrono::steady_clock::time_point started) {
    while (!windowVisible(title)) {
        if (std::chrono::steady_clock::now() - started > 60s)
            throw std::runtime_error(title + " never showed (see programs.log)");
        std::this_thread::sleep_for(2ms);
    }
}

// Seconds from the start of `executable` until a window named `title` is shown; the program is ended again.
double secondsToWindow(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::string& title) {
    const auto started = std::chrono::steady_clock::now();
    Program program(executable, arguments);
    awaitWindow(title, started);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Waits until one copy of `bundle` runs: the login agent's copy has found the lock taken and ended.
void awaitSoleCopy(const std::string& bundle) {
    const auto started = std::chrono::steady_clock::now();
    auto copies = [&] {
        const auto running = platform::runningApplications();
        return std::count_if(running.begin(), running.end(),
                             [&](const platform::RunningApplication& application) {
                                 return application.bundlePath == bundle;
                             });
    };
    while (copies() != 1) {
        if (std::chrono::steady_clock::now() - started > 60s)
            throw std::runtime_error("the login agent's copy did not end");
        std::this_thread::sleep_for(20ms);
    }
}

double medianSecondsToWindow(const std::string& executable, const std::vector<std::string>& arguments,
                             const std::string& title) {
    std::vector<double> samples;
    for (int round = 0; round < starts; ++round)
        samples.push_back(secondsToWindow(executable, arguments, title));
    return bench::median(samples);
}

double residentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    throw std::runtime_error("no such process");
}

fs::file_time_type modified(const fs::path& path) {
    std::error_code missing;
    return fs::last_write_time(path, missing);
}

}  // namespace

int measure() {
    if (!fs::exists(test::VirtualDisplay::server) || !fs::exists(xdotool)) {
        std::fprintf(stderr, "needs Xvfb and xdotool (scripts/install-deps)\n");
        return 1;
    }
    bench::Scratch scratch("start");
    const fs::path home = scratch.path() / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    test::VirtualDisplay display;

    const fs::path download = scratch.path() / "download" / fs::path(OVRA_ASSISTANT_BUNDLE).filename();
    fs::create_directories(download.parent_path());
    fs::copy(OVRA_ASSISTANT_BUNDLE, download, fs::copy_options::recursive);
    const CommandResult installation =
        run((download / "Contents/MacOS/OvraAssistant").string(), {"--install-user"}, 300);
    if (installation.code != 0) {
        std::fprintf(stderr, "installation failed: %s\n", installation.output.c_str());
        return 1;
    }
    const std::string assistant =
        (home / "Applications" / download.filename() / "Contents/MacOS/OvraAssistant").string();
    bench::writeSamplePhotoshop(home / "Applications/Adobe Photoshop 2025/Adobe Photoshop 2025.app",
                                "26.1.0");
    bench::writeSamplePhotoshop(home / "Applications/Adobe Photoshop 2021/Adobe Photoshop 2021.app",
                                "22.5.0");

    // The first start loads the login agent, whose resident copy then ends on its own: not measured. Ended
    // sooner, the first start would leave that copy the lock, and every measured start would only wake it.
    {
        Program first(assistant, {"--open"});
        awaitWindow("^Ovra 官方插件助手 · ", std::chrono::steady_clock::now());
        awaitSoleCopy((home / "Applications" / download.filename()).string());
    }
    const double ours = medianSecondsToWindow(assistant, {"--open"}, "^Ovra 官方插件助手 · ");
    const double bare = medianSecondsToWindow(OVRA_BARE_WINDOW, {}, "^bare Qt window$");
    bench::report("start to the window shown (median of 9)", ours * 1e3, "bare Qt window", bare * 1e3, "ms");

    // Every tick rewrites the presence file: its modification time counts them.
    const fs::path presence = home / "Library/Application Support/Ovra Plugin Assistant/bridge/presence.json";
    Program resident(assistant, {"--open"});
    Program yardstick(OVRA_BARE_WINDOW, {});
    int counted = 0;
    auto last = modified(presence);
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (counted < ticks && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        if (const auto now = modified(presence); now != last) {
            last = now;
            ++counted;
        }
    }
    if (counted < ticks) {
        std::fprintf(stderr, "only %d ticks in ten minutes\n", counted);
        return 1;
    }
    const double assistantMemory = residentMiB(resident.pid());
    const double bareMemory = residentMiB(yardstick.pid());
    bench::report("resident memory after 100 ticks, window open", assistantMemory, "bare Qt window",
                  bareMemory, "MiB");
    bench::reportValue("  above the bare Qt window", assistantMemory - bareMemory, "MiB");
    return 0;
}

int main() {
    // Caught here so that the programs and the X server started so far are ended on the way out.
    try {
        return measure();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
