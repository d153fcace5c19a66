#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace ovra::platform {

// Starts a new instance of the application bundle at `bundle` with `arguments`, detached from this process
// (its own session, not our child), and returns its process id once it runs the bundle's executable.
// Throws std::system_error when the bundle names no executable or it cannot be started.
pid_t launchApplication(const std::string& bundle, const std::vector<std::string>& arguments = {});

}  // namespace ovra::platform
