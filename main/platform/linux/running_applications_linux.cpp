#include "platform/RunningApplications.hpp"

#include <charconv>
#include <filesystem>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Bundle.hpp"
#include "platform/Folders.hpp"

namespace ovra::platform {
namespace {

std::string executableOf(const std::string& processFolder) {
    std::string target(4096, '\0');
    ssize_t length = readlink((processFolder + "/exe").c_str(), target.data(), target.size());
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
    const uid_t user = getuid();
    std::map<std::string, std::string> identifiers;  // bundle path → identifier, read once per scan
    for (const std::string& name : folderEntries("/proc")) {
        pid_t pid = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size()) continue;
        std::string folder = "/proc/" + name;
        struct stat status {};
        if (stat(folder.c_str(), &status) != 0 || status.st_uid != user) continue;
        RunningApplication application;
        application.pid = pid;
        application.executablePath = executableOf(folder);
        if (application.executablePath.empty()) continue;
        application.bundlePath = bundleOf(application.executablePath);
        if (!application.bundlePath.empty()) {
            auto known = identifiers.find(application.bundlePath);
            if (known == identifiers.end()) {
                auto bundle = openBundle(application.bundlePath);
                known = identifiers.emplace(application.bundlePath, bundle ? bundle->identifier() : "").first;
            }
            application.bundleIdentifier = known->second;
        }
        applications.push_back(std::move(application));
    }
    return applications;
}

}  // namespace ovra::platform
