#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TemporaryHome.hpp"

namespace ovra::test {

// A sealed assistant bundle at `bundle` with the built bundle's signed plug-in branches, the given version
// and a small executable whose bytes say `build`.
void makeAssistant(const std::filesystem::path& bundle, const std::string& version, const std::string& build);

// A sealed assistant of `version` and `build`, as downloaded into its own folder under `downloads`; its path.
std::string downloadedAssistant(const std::filesystem::path& downloads, const std::string& version,
                                const std::string& build);

// The lines of the executable, telling which build a bundle holds.
std::string buildOf(const std::filesystem::path& bundle);

// Names in `folder` that begin with `prefix`.
std::vector<std::string> entriesStartingWith(const std::filesystem::path& folder, const std::string& prefix);

// The bundles that have a desktop entry from the registration tool in `home`.
std::set<std::string> registeredBundles(const std::string& home);

// A temporary home (with a Desktop) and a temporary writable "system" Applications folder.
struct InstallPlaces {
    TemporaryHome home;
    TemporaryFolder systemRoot;
    std::string homePath = home.path().string();
    std::string system = (systemRoot.path() / "Applications").string();
    std::string systemCopy = system + "/Ovra 官方插件助手.app";
    std::string userCopy = homePath + "/Applications/Ovra 官方插件助手.app";
    std::string alias = homePath + "/Desktop/Ovra 官方插件助手.alias";

    InstallPlaces();
};

}  // namespace ovra::test
