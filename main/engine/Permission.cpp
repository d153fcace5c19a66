/*
 * Gets the plug-in container ready for writing, in two halves that run in different processes.
 * prepareWithPermission runs as the user and creates a compatibility folder itself, but for a
 * modern one starts this executable with elevated rights, passing the Photoshop path and the
 * user's ids, and judges the outcome by the child's text and a fresh access test.
 * privilegedPrepare does the root work: it checks its inputs and the disk again before it creates
 * a single folder and hands it to the user.
 */
#include "engine/Permission.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/Files.hpp"
#include "Core/Text.hpp"
#include "Core/Utf8.hpp"
#include "discovery/Discovery.hpp"
#include "engine/InstallFolder.hpp"
#include "feed/LinkedPath.hpp"
#include "platform/SelfLocation.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra {
namespace {

constexpr size_t collectedLimit = 4095;
constexpr size_t pieceLimit = 255;

// A missing folder also gives false, so "not writable" covers "not there yet".
bool writable(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

// The child's answer as the user side reads it: pieces of one line or 255 bytes, each decoded on its own,
// kept while the text so far is at most 4095 bytes.
std::string collectedAnswer(const std::string& output) {
    std::string collected;
    size_t at = 0;
    while (at < output.size()) {
        size_t lineEnd = output.find('\n', at);
        size_t end = std::min(lineEnd == std::string::npos ? output.size() : lineEnd + 1, at + pieceLimit);
        // The limit is tested before appending, so the text can pass it by one piece: at 4095
        // bytes another 255 still go in, and later pieces are dropped.
        if (collected.size() <= collectedLimit) collected += repairedUtf8(std::string_view(output).substr(at, end - at));
        at = end;
    }
    return collected;
}

bool answeredPrepared(const std::string& answer) {
    size_t start = 0;
    while (start <= answer.size()) {
        size_t end = answer.find('\n', start);
        if (end == std::string::npos) end = answer.size();
        // The whole line must match: "prepared" on any line counts, "prepared ok" does not.
        if (answer.compare(start, end - start, "prepared") == 0 && end > start) return true;
        start = end + 1;
    }
    return false;
}

[[noreturn]] void refuseArguments() { throw AssistantError("安装目录授权参数或 Photoshop 状态无效"); }

}  // namespace

void prepareWithPermission(const Photoshop& photoshop, const platform::PrivilegedRunner& runPrivileged) {
    const std::string container = directContainer(photoshop);
    if (writable(container)) return;
    if (branchFor(photoshop.version) == "compatibility") {
        rejectLinkedPath(container);  // a linked Adobe or CEP folder would have us create folders elsewhere
        std::filesystem::create_directories(container);
        return;
    }
    // An empty std::function would throw bad_function_call when called; this gives the user a
    // readable message instead.
    if (!runPrivileged) throw AssistantError("无法请求安装目录权限");
    platform::PrivilegedRun result =
        runPrivileged(platform::runningExecutablePath(),
                      {"--prepare-container", photoshop.path, std::to_string(::getuid()), std::to_string(::getgid())});
    if (!result.started) throw AssistantError("安装目录需要管理员授权；取消后不会安装");
    const std::string answer = collectedAnswer(result.output);
    if (answeredPrepared(answer)) {
        // The child's word is not enough: the folder must really be writable for this user now.
        if (writable(container)) return;
        throw AssistantError("无法准备安装目录，请检查系统权限");
    }
    // Without a "prepared" line the child's text is taken as its error message and shown as it is,
    // apart from trimmed white space.
    const std::string message(trimmed(answer, " \t\r\n\v\f"));
    throw AssistantError(message.empty() ? "安装目录授权未完成，请重试。" : message);
}

void privilegedPrepare(const std::string& path, uint32_t uid, uint32_t gid) {
    // Ids up to 500 are refused and 501, the first ordinary macOS user, passes, so the folder is
    // not handed to root or a system account.
    if (::geteuid() != 0 || uid <= 500) refuseArguments();
    std::optional<Photoshop> photoshop = readPhotoshop(path, "24.4.0");
    if (!photoshop) refuseArguments();
    if (branchFor(photoshop->version) != "modern") refuseArguments();
    if (photoshopRunning()) refuseArguments();

    const std::string container = directContainer(*photoshop);
    rejectLinkedPath(container);
    struct stat status {};
    if (::stat(parentFolder(container).c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw AssistantError("Photoshop Plug-ins 目录不存在");
    // A folder that already belongs to the user is success and stays untouched, so a repeated run
    // does no harm; anything else under that name is refused.
    if (::lstat(container.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode) && status.st_uid == uid) return;
        throw AssistantError("已有 Ovra 目录不属于当前用户，不自动更改所有权");
    }
    // errno still comes from the lstat above; only a clear "not there" may lead to mkdir.
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), container);
    // mkdir fails if the name has been taken meanwhile, so nothing existing is adopted. Mode 0700
    // keeps the folder closed to others until its owner is set.
    if (::mkdir(container.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), container);
    // Ownership and mode go through the new folder itself, so nothing swapped in at that path is changed.
    UniqueFd folder(::open(container.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The tests stop at the first failure, so errno belongs to the call that failed.
    if (!folder || ::fchown(folder.get(), uid, gid) != 0 || ::fchmod(folder.get(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), container);
}

}  // namespace ovra
