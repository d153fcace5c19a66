#include "updates/BackgroundUpdates.hpp"

#include <filesystem>

#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/Version.hpp"
#include "bridge/BridgeFiles.hpp"
#include "bridge/BridgeRequests.hpp"
#include "discovery/Discovery.hpp"
#include "engine/InstallFolder.hpp"
#include "engine/InstalledFiles.hpp"
#include "updates/UpdateStatus.hpp"

namespace ovra {
namespace {

// Whether `latest` is above `installed`; a version that does not parse gives false.
bool newerThan(const std::optional<std::string>& latest, const std::optional<std::string>& installed) {
    if (!latest || !installed) return false;
    try {
        return Version(*latest) > Version(*installed);
    } catch (const AssistantError&) {
        return false;
    }
}

// Whether the request is still unanswered; if so, its receipt is written, so no later pass answers it again.
bool claimRequest(const std::string& branch, const Json& request) {
    const std::string id = text(request, "id");
    const std::optional<Json> receipt = readBridge(branch + "-update-receipt.json");
    if (receipt && text(*receipt, "id") == id) return false;
    writeBridge(branch + "-update-receipt.json", {{"id", id}});
    return true;
}

// Answers a valid update request once; an "install" of a newer version leaves the queued file behind.
void answerRequest(const std::string& branch, const Json& request, const std::string& chosen) {
    const std::string requested = text(request, "version");
    const bool newer = Version(chosen) > Version(requested);
    if (!claimRequest(branch, request)) return;
    const std::string id = text(request, "id");
    if (!newer) {
        updateStatus(branch, id, "current", chosen, "已是最新版本 " + requested);
    } else if (text(request, "action") == "check") {
        updateStatus(branch, id, "available", chosen, "发现插件新版 " + chosen);
    } else {
        writeBridge(branch + "-queued-update.json", {{"version", chosen}});
        updateStatus(branch, id, "queued", chosen, "更新已准备，保存并退出 Photoshop 后安装");
    }
}

// A half-written or broken request counts as none for this pass; the plug-in writes it again.
std::optional<Json> readRequest(const std::string& branch) {
    try {
        return readBridge(branch + "-request.json");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The pending valid request as of `clock`, if any.
std::optional<Json> pendingRequest(const std::string& branch, const Clock& clock) {
    std::optional<Json> request = readRequest(branch);
    if (request && !validUpdateRequest(*request, branch, bridgeTime(clock))) return std::nullopt;
    return request;
}

// The branch's failure as its status, carrying the id of the pending request: the plug-in waits for a status
// with that id, and one without it, written over an earlier answer or in place of one (the feed out of reach
// before the request was read, say), would leave it waiting. A request no pass has answered yet gets its
// receipt here, so none answers it again.
void reportFailure(const std::string& branch, const std::string& description, const Clock& clock) {
    std::optional<std::string> id;
    try {
        if (const std::optional<Json> request = pendingRequest(branch, clock)) {
            claimRequest(branch, *request);
            id = text(*request, "id");
        }
    } catch (const std::exception&) {
        // An unreadable or unwritable receipt: the failure is still reported, without the request.
    }
    updateStatus(branch, id, "error", std::nullopt, "更新未完成，原插件已保留：" + description);
}

void updateBranch(const std::string& branch, bool checkNetwork, bool allowInstall,
                  platform::Defaults& settings, const HostSources& sources, const Clock& clock) {
    std::unique_ptr<Engine> engine = sources.engineFor(branch);
    engine->setUnattended(true);
    std::optional<ReleasePackage> fetched;
    if (checkNetwork) fetched = engine->check();
    const ReleasePackage chosen = chosenPackage(*engine, fetched);
    const std::string& version = chosen.release.version;
    // The request's age counts at the moment it is read: the other branch's work may have taken minutes.
    if (const std::optional<Json> request = pendingRequest(branch, clock))
        answerRequest(branch, *request, version);

    const bool queued = readBridge(branch + "-queued-update.json").has_value();
    if (!allowInstall || !(queued || automaticUpdatesOn(settings))) return;
    if (photoshopRunning()) return;  // the queued file keeps asking on later passes

    std::vector<HostRow> rows = macHostRows(false, settings, sources);
    std::erase_if(rows, [&](const HostRow& row) { return row.branch != branch || !row.installed; });
    if (rows.empty()) return;  // a first installation is never made here
    for (const HostRow& row : rows) {
        if (row.error || !newerThan(row.latest, row.installed)) continue;
        const std::string container = directContainer(row.app);
        // A plug-in the user removed comes back only through an install of the user's.
        if (markedRemoved(engine->cache(), container + "/" + chosen.release.pluginID)) continue;
        // Write access needs the administrator, which only the interactive manager page may ask for.
        if (::access(container.c_str(), W_OK) != 0)
            throw AssistantError("插件更新等待首次目录授权，请打开助手手动更新");
        engine->installDirect(chosen.release, chosen.package, row.app);
    }
    if (queued) {
        std::error_code ignored;
        std::filesystem::remove(companionRoot() + "/" + branch + "-queued-update.json", ignored);
        updateStatus(branch, std::nullopt, "installed", version, "插件已更新至 " + version);
    }
}

}  // namespace

bool automaticUpdatesOn(const platform::Defaults& settings) {
    const Json value = settings.value("automaticUpdates");
    return value.is_null() || value == true;
}

void processUpdates(bool checkNetwork, bool allowInstall, platform::Defaults& settings,
                    const HostSources& sources, const Clock& clock) {
    for (const char* branch : {"modern", "compatibility"}) {
        try {
            updateBranch(branch, checkNetwork, allowInstall, settings, sources, clock);
        } catch (const std::exception& error) {
            reportFailure(branch, error.what(), clock);
        }
    }
}

}  // namespace ovra
