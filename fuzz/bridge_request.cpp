// A request file written by the plug-in into the bridge folder: its bytes as readBridge takes them, then
// the update-request and companion-request rules of both branches.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "bridge/BridgeFiles.hpp"
#include "bridge/BridgeRequests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // readBridge refuses larger files unread.
    if (size > 4096) return 0;
    try {
        const ovra::Json request =
            ovra::bridgeContent(std::string_view(reinterpret_cast<const char*>(data), size));
        // The request's own time, so that the time window lets the other rules be reached.
        const double now = ovra::number(request, "time");
        for (const char* branch : {"modern", "compatibility"}) {
            ovra::validUpdateRequest(request, branch, now);
            try {
                ovra::validateCompanion(request, branch, now);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
