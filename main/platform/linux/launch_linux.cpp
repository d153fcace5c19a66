/*
 * Starts a bundle's executable detached from this process and returns its process id, or throws
 * when it could not be started. launchApplication forks twice: the middle child opens a session,
 * forks the grandchild, reports its id through one pipe and exits, so the grandchild is never ours
 * to reap. A second pipe brings the errno of a failed exec; its end without data means that the
 * exec succeeded.
 */
#include "platform/Launch.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Bundle.hpp"
#include "platform/UniqueFd.hpp"

extern char** environ;

namespace ovra::platform {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int ends[2];
    // Close-on-exec is set as the pipe is made, so a program started by another thread at that
    // moment does not keep an end open.
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Reads exactly `size` bytes unless the other side closes first; the count read.
size_t readFully(int fd, void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(fd, static_cast<char*>(buffer) + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void writeAll(int fd, const void* data, size_t size) {
    while (size > 0) {
        ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        data = static_cast<const char*>(data) + put;
        size -= static_cast<size_t>(put);
    }
}

// The grandchild: a session of its own, the null device for standard streams, no descriptor of ours but the
// error pipe (which closes on exec), default signal handling. Only async-signal-safe calls from here on.
[[noreturn]] void execDetached(const char* executable, char* const* argv, int errorFd) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    // The error pipe has to survive this loop, or a failed exec could not be reported.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != errorFd) ::close(fd);
    // Blocked and ignored signals pass through an exec, so both are reset here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number = 1; number < NSIG; ++number) ::signal(number, SIG_DFL);
    execve(executable, argv, environ);
    int error = errno;
    writeAll(errorFd, &error, sizeof error);
    // Unlike exit, _exit runs no exit handlers and flushes no buffers copied from the parent.
    _exit(127);
}

}  // namespace

pid_t launchApplication(const std::string& bundle, const std::vector<std::string>& arguments) {
    auto opened = openBundle(bundle);
    auto executable = opened ? opened->executablePath() : std::nullopt;
    if (!executable) throw std::system_error(ENOEXEC, std::generic_category(), bundle);

    std::vector<std::string> words{*executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // Built before the fork, because allocating memory in the child of a threaded process can
    // deadlock. The pointers lead into `words`, which must not change afterwards.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    Pipe grandchild = makePipe();  // carries the grandchild's process id
    Pipe failure = makePipe();     // carries errno of a failed exec; closes on a successful one
    pid_t child = fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
        // The grandchild joins this session without leading it, so it has no controlling terminal
        // and does not gain one by opening a terminal.
        setsid();
        pid_t detached = fork();
        if (detached == 0) execDetached(executable->c_str(), argv.data(), failure.write.get());
        writeAll(grandchild.write.get(), &detached, sizeof detached);
        _exit(detached < 0 ? 1 : 0);
    }
    // Our own write ends must be closed before reading; otherwise the reads below would never see
    // the end of the pipe.
    grandchild.write.reset();
    failure.write.reset();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t detached = -1;
    // A failed second fork sends -1, which is refused here like a missing id.
    if (readFully(grandchild.read.get(), &detached, sizeof detached) != sizeof detached || detached <= 0)
        throw std::system_error(EAGAIN, std::generic_category(), "fork");
    int error = 0;
    // Waits until the exec has succeeded or failed. A whole int is the errno; no bytes mean that
    // the exec closed the pipe.
    if (readFully(failure.read.get(), &error, sizeof error) == sizeof error)
        throw std::system_error(error, std::generic_category(), *executable);
    return detached;
}

}  // namespace ovra::platform
