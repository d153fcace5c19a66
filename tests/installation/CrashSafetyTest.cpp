#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installation/BundleVerification.hpp"
#include "installation/Installation.hpp"
#include "platform/linux/tools/CodeSeal.hpp"
#include "tests/installation/AssistantCopies.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Child processes of the runner keep their working folders in the test's own temporary folder, so the
// ones left by killed installations go with it.
class ScopedTemporaryFolder {
  public:
    explicit ScopedTemporaryFolder(const fs::path& folder) {
        if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
        fs::create_directories(folder);
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~ScopedTemporaryFolder() {
        if (previous_)
            setenv("TMPDIR", previous_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

  private:
    std::optional<std::string> previous_;
};

void removeLeftovers(const fs::path& folder) {
    for (const auto& name : test::entriesStartingWith(folder, ".ovra-")) fs::remove_all(folder / name);
}

TEST(CrashSafety, AnInstallationKilledAnywhereLeavesACompleteAssistant) {
    test::InstallPlaces places;
    test::TemporaryFolder downloads;
    ScopedTemporaryFolder temporary(places.systemRoot.path() / "tmp");
    const std::string first = downloads / "first/Ovra 官方插件助手.app";
    const std::string second = downloads / "second/Ovra 官方插件助手.app";
    test::makeAssistant(first, "2.3.3", "first");
    test::makeAssistant(second, "2.3.3", "second");
    // Registration only touches the tool's database, never the copies; the rounds leave it out to stay quick
    // and the final installation runs it.
    const auto install = [&](const std::string& source) {
        return installMacAssistant(
            source, places.homePath, places.system, true, {}, [](const std::string&, const std::string&) {},
            [](const std::string&) {});
    };
    install(first);
    const auto started = Clock::now();
    install(second);
    const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);

    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, duration.count() * 11 / 10);
    int kills = 0;
    int rounds = 0;
    for (; kills < 210 && rounds < 600; ++rounds) {
        const std::string& source = test::buildOf(places.systemCopy) == test::buildOf(first) ? second : first;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leads its own process group so that the tools it runs die with it.
        if (child == 0) {
            ::setpgid(0, 0);
            try {
                install(source);
                _exit(0);
            } catch (...) {
                _exit(1);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::setpgid(child, child);
        if (::kill(-child, SIGKILL) != 0) ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status))
            ++kills;
        else
            EXPECT_EQ(WEXITSTATUS(status), 0) << "an installation that was not killed succeeds";

        // The seal lists every file of the bundle with its digest; the full check with its tools runs now and
        // then.
        ASSERT_EQ(platform::sealProblem(places.systemCopy), "") << "round " << rounds << ", seed " << seed;
        if (rounds % 10 == 0) {
            ASSERT_NO_THROW(verifyMacBundle(places.systemCopy)) << "round " << rounds;
        }
        const std::string installed = test::buildOf(places.systemCopy);
        ASSERT_TRUE(installed == test::buildOf(first) || installed == test::buildOf(second)) << installed;
        removeLeftovers(places.system);
        removeLeftovers(places.homePath + "/Desktop");
    }
    std::cout << "killed " << kills << " installations in " << rounds << " rounds (a full one takes "
              << duration.count() / 1000 << " ms, seed " << seed << ")\n";
    EXPECT_GE(kills, 200);

    const std::string& next = test::buildOf(places.systemCopy) == test::buildOf(first) ? second : first;
    EXPECT_EQ(installMacAssistant(next, places.homePath, places.system), places.systemCopy)
        << "a later installation succeeds";
    EXPECT_EQ(test::buildOf(places.systemCopy), test::buildOf(next));
    EXPECT_NO_THROW(verifyMacBundle(places.systemCopy));
}

}  // namespace
}  // namespace ovra
