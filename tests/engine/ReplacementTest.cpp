/*
 * Tests the swap of an installed plug-in for a staged one, and the recovery from a swap that was
 * cut short. Every file of a test plug-in contains its version, so reading a folder back tells a
 * whole plug-in from a mixture. The first tests run complete or refused swaps, the next ones write
 * a recovery record by hand and call recover() on it, and the last kills real swaps in a child
 * process at named steps and then at random moments. The file system is the only state that passes
 * from a killed swap to its recovery.
 */
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/JsonValues.hpp"
#include "engine/Replacement.hpp"
#include "platform/Folders.hpp"
#include "tests/support/KillSweep.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// Shared by makePlugin and pluginVersion: the number lets a folder with files of one version but
// some missing be recognised as incomplete.
constexpr int pluginFiles = 40;

// A plug-in folder whose every file names its version, so a mix of two versions shows.
void makePlugin(const fs::path& folder, const std::string& version) {
    // Spreads the files over part0 to part3, ten in each; file5, for example, lands in part1. A
    // swap therefore has to carry subfolders too.
    for (int index = 0; index < pluginFiles; ++index)
        test::writeFile(folder / ("part" + std::to_string(index % 4)) / ("file" + std::to_string(index)),
                        version);
}

// The version the folder holds completely, "" when it is missing and "mixed" when it is not whole.
std::string pluginVersion(const fs::path& folder) {
    if (!fs::exists(folder)) return "";
    std::set<std::string> versions;
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        versions.insert(test::readFile(entry.path()));
        ++count;
    }
    // Forty files that all say 1.0.0 give "1.0.0"; thirty-nine of them, or thirty-nine and one of
    // 2.0.0, give "mixed", and so does a folder that exists but is empty.
    return versions.size() == 1 && count == pluginFiles ? *versions.begin() : "mixed";
}

std::vector<std::string> entriesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : platform::folderEntries(folder.string()))
        if (name.starts_with(prefix)) found.push_back(name);
    return found;
}

class Replacement : public testing::Test {
  protected:
    test::TemporaryFolder root;
    fs::path plugins = root.path() / "Plug-ins";
    fs::path destination = plugins / "Ovra";
    fs::path stage = plugins / "~Ovra-stage-1";
    fs::path cache = root.path() / "cache";

    // Prepares only the new build. The destination stays absent, so a test that needs an old
    // plug-in makes it itself.
    void SetUp() override {
        fs::create_directories(cache);
        makePlugin(stage, "2.0.0");
    }
    // An exception thrown from `beforeCommit` refuses the swap at the last moment.
    void replace(const std::function<void()>& beforeCommit = {}) {
        replaceManagedPlugin(stage.string(), destination.string(), cache.string(), beforeCommit);
    }
    void writeRecord(const Json& record) { test::writeFile(cache / "replacement.json", record.dump()); }
    void recover() { recoverReplacement(destination.string(), cache.string()); }
};

TEST_F(Replacement, AFirstInstallMakesNoBackupAndLeavesNoRecord) {
    replace();
    EXPECT_EQ(pluginVersion(destination), "2.0.0");
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_TRUE(entriesStartingWith(cache, "backup-").empty());
    EXPECT_TRUE(entriesStartingWith(plugins, "~Ovra-previous-").empty());
    EXPECT_FALSE(fs::exists(cache / "replacement.json"));
}

