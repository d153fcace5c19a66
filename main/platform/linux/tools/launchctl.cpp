// Stands in for the system's launch-agent tool on this platform: loading a per-user agent turns it into an
// XDG autostart entry ($HOME/.config/autostart/LABEL.desktop) that starts its program at the next login,
// and starts it at once when the agent asks for RunAtLoad; unloading ends the process that loading started
// (SIGTERM, then SIGKILL after the agent's ExitTimeOut) and removes that entry.
//   launchctl bootstrap gui/UID AGENT.plist   exit 5 when the agent is unusable or already loaded
//   launchctl bootout gui/UID/LABEL           exit 3 when no such agent is loaded
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Core/Files.hpp"
#include "platform/Folders.hpp"
#include "platform/PropertyList.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/linux/tools/DesktopEntry.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr size_t agentLimit = 1024 * 1024;
// launchd's time between SIGTERM and SIGKILL for an agent that names no ExitTimeOut, in seconds.
constexpr long defaultExitTimeout = 20;
constexpr long longestExitTimeout = 24 * 3600;
// How long a job may take to end after SIGKILL before unloading goes on, in milliseconds.
constexpr int killedJobWait = 5000;

// The process a loading started; its start time and the boot tell it apart from any later process given
// its number.
struct Job {
    pid_t pid = 0;
    unsigned long long started = 0;
    std::string boot;
    long exitTimeout = defaultExitTimeout;
};

std::string userDomain() {
    return "gui/" + std::to_string(::getuid());
}

// Labels become file names: letters, digits, ".", "_" and "-", beginning with a letter or digit.
bool validLabel(const std::string& label) {
    if (label.empty() || !std::isalnum(static_cast<unsigned char>(label.front()))) return false;
    for (char character : label)
        if (!std::isalnum(static_cast<unsigned char>(character)) && character != '.' && character != '_' &&
            character != '-')
            return false;
    return true;
}

std::string entryPath(const std::string& label) {
    return ovra::platform::homeFolder() + "/.config/autostart/" + label + ".desktop";
}

std::vector<std::string> programArguments(const nlohmann::json& agent) {
    std::vector<std::string> arguments;
    auto found = agent.find("ProgramArguments");
    if (found == agent.end() || !found->is_array()) return arguments;
    for (const auto& argument : *found) {
        if (!argument.is_string()) return {};
        arguments.push_back(argument.get<std::string>());
    }
    return arguments;
}

bool runsAtLoad(const nlohmann::json& agent) {
    auto found = agent.find("RunAtLoad");
    return found != agent.end() && found->is_boolean() && found->get<bool>();
}

long exitTimeout(const nlohmann::json& agent) {
    auto found = agent.find("ExitTimeOut");
    return found != agent.end() && found->is_number_integer() && found->get<long>() > 0 ? found->get<long>()
                                                                                        : defaultExitTimeout;
}

// The process's start time in clock ticks after boot (field 22 of its stat line); nothing once it is gone.
std::optional<unsigned long long> startTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string skipped;
    for (int field = 3; field < 22; ++field) fields >> skipped;
    unsigned long long started = 0;
    if (!(fields >> started)) return std::nullopt;
    return started;
}

std::string bootId() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    file >> id;
    return id;
}

bool endsWithin(int process, int milliseconds) {
    pollfd ended{process, POLLIN, 0};
    int ready = 0;
    do ready = ::poll(&ended, 1, milliseconds);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Through the system calls: the C library's <sys/pidfd.h> of Debian 12 declares them without C linkage.
int openProcess(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signalProcess(int process, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0));
}

// As launchd stops a job: SIGTERM, and SIGKILL when it has not ended within its exit time-out.
void stopJob(const Job& job) {
    // Checked once the descriptor is held: it then names the job's process whatever later takes its number.
    ovra::UniqueFd process(openProcess(job.pid));
    if (!process || job.boot != bootId() || startTime(job.pid) != job.started) return;
    if (signalProcess(process.get(), SIGTERM) != 0 ||
        endsWithin(process.get(),
                   static_cast<int>(std::clamp(job.exitTimeout, 1L, longestExitTimeout) * 1000)))
        return;
    signalProcess(process.get(), SIGKILL);
    endsWithin(process.get(), killedJobWait);
}

