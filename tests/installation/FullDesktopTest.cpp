/*
 * Fills the Desktop's disk during an installation and checks that the rollback puts the earlier
 * copy back into service. The test body is shared: install the old build, let the case run the
 * failing installation of the new one, inspect the result, free the disk and install again. A case
 * decides when the disk fills up, and returns the error text.
 */
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "installation/BundleVerification.hpp"
#include "installation/Installation.hpp"
#include "platform/Bookmark.hpp"
#include "tests/installation/AssistantCopies.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/SmallDisk.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using test::registeredBundles;

// Taken from the system, so the expected text agrees with the platform's own wording of the error.
const std::string noSpace = std::system_category().message(ENOSPC);
// The exact contents of the executable for the build `old`, as `buildOf` returns them. The second
// case also uses it to tell the old copy from the new one.
const std::string oldBuild = "#!/bin/sh\necho old\n";

struct FullDesktopCase {
    const char* name;
    // Fills the Desktop's disk at some point of the installation of `source`; returns what it throws.
    std::function<std::string(test::DiskFiller&, const std::string& source, test::InstallPlaces&)> install;
    // Whether the alias file must be byte for byte the old one. In both cases it must at least
    // resolve to the old copy.
    bool aliasBytesKept;
};

void PrintTo(const FullDesktopCase& scenario, std::ostream* out) {
    *out << scenario.name;
}

class FullDesktop : public testing::TestWithParam<FullDesktopCase> {};

// The Desktop is a small disk. Whether the new alias could not be written or the old one cannot be written
// back, the rollback goes on to the end: the old copy is in service, registered, and the alias leads to it.
TEST_P(FullDesktop, TheRollbackStillPutsTheOldCopyBackInService) {
    test::InstallPlaces places;
    test::TemporaryFolder downloads;
    auto download = [&](const std::string& version, const std::string& build) {
        return test::downloadedAssistant(downloads.path(), version, build);
    };
    const std::string desktop = places.homePath + "/Desktop";
    // A result with a value is the reason why the small disk could not be had; the end of the test
    // turns it into a skip.
    const auto refused = test::onSmallDisk(desktop, 1024 * 1024, [&] {
        installMacAssistant(download("2.3.2", "old"), places.homePath, places.system, true, {});
        // Read before the disk fills up, as the reference for the cases that keep the alias bytes.
        const std::string alias = test::readFile(places.alias);
        const std::string source = download("2.3.3", "new");

        // Made after the old installation, which needs room for its alias. Nothing is filled until
        // the case calls `fill`.
        test::DiskFiller filler(desktop);
        // The second case throws a registration error of its own, yet the lack of space from the
        // rollback must also be in the reported message.
        EXPECT_THAT(GetParam().install(filler, source, places), testing::HasSubstr(noSpace));
        EXPECT_EQ(test::buildOf(places.systemCopy), oldBuild);
        EXPECT_NO_THROW(verifyMacBundle(places.systemCopy));
        // Equality with a set of one shows both that the old copy is registered and that no other
        // bundle is.
        EXPECT_EQ(registeredBundles(places.homePath), std::set<std::string>{places.systemCopy});
        EXPECT_EQ(platform::resolveBookmark(test::readFile(places.alias)), places.systemCopy);
        if (GetParam().aliasBytesKept) {
            EXPECT_EQ(test::readFile(places.alias), alias);
        }
        EXPECT_TRUE(test::entriesStartingWith(places.system, ".ovra-").empty());
        EXPECT_TRUE(test::entriesStartingWith(desktop, ".ovra-").empty());

        filler.release();
        // The same source as in the failed attempt: what the rollback left must not stand in the
        // way of a later installation.
        EXPECT_EQ(installMacAssistant(source, places.homePath, places.system, true, {}), places.systemCopy);
        EXPECT_EQ(test::buildOf(places.systemCopy), "#!/bin/sh\necho new\n");
        EXPECT_EQ(registeredBundles(places.homePath), std::set<std::string>{places.systemCopy});
    });
    if (refused) OVRA_SKIP_OUTSIDE_CI() << *refused;
}

INSTANTIATE_TEST_SUITE_P(
    Installation, FullDesktop,
    testing::Values(
        FullDesktopCase{"TheNewAliasCannotBeWritten",
                        [](test::DiskFiller& filler, const std::string& source, test::InstallPlaces& places) {
                            // Full before the installation starts, so the old alias is still
                            // untouched when writing the new one fails.
                            filler.fill();
                            return test::errorOf([&] {
                                installMacAssistant(source, places.homePath, places.system, true, {});
                            });
                        },
                        true},
        FullDesktopCase{"TheOldAliasCannotBeWrittenBack",
                        [](test::DiskFiller& filler, const std::string& source, test::InstallPlaces& places) {
                            const RegistrationRefresh failingForTheNewCopy = [&](const std::string& installed,
                                                                                 const std::string& home) {
                                // Registering the new copy fills the disk and fails, which sets
                                // off the rollback. A call for the old build passes on to the real
                                // refresh, so the old copy can be registered again.
                                if (test::buildOf(installed) != oldBuild) {
                                    filler.fill();
                                    throw AssistantError("助手启动入口注册未完成，请重试安装。");
                                }
                                refreshMacAssistantLaunchEntries(installed, home);
                            };
                            return test::errorOf([&] {
                                installMacAssistant(source, places.homePath, places.system, true, {},
                                                    failingForTheNewCopy);
                            });
                        },
                        false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace ovra
