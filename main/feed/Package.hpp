#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "feed/Release.hpp"

namespace ovra {

inline constexpr const char* compatID = "local.ovra.compat.panel";

struct ArchiveLimits {
    size_t listing;  // bytes of tool output
    uint64_t entries;
    uint64_t total;  // bytes once unpacked
};

// zipinfo -l spends about 66 bytes per entry, so a 60,000-byte bound would refuse every plug-in of more
// than ~900 files; the listing bound allows the same bytes per entry as the assistant archive's.
inline constexpr ArchiveLimits pluginArchiveLimits{1258291, 3000, 209715200};
inline constexpr ArchiveLimits helperArchiveLimits{8388608, 20000, 1073741824};

// Throws unless the file at `package` is a regular file of exactly the release's size and digest whose
// manifest declares the release's identity, version and Photoshop range.
void verifyPackage(const std::string& package, const Release& release);

// Throws unless the archive's listing is safe to unpack: relative names without dot components,
// backslashes, colons, control characters or case-insensitive twins; regular files and folders only;
// entry count and total size within the plug-in (or, with `helper`, the assistant archive) limits.
void inspectArchive(const std::string& archive, bool helper = false);

// The two halves of that check on the tools' output (valid UTF-8): the names as `unzip -Z1` lists them,
// and the kinds and sizes as `zipinfo -l` lists them. Each throws its refusal.
void checkListedNames(std::string_view listing);
void checkListedEntries(std::string_view listing, const ArchiveLimits& limits);

}  // namespace ovra
