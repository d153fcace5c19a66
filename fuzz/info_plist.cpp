// An application's Info.plist, XML or binary, read as the bundle and Photoshop discovery read it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "Core/JsonValues.hpp"
#include "Core/Version.hpp"
#include "platform/Bundle.hpp"
#include "platform/PropertyList.hpp"

// Parses the input as a property list, wraps it in a bundle and runs the readers of identifier,
// executable path and version on it. A std::exception from a step skips the remaining ones and
// counts as a normal refusal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const ovra::Json info =
            ovra::platform::parsePropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
        // The root may be an array or a plain value; the bundle then gets an empty object instead.
        const ovra::platform::Bundle bundle{"/Applications/Adobe Photoshop 2024/Adobe Photoshop 2024.app",
                                            info.is_object() ? info : ovra::Json::object()};
        static_cast<void>(bundle.identifier());
        static_cast<void>(bundle.executablePath());
        // With the default handler, invalid UTF-8 would throw here and the version would never be
        // read.
        static_cast<void>(info.dump(-1, ' ', false, ovra::Json::error_handler_t::replace));
        const ovra::Version version(ovra::text(bundle.info, "CFBundleShortVersionString"));
    } catch (const std::exception&) {
    }
    return 0;
}
