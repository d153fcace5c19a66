/*
 * Covers preparing the install folder from both sides of the administrator prompt. On the user's
 * side prepareWithPermission receives a fake runner, which shows whether a password would be asked
 * for, with which arguments, and how the answer is read. On the privileged side privilegedPrepare
 * is called directly; those tests need root because they create folders for other users and change
 * owners. The fixture's one Photoshop bundle is rewritten by each photoshop() call, so the version
 * found on disk is that of the latest call.
 */
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "engine/Permission.hpp"
#include "platform/SelfLocation.hpp"
#include "tests/support/Bundles.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

class InstallFolderPermission : public testing::Test {
protected:
    // These three members depend on each other in this order: each path is built from the one
    // declared before it, and members are initialised in order of declaration.
    test::TemporaryHome home;
    fs::path applications = home.path() / "Applications/Adobe Photoshop 2025";
    fs::path container = applications / "Plug-ins/Ovra";

    Photoshop photoshop(const char* version = "26.1.0") {
        test::BundleSpec spec;
        spec.shortVersion = version;
        // Both architectures are present, so the compatibility version is not refused for lacking
        // Intel code.
        spec.executableBytes = test::machOExecutable({"x86_64", "arm64"});
        auto bundle = test::makeBundle(applications / "Adobe Photoshop 2025.app", spec);
        return Photoshop{bundle.string(), "Adobe Photoshop 2025", version, true};
    }

    static void requireRoot() {
        if (geteuid() != 0) OVRA_SKIP_OUTSIDE_CI() << "the privileged side runs as root";
    }
};

TEST_F(InstallFolderPermission, AWritableContainerNeedsNoPassword) {
    Photoshop modern = photoshop();
    fs::create_directories(container);
    int asked = 0;
    // Counts its calls instead of failing in place, so one check at the end covers both the modern
    // and the compatibility run.
    auto runner = [&](const std::string&, const std::vector<std::string>&) {
        ++asked;
        return platform::PrivilegedRun{};
    };
    prepareWithPermission(modern, runner);
    Photoshop compatibility = photoshop("23.5.0");
    prepareWithPermission(compatibility, runner);
    // Nothing created this folder beforehand: it lies in the user's own home, so it can be made
    // without the administrator.
    EXPECT_TRUE(fs::is_directory(home.path() / "Library/Application Support/Adobe/CEP/extensions"));
    EXPECT_EQ(asked, 0);
}

