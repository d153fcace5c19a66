/*
 * Runs the Assistant object inside the test program, with its dialogs and its exit replaced by
 * lambdas that record the calls, so a test can look at its state afterwards. Because the test
 * program is not the installed copy, launching it leads to a refusal, to the installer screen or,
 * with --preview, to a normal window. The handoff tests start from the installer screen and point
 * to a bundle that is not there. What happens later, such as a failed start or the end of a
 * detection, arrives through the Qt event loop, so the tests wait with qWaitFor and not by
 * sleeping.
 */
#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "app/Assistant.hpp"
#include "app/ResidentLock.hpp"
#include "bridge/BridgeFiles.hpp"
#include "platform/StatusItem.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "ui/PortalWindow.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr const char* stillRunning =
    "当前助手仍在运行。请从助手设置升级，或等待任务完成并正常退出助手后，再运行安装程序。";

// This test program stands for a copy that is not the installed one, started while another process holds
// the resident lock of the same home.
struct LaunchCase {
    const char* name;
    // Runs after the lock has been taken, so it can replace or re-own files that are already in
    // use.
    std::function<void(const fs::path& dataFolder)> prepare;
    std::string alert;
    // Set for the cases that give a file to another user, since chown to a foreign owner is
    // refused without root.
    bool needsRoot = false;
};

class RefusedLaunch : public testing::TestWithParam<LaunchCase> {};

TEST_P(RefusedLaunch, EndsWithItsAlertAndTakesNoLock) {
    const LaunchCase& launch = GetParam();
    if (launch.needsRoot && geteuid() != 0) OVRA_SKIP_OUTSIDE_CI() << "another owner needs root";
    test::TemporaryHome home;
    const fs::path data = portalRoot();
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    // A second lock object in this same process plays the other process. It lives until the end of
    // the test, so the lock stays taken throughout the launch.
    ResidentLock other;
    ASSERT_TRUE(other.open(data.string()));
    ASSERT_TRUE(other.tryLock());
    launch.prepare(data);

    std::vector<std::pair<std::string, std::string>> alerts;
    int exits = 0;
    AssistantSetup setup;
    setup.args = {"OvraAssistant"};
    setup.dialogs.alert = [&](const std::string& message, const std::string& informative) {
        alerts.emplace_back(message, informative);
    };
    // The replaced exit only counts and returns, so the launch code runs on after it. The checks
    // below therefore also show that nothing took the lock or made a window afterwards.
    setup.exit = [&] { ++exits; };
    Assistant assistant(std::move(setup));
    assistant.applicationDidFinishLaunching();

    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "Ovra 插件助手");
    EXPECT_EQ(alerts[0].second, launch.alert);
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(assistant.lock.held());
    EXPECT_EQ(assistant.window, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, RefusedLaunch,
    testing::Values(
        // The control of the cases below: everything in order, the lock taken by the installed assistant.
        LaunchCase{"InstallerWhileTheAssistantRuns", [](const fs::path&) {}, stillRunning},
        LaunchCase{"LockFileIsALink",
                   [](const fs::path& data) {
                       // The holder keeps its lock on the removed file, while the path now leads
                       // through a link to a name that does not exist. The launch has to refuse
                       // the link itself, which gives a different alert from the one for a taken
                       // lock.
                       fs::remove(data / "resident.lock");
                       fs::create_symlink(data / "elsewhere", data / "resident.lock");
                   },
                   "无法打开助手运行记录，请检查当前用户的文件权限。"},
        LaunchCase{
            "LockFileOfAnotherUser",
            [](const fs::path& data) { ASSERT_EQ(chown((data / "resident.lock").c_str(), 501, 501), 0); },
            "无法打开助手运行记录，请检查当前用户的文件权限。", true},
        LaunchCase{"DataFolderOfAnotherUser",
                   [](const fs::path& data) { ASSERT_EQ(chown(data.c_str(), 501, 501), 0); },
                   "助手目录不属于当前用户", true}),
    [](const testing::TestParamInfo<LaunchCase>& launch) { return std::string(launch.param.name); });

// This test program is a copy that is not the installed one: it becomes the installer screen, then hands
// over to an "installed" copy that never starts.
class FailedHandoff : public testing::Test {
  protected:
    // The lambdas capture this and use alerts and exits, so both are declared before the
    // assistant: they exist when it launches and are destroyed after it.
    FailedHandoff() {
        AssistantSetup setup;
        setup.args = {"OvraAssistant"};
        setup.dialogs.alert = [this](const std::string&, const std::string& informative) {
            alerts.push_back(informative);
        };
        setup.exit = [this] { ++exits; };
        assistant = std::make_unique<Assistant>(std::move(setup));
        assistant->applicationDidFinishLaunching();
    }

    bool footerStartsWith(const QString& text) {
        // qWaitFor keeps processing events while it waits, which the assistant needs to notice the
        // failed start and change its footer.
        return QTest::qWaitFor([&] { return assistant->portal->footer->text().startsWith(text); }, 10000);
    }

    test::TemporaryHome home;
    // The home is new and nothing is installed in it, so opening this path has to fail.
    std::string missing = (home.path() / "Applications/Ovra 官方插件助手.app").string();
    std::vector<std::string> alerts;
    int exits = 0;
    std::unique_ptr<Assistant> assistant;
};

