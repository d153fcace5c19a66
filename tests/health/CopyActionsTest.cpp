/*
 * Tests repairing and removing an installed plug-in copy, against real folders set up by the
 * health fixture. Trees are recorded with treeOf before an action and compared afterwards, so a
 * single changed byte, link or leftover shows. A removal also leaves a mark in the branch's cache,
 * which the background pass respects until the next install clears it. The last part kills
 * removals at named steps and at random moments, runs the recovery, and accepts only the whole
 * copy or none.
 */
#include <sys/prctl.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/InstallFolder.hpp"
#include "engine/Replacement.hpp"
#include "health/CopyActions.hpp"
#include "health/Inventory.hpp"
#include "health/VerifyCopy.hpp"
#include "tests/health/HealthFixture.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/KillSweep.hpp"
#include "tests/support/RunningProcess.hpp"
#include "updates/BackgroundUpdates.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// Every kind of damage at once: a changed, a removed and an added file, and a planted link.
void damage(const fs::path& copy) {
    test::writeFile(copy / "files/part0/file0", "changed");
    fs::remove(copy / "files/part1/file1");
    test::writeFile(copy / "files/part3/added", "x");
    fs::create_symlink("/etc/passwd", copy / "files/part2/link");
}

class Repair : public test::HealthFixture, public testing::WithParamInterface<std::string> {};

TEST_P(Repair, RestoresEveryByteOfTheInstalledVersion) {
    const std::string branch = GetParam();
    installShipped(branch);
    const auto pristine = test::treeOf(destination(branch));
    damage(destination(branch));
    // Guards the test itself: without real damage, a repair that does nothing would pass the
    // comparison below.
    ASSERT_NE(test::treeOf(destination(branch)), pristine);

    const std::string text = repairCopy(photoshopOf(branch), places);
    EXPECT_TRUE(text.starts_with("已安装 Ovra 1.0.0。")) << text;
    EXPECT_EQ(test::treeOf(destination(branch)), pristine);
    const PluginCopy copy{destination(branch).string(), "", branch, pluginIDOf(branch), "1.0.0"};
    EXPECT_EQ(verifyCopy(copy, places).state, "intact");
}

INSTANTIATE_TEST_SUITE_P(Branches, Repair, testing::Values("modern", "compatibility"));

using CopyActions = test::HealthFixture;

TEST_F(CopyActions, RepairWithoutThePackageOfItsVersionInstallsTheNewestVerified) {
    // Repair may change the version: the damaged copy is 0.9.0, the repaired one is 1.0.0 and
    // verifies as intact.
    installOld("modern", "0.9.0");
    damage(destination("modern"));
    repairCopy(photoshopOf("modern"), places);
    EXPECT_EQ(test::wholePluginVersion(destination("modern")), "1.0.0");
    EXPECT_EQ(verifyCopy({destination("modern").string(), "", "modern", modernID, "1.0.0"}, places).state,
              "intact");
}

TEST_F(CopyActions, NeitherActionRunsBesideAPhotoshop) {
    installShipped("modern");
    damage(destination("modern"));
    const auto damaged = test::treeOf(destination("modern"));
    // Counts as a running Photoshop until the test ends. Both actions must then throw before they
    // touch anything, so the damaged tree stays as it was and no removal mark appears.
    test::RunningPhotoshop running(photoshopOf("modern"));
    EXPECT_EQ(test::errorOf([&] { repairCopy(photoshopOf("modern"), places); }),
              "请保存文档并退出所有 Photoshop；后台更新将等待退出");
    EXPECT_EQ(test::errorOf([&] { removeCopy(photoshopOf("modern"), places); }),
              "请保存文档并退出所有 Photoshop 后再移除插件");
    EXPECT_EQ(test::treeOf(destination("modern")), damaged);
    EXPECT_FALSE(markedRemoved(cache("modern").string(), destination("modern").string()));
}

class Remove : public test::HealthFixture, public testing::WithParamInterface<std::string> {};

TEST_P(Remove, TakesTheWholePluginOutAndKeepsABackup) {
    const std::string branch = GetParam();
    install(branch, "2.0.0");
    const auto installed = test::treeOf(destination(branch));
    EXPECT_EQ(removeCopy(photoshopOf(branch), places),
              "已从 " + photoshopOf(branch).name + " 移除 Ovra 2.0.0；备份已保留，可随时重新安装。");
    EXPECT_FALSE(fs::exists(destination(branch)));
    // The work itself may leave nothing behind: no ~Ovra- entry beside the plug-in and no
    // replacement.json in the cache.
    EXPECT_TRUE(test::entriesStartingWith(container(branch), "~Ovra-").empty());
    EXPECT_FALSE(fs::exists(cache(branch) / "replacement.json"));
    EXPECT_TRUE(markedRemoved(cache(branch).string(), destination(branch).string()));
    ASSERT_EQ(backups(branch).size(), 1u);
    EXPECT_EQ(test::treeOf(cache(branch) / backups(branch)[0]), installed);
    for (const HostCopies& host : inventory(photoshops(), places).photoshops)
        if (host.branch == branch) {
            EXPECT_TRUE(host.copies.empty());
        }

    // A second removal is an error, not a silent success. The mark from the first one stays until
    // the install below clears it.
    EXPECT_EQ(test::errorOf([&] { removeCopy(photoshopOf(branch), places); }),
              "此 Photoshop 没有安装 Ovra 插件");
    install(branch, "2.0.0");
    EXPECT_FALSE(markedRemoved(cache(branch).string(), destination(branch).string()));
}

