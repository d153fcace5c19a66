/*
 * Keeps the JSON files through which the assistant and the plug-in exchange messages. Writing
 * first makes the shared folder private, then checks the target path for links and replaces the
 * file atomically; reading checks the path, caps the size and parses through bridgeContent.
 * Nothing is cached, so each call meets the file system as it is at that moment.
 */
#include "bridge/BridgeFiles.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/Files.hpp"
#include "feed/LinkedPath.hpp"
#include "platform/Folders.hpp"

namespace ovra {
namespace {

constexpr size_t bridgeFileLimit = 4096;

[[noreturn]] void throwErrno(const std::string& path) {
    throw std::system_error(errno, std::generic_category(), path);
}

// Climbs to the nearest existing parent and creates downwards from there. EEXIST is accepted
// because another process may make the folder between the stat and the mkdir.
void makeFolders(const std::string& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) return;
    auto slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) makeFolders(folder.substr(0, slash));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno(folder);
}

std::string bridgePath(const std::string& name) {
    return companionRoot() + "/" + name;
}

}  // namespace

std::string portalRoot() {
    return platform::homeFolder() + "/Library/Application Support/Ovra Plugin Assistant";
}

std::string companionRoot() {
    return portalRoot() + "/bridge";
}

void privateDirectory(const std::string& folder) {
    rejectLinkedPath(folder);
    makeFolders(folder);
    struct stat status {};
    // lstat does not follow a link, unlike the stat in makeFolders, so a link in the folder's
    // place fails the directory test.
    if (::lstat(folder.c_str(), &status) != 0) throwErrno(folder);
    if (!S_ISDIR(status.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), folder);
    if (status.st_uid != ::getuid()) throw AssistantError("助手目录不属于当前用户");
    // All permission bits are compared, so 0755 and 0500 alike become 0700.
    if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) throwErrno(folder);
}

void writeBridge(const std::string& name, const Json& dictionary, Flush flush) {
    privateDirectory(companionRoot());
    const std::string path = bridgePath(name);
    rejectLinkedPath(path);
    // Texts can carry a file name that is not UTF-8; the plug-in still gets its status.
    writeFileAtomically(path, dictionary.dump(-1, ' ', false, Json::error_handler_t::replace), 0600, flush);
}

std::optional<Json> readBridge(const std::string& name) {
    const std::string path = bridgePath(name);
    rejectLinkedPath(path);
    std::string bytes;
    try {
        bytes = readFileContents(path, bridgeFileLimit);
    } catch (const std::system_error& error) {
        // A missing file only means that there is no message, so it is not an error.
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        if (error.code() == std::errc::file_too_large) throw AssistantError("插件连接消息过大");
        throw;
    }
    return bridgeContent(bytes);
}

Json bridgeContent(std::string_view bytes) {
    return object(parseJson(bytes));
}

double bridgeTime(const Clock& clock) {
    return std::chrono::duration<double, std::milli>(clock().time_since_epoch()).count();
}

}  // namespace ovra
