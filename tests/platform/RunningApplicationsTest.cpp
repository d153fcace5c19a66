/*
 * Checks which processes are reported as applications, using real children: one started from a
 * bundle, one started from a bundle under another user id, and one killed but not yet reaped. Each
 * child outlives the checks made on it, so the test that started it must also kill and reap it.
 * Where a state is reached asynchronously, the test polls for it with a time limit before it
 * asserts.
 */
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/ChildProcess.hpp"
#include "platform/CodeIdentity.hpp"
#include "platform/RunningApplications.hpp"
#include "tests/support/Bundles.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

TEST(RunningApplications, AnExecutableInsideABundleBelongsToThatBundle) {
    test::TemporaryFolder folder;
    test::BundleSpec spec;
    spec.identifier = "local.ovra.test-running";
    spec.executable = "Runner";
    spec.executableSource = "/bin/sleep";
    const auto bundle = test::makeBundle(folder.path() / "Runner.app", spec);
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = platform::spawnChild((bundle / "Contents/MacOS/Runner").string(), {"30"}, sink);
    close(sink);

    // Without this flag the test would pass when the child is missing from the list, since the
    // loop would then compare nothing.
    bool seen = false;
    for (const auto& application : platform::runningApplications()) {
        if (application.pid != pid) continue;
        seen = true;
        EXPECT_EQ(application.bundleIdentifier, "local.ovra.test-running");
        EXPECT_EQ(application.bundlePath, bundle.string());
        EXPECT_EQ(application.executablePath, (bundle / "Contents/MacOS/Runner").string());
    }
    EXPECT_TRUE(seen);
    for (const auto& application : platform::runningApplications())
        EXPECT_NE(application.pid, getpid()) << "the test runner runs from no bundle: no application";
    kill(pid, SIGKILL);
    platform::reapChild(pid);
}

TEST(RunningApplications, ABundleProcessOfAnotherUserIsNoApplicationOfThisSession) {
    if (geteuid() != 0) OVRA_SKIP_OUTSIDE_CI() << "another user's process needs root";
    test::TemporaryFolder folder;
    test::BundleSpec spec;
    spec.executable = "Runner";
    spec.executableSource = "/bin/sleep";
    const auto bundle = test::makeBundle(folder.path() / "Runner.app", spec);
    const std::string executable = (bundle / "Contents/MacOS/Runner").string();
    // The child gives up root before it executes the file, so uid 501 itself must be able to enter
    // the folder and run the program.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    std::filesystem::permissions(executable, std::filesystem::perms::all);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once setuid has dropped root, the process may no longer change its
        // group. If a step fails, _exit ends the child without running the test program's cleanup
        // a second time.
        if (setgid(501) == 0 && setuid(501) == 0) execl(executable.c_str(), "Runner", "30", nullptr);
        _exit(127);
    }
    bool running = false;
    // Until execl succeeds, the link names the test program itself, and the check below would
    // prove nothing. The wait is at most 100 times 20 ms, about 2 seconds. A link that can't be
    // read gives an empty path, which counts as not yet running.
    for (int attempt = 0; attempt < 100 && !running; ++attempt) {
        usleep(20000);
        std::error_code ended;
        running =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ended).string() == executable;
    }
    EXPECT_TRUE(running);
    for (const auto& application : platform::runningApplications())
        EXPECT_NE(application.pid, pid) << "a process of uid 501";
    kill(pid, SIGKILL);
    platform::reapChild(pid);
}

TEST(RunningApplications, AnEndedProcessNotYetReapedNoLongerRuns) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pause();
        _exit(0);
    }
    EXPECT_TRUE(platform::processRunning(pid));
    kill(pid, SIGKILL);
    bool ended = false;
    // SIGKILL takes effect some time after kill returns, so the state is polled for up to 250
    // times 20 ms, about 5 seconds.
    for (int attempt = 0; attempt < 250 && !ended; ++attempt) {
        usleep(20000);
        ended = !platform::processRunning(pid);
    }
    EXPECT_TRUE(ended) << "a zombie is no running process";
    // Signal 0 delivers nothing and only tests that the number exists. Success proves that the
    // answer above was about a zombie, not a process already gone.
    EXPECT_EQ(kill(pid, 0), 0) << "the process is still there to be reaped";
    platform::reapChild(pid);
    EXPECT_FALSE(platform::processRunning(pid));
    // To kill, 0 means the caller's own process group, so a bare signal test would succeed here.
    EXPECT_FALSE(platform::processRunning(0));
}

}  // namespace
}  // namespace ovra
