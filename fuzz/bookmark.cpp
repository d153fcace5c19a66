// The bytes of a Desktop alias file, resolved to the path they point at.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "platform/Bookmark.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        ovra::platform::resolveBookmark(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
    }
    return 0;
}
