/*
 * Puts plug-in copies on disk through the fixture, takes an `inventory` of them and checks which
 * copies, leftovers and backups it reports for the two Photoshops. An `Inventory` is a snapshot,
 * so a test that changes the disk afterwards takes a new one. `hostOf` picks one Photoshop out of
 * the snapshot, and `cardFindings` then condenses that host and the leftovers into what its card
 * shows. Expected sizes come from `bytesIn` on the folders themselves.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "health/CardFindings.hpp"
#include "health/Inventory.hpp"
#include "tests/health/HealthFixture.hpp"
#include "tests/support/KillSweep.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// Returns a reference into `found`, so the inventory must be a named variable that outlives the
// result. An unknown branch throws, which fails the test at the lookup instead of handing back a
// host that is not there.
const HostCopies& hostOf(const Inventory& found, const std::string& branch) {
    for (const HostCopies& host : found.photoshops)
        if (host.branch == branch) return host;
    throw std::runtime_error("no Photoshop of " + branch);
}

// An empty file list sums to 0, so a caller that needs proof of content has to check for more than
// 0 as well.
uint64_t bytesIn(const fs::path& folder) {
    uint64_t size = 0;
    for (const InstalledFile& file : folderContent(folder.string()).files) size += file.size;
    return size;
}

using InventoryTest = test::HealthFixture;

TEST_F(InventoryTest, ListsTheCopyEachPhotoshopLoads) {
    install("modern", "2.0.0");
    install("compatibility", "2.1.0");
    const Inventory found = inventory(photoshops(), places);
    ASSERT_EQ(found.photoshops.size(), 2u);
    for (const auto& [branch, version] :
         {std::pair{"modern", "2.0.0"}, std::pair{"compatibility", "2.1.0"}}) {
        const HostCopies& host = hostOf(found, branch);
        EXPECT_EQ(host.photoshop.path, photoshopOf(branch).path);
        ASSERT_EQ(host.copies.size(), 1u) << branch;
        const PluginCopy& copy = host.copies[0];
        EXPECT_EQ(copy.folder, destination(branch).string());
        // `branch` is a `const char*` here; without the `std::string` the comparison would be
        // between two addresses, not two texts.
        EXPECT_EQ(copy.place, branch == std::string("modern") ? "product" : "user-extensions");
        EXPECT_EQ(copy.version, version);
        EXPECT_EQ(copy.size, bytesIn(destination(branch)));
        // Keeps the equality above from passing with 0 on both sides.
        EXPECT_GT(copy.size, 0u);
        EXPECT_TRUE(copy.loaded);
        EXPECT_TRUE(copy.managed);
        EXPECT_TRUE(copy.findings.empty());
    }
    EXPECT_TRUE(found.leftovers.empty());
    EXPECT_TRUE(found.backups.empty());
}

struct SystemCopy {
    const char* name;
    const char* version;  // of the panel in the system-wide folder; the user's holds 2.0.0
    // The expected outcome against the user's 2.0.0: true for 2.1.0, false for 1.5.0 and false for
    // an equal 2.0.0.
    bool shadows;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `SystemCopy`; otherwise failures print the raw bytes of the struct.
void PrintTo(const SystemCopy& copy, std::ostream* stream) {
    *stream << copy.name;
}

class SystemPanel : public test::HealthFixture, public testing::WithParamInterface<SystemCopy> {};

TEST_P(SystemPanel, OnlyAHigherSystemCopyShadowsTheUsers) {
    const SystemCopy& system = GetParam();
    install("compatibility", "2.0.0");
    // Unpacked straight into the system-wide folder instead of going through `install`; the
    // inventory is expected to list this copy as not managed.
    unpackTo("compatibility", system.version, systemPanel());

    const Inventory found = inventory(photoshops(), places);
    const std::vector<PluginCopy>& copies = hostOf(found, "compatibility").copies;
    ASSERT_EQ(copies.size(), 2u);
    // Picks the copies by place, so the test does not depend on their order. Were both reported as
    // user-extensions, `other` would be the second one and the place check below would fail.
    const PluginCopy& user = copies[0].place == "user-extensions" ? copies[0] : copies[1];
    const PluginCopy& other = copies[0].place == "user-extensions" ? copies[1] : copies[0];
    EXPECT_EQ(other.place, "system-extensions");
    EXPECT_EQ(other.folder, systemPanel().string());
    EXPECT_EQ(other.version, system.version);
    EXPECT_FALSE(other.managed);
    // Exactly one of the two copies counts as loaded. With 2.1.0 in the system folder it is the
    // system copy; with 2.0.0 in both, the tie goes to the user's.
    EXPECT_EQ(user.loaded, !system.shadows);
    EXPECT_EQ(other.loaded, system.shadows);
    if (system.shadows) {
        ASSERT_EQ(user.findings.size(), 1u);
        EXPECT_EQ(user.findings[0].kind, "shadowed");
        EXPECT_EQ(user.findings[0].path, systemPanel().string()) << "the copy to take away";
        EXPECT_EQ(user.findings[0].action, "reveal");
        // Without leftovers and without a file check, the card carries the copy's own findings
        // unchanged.
        EXPECT_EQ(cardFindings(hostOf(found, "compatibility"), found.leftovers), user.findings);
        EXPECT_EQ(user.findings[0].message, "系统扩展目录中较高的 Ovra " + std::string(system.version) +
                                                " 遮蔽了此副本，在这里更新不会生效");
    } else {
        EXPECT_TRUE(user.findings.empty());
    }
    EXPECT_TRUE(hostOf(found, "modern").copies.empty()) << "a CEP panel never loads into a UXP Photoshop";
}

INSTANTIATE_TEST_SUITE_P(Versions, SystemPanel,
                         testing::Values(SystemCopy{"Higher", "2.1.0", true},
                                         SystemCopy{"Lower", "1.5.0", false},
                                         SystemCopy{"Equal", "2.0.0", false}));

TEST_F(InventoryTest, ShowsWhatAKilledInstallLeftAndTheBackups) {
    const std::string branch = "compatibility";
    install(branch, "2.0.0");
    // Replaces 2.0.0, which becomes the one backup that the end of this test expects.
    install(branch, "2.1.0");
    const Release next = package(branch, "2.2.0");
    Engine engine = this->engine(branch);
    // There is no delay here: the kill is tied to the step reported as `staged`, so the stage
    // folder and the working folder are on disk when the process dies.
    const test::KilledRun run = test::runKilled(
        [&](const test::StepReport& reached) {
            engine.installDirect(next, archive(branch, "2.2.0").string(), photoshopOf(branch), reached);
        },
        std::nullopt, "staged");
    ASSERT_TRUE(run.killed) << run.failure;
    test::writeFile(cache(branch) / ".ovra-0F2504E0-4F89-41D3-9A0C-0305E82C3301.tmp", "half a download");

    const Inventory found = inventory(photoshops(), places);
    std::map<std::string, Leftover> byKind;
    // `emplace` keeps the first leftover of a kind, so the 3 below counts distinct kinds.
    for (const Leftover& leftover : found.leftovers) byKind.emplace(leftover.kind, leftover);
    ASSERT_EQ(byKind.size(), 3u);
    // The stage folder's name has a varying ending, so it is looked up by prefix; there must be
    // exactly one before `stages[0]` is used.
    const std::vector<std::string> stages = test::entriesStartingWith(container(branch), "~Ovra-stage-");
    ASSERT_EQ(stages.size(), 1u);
    // `operator[]` would add an empty `Leftover` for a kind that is absent, and the path
    // comparison would then fail.
    EXPECT_EQ(byKind["stage"].path, (container(branch) / stages[0]).string());
    EXPECT_EQ(byKind["stage"].size, bytesIn(container(branch) / stages[0]));
    EXPECT_TRUE(byKind["working"].path.starts_with(cache(branch).string() + "/direct-"));
    EXPECT_GT(byKind["working"].size, 0u);
    // The text written above, 15 bytes.
    EXPECT_EQ(byKind["download"].size, std::string("half a download").size());

    // The staged panel declares the plug-in and could load: it is a copy too, and said to be a leftover.
    const std::vector<PluginCopy>& copies = hostOf(found, branch).copies;
    ASSERT_EQ(copies.size(), 2u);
    for (const PluginCopy& copy : copies)
        if (!copy.managed) {
            EXPECT_EQ(copy.folder, (container(branch) / stages[0]).string());
            ASSERT_EQ(copy.findings.size(), 1u);
            EXPECT_EQ(copy.findings[0].kind, "leftover");
        }

    // The card sums up what the next install clears; the download is not its to clear.
    const std::vector<Finding> card = cardFindings(hostOf(found, branch), found.leftovers);
    ASSERT_FALSE(card.empty());
    // The summary is expected last, after whatever else the card lists.
    EXPECT_EQ(card.back().kind, "leftovers");
    // The 2 are the stage and the working folder; the third leftover, the download, is not
    // counted.
    EXPECT_TRUE(card.back().message.starts_with("中断的安装留下 2 个残留文件夹（")) << card.back().message;
    EXPECT_EQ(card.back().action, "repair");
    // The same leftovers are passed in, yet they belong to the other branch, so this card stays
    // empty.
    EXPECT_TRUE(cardFindings(hostOf(found, "modern"), found.leftovers).empty());

    ASSERT_EQ(found.backups.size(), 1u);
    EXPECT_EQ(found.backups[0].branch, branch);
    EXPECT_EQ(found.backups[0].destination, destination(branch).string());
    EXPECT_EQ(test::wholePluginVersion(found.backups[0].path), "2.0.0");
    EXPECT_EQ(found.backups[0].size, bytesIn(found.backups[0].path));
    EXPECT_TRUE(found.backups[0].kept);

    // The next install clears what the killed one left in its folders.
    install(branch, "2.2.0");
    // `found` still describes the disk before the last install, hence a second inventory.
    const Inventory after = inventory(photoshops(), places);
    ASSERT_EQ(after.leftovers.size(), 1u);
    EXPECT_EQ(after.leftovers[0].kind, "download");
    // Down from 2, because the staged panel no longer counts as a copy.
    EXPECT_EQ(hostOf(after, branch).copies.size(), 1u);
}

}  // namespace
}  // namespace ovra
