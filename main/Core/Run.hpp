#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovra {

// The outcome of one finished child process.
struct CommandResult {
    int32_t code = 0;    // exit code, or the number of the signal that ended it
    std::string output;  // standard output and error interleaved, UTF-8 with invalid bytes as U+FFFD
};

// Runs `executable` (an absolute path, no shell) with `arguments`, standard input from the null device.
// A non-zero exit is returned, not thrown. Throws AssistantError "操作超时。请打开 Creative Cloud，确认
// Adobe 账号状态后重试。" when the child outlives `timeout` seconds (it is sent SIGTERM, then SIGKILL
// 3 s later), "操作输出超过允许范围" for more than `outputLimit` bytes of output, and the system's error
// when the child cannot be started. The private working folder is always removed.
CommandResult run(const std::string& executable, const std::vector<std::string>& arguments, double timeout = 30,
                  size_t outputLimit = 65536);

}  // namespace ovra