// The entry's line "X-Ovra-Job=PID START BOOT EXIT-TIMEOUT", written when loading started a process.
std::optional<Job> recordedJob(const std::string& entry) {
    const std::string key = "\nX-Ovra-Job=";
    const auto found = entry.find(key);
    if (found == std::string::npos) return std::nullopt;
    std::istringstream fields(
        entry.substr(found + key.size(), entry.find('\n', found + 1) - found - key.size()));
    Job job;
    if (!(fields >> job.pid >> job.started >> job.boot >> job.exitTimeout) || job.pid <= 0)
        return std::nullopt;
    return job;
}

// As launchd does: in a session of its own, without our output, in "/"; a program that cannot start leaves
// the agent loaded.
std::optional<Job> startDetached(const std::vector<std::string>& arguments) {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&actions);
    for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        std::cerr << "launchctl: " << arguments[0] << ": " << std::strerror(error) << "\n";
        return std::nullopt;
    }
    // The child is ours until this program ends, so its number names no other process yet.
    const std::optional<unsigned long long> started = startTime(pid);
    if (!started) return std::nullopt;
    return Job{pid, *started, bootId()};
}

// Notes a started job in its entry so that unloading can end it; a job that cannot be noted is ended.
void recordJob(const std::string& path, const std::string& entry, Job job) {
    try {
        ovra::platform::writeDesktopEntry(path, entry + "X-Ovra-Job=" + std::to_string(job.pid) + " " +
                                                    std::to_string(job.started) + " " + job.boot + " " +
                                                    std::to_string(job.exitTimeout) + "\n");
    } catch (...) {
        stopJob(job);
        fs::remove(path);
        throw;
    }
}

int bootstrap(const std::string& domain, const std::string& plist) {
    if (domain != userDomain()) {
        std::cerr << "Bootstrap failed: 125: Domain does not support specified action\n";
        return 125;
    }
    const nlohmann::json agent = ovra::platform::parsePropertyList(ovra::readFileContents(plist, agentLimit));
    auto label = agent.is_object() ? agent.find("Label") : agent.end();
    const std::vector<std::string> arguments =
        agent.is_object() ? programArguments(agent) : std::vector<std::string>{};
    if (label == agent.end() || !label->is_string() || !validLabel(label->get<std::string>()) ||
        arguments.empty() || fs::exists(entryPath(label->get<std::string>()))) {
        std::cerr << "Bootstrap failed: 5: Input/output error\n";
        return 5;
    }
    const std::string name = label->get<std::string>();
    const std::string entry =
        "[Desktop Entry]\nType=Application\nName=" + ovra::platform::desktopValue(name) +
        "\nExec=" + ovra::platform::desktopExec(arguments) +
        "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\nX-Ovra-Agent=" +
        ovra::platform::desktopValue(plist) + "\n";
    ovra::platform::writeDesktopEntry(entryPath(name), entry);
    if (!runsAtLoad(agent)) return 0;
    if (std::optional<Job> job = startDetached(arguments)) {
        job->exitTimeout = exitTimeout(agent);
        recordJob(entryPath(name), entry, *job);
    }
    return 0;
}

int bootout(const std::string& service) {
    const std::string prefix = userDomain() + "/";
    const std::string label = service.starts_with(prefix) ? service.substr(prefix.size()) : "";
    std::error_code missing;
    if (!validLabel(label) || !fs::exists(entryPath(label), missing)) {
        std::cerr << "Boot-out failed: 3: No such process\n";
        return 3;
    }
    if (const std::optional<Job> job = recordedJob(ovra::readFileContents(entryPath(label), agentLimit)))
        stopJob(*job);
    fs::remove(entryPath(label));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        if (arguments.size() == 3 && arguments[0] == "bootstrap")
            return bootstrap(arguments[1], arguments[2]);
        if (arguments.size() == 2 && arguments[0] == "bootout") return bootout(arguments[1]);
    } catch (const std::exception& error) {
        std::cerr << "launchctl: " << error.what() << "\n";
        return 5;
    }
    std::cerr << "usage: launchctl bootstrap gui/UID AGENT.plist | launchctl bootout gui/UID/LABEL\n";
    return 64;
}
