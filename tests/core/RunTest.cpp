#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/Run.hpp"
#include "platform/Folders.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

const std::string child = OVRA_TEST_CHILD;
const char* const timeoutMessage = "操作超时。请打开 Creative Cloud，确认 Adobe 账号状态后重试。";

// Each test gets a temporary folder of its own, so a left-behind working folder shows as an entry there.
class RunTest : public testing::Test {
  protected:
    void SetUp() override {
        if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
        setenv("TMPDIR", temporary_.path().c_str(), 1);
    }
    void TearDown() override {
        EXPECT_EQ(platform::folderEntries(platform::temporaryFolder()), std::vector<std::string>())
            << "a working folder was left behind";
        if (previous_)
            setenv("TMPDIR", previous_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

  private:
    test::TemporaryFolder temporary_;
    std::optional<std::string> previous_;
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

// One run of the child that notes SIGTERM (see child.cpp) until it times out.
struct NotedRun {
    std::string note;   // what the child wrote into its note
    std::string error;  // the run's error
    std::chrono::steady_clock::duration took;
    std::chrono::duration<double> limit;
};

// Runs the child in `mode` with a note under a time limit that doubles from 0.2 s until the child was ready
// before the limit ran out: a loaded machine may take seconds to start a sanitised child, and a SIGTERM that
// came before it was ready would show nothing.
NotedRun runUntilReady(const std::string& mode) {
    for (double limit = 0.2;; limit *= 2) {
        const test::TemporaryFolder folder;
        const std::string note = folder / "note";
        NotedRun noted{"", "(no time-out)", {}, std::chrono::duration<double>(limit)};
        const auto start = std::chrono::steady_clock::now();
        try {
            run(child, {mode, "60", note}, limit);
        } catch (const AssistantError& error) {
            noted.error = error.what();
        }
        noted.took = std::chrono::steady_clock::now() - start;
        if (std::filesystem::exists(note)) noted.note = test::readFile(note);
        if (noted.note.starts_with("ready\n") || limit > 10) return noted;
    }
}

TEST_F(RunTest, TimesOutWithTheFixedMessage) {
    const NotedRun noted = runUntilReady("sleep");
    EXPECT_EQ(noted.error, timeoutMessage);
    EXPECT_EQ(noted.note, "ready\nterm\n") << "the child is sent SIGTERM";
    EXPECT_LT(noted.took, noted.limit + std::chrono::seconds(3)) << "SIGTERM was not enough?";
}

TEST_F(RunTest, KillsAChildThatIgnoresTermination) {
    const NotedRun noted = runUntilReady("ignore-term");
    EXPECT_EQ(noted.error, timeoutMessage);
    EXPECT_EQ(noted.note, "ready\nterm\n") << "the child is sent SIGTERM first";
    EXPECT_GE(noted.took, noted.limit + std::chrono::seconds(3)) << "SIGKILL only after 3 s of grace";
    EXPECT_LT(noted.took, noted.limit + std::chrono::seconds(18)) << "SIGKILL, not the child's own minute";
}

#if defined(__x86_64__)
constexpr uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#endif

// Makes pidfd_open fail with ENOSYS for this process and its children, as a seccomp sandbox does.
bool forbidPidfdOpen() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The exit status tells what went wrong: 0 all well, 1 no filter, 2 wrong result, 3 a child left behind.
[[noreturn]] void runWithoutPidfd() {
    if (!forbidPidfdOpen() || syscall(SYS_pidfd_open, getpid(), 0) != -1) _exit(1);
    try {
        if (run(child, {"exit", "3"}).code != 3) _exit(2);
        run(child, {"ignore-term", "60"}, 0.2);
        _exit(2);
    } catch (const AssistantError& error) {
        if (std::string(error.what()) != timeoutMessage) _exit(2);
    } catch (...) {
        _exit(2);
    }
    _exit(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? 0 : 3);
}

TEST_F(RunTest, WithoutPidfdStillEnforcesTheTimeLimitAndKillsTheChild) {
    EXPECT_EXIT(runWithoutPidfd(), testing::ExitedWithCode(0), "");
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
        threads.emplace_back([&, index] {
            outputs[index] = run(child, {"bytes", std::to_string(1000 + index)}).output;
        });
    for (auto& thread : threads) thread.join();
    for (size_t index = 0; index < outputs.size(); ++index) EXPECT_EQ(outputs[index].size(), 1000 + index);
}

}  // namespace
}  // namespace ovra
