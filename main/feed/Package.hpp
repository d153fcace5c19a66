#pragma once

#include <cstddef>
#include <string>

#include "feed/Release.hpp"

namespace ovra {

inline constexpr const char* compatID = "local.ovra.compat.panel";

// The output bound of every listing of a plug-in package. zipinfo -l spends about 66 bytes per entry, so a
// 60,000-byte bound would refuse every plug-in of more than ~900 files; this one allows the same bytes per
// entry as the assistant archive's.
inline constexpr size_t pluginListingLimit = 1258291;

// Throws unless the file at `package` is a regular file of exactly the release's size and digest whose
// manifest declares the release's identity, version and Photoshop range.
void verifyPackage(const std::string& package, const Release& release);

// Throws unless the archive's listing is safe to unpack: relative names without dot components,
// backslashes, colons, control characters or case-insensitive twins; regular files and folders only;
// entry count and total size within the plug-in (or, with `helper`, the assistant archive) limits.
void inspectArchive(const std::string& archive, bool helper = false);

}  // namespace ovra
