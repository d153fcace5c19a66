// The release record behind a valid signature: decoding and every field rule of the branch.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "Core/JsonValues.hpp"
#include "TestBranch.hpp"
#include "feed/ReleaseFeed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ovra::Configuration branch = ovra::fuzz::testBranch();
    try {
        // As signedReleasePayload decodes the payload once its signature holds.
        const auto release =
            ovra::parseJson(std::string_view(reinterpret_cast<const char*>(data), size)).get<ovra::Release>();
        ovra::checkReleaseFields(release, branch);
    } catch (const std::exception&) {
    }
    return 0;
}
