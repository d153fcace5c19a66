#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace ovra::platform {

struct RunningApplication {
    pid_t pid = 0;
    std::string bundleIdentifier;  // empty when the bundle names none
    std::string bundlePath;
    std::string executablePath;
};

// The applications of the current user's session: the processes that run a bundle's executable.
std::vector<RunningApplication> runningApplications();

}  // namespace ovra::platform
