#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "feed/Release.hpp"

namespace ovra::test {

// What a test plug-in package holds besides its manifest.
struct PluginContent {
    int files = 3;             // files whose content names the version, so a mix of two versions shows
    bool cepSignature = true;  // "META-INF/signatures.xml" in a compatibility package
    std::string minPhotoshop;  // the release's minimum; the branch's own when empty
    std::string tag;           // appended to the version in every file, to tell two builds of a version apart
    size_t namePadding = 0;    // characters added to every file name, for long listings
};

// "local.ovra.generator.uxp" for "modern", `compatID` for "compatibility".
std::string pluginIDOf(const std::string& branch);

// The test-key "config.json" of `branch`.
std::string branchConfiguration(const std::string& branch);

// A real plug-in package of `branch` and `version` zipped into `archive`, and its release record.
Release buildPluginPackage(const std::string& branch, const std::string& version,
                           const std::filesystem::path& archive, const PluginContent& content = {});

// A branch's resource folder: "config.json", "plugin.ccx" of `version` and its signed "bundled-release.json".
Release writeBranchResources(const std::filesystem::path& resources, const std::string& branch,
                             const std::string& version, const PluginContent& content = {});

// A Photoshop bundle of `version`. Without `architectures` its executable "Photoshop" is a copy of
// /bin/sleep, so it can be started; with them it is a Mach-O header of those architectures (for the Intel
// check).
std::filesystem::path makePhotoshop(const std::filesystem::path& bundle, const std::string& version,
                                    const std::vector<std::string>& architectures = {});

// The version a plug-in folder holds completely: "" when it is missing, "mixed" when its files disagree or
// some are missing.
std::string wholePluginVersion(const std::filesystem::path& folder, const PluginContent& content = {});

// Names in `folder` that begin with `prefix`.
std::vector<std::string> entriesStartingWith(const std::filesystem::path& folder, const std::string& prefix);

}  // namespace ovra::test