TEST_F(Replacement, ReplacingKeepsABackupOfTheOldPlugin) {
    makePlugin(destination, "1.0.0");
    replace();
    EXPECT_EQ(pluginVersion(destination), "2.0.0");
    auto backups = entriesStartingWith(cache, "backup-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(pluginVersion(cache / backups[0]), "1.0.0");
    // The complete listing is compared, so neither the stage nor a folder set aside may remain
    // beside the plug-in.
    EXPECT_EQ(platform::folderEntries(plugins.string()), std::vector<std::string>{"Ovra"});
    EXPECT_FALSE(fs::exists(cache / "replacement.json"));
}

TEST_F(Replacement, ARefusedCommitPutsTheOldPluginBack) {
    makePlugin(destination, "1.0.0");
    try {
        // The refusal comes after the backup was made, which is why one backup is expected below
        // although the old plug-in is back. The stage stays whole and can be used for another try.
        replace([] { throw AssistantError("Photoshop 正在运行"); });
        FAIL() << "the refusal was swallowed";
    } catch (const AssistantError& error) {
        EXPECT_STREQ(error.what(), "Photoshop 正在运行");
    }
    EXPECT_EQ(pluginVersion(destination), "1.0.0");
    EXPECT_EQ(pluginVersion(stage), "2.0.0");
    EXPECT_EQ(entriesStartingWith(cache, "backup-").size(), 1u);
    EXPECT_TRUE(entriesStartingWith(plugins, "~Ovra-previous-").empty());
    EXPECT_FALSE(fs::exists(cache / "replacement.json"));
}

TEST_F(Replacement, RecoveryMovesTheOldPluginBackWhenTheSwapStoppedHalfway) {
    // The destination is missing while the old plug-in lies under its temporary name: the state
    // between moving the old one away and putting the new one in.
    makePlugin(plugins / "~Ovra-previous-0F2504E0-4F89-41D3-9A0C-0305E82C3301", "1.0.0");
    writeRecord({{"destination", destination.string()},
                 {"previous", "~Ovra-previous-0F2504E0-4F89-41D3-9A0C-0305E82C3301"}});
    recover();
    EXPECT_EQ(pluginVersion(destination), "1.0.0");
    EXPECT_FALSE(fs::exists(cache / "replacement.json"));
    EXPECT_NO_THROW(recover()) << "nothing left to recover";
}

TEST_F(Replacement, RecoveryFinishesACommittedSwap) {
    // With both folders present the new plug-in is already in place, so recovery has to delete the
    // old one and not move it back. The identifier is in lower case here and in upper case in the
    // test above; both must be accepted.
    makePlugin(destination, "2.0.0");
    makePlugin(plugins / "~Ovra-previous-0f2504e0-4f89-41d3-9a0c-0305e82c3301", "1.0.0");
    writeRecord({{"destination", destination.string()},
                 {"previous", "~Ovra-previous-0f2504e0-4f89-41d3-9a0c-0305e82c3301"}});
    recover();
    EXPECT_EQ(pluginVersion(destination), "2.0.0");
    EXPECT_EQ(entriesStartingWith(plugins, "~Ovra-previous-").size(), 0u);
    EXPECT_FALSE(fs::exists(cache / "replacement.json"));
}

TEST_F(Replacement, RecoveryKeepsAnAbnormalRecordAndMovesNothing) {
    // A usable old plug-in is there, so a record accepted by mistake would bring the destination
    // into being and be noticed.
    makePlugin(plugins / "~Ovra-previous-0F2504E0-4F89-41D3-9A0C-0305E82C3301", "1.0.0");
    const std::string previous = "~Ovra-previous-0F2504E0-4F89-41D3-9A0C-0305E82C3301";
    // In turn: another destination, a name that climbs out of the folder, a name with the wrong
    // prefix, an unknown key, a missing key, and an array in place of an object. Refusing must
    // keep the record, since it is the only trace of where the old plug-in went.
    for (const Json& record :
         {Json{{"destination", (plugins / "Other").string()}, {"previous", previous}},
          Json{{"destination", destination.string()}, {"previous", "~Ovra-previous-../../x"}},
          Json{{"destination", destination.string()},
               {"previous", "backup-0F2504E0-4F89-41D3-9A0C-0305E82C3301"}},
          Json{{"destination", destination.string()}, {"previous", previous}, {"extra", 1}},
          Json{{"destination", destination.string()}}, Json::array({destination.string(), previous})}) {
        writeRecord(record);
        try {
            recover();
            FAIL() << "accepted " << record;
        } catch (const AssistantError& error) {
            EXPECT_STREQ(error.what(), "安装恢复记录异常，已保留文件供检查");
        }
        EXPECT_TRUE(fs::exists(cache / "replacement.json"));
        EXPECT_FALSE(fs::exists(destination));
    }
}

TEST_F(Replacement, RecoveryRefusesALinkedPreviousFolder) {
    const std::string previous = "~Ovra-previous-0F2504E0-4F89-41D3-9A0C-0305E82C3301";
    makePlugin(root.path() / "elsewhere", "9.9.9");
    // The link leads to a whole plug-in, so its contents give no reason to refuse; only its being
    // a link does.
    fs::create_directory_symlink(root.path() / "elsewhere", plugins / previous);
    writeRecord({{"destination", destination.string()}, {"previous", previous}});
    EXPECT_THROW(recover(), AssistantError);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(fs::exists(cache / "replacement.json"));
}

// The points at which the swap itself can be killed. "start" is not among them because the test
// reports it, before the swap begins.
const std::vector<std::string> swapSteps = {"backup", "record", "aside", "commit", "cleanup", "done"};

class KilledSwap : public Replacement {
  protected:
    // One swap of 1.0.0 by 2.0.0 in a child process, killed at `step` (by itself) or `delay` after it began;
    // then the recovery, which must leave one whole plug-in, and the next installation.
    test::KilledRun swapKilledAndRecovered(std::optional<std::chrono::microseconds> delay,
                                           const std::string& step = {}) {
        // Starts from empty folders every time, since a killed run may leave a stage, a backup or
        // a record behind that would blur the next result.
        fs::remove_all(plugins);
        fs::remove_all(cache);
        fs::create_directories(cache);
        makePlugin(destination, "1.0.0");
        makePlugin(stage, "2.0.0");
        const test::KilledRun run = test::runKilled(
            [this](const test::StepReport& reached) {
                // Gives a kill that lands before the swap's first step a last step to be judged
                // by.
                reached("start");
                replaceManagedPlugin(stage.string(), destination.string(), cache.string(), {}, reached);
            },
            delay, step);
        EXPECT_EQ(run.failure, "");
        // A child that neither was killed nor ended with status 0 failed on its own, and its
        // result would say nothing about kills.
        EXPECT_TRUE(run.killed || run.status == 0) << "the swap failed by itself";

        // Runs in the parent, which knows of the child's swap only what is on disk, as a restarted
        // program would.
        recover();
        const std::string version = pluginVersion(destination);
        const std::string last = run.killed ? test::lastStep(run) : "done";
        // Until the old plug-in is aside the new one cannot be in place; once the commit is told it is.
        const bool beforeAside = last == "start" || last == "backup" || last == "record";
        const bool committed = last == "commit" || last == "cleanup" || last == "done";
        // 1.0.0 is right unless the commit was reported, and 2.0.0 is right unless the old plug-in
        // was still in place. After "aside" both pass, because the kill may fall between the new
        // folder's arrival and the report of it. "mixed" or a missing plug-in fails in every case.
        EXPECT_TRUE(version == "1.0.0" ? !committed : version == "2.0.0" && !beforeAside)
            << "killed after '" << last << "': " << version;
        EXPECT_TRUE(entriesStartingWith(plugins, "~Ovra-previous-").empty());
        EXPECT_FALSE(fs::exists(cache / "replacement.json"));

        // The next installation goes through.
        fs::remove_all(stage);
        makePlugin(stage, "3.0.0");
        replace();
        EXPECT_EQ(pluginVersion(destination), "3.0.0");
        return run;
    }
};

TEST_F(KilledSwap, AlwaysRecoversToOneWholePlugin) {
    for (const std::string& step : swapSteps) {
        const test::KilledRun run = swapKilledAndRecovered(std::nullopt, step);
        EXPECT_TRUE(run.killed) << step;
        // The checks inside the helper do not end the test, so it stops here instead of repeating
        // a failure through the remaining kills.
        if (HasFailure()) return;
    }

    // Kills at random moments, timed from the child's start and drawn over the swap's own recent duration.
    test::KillDelays delays(20261216);
    // With neither a delay nor a step the swap runs to its end, so these five runs supply the
    // durations that the random delays are drawn from.
    for (int calibration = 0; calibration < 5; ++calibration)
        delays.measured(swapKilledAndRecovered(std::nullopt).took);
    test::Landings landed;
    // The stretches of the swap: before its first step, then after each.
    std::vector<std::string> stretches = {"start"};
    stretches.insert(stretches.end(), swapSteps.begin(), swapSteps.end());
    // Asks for at least 200 kills inside the swap and also for their spread over its stretches,
    // because many kills in one slow stretch would leave the others untested.
    const auto enough = [&] {
        return landed.inside(stretches) >= 200 && landed.spread(stretches, "commit", 4);
    };
    // The limit of 600 rounds ends the loop on a machine where the kills keep missing; the check
    // after it then fails with the distribution reached.
    for (int round = 0; !enough() && round < 600; ++round) {
        const test::KilledRun run = swapKilledAndRecovered(delays.next());
        if (HasFailure()) return;
        // A swap that finished before its kill gives a fresh duration, so the delays follow the
        // machine's speed as its load changes.
        if (!run.killed) delays.measured(run.took);
        landed.add(run);
    }
    EXPECT_TRUE(enough()) << "the random kills missed most of the swap: " << landed.describe()
                          << " (a swap takes about " << delays.median().count() << " µs)";
    std::cout << "random kills: " << landed.describe() << "\n";
}

}  // namespace
}  // namespace ovra
