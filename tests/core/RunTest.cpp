#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/Run.hpp"
#include "platform/Folders.hpp"

namespace ovra {
namespace {

const std::string child = OVRA_TEST_CHILD;
const char* const timeoutMessage = "操作超时。请打开 Creative Cloud，确认 Adobe 账号状态后重试。";

// Working folders are named by an upper-case UUID directly in the temporary folder.
size_t workingFolders() {
    size_t count = 0;
    for (const auto& name : platform::folderEntries(platform::temporaryFolder()))
        if (name.size() == 36 && name[8] == '-' && name[13] == '-' && name.find_first_of("abcdef") == std::string::npos)
            ++count;
    return count;
}

class RunTest : public testing::Test {
protected:
    void SetUp() override { before_ = workingFolders(); }
    void TearDown() override { EXPECT_EQ(workingFolders(), before_) << "a working folder was left behind"; }

private:
    size_t before_ = 0;
};

TEST_F(RunTest, AcceptsOutputExactlyAtTheLimitAndRefusesOneByteMore) {
    CommandResult result = run(child, {"bytes", "65536"});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.output, std::string(65536, 'x'));
    try {
        run(child, {"bytes", "65537"});
        FAIL() << "output over the limit was accepted";
    } catch (const AssistantError& error) {
        EXPECT_STREQ(error.what(), "操作输出超过允许范围");
    }
    EXPECT_THROW(run(child, {"bytes", "11"}, 30, 10), AssistantError);
    EXPECT_EQ(run(child, {"bytes", "10"}, 30, 10).output, std::string(10, 'x'));
}

TEST_F(RunTest, CapturesStandardErrorAndInterleavesBothStreams) {
    EXPECT_EQ(run(child, {"stderr", "only here"}).output, "only here");
    EXPECT_EQ(run(child, {"both"}).output, "out1errout2");
}

TEST_F(RunTest, ReturnsNonZeroStatusesWithoutFailing) {
    EXPECT_EQ(run(child, {"exit", "3"}).code, 3);
    EXPECT_EQ(run("/bin/sh", {"-c", "kill -9 $$"}).code, 9);
}

TEST_F(RunTest, ReplacesInvalidUtf8) {
    // "a", a lone continuation byte, a truncated 3-byte sequence, "中", an overlong "/".
    EXPECT_EQ(run(child, {"raw", "6180e4b8e4b8adc0af"}).output,
              "a\xEF\xBF\xBD\xEF\xBF\xBD中\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(RunTest, PassesArgumentsWithoutAShell) {
    EXPECT_EQ(run("/bin/echo", {"$HOME", "a b", "*"}).output, "$HOME a b *\n");
}

TEST_F(RunTest, StandardInputIsTheNullDevice) {
    EXPECT_EQ(run("/bin/cat", {}).output, "");
}

TEST_F(RunTest, TimesOutWithTheFixedMessage) {
    auto start = std::chrono::steady_clock::now();
    try {
        run(child, {"sleep", "30"}, 0.2);
        FAIL() << "no time-out";
    } catch (const AssistantError& error) {
        EXPECT_STREQ(error.what(), timeoutMessage);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "SIGTERM was not enough?";
}

TEST_F(RunTest, KillsAChildThatIgnoresTermination) {
    auto start = std::chrono::steady_clock::now();
    try {
        run(child, {"ignore-term", "60"}, 0.2);
        FAIL() << "no time-out";
    } catch (const AssistantError& error) {
        EXPECT_STREQ(error.what(), timeoutMessage);
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(3000));
    EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST_F(RunTest, MissingExecutableFailsAtStart) {
    try {
        run("/nonexistent/tool", {});
        FAIL() << "started a missing tool";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_THROW(run("/etc/hostname", {}), std::system_error);
}

TEST_F(RunTest, ConcurrentRunsKeepTheirOutputsApart) {
    std::vector<std::thread> threads;
    std::vector<std::string> outputs(8);
    for (size_t index = 0; index < outputs.size(); ++index)
        threads.emplace_back([&, index] { outputs[index] = run(child, {"bytes", std::to_string(1000 + index)}).output; });
    for (auto& thread : threads) thread.join();
    for (size_t index = 0; index < outputs.size(); ++index) EXPECT_EQ(outputs[index].size(), 1000 + index);
}

}  // namespace
}  // namespace ovra
