#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/Defaults.hpp"

namespace ovra {

// What every mode may read: the full argument list (executable first) and the standard user defaults.
struct Process {
    std::vector<std::string> args;
    platform::Defaults settings;
};

// Runs the first mode whose flag appears anywhere in `process.args`, in the fixed order of the
// command-line modes, and returns the exit status; nothing when no mode flag is given (the windowed
// application runs then). Results go to `out`, failures to `err`.
std::optional<int> dispatch(Process& process, std::ostream& out, std::ostream& err);

}  // namespace ovra
