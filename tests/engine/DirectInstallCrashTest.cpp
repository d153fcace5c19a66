#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "engine/Engine.hpp"
#include "engine/Replacement.hpp"
#include "tests/support/InstallFixture.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Two builds of one version replace each other over and over (neither is a downgrade); every run starts
// from whatever the killed run before it left.
class DirectInstallCrash : public test::InstallFixture {
  protected:
    const std::string branch = "modern";

    // Tools orphaned by a killed installation come to this process, so it can wait for them.
    void SetUp() override {
        InstallFixture::SetUp();
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        InstallFixture::TearDown();
    }

    void useBuild(const std::string& tag) { content.tag = tag; }
    static std::string other(const std::string& build) { return build == "2.1.0-a" ? "-b" : "-a"; }

    // Runs the installation in a child process killed at `step` (through the hook) or `delay` after it took
    // the lock (before that nothing is written); returns the child's wait status.
    int installKilled(const std::string& step, Clock::duration delay) {
        const Release release = package(branch, "2.1.0");
        const std::string file = archive(branch, "2.1.0").string();
        Engine engine = this->engine(branch);
        int locked[2];
        if (pipe(locked) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            ::close(locked[0]);
            try {
                engine.installDirect(release, file, photoshopOf(branch), [&](std::string_view reached) {
                    if (reached == step) raise(SIGKILL);
                    if (reached == "locked" && ::write(locked[1], "L", 1) != 1) _exit(2);
                });
            } catch (const std::exception& error) {
                std::cerr << "the installation failed: " << error.what() << std::endl;
                _exit(1);
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        setpgid(pid, pid);
        ::close(locked[1]);
        char signal = 0;
        const bool reachedLock = ::read(locked[0], &signal, 1) == 1;
        ::close(locked[0]);
        if (step.empty() && reachedLock) {
            std::this_thread::sleep_for(delay);
            kill(-pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The tools it had started die with it and, orphaned to this process, are reaped here: one still
        // exiting would hold the lock or write into the folders the next installation clears.
        while (waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
        }
        return status;
    }

    void installNext(std::string& present) {
        useBuild(other(present));
        engine(branch).installDirect(package(branch, "2.1.0"), archive(branch, "2.1.0").string(),
                                     photoshopOf(branch));
        present = "2.1.0" + content.tag;
        EXPECT_EQ(test::wholePluginVersion(destination(branch), content), present);
        expectNoScratch(branch);
    }
};

TEST_F(DirectInstallCrash, AKilledInstallationLeavesAWholePluginAndTheNextOneSucceeds) {
    content.files = 12;
    useBuild("-a");
    installOld(branch, "2.1.0");
    useBuild("-b");
    package(branch, "2.1.0");
    std::string present = "2.1.0-a";
    Clock::duration duration{};
    engine(branch).installDirect(package(branch, "2.1.0"), archive(branch, "2.1.0").string(),
                                 photoshopOf(branch),
                                 [&, started = Clock::time_point()](std::string_view step) mutable {
                                     if (step == "locked") started = Clock::now();
                                     if (step == "recorded") duration = Clock::now() - started;
                                 });
    present = "2.1.0-b";

    const std::vector<std::string> steps = {"locked",    "working", "verified", "unpacked", "staged",
                                            "recovered", "backup",  "record",   "aside",    "commit",
                                            "cleanup",   "done",    "recorded"};
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int64_t> delays(
        0, std::chrono::duration_cast<std::chrono::microseconds>(duration).count() * 6 / 5);
    std::map<std::string, int> outcomes;
    int runs = 0;
    for (size_t attempt = 0; attempt < steps.size() + 200; ++attempt) {
        const std::string step = attempt < steps.size() ? steps[attempt] : "";
        useBuild(other(present));
        const std::string offeredBuild = "2.1.0" + content.tag;
        const int status = installKilled(step, std::chrono::microseconds(delays(random)));
        ++runs;
        const bool finished = WIFEXITED(status);
        ASSERT_TRUE(!finished || WEXITSTATUS(status) == 0) << "run " << attempt << " failed by itself";

        recoverReplacement(destination(branch).string(), cache(branch).string());
        const std::string now = test::wholePluginVersion(destination(branch), content);
        ASSERT_TRUE(now == present || now == offeredBuild)
            << "after step '" << step << "' run " << attempt << ": " << now;
        if (finished) {
            EXPECT_EQ(now, offeredBuild);
            expectNoScratch(branch);
        }
        ++outcomes[!step.empty()    ? step
                   : finished       ? "finished"
                   : now == present ? "old kept"
                                    : "new in place"];
        present = now;
        EXPECT_TRUE(test::entriesStartingWith(container(branch), "~Ovra-previous-").empty());
        EXPECT_FALSE(fs::exists(cache(branch) / "replacement.json"));

        // After each step the very next installation succeeds from what was left; after a random kill the
        // next run is that installation.
        if (!step.empty()) installNext(present);
    }
    installNext(present);

    std::string summary;
    for (const auto& [outcome, count] : outcomes) summary += " " + outcome + "=" + std::to_string(count);
    std::cout << "killed installations: " << runs << " (" << summary.substr(1) << ")\n";
}

}  // namespace
}  // namespace ovra