INSTANTIATE_TEST_SUITE_P(Branches, Remove, testing::Values("modern", "compatibility"));

TEST_F(CopyActions, TheBackgroundPassLeavesARemovedPluginAlone) {
    platform::Defaults settings;
    settings.set("automaticUpdates", true);
    HostSources sources;
    sources.engineFor = places.engineFor;
    sources.places = DiscoveryPlaces{{(home.path() / "Applications").string()}, ""};

    installOld("modern", "0.9.0");
    removeCopy(photoshopOf("modern"), places);
    processUpdates(false, true, settings, sources);
    EXPECT_FALSE(fs::exists(destination("modern")));

    // Put back by hand, as a pass that looked before the removal still sees it: not updated either.
    installOld("modern", "0.9.0");
    // The mark of the earlier removal is still in force, because installOld does not lift it as
    // install does. It holds the pass back although 1.0.0 is newer.
    processUpdates(false, true, settings, sources);
    EXPECT_EQ(test::wholePluginVersion(destination("modern")), "0.9.0");

    // Control: once the user installs, the pass takes care of the plug-in again.
    install("modern", "0.9.5");
    processUpdates(false, true, settings, sources);
    EXPECT_EQ(test::wholePluginVersion(destination("modern")), "1.0.0");
}

const std::vector<std::string> removeSteps = {"locked", "recovered", "backup", "record", "aside",
                                              "commit", "cleanup",   "done",   "marked"};

// Removals killed at every step and at random moments; each is followed by what the next install or removal
// does first (the recovery), then by an install for the next round.
class KilledRemoval : public test::HealthFixture {
  protected:
    const std::string branch = "modern";

    void SetUp() override {
        HealthFixture::SetUp();
        // Processes orphaned by a kill are handed to this process and not to init, so they can be
        // waited for here. TearDown switches this off, since the setting belongs to the whole test
        // process and would outlast the fixture.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        HealthFixture::TearDown();
    }

    // Runs one removal, killed at `step` or after `delay`, then recovers and checks what is left.
    // With neither given nothing is set to kill it, which the calibration uses. It expects 2.0.0
    // to be installed and puts it back if the removal went through.
    test::KilledRun removeKilledAndRecovered(std::optional<std::chrono::microseconds> delay,
                                             const std::string& step = {}) {
        const test::KilledRun run = test::runKilled(
            [&](const test::StepReport& reached) { removeCopy(photoshopOf(branch), places, reached); }, delay,
            step);
        EXPECT_EQ(run.failure, "");
        EXPECT_TRUE(run.killed || run.status == 0) << "the removal failed by itself";

        recoverReplacement(destination(branch).string(), cache(branch).string());
        const std::string last = run.killed ? test::lastStep(run) : "marked";
        const std::string now = test::wholePluginVersion(destination(branch));
        // Until the copy is aside it cannot be gone; once the commit is told it is.
        const bool beforeAside =
            last == "" || last == "locked" || last == "recovered" || last == "backup" || last == "record";
        const bool committed = last == "commit" || last == "cleanup" || last == "done" || last == "marked";
        // Either the whole 2.0.0 is there, which is wrong from the commit on, or nothing is, which
        // is wrong before aside. Killed after backup, only 2.0.0 passes; after commit, only an
        // empty version; after aside, both do. Any other version fails.
        EXPECT_TRUE(now == "2.0.0" ? !committed : now == "" && !beforeAside)
            << "killed after '" << last << "': " << now;
        EXPECT_TRUE(test::entriesStartingWith(container(branch), "~Ovra-previous-").empty());
        EXPECT_FALSE(fs::exists(cache(branch) / "replacement.json"));

        if (now.empty()) install(branch, "2.0.0");
        EXPECT_TRUE(test::entriesStartingWith(container(branch), "~Ovra-removed-").empty())
            << "the next install clears what a removal left";
        return run;
    }
};

TEST_F(KilledRemoval, LeavesTheWholeCopyOrNone) {
    install(branch, "2.0.0");
    for (const std::string& step : removeSteps) {
        EXPECT_TRUE(removeKilledAndRecovered(std::nullopt, step).killed) << step;
        // A failed EXPECT in the helper does not end the loop, so the test stops here before the
        // next round builds on a broken state.
        if (HasFailure()) return;
    }

    test::KillDelays delays(20261217);
    // Five removals without a kill supply the durations from which the random delays are drawn.
    for (int calibration = 0; calibration < 5; ++calibration)
        delays.measured(removeKilledAndRecovered(std::nullopt).took);
    test::Landings landed;
    const auto enough = [&] {
        return landed.inside(removeSteps) >= 200 && landed.spread(removeSteps, "commit", 5);
    };
    // Where a random kill lands depends on timing, so the number of rounds is open: it goes on
    // until 200 kills fell inside the removal and the spread around the commit is sufficient. The
    // cap of 600 keeps the loop finite, and reaching it short of that goal fails the test.
    for (int round = 0; !enough() && round < 600; ++round) {
        const test::KilledRun run = removeKilledAndRecovered(delays.next());
        if (HasFailure()) return;
        if (!run.killed) delays.measured(run.took);
        landed.add(run);
    }
    EXPECT_TRUE(enough()) << "the random kills missed most of the removal: " << landed.describe()
                          << " (one takes about " << delays.median().count() << " µs)";
    std::cout << "random kills: " << landed.describe() << "\n";
}

}  // namespace
}  // namespace ovra
