#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Photoshop.hpp"
#include "Core/Run.hpp"
#include "engine/Engine.hpp"
#include "tests/support/PluginFixture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra::test {

// A home with one Photoshop of each branch (the compatibility one with Intel code), their prepared plug-in
// folders, both branches' shipped resources (1.0.0) and real signed packages built on demand.
class InstallFixture : public testing::Test {
  public:
    TemporaryHome home;
    std::string pluginBranch;       // the branch of the package a case installs
    std::string offered = "2.0.0";  // the version a case installs
    PluginContent content;

    void SetUp() override {
        makePhotoshop(photoshopOf("modern").path, "25.1.0");
        makePhotoshop(photoshopOf("compatibility").path, "23.5.0", {"x86_64", "arm64"});
        for (const char* branch : {"modern", "compatibility"}) {
            writeBranchResources(resources(branch), branch, "1.0.0");
            std::filesystem::create_directories(container(branch));
        }
    }

    Photoshop photoshopOf(const std::string& branch) const {
        const std::string name = branch == "modern" ? "Adobe Photoshop 2025" : "Adobe Photoshop 2022";
        return Photoshop{(home.path() / "Applications" / name / (name + ".app")).string(), name,
                         branch == "modern" ? "25.1.0" : "23.5.0", true};
    }
    std::filesystem::path container(const std::string& branch) const {
        if (branch == "modern")
            return std::filesystem::path(photoshopOf(branch).path).parent_path() / "Plug-ins/Ovra";
        return home.path() / "Library/Application Support/Adobe/CEP/extensions";
    }
    std::filesystem::path destination(const std::string& branch) const {
        return container(branch) / pluginIDOf(branch);
    }
    std::filesystem::path resources(const std::string& branch) const {
        return home.path() / "Resources" / branch;
    }
    std::filesystem::path cache(const std::string& branch) const { return home.path() / "cache" / branch; }

    Engine engine(const std::string& branch) const {
        return Engine(resources(branch).string(), cache(branch).string(),
                      platform::Defaults("local.ovra.unified-assistant." + branch),
                      std::make_shared<NetworkTransport>(), "https://updates.ovra.test");
    }

    std::filesystem::path archive(const std::string& branch, const std::string& version) const {
        return home.path() / "packages" / (branch + "-" + version + content.tag + ".ccx");
    }
    // The package of `branch` and `version` with `content` (told apart by its tag), built once per fixture.
    Release package(const std::string& branch, const std::string& version) {
        const std::string key = archive(branch, version).string();
        auto found = packages_.find(key);
        if (found == packages_.end())
            found =
                packages_.emplace(key, buildPluginPackage(branch, version, archive(branch, version), content))
                    .first;
        return found->second;
    }

    // Puts the unpacked plug-in of `version` at the branch's destination, as an earlier installation left it.
    void installOld(const std::string& branch, const std::string& version) {
        package(branch, version);
        std::filesystem::remove_all(destination(branch));
        CommandResult unzip = run(
            "/usr/bin/unzip", {"-q", archive(branch, version).string(), "-d", destination(branch).string()});
        ASSERT_EQ(unzip.code, 0) << unzip.output;
    }

    std::vector<std::string> backups(const std::string& branch) const {
        return entriesStartingWith(cache(branch), "backup-");
    }

    void expectNoScratch(const std::string& branch) const {
        std::vector<std::string> working = entriesStartingWith(cache(branch), "direct-");
        std::erase(working, "direct-install.lock");
        EXPECT_TRUE(working.empty());
        EXPECT_TRUE(entriesStartingWith(container(branch), "~Ovra-stage-").empty());
    }

  private:
    std::map<std::string, Release> packages_;
};

}  // namespace ovra::test
