/*
 * Builds small application bundles and Mach-O headers as test input. `makeBundle` writes the
 * property list through `propertyListBytes` and adds an executable that is copied, given as bytes
 * or a default script. `machOExecutable` joins bare headers that carry no code, enough for reading
 * architectures but not for running.
 */
#include "tests/support/Bundles.hpp"

#include <memory>
#include <stdexcept>

#include <plist/plist.h>

#include "platform/PropertyList.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra::test {

std::string propertyListBytes(const nlohmann::json& info, bool binary) {
    std::string xml = platform::xmlPropertyList(info);
    if (!binary) return xml;
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    // Frees the tree on the exception path too. If parsing fails, the root stays null and the
    // missing output below raises the error.
    std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    if (bytes == nullptr) throw std::runtime_error("binary property list failed");
    std::string result(bytes, length);
    free(bytes);
    return result;
}

namespace {

// Little-endian turns 0xFEEDFACF into CF FA ED FE; big-endian writes 0xCAFEBABE as CA FE BA BE.
void appendWord(std::string& bytes, uint32_t value, bool bigEndian) {
    for (int index = 0; index < 4; ++index) {
        int shift = bigEndian ? 24 - 8 * index : 8 * index;
        bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

std::string thinHeader(const std::string& architecture) {
    const bool intel = architecture == "x86_64";
    std::string header;
    appendWord(header, 0xFEEDFACF, false);                     // 64-bit Mach-O
    appendWord(header, intel ? 0x01000007 : 0x0100000C, false);  // CPU type
    appendWord(header, intel ? 3 : 0, false);                  // CPU subtype
    appendWord(header, 2, false);                              // executable
    // Four more words bring the header to 32 bytes, the slice size declared in the universal
    // table.
    for (int index = 0; index < 4; ++index) appendWord(header, 0, false);  // no load commands
    return header;
}

}  // namespace

std::string machOExecutable(const std::vector<std::string>& architectures) {
    if (architectures.size() == 1) return thinHeader(architectures.front());
    constexpr uint32_t alignment = 4096;
    std::string bytes;
    appendWord(bytes, 0xCAFEBABE, true);
    appendWord(bytes, static_cast<uint32_t>(architectures.size()), true);
    for (size_t index = 0; index < architectures.size(); ++index) {
        const bool intel = architectures[index] == "x86_64";
        appendWord(bytes, intel ? 0x01000007 : 0x0100000C, true);
        appendWord(bytes, intel ? 3 : 0, true);
        // Slice offsets are 4096, 8192 and so on; the 12 below is the alignment as a power of two.
        appendWord(bytes, static_cast<uint32_t>(alignment * (index + 1)), true);
        appendWord(bytes, 32, true);
        appendWord(bytes, 12, true);
    }
    for (const auto& architecture : architectures) {
        // Pads up to the declared offset. The reference matters, since the index comes from the
        // element's address. Two architectures end at 8192 + 32 = 8224 bytes.
        bytes.resize(alignment * (&architecture - architectures.data() + 1), '\0');
        bytes += thinHeader(architecture);
    }
    return bytes;
}

std::filesystem::path makeBundle(const std::filesystem::path& bundle, const BundleSpec& spec) {
    // Extra entries go in first, so the specification's own fields win over equal keys.
    nlohmann::json info = spec.extraInfo;
    info["CFBundleIdentifier"] = spec.identifier;
    info["CFBundleExecutable"] = spec.executable;
    if (spec.shortVersion) info["CFBundleShortVersionString"] = *spec.shortVersion;
    writeFile(bundle / "Contents/Info.plist", propertyListBytes(info, spec.binaryInfo));
    const auto executable = bundle / "Contents/MacOS" / spec.executable;
    using std::filesystem::perms;
    const perms mode = spec.executableBit ? perms::owner_all | perms::group_read | perms::group_exec
                                          : perms::owner_read | perms::owner_write;
    if (spec.executableSource.empty()) {
        writeFile(executable, spec.executableBytes.empty() ? "#!/bin/sh\nexit 0\n" : spec.executableBytes, mode);
    } else {
        std::filesystem::create_directories(executable.parent_path());
        std::filesystem::copy_file(spec.executableSource, executable, std::filesystem::copy_options::overwrite_existing);
        // Set after copying, so the source file's mode does not decide whether the result is
        // executable.
        std::filesystem::permissions(executable, mode);
    }
    return bundle;
}

}  // namespace ovra::test
