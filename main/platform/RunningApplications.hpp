#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace ovra::platform {

struct RunningApplication {
    pid_t pid = 0;
    std::string bundleIdentifier;  // empty when the process belongs to no bundle or the bundle names none
    std::string bundlePath;        // empty when the process belongs to no bundle
    std::string executablePath;
};

// The applications of the current user's session.
std::vector<RunningApplication> runningApplications();

}  // namespace ovra::platform
