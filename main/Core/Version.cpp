/*
 * Parses strict three-part version text into integers in one left-to-right scan, so that versions
 * compare by number: 1.10.0 ranks above 1.9.0.
 */
#include "Core/Version.hpp"

#include "Core/AssistantError.hpp"

namespace ovra {
namespace {

// One component: "0", or 1-6 digits without a leading zero. Returns the end of it, or nothing.
const char* component(const char* at, const char* end, int64_t& value) {
    if (at == end || *at < '0' || *at > '9') return nullptr;
    // Stopping after the zero rejects "01": the constructor then finds "1" where it needs a dot or
    // the end.
    if (*at == '0') {
        value = 0;
        return at + 1;
    }
    value = 0;
    const char* start = at;
    while (at != end && *at >= '0' && *at <= '9') {
        // A seventh digit fails, so a value never exceeds 999999 and cannot overflow.
        if (at - start == 6) return nullptr;
        value = value * 10 + (*at - '0');
        ++at;
    }
    return at;
}

}  // namespace

Version::Version(std::string_view text) {
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (int index = 0; index < 3; ++index) {
        if (index > 0) {
            if (at == end || *at != '.') throw AssistantError("版本号格式无效");
            ++at;
        }
        int64_t value = 0;
        at = component(at, end, value);
        if (at == nullptr) throw AssistantError("版本号格式无效");
        parts_.push_back(value);
    }
    // Catches leftovers such as a fourth component or the suffix in "1.2.3-beta".
    if (at != end) throw AssistantError("版本号格式无效");
}

}  // namespace ovra
