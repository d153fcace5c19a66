#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovra::test {

// One stored (uncompressed) member; `mode` is the Unix file type and permissions kept in the archive.
// `madeOn` is the "version made by" system (3 Unix); other systems keep MS-DOS attributes instead.
// `listedSize`, when set, is the uncompressed size the central directory claims instead of the real one.
struct ZipEntry {
    std::string name;
    std::string content;
    uint32_t mode = 0100644;
    uint8_t madeOn = 3;
    std::optional<uint32_t> listedSize = std::nullopt;
};

inline constexpr uint8_t madeOnFat = 0;
inline constexpr uint8_t madeOnNtfs = 11;

inline constexpr uint32_t zipFolder = 040755;
inline constexpr uint32_t zipSymlink = 0120777;

// The bytes of a ZIP archive holding exactly `entries`, names as given (no checks), for archives the
// zip tool refuses to make.
std::string zipBytes(const std::vector<ZipEntry>& entries);
void writeZip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries);

}  // namespace ovra::test
