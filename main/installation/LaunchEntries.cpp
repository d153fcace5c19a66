/*
 * Keeps the application database and the Desktop alias leading to the installed copy. The refresh
 * gathers the folder that holds that copy and the user's Applications folder, unregisters the
 * other assistant copies found directly in them, and registers the installed one last. The alias
 * repair runs independently and renames a finished file into place. Both report failure by
 * throwing.
 */
#include "installation/LaunchEntries.hpp"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "Core/AssistantError.hpp"
#include "Core/BuildSettings.hpp"
#include "Core/Files.hpp"
#include "Core/Run.hpp"
#include "Core/Uuid.hpp"
#include "feed/LinkedPath.hpp"
#include "installation/AssistantLocations.hpp"
#include "installation/BundleVerification.hpp"
#include "platform/Bookmark.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr double registrationTimeout = 15;
constexpr size_t aliasLimit = 1024 * 1024;

// Works on the text alone and resolves no links: "/x//Applications/." becomes "/x/Applications",
// while "/" keeps its slash.
std::string standardisedFolder(const std::string& path) {
    std::string normal = fs::path(path).lexically_normal().generic_string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Whether the file is an alias that resolves to an assistant (false for any other file).
bool aliasLeadsToAssistant(const std::string& alias) {
    try {
        return isMacAssistant(platform::resolveBookmark(readFileContents(alias, aliasLimit)));
    } catch (const std::exception&) {
        // Bytes that are no bookmark, or a vanished target, make resolveBookmark throw; the file
        // then counts as foreign and is not replaced.
        return false;
    }
}

}  // namespace

void registerMacAssistantCopy(const std::string& bundle) {
    const CommandResult result = run(std::string(build::lsregisterTool), {"-f", bundle}, registrationTimeout);
    if (result.code != 0) throw AssistantError("助手启动入口注册未完成，请重试安装。");
}

void unregisterMacAssistantCopy(const std::string& bundle) {
    const CommandResult result = run(std::string(build::lsregisterTool), {"-u", bundle}, registrationTimeout);
    // A failing exit code with either number in the output still counts as removed, so a refresh
    // goes on to the next copy.
    if (result.code == 0 || result.output.find("-10811") != std::string::npos ||
        result.output.find("-10814") != std::string::npos)
        return;
    throw AssistantError("旧版助手的启动入口未能更新，请退出旧助手后重试安装。");
}

void refreshMacAssistantLaunchEntries(const std::string& installed, const std::string& home,
                                      const CopyRegistration& unregister,
                                      const CopyRegistration& registerCopy) {
    macAssistantInfo(installed);
    std::vector<std::string> folders{standardisedFolder(parentFolder(installed))};
    const std::string userApplications = standardisedFolder(home + "/Applications");
    std::error_code missing;
    // When the copy is installed in the user's own Applications folder, both paths are equal and
    // the folder is scanned once. A missing folder is left out because directory_iterator would
    // throw.
    if (userApplications != folders.front() && fs::exists(userApplications, missing))
        folders.push_back(userApplications);
    for (const std::string& folder : folders) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const std::string path = entry.path().string();
            if (!macAssistantManagedCopy(path) || macAssistantSamePath(path, installed) || entry.is_symlink())
                continue;
            if (isMacAssistant(path)) unregister(path);
        }
    }
    // Not reached when an unregister call throws.
    registerCopy(installed);
}

void repairMacAssistantAlias(const std::string& installed, const std::string& home) {
    const std::string alias = macAssistantAliasURL(home);
    rejectLinkedPath(alias);
    fs::create_directories(parentFolder(alias));
    std::error_code missing;
    if (fs::symlink_status(alias, missing).type() != fs::file_type::not_found &&
        !aliasLeadsToAssistant(alias))
        return;
    // Placed beside the alias so that rename stays on one volume and replaces the old file in one
    // step.
    const std::string temporary = parentFolder(alias) + "/.ovra-alias-" + newUUID();
    try {
        writeFileAtomically(temporary, platform::makeBookmark(installed), 0644);
        if (std::rename(temporary.c_str(), alias.c_str()) != 0)
            throw AssistantError("桌面快捷入口更新未完成");
    } catch (...) {
        std::remove(temporary.c_str());
        throw;
    }
}

}  // namespace ovra
