/*
 * Runs one update check from feed to staged application bundle and publishes its progress. stage()
 * decides whether a check is due, plans the next one and turns any exception into the "error"
 * state; check() does the work in order: verify the feed, compare versions and recorded digests,
 * obtain the archive, unpack and verify the bundle. The Attempt passed between them collects
 * version and byte counts, so that a failure message can name them. Each step relies on those
 * before it, and older unpacked copies are removed only after the new one has passed.
 */
#include "selfupdate/MacHelperUpdater.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/NetworkError.hpp"
#include "Core/Run.hpp"
#include "Core/Uuid.hpp"
#include "Core/Version.hpp"
#include "bridge/BridgeFiles.hpp"
#include "engine/Engine.hpp"
#include "feed/Fetch.hpp"
#include "feed/LinkedPath.hpp"
#include "feed/Package.hpp"
#include "installation/BundleVerification.hpp"
#include "platform/Bundle.hpp"
#include "platform/Defaults.hpp"
#include "selfupdate/HelperArchiveDownload.hpp"
#include "selfupdate/MacHelperRelease.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;

const char* const statusFile = "helper-update-status.json";

[[noreturn]] void throwErrno(const std::string& path) {
    throw std::system_error(errno, std::generic_category(), path);
}

// "12.3 / 45.6 MB", in decimal megabytes.
std::string megabytes(int64_t received, int64_t total) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f / %.1f MB", static_cast<double>(received) / 1e6,
                  static_cast<double>(total) / 1e6);
    return text;
}

std::string failureText(const std::exception& error, const std::optional<std::string>& version,
                        int64_t received, int64_t size) {
    std::string text =
        (version ? "助手新版 " + *version : std::string("助手更新")) + "未完成。原版本已保留。";
    // Network failures get a fixed retry hint in place of their technical text; other errors show
    // their own reason, with a full stop added only if it lacks one.
    if (dynamic_cast<const NetworkError*>(&error) != nullptr) {
        text += "网络不畅，请稍后重试。";
    } else {
        const std::string reason = error.what();
        text += reason.ends_with("。") ? reason : reason + "。";
    }
    // The resume hint needs a partial download: 12300000 of 45600000 bytes gives "12.3 / 45.6 MB",
    // while nothing held or a complete file adds no hint.
    if (received > 0 && received < size) text += "已保留 " + megabytes(received, size) + "，重试将继续下载。";
    return text;
}

// A cached archive that is not exactly the release is removed; whether one remains.
bool keepCachedArchive(const std::string& archive, const MacHelperRelease& release) {
    struct stat status {};
    // lstat examines a symbolic link itself, so the S_ISREG test rejects one instead of following
    // it. A missing file is the normal first run.
    if (::lstat(archive.c_str(), &status) != 0) {
        if (errno == ENOENT) return false;
        throwErrno(archive);
    }
    if (!S_ISREG(status.st_mode)) throw AssistantError("助手更新缓存不可用");
    // The cheap size comparison comes first, so a file of the wrong length is not hashed.
    if (status.st_size == release.size && helperFileHash(archive) == release.sha256) return true;
    // The download moves its finished cache here without replacing anything, so a wrong archive
    // left in place would block it.
    if (::unlink(archive.c_str()) != 0) throwErrno(archive);
    return false;
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool isUnpackedFolder(const std::string& name) {
    constexpr std::string_view prefix = "unpacked-";
    // The prefix has 9 characters and the UUID 36, so only names of exactly 45 characters qualify,
    // with upper-case hexadecimal digits and hyphens after the prefix. Archives and ".part" files
    // beside them do not match.
    return name.size() == prefix.size() + 36 && name.starts_with(prefix) &&
           name.find_first_not_of("0123456789ABCDEF-", prefix.size()) == std::string::npos;
}

// The application takes every bundle a check stages and applies none while a check runs, so only the copy
// staged last can be in use; earlier and broken unpackings of every release go. What cannot be listed or
// removed now goes with a later check.
void removeUnpackedExcept(const std::string& kept) {
    namespace fs = std::filesystem;
    // Paths are collected first and deleted afterwards, so no folder changes while it is being
    // iterated. If listing fails halfway, those found so far are still removed.
    std::vector<fs::path> stale;
    try {
        for (const fs::directory_entry& release : fs::directory_iterator(portalRoot() + "/helper-updates")) {
            // is_directory follows links, so the separate is_symlink test keeps the cleanup from
            // entering folders elsewhere.
            if (release.is_symlink() || !release.is_directory()) continue;
            for (const fs::directory_entry& entry : fs::directory_iterator(release.path()))
                if (isUnpackedFolder(entry.path().filename().string()) && entry.path() != kept)
                    stale.push_back(entry.path());
        }
    } catch (const fs::filesystem_error&) {
    }
    for (const fs::path& folder : stale) removeQuietly(folder);
}

}  // namespace

