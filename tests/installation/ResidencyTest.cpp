/*
 * Checks how the assistant is set to start at login, and how command lines are escaped for desktop
 * entries. Configuring finds the installed copy, writes an agent property list for it and loads
 * that agent, which here creates an autostart entry and starts the program. A copy must be
 * installed first, or nothing is written. The tests remove or spoil the agent or the autostart
 * entry between calls to tell a rewrite from a load.
 */
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "installation/Installation.hpp"
#include "installation/Residency.hpp"
#include "platform/PropertyList.hpp"
#include "platform/linux/tools/DesktopEntry.hpp"
#include "tests/installation/AssistantCopies.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

class Residency : public testing::Test {
  protected:
    test::InstallPlaces places;
    test::TemporaryFolder downloads;
    // Members are initialised in the order they are declared, so places must stay above the two
    // paths built from it.
    std::string agent = places.homePath + "/Library/LaunchAgents/local.ovra.plugin-assistant.plist";
    std::string autostart = places.homePath + "/.config/autostart/local.ovra.plugin-assistant.desktop";

    void installAt(const std::string& system) {
        const std::string source = downloads / "Ovra 官方插件助手.app";
        // The source is made once and reused, so installing into another system folder moves the
        // same build.
        if (!fs::exists(source)) test::makeAssistant(source, "2.3.3", "resident");
        installMacAssistant(source, places.homePath, system);
    }
    void configure(const std::string& system) { configureResidency(places.homePath, system); }
};

TEST_F(Residency, NothingIsWrittenWhileNoCopyIsInstalled) {
    configure(places.system);
    EXPECT_FALSE(fs::exists(places.homePath + "/Library/LaunchAgents"));
    EXPECT_FALSE(fs::exists(autostart));
}

TEST_F(Residency, TheAgentStartsTheInstalledCopyAtLoginAndIsRewrittenOnlyOnChange) {
    // A system folder that does not exist sends the copy to the user's folder, which gives the
    // agent one path now and another after the later move.
    const std::string missingSystem = places.system + "-missing";
    installAt(missingSystem);
    configure(missingSystem);
    const std::string executable = places.userCopy + "/Contents/MacOS/OvraAssistant";
    // Comparing the parsed values keeps the order of keys and the spacing out of the check.
    EXPECT_EQ(platform::parsePropertyList(test::readFile(agent)),
              (nlohmann::json{{"Label", "local.ovra.plugin-assistant"},
                              {"ProgramArguments", {executable, "--resident"}},
                              {"RunAtLoad", true},
                              {"KeepAlive", false},
                              {"ProcessType", "Interactive"}}));
    EXPECT_NE(test::readFile(agent).find("<plist version=\"1.0\">"), std::string::npos);
    EXPECT_NE(test::readFile(autostart).find("Exec=\"" + executable + "\" \"--resident\"\n"),
              std::string::npos)
        << test::readFile(autostart);

    // An unchanged agent runs no launch-control command: the removed entry stays away.
    struct stat before {};
    ::stat(agent.c_str(), &before);
    fs::remove(autostart);
    configure(missingSystem);
    struct stat after {};
    ::stat(agent.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(autostart));

    // The copy moves into the system folder: new path, old job booted out, new one bootstrapped.
    installAt(places.system);
    fs::create_directories(fs::path(autostart).parent_path());
    configure(places.system);
    EXPECT_NE(test::readFile(agent).find(places.systemCopy + "/Contents/MacOS/OvraAssistant"),
              std::string::npos);
    EXPECT_NE(test::readFile(autostart).find(places.systemCopy), std::string::npos);
    // Different contents force a rewrite and a load, although the job is still loaded from the
    // call before.
    test::writeFile(agent, "stale");
    configure(places.system);
    EXPECT_NE(test::readFile(autostart).find(places.systemCopy), std::string::npos)
        << "a loaded job is booted out before it is bootstrapped again";
}

