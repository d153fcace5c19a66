/*
 * Checks bundle verification against real copies of the built assistant and against live
 * processes. `BuiltBundle` gives each test its own copy to alter; a test seals it again when the
 * failure it wants must come from something other than a broken seal. `RunningAssistant` starts
 * `/bin/sleep` from inside a made-up bundle and compares the process with an installed path.
 */
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/Run.hpp"
#include "installation/BundleVerification.hpp"
#include "platform/ChildProcess.hpp"
#include "platform/PropertyList.hpp"
#include "platform/linux/tools/CodeSeal.hpp"
#include "tests/support/Bundles.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// A copy of the built assistant bundle in a temporary folder.
class BuiltBundle : public testing::Test {
protected:
    test::TemporaryFolder folder;
    // Initialized from `folder`, which therefore has to stay declared before it.
    fs::path bundle = folder.path() / macAssistantAppName;

    void SetUp() override { fs::copy(OVRA_ASSISTANT_BUNDLE, bundle, fs::copy_options::recursive); }

    // A null value removes the key; other values are set. The seal is left as it was, so call
    // `reseal` when the test needs a whole bundle.
    void setInfo(const std::string& key, const Json& value) {
        Json info = platform::parsePropertyList(test::readFile(bundle / "Contents/Info.plist"));
        if (value.is_null()) info.erase(key);
        else info[key] = value;
        test::writeFile(bundle / "Contents/Info.plist", platform::xmlPropertyList(info));
    }
    void reseal() { platform::sealBundle(bundle.string()); }
};

TEST_F(BuiltBundle, TheBuiltAssistantVerifies) {
    EXPECT_NO_THROW(verifyMacBundle(bundle.string()));
    EXPECT_EQ(text(macAssistantInfo(bundle.string()), "CFBundleIdentifier"), "local.ovra.unified-assistant");
    CommandResult result = run((bundle / "Contents/MacOS/OvraAssistant").string(), {"--verify-bundle"}, 120);
    EXPECT_EQ(result.output, "Verified both signed plugin branches and Mac application\n");
    EXPECT_EQ(result.code, 0);
}

TEST_F(BuiltBundle, AnotherIdentifierIsNotTheAssistant) {
    setInfo("CFBundleIdentifier", "local.ovra.other");
    reseal();
    EXPECT_EQ(test::errorOf([&] { macAssistantInfo(bundle.string()); }), "助手应用身份不匹配");
    // Not sealed again after this change: a missing identifier has to give the same message as a
    // wrong one.
    setInfo("CFBundleIdentifier", nullptr);
    EXPECT_EQ(test::errorOf([&] { macAssistantInfo(bundle.string()); }), "助手应用身份不匹配");
}

TEST_F(BuiltBundle, AShippedPackageThatIsNotItsReleaseFailsBeforeTheSeal) {
    // Puts the modern package in the compatibility branch. Sealing afterwards makes the seal agree
    // with the files, so the complaint has to come from comparing the package with its release.
    fs::copy_file(bundle / "Contents/Resources/modern/plugin.ccx", bundle / "Contents/Resources/compatibility/plugin.ccx",
                  fs::copy_options::overwrite_existing);
    reseal();
    // Nine bytes are three Chinese characters in UTF-8, so the comparison covers `安装包`, the
    // opening of the message.
    EXPECT_EQ(test::errorOf([&] { verifyMacBundle(bundle.string()); }).substr(0, 9), std::string("安装包大小不符").substr(0, 9));
}

struct SealChange {
    const char* name;
    std::function<void(const fs::path&)> apply;
    bool resealable;  // whether sealing again makes the bundle whole
};

void PrintTo(const SealChange& change, std::ostream* stream) { *stream << change.name; }

class SealChanges : public BuiltBundle, public testing::WithParamInterface<SealChange> {};

TEST_P(SealChanges, BreakTheSeal) {
    GetParam().apply(bundle);
    EXPECT_EQ(test::errorOf([&] { verifyMacBundle(bundle.string()); }), "助手应用未通过签名完整性检查");
    if (!GetParam().resealable) return;
    // Shows that the broken seal caused the failure, not the altered content: the same files pass
    // once the seal covers them.
    reseal();
    EXPECT_NO_THROW(verifyMacBundle(bundle.string())) << "control: the same bundle sealed again";
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, SealChanges,
    testing::Values(
        SealChange{"added file", [](const fs::path& b) { test::writeFile(b / "Contents/Resources/extra.txt", "x"); }, true},
        SealChange{"removed file",
                   [](const fs::path& b) {
                       // The note is sealed in before it is removed, so the seal lists a file that
                       // is gone. The application does not need it, which lets the bundle verify
                       // when sealed again.
                       test::writeFile(b / "Contents/Resources/note.txt", "x");
                       platform::sealBundle(b.string());
                       fs::remove(b / "Contents/Resources/note.txt");
                   },
                   true},
        SealChange{"changed executable",
                   [](const fs::path& b) {
                       std::string bytes = test::readFile(b / "Contents/MacOS/OvraAssistant");
                       // Flips the lowest bit of the middle byte, for example 0x40 to 0x41, so the
                       // size stays the same and the contents alone differ.
                       bytes[bytes.size() / 2] ^= 1;
                       // The permissions keep the file executable, as the bundle needs when it is
                       // verified again.
                       test::writeFile(b / "Contents/MacOS/OvraAssistant", bytes, fs::perms::owner_all);
                   },
                   true},
        SealChange{"linked file", [](const fs::path& b) { fs::create_symlink("/etc/hostname", b / "Contents/Resources/link"); },
                   false}));