TEST_F(InstallFolderPermission, TheCompatibilityFolderIsNeverCreatedThroughALink) {
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(home.path() / "Library/Application Support");
    // The link replaces a middle part of the path. Creating the missing folders in the ordinary
    // way would follow it and leave CEP/extensions inside `elsewhere`, which the emptiness check
    // would catch.
    fs::create_directory_symlink(elsewhere, home.path() / "Library/Application Support/Adobe");
    Photoshop compatibility = photoshop("23.5.0");
    EXPECT_THROW(prepareWithPermission(compatibility, {}), AssistantError);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(InstallFolderPermission, AsksForTheAdministratorWithTheUsersIdentity) {
    Photoshop modern = photoshop();
    // Only Plug-ins exists; the missing Ovra folder inside it is what makes the runner necessary.
    fs::create_directories(container.parent_path());
    std::vector<std::string> asked;
    prepareWithPermission(modern, [&](const std::string& executable, const std::vector<std::string>& arguments) {
        asked = arguments;
        asked.insert(asked.begin(), executable);
        // Does the work of the privileged side, since the folder is expected to exist once the
        // answer has come back.
        fs::create_directory(container);
        // The word stands on the last line after other output, so the answer must be found there
        // and not by comparing the whole text.
        return platform::PrivilegedRun{true, "Authorising…\nprepared\n"};
    });
    // The user's ids travel as arguments because a process running as root would find root's ids
    // if it asked for its own.
    EXPECT_EQ(asked, (std::vector<std::string>{platform::runningExecutablePath(), "--prepare-container", modern.path,
                                               std::to_string(getuid()), std::to_string(getgid())}));
}

TEST_F(InstallFolderPermission, ReportsWhatThePrivilegedSideAnswered) {
    Photoshop modern = photoshop();
    fs::create_directories(container.parent_path());
    struct Case {
        platform::PrivilegedRun run;
        std::string error;
    };
    // A run that was not granted is reported as a cancellation, and blank output gives the general
    // message. Other text is shown trimmed, including "prepared!", which is not the exact word. A
    // plain "prepared" still fails here because this runner creates nothing: the folder itself is
    // checked, not just the answer.
    for (const Case& answer : std::vector<Case>{
             {{false, ""}, "安装目录需要管理员授权；取消后不会安装"},
             {{true, ""}, "安装目录授权未完成，请重试。"},
             {{true, " \n\n"}, "安装目录授权未完成，请重试。"},
             {{true, "  Plug-ins 只读\n"}, "Plug-ins 只读"},
             {{true, "prepared!\n"}, "prepared!"},
             {{true, "prepared\n"}, "无法准备安装目录，请检查系统权限"},
             {{true, std::string(5000, 'x') + "\nprepared\n"}, std::string(4335, 'x')},
         }) {
        std::string error = test::errorOf([&] {
            prepareWithPermission(modern, [&](const std::string&, const std::vector<std::string>&) { return answer.run; });
        });
        EXPECT_EQ(error, answer.error);
        EXPECT_FALSE(fs::exists(container));
    }
}

TEST_F(InstallFolderPermission, PrivilegedSideCreatesOnlyTheUsersFolder) {
    requireRoot();
    Photoshop modern = photoshop();
    fs::create_directories(container.parent_path());
    privilegedPrepare(modern.path, 501, 20);
    struct stat status {};
    ASSERT_EQ(stat(container.c_str(), &status), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions, so
    // equality with 0755 also shows that none of the three is set.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(status.st_uid, 501u);
    EXPECT_EQ(status.st_gid, 20u);
    EXPECT_NO_THROW(privilegedPrepare(modern.path, 501, 20)) << "an existing folder of the user is fine";
}

TEST_F(InstallFolderPermission, PrivilegedSideRefusesBadInputsBeforeCreatingAnything) {
    requireRoot();
    Photoshop modern = photoshop();
    fs::create_directories(container.parent_path());
    const std::string invalid = "安装目录授权参数或 Photoshop 状态无效";
    // Each call spoils one thing: root as the user, a user id one below the 501 accepted
    // elsewhere, and an application that does not exist.
    EXPECT_EQ(test::errorOf([&] { privilegedPrepare(modern.path, 0, 0); }), invalid);
    EXPECT_EQ(test::errorOf([&] { privilegedPrepare(modern.path, 500, 20); }), invalid);
    EXPECT_EQ(test::errorOf([&] { privilegedPrepare((home / "nothing.app"), 501, 20); }), invalid);
    EXPECT_FALSE(fs::exists(container));
    // Rewrites the bundle at the same path as version 23.5.0. privilegedPrepare receives only the
    // path, so it has to read the version from the bundle, and the compatibility folder is not one
    // for root to create.
    Photoshop compatibility = photoshop("23.5.0");
    EXPECT_EQ(test::errorOf([&] { privilegedPrepare(compatibility.path, 501, 20); }), invalid);
    EXPECT_FALSE(fs::exists(container));
}

TEST_F(InstallFolderPermission, PrivilegedSideLeavesForeignAndLinkedFoldersAlone) {
    requireRoot();
    Photoshop modern = photoshop();
    // Plug-ins has not been created yet. It belongs to Photoshop's installation, so its absence is
    // an error and it must not be made on the way to the Ovra folder.
    EXPECT_EQ(test::errorOf([&] { privilegedPrepare(modern.path, 501, 20); }), "Photoshop Plug-ins 目录不存在");
    EXPECT_FALSE(fs::exists(container.parent_path()));

    fs::create_directories(container);
    // Gives the folder to user 502 while the call asks for 501, so an owner of 502 afterwards
    // shows that nothing was taken over.
    ASSERT_EQ(chown(container.c_str(), 502, 20), 0);
    EXPECT_EQ(test::errorOf([&] { privilegedPrepare(modern.path, 501, 20); }), "已有 Ovra 目录不属于当前用户，不自动更改所有权");
    struct stat status {};
    stat(container.c_str(), &status);
    EXPECT_EQ(status.st_uid, 502u);

    fs::remove(container);
    fs::create_directories(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", container);
    EXPECT_EQ(test::errorOf([&] { privilegedPrepare(modern.path, 501, 20); }), "安装路径包含符号链接，已停止：" + container.string());
    // Looks at the target by its own path. The test created it as root, so owner 0 means the
    // refused call did not hand it to 501 through the link.
    stat((home.path() / "elsewhere").c_str(), &status);
    EXPECT_EQ(status.st_uid, 0u) << "the link target must not change owner";
}

}  // namespace
}  // namespace ovra
