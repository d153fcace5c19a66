#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/ChildProcess.hpp"
#include "platform/RunningApplications.hpp"
#include "tests/support/Bundles.hpp"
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

    bool seen = false;
    for (const auto& application : platform::runningApplications()) {
        if (application.pid != pid) continue;
        seen = true;
        EXPECT_EQ(application.bundleIdentifier, "local.ovra.test-running");
        EXPECT_EQ(application.bundlePath, bundle.string());
        EXPECT_EQ(application.executablePath, (bundle / "Contents/MacOS/Runner").string());
    }
    EXPECT_TRUE(seen);
    for (const auto& application : platform::runningApplications()) {
        if (application.pid == getpid()) {
            EXPECT_EQ(application.bundlePath, "") << "the test runner is no bundle";
        }
    }
    kill(pid, SIGKILL);
    platform::reapChild(pid);
}

}  // namespace
}  // namespace ovra