// Loading an agent with RunAtLoad starts its program at once, detached as launchd starts it.
TEST_F(Residency, LoadingTheAgentStartsTheResidentCopyAtOnce) {
    installAt(places.system);
    const std::string started = places.homePath + "/started";
    // Arguments, session and working folder of the started program, written in one rename.
    test::writeFile(places.systemCopy + "/Contents/MacOS/OvraAssistant",
                    "#!/bin/sh\n{ echo \"$*\"; cut -d' ' -f6 /proc/$$/stat; echo $$; pwd; } > \"" + started +
                        ".tmp\"\nmv \"" + started + ".tmp\" \"" + started + "\"\n",
                    fs::perms::owner_all);
    configure(places.system);
    // The program starts detached, so the test can only poll: 600 waits of 50 ms give it up to 30
    // seconds. Because the file appears by a rename, it is complete as soon as it exists.
    for (int waited = 0; waited < 600 && !fs::exists(started); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(started)) << "the resident copy was not started";
    std::istringstream lines(test::readFile(started));
    std::string arguments, session, pid, folder;
    // The reads follow the order in which the script writes. The session is the sixth field of the
    // process's stat file, and it equals the process id only for a session leader.
    std::getline(lines, arguments);
    std::getline(lines, session);
    std::getline(lines, pid);
    std::getline(lines, folder);
    EXPECT_EQ(arguments, "--resident");
    EXPECT_EQ(session, pid) << "a session of its own";
    EXPECT_EQ(folder, "/");
}

TEST_F(Residency, LinksAndLoadFailuresAreReported) {
    installAt(places.system);
    fs::create_directories(places.homePath + "/Library");
    fs::create_directory_symlink(downloads.path(), places.homePath + "/Library/LaunchAgents");
    try {
        configure(places.system);
        ADD_FAILURE() << "a linked agents folder";
    } catch (const std::exception& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("安装路径包含符号链接，已停止：")) << error.what();
    }
    EXPECT_FALSE(fs::exists(downloads.path() / "local.ovra.plugin-assistant.plist"))
        << "nothing went through the link";
    // This removes the link, not the folder it leads to; left in place, it would stop the next
    // case before the load.
    fs::remove(places.homePath + "/Library/LaunchAgents");

    // A plain file where the folder belongs makes the load fail.
    test::writeFile(places.homePath + "/.config/autostart", "not a folder");
    try {
        configure(places.system);
        ADD_FAILURE() << "the job could not be loaded";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "登录启动注册未完成，可从应用程序打开助手");
    }
    fs::remove(places.homePath + "/.config/autostart");
    // An unchanged agent is not loaded again, so its contents are altered to make sure this call
    // reaches the load.
    test::writeFile(agent, "changed");
    EXPECT_NO_THROW(configure(places.system)) << "control: the same agent loads once the folder can take it";
    EXPECT_TRUE(fs::exists(autostart));
}

}  // namespace
}  // namespace ovra

namespace ovra {
namespace {

// Two layers of escaping apply. Quoting puts a backslash before a quote, dollar sign, backtick or
// backslash, and the entry's string format then doubles each backslash: a quote ends up behind
// two, and a single backslash becomes four. A percent sign is doubled so that %u in a path is not
// taken for a link.
TEST(DesktopEntries, CommandLinesCarryHostilePathsExactly) {
    EXPECT_EQ(platform::desktopExec({"/a b/x\"y$z`w\\v%u", "--resident"}),
              "\"/a b/x\\\\\"y\\\\$z\\\\`w\\\\\\\\v%%u\" \"--resident\"");
    // A line break in a path would start a new key in the entry, so a command line with one is
    // refused, while a plain value has it written as a backslash and n.
    EXPECT_THROW(platform::desktopExec({"/a\nExec=/bin/evil"}), std::invalid_argument);
    EXPECT_EQ(platform::desktopValue("line\nbreak\\"), "line\\nbreak\\\\");
}

}  // namespace
}  // namespace ovra
