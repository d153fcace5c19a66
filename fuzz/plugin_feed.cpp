// The signed plug-in feed as fetched: envelope, base64, signature, release record, field rules.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "TestBranch.hpp"
#include "feed/ReleaseFeed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ovra::Configuration branch = ovra::fuzz::testBranch();
    try {
        ovra::verifyRelease(std::string_view(reinterpret_cast<const char*>(data), size), branch);
    } catch (const std::exception&) {
    }
    return 0;
}
