#include "platform/RunningApplications.hpp"

#include <charconv>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Bundle.hpp"

namespace ovra::platform {
namespace {

// The executable of process `name` under the open /proc folder, empty when it cannot be read.
std::string executableOf(int proc, const char* name) {
    const std::string link = std::string(name) + "/exe";
    std::string target(4096, '\0');
    const ssize_t length = readlinkat(proc, link.c_str(), target.data(), target.size());
    if (length <= 0) return {};
    target.resize(static_cast<size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return target;
}

// An executable inside X.app/Contents/MacOS/ belongs to X.app.
std::string bundleOf(const std::string& executable) {
    constexpr std::string_view marker = ".app/Contents/MacOS/";
    auto position = executable.rfind(marker);
    if (position == std::string::npos) return {};
    if (executable.find('/', position + marker.size()) != std::string::npos) return {};
    return executable.substr(0, position + 4);
}

}  // namespace

std::vector<RunningApplication> runningApplications() {
    std::vector<RunningApplication> applications;
    DIR* folder = opendir("/proc");
    if (folder == nullptr) return applications;
    const int proc = dirfd(folder);
    const uid_t user = getuid();
    std::map<std::string, std::string> identifiers;  // bundle path → identifier, read once per scan
    // The maintenance tick walks every process each time: one link read per process, and the owner is
    // looked at only for the few that run from a bundle.
    while (const dirent* entry = readdir(folder)) {
        pid_t pid = 0;
        const std::string_view name = entry->d_name;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size()) continue;
        RunningApplication application;
        application.pid = pid;
        application.executablePath = executableOf(proc, entry->d_name);
        application.bundlePath = bundleOf(application.executablePath);
        if (application.bundlePath.empty()) continue;
        struct stat status {};
        if (fstatat(proc, entry->d_name, &status, 0) != 0 || status.st_uid != user) continue;
        auto known = identifiers.find(application.bundlePath);
        if (known == identifiers.end()) {
            auto bundle = openBundle(application.bundlePath);
            known = identifiers.emplace(application.bundlePath, bundle ? bundle->identifier() : "").first;
        }
        application.bundleIdentifier = known->second;
        applications.push_back(std::move(application));
    }
    closedir(folder);
    return applications;
}

}  // namespace ovra::platform
