/*
 * Establishes whether a bundle is the assistant, whether its content is intact and whether a
 * running copy is the installed one. The checks build on each other: a process is matched by its
 * executable's place, then by its bundle's path, and only a translocated bundle at a different
 * path goes on to the comparison of versions, files and signatures.
 */
#include "installation/BundleVerification.hpp"

#include <filesystem>

#include "Core/AssistantError.hpp"
#include "Core/BuildSettings.hpp"
#include "Core/Digest.hpp"
#include "Core/Files.hpp"
#include "Core/Run.hpp"
#include "feed/LinkedPath.hpp"
#include "feed/Package.hpp"
#include "feed/ReleaseFeed.hpp"
#include "platform/CodeIdentity.hpp"
#include "platform/PropertyList.hpp"

namespace ovra {
namespace {

constexpr size_t recordLimit = 1024 * 1024;

// Works on the text alone, so links are not resolved and the path need not exist:
// "/Applications/./X.app/" becomes "/Applications/X.app". The size test in the loop keeps "/" from
// becoming empty.
std::string standardised(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().generic_string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Gives null for an absent or non-string version, so two bundles without one compare equal here
// and sameFiles has to tell them apart.
Json shortVersion(const Json& info) {
    auto found = info.find("CFBundleShortVersionString");
    return found != info.end() && found->is_string() ? *found : Json();
}

bool translocated(const std::string& path) {
    const std::string normal = standardised(path);
    if (!normal.starts_with("/private/var/folders/") && !normal.starts_with("/var/folders/")) return false;
    for (const auto& component : std::filesystem::path(normal))
        if (component == "AppTranslocation") return true;
    return false;
}

// CodeResources lists the digests of the bundle's sealed resources, so comparing these three files
// stands in for comparing the whole tree, provided that verifyMacBundle then confirms each bundle
// matches its own seal.
bool sameFiles(const std::string& first, const std::string& second) {
    for (const char* file : {"Contents/Info.plist", "Contents/MacOS/OvraAssistant", "Contents/_CodeSignature/CodeResources"})
        if (fileSHA256(first + "/" + file) != fileSHA256(second + "/" + file)) return false;
    return true;
}

}  // namespace

Json macAssistantInfo(const std::string& bundle) {
    const std::string path = bundle + "/Contents/Info.plist";
    rejectLinkedPath(path);
    const Json info = platform::parsePropertyList(readFileContents(path, recordLimit));
    if (!info.is_object() || text(info, "CFBundleIdentifier") != assistantBundleID)
        throw AssistantError("助手应用身份不匹配");
    return info;
}

void verifyMacBundle(const std::string& bundle) {
    rejectLinkedPath(bundle);
    for (const char* branch : {"modern", "compatibility"}) {
        const std::string folder = bundle + "/Contents/Resources/" + branch;
        // Each step feeds the next: the configuration is needed to verify the release, and the
        // release to verify the package.
        const auto configuration = parseJson(readFileContents(folder + "/config.json", recordLimit)).get<Configuration>();
        const Release release = verifyRelease(readFileContents(folder + "/bundled-release.json", recordLimit), configuration);
        verifyPackage(folder + "/plugin.ccx", release);
        inspectArchive(folder + "/plugin.ccx");
    }
    CommandResult result = run(std::string(build::codesignTool), {"--verify", "--deep", "--strict", bundle});
    if (result.code != 0) throw AssistantError("助手应用未通过签名完整性检查");
}

// An empty path matches nothing, not even another empty one, so an unknown location is not taken
// for the installed copy.
bool macAssistantSamePath(const std::string& first, const std::string& second) {
    return !first.empty() && !second.empty() && standardised(first) == standardised(second);
}

// A different path is accepted only for a translocated bundle, which macOS runs from a temporary
// location. The costly verification of both bundles comes last, and a standard exception on the
// way counts as not installed.
bool macAssistantIsInstalled(const std::string& running, const std::string& target) {
    if (macAssistantSamePath(running, target)) return true;
    if (!translocated(running)) return false;
    try {
        if (shortVersion(macAssistantInfo(running)) != shortVersion(macAssistantInfo(target))) return false;
        if (!sameFiles(running, target)) return false;
        verifyMacBundle(running);
        verifyMacBundle(target);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool macAssistantCopyMatches(const std::string& bundle, const std::string& executable, const std::string& target) {
    return macAssistantSamePath(executable, bundle + "/Contents/MacOS/OvraAssistant") &&
           macAssistantIsInstalled(bundle, target);
}

bool macAssistantLaunchMatches(const std::optional<platform::RunningApplication>& application,
                               const std::string& target, const std::string& expectedBundleID) {
    // The record can outlast its process, so the process is checked first.
    if (!application || !platform::processRunning(application->pid)) return false;
    if (application->bundleIdentifier != expectedBundleID || application->bundlePath.empty() ||
        application->executablePath.empty() ||
        !macAssistantCopyMatches(application->bundlePath, application->executablePath, target))
        return false;
    // The checks above rest on paths in the record; this last one asks the platform about the
    // process itself.
    return platform::processMatchesBundle(application->pid, target);
}

}  // namespace ovra
