#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/BuildSettings.hpp"
#include "Core/Run.hpp"
#include "platform/PropertyList.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

const std::string label = "local.ovra.launch-control-test";
// Shell lines that write the job's process number to the file named by the first argument.
const std::string tellNumber = "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; ";

// Whether the process runs: an ended one that nobody has reaped yet counts as ended.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto state = line.rfind(')') + 2;
    return state < line.size() && line[state] != 'Z' && line[state] != 'X';
}

CommandResult launchctl(const std::vector<std::string>& arguments) {
    return run(std::string(build::launchctlTool), arguments);
}

struct JobCase {
    const char* name;
    std::string script;
    nlohmann::json extraKeys;
};

void PrintTo(const JobCase& job, std::ostream* out) {
    *out << job.name;
}

class LaunchControl : public testing::Test {
  protected:
    test::TemporaryHome home;
    std::string agent = home / "agent.plist";
    std::string started = home / "started";
    std::string service = "gui/" + std::to_string(::getuid()) + "/" + label;
    pid_t job = 0;

    ~LaunchControl() override {
        if (job > 0 && running(job)) ::kill(job, SIGKILL);
    }

    // Loads an agent that starts the shell `script` at once, and waits until it has told its number.
    void bootstrapJob(const std::string& script, const nlohmann::json& extraKeys = nlohmann::json::object()) {
        nlohmann::json keys{
            {"Label", label}, {"ProgramArguments", {"/bin/sh", "-c", script, started}}, {"RunAtLoad", true}};
        keys.update(extraKeys);
        test::writeFile(agent, platform::xmlPropertyList(keys));
        const CommandResult loaded = launchctl({"bootstrap", "gui/" + std::to_string(::getuid()), agent});
        ASSERT_EQ(loaded.code, 0) << loaded.output;
        for (int waited = 0; waited < 600 && !fs::exists(started); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(started)) << "the job was not started";
        job = std::stoi(test::readFile(started));
    }
};

class StoppingJobs : public LaunchControl, public testing::WithParamInterface<JobCase> {};

// Booting a job out ends the process its loading started, as launchd does: SIGTERM, then SIGKILL once the
// job's exit time-out has passed.
TEST_P(StoppingJobs, BootoutEndsTheRunningJob) {
    bootstrapJob(GetParam().script, GetParam().extraKeys);
    ASSERT_TRUE(running(job));
    const CommandResult result = launchctl({"bootout", service});
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_FALSE(running(job));
    EXPECT_FALSE(fs::exists(home / (".config/autostart/" + label + ".desktop")));
    EXPECT_EQ(launchctl({"bootout", service}).code, 3) << "nothing loaded any more";
}

INSTANTIATE_TEST_SUITE_P(LaunchControl, StoppingJobs,
                         testing::Values(JobCase{"EndingOnTerm", tellNumber + "exec sleep 600",
                                                 nlohmann::json::object()},
                                         JobCase{"IgnoringTerm",
                                                 "trap '' TERM; " + tellNumber + "exec sleep 600",
                                                 {{"ExitTimeOut", 1}}}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The entry names the job's process by number, start time and boot: a record of the same number that
// names another start or another boot signals nothing.
TEST_F(LaunchControl, ARecordOfAnotherProcessSignalsNothing) {
    bootstrapJob(tellNumber + "exec sleep 600");
    const std::string entryPath = home / (".config/autostart/" + label + ".desktop");
    const std::string entry = test::readFile(entryPath);
    const auto line = entry.find("\nX-Ovra-Job=");
    ASSERT_NE(line, std::string::npos) << entry;
    std::istringstream fields(entry.substr(line + 12));
    std::string pid, start, boot, timeout;
    fields >> pid >> start >> boot >> timeout;
    for (const std::string& record :
         {pid + " " + std::to_string(std::stoull(start) + 1) + " " + boot + " " + timeout,
          pid + " " + start + " 00000000-0000-0000-0000-000000000000 " + timeout}) {
        test::writeFile(entryPath, entry.substr(0, line) + "\nX-Ovra-Job=" + record + "\n");
        EXPECT_EQ(launchctl({"bootout", service}).code, 0);
        EXPECT_TRUE(running(job)) << record;
    }
    test::writeFile(entryPath, entry);
    EXPECT_EQ(launchctl({"bootout", service}).code, 0);
    EXPECT_FALSE(running(job)) << "control: the record as it was written";
}

TEST_F(LaunchControl, AJobThatHasEndedIsOnlyUnloaded) {
    bootstrapJob(tellNumber);
    for (int waited = 0; waited < 600 && running(job); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(launchctl({"bootout", service}).code, 0);
    EXPECT_FALSE(fs::exists(home / (".config/autostart/" + label + ".desktop")));
}

}  // namespace
}  // namespace ovra
