/*
 * Sends unheard standard error to a log file and reads the end of a file back for a report. The
 * two halves share only the log's path, which callers get from assistantLogPath. Both open with
 * O_NOFOLLOW and O_NONBLOCK and then examine the open descriptor, so the file that was checked is
 * the file that is used.
 */
#include "diagnosis/AssistantLog.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/Files.hpp"
#include "Core/Utf8.hpp"
#include "platform/Folders.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra {
namespace {

constexpr off_t logRestartSize = 1024 * 1024;
constexpr size_t longestLine = 1000;

// A failing fstat is taken as a closed descriptor. Otherwise the device number decides, which
// recognises /dev/null by what it is rather than by name.
bool leadsNowhere(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return true;
    struct stat null {};
    return S_ISCHR(status.st_mode) && ::stat("/dev/null", &null) == 0 && status.st_rdev == null.st_rdev;
}

void makeFolders(const std::string& folder) {
    if (folder.empty() || folder == "/" || ::access(folder.c_str(), F_OK) == 0) return;
    makeFolders(parentFolder(folder));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), folder);
}

}  // namespace

std::string assistantLogPath() {
    return platform::homeFolder() + "/Library/Logs/Ovra Plugin Assistant/assistant.log";
}

void keepUnheardErrorsInLog() {
    if (!leadsNowhere(STDERR_FILENO)) return;
    const std::string log = assistantLogPath();
    try {
        makeFolders(parentFolder(log));
    } catch (const std::system_error&) {
        return;
    }
    struct stat status {};
    // Renaming comes before the open, so the descriptor belongs to the fresh file. An earlier
    // assistant.previous.log is replaced, which keeps a single predecessor.
    if (::lstat(log.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > logRestartSize)
        std::rename(log.c_str(), (parentFolder(log) + "/assistant.previous.log").c_str());
    // O_NONBLOCK keeps a named pipe at this path from holding up the start; the fstat below turns
    // away what is not a regular file.
    UniqueFd file(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    ::dup2(file.get(), STDERR_FILENO);
}

std::string lastLines(const std::string& path, size_t lines, size_t window) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    // A file of 300 KiB with a window of 256 KiB is read from 44 KiB on; one shorter than the
    // window is read from 0.
    const off_t start = std::max<off_t>(0, status.st_size - static_cast<off_t>(window));
    std::string bytes(static_cast<size_t>(status.st_size - start), '\0');
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count =
            ::pread(file.get(), bytes.data() + filled, bytes.size() - filled, start + static_cast<off_t>(filled));
        if (count < 0 && errno == EINTR) continue;
        // The file may have shrunk since the fstat. Reading stops there, and the resize drops the
        // part that was not filled.
        if (count <= 0) break;
        filled += static_cast<size_t>(count);
    }
    bytes.resize(filled);

    // These views point into `bytes`, which must stay unchanged until the result is built.
    std::deque<std::string_view> kept;
    std::string_view rest(bytes);
    // A window that starts inside a line drops that line's tail: only whole lines are shown.
    if (start > 0) {
        const size_t firstBreak = rest.find('\n');
        rest = firstBreak == std::string_view::npos ? std::string_view() : rest.substr(firstBreak + 1);
    }
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        kept.push_back(rest.substr(0, end));
        if (kept.size() > lines) kept.pop_front();
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::string result;
    // The cut at 1,000 bytes can split a UTF-8 character, so the repair comes after it.
    for (std::string_view line : kept) result.append(repairedUtf8(line.substr(0, longestLine))).push_back('\n');
    return result;
}

}  // namespace ovra
