#pragma once

#include <string>

#include "installation/AssistantLocations.hpp"

namespace ovra {

inline constexpr const char* residencyLabel = "local.ovra.plugin-assistant";

// Makes sure the per-user launch agent starts the installed copy with "--resident" at login and is loaded.
// Nothing is done while no copy is installed; an unchanged agent is not reloaded.
void configureResidency(const std::string& home = platform::homeFolder(),
                        const std::string& system = defaultSystemApplications());

}  // namespace ovra
