/*
 * Supplies the plug-in release to install, from one of three places: the application's resources,
 * the cache of an earlier check, or the feed. Each way verifies the release record against the
 * configuration and the package against that record before it returns the two together. They share
 * state in the defaults, where "highestSeen" and "releaseHash." plus the version guard against
 * older or altered releases, and in pending.json, which check writes and cached reads.
 */
#include "engine/Engine.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/Digest.hpp"
#include "Core/Files.hpp"
#include "Core/Uuid.hpp"
#include "Core/Version.hpp"
#include "bridge/BridgeFiles.hpp"
#include "feed/LinkedPath.hpp"
#include "feed/Package.hpp"
#include "feed/ReleaseFeed.hpp"
#include "platform/SelfLocation.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr size_t pendingRecordLimit = 65536;

// Feed documents are refused above 64 KiB by their own check, which gives the better message.
std::string readFeedDocument(const std::string& path) { return readFileContents(path, 1024 * 1024); }

// A value that is missing, not text or not a version counts as not stored, so it neither raises
// the floor in check nor stops it.
std::optional<Version> storedVersion(platform::Defaults& defaults, const std::string& key) {
    const Json value = defaults.value(key);
    if (!value.is_string()) return std::nullopt;
    try {
        return Version(value.get<std::string>());
    } catch (const AssistantError&) {
        return std::nullopt;
    }
}

// A version without a recorded hash passes. Once one is recorded, the same version is accepted
// only with that same hash.
void refuseChangedPackage(platform::Defaults& defaults, const Release& release) {
    const Json recorded = defaults.value("releaseHash." + release.version);
    if (recorded.is_string() && recorded.get<std::string>() != release.sha256)
        throw AssistantError("同一版本的安装包发生变化，已停止更新");
}

// A folder with its missing parents, each new one 0700.
void makePrivateFolders(const std::string& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) return;
    // At the top of the path the parent equals the folder itself, which ends the recursion.
    if (const std::string parent = parentFolder(folder); parent != folder) makePrivateFolders(parent);
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call. A folder that was already there keeps its mode.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category(), folder);
}

// Reduces every failure to false, so check downloads anew whether the package is absent or
// damaged.
bool packageVerifies(const std::string& package, const Release& release) {
    try {
        verifyPackage(package, release);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The configuration is read through resources_, not through the parameter, which has been moved
// from by then. That needs resources_ to be declared before config_, since members are initialised
// in the order of their declaration. Without a `cache` the data folder is portalRoot().
Engine::Engine(std::string resources, std::optional<std::string> cache, platform::Defaults defaults,
               std::shared_ptr<Transport> transport, std::string serviceOrigin)
    : resources_(std::move(resources)),
      config_(parseJson(readFileContents(resources_ + "/config.json", pendingRecordLimit)).get<Configuration>()),
      cache_(cache ? *cache : portalRoot()),
      defaults_(std::move(defaults)),
      transport_(std::move(transport)),
      serviceOrigin_(std::move(serviceOrigin)) {
    makePrivateFolders(cache_);
}

ReleasePackage Engine::bundled() const {
    Release release = verifyRelease(readFeedDocument(resources_ + "/bundled-release.json"), config_);
    const std::string package = resources_ + "/plugin.ccx";
    verifyPackage(package, release);
    return {std::move(release), package};
}

// Returns nothing when there is no record or only one of the older kind; a record or package that
// does not verify throws instead.
std::optional<ReleasePackage> Engine::cached() {
    const std::string pending = cache_ + "/pending.json";
    rejectLinkedPath(pending);
    struct stat status {};
    if (::lstat(pending.c_str(), &status) != 0) {
        // Only a missing file means that no update is cached. Other errors, such as a refused
        // permission, are reported and not mistaken for that.
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), pending);
    }
    if (!S_ISREG(status.st_mode) || status.st_size < 1 || status.st_size > static_cast<off_t>(pendingRecordLimit))
        throw AssistantError("本机更新记录格式无效，已保留原记录");
    const std::string bytes = readFileContents(pending, pendingRecordLimit);
    Release record = signedReleasePayload(bytes, config_);
    // A record without a platform yields no release. It is backed up and its version and hash are
    // noted, while pending.json itself stays until a later check overwrites it.
    if (!record.platform) {
        preserveLegacyCache(record, bytes);
        return std::nullopt;
    }
    Release release = verifyRelease(bytes, config_);
    std::string package = packageFor(release);
    verifyPackage(package, release);
    return ReleasePackage{std::move(release), std::move(package)};
}

