#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ovra::platform {

// Starts `executable` (no search of PATH) with standard input from the null device and
// standard output and error both on `outputFd`. Throws std::system_error when it cannot start.
pid_t spawnChild(const std::string& executable, const std::vector<std::string>& arguments, int outputFd);

// The child's termination status (exit code, or the number of the signal that ended it), once it has
// ended and been reaped; nothing when it is still running after `limit`.
std::optional<int> awaitChild(pid_t pid, std::chrono::milliseconds limit);

// Waits without a limit.
int reapChild(pid_t pid);

}  // namespace ovra::platform
