#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/JsonValues.hpp"
#include "engine/Replacement.hpp"
#include "platform/Folders.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr int pluginFiles = 40;

// A plug-in folder whose every file names its version, so a mix of two versions shows.
void makePlugin(const fs::path& folder, const std::string& version) {
    for (int index = 0; index < pluginFiles; ++index)
        test::writeFile(folder / ("part" + std::to_string(index % 4)) / ("file" + std::to_string(index)), version);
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

    void SetUp() override {
        fs::create_directories(cache);
        makePlugin(stage, "2.0.0");
    }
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
    EXPECT_EQ(platform::folderEntries(plugins.string()), std::vector<std::string>{"Ovra"});
    EXPECT_FALSE(fs::exists(cache / "replacement.json"));
}

TEST_F(Replacement, ARefusedCommitPutsTheOldPluginBack) {
    makePlugin(destination, "1.0.0");
    try {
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
    makePlugin(plugins / "~Ovra-previous-0F2504E0-4F89-41D3-9A0C-0305E82C3301", "1.0.0");
    writeRecord({{"destination", destination.string()}, {"previous", "~Ovra-previous-0F2504E0-4F89-41D3-9A0C-0305E82C3301"}});
    recover();
    EXPECT_EQ(pluginVersion(destination), "1.0.0");
    EXPECT_FALSE(fs::exists(cache / "replacement.json"));
    EXPECT_NO_THROW(recover()) << "nothing left to recover";
}

TEST_F(Replacement, RecoveryFinishesACommittedSwap) {
    makePlugin(destination, "2.0.0");
    makePlugin(plugins / "~Ovra-previous-0f2504e0-4f89-41d3-9a0c-0305e82c3301", "1.0.0");
    writeRecord({{"destination", destination.string()}, {"previous", "~Ovra-previous-0f2504e0-4f89-41d3-9a0c-0305e82c3301"}});
    recover();
    EXPECT_EQ(pluginVersion(destination), "2.0.0");
    EXPECT_EQ(entriesStartingWith(plugins, "~Ovra-previous-").size(), 0u);
    EXPECT_FALSE(fs::exists(cache / "replacement.json"));
}

TEST_F(Replacement, RecoveryKeepsAnAbnormalRecordAndMovesNothing) {
    makePlugin(plugins / "~Ovra-previous-0F2504E0-4F89-41D3-9A0C-0305E82C3301", "1.0.0");
    const std::string previous = "~Ovra-previous-0F2504E0-4F89-41D3-9A0C-0305E82C3301";
    for (const Json& record : {Json{{"destination", (plugins / "Other").string()}, {"previous", previous}},
                               Json{{"destination", destination.string()}, {"previous", "~Ovra-previous-../../x"}},
                               Json{{"destination", destination.string()}, {"previous", "backup-0F2504E0-4F89-41D3-9A0C-0305E82C3301"}},
                               Json{{"destination", destination.string()}, {"previous", previous}, {"extra", 1}},
                               Json{{"destination", destination.string()}},
                               Json::array({destination.string(), previous})}) {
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
    fs::create_directory_symlink(root.path() / "elsewhere", plugins / previous);
    writeRecord({{"destination", destination.string()}, {"previous", previous}});
    EXPECT_THROW(recover(), AssistantError);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(fs::exists(cache / "replacement.json"));
}

// Runs the swap in a child process that is killed with SIGKILL at `step` (by the hook) or after `delay`.
void swapKilled(const fs::path& stage, const fs::path& destination, const fs::path& cache, const std::string& step,
                std::chrono::microseconds delay) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        try {
            replaceManagedPlugin(stage.string(), destination.string(), cache.string(), {}, [&](std::string_view reached) {
                if (reached == step) raise(SIGKILL);
            });
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    if (step.empty()) {
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST_F(Replacement, AKilledSwapAlwaysRecoversToOneWholePlugin) {
    std::mt19937 random(20261216);
    std::vector<std::string> steps = {"backup", "record", "aside", "commit", "cleanup", "done"};
    int runs = 0;
    std::map<std::string, int> outcomes;
    for (int attempt = 0; attempt < 206; ++attempt) {
        const std::string step = attempt < static_cast<int>(steps.size()) ? steps[attempt] : "";
        fs::remove_all(plugins);
        fs::remove_all(cache);
        fs::create_directories(cache);
        makePlugin(destination, "1.0.0");
        makePlugin(stage, "2.0.0");
        swapKilled(stage, destination, cache, step, std::chrono::microseconds(random() % 6000));
        ++runs;

        recover();
        const std::string version = pluginVersion(destination);
        ASSERT_TRUE(version == "1.0.0" || version == "2.0.0") << "after step '" << step << "': " << version;
        ++outcomes[version];
        EXPECT_TRUE(entriesStartingWith(plugins, "~Ovra-previous-").empty());
        EXPECT_FALSE(fs::exists(cache / "replacement.json"));

        // The next installation goes through.
        fs::remove_all(stage);
        makePlugin(stage, "3.0.0");
        replace();
        ASSERT_EQ(pluginVersion(destination), "3.0.0");
    }
    EXPECT_EQ(runs, 206);
    EXPECT_GT(outcomes["1.0.0"], 0);
    EXPECT_GT(outcomes["2.0.0"], 0);
}

}  // namespace
}  // namespace ovra