MacHelperUpdater::MacHelperUpdater(HelperUpdateSettings settings) : settings_(std::move(settings)) {}

void MacHelperUpdater::state(const std::string& newPhase, const std::optional<std::string>& newVersion,
                             const std::string& newMessage) {
    // Download messages are rounded to 0.1 MB, so progress reports within the same tenth collapse
    // into one and cause no further file write.
    if (newPhase == phase && newVersion == latestVersion && newMessage == message) return;
    phase = newPhase;
    latestVersion = newVersion;
    message = newMessage;
    try {
        writeBridge(statusFile, Json{{"schema", 1},
                                     {"state", phase},
                                     {"version", latestVersion.value_or("")},
                                     {"message", message},
                                     {"time", bridgeTime(settings_.clock)}});
    } catch (const std::exception&) {
        // Readers of the bridge folder only miss one state; the updater itself goes on.
    }
    // Called after the fields are set and even when the file could not be written, so the observer
    // depends on neither.
    if (onState) onState(phase, latestVersion, message);
}

std::optional<std::string> MacHelperUpdater::stage(bool force) {
    if (!force && settings_.clock() < next) return std::nullopt;
    // Planned before the work starts: an hour after a check that ends normally. The catch below
    // shortens this to five minutes. Since next begins at the minimum time, the first unforced
    // call is due.
    next = settings_.clock() + 3600s;
    state("checking", latestVersion, "正在检查官网助手更新…");
    // Starts with the version known from earlier, so a failure before the feed is verified can
    // still name one.
    Attempt attempt{latestVersion};
    try {
        return check(attempt);
    } catch (const std::exception& error) {
        next = settings_.clock() + 300s;
        state("error", attempt.version, failureText(error, attempt.version, attempt.received, attempt.size));
        throw;
    }
}

