#pragma once

#include <string>

namespace ovra::platform {

// The absolute path of the running program's executable.
std::string runningExecutablePath();

}  // namespace ovra::platform
