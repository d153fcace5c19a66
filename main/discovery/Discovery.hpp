#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Photoshop.hpp"

namespace ovra {

// Where discovery looks besides the paths it is given.
struct DiscoveryPlaces {
    std::vector<std::string> applicationFolders;  // scanned in order, two levels deep
    std::string spotlightTool;                    // empty where the system has none: the search then fails
};

// The system Applications folder, the user's, and the build's Spotlight tool.
DiscoveryPlaces standardDiscoveryPlaces();

// The Photoshop at `path` (symbolic links resolved), or nothing when it is not a usable Photoshop.
std::optional<Photoshop> readPhotoshop(const std::string& path, std::string_view minimum);

// Every usable installation, highest version first. Never throws.
std::vector<Photoshop> discoverPhotoshop(std::string_view minimum = "24.4.0",
                                         const std::vector<std::string>& extra = {},
                                         const DiscoveryPlaces& places = standardDiscoveryPlaces());

// Whether any Photoshop of this user's session is running.
bool photoshopRunning();

// "modern" from 24.4.0 on, "compatibility" from 19.0.0; throws AssistantError below 19.0.0 or for a
// malformed version.
std::string branchFor(std::string_view version);

// branchFor, or "unsupported" where no branch serves the version.
std::string branchOrUnsupported(std::string_view version);

}  // namespace ovra
