/*
 * Fills a small disk at chosen moments of an installation or a package download, and checks that
 * the old state survives and that the same work succeeds once there is room. onSmallHome() sets up
 * the fixture on that disk and runs the scenario there; a DiskFiller then takes the free space and
 * gives it back on release(). The installation is stopped through its step callback, the download
 * by filling the disk before check().
 */
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/JsonValues.hpp"
#include "engine/Engine.hpp"
#include "platform/Folders.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/InstallFixture.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/SmallDisk.hpp"
#include "tests/support/TestPublisher.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr size_t diskSize = 16 * 1024 * 1024;
// The system's own text for a full disk, looked up once so that the tests don't depend on its
// wording.
const std::string noSpace = std::system_category().message(ENOSPC);

// The fixture's whole home lives on the small disk: its arrangement is made on the disk's own thread.
class FullDisk : public test::InstallFixture {
  public:
    // Left empty on purpose: GoogleTest calls it before the small disk exists, and the arrangement
    // would land on the normal one.
    void SetUp() override {}

    void onSmallHome(const std::function<void()>& scenario) {
        const std::optional<std::string> refused = test::onSmallDisk(home.path(), diskSize, [&] {
            // The class name is needed, as a plain SetUp() would call the empty override above.
            InstallFixture::SetUp();
            scenario();
        });
        // A value is the reason why the small disk couldn't be had; the test is then skipped with
        // that text.
        if (refused) OVRA_SKIP_OUTSIDE_CI() << *refused;
    }

    // Names in the branch's data folder and container that an ended installation must not leave.
    void expectNothingHalfDone(const std::string& branch) const {
        expectNoScratch(branch);
        EXPECT_FALSE(fs::exists(cache(branch) / "replacement.json"));
        EXPECT_TRUE(test::entriesStartingWith(cache(branch), ".ovra-").empty());
        EXPECT_TRUE(test::entriesStartingWith(container(branch), "~Ovra-previous-").empty());
    }
};

struct FullAt {
    const char* name;
    const char* step;    // the installation's step after which the disk is full
    const char* error;   // what the installation then says
    size_t backupsKept;  // whole copies of the old plug-in that the installation keeps, as after a success
};

void PrintTo(const FullAt& row, std::ostream* out) {
    *out << row.name;
}

class FullDiskDuringInstall : public FullDisk, public testing::WithParamInterface<FullAt> {};

// The step callback fills the disk once. After the failure the old plug-in must be whole, and the
// same release must install as soon as the space is free.
TEST_P(FullDiskDuringInstall, KeepsTheInstalledPluginAndSucceedsOnceThereIsRoom) {
    const FullAt& row = GetParam();
    onSmallHome([&] {
        installOld("modern", "1.0.0");
        const Release release = package("modern", "2.0.0");
        test::DiskFiller filler(home.path());
        bool filled = false;
        const std::string error = test::errorOf([&] {
            engine("modern").installDirect(release, archive("modern", "2.0.0"), photoshopOf("modern"),
                                           [&](std::string_view step) {
                                               // Without the filled flag a step reported twice
                                               // would fill the disk twice.
                                               if (step != row.step || filled) return;
                                               filler.fill();
                                               filled = true;
                                           });
        });
        // If a step were renamed, the disk would never fill; this says so instead of leaving a
        // puzzling error text.
        ASSERT_TRUE(filled) << "the installation never reached " << row.step;
        // A search instead of a comparison, since the system's text may be only a part of the
        // message.
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
        EXPECT_EQ(test::wholePluginVersion(destination("modern")), "1.0.0");
        EXPECT_EQ(engine("modern").defaults().value("lastInstalled"), nullptr);
        // A backup that was begun but not completed must not be counted, and one that is kept must
        // be whole.
        EXPECT_EQ(backups("modern").size(), row.backupsKept);
        for (const std::string& backup : backups("modern"))
            EXPECT_EQ(test::wholePluginVersion(cache("modern") / backup), "1.0.0");
        expectNothingHalfDone("modern");

        filler.release();
        engine("modern").installDirect(release, archive("modern", "2.0.0"), photoshopOf("modern"));
        EXPECT_EQ(test::wholePluginVersion(destination("modern")), "2.0.0");
        EXPECT_EQ(engine("modern").defaults().value("lastInstalled"), "2.0.0");
        expectNothingHalfDone("modern");
    });
}

// Each row fails in the work that follows its step. After "staged" the backup can't be written, so
// none is kept; after "backup" it is complete and only the recovery record fails, so one remains.
// noSpace is defined above and never changes, so its c_str() stays valid.
INSTANTIATE_TEST_SUITE_P(Steps, FullDiskDuringInstall,
                         testing::Values(FullAt{"PackageCopy", "working", noSpace.c_str(), 0},
                                         FullAt{"Unpack", "verified", "解压失败；现有插件未修改", 0},
                                         FullAt{"Staging", "unpacked", noSpace.c_str(), 0},
                                         FullAt{"BackupOfTheOldPlugin", "staged", noSpace.c_str(), 0},
                                         FullAt{"RecoveryRecord", "backup", noSpace.c_str(), 1}),
                         [](const auto& row) { return std::string(row.param.name); });

// A set makes the comparison independent of the order in which the folder is listed.
std::set<std::string> entries(const fs::path& folder) {
    const std::vector<std::string> names = platform::folderEntries(folder.string());
    return {names.begin(), names.end()};
}

// Answers the feed and the package from memory, so only the disk can fail.
class MemoryTransport : public Transport {
  public:
    std::map<std::string, std::string> answers;
    // An address that wasn't prepared throws std::out_of_range, whose text doesn't match the error
    // expected below.
    std::string get(const std::string& url, int64_t, const Progress&) override { return answers.at(url); }
};

TEST_F(FullDisk, PackageDownloadLeavesNoPartialFileAndSucceedsOnceThereIsRoom) {
    onSmallHome([&] {
        const Release published = package("modern", "2.0.0");
        auto transport = std::make_shared<MemoryTransport>();
        // The package is read into memory while there is still room; afterwards only the writing
        // side needs the disk.
        transport->answers[published.url] = test::readFile(archive("modern", "2.0.0"));
        transport->answers["https://updates.ovra.test/plugin-updates/macos/modern/stable.json"] =
            test::signedFeed(published);
        Engine subject(resources("modern").string(), cache("modern").string(),
                       platform::Defaults("local.ovra.unified-assistant.modern"), transport,
                       "https://updates.ovra.test");
        // Taken before the disk is filled, so a partial package or record left by the failed check
        // would show up as an extra name.
        const std::set<std::string> before = entries(cache("modern"));
        test::DiskFiller filler(home.path());
        filler.fill();
        EXPECT_NE(test::errorOf([&] { subject.check(); }).find(noSpace), std::string::npos);
        EXPECT_EQ(entries(cache("modern")), before);
        // No feed may be recorded for a package that never arrived.
        EXPECT_FALSE(subject.cached());

        filler.release();
        // The same Engine tries again, which shows that the failed check left nothing in it that
        // blocks the next one.
        EXPECT_EQ(subject.check().release, published);
        EXPECT_EQ(subject.cached()->release, published);
    });
}

}  // namespace
}  // namespace ovra
