/*
 * Exercises installing, upgrading, rolling back, registering and redirecting the assistant bundle
 * in temporary home and system folders. A bundle is made from a version and a build name, and its
 * script echoes the build, so a test can tell which copy sits where by reading it back. Tests
 * usually install once to set a starting state, install again or make a step throw, and then
 * compare the bundle in place, the hidden stage and backup entries, the desktop alias and the
 * registered set. The derived fixtures reuse this for alias contents and for redirects from an
 * installed copy.
 */
#include <filesystem>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/Files.hpp"
#include "Core/Run.hpp"
#include "installation/BundleVerification.hpp"
#include "installation/Installation.hpp"
#include "platform/Bookmark.hpp"
#include "platform/PropertyList.hpp"
#include "tests/installation/AssistantCopies.hpp"
#include "tests/support/Bundles.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/SkipOutsideCI.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using test::registeredBundles;

// Compares by the path the bookmark leads to. Tests that need the alias file left untouched
// compare its bytes instead.
std::string aliasTarget(const std::string& alias) {
    return platform::resolveBookmark(test::readFile(alias));
}

// An unchanged inode shows that a file was not replaced, which equal contents could not show. A
// failed stat is reported but does not stop the test, so the number returned then means nothing.
ino_t inodeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// GoogleTest builds a new fixture object for each test, so no installed copy, alias or
// registration carries over. Sources are made in downloads, apart from the folders being installed
// into.
class Installing : public testing::Test {
  protected:
    test::InstallPlaces places;
    test::TemporaryFolder downloads;

    // The build name is also the folder name, so sources can exist side by side: build "new" goes
    // under downloads/new and "old" under downloads/old. Reusing a build name in one test means
    // reusing its path.
    std::string download(const std::string& version, const std::string& build) {
        const std::string bundle = downloads / (build + "/Ovra 官方插件助手.app");
        test::makeAssistant(bundle, version, build);
        return bundle;
    }
    // With no refresh given, an empty function is passed and the installation still registers the
    // copy. Tests pass a throwing refresh to make the registration step fail.
    std::string install(const std::string& source, const RegistrationRefresh& refresh = {}) {
        return installMacAssistant(source, places.homePath, places.system, true, {}, refresh);
    }
};

