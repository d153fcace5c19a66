#pragma once

#include <filesystem>
#include <string>

namespace ovra::bench {

// A Photoshop bundle of `version` at `bundle` (…/Adobe Photoshop 2025.app) as discovery reads it: its
// Info.plist, a real executable (a copy of sleep) and the plug-in folder beside the bundle, ready for the
// modern branch (its Ovra folder exists and is ours).
void writeSamplePhotoshop(const std::filesystem::path& bundle, const std::string& version);

}  // namespace ovra::bench
