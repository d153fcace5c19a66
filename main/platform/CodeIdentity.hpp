#pragma once

#include <string>

#include <sys/types.h>

namespace ovra::platform {

// Whether the process `pid` still runs.
bool processRunning(pid_t pid);

// Whether the running process `pid` is exactly the code of `bundle`'s executable (not, say, an older build
// still running after the files were replaced). False when either cannot be read.
bool processMatchesBundle(pid_t pid, const std::string& bundle);

}  // namespace ovra::platform
