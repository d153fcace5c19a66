// Version texts, compared as the update checks compare them.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "Core/Version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const ovra::Version version(text);
        static_cast<void>(version < ovra::Version("2.3.3"));
    } catch (const std::exception&) {
    }
    return 0;
}
