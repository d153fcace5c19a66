/*
 * Drives the settings page and the sidebar of a real window through the assistant's update phases
 * and checks what they show. A test pushes a phase, a version and a text in with setHelperUpdate()
 * and then reads the widgets, or presses them and looks at two counters that stand in for the real
 * check and upgrade. Several tests hold an operation open on a promise to see what waits while the
 * window is busy; holdBusy() comes first and letGo() ends it, once per test. The stored
 * automatic-update choice and the reading of download amounts from a text are checked too.
 */
#include <filesystem>
#include <future>

#include "selfupdate/MacHelperUpdater.hpp"
#include "tests/ui/UiTesting.hpp"

namespace ovra {
namespace {

using test::waitUntil;

// Opens the window on the settings page, with callbacks that count instead of contacting an update
// service, so a press leaves the phase as the test set it.
class SettingsPage : public test::WindowTest {
  public:
    void SetUp() override {
        open();
        portal->onCheckAssistant = [this] { ++checks; };
        portal->onUpdateAssistant = [this] { ++updates; };
        portal->navigate("settings");
    }
    // Wakes the held operation when a failed assertion skipped letGo(). The flag is needed because
    // a second set_value() on the same promise throws.
    ~SettingsPage() override {
        if (!letGoDone) released.set_value();
    }

    // An operation that runs until `release` is set.
    void holdBusy() {
        // Shared, because a lambda that captures a shared_future can be copied and one that
        // captures a plain future cannot. get_future() works once per promise, so a test can hold
        // the window once.
        auto held = released.get_future().share();
        portal->work(
            QStringLiteral("正在处理…"), [held] { held.wait(); }, [] {});
        // A failure here leaves this helper but not the test that called it.
        ASSERT_TRUE(portal->busy);
    }
    void letGo() {
        // Set before the wait below, so that the destructor does not release a second time if the
        // window fails to become idle.
        letGoDone = true;
        released.set_value();
        ASSERT_TRUE(idle());
    }

    // Searches the page's body alone, whereas button() searches the whole window. It is looked up
    // again after each phase because a rebuilt page has new buttons; the result is null when the
    // page has none.
    QAbstractButton* pageCheck() const {
        for (QAbstractButton* candidate : portal->body->findChildren<QAbstractButton*>())
            if (candidate->text() == QStringLiteral("检查更新")) return candidate;
        return nullptr;
    }
    QAbstractButton* automaticBox() const {
        return button(QStringLiteral("助手自动更新：关闭窗口或下次登录电脑后应用"));
    }

