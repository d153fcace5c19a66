#include "platform/SelfLocation.hpp"

#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace ovra::platform {

std::string runningExecutablePath() {
    std::string path(4096, '\0');
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) throw std::system_error(errno, std::generic_category(), "/proc/self/exe");
    path.resize(static_cast<size_t>(length));
    return path;
}

}  // namespace ovra::platform
