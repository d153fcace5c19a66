/*
 * Tells whether a process still runs and whether it runs the executable of a given bundle.
 * processMatchesBundle reads /proc/<pid>/exe, which leads to the file the process is running even
 * after its path was replaced or deleted, and compares it byte by byte with the bundle's present
 * executable. Whatever cannot be read counts as not running or not matching.
 */
#include "platform/CodeIdentity.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>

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
    // A read error ends the loop too; only two streams that both reached their end are equal.
    return left.eof() && right.eof();
}

}  // namespace

// An ended process stays until its parent reaps it; it no longer runs anything.
bool processRunning(pid_t pid) {
    // Signal 0 sends nothing and only checks that the process exists; EPERM means that it does,
    // under another user. Zero and negative numbers would address process groups.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name in parentheses may itself contain ")", so the last one counts: in "42 (a)
    // b) S 1" it is at 8 and the state letter at 10.
    const size_t name = line.rfind(')');
    return name == std::string::npos || name + 2 >= line.size() ||
           (line[name + 2] != 'Z' && line[name + 2] != 'X');
}

bool processMatchesBundle(pid_t pid, const std::string& bundle) {
    std::optional<Bundle> opened = openBundle(bundle);
    std::optional<std::string> executable = opened ? opened->executablePath() : std::nullopt;
    return executable && sameContent("/proc/" + std::to_string(pid) + "/exe", *executable);
}

}  // namespace ovra::platform