    int checks = 0;
    int updates = 0;
    std::promise<void> released;
    bool letGoDone = false;
};

// One row of expectations: whether both check buttons are enabled, whether the upgrade buttons are
// there, and whether the page's text is red.
struct Phase {
    const char* phase;
    bool checkEnabled;
    bool ready;
    bool red;
};

class Phases : public SettingsPage, public testing::WithParamInterface<Phase> {};

TEST_P(Phases, EachPhaseSetsTheButtonsAndTheMessage) {
    portal->setHelperUpdate(GetParam().phase, "2.4.0", "阶段说明");
    EXPECT_EQ(portal->helperCheck->isEnabled(), GetParam().checkEnabled);
    EXPECT_EQ(pageCheck()->isEnabled(), GetParam().checkEnabled);
    EXPECT_EQ(portal->helperInstall->isVisibleTo(window.get()), GetParam().ready);
    EXPECT_EQ(button(QStringLiteral("立即升级至 2.4.0")) != nullptr, GetParam().ready);
    // The sidebar puts the running version, 1.0.0 from UiWorld::setup(), on a line above the text;
    // the page shows the text alone.
    EXPECT_EQ(portal->helperNotice->text(), QStringLiteral("助手 1.0.0\n阶段说明"));
    EXPECT_EQ(portal->helperSettingsNotice->text(), QStringLiteral("阶段说明"));
    const QString style = portal->helperSettingsNotice->styleSheet();
    EXPECT_EQ(style.contains(Theme::systemRed().name()), GetParam().red) << style.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Phases,
    testing::Values(Phase{"idle", true, false, false}, Phase{"current", true, false, false},
                    Phase{"checking", false, false, false}, Phase{"downloading", false, false, false},
                    Phase{"installing", false, false, false}, Phase{"ready", true, true, false},
                    Phase{"error", true, false, true}),
    [](const testing::TestParamInfo<Phase>& tested) { return std::string(tested.param.phase); });

// The epoch serves as the sign of a rebuild: 10% to 60% within 2.4.0 leaves it alone, the step to
// 2.4.1 raises it.
TEST_F(SettingsPage, OnlyAChangeOfPhaseOrVersionRebuildsThePage) {
    portal->setHelperUpdate("downloading", "2.4.0", "已下载 10%");
    const std::int64_t built = portal->epoch;
    portal->setHelperUpdate("downloading", "2.4.0", "已下载 60%");
    EXPECT_EQ(portal->epoch, built);
    EXPECT_EQ(portal->helperSettingsNotice->text(), QStringLiteral("已下载 60%"));
    portal->setHelperUpdate("downloading", "2.4.1", "已下载 0%");
    EXPECT_GT(portal->epoch, built);

    // While an operation runs the labels follow in place and the page waits.
    holdBusy();
    const std::int64_t during = portal->epoch;
    portal->setHelperUpdate("ready", "2.4.1", "新版已就绪");
    EXPECT_EQ(portal->epoch, during);
    EXPECT_EQ(portal->helperSettingsNotice->text(), QStringLiteral("新版已就绪"));
    // The new text is already visible, but the upgrade button would need a rebuilt page, which is
    // put off while the operation runs.
    EXPECT_FALSE(button(QStringLiteral("立即升级至 2.4.1")));
    letGo();
}

TEST_F(SettingsPage, ReadyWithoutAKnownVersionTitlesTheButtonWithNothingAfterTheSpace) {
    portal->setHelperUpdate("ready", std::nullopt, "新版已就绪");
    EXPECT_TRUE(button(QStringLiteral("立即升级至 ")));
}

TEST_F(SettingsPage, TheUpdateActionsRefuseWhileBusyOrNotReady) {
    ASSERT_TRUE(click(QStringLiteral("检查更新")));
    EXPECT_EQ(checks, 1);
    portal->updateAssistant();
    EXPECT_EQ(footer(), QStringLiteral("请先检查并下载新版助手。")) << "nothing staged yet";

    portal->setHelperUpdate("ready", "2.4.0", "新版已就绪");
    holdBusy();
    portal->checkAssistant();
    EXPECT_EQ(footer(), QStringLiteral("当前操作正在进行，请稍候再检查更新。"));
    portal->updateAssistant();
    // The upgrade gives the same refusal whether nothing is staged or the window is busy; the
    // check has a text of its own for the busy case.
    EXPECT_EQ(footer(), QStringLiteral("请先检查并下载新版助手。")) << "not the busy text";
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(updates, 0);
    letGo();

    ASSERT_TRUE(click(QStringLiteral("立即升级助手")));
    EXPECT_EQ(updates, 1);
    // A second press still counts because the callback only adds one and the phase stays "ready".
    ASSERT_TRUE(click(QStringLiteral("立即升级至 2.4.0")));
    EXPECT_EQ(updates, 2);
}

TEST_F(SettingsPage, TheAutomaticBoxStartsOnAndStoresItsState) {
    ASSERT_TRUE(automaticBox());
    EXPECT_TRUE(automaticBox()->isChecked()) << "a fresh install has no stored value";
    const QString before = footer();
    press(automaticBox());
    EXPECT_EQ(platform::Defaults().value("helperAutomatic"), Json(false));
    EXPECT_EQ(footer(), before) << "no message";
    // Leaving and returning builds the page anew, so the box must get its state from the store and
    // not from the old widget.
    portal->navigate("manage");
    portal->navigate("settings");
    EXPECT_FALSE(automaticBox()->isChecked());
}

TEST_F(SettingsPage, AnAutomaticChoiceThatCannotBeSavedIsPutBackAndSaysWhy) {
    const std::filesystem::path file = platform::Defaults().file();
    // A directory in place of the settings file makes the write fail. The file has to go first,
    // since a directory cannot be created over it.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    press(automaticBox());
    EXPECT_TRUE(automaticBox()->isChecked());
    EXPECT_EQ(footer(), QStringLiteral("设置未能保存，请检查“偏好设置”文件夹的权限。"));
}

TEST_F(SettingsPage, ACheckThatEndsDuringAnotherOperationLeavesItsButtonsUsableAfterIt) {
    portal->setHelperUpdate("checking", std::nullopt, "正在检查助手更新…");
    holdBusy();
    portal->setHelperUpdate("current", std::nullopt, "当前已是最新版本。");
    // The phase "current" alone would enable the button; the running operation overrules it until
    // letGo().
    EXPECT_FALSE(portal->helperCheck->isEnabled()) << "held while the operation runs";
    letGo();
    EXPECT_TRUE(portal->helperCheck->isEnabled());
    EXPECT_TRUE(pageCheck()->isEnabled());
}

struct StoredHelperSetting {
    const char* name;
    Json stored;
    bool on;
};

class HelperAutomatic : public SettingsPage, public testing::WithParamInterface<StoredHelperSetting> {};

// The box shows what the maintenance tick will do: only a stored false keeps updates from applying by
// themselves.
TEST_P(HelperAutomatic, TheBoxAndTheTickReadTheSameValue) {
    platform::Defaults settings;
    settings.set("helperAutomatic", GetParam().stored);
    EXPECT_EQ(helperAutomaticOn(settings), GetParam().on);
    // SetUp() built the page before the value was stored, so it is opened again to read it.
    portal->navigate("settings");
    EXPECT_EQ(automaticBox()->isChecked(), GetParam().on);
}

// The text "false" and the number 0 leave updates on: the value has to be a boolean false to turn
// them off.
INSTANTIATE_TEST_SUITE_P(
    Values, HelperAutomatic,
    testing::Values(StoredHelperSetting{"True", true, true}, StoredHelperSetting{"False", false, false},
                    StoredHelperSetting{"Absent", Json(), true}, StoredHelperSetting{"Text", "false", true},
                    StoredHelperSetting{"Number", 0, true}),
    [](const testing::TestParamInfo<StoredHelperSetting>& tested) { return tested.param.name; });

// The sidebar and the page show a bar beside "已下载 x / y MB" while the assistant downloads, and the tray
// item's line follows the phase.
TEST_F(SettingsPage, AnAssistantDownloadShowsItsBarsBesideItsText) {
    EXPECT_FALSE(portal->helperBar->isVisibleTo(window.get()));
    EXPECT_FALSE(portal->helperSettingsBar->isVisibleTo(window.get()));
    portal->setHelperUpdate("downloading", "2.4.0", "助手新版 2.4.0 · 已下载 12.3 / 45.6 MB");
    for (ProgressBar* bar : {portal->helperBar.data(), portal->helperSettingsBar.data()}) {
        ASSERT_TRUE(bar);
        EXPECT_TRUE(bar->isVisibleTo(window.get()));
        // The bar counts in thousandths and cuts the rest off: 12.3 / 45.6 = 0.2697, shown as 269
        // and not 270.
        EXPECT_EQ(bar->value(), 269);
    }
    EXPECT_EQ(portal->statusText(), QStringLiteral("正在下载助手新版 2.4.0…"));

    portal->setHelperUpdate("downloading", "2.4.0", "助手新版 2.4.0 · 已下载 40.0 / 45.6 MB");
    EXPECT_EQ(portal->helperSettingsBar->value(), 877) << "the same bar, moved on";
    portal->navigate("manage");
    portal->navigate("settings");
    EXPECT_EQ(portal->helperSettingsBar->value(), 877) << "a page built during the download shows it";

    // The phase is still "downloading" here; the bar goes because the text no longer holds
    // amounts.
    portal->setHelperUpdate("downloading", "2.4.0", "助手新版 2.4.0 · 正在校验应用…");
    EXPECT_FALSE(portal->helperBar->isVisibleTo(window.get()));
    portal->setHelperUpdate("ready", "2.4.0", "新版 2.4.0 已准备，可立即升级或留待后台自动应用。");
    EXPECT_FALSE(portal->helperSettingsBar->isVisibleTo(window.get()));
    EXPECT_EQ(portal->statusText(), QStringLiteral("助手新版 2.4.0 已就绪"));
}

struct Message {
    const char* text;
    std::optional<double> fraction;
};

TEST(DownloadedFraction, ReadsOnlyADownloadsText) {
    // The fourth text holds amounts after "已保留", not "已下载", so a failed download gives no
    // fraction. A total of 0.0 gives none either, which avoids a division by zero.
    const Message messages[] = {
        {"助手新版 2.4.0 · 已下载 12.3 / 45.6 MB", 12.3 / 45.6},
        {"助手新版 2.4.0 · 已下载 0.0 / 45.6 MB", 0.0},
        {"助手新版 2.4.0 · 正在校验更新包…", std::nullopt},
        {"助手新版 2.4.0未完成。原版本已保留。网络不畅，请稍后重试。已保留 12.3 / 45.6 MB，重试将继续下载。",
         std::nullopt},
        {"助手新版 2.4.0 · 已下载 1.0 / 0.0 MB", std::nullopt},
        {"助手新版 2.4.0 · 已下载 abc / 45.6 MB", std::nullopt},
        {"助手新版 2.4.0 · 已下载 12.3 / 45.6 GB", std::nullopt},
    };
    for (const Message& message : messages) {
        const std::optional<double> read = downloadedFraction(message.text);
        // Stops on a mismatch, so that the expected fraction is not dereferenced when it is empty.
        ASSERT_EQ(read.has_value(), message.fraction.has_value()) << message.text;
        if (read) {
            EXPECT_NEAR(*read, *message.fraction, 1e-9) << message.text;
        }
    }
}

}  // namespace
}  // namespace ovra
