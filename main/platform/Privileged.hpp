#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ovra::platform {

// The outcome of running a program with administrator rights.
struct PrivilegedRun {
    bool started = false;  // false when the user refused the password dialog or the system refused the start
    std::string output;    // the program's standard output (its first 64 KiB; the rest is drained)
};

// Runs `executable` with `arguments` as the administrator after asking the user, and waits for it.
using PrivilegedRunner =
    std::function<PrivilegedRun(const std::string& executable, const std::vector<std::string>& arguments)>;

// The system's way: pkexec (its password dialog) for an ordinary user, a plain start when already root.
PrivilegedRunner systemPrivilegedRunner();

}  // namespace ovra::platform
