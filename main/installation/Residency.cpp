/*
 * Writes the launch agent for the installed copy and loads it into the user's launchd session. The
 * generated property list is first compared with the file on disk, and equal bytes end the work
 * before launchctl runs. Otherwise the file is written, the old job removed and the new one
 * loaded, in that order.
 */
#include "installation/Residency.hpp"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/BuildSettings.hpp"
#include "Core/Files.hpp"
#include "Core/Run.hpp"
#include "feed/LinkedPath.hpp"
#include "platform/PropertyList.hpp"

namespace ovra {
namespace {

constexpr size_t agentLimit = 1024 * 1024;

bool executableFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string existingAgent(const std::string& path) {
    try {
        return readFileContents(path, agentLimit);
    } catch (const std::exception&) {
        // An agent that cannot be read thus differs from the generated text and is written anew.
        return {};
    }
}

}  // namespace

void configureResidency(const std::string& home, const std::string& system) {
    const std::string executable = durableAssistantURL(home, system) + "/Contents/MacOS/OvraAssistant";
    if (!executableFile(executable)) return;
    const std::string agents = home + "/Library/LaunchAgents";
    rejectLinkedPath(agents);
    std::filesystem::create_directories(agents);
    const std::string agent = agents + "/" + residencyLabel + ".plist";
    rejectLinkedPath(agent);
    const std::string bytes = platform::xmlPropertyList({{"Label", residencyLabel},
                                                         {"ProgramArguments", {executable, "--resident"}},
                                                         {"RunAtLoad", true},
                                                         {"KeepAlive", false},
                                                         {"ProcessType", "Interactive"}});
    if (existingAgent(agent) == bytes) return;
    writeFileAtomically(agent, bytes, 0644);
    // For user id 501 this gives "gui/501", that user's graphical login session.
    const std::string domain = "gui/" + std::to_string(::getuid());
    try {
        // launchd refuses to bootstrap a label that is still loaded, so the old job goes first.
        // With none loaded bootout fails, which is ignored.
        run(std::string(build::launchctlTool), {"bootout", domain + "/" + residencyLabel});
    } catch (const std::exception&) {
    }
    if (run(std::string(build::launchctlTool), {"bootstrap", domain, agent}).code != 0)
        throw AssistantError("登录启动注册未完成，可从应用程序打开助手");
}

}  // namespace ovra
