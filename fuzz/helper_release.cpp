// The assistant release record behind a valid signature: decoding and every field rule.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "selfupdate/MacHelperRelease.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        ovra::macHelperReleaseOf(std::string_view(reinterpret_cast<const char*>(data), size),
                                 "https://service.ovra.test");
    } catch (const std::exception&) {
    }
    return 0;
}
