#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "installation/BundleVerification.hpp"
#include "installation/Installation.hpp"
#include "platform/linux/tools/CodeSeal.hpp"
#include "tests/installation/AssistantCopies.hpp"
#include "tests/support/KillSweep.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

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
    const auto other = [&]() -> const std::string& {
        return test::buildOf(places.systemCopy) == test::buildOf(first) ? second : first;
    };
    // One installation of the other build in a child process of its own group, so that the tools it runs
    // die with it when it is killed `delay` after it began.
    const auto installKilled = [&](std::optional<std::chrono::microseconds> delay) {
        const std::string& source = other();
        return test::runKilled(
            [&](const test::StepReport& reached) {
                reached("start");
                install(source);
            },
            delay);
    };

    // The delays are drawn over the median of several whole installations, and follow every round that
    // finished unkilled, so that a spike of load while one was timed does not let most rounds run through.
    const unsigned seed = std::random_device()();
    test::KillDelays delays(seed);
    for (int calibration = 0; calibration < 5; ++calibration) {
        const test::KilledRun run = installKilled(std::nullopt);
        ASSERT_EQ(run.failure, "");
        delays.measured(run.took);
    }
    // The rounds go on until 200 kills, or until a deadline well within the test's time limit.
    const auto deadline = test::SteadyClock::now() + std::chrono::minutes(10);
    int kills = 0;
    int rounds = 0;
    for (; kills < 200 && test::SteadyClock::now() < deadline; ++rounds) {
        const test::KilledRun run = installKilled(delays.next());
        ASSERT_EQ(run.failure, "") << "round " << rounds << ", seed " << seed;
        if (run.killed) {
            ++kills;
        } else {
            EXPECT_EQ(run.status, 0) << "an installation that was not killed succeeds";
            delays.measured(run.took);
        }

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
    std::cout << "killed " << kills << " installations in " << rounds << " rounds (a whole one takes about "
              << delays.median().count() / 1000 << " ms, seed " << seed << ")\n";
    EXPECT_GE(kills, 200) << "the rounds ran out of time";

    const std::string& next = other();
    EXPECT_EQ(installMacAssistant(next, places.homePath, places.system), places.systemCopy)
        << "a later installation succeeds";
    EXPECT_EQ(test::buildOf(places.systemCopy), test::buildOf(next));
    EXPECT_NO_THROW(verifyMacBundle(places.systemCopy));
}

}  // namespace
}  // namespace ovra