void Engine::preserveLegacyCache(const Release& record, const std::string& bytes) {
    // The feed address names the platform but the old package address does not: a feed under
    // "/plugin-updates/macos/modern/" requires a record whose package lies under
    // "/plugin-updates/modern/" plus its version. A feed address matching neither form leaves the
    // folder empty, which is refused below.
    const std::string oldFolder = config_.feedURL == serviceOrigin_ + "/plugin-updates/macos/modern/stable.json" ? "modern"
                                  : config_.feedURL == serviceOrigin_ + "/plugin-updates/macos/compatibility/stable.json"
                                      ? "compatibility"
                                      : "";
    if (config_.platform != "macos" || hostOf(serviceOrigin_) != config_.allowedHost || oldFolder.empty() ||
        !recordFitsBranch(record, config_) ||
        record.url != serviceOrigin_ + "/plugin-updates/" + oldFolder + "/" + record.version + "/plugin.ccx")
        throw AssistantError("更新信息不适用于此插件");
    const Version version(record.version);
    // Built only for its check: a malformed minimum throws here, before anything is written.
    static_cast<void>(Version(record.minPhotoshop));
    if (Version(config_.helperVersion) < Version(record.minHelper))
        throw AssistantError("此更新需要新版安装助手，请先升级助手");
    refuseChangedPackage(defaults_, record);

    const std::string backups = cache_ + "/legacy-update-records";
    rejectLinkedPath(backups);
    makePrivateFolders(backups);
    // Named by the digest of its content, so a repeated call finds its own earlier backup and
    // writes no second one.
    const std::string backup = backups + "/" + sha256Hex(bytes) + ".json";
    rejectLinkedPath(backup);
    struct stat status {};
    if (::lstat(backup.c_str(), &status) == 0) {
        if (readFileContents(backup, pendingRecordLimit) != bytes)
            throw AssistantError("旧更新记录备份内容不一致，已保留原记录");
    } else {
        writeFileAtomically(backup, bytes, 0600);
    }
    // The mark only rises, so an old record cannot lower what a later check has noted.
    const Json highest = defaults_.value("highestSeen");
    if (!highest.is_string() || Version(highest.get<std::string>()) < version)
        defaults_.set("highestSeen", record.version);
    defaults_.set("releaseHash." + record.version, record.sha256);
}

ReleasePackage Engine::check(const Progress& progress) {
    const std::string feed = transport_->get(trustedURL(config_.feedURL, config_), feedByteLimit, {});
    Release candidate = verifyFetchedRelease(feed, config_, std::chrono::system_clock::now());
    const ReleasePackage shipped = bundled();

    // The floor is the highest of the shipped version and the two stored ones. With 1.2.0 shipped,
    // 1.4.0 seen and 1.3.0 installed it is 1.4.0, so the feed may offer 1.4.0 again but not 1.3.5.
    Version floor(shipped.release.version);
    for (const char* key : {"highestSeen", "lastInstalled"})
        if (std::optional<Version> stored = storedVersion(defaults_, key); stored && *stored > floor) floor = *stored;
    if (Version(candidate.version) < floor) throw AssistantError("官网返回了较旧版本，已保留当前插件");
    if (candidate.version == shipped.release.version && candidate.sha256 != shipped.release.sha256)
        throw AssistantError("官网同版本安装包与随附版本不一致，已停止更新");
    refuseChangedPackage(defaults_, candidate);
    // Noted before the download, so the version and its hash stay binding for later checks even if
    // the download fails.
    defaults_.set("highestSeen", candidate.version);
    defaults_.set("releaseHash." + candidate.version, candidate.sha256);

    std::string package = packageFor(candidate);
    if (!packageVerifies(package, candidate)) package = download(candidate, progress);
    // Written last, when the package is in place and verified; a failed download leaves the
    // previous record. The feed's own bytes are stored because cached verifies them afresh.
    writeFileAtomically(cache_ + "/pending.json", feed, 0600);
    return {std::move(candidate), std::move(package)};
}

std::string Engine::download(const Release& release, const Progress& progress) {
    const std::string bytes = transport_->get(trustedURL(release.url, config_), release.size, progress);
    const std::string fresh = cache_ + "/" + newUUID() + ".ccx";
    // The bytes go to a new name first, so an existing package is not touched until the download
    // has verified.
    writeFileAtomically(fresh, bytes, 0600);
    const std::string package = packageFor(release);
    try {
        verifyPackage(fresh, release);
        std::error_code missing;
        // A package that is not there is no error for this call; `missing` is set only when the
        // removal itself fails.
        fs::remove(package, missing);
        if (missing) throw std::system_error(missing, package);
        if (::rename(fresh.c_str(), package.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), package);
    } catch (...) {
        ::unlink(fresh.c_str());
        // Passed on after the fresh file is deleted, so failed attempts do not pile up in the
        // cache.
        throw;
    }
    return package;
}

std::string applicationResources() {
    if (std::optional<std::string> bundle = platform::runningBundlePath()) return *bundle + "/Contents/Resources";
    // A program run outside a bundle keeps its resources beside itself.
    return parentFolder(platform::runningExecutablePath());
}

std::unique_ptr<Engine> engineFor(const std::string& branch) {
    // Checked first because the name becomes part of two folder paths and of the defaults' domain,
    // which keep the branches' state apart.
    if (branch != "modern" && branch != "compatibility") throw AssistantError("插件分支无效");
    return std::make_unique<Engine>(applicationResources() + "/" + branch, portalRoot() + "/" + branch,
                                    platform::Defaults("local.ovra.unified-assistant." + branch));
}

}  // namespace ovra
