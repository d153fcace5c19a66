/*
 * Turns each Photoshop found on the machine into a row with its plug-in branch, the installed
 * version and the one that could replace it. macHostRows settles the branch, then describeRow
 * optionally checks the feed, picks the release through chosenPackage and reads the installed
 * version. The row's own methods only read those results. The background pass uses chosenPackage
 * too, so both refuse a downgrade by the same rule.
 */
#include "updates/HostRows.hpp"

#include "Core/AssistantError.hpp"
#include "Core/JsonValues.hpp"
#include "Core/Version.hpp"
#include "engine/InstallFolder.hpp"
#include "feed/Package.hpp"
#include "feed/ReleaseFeed.hpp"

namespace ovra {
namespace {

std::optional<Version> parsedVersion(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return Version(*text);
    } catch (const AssistantError&) {
        return std::nullopt;
    }
}

// A stored version above `chosen`; a stored text that is not a version throws.
bool recordedAbove(platform::Defaults& defaults, const std::string& key, const Version& chosen) {
    // A missing or non-string record counts as no record and blocks nothing.
    const Json stored = defaults.value(key);
    return stored.is_string() && Version(stored.get<std::string>()) > chosen;
}

std::vector<std::string> extraPaths(platform::Defaults& settings) {
    std::vector<std::string> paths;
    const Json stored = settings.value("photoshopPaths");
    if (!stored.is_array()) return paths;
    // Entries that are not strings are skipped, so one bad entry does not cost the user the other
    // paths.
    for (const Json& path : stored)
        if (path.is_string()) paths.push_back(path.get<std::string>());
    return paths;
}

// Fills the row from `engine` onwards; the caller turns a failure into the row's error.
void describeRow(HostRow& row, bool checkNetwork, const HostSources& sources) {
    std::unique_ptr<Engine> engine = sources.engineFor(row.branch);
    std::optional<ReleasePackage> checked;
    if (checkNetwork) {
        // A failed check leaves `checked` empty and sets only a notice, so the row still offers
        // the shipped or cached release.
        try {
            checked = engine->check();
        } catch (const ExpiredFeed&) {
            row.updateNotice = "官网更新清单已过期，请稍后重新检测；当前插件已保留。";
        } catch (const std::exception&) {
            row.updateNotice = "官网更新检查未完成，请重新检测；当前插件已保留。";
        }
    }
    row.latest = chosenPackage(*engine, checked).release.version;
    const std::string plugin =
        directContainer(row.app) + "/" + (row.branch == "modern" ? modernID : compatID);
    row.installed = installedPluginVersion(plugin, row.branch);
}

}  // namespace

// With 1.2.0 installed, a latest of 1.3.0 gives true and 1.2.0 gives false. A version that does
// not parse gives false as well, but only once something is installed.
bool HostRow::canInstall() const {
    if (branch == "unsupported" || error) return false;
    if (!installed) return true;
    const std::optional<Version> available = parsedVersion(latest);
    const std::optional<Version> present = parsedVersion(installed);
    return available && present && *available > *present;
}

std::string HostRow::action() const {
    if (branch == "unsupported") return "暂不支持";
    if (error) return "检查目录";
    if (!installed) return "安装";
    return canInstall() ? "更新" : "已安装";
}

std::string HostRow::state() const {
    if (error) return *error;
    // The notice hides the version text, while the button still follows canInstall and may offer
    // the update.
    if (updateNotice) return *updateNotice;
    if (branch == "unsupported") return "暂不支持此 Photoshop";
    if (installed && canInstall()) return "Ovra " + *installed + " · 可更新至 " + latest.value_or("");
    if (installed) return "Ovra " + *installed + " · 已安装";
    return "尚未安装 Ovra";
}

std::vector<HostRow> macHostRows(bool checkNetwork, platform::Defaults& settings,
                                 const HostSources& sources) {
    std::vector<HostRow> result;
    for (const Photoshop& app : discoverPhotoshop("0.0.0", extraPaths(settings), sources.places)) {
        HostRow row{app, "unsupported", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        try {
            row.branch = branchFor(app.version);
        } catch (const std::exception&) {
            // The row keeps its initial "unsupported" branch and skips describeRow, which would
            // treat it as the compatibility branch.
            result.push_back(row);
            continue;
        }
        try {
            describeRow(row, checkNetwork, sources);
        } catch (const std::exception& failure) {
            row.error = failure.what();
        }
        result.push_back(row);
    }
    return result;
}

ReleasePackage chosenPackage(Engine& engine, const std::optional<ReleasePackage>& fetched) {
    ReleasePackage shipped = engine.bundled();
    std::optional<ReleasePackage> cached = engine.cached();
    // Only a strictly higher version replaces the choice: shipped 1.2.0, cached 1.3.0 and fetched
    // 1.3.0 give the cached package.
    ReleasePackage chosen =
        cached && Version(cached->release.version) > Version(shipped.release.version) ? *cached : shipped;
    if (fetched && Version(fetched->release.version) > Version(chosen.release.version)) chosen = *fetched;
    const Version version(chosen.release.version);
    // A record equal to the chosen version passes, so the current release can be installed again.
    if (recordedAbove(engine.defaults(), "highestSeen", version) ||
        recordedAbove(engine.defaults(), "lastInstalled", version))
        throw AssistantError("已验证过更新版本，请恢复完整缓存后再安装");
    return chosen;
}

}  // namespace ovra
