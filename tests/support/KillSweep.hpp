#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::test {

using SteadyClock = std::chrono::steady_clock;

// Tells the run which step its work has reached.
using StepReport = std::function<void(std::string_view step)>;

// What became of one run of a piece of work in a child process.
struct KilledRun {
    bool killed = false;             // ended by a signal rather than by itself
    int status = 0;                  // its exit status when it ended by itself (1: the work threw)
    std::vector<std::string> steps;  // the steps it reported, in order
    SteadyClock::duration took{};    // from its first step to its end, when it ended by itself
    std::string failure;             // what the work threw, or that the child hung
};

// Runs `work` in a forked child that leads a process group of its own. The child kills itself at the step
// named `killAt`; otherwise the whole group is killed `delay` after the child's first step (timed from there,
// so that a slow fork on a loaded machine does not eat the delay), or never. The child is reaped, and so are
// tools of it orphaned to this process when it is a subreaper.
KilledRun runKilled(const std::function<void(const StepReport& reached)>& work,
                    std::optional<std::chrono::microseconds> delay, std::string_view killAt = {});

// The last step a run reported, "" when it reported none.
std::string lastStep(const KilledRun& run);

// Where the randomly timed kills of a sweep landed: how many after each step, and how many runs had
// "finished" before their kill came.
class Landings {
  public:
    void add(const KilledRun& run);
    // Whether the kills met the work in at least `stretches` different stretches between its `steps` (in
    // order), before `pivot` (the step from which the outcome changes) and after it, not counting the last
    // step's: so that a sweep whose delays all fell outside the work cannot pass for one.
    bool spread(const std::vector<std::string>& steps, const std::string& pivot, size_t stretches) const;
    // The kills that met the work before its last step.
    int inside(const std::vector<std::string>& steps) const;
    std::string describe() const;

  private:
    std::map<std::string, int> counts_;
};

// Delays at which to kill a piece of work between its first step and its end: drawn evenly over a fifth more
// than the median of its recent unkilled durations, so that a spike of load neither stretches nor shrinks the
// sweep for long.
class KillDelays {
  public:
    explicit KillDelays(unsigned seed) : random_(seed) {}

    // The duration of a run that was not killed.
    void measured(SteadyClock::duration took);
    std::chrono::microseconds median() const;
    std::chrono::microseconds next();

  private:
    std::deque<SteadyClock::duration> recent_;
    std::mt19937 random_;
};

}  // namespace ovra::test
