/*
 * Reads and replaces whole files through POSIX calls and splits paths by their last slash.
 * Descriptors are held by UniqueFd, so they are closed when an error is thrown. A replacement goes
 * through a temporary file and a rename; making the rename itself durable takes a separate
 * syncFolder call on the parent folder.
 */
#include "Core/Files.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/Uuid.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra {
namespace {

// Must be called right after the failing call, before anything else can change errno.
[[noreturn]] void throwErrno(const std::string& path) {
    throw std::system_error(errno, std::generic_category(), path);
}

}  // namespace

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". A closing slash counts as a separator:
// "/a/" gives "/a", and its last component is empty.
std::string parentFolder(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string readFileContents(const std::string& path, size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the type check
    // below then refuses it.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) throwErrno(path);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throwErrno(path);
    if (!S_ISREG(status.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path);
    if (static_cast<unsigned long long>(status.st_size) > limit)
        throw std::system_error(EFBIG, std::generic_category(), path);
    std::string bytes(static_cast<size_t>(status.st_size), '\0');
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throwErrno(path);
        // The size was taken once: a file that shrinks meanwhile gives a shorter result, and bytes
        // appended later are not read.
        if (count == 0) break;
        filled += static_cast<size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

void syncFolder(const std::string& folder) {
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory || ::fsync(directory.get()) != 0) throwErrno(folder);
}

void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, Flush flush) {
    // The temporary file lies in the target's folder because rename cannot cross file systems.
    const std::string temporary = parentFolder(path) + "/.ovra-" + newUUID() + ".tmp";
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throwErrno(temporary);
    try {
        size_t written = 0;
        while (written < bytes.size()) {
            ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
            if (count < 0) {
                if (errno == EINTR) continue;
                throwErrno(temporary);
            }
            written += static_cast<size_t>(count);
        }
        // Until here only the owner has access. fchmod sets the exact mode, which the umask would
        // have narrowed at creation.
        if (::fchmod(file.get(), mode) != 0) throwErrno(temporary);
        // Flushed before the rename, so that a crash cannot leave the new name on missing content.
        if (flush == Flush::toDisk && ::fsync(file.get()) != 0) throwErrno(temporary);
        file.reset();
        if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno(path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace ovra
