/*
 * Installs a release package straight into the plug-in folder of one Photoshop. installDirect
 * first checks that the Photoshop, the branch and the versions fit, then takes the branch's lock,
 * verifies and unpacks a private copy of the package, and stages the result beside the
 * destination. Only then does it settle an earlier interrupted swap and hand the staged folder to
 * replaceManagedPlugin. Scratch cleans up on every return or exception, and removeLeftovers does
 * so at the next installation for a run that was killed.
 */
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/BuildSettings.hpp"
#include "Core/Files.hpp"
#include "Core/JsonValues.hpp"
#include "Core/Run.hpp"
#include "Core/Uuid.hpp"
#include "Core/Version.hpp"
#include "discovery/Discovery.hpp"
#include "engine/Backups.hpp"
#include "engine/DirectInstall.hpp"
#include "engine/Engine.hpp"
#include "engine/InstallFolder.hpp"
#include "engine/InstalledFiles.hpp"
#include "engine/Replacement.hpp"
#include "feed/LinkedPath.hpp"
#include "feed/Package.hpp"
#include "platform/Folders.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr double toolTimeout = 30;
constexpr size_t toolOutputLimit = 65536;
constexpr size_t manifestLimit = 1024 * 1024;

// Uses lstat, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Looks for the signature file's name in the archive's listing, which unzip prints with one entry
// on each line. Whole lines are compared, so the same name inside a subfolder, such as
// "x/META-INF/signatures.xml", does not count.
bool hasCepSignature(const std::string& package) {
    CommandResult listing =
        run(std::string(build::unzipTool), {"-Z1", package}, toolTimeout, pluginArchiveLimits.listing);
    if (listing.code != 0) return false;
    size_t start = 0;
    while (start <= listing.output.size()) {
        size_t end = listing.output.find('\n', start);
        if (end == std::string::npos) end = listing.output.size();
        if (std::string_view(listing.output).substr(start, end - start) == "META-INF/signatures.xml")
            return true;
        start = end + 1;
    }
    return false;
}

// Compares with the version last recorded for this Photoshop path. An equal version passes, so the
// same release can be installed again: with 2.1.0 recorded, 2.1.0 goes ahead and 2.0.0 throws. No
// record means no objection.
void refuseRecordedDowngrade(platform::Defaults& defaults, const std::string& photoshopPath,
                             const Version& version) {
    const Json installations = defaults.value("installations");
    if (!installations.is_object()) return;
    auto entry = installations.find(photoshopPath);
    if (entry == installations.end() || !entry->is_string()) return;
    if (Version(entry->get<std::string>()) > version) throw AssistantError("已安装版本较新，拒绝降级");
}

// An unreadable or unversioned manifest does not block: the swap replaces it with a whole plug-in.
void refuseInstalledDowngrade(const std::string& destination, const Version& version) {
    Json manifest;
    try {
        manifest = parseJson(readFileContents(destination + "/manifest.json", manifestLimit));
    } catch (const std::exception&) {
        return;
    }
    if (!manifest.is_object()) return;
    auto installed = manifest.find("version");
    if (installed == manifest.end() || !installed->is_string()) return;
    if (Version(installed->get<std::string>()) > version) throw AssistantError("本机插件版本较新，拒绝降级");
}

void removeQuietly(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Removes the installation's scratch folders however it ends, and settles the staged record by what the
// destination then holds (a swap that failed after its commit still leaves the new plug-in).
class Scratch {
  public:
    std::string working;
    std::string staging;
    std::string cache;
    std::string destination;
    ~Scratch() {
        // Both names stay empty until installDirect sets them, so leaving early removes only what
        // was begun.
        if (!staging.empty()) removeQuietly(staging);
        if (!working.empty()) removeQuietly(working);
        // An exception leaving a destructor would end the program, perhaps while another one is
        // already on its way to the caller.
        try {
            settleInstalledRecord(cache, destination);
        } catch (const std::exception&) {
            // The next recovery settles it.
        }
    }
};

// An existing folder is an error here, so a successful return means that the folder is new and
// empty.
void makeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), path);
}

void recordInstallation(platform::Defaults& defaults, const std::string& photoshopPath,
                        const std::string& version) {
    Json installations = defaults.value("installations");
    bool texts = installations.is_object();
    if (texts)
        for (const auto& [path, recorded] : installations.items()) texts = texts && recorded.is_string();
    // One value that is not text discards the whole map, entries of other Photoshops included, and
    // the new entry is then the only one.
    if (!texts) installations = Json::object();
    installations[photoshopPath] = version;
    // Engine::check reads this as one of the lower bounds for a release from the feed.
    defaults.set("lastInstalled", version);
    defaults.set("installations", installations);
}

}  // namespace

