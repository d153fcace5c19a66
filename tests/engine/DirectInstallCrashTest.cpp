#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Digest.hpp"
#include "engine/Engine.hpp"
#include "engine/InstalledFiles.hpp"
#include "engine/Replacement.hpp"
#include "tests/support/InstallFixture.hpp"
#include "tests/support/KillSweep.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> installSteps = {"locked",    "working", "verified", "unpacked", "staged",
                                               "recovered", "listed",  "backup",   "record",   "aside",
                                               "commit",    "cleanup", "done",     "recorded"};

// The files of `folder` with their digests, as its installed-file record lists them.
std::vector<InstalledFile> filesOnDisk(const fs::path& folder) {
    std::vector<InstalledFile> files = folderContent(folder.string()).files;
    for (InstalledFile& file : files) file.sha256 = fileSHA256((folder / file.path).string());
    return files;
}

// Two builds of one version replace each other over and over (neither is a downgrade); every run starts
// from whatever the killed run before it left.
class DirectInstallCrash : public test::InstallFixture {
  protected:
    const std::string branch = "modern";
    std::string present;        // the build in place
    bool everRecorded = false;  // once a build is recorded, whatever is in place stays recorded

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

    // Installs the other build in a child process killed at `step` (by itself) or `delay` after its first
    // step, taking the lock (before that nothing is written); the recovery then leaves one whole build.
    test::KilledRun installKilledAndRecovered(std::optional<std::chrono::microseconds> delay,
                                              const std::string& step = {}) {
        useBuild(other(present));
        const std::string offeredBuild = "2.1.0" + content.tag;
        const Release release = package(branch, "2.1.0");
        const std::string file = archive(branch, "2.1.0").string();
        Engine engine = this->engine(branch);
        const test::KilledRun run = test::runKilled(
            [&](const test::StepReport& reached) {
                engine.installDirect(release, file, photoshopOf(branch), reached);
            },
            delay, step);
        EXPECT_EQ(run.failure, "");
        EXPECT_TRUE(run.killed || run.status == 0) << "the installation failed by itself";

        recoverReplacement(destination(branch).string(), cache(branch).string());
        const std::string now = test::wholePluginVersion(destination(branch), content);
        EXPECT_TRUE(now == present || now == offeredBuild)
            << "killed after '" << test::lastStep(run) << "': " << now;
        if (!run.killed) {
            EXPECT_EQ(now, offeredBuild);
            expectNoScratch(branch);
        }
        present = now;
        // The record follows the recovery: it describes whichever build is in place.
        const std::optional<InstalledRecord> record =
            installedRecord(cache(branch).string(), destination(branch).string());
        if (record) {
            EXPECT_EQ(record->files, filesOnDisk(destination(branch)))
                << "killed after '" << test::lastStep(run) << "'";
        }
        EXPECT_TRUE(record || !everRecorded) << "killed after '" << test::lastStep(run) << "': no record";
        everRecorded = everRecorded || record.has_value();
        EXPECT_TRUE(test::entriesStartingWith(container(branch), "~Ovra-previous-").empty());
        EXPECT_FALSE(fs::exists(cache(branch) / "replacement.json"));
        return run;
    }

    void installNext() {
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
    present = "2.1.0-a";

    // After a kill at each step the very next installation succeeds from what was left.
    for (const std::string& step : installSteps) {
        EXPECT_TRUE(installKilledAndRecovered(std::nullopt, step).killed) << step;
        if (HasFailure()) return;
        installNext();
    }

    // Kills at random moments, timed from the lock and drawn over the installation's own recent duration;
    // after each the next run is the next installation.
    test::KillDelays delays(20261216);
    for (int calibration = 0; calibration < 5; ++calibration)
        delays.measured(installKilledAndRecovered(std::nullopt).took);
    test::Landings landed;
    const auto enough = [&] {
        return landed.inside(installSteps) >= 200 && landed.spread(installSteps, "commit", 5);
    };
    for (int round = 0; !enough() && round < 600; ++round) {
        const test::KilledRun run = installKilledAndRecovered(delays.next());
        if (HasFailure()) return;
        if (!run.killed) delays.measured(run.took);
        landed.add(run);
    }
    installNext();
    EXPECT_TRUE(enough()) << "the random kills missed most of the installation: " << landed.describe()
                          << " (one takes about " << delays.median().count() << " µs)";
    std::cout << "random kills: " << landed.describe() << "\n";
}

}  // namespace
}  // namespace ovra
