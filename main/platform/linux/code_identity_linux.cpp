#include "platform/CodeIdentity.hpp"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <fstream>

#include <sys/stat.h>

#include "platform/Bundle.hpp"

namespace ovra::platform {
namespace {

// Two files have the same content; the executable is compared whole, as the code-directory hash covers it.
bool sameContent(const std::string& first, const std::string& second) {
    struct stat one {};
    struct stat other {};
    if (::stat(first.c_str(), &one) != 0 || ::stat(second.c_str(), &other) != 0 || one.st_size != other.st_size)
        return false;
    std::ifstream left(first, std::ios::binary);
    std::ifstream right(second, std::ios::binary);
    if (!left || !right) return false;
    char leftBlock[65536];
    char rightBlock[65536];
    while (left && right) {
        left.read(leftBlock, sizeof leftBlock);
        right.read(rightBlock, sizeof rightBlock);
        if (left.gcount() != right.gcount() ||
            !std::equal(leftBlock, leftBlock + left.gcount(), rightBlock))
            return false;
    }
    return left.eof() && right.eof();
}

}  // namespace

bool processRunning(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool processMatchesBundle(pid_t pid, const std::string& bundle) {
    std::optional<Bundle> opened = openBundle(bundle);
    std::optional<std::string> executable = opened ? opened->executablePath() : std::nullopt;
    return executable && sameContent("/proc/" + std::to_string(pid) + "/exe", *executable);
}

}  // namespace ovra::platform
