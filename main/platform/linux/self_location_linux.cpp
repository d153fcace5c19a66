/*
 * Finds the running executable through the /proc/self/exe link and works out its bundle from that
 * path alone.
 */
#include "platform/SelfLocation.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace ovra::platform {

std::string runningExecutablePath() {
    std::string path(4096, '\0');
    // readlink adds no terminating zero; its result sets the string's length.
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) throw std::system_error(errno, std::generic_category(), "/proc/self/exe");
    path.resize(static_cast<size_t>(length));
    return path;
}

std::optional<std::string> runningBundlePath() {
    const std::string executable = runningExecutablePath();
    constexpr std::string_view marker = ".app/Contents/MacOS/";
    auto position = executable.rfind(marker);
    if (position == std::string::npos || executable.find('/', position + marker.size()) != std::string::npos)
        return std::nullopt;
    // The 4 keeps ".app": "/opt/A.app/Contents/MacOS/a" gives "/opt/A.app".
    return executable.substr(0, position + 4);
}

}  // namespace ovra::platform
