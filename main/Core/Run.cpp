/*
 * Runs a child process under a deadline and returns its exit code and captured output. The child
 * writes to a file in a private folder, not to a pipe, so it cannot block on a full pipe while the
 * parent only waits for it to end. The order matters: make the folder, open the file, spawn, wait
 * or kill, then read the file back before the folder's destructor deletes it.
 */
#include "Core/Run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/Utf8.hpp"
#include "Core/Uuid.hpp"
#include "platform/ChildProcess.hpp"
#include "platform/Folders.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra {
namespace {

constexpr auto terminationGrace = std::chrono::seconds(3);

// The run's own folder in the temporary folder; removed with everything in it when the run ends.
class WorkingFolder {
public:
    WorkingFolder() : path_(platform::temporaryFolder() + "/" + newUUID()) {
        std::filesystem::create_directories(path_.parent_path());
        // mkdir fails on an existing name where create_directories would accept it, so the run
        // never shares a folder, and the destructor only removes one made here.
        if (::mkdir(path_.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), path_.string());
    }
    ~WorkingFolder() {
        // The error_code overload reports failure without throwing, which matters because this may
        // run while another exception unwinds.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the same folder a second time, possibly while the other owner still uses
    // it.
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::chrono::milliseconds milliseconds(double seconds) {
    // The negated test also sends NaN to 0. The cap keeps the cast in range: 2.5 gives 2500, and
    // anything above 1e9 gives 1e12.
    if (!(seconds > 0)) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 1e9) * 1000));
}

std::string readOutput(const std::string& path, size_t outputLimit) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) throw std::system_error(errno, std::generic_category(), path);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw std::system_error(errno, std::generic_category(), path);
    // One byte more than needed tells "exactly at the limit" from "over it": with a limit of 65536
    // and a larger file the buffer holds 65537 bytes, and filling it proves the excess without
    // reading the rest.
    std::string bytes(std::min(static_cast<size_t>(std::max<off_t>(status.st_size, 0)), outputLimit) + 1, '\0');
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path);
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    if (filled > outputLimit) throw AssistantError("操作输出超过允许范围");
    bytes.resize(filled);
    return bytes;
}

}  // namespace

CommandResult run(const std::string& executable, const std::vector<std::string>& arguments, double timeout,
                  size_t outputLimit) {
    WorkingFolder folder;
    const std::string outputPath = folder.file("output");
    pid_t pid;
    {
        // The inner scope closes the parent's descriptor as soon as the child has been spawned.
        UniqueFd output(::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!output) throw std::system_error(errno, std::generic_category(), outputPath);
        pid = platform::spawnChild(executable, arguments, output.get());
    }
    std::optional<int> code = platform::awaitChild(pid, milliseconds(timeout));
    if (!code) {
        ::kill(pid, SIGTERM);
        if (!platform::awaitChild(pid, terminationGrace)) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so no further deadline is given here.
            platform::reapChild(pid);
        }
        throw AssistantError("操作超时。请打开 Creative Cloud，确认 Adobe 账号状态后重试。");
    }
    return CommandResult{*code, repairedUtf8(readOutput(outputPath, outputLimit))};
}

}  // namespace ovra
