/*
 * Checks that the record of installed files, the backups and the removed mark stay true to what is
 * on disk through installs, interruptions and pruning. The fixture tests run real installs through
 * an Engine, then read the record back from the cache and compare it with digests computed from
 * the destination. Interruptions are made by throwing from the step callback, after which
 * recoverReplacement has to run before the state is judged. The plain Backups test needs no
 * engine: it lays out backup folders and a pending swap record by hand and checks which of them
 * pruning spares.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Digest.hpp"
#include "Core/JsonValues.hpp"
#include "engine/Backups.hpp"
#include "engine/Engine.hpp"
#include "engine/InstalledFiles.hpp"
#include "engine/Replacement.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/InstallFixture.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// The files of `folder` with their digests, as a record lists them.
std::vector<InstalledFile> filesOnDisk(const fs::path& folder) {
    // The file list comes from folderContent, but the digests are computed here from the bytes, so
    // a wrong digest in the record cannot agree with itself.
    std::vector<InstalledFile> files = folderContent(folder.string()).files;
    for (InstalledFile& file : files) file.sha256 = fileSHA256((folder / file.path).string());
    return files;
}

// The parameter is the branch. The alias further down gives the TEST_F tests the same helpers
// under a suite name of their own; they have no parameter, so they name their branch themselves
// and must not call GetParam.
class InstalledFiles : public test::InstallFixture, public testing::WithParamInterface<std::string> {
  protected:
    // `reached` is called with the name of each step as the install passes it, and an exception
    // thrown from it stops the install there.
    std::string install(const std::string& branch, const std::string& version,
                        const std::function<void(std::string_view)>& reached = {}) {
        return engine(branch).installDirect(package(branch, version), archive(branch, version).string(),
                                            photoshopOf(branch), reached);
    }
    // The record says exactly what the destination holds, and that it came from `version`.
    void expectRecordOfDisk(const std::string& branch, const std::string& version) {
        const std::optional<InstalledRecord> record =
            installedRecord(cache(branch).string(), destination(branch).string());
        // Leaves only this helper when there is no record, which keeps the lines below from
        // reading an empty optional; the calling test goes on.
        ASSERT_TRUE(record) << "no record for " << destination(branch);
        EXPECT_EQ(record->version, version);
        EXPECT_EQ(record->packageDigest, package(branch, version).sha256);
        EXPECT_EQ(record->files, filesOnDisk(destination(branch)));
    }
    std::vector<std::string> recordFiles(const std::string& branch) const {
        return test::entriesStartingWith(cache(branch) / "installed-files", "");
    }
};

TEST_P(InstalledFiles, EachInstallRecordsTheFilesItPutInPlace) {
    const std::string branch = GetParam();
    install(branch, "2.0.0");
    expectRecordOfDisk(branch, "2.0.0");
    install(branch, "2.1.0");
    expectRecordOfDisk(branch, "2.1.0");
    EXPECT_EQ(recordFiles(branch),
              std::vector<std::string>{destinationKey(destination(branch).string()) + ".json"})
        << "one record per destination, nothing staged left";

    // A folder put there by other means has no record, even with the same files.
    fs::rename(destination(branch), home.path() / "moved");
    // The copy has the path and the bytes of the installed folder but is a different directory, so
    // matching those two alone would wrongly find a record.
    fs::copy(home.path() / "moved", destination(branch), fs::copy_options::recursive);
    EXPECT_FALSE(installedRecord(cache(branch).string(), destination(branch).string()));
    fs::remove_all(destination(branch));
    EXPECT_FALSE(installedRecord(cache(branch).string(), destination(branch).string()));
}

INSTANTIATE_TEST_SUITE_P(Branches, InstalledFiles, testing::Values("modern", "compatibility"));

using InstalledFilesFixture = InstalledFiles;

// An install that stops at any step, then the recovery of the next one: the record matches the build that
// is in place, old or new.
TEST_F(InstalledFilesFixture, AnInstallStoppedAtAnyStepLeavesTheRecordOfWhatIsInPlace) {
    const std::string branch = "modern";
    // A name the install never reports would let it run to its end, and the check for "stopped"
    // would then fail, so the list cannot silently go stale.
    for (const char* stop : {"staged", "recovered", "listed", "backup", "record", "aside", "commit",
                             "cleanup", "done", "recorded"}) {
        SCOPED_TRACE(stop);
        // Each round starts with no plug-in in place, so 2.0.0 is a first install again. The cache
        // is not emptied, so the count of one record at the end also covers what earlier rounds
        // left.
        fs::remove_all(destination(branch));
        engine(branch).defaults().remove("installations");
        install(branch, "2.0.0");
        const std::string error = test::errorOf([&] {
            install(branch, "2.1.0", [&](std::string_view step) {
                if (step == stop) throw std::runtime_error("stopped");
            });
        });
        EXPECT_EQ(error, "stopped");
        // Called directly to stand for the recovery of a next install, without the new files that
        // install would bring.
        recoverReplacement(destination(branch).string(), cache(branch).string());
        const std::string present = test::wholePluginVersion(destination(branch));
        // Either build is accepted after any stop, but it must be whole. What matters is that the
        // record then describes the one found.
        ASSERT_TRUE(present == "2.0.0" || present == "2.1.0") << present;
        expectRecordOfDisk(branch, present);
        EXPECT_EQ(recordFiles(branch).size(), 1u);
    }
}

TEST_F(InstalledFilesFixture, BackupsArePrunedToTheNewestThree) {
    const std::string branch = "modern";
    // Six installs make five backups, because the first one replaces nothing: 2.0.0 to 2.4.0. The
    // newest three are 2.2.0, 2.3.0 and 2.4.0, and 2.5.0 is the installed build, not a backup.
    for (const char* version : {"2.0.0", "2.1.0", "2.2.0", "2.3.0", "2.4.0", "2.5.0"})
        install(branch, version);
    std::set<std::string> kept;
    for (const std::string& backup : backups(branch))
        kept.insert(test::wholePluginVersion(cache(branch) / backup));
    EXPECT_EQ(kept, (std::set<std::string>{"2.2.0", "2.3.0", "2.4.0"}));
}

// Backups of two destinations, an old one made before backups were indexed, and the one a pending swap names.
TEST(Backups, PruningKeepsThreePerDestinationAndThePendingSwaps) {
    test::TemporaryFolder root;
    const std::string cache = root.path().string();
    auto makeBackup = [&](const std::string& name, const std::string& destination) {
        test::writeFile(root.path() / name / "manifest.json", name);
        // noteBackup ties a backup to its destination; a backup made without this call is one the
        // index does not know.
        if (!destination.empty()) noteBackup(cache, name, destination);
    };
    makeBackup("backup-unindexed", "");
    for (int index = 1; index <= 5; ++index) makeBackup("backup-a" + std::to_string(index), "/Plug-ins/A");
    for (int index = 1; index <= 2; ++index) makeBackup("backup-b" + std::to_string(index), "/Plug-ins/B");
    // Destination A has five backups, of which a3, a4 and a5 are the newest three. This record
    // names a1, which keeps it as well, so a2 alone is to go. B has two, below the limit, and the
    // unindexed one is kept because it belongs to no known destination.
    test::writeFile(
        root.path() / "replacement.json",
        Json{{"destination", "/Plug-ins/A"}, {"previous", "~Ovra-previous-x"}, {"backup", "backup-a1"}}
            .dump());

    std::set<std::string> kept;
    // backupCopies only marks what would be kept; pruneBackups then has to leave exactly the same
    // set on disk.
    for (const BackupCopy& copy : backupCopies(cache))
        if (copy.kept) kept.insert(copy.name);
    const std::set<std::string> expected{"backup-a1", "backup-a3", "backup-a4",       "backup-a5",
                                         "backup-b1", "backup-b2", "backup-unindexed"};
    EXPECT_EQ(kept, expected);
    pruneBackups(cache);
    const std::vector<std::string> left = test::entriesStartingWith(root.path(), "backup-");
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected);

    // Once the swap is over its backup is one of the old ones.
    fs::remove(root.path() / "replacement.json");
    // A now has a1, a3, a4 and a5, and nothing names a1 any more, so as the oldest of four it
    // exceeds the limit of three.
    pruneBackups(cache);
    EXPECT_FALSE(fs::exists(root.path() / "backup-a1"));
    EXPECT_TRUE(fs::exists(root.path() / "backup-a3"));
}

TEST_F(InstalledFilesFixture, OnlyAnUnattendedInstallHonoursTheRemovedMark) {
    const std::string branch = "modern";
    Engine unattended = engine(branch);
    unattended.setUnattended(true);
    // The mark is set before any install, so the refusal below depends on the mark and not on a
    // plug-in having been there.
    markRemoved(cache(branch).string(), destination(branch).string());
    EXPECT_EQ(test::errorOf([&] {
                  unattended.installDirect(package(branch, "2.0.0"), archive(branch, "2.0.0").string(),
                                           photoshopOf(branch));
              }),
              "插件已被移除，请在助手中重新安装");
    EXPECT_FALSE(fs::exists(destination(branch)));

    // Goes through a second engine that is not unattended. Its install ignores the mark and clears
    // it, which is what lets the unattended update below succeed.
    install(branch, "2.0.0");
    EXPECT_FALSE(markedRemoved(cache(branch).string(), destination(branch).string()))
        << "the user's install brings the plug-in back for good";
    unattended.installDirect(package(branch, "2.1.0"), archive(branch, "2.1.0").string(),
                             photoshopOf(branch));
    EXPECT_EQ(test::wholePluginVersion(destination(branch)), "2.1.0");
}

}  // namespace
}  // namespace ovra
