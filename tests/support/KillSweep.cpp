/*
 * Runs a piece of work in a forked child, kills it at a named step or after a delay, and collects
 * what it reported. The child writes text lines into a pipe; the parent waits for the first,
 * sleeps out the delay, kills the process group, reaps it and then reads the remaining lines.
 * Landings counts after which step the kills fell, and KillDelays derives the next random delay
 * from the durations of unkilled runs.
 */
#include "tests/support/KillSweep.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/UniqueFd.hpp"

namespace ovra::test {

namespace {

using namespace std::chrono_literals;

// The child's reports, one a line: "step NAME", "took NANOSECONDS" or "failed WHAT".
void report(int descriptor, std::string line) {
    // A line break inside an error text would split one report into two lines, and the parent
    // would drop the second as unknown.
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    for (size_t done = 0; done < line.size();) {
        const ssize_t wrote = ::write(descriptor, line.data() + done, line.size() - done);
        if (wrote <= 0) _exit(3);
        done += static_cast<size_t>(wrote);
    }
}

// Ends through _exit on each path, so the forked copy never runs the parent's exit handlers or
// flushes its stdio buffers a second time. The child and the parent both call setpgid: whichever
// runs first, the group exists before the parent signals it.
[[noreturn]] void runChild(const std::function<void(const StepReport&)>& work, std::string_view killAt,
                           int descriptor) {
    ::setpgid(0, 0);
    std::optional<SteadyClock::time_point> first;
    try {
        work([&](std::string_view step) {
            if (!first) first = SteadyClock::now();
            report(descriptor, "step " + std::string(step));
            // The step is written to the pipe before the signal, so the parent still finds it as
            // the last step of the killed run.
            if (!killAt.empty() && step == killAt) ::raise(SIGKILL);
        });
        const auto took = SteadyClock::now() - first.value_or(SteadyClock::now());
        report(descriptor, "took " + std::to_string(took.count()));
        _exit(0);
    } catch (const std::exception& error) {
        report(descriptor, std::string("failed ") + error.what());
    } catch (...) {
        report(descriptor, "failed (no std::exception)");
    }
    _exit(1);
}

// Lines from the child's pipe, each waited for at most a given time.
class Lines {
  public:
    explicit Lines(int descriptor) : descriptor_(descriptor) {}

    // Returns a buffered line at once and otherwise reads until a line break arrives. A timeout,
    // an error and the end of the pipe all give nullopt; a last line cut off by a kill has no line
    // break and is never returned.
    std::optional<std::string> next(std::chrono::milliseconds limit) {
        const auto deadline = SteadyClock::now() + limit;
        for (;;) {
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            pollfd readable{descriptor_, POLLIN, 0};
            // The wait is kept at zero or above because poll takes a negative timeout as "wait
            // forever".
            const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char bytes[256];
            const ssize_t got = ::read(descriptor_, bytes, sizeof bytes);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            buffer_.append(bytes, static_cast<size_t>(got));
        }
    }

  private:
    int descriptor_;
    std::string buffer_;
};

void take(const std::string& line, KilledRun& run) {
    if (line.starts_with("step "))
        run.steps.push_back(line.substr(5));
    else if (line.starts_with("took "))
        run.took = SteadyClock::duration(std::stoll(line.substr(5)));
    else if (line.starts_with("failed "))
        run.failure = line.substr(7);
}

// The child's wait status once it ended; nothing while it still runs after `limit`.
std::optional<int> awaitStatus(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    // A pidfd becomes readable when the process ends, so the wait wakes at once. Where the kernel
    // offers none, the loop below looks every 200 microseconds instead.
    const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() < 0) return std::nullopt;
        if (ended) {
            // left is cut to whole milliseconds, so 0.4 ms counts as 0; the added millisecond
            // makes poll sleep then instead of spinning.
            pollfd readable{ended.get(), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
        } else {
            std::this_thread::sleep_for(200us);
        }
    }
}

}  // namespace

