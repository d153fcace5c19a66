/*
 * Finds the Photoshop installations on this Mac and decides which plug-in branch serves a version.
 * Paths from the caller, from a Spotlight search and from the application folders are pooled in
 * one set, and readPhotoshop then examines each of them as a bundle. The sources may therefore be
 * generous: a path that is no Photoshop falls out there, and a search that fails only means fewer
 * candidates. branchFor is separate from the search and works on version text alone.
 */
#include "discovery/Discovery.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/BuildSettings.hpp"
#include "Core/Run.hpp"
#include "Core/Text.hpp"
#include "Core/Version.hpp"
#include "platform/Bundle.hpp"
#include "platform/Folders.hpp"
#include "platform/RunningApplications.hpp"

namespace ovra {
namespace {

constexpr std::string_view photoshopIdentifier = "com.adobe.Photoshop";
constexpr std::string_view spotlightQuery = "kMDItemCFBundleIdentifier == 'com.adobe.Photoshop*'";

// Accepts the bare identifier or one continued by a dot: "com.adobe.Photoshop.beta" passes,
// "com.adobe.PhotoshopElements" does not. The equality test has to come first, because it leaves
// only longer texts for the index, which would otherwise be out of range.
bool isPhotoshopIdentifier(std::string_view identifier) {
    return identifier == photoshopIdentifier ||
           (identifier.starts_with(photoshopIdentifier) && identifier[photoshopIdentifier.size()] == '.');
}

std::optional<Version> parsedVersion(std::string_view text) {
    try {
        return Version(text);
    } catch (const AssistantError&) {
        return std::nullopt;
    }
}

// realpath allocates the result with malloc, hence free as the deleter. It fails for a path that
// does not exist, so stale candidates end here.
std::optional<std::string> resolvedPath(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool isExecutableFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool mentionsPhotoshop(const std::string& name) {
    return asciiLowercase(name).find("photoshop") != std::string::npos;
}

// The query's trailing wildcard matches more than isPhotoshopIdentifier accepts; readPhotoshop
// sorts out the surplus.
void addSpotlightCandidates(const std::string& tool, std::set<std::string>& candidates) {
    try {
        CommandResult result = run(tool, {std::string(spotlightQuery)}, 10, 65536);
        if (result.code != 0) return;
        size_t start = 0;
        // The bound includes the size so that a last line without a newline is still taken. For
        // "a\nb" the start goes 0, 2, 4 and the loop ends because 4 exceeds the size 3. Empty
        // lines are skipped.
        while (start <= result.output.size()) {
            size_t end = result.output.find('\n', start);
            if (end == std::string::npos) end = result.output.size();
            if (end > start) candidates.insert(result.output.substr(start, end - start));
            start = end + 1;
        }
    } catch (const std::exception&) {
        // A failed or slow search only removes its candidates.
    }
}

// Takes bundles lying directly in the folder, and those one level down where the subfolder's name
// mentions Photoshop, such as "Adobe Photoshop 2024/Adobe Photoshop 2024.app". The ".app" test
// comes first, so a bundle is itself a candidate and is not searched inside.
void addFolderCandidates(const std::string& folder, std::set<std::string>& candidates) {
    for (const std::string& name : platform::folderEntries(folder)) {
        if (name.ends_with(".app")) {
            candidates.insert(folder + "/" + name);
        } else if (mentionsPhotoshop(name)) {
            std::string subfolder = folder + "/" + name;
            for (const std::string& inner : platform::folderEntries(subfolder))
                if (inner.ends_with(".app")) candidates.insert(subfolder + "/" + inner);
        }
    }
}

}  // namespace

DiscoveryPlaces standardDiscoveryPlaces() {
    return DiscoveryPlaces{{std::string(build::systemApplications), platform::homeFolder() + "/Applications"},
                           std::string(build::spotlightTool)};
}

std::optional<Photoshop> readPhotoshop(const std::string& path, std::string_view minimum) {
    std::optional<std::string> resolved = resolvedPath(path);
    if (!resolved) return std::nullopt;
    std::filesystem::path location(*resolved);
    // Tested on the resolved path: a link may have any name as long as its target ends in ".app".
    if (location.extension() != ".app") return std::nullopt;
    std::optional<platform::Bundle> bundle = platform::openBundle(*resolved);
    if (!bundle || !isPhotoshopIdentifier(bundle->identifier())) return std::nullopt;
    auto versionMember = bundle->info.find("CFBundleShortVersionString");
    if (versionMember == bundle->info.end() || !versionMember->is_string()) return std::nullopt;
    std::string versionText = versionMember->get<std::string>();
    std::optional<Version> version = parsedVersion(versionText);
    std::optional<Version> lowest = parsedVersion(minimum);
    // A minimum that does not parse rejects every candidate, just as an unreadable bundle version
    // rejects its own.
    if (!version || !lowest) return std::nullopt;
    std::optional<std::string> executable = bundle->executablePath();
    if (!executable || !isExecutableFile(*executable)) return std::nullopt;
    // A version below the minimum still gives a record; only the result of the comparison in it
    // differs. Callers that need the minimum must look at that member, as installDirect does.
    return Photoshop{*resolved, location.stem().string(), versionText, *version >= *lowest};
}

std::vector<Photoshop> discoverPhotoshop(std::string_view minimum, const std::vector<std::string>& extra,
                                         const DiscoveryPlaces& places) {
    std::set<std::string> candidates(extra.begin(), extra.end());
    addSpotlightCandidates(places.spotlightTool, candidates);
    for (const std::string& folder : places.applicationFolders) addFolderCandidates(folder, candidates);

    std::vector<std::pair<Version, Photoshop>> found;
    for (const std::string& candidate : candidates) {
        // Parsing the version again cannot fail, since readPhotoshop returns only text it has
        // parsed itself.
        if (std::optional<Photoshop> photoshop = readPhotoshop(candidate, minimum))
            found.emplace_back(Version(photoshop->version), std::move(*photoshop));
    }
    // Compares parsed versions, not their text. Being stable, the sort leaves equal versions in
    // the order of the candidate set, which is sorted by path, so repeated runs list them alike.
    std::stable_sort(found.begin(), found.end(), [](const auto& left, const auto& right) { return left.first > right.first; });
    std::vector<Photoshop> records;
    records.reserve(found.size());
    for (auto& entry : found) records.push_back(std::move(entry.second));
    return records;
}

// Wider than isPhotoshopIdentifier: the prefix alone is enough, without a dot after it.
bool photoshopRunning() {
    for (const platform::RunningApplication& application : platform::runningApplications())
        if (application.bundleIdentifier.starts_with(photoshopIdentifier)) return true;
    return false;
}

// The lower bounds are inclusive: 24.3.9 is still "compatibility" and 24.4.0 is "modern".
// Malformed text throws from the Version constructor, before the comparisons.
std::string branchFor(std::string_view version) {
    Version parsed(version);
    if (parsed < Version("19.0.0")) throw AssistantError("暂不支持 Photoshop 19.0 之前的版本");
    if (parsed < Version("24.4.0")) return "compatibility";
    return "modern";
}

std::string branchOrUnsupported(std::string_view version) {
    try {
        return branchFor(version);
    } catch (const std::exception&) {
        return "unsupported";
    }
}

}  // namespace ovra