std::optional<std::string> MacHelperUpdater::check(Attempt& attempt) {
    const std::string publicKey =
        settings_.publicKey ? settings_.publicKey() : engineFor("modern")->config().publicKey;
    FetchSettings transport = settings_.feedTransfer;
    transport.caFile = settings_.caFile;
    const std::string feed = Fetch(static_cast<int64_t>(helperFeedByteLimit), {}, transport)
                                 .get(helperFeedURL(settings_.serviceOrigin));
    const MacHelperRelease release =
        verifyFetchedMacHelperFeed(feed, publicKey, settings_.clock(), settings_.serviceOrigin);

    platform::Defaults defaults;
    const std::string hashKey = "helperHash." + release.version;
    // A version number stays bound to the digest first recorded for it, so a rebuilt archive under
    // the same number is refused. This precedes the version comparison and thus covers the running
    // version too, if a digest was recorded for it.
    if (const Json recorded = defaults.value(hashKey); recorded.is_string() && recorded != release.sha256)
        throw AssistantError("同版本助手更新内容发生变化");
    const Version offered(release.version);
    if (offered <= Version(build::macHelperVersion)) {
        state("current", release.version, "助手已是最新版本 " + std::string(build::macHelperVersion));
        return std::nullopt;
    }
    // With 1.5 already seen and 1.3 running, an offer of 1.4 is refused although it is newer than
    // the running build. An equal version passes, so a failed download can be retried.
    if (const Json highest = defaults.value("helperHighestSeen");
        highest.is_string() && offered < Version(highest.get<std::string>()))
        throw AssistantError("助手更新返回旧版本");
    // Recorded before the download, so both rules hold for later checks even if this attempt
    // fails.
    defaults.set(hashKey, release.sha256);
    defaults.set("helperHighestSeen", release.version);
    attempt.version = release.version;
    attempt.size = release.size;

    // Naming the folder after the digest keeps the partial download of one release from being
    // resumed as another's.
    const std::string folder = portalRoot() + "/helper-updates/" + release.sha256;
    privateDirectory(folder);
    const std::string archive = folder + "/assistant.zip";
    rejectLinkedPath(archive);
    const std::string heading = "助手新版 " + release.version + " · ";
    if (!keepCachedArchive(archive, release)) {
        HelperDownloadSettings download = settings_.archiveTransfer;
        download.caFile = settings_.caFile;
        HelperArchiveDownload::save(
            release, archive,
            [&](int64_t received) {
                // Also set back to 0 when the server restarts the transfer, so a failure message
                // does not promise bytes that were dropped. save() blocks, so the captured
                // references stay valid throughout.
                attempt.received = received;
                state("downloading", release.version,
                      heading + (received == release.size ? std::string("正在校验更新包…")
                                                          : "已下载 " + megabytes(received, release.size)));
            },
            download);
    }
    state("downloading", release.version, heading + "正在校验应用…");
    inspectArchive(archive, true);
    // A fresh name for each unpacking leaves the previously staged bundle untouched until this one
    // has been verified.
    const std::string unpacked = folder + "/unpacked-" + newUUID();
    std::string bundle;
    try {
        bundle = unpack(release, folder, unpacked);
        verifyMacBundle(bundle);
    } catch (...) {
        // A half-unpacked or rejected bundle goes at once, while the archive stays and spares the
        // next check a download.
        removeQuietly(unpacked);
        throw;
    }
    removeUnpackedExcept(unpacked);
    state("ready", release.version, "新版 " + release.version + " 已准备，可立即升级或留待后台自动应用。");
    return bundle;
}

std::string MacHelperUpdater::unpack(const MacHelperRelease& release, const std::string& folder,
                                     const std::string& unpacked) {
    if (::mkdir(unpacked.c_str(), 0700) != 0) throwErrno(unpacked);
    if (run(std::string(build::unzipTool), {"-q", folder + "/assistant.zip", "-d", unpacked}).code != 0)
        throw AssistantError("助手更新包无法解压");
    const std::string bundle = unpacked + "/" + macAssistantAppName;
    // The bundle must carry the assistant's identifier and the very version the signed record
    // names; otherwise a correctly hashed archive could still install a different application or
    // build.
    const auto opened = platform::openBundle(bundle);
    if (!opened || opened->identifier() != assistantBundleID ||
        text(opened->info, "CFBundleShortVersionString") != release.version)
        throw AssistantError("助手应用身份不匹配");
    return bundle;
}

bool helperMayApply(bool visible, bool busy, bool automatic, bool manual) {
    // Tested first, so even a manual request waits while work runs. When idle, a manual request
    // applies with the window visible, whereas an automatic one needs it hidden.
    if (busy) return false;
    return manual || (automatic && !visible);
}

bool helperAutomaticOn(const platform::Defaults& settings) {
    const Json value = settings.value("helperAutomatic");
    // A missing or non-boolean value counts as on; only a stored false turns it off.
    return !value.is_boolean() || value.get<bool>();
}

}  // namespace ovra
