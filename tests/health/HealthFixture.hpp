#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Digest.hpp"
#include "Core/Run.hpp"
#include "engine/InstalledFiles.hpp"
#include "feed/Package.hpp"
#include "health/PluginCopy.hpp"
#include "tests/support/InstallFixture.hpp"

namespace ovra::test {

// The install fixture's two Photoshops and branches, with a system-wide CEP extensions folder of its own.
class HealthFixture : public InstallFixture {
  public:
    HealthPlaces places;

    void SetUp() override {
        InstallFixture::SetUp();
        places.engineFor = [this](const std::string& branch) {
            return std::make_unique<Engine>(engine(branch));
        };
        places.systemExtensions = (home.path() / "Library-System/Adobe/CEP/extensions").string();
    }

    std::vector<Photoshop> photoshops() const {
        return {photoshopOf("modern"), photoshopOf("compatibility")};
    }

    std::string install(const std::string& branch, const std::string& version) {
        return engine(branch).installDirect(package(branch, version), archive(branch, version).string(),
                                            photoshopOf(branch));
    }
    // Installs the branch's shipped package, the one a repair finds again.
    void installShipped(const std::string& branch) {
        const ReleasePackage shipped = engine(branch).bundled();
        engine(branch).installDirect(shipped.release, shipped.package, photoshopOf(branch));
    }

    // The files of `version`'s package unpacked into `folder`, as a copy put there by hand.
    void unpackTo(const std::string& branch, const std::string& version,
                  const std::filesystem::path& folder) {
        package(branch, version);
        std::filesystem::create_directories(folder.parent_path());
        const CommandResult unzip =
            run("/usr/bin/unzip", {"-q", archive(branch, version).string(), "-d", folder.string()});
        ASSERT_EQ(unzip.code, 0) << unzip.output;
    }

    std::filesystem::path systemPanel() const {
        return std::filesystem::path(places.systemExtensions) / compatID;
    }
};

// Every file of `folder` with its digest, links as their targets: two equal trees hold the same bytes.
inline std::vector<std::pair<std::string, std::string>> treeOf(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::string>> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string path = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink())
            tree.emplace_back(path, "link " + std::filesystem::read_symlink(entry.path()).string());
        else if (entry.is_regular_file())
            tree.emplace_back(path, fileSHA256(entry.path().string()));
        else
            tree.emplace_back(path, "folder");
    }
    std::sort(tree.begin(), tree.end());
    return tree;
}

}  // namespace ovra::test
