/*
 * Runs a program as root and returns its output. A process that is already root starts it
 * directly; any other goes through pkexec, which asks for authorisation. runPrivileged drains the
 * pipe to its end before it reaps the child, since a child blocked on a full pipe would never
 * exit.
 */
#include "platform/Privileged.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "platform/ChildProcess.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra::platform {
namespace {

constexpr size_t keptOutput = 64 * 1024;
// pkexec's statuses for a dismissed dialog and a refused authorisation.
constexpr int dialogDismissed = 126;
constexpr int notAuthorised = 127;

std::string drain(int descriptor) {
    std::string output;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        // Output past the limit is still read but dropped, so the child can go on writing. With
        // 65000 bytes kept, a block of 4096 adds only 536.
        if (output.size() < keptOutput)
            output.append(buffer, std::min(static_cast<size_t>(count), keptOutput - output.size()));
    }
    return output;
}

PrivilegedRun runPrivileged(const std::string& executable, const std::vector<std::string>& arguments) {
    const bool root = ::geteuid() == 0;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);
    std::vector<std::string> withTool;
    if (!root) withTool.push_back(executable);
    withTool.insert(withTool.end(), arguments.begin(), arguments.end());
    pid_t pid;
    try {
        pid = spawnChild(root ? executable : "/usr/bin/pkexec", withTool, writing.get());
    } catch (const std::system_error&) {
        return PrivilegedRun{false, {}};
    }
    // While this copy of the write end is open, drain would never see the end of the output.
    writing.reset();
    std::string output = drain(reading.get());
    int code = reapChild(pid);
    // For root these codes are the program's own. The other exit codes are not passed on, so
    // `true` does not mean that the program succeeded.
    if (!root && (code == dialogDismissed || code == notAuthorised)) return PrivilegedRun{false, {}};
    return PrivilegedRun{true, std::move(output)};
}

}  // namespace

PrivilegedRunner systemPrivilegedRunner() { return runPrivileged; }

}  // namespace ovra::platform
