/*
 * Works out where the assistant's bundle belongs, in the system folder or under the user's home.
 * The path builders only join strings; the choosing functions test those paths on disk, so their
 * answers hold for the moment of the call and can change once an installation is made.
 */
#include "installation/AssistantLocations.hpp"

#include <filesystem>

#include <unistd.h>

#include "Core/Files.hpp"
#include "feed/LinkedPath.hpp"
#include "installation/BundleVerification.hpp"
#include "platform/SelfLocation.hpp"

namespace ovra {

std::string macSystemAssistantURL(const std::string& system) {
    return system + "/" + macAssistantAppName;
}

std::string macUserAssistantURL(const std::string& home) {
    return home + "/Applications/" + macAssistantAppName;
}

std::string macAssistantAliasURL(const std::string& home) {
    return home + "/Desktop/Ovra 官方插件助手.alias";
}

std::string runningAssistantBundle() {
    return platform::runningBundlePath().value_or(parentFolder(platform::runningExecutablePath()));
}

bool isMacAssistant(const std::string& bundle) {
    try {
        macAssistantInfo(bundle);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string macAssistantInstallTarget(const std::string& home, const std::string& system) {
    const std::string systemCopy = macSystemAssistantURL(system);
    if (isMacAssistant(systemCopy)) return systemCopy;
    std::error_code error;
    // An unwritable folder, or a target that rejectLinkedPath refuses, is not an error here: both
    // fall through to the user's copy.
    if (std::filesystem::is_directory(system, error) && ::access(system.c_str(), W_OK) == 0) {
        try {
            rejectLinkedPath(systemCopy);
            return systemCopy;
        } catch (const std::exception&) {
        }
    }
    return macUserAssistantURL(home);
}

// Unlike the install target, this prefers an existing user copy to a writable system folder that
// lacks the assistant. In that state an installation can still go to the system folder, and
// macLegacyAssistantToMigrate then names the user copy.
std::string durableAssistantURL(const std::string& home, const std::string& system) {
    if (isMacAssistant(macSystemAssistantURL(system))) return macSystemAssistantURL(system);
    if (isMacAssistant(macUserAssistantURL(home))) return macUserAssistantURL(home);
    return macAssistantInstallTarget(home, system);
}

std::optional<std::string> macLegacyAssistantToMigrate(const std::string& home, const std::string& system) {
    const std::string userCopy = macUserAssistantURL(home);
    if (macAssistantSamePath(userCopy, macAssistantInstallTarget(home, system))) return std::nullopt;
    try {
        rejectLinkedPath(userCopy);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return isMacAssistant(userCopy) ? std::optional(userCopy) : std::nullopt;
}

// Tests each component, not just the last, so a path inside a backup counts too, such as
// /Applications/.ovra-assistant-backup-1/Contents.
bool macAssistantManagedCopy(const std::string& path) {
    for (const auto& component : std::filesystem::path(path)) {
        const std::string name = component.string();
        if (name.starts_with(".ovra-assistant-backup-") || name.starts_with(".ovra-assistant-stage-"))
            return true;
    }
    return false;
}

}  // namespace ovra
