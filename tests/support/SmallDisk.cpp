/*
 * Gives tests a file system of a chosen size and a way to use it up. onSmallDisk mounts a tmpfs in
 * a worker thread's own mount namespace, runs the scenario there and waits for it, handing back a
 * refusal as text and the scenario's exception as an exception. DiskFiller appends to one file
 * until no space is left and can shorten that file to leave a known amount free.
 */
#include "tests/support/SmallDisk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace ovra::test {

std::optional<std::string> onSmallDisk(const std::filesystem::path& folder, size_t bytes,
                                       const std::function<void()>& scenario) {
    if (::geteuid() != 0) return "mounting a small disk needs root";
    // The worker writes these two and the caller reads them after join(), so they need no lock.
    std::optional<std::string> refused;
    std::exception_ptr failure;
    std::thread worker([&] {
        // The new namespace belongs to this thread alone; the mounts it copies are made private first, so
        // nothing mounted here reaches the rest of the system.
        if (::unshare(CLONE_NEWNS) != 0) {
            refused = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            refused = std::string("mounts cannot be made private: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            refused = std::string("tmpfs refused: ") + std::strerror(errno);
            return;
        }
        try {
            scenario();
        } catch (...) {
            // An exception that left the thread function would end the whole process, so it is
            // carried over and thrown again in the caller's thread.
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return refused;
}

void DiskFiller::fill(size_t room) {
    const int file = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file < 0) throw std::system_error(errno, std::generic_category(), file_.string());
    const std::string chunk(65536, 'f');
    int error = 0;
    for (;;) {
        const ssize_t written = ::write(file, chunk.data(), chunk.size());
        // A short write counts as progress; the next call then reports the full disk.
        if (written > 0 || (written < 0 && errno == EINTR)) continue;
        error = written < 0 ? errno : ENOSPC;
        break;
    }
    const off_t size = ::lseek(file, 0, SEEK_END);
    // With a filler of 1,000,000 bytes and a room of 4096, the file is cut to 995,904 bytes. A
    // room larger than the file empties it.
    if (error == ENOSPC && room > 0 &&
        ::ftruncate(file, std::max<off_t>(0, size - static_cast<off_t>(room))) != 0)
        error = errno;
    ::close(file);
    // ENOSPC is the expected end; another error, from writing or from shortening, is thrown.
    if (error != ENOSPC) throw std::system_error(error, std::generic_category(), file_.string());
}

void DiskFiller::release() {
    ::unlink(file_.c_str());
}

}  // namespace ovra::test
