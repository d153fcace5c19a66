// Archive listings as `unzip -Z1` and `zipinfo -l` print them, after the output repair every tool run gets.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "Core/Utf8.hpp"
#include "feed/Package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string listing =
        ovra::repairedUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        ovra::checkListedNames(listing);
    } catch (const std::exception&) {
    }
    for (const ovra::ArchiveLimits& limits : {ovra::pluginArchiveLimits, ovra::helperArchiveLimits}) {
        try {
            ovra::checkListedEntries(listing, limits);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
