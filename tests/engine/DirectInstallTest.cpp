/*
 * Runs whole installations in a prepared home folder and checks what they leave on disk and in the
 * recorded defaults. A test arranges an old plug-in or a broken state through the fixture, passes
 * the results of package(), archive() and photoshopOf() to installDirect(), then reads the
 * destination, the backups and the defaults. An Engine is made anew for most calls, so what one
 * installation hands to the next lies in files and defaults. Where timing matters, a callback
 * given to installDirect() acts at a named step, such as "locked" or "aside".
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/JsonValues.hpp"
#include "engine/Engine.hpp"
#include "engine/InstallFolder.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/InstallFixture.hpp"
#include "tests/support/RunningProcess.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// What a new folder of mode 0755 gets under this process's umask.
fs::perms sharedFolderMode() {
    // umask() can't be read without being set, so it is set to 0 and put back at once. No other
    // thread may create files between the two calls, as they would get no mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022 this gives 0755, with 077 it gives 0700.
    return static_cast<fs::perms>(0755 & ~mask);
}

using InstallFixtureTest = test::InstallFixture;

class DirectInstall : public test::InstallFixture, public testing::WithParamInterface<std::string> {};

TEST_P(DirectInstall, InstallsAndThenUpdatesAWholePlugin) {
    const std::string branch = GetParam();
    const Photoshop target = photoshopOf(branch);
    const std::string text =
        engine(branch).installDirect(package(branch, "2.0.0"), archive(branch, "2.0.0"), target);
    // The menu named in the message depends on the branch. The std::string around the choice makes
    // the + operators join strings, since two plain literals can't be added.
    EXPECT_EQ(text, "已安装 Ovra 2.0.0。请打开 Photoshop 的" +
                        std::string(branch == "modern" ? "增效工具" : "窗口 → 扩展功能") +
                        "验证加载；原账号与任务目录保留。");
    EXPECT_EQ(test::wholePluginVersion(destination(branch)), "2.0.0");
    EXPECT_EQ(installedPluginVersion(destination(branch).string(), branch), "2.0.0");
    EXPECT_TRUE(backups(branch).empty());
    // Masking with perms::all (0777) leaves set-user, set-group and sticky bits out of the
    // comparison.
    EXPECT_EQ(fs::status(destination(branch)).permissions() & fs::perms::all, sharedFolderMode())
        << "every user's Photoshop must be able to read the plug-in";

    Engine second = engine(branch);
    second.installDirect(package(branch, "2.1.0"), archive(branch, "2.1.0"), target);
    EXPECT_EQ(test::wholePluginVersion(destination(branch)), "2.1.0");
    EXPECT_EQ(second.defaults().value("lastInstalled"), "2.1.0");
    // The record maps the path of a Photoshop to the version installed for it, so the update
    // replaces the 2.0.0 entry instead of adding one. The extra parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(second.defaults().value("installations"), (Json{{target.path, "2.1.0"}}));
    ASSERT_EQ(backups(branch).size(), 1u);
    EXPECT_EQ(test::wholePluginVersion(cache(branch) / backups(branch)[0]), "2.0.0");
    expectNoScratch(branch);
}

INSTANTIATE_TEST_SUITE_P(Branches, DirectInstall, testing::Values("modern", "compatibility"));

// One way an installation is refused. TEST_P reads the row in a fixed order: old plug-in first,
// then arrange, then the package is built and installed.
struct Refusal {
    const char* name;
    // Picks the Photoshop, the Engine and the old plug-in. The package follows the fixture's
    // pluginBranch instead, which arrange may change to make the two disagree.
    const char* branch;
    // Runs with plug-in 1.0.0 in place and before the test asks for the package, so it can still
    // change content, offered and pluginBranch.
    std::function<void(test::InstallFixture&)> arrange;
    const char* error;  // the message's beginning
};

// GoogleTest finds this by the argument's namespace and shows the name in its output; without it
// the struct would be printed as raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* stream) {
    *stream << refusal.name;
}

class DirectInstallRefusal : public test::InstallFixture, public testing::WithParamInterface<Refusal> {};

TEST_P(DirectInstallRefusal, ChangesNothing) {
    const Refusal& refusal = GetParam();
    std::string branch = refusal.branch;
    // Has to come before arrange, which would otherwise have its own choice of pluginBranch
    // overwritten.
    pluginBranch = branch;
    installOld(branch, "1.0.0");
    refusal.arrange(*this);
    const std::string error = test::errorOf([&] {
        engine(branch).installDirect(package(pluginBranch, offered), archive(pluginBranch, offered),
                                     photoshopOf(branch));
    });
    // Only the beginning is compared because a message can go on with details, as the one for a
    // linked path does after its colon.
    EXPECT_TRUE(error.starts_with(refusal.error)) << error;
    // One case removes the container and another replaces it by a link, so only a real folder can
    // be asked for its old plug-in. fs::exists follows links, hence the separate check.
    if (fs::exists(container(branch)) && !fs::is_symlink(container(branch))) {
        EXPECT_EQ(test::wholePluginVersion(destination(branch)), "1.0.0");
    }
    // The old plug-in was put there without a record, so null shows that the refused installation
    // wrote none.
    EXPECT_EQ(engine(branch).defaults().value("lastInstalled"), nullptr);
    expectNoScratch(branch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectInstallRefusal,
    testing::Values(
        Refusal{"CompatibilityPackageForModernPhotoshop", "modern",
                [](auto& f) { f.pluginBranch = "compatibility"; }, "插件分支与 Photoshop 版本不匹配"},
        Refusal{"ModernPackageForCompatibilityPhotoshop", "compatibility",
                [](auto& f) { f.pluginBranch = "modern"; }, "Photoshop 不满足插件版本要求"},
        Refusal{"PhotoshopBelowTheReleaseMinimum", "modern",
                [](auto& f) { f.content.minPhotoshop = "26.0.0"; }, "Photoshop 不满足插件版本要求"},
        Refusal{"PhotoshopGone", "modern", [](auto& f) { fs::remove_all(f.photoshopOf("modern").path); },
                "Photoshop 不满足插件版本要求"},
        Refusal{
            "CompatibilityPhotoshopWithoutIntelCode", "compatibility",
            [](auto& f) { test::makePhotoshop(f.photoshopOf("compatibility").path, "23.5.0", {"arm64"}); },
            "此 Photoshop 没有 Intel 架构，不能加载 CEP 兼容版"},
        Refusal{"CompatibilityPackageWithoutCepSignature", "compatibility",
                [](auto& f) { f.content.cepSignature = false; }, "兼容版缺少 CEP 签名，请获取完整官方安装包"},
        Refusal{"ContainerNotPrepared", "modern", [](auto& f) { fs::remove_all(f.container("modern")); },
                "请先在助手中完成首次安装目录授权"},
        Refusal{"LinkedContainer", "modern",
                [](auto& f) {
                    // The old plug-in stays reachable through the link, so the link itself is the
                    // only thing left to refuse.
                    fs::rename(f.container("modern"), f.home.path() / "elsewhere");
                    fs::create_directory_symlink(f.home.path() / "elsewhere", f.container("modern"));
                },
                "安装路径包含符号链接，已停止："},
        Refusal{"RecordedNewerVersion", "compatibility",
                [](auto& f) {
                    // The disk holds 1.0.0 here, so only the record can stop the offered 2.0.0: it
                    // says 2.1.0 for the same Photoshop path.
                    f.engine("compatibility")
                        .defaults()
                        .set("installations", Json{{f.photoshopOf("compatibility").path, "2.1.0"}});
                    f.offered = "2.0.0";
                },
                "已安装版本较新，拒绝降级"},
        Refusal{"NewerPluginOnDisk", "modern",
                [](auto& f) {
                    // The reverse case: no version is recorded, and the manifest on disk alone
                    // outranks the offer, 3.0.0 against 2.5.0.
                    test::writeFile(f.destination("modern") / "manifest.json",
                                    Json{{"id", modernID}, {"version", "3.0.0"}}.dump());
                    f.offered = "2.5.0";
                },
                "本机插件版本较新，拒绝降级"},
        Refusal{"MalformedVersionOnDisk", "modern",
                [](auto& f) {
                    // Two parts instead of three. A manifest that parses but has a bad version
                    // stops the installation, whereas one that isn't JSON at all doesn't, as a
                    // later test shows.
                    test::writeFile(f.destination("modern") / "manifest.json",
                                    Json{{"id", modernID}, {"version", "2.0"}}.dump());
                },
                "版本号格式无效"},
        Refusal{"PackageChangedAfterItsCheck", "modern",
                [](auto& f) {
                    // The case depends on the release record describing the archive before the
                    // extra byte: the file is then one byte longer than its record says.
                    f.package("modern", "2.0.0");
                    test::writeFile(f.archive("modern", "2.0.0"),
                                    test::readFile(f.archive("modern", "2.0.0")) + "x");
                },
                "安装包大小不符，请重新下载"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// 1,500 names of some 80 characters list in more than 64 KiB, far below the package checks' bounds.
TEST_F(InstallFixtureTest, ALargeCompatibilityPackageInstalls) {
    // About 1,500 × 80 = 120,000 bytes of names, against 65,536 in 64 KiB. Both values must be set
    // before package() is called, and content is passed on below so that the check expects the
    // same files.
    content.files = 1500;
    content.namePadding = 60;
    engine("compatibility")
        .installDirect(package("compatibility", "2.0.0"), archive("compatibility", "2.0.0"),
                       photoshopOf("compatibility"));
    EXPECT_EQ(test::wholePluginVersion(destination("compatibility"), content), "2.0.0");
    expectNoScratch("compatibility");
}

// Recorded and offered version are both 2.1.0: only an older offer counts as a downgrade. The
// broken manifest yields no version to compare, so the installation replaces it.
TEST_F(InstallFixtureTest, SameVersionAgainAndAnUnreadableManifestDoNotBlock) {
    installOld("modern", "1.0.0");
    engine("modern").defaults().set("installations", Json{{photoshopOf("modern").path, "2.1.0"}});
    test::writeFile(destination("modern") / "manifest.json", "{not json");
    engine("modern").installDirect(package("modern", "2.1.0"), archive("modern", "2.1.0"),
                                   photoshopOf("modern"));
    EXPECT_EQ(test::wholePluginVersion(destination("modern")), "2.1.0");
}

TEST_F(InstallFixtureTest, ASecondInstallationOfTheBranchFailsAtOnce) {
    const Release release = package("modern", "2.0.0");
    std::string second;
    engine("modern").installDirect(
        release, archive("modern", "2.0.0"), photoshopOf("modern"), [&](std::string_view step) {
            // The second attempt runs inside the first one's callback, while the first holds its
            // lock. If it waited for the lock instead of failing, neither could ever end.
            if (step != "locked") return;
            second = test::errorOf([&] {
                engine("modern").installDirect(release, archive("modern", "2.0.0"), photoshopOf("modern"));
            });
        });
    EXPECT_EQ(second, "另一安装任务正在进行");
    EXPECT_EQ(test::wholePluginVersion(destination("modern")), "2.0.0");
    expectNoScratch("modern");

    // Another process's lock on the same file counts too; the other branch is not held up by it.
    const Release newer = package("modern", "2.1.0");
    // The earlier installation must have left this file behind: the open below doesn't create it,
    // and a failed open makes flock() fail too.
    const std::string lockFile = (cache("modern") / "direct-install.lock").string();
    // A flock() belongs to the open file, not to the process, so a separate open here conflicts
    // just as another process would. O_CLOEXEC keeps programs started meanwhile from inheriting
    // the descriptor and with it the lock.
    UniqueFd held(::open(lockFile.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0) << lockFile << ": " << std::strerror(errno);
    EXPECT_EQ(test::errorOf([&] {
                  engine("modern").installDirect(newer, archive("modern", "2.1.0"), photoshopOf("modern"));
              }),
              "另一安装任务正在进行");
    engine("compatibility")
        .installDirect(package("compatibility", "2.0.0"), archive("compatibility", "2.0.0"),
                       photoshopOf("compatibility"));
    // Closing the only descriptor drops the lock, so the same release now installs.
    held.reset();
    engine("modern").installDirect(newer, archive("modern", "2.1.0"), photoshopOf("modern"));
    EXPECT_EQ(test::wholePluginVersion(destination("modern")), "2.1.0");
}

// Photoshop is started before the installation, after staging and after the old plug-in was moved
// aside. The first two must leave the plug-in alone, the third must put it back.
TEST_F(InstallFixtureTest, ARunningPhotoshopStopsTheInstallationAtEachCheck) {
    installOld("modern", "1.0.0");
    const Release release = package("modern", "2.0.0");
    const fs::path runner = test::makePhotoshop(home.path() / "Runner/Adobe Photoshop 2026.app", "27.0.0");
    auto install = [&](const std::string& startAt) {
        // Declared outside the inner lambda so that a Photoshop started at a step keeps running
        // through the later checks and ends when install() returns.
        std::unique_ptr<test::RunningPhotoshop> started;
        return test::errorOf([&] {
            engine("modern").installDirect(release, archive("modern", "2.0.0"), photoshopOf("modern"),
                                           [&](std::string_view step) {
                                               if (step == startAt)
                                                   started = std::make_unique<test::RunningPhotoshop>(runner);
                                           });
        });
    };
    {
        test::RunningPhotoshop running(runner);
        // With an empty name no step starts a process; the one already running must be noticed.
        EXPECT_EQ(install(""), "请保存文档并退出所有 Photoshop；后台更新将等待退出");
    }
    EXPECT_EQ(install("staged"), "Photoshop 已启动，安装已推迟");
    EXPECT_EQ(test::wholePluginVersion(destination("modern")), "1.0.0");
    expectNoScratch("modern");
    EXPECT_EQ(install("aside"), "Photoshop 已启动，已恢复原插件");
    EXPECT_EQ(test::wholePluginVersion(destination("modern")), "1.0.0");
    // The record of the swap has to go once the old plug-in is back, or a later installation would
    // take the swap for unfinished.
    EXPECT_FALSE(fs::exists(cache("modern") / "replacement.json"));
    EXPECT_EQ(engine("modern").defaults().value("lastInstalled"), nullptr);
    expectNoScratch("modern");
    // No step has this name, so nothing is started, and the empty text means that no error was
    // thrown. The earlier refusals therefore don't block a retry.
    EXPECT_EQ(install("none"), "");
    EXPECT_EQ(test::wholePluginVersion(destination("modern")), "2.0.0");
}

TEST_F(InstallFixtureTest, AnInterruptedSwapIsFinishedFirstAndLeftoversAreCleared) {
    installOld("modern", "1.0.0");
    // Builds by hand what a swap leaves when it stops halfway: the old plug-in under its temporary
    // name, nothing at the destination, and a record that connects the two.
    const std::string previous = "~Ovra-previous-3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    fs::rename(destination("modern"), container("modern") / previous);
    test::writeFile(cache("modern") / "replacement.json",
                    Json{{"destination", destination("modern").string()}, {"previous", previous}}.dump());
    // Leftovers of two other runs, a working folder in the cache and a staging folder in the
    // container; expectNoScratch() must find neither afterwards.
    fs::create_directories(cache("modern") / "direct-0D9C3E52-0000-4000-8000-000000000001/unpacked");
    fs::create_directories(container("modern") / "~Ovra-stage-0D9C3E52-0000-4000-8000-000000000002");
    engine("modern").installDirect(package("modern", "2.0.0"), archive("modern", "2.0.0"),
                                   photoshopOf("modern"));
    EXPECT_EQ(test::wholePluginVersion(destination("modern")), "2.0.0");
    // The set-aside 1.0.0 must end up as the one backup, neither lost nor left in the container.
    ASSERT_EQ(backups("modern").size(), 1u);
    EXPECT_EQ(test::wholePluginVersion(cache("modern") / backups("modern")[0]), "1.0.0");
    EXPECT_TRUE(test::entriesStartingWith(container("modern"), "~Ovra-previous-").empty());
    expectNoScratch("modern");
}

}  // namespace
}  // namespace ovra
