#pragma once

#include <optional>
#include <string>

#include "Core/BuildSettings.hpp"
#include "platform/Folders.hpp"

namespace ovra {

inline std::string defaultSystemApplications() {
    return std::string(build::systemApplications);
}

std::string macSystemAssistantURL(const std::string& system);
std::string macUserAssistantURL(const std::string& home);
std::string macAssistantAliasURL(const std::string& home);

// The bundle of the running program; a program outside a bundle stands for a bundle that is its own folder.
std::string runningAssistantBundle();

// Whether `bundle` is the assistant (its information record names the assistant); never throws.
bool isMacAssistant(const std::string& bundle);

// Where an installation goes: the system copy when it is the assistant or the system folder takes it,
// else the user's own copy.
std::string macAssistantInstallTarget(const std::string& home = platform::homeFolder(),
                                      const std::string& system = defaultSystemApplications());

// Where the installed assistant is, or will be.
std::string durableAssistantURL(const std::string& home = platform::homeFolder(),
                                const std::string& system = defaultSystemApplications());

// A user copy that should move to the install target.
std::optional<std::string> macLegacyAssistantToMigrate(
    const std::string& home = platform::homeFolder(),
    const std::string& system = defaultSystemApplications());

// Staged and backup copies: never run, registered or offered as the assistant.
bool macAssistantManagedCopy(const std::string& path);

}  // namespace ovra
