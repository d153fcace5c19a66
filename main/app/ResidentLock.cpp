/*
 * Holds an advisory file lock that marks one resident process. open must succeed before tryLock
 * can, and the lock lasts until unlock, close or the end of the descriptor.
 */
#include "app/ResidentLock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovra {

bool ResidentLock::open(const std::string& folder) {
    // Reopening gives up any lock held before, even if the new open fails.
    close();
    const std::string path = folder + "/" + residentLockName;
    int descriptor;
    do {
        // A symbolic link at this path makes the open fail, and programs started later do not
        // inherit the descriptor.
        descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return false;
    // Owns the descriptor from here on, so the refusal below also closes it.
    UniqueFd file(descriptor);
    // Root may open anyone's file; a lock file of another user would tie this user's assistant to theirs.
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid())
        return false;
    fd_ = std::move(file);
    return true;
}

bool ResidentLock::tryLock() {
    if (!fd_) return false;
    int result;
    do {
        // Does not wait: if another holder has the lock, the call fails at once and held_ becomes
        // false.
        result = flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    held_ = result == 0;
    return held_;
}

void ResidentLock::unlock() {
    if (held_ && fd_) flock(fd_.get(), LOCK_UN);
    held_ = false;
}

void ResidentLock::close() {
    unlock();
    fd_.reset();
}

}  // namespace ovra