TEST_F(FailedHandoff, KeepsThisCopyResidentAndSaysWhy) {
    ASSERT_TRUE(assistant->lock.held());
    assistant->handoff(missing, false);
    // handoff returns before the outcome is known. No events have run since, so this sees the
    // state in between: lock released, failure not yet handled.
    EXPECT_FALSE(assistant->lock.held()) << "the lock is free while the installed copy starts";
    ASSERT_TRUE(footerStartsWith(QStringLiteral("助手已安装，打开未完成：")));
    EXPECT_TRUE(assistant->lock.held());
    EXPECT_TRUE(assistant->timer.isActive());
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(exits, 0);
}

// The sidebar no longer says the upgrade is under way, and a new check can start.
TEST_F(FailedHandoff, LeavesTheUpdateStateAsAnErrorWithItsReason) {
    // The phase is set to an upgrade in progress first; otherwise the change to "error" would not
    // show that the failed handoff replaced it.
    assistant->portal->setHelperUpdate("installing", "9.0.0", "正在升级助手，完成后自动打开并恢复登录…");
    assistant->handoff(missing, true);
    ASSERT_TRUE(footerStartsWith(QStringLiteral("助手已安装，打开未完成：")));
    EXPECT_EQ(assistant->portal->helperPhase, "error");
    // The notice is a line with the helper's version followed by the footer's text, so both places
    // give the same reason.
    EXPECT_EQ(
        assistant->portal->helperNotice->text(),
        QStringLiteral("助手 %1\n").arg(QString::fromStdString(assistant->portal->setup.helperVersion)) +
            assistant->portal->footer->text());
}

TEST_F(FailedHandoff, AMinimisedWindowIsNotInSight) {
    assistant->show();
    EXPECT_TRUE(assistant->windowShown());
    assistant->window->setWindowState(Qt::WindowMinimized);
    EXPECT_FALSE(assistant->windowShown()) << "an update may apply while the window is minimised";
    assistant->show();
    EXPECT_TRUE(assistant->windowShown());
}

TEST_F(FailedHandoff, EndsWithItsAlertWhenAnotherProcessTookTheLockMeanwhile) {
    ASSERT_TRUE(assistant->lock.held());
    assistant->handoff(missing, true);
    // The lock is taken before the event loop runs again, that is, after handoff released it and
    // before the assistant can take it back on failure.
    ResidentLock other;
    ASSERT_TRUE(other.open(portalRoot()));
    ASSERT_TRUE(other.tryLock());
    ASSERT_TRUE(QTest::qWaitFor([&] { return exits > 0; }, 10000));
    EXPECT_EQ(alerts, std::vector<std::string>{"当前助手已由另一个窗口接管，请从应用程序打开。"});
    EXPECT_FALSE(assistant->lock.held());
}

// What the start could not do stays in the footer after the detection's count, and in the log.
TEST(LaunchNotice, StaysInTheFooterAfterTheDetection) {
    test::TemporaryHome home;
    AssistantSetup setup;
    setup.args = {"OvraAssistant", "--preview"};
    setup.dialogs.alert = [](const std::string&, const std::string&) {};
    setup.exit = [] {};
    Assistant assistant(std::move(setup));
    const std::string notice = "助手仍在原位置运行，移到“应用程序”文件夹未完成：磁盘已满";
    // The notice is set before the launch, because the launch starts the detection whose result it
    // has to follow.
    assistant.migrationNotice = notice;
    assistant.applicationDidFinishLaunching();
    ASSERT_TRUE(assistant.portal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !assistant.portal->busy; }, 10000));
    const QString footer = assistant.portal->footer->text();
    // Checking the start and the end leaves the count in the middle open, as it depends on the
    // machine.
    EXPECT_TRUE(footer.startsWith(QStringLiteral("已检测 "))) << footer.toStdString();
    EXPECT_TRUE(footer.endsWith(QString::fromStdString(notice))) << footer.toStdString();
}

// Ctrl+W closes the window as its close button does, the assistant staying; Ctrl+Q quits as the menu does. The
// tray item's line says what the assistant is doing meanwhile.
TEST(WindowKeys, CtrlWHidesTheWindowAndCtrlQQuitsWhileTheTrayTellsTheState) {
    test::TemporaryHome home;
    AssistantSetup setup;
    setup.args = {"OvraAssistant", "--preview"};
    setup.dialogs.alert = [](const std::string&, const std::string&) {};
    int exits = 0;
    setup.exit = [&exits] { ++exits; };
    Assistant assistant(std::move(setup));
    assistant.applicationDidFinishLaunching();
    ASSERT_TRUE(assistant.portal && assistant.statusItem);
    // No events have been processed since the launch, so the detection still counts as running and
    // the tray shows it.
    EXPECT_EQ(assistant.statusItem->toolTip(), "正在检测 Photoshop 并恢复安全登录…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !assistant.portal->busy; }, 10000));
    EXPECT_EQ(assistant.statusItem->toolTip(), "Ovra 插件助手");
    assistant.portal->setHelperUpdate("ready", "9.0.0", "新版 9.0.0 已准备，可立即升级或留待后台自动应用。");
    EXPECT_EQ(assistant.statusItem->toolTip(), "助手新版 9.0.0 已就绪");

    QWidget* window = assistant.window.get();
    assistant.show();
    // Shortcuts go to the active window, so a key sent before the window is active could be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(exits, 0) << "closing the window leaves the assistant running";

    // The window was hidden and not destroyed, so the same pointer is still good and the window
    // can be shown again for the second key.
    assistant.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    // The earlier check found no exit, so this one comes from Ctrl+Q alone.
    EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace ovra
