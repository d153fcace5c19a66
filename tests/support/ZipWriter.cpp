/*
 * Builds a ZIP archive in memory, byte by byte. For each entry, zipBytes appends a local header,
 * the name and the content to the archive, and collects a matching record in a separate directory
 * string. That directory and the end record follow once all entries are written, because they hold
 * offsets and counts known only then. All numbers go through put16 and put32, which fix the byte
 * order.
 */
#include "tests/support/ZipWriter.hpp"

#include <array>

#include "tests/support/TemporaryHome.hpp"

namespace ovra::test {
namespace {

// The CRC-32 that ZIP uses, taken a byte at a time through a table built on the first call.
uint32_t crc32(const std::string& bytes) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> values{};
        for (uint32_t index = 0; index < 256; ++index) {
            uint32_t value = index;
            for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
            values[index] = value;
        }
        return values;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// Low half first, so the archive is little-endian on any machine: 0x04034b50 becomes the bytes 50
// 4b 03 04, which start with "PK".
void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

uint32_t dosAttributes(uint32_t mode) {
    constexpr uint32_t folder = 0x10;
    constexpr uint32_t archived = 0x20;
    // Only the file type bits count: 040755 gives the folder attribute, while 0100644 and a
    // symbolic link both give the archive one.
    return (mode & 0170000) == 040000 ? folder : archived;
}

}  // namespace

std::string zipBytes(const std::vector<ZipEntry>& entries) {
    constexpr uint32_t utf8Names = 0x0800;
    std::string archive;
    std::string directory;
    for (const auto& entry : entries) {
        // Taken before the header is appended, since the directory record must point at the
        // header's first byte.
        auto offset = static_cast<uint32_t>(archive.size());
        uint32_t crc = crc32(entry.content);
        auto size = static_cast<uint32_t>(entry.content.size());
        auto nameLength = static_cast<uint32_t>(entry.name.size());
        put32(archive, 0x04034b50);
        put16(archive, 20);
        put16(archive, utf8Names);
        put16(archive, 0);     // stored
        put16(archive, 0);     // time
        put16(archive, 0x21);  // 1980-01-01
        put32(archive, crc);
        // Compressed and uncompressed size, equal because the content is stored as it is.
        put32(archive, size);
        put32(archive, size);
        put16(archive, nameLength);
        put16(archive, 0);
        archive += entry.name + entry.content;

        put32(directory, 0x02014b50);
        // The system goes in the high byte and format version 2.0 in the low one: Unix gives 3 <<
        // 8 | 20 = 0x0314.
        put16(directory, static_cast<uint32_t>(entry.madeOn << 8) | 20);
        put16(directory, 20);
        put16(directory, utf8Names);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, crc);
        put32(directory, size);
        // Only this field can differ from the truth; the local header above keeps the real size.
        put32(directory, entry.listedSize.value_or(size));
        put16(directory, nameLength);
        put16(directory, 0);  // extra
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        // Unix keeps the mode in the upper 16 bits: 0100644 is 0x81A4 and becomes 0x81A40000.
        put32(directory, entry.madeOn == 3 ? entry.mode << 16 : dosAttributes(entry.mode));
        put32(directory, offset);
        directory += entry.name;
    }
    auto directoryOffset = static_cast<uint32_t>(archive.size());
    archive += directory;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    // Entries on this disk, then entries in total; the same number in an archive of one part.
    put16(archive, static_cast<uint32_t>(entries.size()));
    put16(archive, static_cast<uint32_t>(entries.size()));
    put32(archive, static_cast<uint32_t>(directory.size()));
    put32(archive, directoryOffset);
    put16(archive, 0);
    return archive;
}

void writeZip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries) {
    writeFile(archive, zipBytes(entries));
}

}  // namespace ovra::test