TEST_F(Installing, AWritableSystemFolderTakesTheAssistantAndRetiresTheUserCopy) {
    test::makeAssistant(places.userCopy, "2.3.2", "legacy");
    // Both queries depend on what is on disk, so they are asked before the install. The migration
    // query names the user copy here and returns nothing once that copy has been retired.
    EXPECT_EQ(macAssistantInstallTarget(places.homePath, places.system), places.systemCopy);
    EXPECT_EQ(macLegacyAssistantToMigrate(places.homePath, places.system), places.userCopy);

    EXPECT_EQ(install(download("2.3.3", "new")), places.systemCopy);
    EXPECT_EQ(test::buildOf(places.systemCopy), test::buildOf(downloads / "new/Ovra 官方插件助手.app"));
    EXPECT_FALSE(fs::exists(places.userCopy));
    // The retired copy is kept in the user's own Applications folder, under a hidden name, not in
    // the system folder. The size is asserted, not just expected, because the next line indexes
    // the first element.
    const auto backups =
        test::entriesStartingWith(places.homePath + "/Applications", ".ovra-assistant-backup-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(test::buildOf(places.homePath + "/Applications/" + backups[0]), "#!/bin/sh\necho legacy\n");
    EXPECT_EQ(aliasTarget(places.alias), places.systemCopy);
    EXPECT_EQ(registeredBundles(places.homePath), std::set<std::string>{places.systemCopy});
    EXPECT_EQ(durableAssistantURL(places.homePath, places.system), places.systemCopy);
    EXPECT_EQ(macLegacyAssistantToMigrate(places.homePath, places.system), std::nullopt);
    EXPECT_TRUE(test::entriesStartingWith(places.system, ".ovra-assistant-stage-").empty());
}

TEST_F(Installing, ASystemFolderThatCannotTakeItSendsTheAssistantToTheUser) {
    test::makeAssistant(places.userCopy, "2.3.2", "legacy");
    const std::string missing = places.system + "-missing";
    EXPECT_EQ(macAssistantInstallTarget(places.homePath, missing), places.userCopy);
    EXPECT_EQ(macLegacyAssistantToMigrate(places.homePath, missing), std::nullopt);

    const std::string linked = places.system + "-link";
    // The link leads to a folder that is accepted when named directly, as the control shows, so
    // the link itself is what sends the assistant to the user.
    fs::create_directory_symlink(places.system, linked);
    EXPECT_EQ(macAssistantInstallTarget(places.homePath, linked), places.userCopy)
        << "a linked system folder";
    EXPECT_EQ(macAssistantInstallTarget(places.homePath, places.system), places.systemCopy) << "control";

    // Root is not held back by permission bits, so the read-only case only means something for
    // other users.
    if (::geteuid() != 0) {
        fs::permissions(places.system, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(macAssistantInstallTarget(places.homePath, places.system), places.userCopy)
            << "read-only folder";
        EXPECT_EQ(install(download("2.3.3", "new")), places.userCopy);
        EXPECT_EQ(test::buildOf(places.userCopy), "#!/bin/sh\necho new\n");
        // Here the old user copy is in the way of the new one, so it is replaced at the same path
        // and still leaves one backup.
        EXPECT_EQ(
            test::entriesStartingWith(places.homePath + "/Applications", ".ovra-assistant-backup-").size(),
            1u);
    }
}

TEST_F(Installing, AnUnrelatedBundleOfThatNameIsLeftUntouched) {
    // This bundle has the assistant's path and executable name but another identifier, so the
    // refusal has to come from the identifier.
    test::BundleSpec spec;
    spec.identifier = "com.example.other";
    spec.executable = "OvraAssistant";
    test::makeBundle(places.systemCopy, spec);
    const std::string before = test::readFile(places.systemCopy + "/Contents/Info.plist");

    EXPECT_EQ(test::errorOf([&] { install(download("2.3.3", "new")); }), "助手应用身份不匹配");
    EXPECT_EQ(test::readFile(places.systemCopy + "/Contents/Info.plist"), before);
    EXPECT_EQ(test::entriesStartingWith(places.system, ".ovra-").size(), 0u);
    // The refusal must come before any alias is written, not only before the bundle is replaced.
    EXPECT_FALSE(fs::exists(places.alias));
}

TEST_F(Installing, TheSameBuildAgainCopiesNothing) {
    const std::string source = download("2.3.3", "same");
    install(source);
    const ino_t executable = inodeOf(places.systemCopy + "/Contents/MacOS/OvraAssistant");
    // Removing the alias and the launch entries separates two duties: the second install must
    // restore both even though it leaves the bundle's files alone.
    fs::remove(places.alias);
    fs::remove_all(places.homePath + "/.local/share/applications");

    EXPECT_EQ(install(source), places.systemCopy);
    EXPECT_EQ(inodeOf(places.systemCopy + "/Contents/MacOS/OvraAssistant"), executable);
    EXPECT_TRUE(test::entriesStartingWith(places.system, ".ovra-").empty());
    EXPECT_EQ(aliasTarget(places.alias), places.systemCopy) << "the alias is repaired";
    EXPECT_EQ(registeredBundles(places.homePath), std::set<std::string>{places.systemCopy});
}

TEST_F(Installing, TheSameBuildAgainRepointsAnAliasToTheUserCopyItRetires) {
    const std::string source = download("2.3.3", "same");
    install(source);
    // The user copy is added after the first install, so the second one has a copy to retire
    // although the system copy is already current. An alias left as written here would lead to a
    // path that no longer exists.
    test::makeAssistant(places.userCopy, "2.3.2", "legacy");
    test::writeFile(places.alias, platform::makeBookmark(places.userCopy));

    EXPECT_EQ(install(source), places.systemCopy);
    EXPECT_FALSE(fs::exists(places.userCopy));
    EXPECT_EQ(aliasTarget(places.alias), places.systemCopy);
}

// Only a lower version is refused. With 2.3.3 installed, 2.3.2 throws and changes nothing, while
// another 2.3.3 with different contents takes its place and the earlier build becomes a backup.
TEST_F(Installing, VersionsNeverGoBackButAnotherBuildOfTheSameVersionReplaces) {
    install(download("2.3.3", "installed"));
    EXPECT_EQ(test::errorOf([&] { install(download("2.3.2", "older")); }), "已安装较新助手，拒绝降级");
    EXPECT_EQ(test::buildOf(places.systemCopy), "#!/bin/sh\necho installed\n");

    EXPECT_EQ(install(download("2.3.3", "rebuilt")), places.systemCopy);
    EXPECT_EQ(test::buildOf(places.systemCopy), "#!/bin/sh\necho rebuilt\n");
    const auto backups = test::entriesStartingWith(places.system, ".ovra-assistant-backup-");
    // One backup after two attempts also shows that the refused downgrade left none behind.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(test::buildOf(places.system + "/" + backups[0]), "#!/bin/sh\necho installed\n");
    EXPECT_EQ(registeredBundles(places.homePath), std::set<std::string>{places.systemCopy})
        << "the backup is not registered";
}

// The user copy takes part in the version check even when the target is the empty system folder:
// 2.3.4 there blocks 2.3.3, and neither place changes.
TEST_F(Installing, AnOlderUserCopyIsNoReasonToRefuseButANewerOneIs) {
    test::makeAssistant(places.userCopy, "2.3.4", "newer-legacy");
    EXPECT_EQ(test::errorOf([&] { install(download("2.3.3", "new")); }), "已安装较新助手，拒绝降级");
    EXPECT_TRUE(fs::exists(places.userCopy));
    EXPECT_FALSE(fs::exists(places.systemCopy));
}

TEST_F(Installing, AFailedFinalRegistrationPutsEverythingBack) {
    test::makeAssistant(places.userCopy, "2.3.1", "legacy");
    install(download("2.3.2", "old"));
    const std::string legacyBackup =
        test::entriesStartingWith(places.homePath + "/Applications", ".ovra-")[0];
    // The first install had already retired this copy. Putting it back gives the next install two
    // bundles to move, the old system copy and the user copy, so the rollback has to restore both.
    fs::rename(places.homePath + "/Applications/" + legacyBackup, places.userCopy);  // the user put it back
    const std::string aliasBytes = test::readFile(places.alias);
    const std::string newBuild = "#!/bin/sh\necho new\n";
    const std::string source = download("2.3.3", "new");
    // Fails by build, not by path, because the old and new copies take turns at the same path. For
    // any other build it does the real refresh, so registering the restored old copy can still
    // work.
    const RegistrationRefresh failingForTheNewCopy = [&](const std::string& installed,
                                                         const std::string& home) {
        if (test::buildOf(installed) == newBuild)
            throw AssistantError("助手启动入口注册未完成，请重试安装。");
        refreshMacAssistantLaunchEntries(installed, home);
    };

    EXPECT_EQ(test::errorOf([&] { install(source, failingForTheNewCopy); }),
              "助手启动入口注册未完成，请重试安装。");
    EXPECT_EQ(test::buildOf(places.systemCopy), "#!/bin/sh\necho old\n");
    EXPECT_NO_THROW(verifyMacBundle(places.systemCopy));
    EXPECT_EQ(test::buildOf(places.userCopy), "#!/bin/sh\necho legacy\n");
    EXPECT_EQ(test::readFile(places.alias), aliasBytes);
    EXPECT_EQ(registeredBundles(places.homePath), std::set<std::string>{places.systemCopy});
    // Entries holding other builds are tolerated here; only a leftover of the new build counts as
    // a failed rollback.
    for (const auto& name : test::entriesStartingWith(places.system, ".ovra-"))
        EXPECT_NE(test::buildOf(places.system + "/" + name), newBuild) << "the new copy is removed";

    // The same source is used again without the failing refresh, which shows that the failed
    // attempt spoiled neither the source nor the installed state.
    EXPECT_EQ(install(source), places.systemCopy) << "a later installation succeeds";
    EXPECT_EQ(test::buildOf(places.systemCopy), newBuild);
}

TEST_F(Installing, AFailureBeforeTheCommitLeavesTheOldCopyRegistered) {
    install(download("2.3.2", "old"));
    // The fifth argument is a callback that runs before the new copy is committed. Its exception
    // has to reach the caller with its text intact, and the staged copy has to be gone by then.
    EXPECT_EQ(test::errorOf([&] {
                  installMacAssistant(download("2.3.3", "new"), places.homePath, places.system, true,
                                      [] { throw AssistantError("Photoshop 已启动，已恢复原插件"); });
              }),
              "Photoshop 已启动，已恢复原插件");
    EXPECT_EQ(test::buildOf(places.systemCopy), "#!/bin/sh\necho old\n");
    EXPECT_EQ(registeredBundles(places.homePath), std::set<std::string>{places.systemCopy});
    EXPECT_TRUE(test::entriesStartingWith(places.system, ".ovra-").empty());
}

TEST_F(Installing, ASourceThatDoesNotVerifyIsRefusedBeforeAnythingMoves) {
    install(download("2.3.2", "old"));
    const std::string source = download("2.3.3", "new");
    // Changing only the executable leaves the identifier and version in Info.plist as they were,
    // so the integrity check is what must refuse the bundle.
    test::writeFile(source + "/Contents/MacOS/OvraAssistant", "#!/bin/sh\necho changed\n",
                    fs::perms::owner_all);
    EXPECT_EQ(test::errorOf([&] { install(source); }), "助手应用未通过签名完整性检查");
    EXPECT_EQ(test::buildOf(places.systemCopy), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(test::entriesStartingWith(places.system, ".ovra-").empty());
}

// One alias file to be found on the desktop before an install. The contents come from a function
// because the paths exist only once the fixture has been built, long after the parameter list is;
// the function may also create the bundle its bookmark leads to.
struct AliasCase {
    const char* name;
    std::function<std::string(const test::InstallPlaces&, const std::string& older)> bytes;
    // Selects the check: true compares where the alias leads afterwards, false demands the exact
    // bytes written before the install.
    bool repointed;
};

// GoogleTest finds this through argument-dependent lookup and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const AliasCase& aliasCase, std::ostream* stream) {
    *stream << aliasCase.name;
}

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DesktopAlias : public Installing, public testing::WithParamInterface<AliasCase> {};

TEST_P(DesktopAlias, OnlyAnAliasToAnAssistantIsRepointed) {
    const std::string older = download("2.3.1", "older");
    // This must run before the install, since a case may create the user copy that the install is
    // meant to retire.
    const std::string bytes = GetParam().bytes(places, older);
    test::writeFile(places.alias, bytes);
    install(download("2.3.3", "new"));
    if (GetParam().repointed)
        EXPECT_EQ(aliasTarget(places.alias), places.systemCopy);
    else
        EXPECT_EQ(test::readFile(places.alias), bytes);
}

// The last argument turns each case name into part of the test name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, DesktopAlias,
    testing::Values(
        AliasCase{"AliasToAnOlderCopy",
                  [](auto&, const std::string& older) { return platform::makeBookmark(older); }, true},
        AliasCase{"AliasToTheUserCopyThatIsRetired",
                  [](const test::InstallPlaces& places, const std::string&) {
                      // This copy sits where the install retires it, so the alias has to be
                      // recognised as an assistant's even though its target moves during the same
                      // install.
                      test::makeAssistant(places.userCopy, "2.3.2", "legacy");
                      return platform::makeBookmark(places.userCopy);
                  },
                  true},
        AliasCase{"UsersOwnFile", [](auto&, const std::string&) { return std::string("my notes\n"); }, false},
        AliasCase{"AliasToAnotherApplication",
                  [](const test::InstallPlaces& places, const std::string&) {
                      const std::string other = places.homePath + "/Other.app";
                      test::makeBundle(other);
                      return platform::makeBookmark(other);
                  },
                  false},
        AliasCase{"AliasWhoseTargetIsGone",
                  [](const test::InstallPlaces& places, const std::string&) {
                      const std::string gone = places.homePath + "/Gone.app";
                      test::makeAssistant(gone, "2.3.0", "gone");
                      // The bookmark is made while the bundle exists and the bundle is deleted
                      // afterwards. What remains is a well-formed alias that leads nowhere, so
                      // nothing shows it belonged to an assistant and it stays as it is.
                      std::string bytes = platform::makeBookmark(gone);
                      fs::remove_all(gone);
                      return bytes;
                  },
                  false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(Installing, ALargeFileOfTheUsersUnderTheAliasNameBlocksNothingAndOutlivesARollback) {
    // These 2,097,152 bytes are no bookmark, so the file counts as the user's own, and its size
    // must not make the install fail.
    const std::string bytes(2 * 1024 * 1024, 'x');
    test::writeFile(places.alias, bytes);
    const std::string source = download("2.3.3", "new");
    // Throws on every call, whichever copy is being registered, so the rollback cannot count on a
    // working refresh.
    const RegistrationRefresh failing = [](const std::string&, const std::string&) {
        throw AssistantError("助手启动入口注册未完成，请重试安装。");
    };
    EXPECT_EQ(test::errorOf([&] { install(source, failing); }), "助手启动入口注册未完成，请重试安装。");
    EXPECT_EQ(test::readFile(places.alias), bytes) << "the rollback keeps what it never touched";

    EXPECT_EQ(install(source), places.systemCopy);
    EXPECT_EQ(test::readFile(places.alias), bytes);
}

TEST_F(Installing, ALinkedDesktopIsRefused) {
    // The folder has to go before a link can take its name. fs::remove deletes a folder only when
    // it is empty, so nothing may be put on the desktop earlier in this test.
    fs::remove(places.homePath + "/Desktop");
    fs::create_directory_symlink(downloads.path(), places.homePath + "/Desktop");
    // Only the first 30 bytes are compared. Each of these Chinese characters takes three bytes in
    // UTF-8, so that is ten whole characters, ending just before the comma; the rest of the
    // message is left open.
    EXPECT_EQ(
        test::errorOf([&] { repairMacAssistantAlias(places.systemCopy, places.homePath); }).substr(0, 30),
        std::string("安装路径包含符号链接，已停止：").substr(0, 30));
}

TEST_F(Installing, RegistrationThroughTheLaunchServicesTool) {
    const std::string copy = download("2.3.3", "registered");
    EXPECT_NO_THROW(unregisterMacAssistantCopy(copy)) << "a copy the tool never knew";
    registerMacAssistantCopy(copy);
    EXPECT_EQ(registeredBundles(places.homePath), std::set<std::string>{copy});
    // An empty prefix matches every name, so the count covers all entries in the folder.
    const auto entries = test::entriesStartingWith(places.homePath + "/.local/share/applications", "");
    ASSERT_EQ(entries.size(), 1u);
    const std::string entry = test::readFile(places.homePath + "/.local/share/applications/" + entries[0]);
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/ovra-assistant;"), std::string::npos) << entry;
    // In a desktop entry, %u stands for the single link being opened. The quotes keep the path one
    // argument, which matters because the bundle's name contains a space.
    EXPECT_NE(entry.find("Exec=\"" + copy + "/Contents/MacOS/OvraAssistant\" %u"), std::string::npos)
        << entry;
    // The line breaks on both sides pin the whole line: the icon path is written without quotes,
    // unlike the one in Exec.
    EXPECT_NE(entry.find("\nIcon=" + copy + "/Contents/Resources/ovra-brand.png\n"), std::string::npos)
        << entry;
    unregisterMacAssistantCopy(copy);
    EXPECT_TRUE(registeredBundles(places.homePath).empty());

    // The .app ending alone is not enough: a folder with nothing in it cannot be registered.
    const std::string notAnApplication = downloads / "Empty.app";
    fs::create_directories(notAnApplication);
    EXPECT_EQ(test::errorOf([&] { registerMacAssistantCopy(notAnApplication); }),
              "助手启动入口注册未完成，请重试安装。");
}

TEST_F(Installing, AnUnregistrationThatFailsOtherwiseStopsTheInstallation) {
    install(download("2.3.2", "old"));
    // /bin/false exits with a nonzero code whatever it is given, so this fails for each bundle.
    // That differs from a copy the tool never knew, whose unregistration raises no error.
    const CopyRegistration refusing = [](const std::string& bundle) {
        const CommandResult result = run("/bin/false", {bundle});
        if (result.code != 0) throw AssistantError("旧版助手的启动入口未能更新，请退出旧助手后重试安装。");
    };
    EXPECT_EQ(test::errorOf([&] {
                  // The two empty arguments leave the callback before the commit and the refresh
                  // unset, so the unregistration is the only step made to fail.
                  installMacAssistant(download("2.3.3", "new"), places.homePath, places.system, true, {}, {},
                                      refusing);
              }),
              "旧版助手的启动入口未能更新，请退出旧助手后重试安装。");
    EXPECT_EQ(test::buildOf(places.systemCopy), "#!/bin/sh\necho old\n");
    EXPECT_EQ(registeredBundles(places.homePath), std::set<std::string>{places.systemCopy});
}

// Every test here starts with version 2.3.3 in the system folder, the version that the running
// copies are measured against.
class Redirecting : public Installing {
  protected:
    void SetUp() override { install(download("2.3.3", "installed")); }
};

// No value means the running copy carries on; a path names the copy to hand over to. Against
// 2.3.3, version 2.3.4 carries on, while 2.3.3 and 2.3.2 hand over. The installed copy gets no
// value for itself, or it would hand over to itself.
TEST_F(Redirecting, ACopyHandsOverUnlessItIsNewer) {
    EXPECT_EQ(macAssistantRedirectTarget(places.systemCopy, places.systemCopy), std::nullopt);
    EXPECT_EQ(macAssistantRedirectTarget(download("2.3.4", "newer"), places.systemCopy), std::nullopt);
    EXPECT_EQ(macAssistantRedirectTarget(download("2.3.3", "equal"), places.systemCopy), places.systemCopy);
    EXPECT_EQ(macAssistantRedirectTarget(download("2.3.2", "older"), places.systemCopy), places.systemCopy);
}

TEST_F(Redirecting, ABackupHandsOverWhateverItsVersionAndRefusesAlone) {
    // The hidden name marks this as a backup and outweighs the version: 9.0.0 is above 2.3.3, yet
    // it hands over.
    const std::string backup = places.system + "/.ovra-assistant-backup-1.ovra-backup";
    test::makeAssistant(backup, "9.0.0", "backup");
    EXPECT_EQ(macAssistantRedirectTarget(backup, places.systemCopy), places.systemCopy);
    // With the installed copy gone there is nothing to hand over to. A backup then throws, while
    // an ordinary copy carries on.
    fs::remove_all(places.systemCopy);
    EXPECT_EQ(test::errorOf([&] { macAssistantRedirectTarget(backup, places.systemCopy); }),
              "这是助手备份，不能直接运行。请从应用程序打开助手，或先恢复安装。");
    EXPECT_EQ(macAssistantRedirectTarget(download("2.3.3", "fresh"), places.systemCopy), std::nullopt)
        << "control: an ordinary copy with nothing installed runs itself";
}

TEST_F(Redirecting, AnEqualCopyStaysWhenTheInstalledOneIsBroken) {
    // Overwriting the executable breaks the installed copy's integrity check. An equal copy can
    // then run in its place, but 2.3.2 is older, so it reports the failure instead of running.
    test::writeFile(places.systemCopy + "/Contents/MacOS/OvraAssistant", "tampered", fs::perms::owner_all);
    EXPECT_EQ(macAssistantRedirectTarget(download("2.3.3", "equal"), places.systemCopy), std::nullopt);
    EXPECT_EQ(
        test::errorOf([&] { macAssistantRedirectTarget(download("2.3.2", "older"), places.systemCopy); }),
        "助手应用未通过签名完整性检查");
}

// The second path leads inside a backup, so the match is not limited to the last part of a path.
// The last name differs by its missing leading dot, which shows that the dot is part of the mark.
TEST(ManagedCopies, HiddenStageAndBackupNames) {
    EXPECT_TRUE(macAssistantManagedCopy("/Applications/.ovra-assistant-stage-X.app"));
    EXPECT_TRUE(macAssistantManagedCopy("/Applications/.ovra-assistant-backup-X.ovra-backup/Contents/MacOS"));
    EXPECT_FALSE(macAssistantManagedCopy("/Applications/Ovra 官方插件助手.app"));
    EXPECT_FALSE(macAssistantManagedCopy("/Applications/ovra-assistant-backup-X"));
}

TEST(InstallUserMode, TheBuiltAssistantInstallsItselfForTheUser) {
    // The program is not told which system folder to use, so the user's folder can be expected as
    // the target only where the built-in one does not exist.
    if (fs::exists(std::string(build::systemApplications)))
        OVRA_SKIP_OUTSIDE_CI() << "this machine has a system folder";
    test::TemporaryHome home;
    test::TemporaryFolder downloads;
    const std::string bundle = downloads / "Ovra 官方插件助手.app";
    fs::copy(OVRA_ASSISTANT_BUNDLE, bundle, fs::copy_options::recursive);
    const std::string installed = home / "Applications/Ovra 官方插件助手.app";

    // The flag is found anywhere among the arguments and comes before --probe.
    CommandResult result = run(bundle + "/Contents/MacOS/OvraAssistant", {"--probe", "--install-user"}, 120);
    // The whole output is compared, so this also shows that --probe, though given first, added
    // nothing to it.
    EXPECT_EQ(result.output, "Installed " + installed + "\n");
    EXPECT_EQ(result.code, 0);
    EXPECT_NO_THROW(verifyMacBundle(installed));
    EXPECT_EQ(registeredBundles(home.path().string()), std::set<std::string>{installed});

    // A foreign identifier turns the installed bundle into an unrelated one, so the second run
    // must refuse to replace it and report that through its output and exit code.
    test::writeFile(installed + "/Contents/Info.plist",
                    platform::xmlPropertyList({{"CFBundleIdentifier", "com.example"}}));
    result = run(bundle + "/Contents/MacOS/OvraAssistant", {"--install-user"}, 120);
    EXPECT_EQ(result.output, "助手应用身份不匹配\n");
    EXPECT_EQ(result.code, 1);
}

}  // namespace
}  // namespace ovra
