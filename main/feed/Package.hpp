#pragma once

#include <string>

#include "feed/Release.hpp"

namespace ovra {

inline constexpr const char* compatID = "local.ovra.compat.panel";

// Throws unless the file at `package` is a regular file of exactly the release's size and digest whose
// manifest declares the release's identity, version and Photoshop range.
void verifyPackage(const std::string& package, const Release& release);

// Throws unless the archive's listing is safe to unpack: relative names without dot components,
// backslashes, colons, control characters or case-insensitive twins; regular files and folders only;
// entry count and total size within the plug-in (or, with `helper`, the assistant archive) limits.
void inspectArchive(const std::string& archive, bool helper = false);

}  // namespace ovra
