#pragma once

#include <optional>
#include <string>

namespace ovra::platform {

// The absolute path of the running program's executable.
std::string runningExecutablePath();

// The application bundle (X.app) whose Contents/MacOS/ holds the running executable, if it runs from one.
std::optional<std::string> runningBundlePath();

}  // namespace ovra::platform
