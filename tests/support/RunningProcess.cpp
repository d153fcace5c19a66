/*
 * Starts a child process with its output sent to the null device, and ends it with SIGKILL, using
 * a positive pid as the mark that one is still running.
 */
#include "tests/support/RunningProcess.hpp"

#include <csignal>

#include <fcntl.h>

#include "platform/ChildProcess.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra::test {

RunningProcess::RunningProcess(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments) {
    const UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    pid_ = platform::spawnChild(executable.string(), arguments, sink.get());
}

void RunningProcess::stop() {
    // To kill(), pid 0 means the caller's own process group and -1 nearly every process, so
    // neither may get through.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    platform::reapChild(pid_);
    pid_ = -1;
}

}  // namespace ovra::test