// The whole rest of the name must be an upper-case UUID. This is what spares
// "direct-install.lock", which starts with the working folders' prefix and lies in the same
// folder.
void removeLeftovers(const std::string& folder, std::string_view prefix) {
    for (const std::string& name : platform::folderEntries(folder))
        if (name.starts_with(prefix) &&
            matching(name.substr(prefix.size()),
                     "^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
            removeQuietly(folder + "/" + name);
}

UniqueFd takeInstallLock(const std::string& cache) {
    const std::string path = cache + "/direct-install.lock";
    // O_CLOEXEC keeps tools started during the installation from inheriting the descriptor, which
    // would hold the lock for as long as they run. O_NOFOLLOW makes the open fail if the lock's
    // name is a link.
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) throw AssistantError("无法创建安装锁");
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) throw AssistantError("另一安装任务正在进行");
        throw std::system_error(errno, std::generic_category(), path);
    }
    return lock;
}

std::string Engine::installDirect(const Release& release, const std::string& file, const Photoshop& photoshop,
                                  const std::function<void(std::string_view step)>& reached) {
    auto step = [&](std::string_view name) {
        if (reached) reached(name);
    };
    // Reads the bundle again, because Photoshop may have been updated or removed since the
    // caller's record was made. From here on the path and version come from this reading.
    std::optional<Photoshop> current = readPhotoshop(photoshop.path, release.minPhotoshop);
    if (!current || !current->compatible) throw AssistantError("Photoshop 不满足插件版本要求");
    const std::string branch = branchFor(current->version);
    const bool compatibility = branch == "compatibility";
    // Throws for a mismatch either way: the compatibility plug-in for a modern Photoshop, or the
    // other plug-in for an older one.
    if (compatibility != (release.pluginID == compatID))
        throw AssistantError("插件分支与 Photoshop 版本不匹配");
    if (photoshopRunning()) throw AssistantError("请保存文档并退出所有 Photoshop；后台更新将等待退出");
    if (compatibility && !hasCepSignature(file))
        throw AssistantError("兼容版缺少 CEP 签名，请获取完整官方安装包");

    const std::string container = directContainer(*current);
    rejectLinkedPath(container);
    if (::access(container.c_str(), W_OK) != 0) throw AssistantError("请先在助手中完成首次安装目录授权");
    const std::string destination = container + "/" + release.pluginID;
    rejectLinkedPath(destination);
    const Version version(release.version);
    refuseRecordedDowngrade(defaults_, current->path, version);
    if (!compatibility && exists(destination)) refuseInstalledDowngrade(destination, version);

    UniqueFd lock = takeInstallLock(cache_);
    step("locked");
    // Checked under the lock: the user may have removed the plug-in since the pass looked.
    if (unattended_ && markedRemoved(cache_, destination))
        throw AssistantError("插件已被移除，请在助手中重新安装");
    removeLeftovers(cache_, workingPrefix);
    removeLeftovers(container, stagePrefix);
    removeLeftovers(container, removedPrefix);
    // Declared after the lock and so destroyed before it, which means the clean-up still runs
    // under the lock.
    Scratch scratch;
    scratch.cache = cache_;
    scratch.destination = destination;
    const std::string working = cache_ + "/" + std::string(workingPrefix) + newUUID();
    makeFolder(working, 0700);
    scratch.working = working;
    step("working");

    // Verification and unpacking both use this copy in the 0700 folder, so the bytes checked are
    // the bytes unpacked even if `file` changes meanwhile.
    const std::string copy = working + "/package.ccx";
    fs::copy_file(file, copy);
    verifyPackage(copy, release);
    inspectArchive(copy);
    step("verified");

    const std::string unpacked = working + "/unpacked";
    // The working folder keeps others out; the plug-in itself must stay readable for every user's Photoshop,
    // and the staged copy takes this folder's mode.
    makeFolder(unpacked, 0755);
    CommandResult unzip =
        run(std::string(build::unzipTool), {"-q", copy, "-d", unpacked}, toolTimeout, toolOutputLimit);
    if (unzip.code != 0) throw AssistantError("解压失败；现有插件未修改");
    step("unpacked");

    const std::string staging = container + "/" + std::string(stagePrefix) + newUUID();
    // Set before the copy starts, so that a copy failing halfway is removed as well.
    scratch.staging = staging;
    // Symbolic links are copied as links instead of being followed.
    fs::copy(unpacked, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    step("staged");

    // Asked again because the user may have opened Photoshop while the package was being verified
    // and unpacked. The callback given to the swap asks once more.
    if (photoshopRunning()) throw AssistantError("Photoshop 已启动，安装已推迟");
    recoverReplacement(destination, cache_);
    step("recovered");
    // Written before the swap, so that settleInstalledRecord can decide by what the destination
    // holds, whichever way the swap ends.
    writeStagedRecord(cache_, staging, destination, release);
    step("listed");
    replaceManagedPlugin(
        staging, destination, cache_,
        [] {
            if (photoshopRunning()) throw AssistantError("Photoshop 已启动，已恢复原插件");
        },
        reached);
    // Settled here as well as in the destructor, because here a failure still reaches the caller.
    settleInstalledRecord(cache_, destination);
    clearRemovedMark(cache_, destination);
    recordInstallation(defaults_, current->path, release.version);
    pruneBackups(cache_);
    step("recorded");
    return "已安装 Ovra " + release.version + "。请打开 Photoshop 的" +
           (compatibility ? "窗口 → 扩展功能" : "增效工具") + "验证加载；原账号与任务目录保留。";
}

}  // namespace ovra
