#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Core/Photoshop.hpp"

namespace ovra::test {

// A process of `executable` (its output to the null device), killed and reaped when the object goes, so an
// exception or a failed assertion never leaves it running into the next test.
class RunningProcess {
  public:
    RunningProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments);
    ~RunningProcess() { stop(); }
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Kills and reaps it now; nothing happens once it is stopped.
    void stop();

  private:
    pid_t pid_ = -1;
};

// The executable of the Photoshop bundle at `bundle` (it sleeps a minute), running while the object lives.
class RunningPhotoshop : public RunningProcess {
  public:
    explicit RunningPhotoshop(const std::filesystem::path& bundle)
        : RunningProcess(bundle / "Contents/MacOS/Photoshop", {"60"}) {}
    explicit RunningPhotoshop(const Photoshop& photoshop)
        : RunningPhotoshop(std::filesystem::path(photoshop.path)) {}
};

}  // namespace ovra::test
