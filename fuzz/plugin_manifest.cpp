// An installed plug-in's manifest: the compatibility panel's CSXS/manifest.xml and the modern plug-in's
// manifest.json, as the installed version is read from them.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "Core/Version.hpp"
#include "engine/InstallFolder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const ovra::Version version(ovra::compatibilityVersion(bytes));
    } catch (const std::exception&) {
    }
    try {
        const ovra::Version version(ovra::modernVersion(bytes));
    } catch (const std::exception&) {
    }
    return 0;
}
