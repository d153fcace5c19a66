/*
 * Surveys the disk for plug-in copies, remains of installs and backups, without changing anything.
 * inventory first gathers the panels of the user and system extension folders and decides which
 * one is loaded, then gives each Photoshop the copies of its branch. On the way it collects the
 * folders and destinations it meets, and uses them afterwards to look for leftovers and to name
 * the targets of backups. Problems with a single copy become findings on that copy instead of
 * ending the survey.
 */
#include "health/Inventory.hpp"

#include <algorithm>
#include <map>

#include <sys/stat.h>

#include "Core/Files.hpp"
#include "Core/JsonValues.hpp"
#include "Core/Version.hpp"
#include "discovery/Discovery.hpp"
#include "engine/Backups.hpp"
#include "engine/DirectInstall.hpp"
#include "engine/InstallFolder.hpp"
#include "engine/InstalledFiles.hpp"
#include "engine/Replacement.hpp"
#include "feed/Package.hpp"
#include "platform/Folders.hpp"

namespace ovra {
namespace {

// 1 MiB, the limit for the manifests declaresPanel reads, which may belong to foreign extensions
// of any size.
constexpr size_t manifestLimit = 1024 * 1024;

// Describes a link itself and not its target, which is how the callers below recognise links.
// Every failure gives nothing, a denied access as well as a missing path.
std::optional<struct stat> statusOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

// Bytes of a file, or of the files in a folder; links count nothing.
uint64_t sizeOf(const std::string& path) {
    const std::optional<struct stat> status = statusOf(path);
    if (!status || S_ISLNK(status->st_mode)) return 0;
    if (!S_ISDIR(status->st_mode)) return static_cast<uint64_t>(status->st_size);
    uint64_t size = 0;
    for (const InstalledFile& file : folderContent(path).files) size += file.size;
    return size;
}

// Directory order is not fixed, so sorting keeps reports repeatable and settles which of two
// otherwise equal panels markLoadedPanel meets first.
std::vector<std::string> sortedEntries(const std::string& folder) {
    std::vector<std::string> names = platform::folderEntries(folder);
    std::sort(names.begin(), names.end());
    return names;
}

std::string placeName(const std::string& place) {
    if (place == "system-extensions") return "系统扩展目录";
    if (place == "user-extensions") return "用户扩展目录";
    return "增效工具目录";
}

// Returns nothing only when the path cannot be examined. A damaged copy is still returned, with a
// finding that explains it, so that the card can offer an action.
std::optional<PluginCopy> readCopy(const std::string& folder, const std::string& place,
                                   const std::string& branch) {
    const std::optional<struct stat> status = statusOf(folder);
    if (!status) return std::nullopt;
    PluginCopy copy{folder, place, branch, pluginIDOf(branch)};
    // Leaves before manifest and size are read, so a linked copy has no version and cannot be
    // chosen as the loaded one.
    if (S_ISLNK(status->st_mode)) {
        copy.findings.push_back({"link", "", "插件目录是符号链接，不会校验或修复它", "reveal"});
        return copy;
    }
    try {
        // On a throw the version stays empty and the error text becomes the finding; size and
        // leftover name are still examined.
        copy.version = installedPluginVersion(folder, branch);
    } catch (const std::exception& error) {
        copy.findings.push_back({"manifest", "", error.what(), "repair"});
    }
    copy.size = sizeOf(folder);
    if (lastComponent(folder).starts_with("~Ovra-"))
        copy.findings.push_back(
            {"leftover", "", "未完成安装的残留副本，Photoshop 可能加载它；修复时清除", "repair"});
    return copy;
}

// Whether a folder of another name holds the panel: a hand install, or a leftover of ours.
bool declaresPanel(const std::string& folder) {
    const std::optional<struct stat> status = statusOf(folder);
    if (!status || !S_ISDIR(status->st_mode)) return false;
    try {
        const std::string bytes = readFileContents(folder + "/CSXS/manifest.xml", manifestLimit);
        // The plain text search sorts out foreign extensions before the manifest is parsed.
        if (bytes.find(compatID) == std::string::npos) return false;
        // Called for its exception alone: a manifest whose version it cannot read throws, and the
        // folder then does not count as a panel.
        compatibilityVersion(bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<PluginCopy> panelsIn(const std::string& extensions, const std::string& place) {
    std::vector<PluginCopy> panels;
    for (const std::string& name : sortedEntries(extensions)) {
        const std::string folder = extensions + "/" + name;
        // A folder named after the id is listed even with a broken manifest, so that the damage is
        // reported. A folder of another name must first prove that it holds the panel.
        if (name != compatID && !declaresPanel(folder)) continue;
        if (std::optional<PluginCopy> panel = readCopy(folder, place, "compatibility")) {
            // At most one panel can meet both conditions: the folder named after the id in the
            // user's extensions. Hand-installed and system-wide copies are listed but not managed.
            panel->managed = place == "user-extensions" && name == compatID;
            panels.push_back(std::move(*panel));
        }
    }
    return panels;
}

// Empty both for a missing version and for text that Version rejects, so such a copy takes no part
// in the comparison of versions.
std::optional<Version> versionOf(const PluginCopy& copy) {
    if (!copy.version) return std::nullopt;
    try {
        return Version(*copy.version);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The host loads the highest version of one extension id; of equal ones the user's, and there the folder
// named after the id before any other.
void markLoadedPanel(std::vector<PluginCopy>& panels) {
    // Lower wins: in the user's folder 0 for the id's name and 1 for another, in the system folder
    // 2 and 3.
    auto rank = [](const PluginCopy& panel) {
        return (panel.place == "system-extensions" ? 2 : 0) +
               (lastComponent(panel.folder) == compatID ? 0 : 1);
    };
    PluginCopy* loaded = nullptr;
    for (PluginCopy& panel : panels) {
        const std::optional<Version> version = versionOf(panel);
        if (!version) continue;
        // Version comes before rank: 1.3.0 in the system folder beats 1.2.0 in the user's, but at
        // 1.2.0 in both, rank 0 beats 2. Dereferencing versionOf(*loaded) is valid because only
        // panels with a readable version are ever assigned to `loaded`.
        if (!loaded || *version > *versionOf(*loaded) ||
            (*version == *versionOf(*loaded) && rank(panel) < rank(*loaded)))
            loaded = &panel;
    }
    if (!loaded) return;
    loaded->loaded = true;
    // The managed copy has rank 0 and so wins a tie; a panel that beats its readable version is
    // really higher, as the message says. A managed copy without a version already carries its own
    // finding.
    for (PluginCopy& panel : panels)
        if (panel.managed && !panel.loaded && panel.version)
            panel.findings.push_back({"shadowed", loaded->folder,
                                      placeName(loaded->place) + "中较高的 Ovra " + *loaded->version +
                                          " 遮蔽了此副本，在这里更新不会生效",
                                      "reveal"});
}

std::vector<PluginCopy> productCopies(const Photoshop& photoshop) {
    const std::string folder = parentFolder(photoshop.path) + "/Plug-ins/Ovra/" + modernID;
    std::optional<PluginCopy> copy = readCopy(folder, "product", "modern");
    if (!copy) return {};
    copy->managed = true;
    // No other folder competes for this branch here, so a readable version is enough to count as
    // loaded.
    copy->loaded = copy->version.has_value();
    return {std::move(*copy)};
}

void addLeftovers(std::vector<Leftover>& leftovers, const std::string& folder, const std::string& branch,
                  const std::vector<std::pair<std::string_view, std::string>>& kinds) {
    for (const std::string& name : sortedEntries(folder))
        for (const auto& [prefix, kind] : kinds)
            if (name.starts_with(prefix) && name != "direct-install.lock") {
                // The break lists an entry once even if several prefixes match it. The lock file
                // is passed over because it is not a remain of an install, whatever prefix it
                // matches.
                leftovers.push_back({folder + "/" + name, kind, branch, sizeOf(folder + "/" + name)});
                break;
            }
}

// Downloads that never became a package: the temporary files of atomic writes and "UUID.ccx".
void addDownloads(std::vector<Leftover>& leftovers, const std::string& cache, const std::string& branch) {
    for (const std::string& name : sortedEntries(cache)) {
        // The pattern takes upper-case hexadecimal only and is anchored at both ends, so
        // "release.ccx" or a lower-case UUID is not listed.
        if (name.starts_with(".ovra-") ||
            matching(name, "^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.ccx$"))
            leftovers.push_back({cache + "/" + name, "download", branch, sizeOf(cache + "/" + name)});
    }
}

}  // namespace

std::string systemExtensionsFolder() {
    return OVRA_SYSTEM_EXTENSIONS;
}

std::string userExtensions() {
    return platform::homeFolder() + "/Library/Application Support/Adobe/CEP/extensions";
}

// Every branch other than "compatibility", an unsupported one included, gets the modern id;
// manifestOf follows the same rule.
std::string pluginIDOf(const std::string& branch) {
    return branch == "compatibility" ? compatID : modernID;
}

// The path is relative to the plug-in's folder.
std::string manifestOf(const std::string& branch) {
    return branch == "compatibility" ? "CSXS/manifest.xml" : "manifest.json";
}

Inventory inventory(const std::vector<Photoshop>& photoshops, const HealthPlaces& places) {
    Inventory result;
    std::vector<PluginCopy> panels = panelsIn(userExtensions(), "user-extensions");
    for (PluginCopy& panel : panelsIn(places.systemExtensions, "system-extensions"))
        panels.push_back(std::move(panel));
    // Needs the panels of both folders, since a system copy can shadow the user's. It must also
    // run before the hosts below take their copies of the list, or they would lack the marks.
    markLoadedPanel(panels);

    // Keyed by folder, so that several Photoshops with the same container have it searched once.
    // The user's extensions are searched even when no compatibility Photoshop was passed in.
    std::map<std::string, std::string> containers{{userExtensions(), "compatibility"}};  // folder → branch
    // Maps the key stored with a backup back to a folder path that can be shown.
    std::map<std::string, std::string> destinations{
        {destinationKey(userExtensions() + "/" + compatID), userExtensions() + "/" + compatID}};
    for (const Photoshop& photoshop : photoshops) {
        // A Photoshop of an unsupported branch stays in the result with no copies and an empty
        // container.
        HostCopies host{photoshop, branchOrUnsupported(photoshop.version), "", {}};
        if (host.branch == "modern") {
            host.copies = productCopies(photoshop);
            host.container = parentFolder(photoshop.path) + "/Plug-ins/Ovra";
            containers.emplace(host.container, host.branch);
            destinations.emplace(destinationKey(host.container + "/" + modernID),
                                 host.container + "/" + modernID);
        } else if (host.branch == "compatibility") {
            // The compatibility hosts share one extensions folder, so each gets the same panels
            // and the same loaded mark.
            host.copies = panels;
            host.container = userExtensions();
        }
        result.photoshops.push_back(std::move(host));
    }

    for (const auto& [container, branch] : containers)
        addLeftovers(result.leftovers, container, branch,
                     {{stagePrefix, "stage"}, {previousPrefix, "previous"}, {removedPrefix, "removed"}});
    for (const char* branch : {"modern", "compatibility"}) {
        // Kept as a string of its own, because the engine is a temporary that is destroyed at the
        // end of this statement.
        const std::string cache = places.engineFor(branch)->cache();
        addLeftovers(result.leftovers, cache, branch, {{workingPrefix, "working"}});
        addDownloads(result.leftovers, cache, branch);
        for (const BackupCopy& backup : backupCopies(cache)) {
            // A backup made for a Photoshop outside the given list finds no match; it is still
            // reported, with no destination.
            const auto destination = destinations.find(backup.destinationKey);
            result.backups.push_back({branch, cache + "/" + backup.name,
                                      destination == destinations.end()
                                          ? std::nullopt
                                          : std::optional<std::string>(destination->second),
                                      sizeOf(cache + "/" + backup.name), backup.kept});
        }
    }
    return result;
}

}  // namespace ovra
