// Stands in for the system's launch-agent tool on this platform: loading a per-user agent turns it into an
// XDG autostart entry ($HOME/.config/autostart/LABEL.desktop) that starts its program at the next login,
// and starts it at once when the agent asks for RunAtLoad; unloading removes that entry.
//   launchctl bootstrap gui/UID AGENT.plist   exit 5 when the agent is unusable or already loaded
//   launchctl bootout gui/UID/LABEL           exit 3 when no such agent is loaded
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "Core/Files.hpp"
#include "platform/Folders.hpp"
#include "platform/PropertyList.hpp"
#include "platform/linux/tools/DesktopEntry.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr size_t agentLimit = 1024 * 1024;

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

// As launchd does: in a session of its own, without our output, in "/"; a program that cannot start leaves
// the agent loaded.
void startDetached(const std::vector<std::string>& arguments) {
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
    if (int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ); error != 0)
        std::cerr << "launchctl: " << arguments[0] << ": " << std::strerror(error) << "\n";
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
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
    ovra::platform::writeDesktopEntry(
        entryPath(name), "[Desktop Entry]\nType=Application\nName=" + ovra::platform::desktopValue(name) +
                             "\nExec=" + ovra::platform::desktopExec(arguments) +
                             "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\nX-Ovra-Agent=" +
                             ovra::platform::desktopValue(plist) + "\n");
    if (runsAtLoad(agent)) startDetached(arguments);
    return 0;
}

int bootout(const std::string& service) {
    const std::string prefix = userDomain() + "/";
    const std::string label = service.starts_with(prefix) ? service.substr(prefix.size()) : "";
    if (!validLabel(label) || !fs::remove(entryPath(label))) {
        std::cerr << "Boot-out failed: 3: No such process\n";
        return 3;
    }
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