KilledRun runKilled(const std::function<void(const StepReport& reached)>& work,
                    std::optional<std::chrono::microseconds> delay, std::string_view killAt) {
    int ends[2];
    // Close-on-exec: tools the work starts never hold the pipe open.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        ::close(ends[0]);
        runChild(work, killAt, ends[1]);
    }
    ::setpgid(pid, pid);
    // The parent must give up its own write end, or the pipe would never report its end and the
    // final read would sit out its time limit.
    writing.reset();

    KilledRun run;
    Lines lines(reading.get());
    const std::optional<std::string> first = lines.next(60s);
    if (first) take(*first, run);
    if (!run.steps.empty() && delay) {
        std::this_thread::sleep_for(*delay);
        ::kill(-pid, SIGKILL);
    } else if (!first) {
        run.failure = "it reported no step within 60 s";
        ::kill(-pid, SIGKILL);
    }
    // Reports after the first stay in the pipe until the child has ended, so together they must
    // fit into the pipe's buffer.
    std::optional<int> status = awaitStatus(pid, 120s);
    if (!status) {
        run.failure = "still running after 120 s";
        ::kill(-pid, SIGKILL);
        status = awaitStatus(pid, 60s);
        if (!status) throw std::runtime_error("a killed child did not end");
    }
    // Whatever of its group still runs (a tool it started) goes too; orphans that came to this process are
    // reaped, since one still exiting could hold a lock or write where the next run works.
    ::kill(-pid, SIGKILL);
    // Waits for each child left in the group and stops when waitpid fails with ECHILD, which means
    // none remains.
    while (::waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
    }
    while (const std::optional<std::string> line = lines.next(10s)) take(*line, run);
    // Any fatal signal counts as killed, so a crash of the work itself shows up here too, with
    // status left at 0.
    run.killed = WIFSIGNALED(*status);
    run.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 0;
    return run;
}

std::string lastStep(const KilledRun& run) {
    return run.steps.empty() ? std::string() : run.steps.back();
}

void Landings::add(const KilledRun& run) {
    // A run killed before it reported a step is counted under the empty name.
    ++counts_[run.killed ? lastStep(run) : "finished"];
}

// With steps a, b, c, d, pivot c and counts a=2, c=1, the kills split into 2 before and 1 after in
// 2 stretches, so the result is true for stretches up to 2. A kill after the pivot step itself
// counts as after.
bool Landings::spread(const std::vector<std::string>& steps, const std::string& pivot,
                      size_t stretches) const {
    int before = 0;
    int after = 0;
    size_t met = 0;
    bool pivotPassed = false;
    for (size_t index = 0; index + 1 < steps.size(); ++index) {
        pivotPassed = pivotPassed || steps[index] == pivot;
        const auto found = counts_.find(steps[index]);
        if (found == counts_.end()) continue;
        (pivotPassed ? after : before) += found->second;
        ++met;
    }
    return before > 0 && after > 0 && met >= stretches;
}

int Landings::inside(const std::vector<std::string>& steps) const {
    int kills = 0;
    // Writing index + 1 < size, rather than index < size - 1, keeps an empty list from wrapping
    // the unsigned size around.
    for (size_t index = 0; index + 1 < steps.size(); ++index)
        if (const auto found = counts_.find(steps[index]); found != counts_.end()) kills += found->second;
    return kills;
}

std::string Landings::describe() const {
    std::string text;
    for (const auto& [step, count] : counts_)
        text += (text.empty() ? "" : " ") + step + "=" + std::to_string(count);
    return text;
}

void KillDelays::measured(SteadyClock::duration took) {
    recent_.push_back(took);
    // Only the nine latest durations count, so older ones stop influencing the median as the load
    // changes.
    if (recent_.size() > 9) recent_.pop_front();
}

std::chrono::microseconds KillDelays::median() const {
    if (recent_.empty()) throw std::logic_error("no unkilled run measured yet");
    // Works on a copy because nth_element reorders its range, while recent_ must stay in order of
    // age for measured() to drop the oldest.
    std::vector<SteadyClock::duration> sorted(recent_.begin(), recent_.end());
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    // With 10, 12 and 50 ms this is index 1, so 12 ms; an even number of entries gives the upper
    // of the two middle ones.
    return std::chrono::duration_cast<std::chrono::microseconds>(sorted[sorted.size() / 2]);
}

std::chrono::microseconds KillDelays::next() {
    // A median of 100000 microseconds gives delays from 0 to 120000, both included. At least one
    // measured() call must come first, since median() throws without one.
    std::uniform_int_distribution<int64_t> delays(0, median().count() * 6 / 5);
    return std::chrono::microseconds(delays(random_));
}

}  // namespace ovra::test
