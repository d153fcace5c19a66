/*
 * Repairs or removes the plug-in of one Photoshop. Both actions start with targetOf, which reads
 * the application again, so that branch, engine and destination follow what is on disk now and not
 * the caller's older record. repairCopy only chooses a package and leaves the rest to the engine's
 * install. removeCopy runs its own sequence: refusals first, then the lock, cleanup, recovery, the
 * removal, and last the bookkeeping in the cache.
 */
#include "health/CopyActions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/Files.hpp"
#include "discovery/Discovery.hpp"
#include "engine/Backups.hpp"
#include "engine/DirectInstall.hpp"
#include "engine/InstallFolder.hpp"
#include "engine/InstalledFiles.hpp"
#include "engine/Replacement.hpp"
#include "feed/LinkedPath.hpp"
#include "health/Inventory.hpp"
#include "health/VerifyCopy.hpp"
#include "updates/HostRows.hpp"

namespace ovra {
namespace {

// The Photoshop as it is now, with its branch's engine and the folder its plug-in goes to.
struct Target {
    Photoshop photoshop;
    std::string branch;
    std::unique_ptr<Engine> engine;
    std::string destination;
};

Target targetOf(const Photoshop& photoshop, const HealthPlaces& places) {
    std::optional<Photoshop> current = readPhotoshop(photoshop.path, "0.0.0");
    if (!current) throw AssistantError("Photoshop 路径已失效");
    const std::string branch = branchFor(current->version);
    std::unique_ptr<Engine> engine = places.engineFor(branch);
    // Built before the return statement moves `current` away.
    const std::string destination = directContainer(*current) + "/" + pluginIDOf(branch);
    return {std::move(*current), branch, std::move(engine), destination};
}

// What the install there says it is: its record, or failing that its manifest.
std::optional<std::string> installedVersion(const Target& target) {
    // The record wins over the manifest, so a damaged manifest does not hide the version. With
    // neither readable the result is empty, not an error.
    if (std::optional<InstalledRecord> record = installedRecord(target.engine->cache(), target.destination))
        return record->version;
    try {
        return installedPluginVersion(target.destination, target.branch);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool exists(const std::string& path) {
    struct stat status {};
    // lstat does not follow links, so a symbolic link with a missing target still counts as
    // present.
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

std::string repairCopy(const Photoshop& photoshop, const HealthPlaces& places,
                       const std::function<void(std::string_view step)>& reached) {
    Target target = targetOf(photoshop, places);
    std::optional<ReleasePackage> package;
    // Looking for the installed version first keeps a repair from changing the version. The
    // fallback below serves both an unreadable version and a version without a package.
    if (const std::optional<std::string> version = installedVersion(target))
        package = packageOfVersion(*target.engine, pluginIDOf(target.branch), *version);
    if (!package) package = chosenPackage(*target.engine);
    return target.engine->installDirect(package->release, package->package, target.photoshop, reached);
}

std::string removeCopy(const Photoshop& photoshop, const HealthPlaces& places,
                       const std::function<void(std::string_view step)>& reached) {
    // `reached` is empty by default, and calling an empty std::function would throw.
    auto step = [&](std::string_view name) {
        if (reached) reached(name);
    };
    Target target = targetOf(photoshop, places);
    const std::string& destination = target.destination;
    const std::string container = parentFolder(destination);
    const std::string& cache = target.engine->cache();
    if (photoshopRunning()) throw AssistantError("请保存文档并退出所有 Photoshop 后再移除插件");
    rejectLinkedPath(container);
    rejectLinkedPath(destination);
    if (::access(container.c_str(), W_OK) != 0) throw AssistantError("请先在助手中完成首次安装目录授权");

    // Held until the function returns. Cleanup and recovery come after it, since they touch
    // folders that an install holding the same lock may be using.
    UniqueFd lock = takeInstallLock(cache);
    step("locked");
    removeLeftovers(container, stagePrefix);
    removeLeftovers(container, removedPrefix);
    recoverReplacement(destination, cache);
    step("recovered");
    // Tested after recovery, so that the answer is about the destination as recovery leaves it.
    if (!exists(destination)) throw AssistantError("此 Photoshop 没有安装 Ovra 插件");
    // Read before the removal, because the manifest goes away with the folder. An unknown version
    // only shortens the final text.
    const std::string version = installedVersion(target).value_or("");
    removeManagedPlugin(
        destination, cache, manifestOf(target.branch),
        [] {
            // Photoshop may have been started since the first test, so it is asked again during
            // the removal.
            if (photoshopRunning()) throw AssistantError("Photoshop 已启动，已恢复原插件");
        },
        reached);
    // Reached only when the removal did not throw, so a failed removal does not leave the folder
    // marked as removed.
    markRemoved(cache, destination);
    settleInstalledRecord(cache, destination);
    pruneBackups(cache);
    step("marked");
    return "已从 " + target.photoshop.name + " 移除 Ovra" + (version.empty() ? "" : " " + version) +
           "；备份已保留，可随时重新安装。";
}

}  // namespace ovra
