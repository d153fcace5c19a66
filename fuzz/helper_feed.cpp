// The signed assistant feed as fetched: envelope, base64, signature, release record, field rules.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "selfupdate/MacHelperRelease.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        ovra::verifyMacHelperFeed(std::string_view(reinterpret_cast<const char*>(data), size),
                                  OVRA_FUZZ_PUBLIC_KEY, "https://service.ovra.test");
    } catch (const std::exception&) {
    }
    return 0;
}
