/*
 * Starts child processes and collects their exit codes, with or without a time limit. The process
 * id from spawnChild must be reaped once, by awaitChild or reapChild; waiting again for a reaped
 * child makes waitpid fail, which throws. An empty result of awaitChild means that the child still
 * runs and still has to be reaped. The wait uses a process descriptor where the kernel grants one
 * and short polling steps otherwise.
 */
#include "platform/ChildProcess.hpp"

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/UniqueFd.hpp"

extern char** environ;

namespace ovra::platform {
namespace {

constexpr auto pollStep = std::chrono::milliseconds(10);

int terminationCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A signal number comes back as a plain code: a child killed by SIGKILL gives 9, just like one
    // that exits with 9.
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return status;
}

// WNOHANG makes waitpid return 0 while the child runs, which becomes the empty result. A code
// means that the child has been reaped here.
std::optional<int> reapIfEnded(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid) return terminationCode(status);
    if (got < 0) throw std::system_error(errno, std::generic_category(), "waitpid");
    return std::nullopt;
}

// Where pidfd_open is forbidden (seccomp sandboxes, old kernels) the child is looked at in short steps.
std::optional<int> pollChild(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The child is looked at before the clock, so one that ended during the last sleep still
        // gives its code.
        if (auto code = reapIfEnded(pid)) return code;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        // The last sleep is cut to the time left: 4 ms before the deadline it lasts 4 ms, not 10.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, pollStep));
    }
}

// Ties the two spawn structures to a scope, so they are released also when spawnChild throws. A
// copy would destroy them twice.
struct SpawnAttributes {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    SpawnAttributes() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

pid_t spawnChild(const std::string& executable, const std::vector<std::string>& arguments, int outputFd) {
    SpawnAttributes spawn;
    // A child must not inherit our blocked or ignored signals (libraries ignore SIGPIPE, threads block some).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &all);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 stay open across the exec even when outputFd itself is marked
    // close-on-exec.
    posix_spawn_file_actions_adddup2(&spawn.actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, outputFd, STDERR_FILENO);

    std::vector<char*> argv;
    // Two more than the arguments: the executable as argv[0] and the closing null pointer. The
    // entries point into the caller's strings, which outlive the spawn call.
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int error =
        posix_spawn(&pid, executable.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
    if (error != 0) throw std::system_error(error, std::generic_category(), executable);
    return pid;
}

std::optional<int> awaitChild(pid_t pid, std::chrono::milliseconds limit) {
    // A child that has already ended is reported even with a limit of zero.
    if (auto code = reapIfEnded(pid)) return code;
    auto deadline = std::chrono::steady_clock::now() + limit;
    UniqueFd descriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!descriptor) return pollChild(pid, deadline);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // A process descriptor becomes readable when its process ends.
        pollfd entry{descriptor.get(), POLLIN, 0};
        // A negative timeout would make poll wait without end, so a deadline already passed counts
        // as 0.
        int ready = poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (auto code = reapIfEnded(pid)) return code;
        // `left` was taken before the poll: with 250 ms left, a poll that times out goes round
        // once more, finds nothing left and stops there. The child is checked first each time, so
        // an end at the last moment is not lost.
        if (ready <= 0 && left.count() <= 0) break;
    }
    return std::nullopt;
}

int reapChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    return terminationCode(status);
}

}  // namespace ovra::platform
