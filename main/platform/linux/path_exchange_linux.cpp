/*
 * Renames through renameat2, whose flags make each operation one atomic step. exchangePaths needs
 * both paths to exist; renameWithoutReplacing fails with EEXIST when the target does. Failures
 * throw, also where the file system lacks the flag.
 */
#include "platform/PathExchange.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>

namespace ovra::platform {
namespace {

void renameFlagged(const std::string& from, const std::string& to, unsigned int flags) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0)
        throw std::system_error(errno, std::generic_category(), from + " -> " + to);
}

}  // namespace

void exchangePaths(const std::string& first, const std::string& second) {
    renameFlagged(first, second, RENAME_EXCHANGE);
}

void renameWithoutReplacing(const std::string& from, const std::string& to) {
    renameFlagged(from, to, RENAME_NOREPLACE);
}

}  // namespace ovra::platform
