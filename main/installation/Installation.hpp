#pragma once

#include <functional>
#include <optional>
#include <string>

#include "installation/AssistantLocations.hpp"
#include "installation/LaunchEntries.hpp"

namespace ovra {

using RegistrationRefresh = std::function<void(const std::string& installed, const std::string& home)>;

// The installed copy that a just-started copy at `running` must hand over to; nothing when it runs itself.
std::optional<std::string> macAssistantRedirectTarget(const std::string& running,
                                                      const std::string& target = durableAssistantURL());

// Installs `source` at the install target through a staged copy and returns the installed location. The
// copy replaced and a migrated user copy stay as hidden backups; any failure puts back the previous copy,
// the Desktop alias and the registration. `beforeCommit` runs just before the new copy goes into place;
// `refreshRegistration`, when given, replaces the launch-entry refresh.
std::string installMacAssistant(const std::string& source = runningAssistantBundle(),
                                const std::string& home = platform::homeFolder(),
                                const std::string& system = defaultSystemApplications(),
                                bool registerCopy = true, const std::function<void()>& beforeCommit = {},
                                const RegistrationRefresh& refreshRegistration = {},
                                const CopyRegistration& unregisterRegistration = unregisterMacAssistantCopy);

}  // namespace ovra
