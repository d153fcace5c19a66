#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/Engine.hpp"
#include "health/PluginCopy.hpp"

namespace ovra {

// The verified package of `version` of the plug-in `pluginID` that `engine` has at hand, shipped or
// downloaded; nothing when neither is that version or verifies.
std::optional<ReleasePackage> packageOfVersion(Engine& engine, const std::string& pluginID,
                                               const std::string& version);

// Compares the files of `copy` with its installed-file record or, without one, with the verified package
// of its version: files missing, changed or added, and links (reported, never followed). A copy with
// neither is "unverified", never "intact". Hashes every file it must; `progress` is told the fraction
// done. Runs on a worker; throws when the copy or a package cannot be read.
CopyCheck verifyCopy(const PluginCopy& copy, const HealthPlaces& places = {},
                     const std::function<void(double fraction)>& progress = {});

}  // namespace ovra