TEST_F(BuiltBundle, ALinkOnTheBundlePathIsRefused) {
    // The link leads to an unaltered bundle, so its place on the path is the sole reason to
    // refuse.
    fs::create_directory_symlink(bundle, folder.path() / "Link.app");
    EXPECT_EQ(test::errorOf([&] { verifyMacBundle(folder / "Link.app"); }),
              "安装路径包含符号链接，已停止：" + folder / "Link.app");
}

TEST_F(BuiltBundle, VerifyBundleModeComparesTheBuiltInVersion) {
    setInfo("CFBundleShortVersionString", "2.3.4");
    // With a valid seal, the version comparison is what is left to fail.
    reseal();
    CommandResult result = run((bundle / "Contents/MacOS/OvraAssistant").string(), {"--verify-bundle"}, 120);
    EXPECT_EQ(result.code, 1);
    // 2.3.3 is compiled into the executable and 2.3.4 was written to the property list, so this
    // text has to follow the built version.
    EXPECT_EQ(result.output, "助手内部版本 2.3.3 与应用包版本不一致\n");
}

TEST(MacAssistantSameness, PathsAndCopies) {
    test::TemporaryFolder folder;
    // Neither path exists in the new folder; the `x/..` and the trailing slash must not make a
    // difference.
    EXPECT_TRUE(macAssistantSamePath(folder / "A.app", folder / "x/../A.app/"));
    EXPECT_FALSE(macAssistantSamePath(folder / "A.app", folder / "B.app"));
    // Two empty paths are equal as text but do not name an assistant.
    EXPECT_FALSE(macAssistantSamePath("", ""));
    fs::copy(OVRA_ASSISTANT_BUNDLE, folder.path() / "installed.app", fs::copy_options::recursive);
    fs::copy(OVRA_ASSISTANT_BUNDLE, folder.path() / "copy.app", fs::copy_options::recursive);
    EXPECT_TRUE(macAssistantIsInstalled(folder / "installed.app", folder / "installed.app"));
    EXPECT_FALSE(macAssistantIsInstalled(folder / "copy.app", folder / "installed.app"))
        << "an identical copy outside the translocation folders is another copy";
    // The bundle is the installed one itself, yet an executable path other than its own is no
    // match.
    EXPECT_FALSE(macAssistantCopyMatches(folder / "installed.app", folder / "installed.app/Contents/MacOS/Other",
                                         folder / "installed.app"));
}

// A bundle whose executable is /bin/sleep, and a running process of it.
class RunningAssistant : public testing::Test {
protected:
    test::TemporaryFolder folder;
    fs::path target = folder.path() / macAssistantAppName;
    // 0 means that no process is running. `TearDown` relies on it, because `kill` with pid 0 would
    // signal the test's whole process group.
    pid_t pid = 0;

    // The process sleeps for 30 seconds, so it ends by itself even if `TearDown` does not get to
    // run.
    void start(const fs::path& bundle, const char* identifier = assistantBundleID) {
        test::BundleSpec spec;
        spec.identifier = identifier;
        spec.executable = "OvraAssistant";
        spec.executableSource = "/bin/sleep";
        test::makeBundle(bundle, spec);
        int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid = platform::spawnChild((bundle / "Contents/MacOS/OvraAssistant").string(), {"30"}, sink);
        close(sink);
    }
    // Searches the current list of running applications on each call; a result kept from earlier
    // describes the process as it was then.
    std::optional<platform::RunningApplication> application() const {
        for (const auto& running : platform::runningApplications())
            if (running.pid == pid) return running;
        return std::nullopt;
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Collects the killed child so that it does not remain as a zombie.
            platform::reapChild(pid);
        }
    }
};

TEST_F(RunningAssistant, MatchesOnlyTheInstalledBuild) {
    start(target);
    EXPECT_TRUE(macAssistantLaunchMatches(application(), target));
    EXPECT_FALSE(macAssistantLaunchMatches(application(), target, "local.ovra.other"));
    EXPECT_FALSE(macAssistantLaunchMatches(std::nullopt, target));
    // The files were replaced by another build while the old one still runs.
    fs::remove(target / "Contents/MacOS/OvraAssistant");
    // The old file was removed first because Linux refuses to open a running executable for
    // writing. The process keeps the removed file, while the path now holds the bytes of
    // `/bin/true`.
    test::writeFile(target / "Contents/MacOS/OvraAssistant", test::readFile("/bin/true"), fs::perms::owner_all);
    EXPECT_FALSE(macAssistantLaunchMatches(application(), target));
}

TEST_F(RunningAssistant, AnotherCopyOrAnEndedProcessNeverMatches) {
    start(folder.path() / "Elsewhere/Ovra 官方插件助手.app");
    test::BundleSpec spec;
    spec.identifier = assistantBundleID;
    spec.executable = "OvraAssistant";
    spec.executableSource = "/bin/sleep";
    // Same identifier, name and executable as the running copy, so the location is what tells them
    // apart.
    test::makeBundle(target, spec);
    EXPECT_FALSE(macAssistantLaunchMatches(application(), target));
    // Taken while the process still runs. The last check passes the bundle it really came from, so
    // the ended process is what has to prevent the match.
    auto ended = application();
    kill(pid, SIGKILL);
    platform::reapChild(pid);
    // Keeps `TearDown` from signalling a pid that was already collected and may belong to another
    // process by then.
    pid = 0;
    EXPECT_FALSE(macAssistantLaunchMatches(ended, folder.path() / "Elsewhere/Ovra 官方插件助手.app"));
}

}  // namespace
}  // namespace ovra
