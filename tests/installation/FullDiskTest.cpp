/*
 * Runs one upgrade on a 32 MiB disk that is too full for it, then runs the same upgrade again once
 * there is room. An old copy is installed first and a filler takes up space, so the refused
 * install must leave the old bundle, its alias bytes and its registration as they were, with no
 * hidden entries left. Releasing the filler is the only change before the repeated call has to
 * succeed.
 */
#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installation/BundleVerification.hpp"
#include "installation/Installation.hpp"
#include "tests/installation/AssistantCopies.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/SmallDisk.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using test::registeredBundles;

const std::string noSpace = std::system_category().message(ENOSPC);

// Counts the bytes of regular files only, at any depth; folders add nothing to the total.
uintmax_t bytesIn(const fs::path& folder) {
    uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

// The shared Applications folder is on a small disk that fills while the new copy is staged.
TEST(FullDiskInstallation, KeepsTheInstalledAssistantInServiceAndSucceedsOnceThereIsRoom) {
    test::InstallPlaces places;
    test::TemporaryFolder downloads;
    auto download = [&](const std::string& version, const std::string& build) {
        return test::downloadedAssistant(downloads.path(), version, build);
    };
    auto install = [&](const std::string& source) {
        return installMacAssistant(source, places.homePath, places.system, true, {});
    };
    const std::string source = download("2.3.3", "new");
    const auto refused = test::onSmallDisk(places.systemRoot.path(), 32 * 1024 * 1024, [&] {
        fs::create_directories(places.system);
        install(download("2.3.2", "old"));
        const std::string alias = test::readFile(places.alias);

        test::DiskFiller filler(places.systemRoot.path());
        // The amount follows the bundle: one of 1,000 bytes gives 500, half of what staging has to
        // write.
        filler.fill(bytesIn(source) / 2);
        // The kernel's copy into a full tmpfs reports either of these, depending on where the copy stops.
        EXPECT_THAT(test::errorOf([&] { install(source); }),
                    testing::AnyOf(testing::HasSubstr(noSpace),
                                   testing::HasSubstr(std::system_category().message(EIO))));
        EXPECT_EQ(test::buildOf(places.systemCopy), "#!/bin/sh\necho old\n");
        EXPECT_NO_THROW(verifyMacBundle(places.systemCopy));
        EXPECT_TRUE(test::entriesStartingWith(places.system, ".ovra-").empty());
        EXPECT_EQ(test::readFile(places.alias), alias);
        EXPECT_EQ(registeredBundles(places.homePath), std::set<std::string>{places.systemCopy});

        filler.release();
        EXPECT_EQ(install(source), places.systemCopy);
        EXPECT_EQ(test::buildOf(places.systemCopy), "#!/bin/sh\necho new\n");
        EXPECT_EQ(registeredBundles(places.homePath), std::set<std::string>{places.systemCopy});
    });
    // A value in refused carries the text shown with the skip; without one, the expectations in
    // the callback decide the result.
    if (refused) OVRA_SKIP_OUTSIDE_CI() << *refused;
}

}  // namespace
}  // namespace ovra
