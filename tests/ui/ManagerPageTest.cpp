/*
 * Presses the buttons and menu entries of the manage page's Photoshop cards and checks the outcome
 * on the card, in the footer and in the plugin folder. The fixture opens the window and runs one
 * detection before each test, which gives two cards, "modern" (Adobe Photoshop 2025) and
 * "compatibility" (2022). A press starts work that can outlast it, so the tests read `busy` and
 * the footer right after the press and then wait for the work to end before they look at files.
 * Widgets are found by their text, and mostly looked up afresh after work has ended. A test that
 * changes files on disk must detect again or run a check before its card can tell of it.
 */
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <QApplication>
#include <QMenu>
#include <QPaintEvent>
#include <QScrollArea>
#include <QTest>

#include "Core/AssistantError.hpp"
#include "discovery/Discovery.hpp"
#include "tests/support/Bundles.hpp"
#include "tests/support/PluginFixture.hpp"
#include "tests/ui/UiTesting.hpp"
#include "updates/BackgroundUpdates.hpp"

namespace ovra {
namespace {

using test::waitUntil;

namespace fs = std::filesystem;

class ManagerPage : public test::WindowTest {
  public:
    void SetUp() override {
        // The window has to exist before detect(), which works through `portal`. A fatal failure
        // in either call is recorded during SetUp, so googletest skips the test body.
        open();
        detect();
    }

    void detect() {
        // Detection runs on after the call returns, hence the wait for idle(). The ASSERT leaves
        // only this helper: when a test body calls detect(), that body carries on after a failure.
        portal->refreshHosts(false);
        ASSERT_TRUE(idle());
    }
    // The card of the Photoshop named `name`.
    QWidget* card(const std::string& name) const {
        // The card is taken to be the direct parent of the label whose whole text is the name, so
        // a layout that wraps the name label in another widget would break every lookup here.
        // Returns null when no label matches.
        for (QLabel* candidate : portal->body->findChildren<QLabel*>())
            if (candidate->text() == QString::fromStdString(name)) return candidate->parentWidget();
        return nullptr;
    }
    // Counts the card's buttons from 0 in the order findChildren() gives them: the tests use 0 for
    // installing and 1 for opening Photoshop. A missing card or an index past the end gives null.
    ActionButton* cardButton(const std::string& name, int index) const {
        QWidget* found = card(name);
        if (!found) return nullptr;
        const auto buttons = found->findChildren<ActionButton*>();
        return index < buttons.size() ? buttons[index] : nullptr;
    }
    // Takes in hidden labels too, since findChildren() does not look at visibility. A missing card
    // gives an empty list.
    QStringList cardTexts(const std::string& name) const {
        QStringList texts;
        if (QWidget* found = card(name))
            for (QLabel* part : found->findChildren<QLabel*>()) texts << part->text();
        return texts;
    }
    // The tests take an empty string to mean that no whole plugin is in the "modern" folder.
    std::string installed() const { return test::wholePluginVersion(pluginFolder("modern")); }
    // The card's button titled `title`, shown or not.
    ActionButton* cardButtonTitled(const std::string& name, const QString& title) const {
        // The download test needs hidden buttons to be found as well: it fetches the "⋯" button
        // and then asks whether it is out of view.
        if (QWidget* found = card(name))
            for (ActionButton* candidate : found->findChildren<ActionButton*>())
                if (candidate->text() == title) return candidate;
        return nullptr;
    }
    // The card's "⋯" menu, opened as a user would.
    QMenu* openCardMenu(const std::string& name) {
        ActionButton* more = cardButtonTitled(name, QStringLiteral("⋯"));
        if (!more) return nullptr;
        press(more);
        // The result of the wait is not looked at: if no menu comes up within five seconds, the
        // cast below gives null, and the callers test for that.
        waitUntil([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; },
                  std::chrono::seconds(5));
        return qobject_cast<QMenu*>(QApplication::activePopupWidget());
    }
    // Picks the entry `title` of the card's menu.
    bool choose(const std::string& name, const QString& title) {
        QMenu* menu = openCardMenu(name);
        if (!menu) return false;
        // A disabled entry counts as not found, so choose() returns false for it just as for an
        // unknown title.
        for (QAction* entry : menu->actions())
            if (entry->text() == title && entry->isEnabled()) {
                // The pop-up is closed first so that it is no longer open while the action runs.
                // trigger() then calls the handler directly, which lets tests read `busy`, the
                // footer or the recorded dialogs as soon as choose() returns.
                menu->close();
                entry->trigger();
                return true;
            }
        // openCardMenu() takes whatever pop-up is active, so a menu left open here could be
        // mistaken for the next one.
        menu->close();
        return false;
    }
    bool detected() {
        // Both conditions are needed, because the footer alone may still hold the text of an
        // earlier detection. The text names two versions, so this fits only tests that keep both
        // Photoshops.
        return waitUntil(
            [&] { return !portal->busy && footer() == QStringLiteral("已检测 2 个 Photoshop 版本"); });
    }

    const std::string modern = "Adobe Photoshop 2025";
    // This text and the next differ only in 正常 ("normally"). QStringList::contains() compares
    // whole strings, so a card showing one does not pass for showing the other.
    const QString defaultWarning = QStringLiteral("请先保存文档并退出 Photoshop，再安装或更新。");
    const QString runningWarning = QStringLiteral("请先保存文档并正常退出 Photoshop，再安装或更新。");
};

TEST_F(ManagerPage, SignedOutTheCardOffersSignInFirst) {
    EXPECT_EQ(footer(), QStringLiteral("已检测 2 个 Photoshop 版本"));
    // Without an account the card's first button stays enabled and primary, but its title and its
    // effect are those of signing in.
    ActionButton* install = cardButton(modern, 0);
    ASSERT_TRUE(install);
    EXPECT_EQ(install->text(), QStringLiteral("登录后安装"));
    EXPECT_TRUE(install->primary());
    EXPECT_TRUE(install->isEnabled());
    EXPECT_TRUE(cardTexts(modern).contains(QStringLiteral("尚未安装 Ovra")));
    EXPECT_TRUE(cardTexts(modern).contains(defaultWarning));
    EXPECT_TRUE(cardTexts(modern).contains(QStringLiteral("Photoshop 25.1.0")));

    // The press only switches to the login page and says why; the empty version below shows that
    // nothing was installed on the way.
    press(install);
    EXPECT_EQ(portal->page, "login");
    EXPECT_TRUE(portal->loginSubmit);
    EXPECT_EQ(footer(), QStringLiteral("登录 Ovra 助手后才能安装 Photoshop 插件。"));
    EXPECT_EQ(installed(), "");
}

TEST_F(ManagerPage, InstallingFromACardPutsThePluginInPlaceAndTheCardFollows) {
    // Signing in leads away from the manage page or leaves its cards as they were, so the test
    // navigates there before it looks for the button.
    ASSERT_TRUE(signIn());
    portal->navigate("manage");
    ActionButton* install = cardButton(modern, 0);
    ASSERT_TRUE(install);
    EXPECT_EQ(install->text(), QStringLiteral("安装"));
    press(install);
    // The press returns while the install is still going on, so the busy state and its footer text
    // can be seen here without waiting.
    EXPECT_TRUE(portal->busy);
    EXPECT_EQ(footer(), QStringLiteral("正在安装已验证的 Ovra 插件…"));
    ASSERT_TRUE(
        waitUntil([&] { return footer() == QStringLiteral("已检测 2 个 Photoshop 版本") && !portal->busy; }));

    EXPECT_EQ(installed(), "1.0.0");
    EXPECT_TRUE(cardTexts(modern).contains(QStringLiteral("Ovra 1.0.0 · 已安装")));
    // Looked up again rather than reusing `install`, because the detection that follows an install
    // may have replaced the card's widgets.
    ActionButton* done = cardButton(modern, 0);
    EXPECT_EQ(done->text(), QStringLiteral("已安装"));
    EXPECT_FALSE(done->isEnabled());
    EXPECT_FALSE(done->primary());
    EXPECT_TRUE(privilegedRuns.empty()) << "the folder was writable already";
}

// Where the window repaints: every paint event's region, in the window's coordinates.
class PaintWatch : public QObject {
  public:
    // A filter on the application sees the events of every widget, so child widgets need no
    // filters of their own. It is in place exactly as long as this object lives, which lets a test
    // limit the watch with a block.
    explicit PaintWatch(QWidget& window) : window_(window) { qApp->installEventFilter(this); }
    ~PaintWatch() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        // A paint region is in the coordinates of the widget painted, so it is moved by that
        // widget's place in the window. For example, a 200 by 6 paint at (0, 0) of a widget at
        // (40, 300) is kept as 200 by 6 at (40, 300). Paints in other top-level windows, such as
        // menus, are left out.
        if (event->type() == QEvent::Paint && widget && widget->window() == &window_)
            painted.push_back(static_cast<QPaintEvent*>(event)->region().boundingRect().translated(
                widget->mapTo(&window_, QPoint(0, 0))));
        // Returning true would swallow the event, and the widgets under watch would no longer be
        // drawn.
        return false;
    }

    std::vector<QRect> painted;

  private:
    QWidget& window_;
};

// A card that installs a newer release downloads it first: a busy bar while the service is asked, the
// fraction while the package arrives, each report repainting the bar alone, then the release in place and the
// bar gone.
TEST_F(ManagerPage, ACardShowsItsDownloadOnABarAndEachReportRepaintsOnlyTheBar) {
    // The two fractions are the progress reports to come. The test lets the transport go on three
    // times: to 0.25, to 0.5, and to the end.
    offerRelease("modern", "1.1.0", {0.25, 0.5});
    ASSERT_TRUE(signIn());
    portal->navigate("manage");
    press(cardButton(modern, 0));
    ASSERT_TRUE(portal->installBar);
    // In Qt a progress bar whose minimum and maximum are both 0 shows a busy indicator instead of
    // a fraction.
    EXPECT_EQ(portal->installBar->maximum(), 0) << "busy while the service is asked";
    EXPECT_TRUE(cardTexts(modern).contains(QStringLiteral("正在安装插件…")));
    EXPECT_EQ(portal->statusText(), QStringLiteral("正在安装插件…"));
    EXPECT_FALSE(cardButtonTitled(modern, QStringLiteral("⋯"))->isVisibleTo(window.get()))
        << "the bar's place";
    // Waits until the download has got to the transport, so that the first allow() below meets a
    // request that is already there.
    ASSERT_TRUE(waitUntil([&] { return transport->reached() == 1; }));

    transport->allow(1);
    // The bar counts in thousandths: the report of 0.25 becomes 250 of 1000, and the next one,
    // 0.5, becomes 500.
    ASSERT_TRUE(waitUntil(
        [&] { return portal->installBar->maximum() == 1000 && portal->installBar->value() == 250; }));
    EXPECT_TRUE(cardTexts(modern).contains(QStringLiteral("正在下载插件…")));
    EXPECT_EQ(portal->installBar->accessibleName(), QStringLiteral("插件安装进度"));
    QTest::qWait(100);  // what the first report changed has been drawn

    // Taken before the second report and in window coordinates, the same ones PaintWatch records
    // in.
    const QRect bar(portal->installBar->mapTo(window.get(), QPoint(0, 0)), portal->installBar->size());
    {
        // The watch starts only after the first report has been drawn, because that report also
        // changes the label and the bar's range and so may paint outside the bar.
        PaintWatch watch(*window);
        transport->allow(1);
        // Waiting for at least one recorded paint keeps the loop below from passing over an empty
        // list.
        ASSERT_TRUE(waitUntil([&] { return portal->installBar->value() == 500 && !watch.painted.empty(); }));
        // Gives repaints that come late, such as those of a layout change, time to be recorded as
        // well.
        QTest::qWait(100);
        for (const QRect& region : watch.painted)
            EXPECT_TRUE(bar.contains(region)) << "painted beyond the bar";
    }

    transport->allow(1);
    ASSERT_TRUE(
        waitUntil([&] { return !portal->busy && footer() == QStringLiteral("已检测 2 个 Photoshop 版本"); }));
    EXPECT_EQ(installed(), "1.1.0");
    EXPECT_TRUE(cardTexts(modern).contains(QStringLiteral("Ovra 1.1.0 · 已安装")));
    // Once the install is over the bar may be gone or merely hidden; either is accepted.
    EXPECT_FALSE(portal->installBar && portal->installBar->isVisibleTo(window.get()));
    EXPECT_EQ(portal->statusText(), QStringLiteral("Ovra 插件助手"));
}

TEST_F(ManagerPage, InstallingWhilePhotoshopRunsLeavesTheMessageOnItsCardUntilAnInstallSucceeds) {
    ASSERT_TRUE(signIn());
    portal->navigate("manage");
    {
        // Photoshop counts as running only inside this block, and the waits on photoshopRunning()
        // before the press and after the block cover the delay until the system shows the change.
        test::RunningPhotoshop running(photoshopOf("modern"));
        ASSERT_TRUE(waitUntil([] { return photoshopRunning(); }));
        press(cardButton(modern, 0));
        // The refusal comes within the press itself: no work starts, so there is nothing to wait
        // for before the checks.
        EXPECT_FALSE(portal->busy);
        EXPECT_EQ(footer(), runningWarning);
        EXPECT_TRUE(cardTexts(modern).contains(runningWarning));
        EXPECT_FALSE(cardTexts("Adobe Photoshop 2022").contains(runningWarning)) << "only that card";
        EXPECT_EQ(installed(), "");

        // Leaving the page and coming back shows that the message is kept outside the card's
        // widgets.
        portal->navigate("settings");
        portal->navigate("manage");
        EXPECT_TRUE(cardTexts(modern).contains(runningWarning)) << "the message outlives the page";
    }
    ASSERT_TRUE(waitUntil([] { return !photoshopRunning(); }));
    press(cardButton(modern, 0));
    // Waits for both the version and the end of the work, since the files can be in place before
    // the card has been brought up to date.
    ASSERT_TRUE(waitUntil([&] { return installed() == "1.0.0" && !portal->busy; }));
    EXPECT_TRUE(cardTexts(modern).contains(defaultWarning));
    EXPECT_FALSE(cardTexts(modern).contains(runningWarning));
}

TEST_F(ManagerPage, AFolderThatCannotBePreparedEndsAsTheCardsMessage) {
    ASSERT_TRUE(signIn());
    portal->navigate("manage");
    // With the folder's parent gone the install cannot simply write into place and has to go
    // through the privileged runner, which the fixture records in `privilegedRuns`.
    fs::remove_all(pluginFolder("modern").parent_path());
    press(cardButton(modern, 0));
    ASSERT_TRUE(idle());
    ASSERT_EQ(privilegedRuns.size(), 1u) << "the administrator was asked through the window's runner";
    // The wording is left open. What counts is that the footer, the card and the stored notice all
    // carry the same text, with the notice filed under the path of that Photoshop.
    EXPECT_FALSE(footer().isEmpty());
    EXPECT_TRUE(cardTexts(modern).contains(footer()));
    EXPECT_EQ(portal->installNotices.at(photoshopOf("modern").path), footer().toStdString());
    EXPECT_EQ(installed(), "");
}

TEST_F(ManagerPage, WithoutRowsThePageSaysSoInOneRowOfHeight) {
    // Removes both Photoshops the fixture set up. The page shows the result of the last detection,
    // so it has to run again before the count drops to 0.
    fs::remove_all(home.path() / "Applications");
    detect();
    EXPECT_EQ(footer(), QStringLiteral("已检测 0 个 Photoshop 版本"));
    EXPECT_TRUE(showsLabel(QStringLiteral("正在检测或未找到 Photoshop，可手动选择安装位置。")));
    auto* scroll = portal->body->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->widget()->minimumHeight(), 166);
}

TEST_F(ManagerPage, ChoosingPhotoshopByHandStoresItsPathOnce) {
    const fs::path elsewhere = home.path() / "Elsewhere/Adobe Photoshop 2024.app";
    test::makePhotoshop(elsewhere, "25.0.0");
    // The answers the file panel will give, one for each click: the same Photoshop twice.
    dialogs.applications = {elsewhere.string(), elsewhere.string()};
    ASSERT_TRUE(click(QStringLiteral("手动选择 Photoshop")));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(click(QStringLiteral("手动选择 Photoshop")));
    ASSERT_TRUE(idle());
    // A second choice of the same path must not add a second entry, so the stored array has one
    // element, and the count is the fixture's two plus this one.
    EXPECT_EQ(platform::Defaults().value("photoshopPaths"), Json::array({elsewhere.string()}));
    EXPECT_EQ(footer(), QStringLiteral("已检测 3 个 Photoshop 版本"));
    EXPECT_TRUE(card("Adobe Photoshop 2024"));
}

TEST_F(ManagerPage, ChoosingSomethingElseDoesNothingVisible) {
    test::BundleSpec other;
    other.identifier = "com.example.Preview";
    const fs::path preview = test::makeBundle(home.path() / "Elsewhere/Preview.app", other);
    dialogs.applications = {preview.string(), std::nullopt};
    const QString before = footer();
    // `epoch` is compared to tell an untouched page from one that was rebuilt with the same
    // contents, which the footer text could not show.
    const std::int64_t epoch = portal->epoch;
    for (int i = 0; i < 2; ++i) {  // a bundle that is no Photoshop, then a cancelled panel
        ASSERT_TRUE(click(QStringLiteral("手动选择 Photoshop")));
        EXPECT_FALSE(portal->busy);
        EXPECT_EQ(footer(), before);
        EXPECT_EQ(portal->epoch, epoch) << "the page was not rebuilt";
    }
    // Shows that both clicks really opened the panel, so that the unchanged page is the outcome of
    // the answers and not of clicks that went nowhere.
    EXPECT_EQ(dialogs.applicationPanels, 2);
    EXPECT_TRUE(dialogs.alerts.empty());
    EXPECT_TRUE(platform::Defaults().value("photoshopPaths").is_null());
}

TEST_F(ManagerPage, OpenPhotoshopHandsTheBundleToTheSystem) {
    // The button after the install button opens Photoshop; the vector comparison also demands that
    // it does so exactly once.
    press(cardButton(modern, 1));
    EXPECT_EQ(dialogs.openedApplications, std::vector<std::string>{photoshopOf("modern").path});
}

// Every file of a folder with its bytes: two equal maps are two equal trees.
std::map<std::string, std::string> filesOf(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // Only regular files make an entry. Keys are paths relative to the folder, so maps taken from
    // folders in different places can be compared.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
            std::ostringstream bytes;
            // Copies the bytes unchanged in binary mode. For an empty file nothing is inserted,
            // and the entry keeps an empty string, so the file still counts.
            bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
            files[entry.path().lexically_relative(folder).string()] = bytes.str();
        }
    return files;
}

TEST_F(ManagerPage, AChangedFileShowsOnItsCardAndItsRepairPutsEveryByteBack) {
    installShipped("modern");
    // Taken before the file is changed; the repair is later measured against this map, so a
    // missing, extra or differing file would each make it fail.
    const auto intact = filesOf(pluginFolder("modern"));
    changePluginFile("modern");
    detect();
    const QString changed = QStringLiteral("插件文件与安装时不符：改动 1 个；修复可还原");
    EXPECT_TRUE(cardTexts(modern).contains(changed));
    EXPECT_TRUE(cardTexts(modern).contains(defaultWarning)) << "the notice keeps its first line";
    EXPECT_FALSE(cardTexts("Adobe Photoshop 2022").contains(changed));
    EXPECT_FALSE(cardButtonTitled("Adobe Photoshop 2022", QStringLiteral("修复")));

    // A long install message keeps one line above the finding, whole in its tool tip.
    const QString longNotice = QString(80, QChar(0x957F)) + QStringLiteral("。");
    // Put straight into the stored notices, without an install; navigating to the page builds the
    // card from them.
    portal->installNotices[photoshopOf("modern").path] = longNotice.toStdString();
    portal->navigate("manage");
    QLabel* notice = nullptr;
    // The label's own text is cut short, so it cannot be found by the full message; the tool tip
    // still holds it whole.
    for (QLabel* candidate : card(modern)->findChildren<QLabel*>())
        if (test::shownToolTip(candidate) == longNotice) notice = candidate;
    ASSERT_TRUE(notice);
    // U+2026 is the ellipsis that marks the cut. The next check measures the shortened text in the
    // label's own font to show that it fits on one line.
    EXPECT_TRUE(notice->text().endsWith(QChar(0x2026)));
    EXPECT_LE(notice->fontMetrics().horizontalAdvance(notice->text()), notice->width());
    EXPECT_TRUE(cardTexts(modern).contains(changed));

    ActionButton* repair = cardButtonTitled(modern, QStringLiteral("修复"));
    ASSERT_TRUE(repair);
    // The button's description repeats the finding, so a screen reader says what would be
    // repaired.
    EXPECT_EQ(repair->accessibleDescription(), changed);
    press(repair);
    EXPECT_TRUE(portal->busy);
    EXPECT_EQ(footer(), QStringLiteral("正在修复插件…"));
    EXPECT_FALSE(cardButtonTitled(modern, QStringLiteral("⋯"))->isEnabled())
        << "the controls wait for the work";
    ASSERT_TRUE(detected());
    EXPECT_EQ(filesOf(pluginFolder("modern")), intact);
    EXPECT_TRUE(cardTexts(modern).contains(defaultWarning)) << "a repair ends the install message";
    EXPECT_FALSE(cardTexts(modern).contains(changed));
    EXPECT_FALSE(cardButtonTitled(modern, QStringLiteral("修复")));
    EXPECT_TRUE(cardButtonTitled(modern, QStringLiteral("⋯"))->isEnabled());
}

// What an interrupted install left is said, but with nothing installed only the card's install (signed in)
// clears it: a repair there would install without the account.
TEST_F(ManagerPage, LeftoversBesideNoPluginAreSaidWithoutARepair) {
    // The folder lies beside the place of the plugin, not inside it, so the plugin still counts as
    // not installed.
    const fs::path leftover = pluginFolder("modern").parent_path() / "~Ovra-stage-interrupted";
    fs::create_directories(leftover);
    std::ofstream(leftover / "index.js") << "half of a plug-in";
    detect();
    // filter() matches parts of a text, so the finding may share its label with other words, but
    // exactly one label may hold it.
    EXPECT_EQ(cardTexts(modern).filter(QStringLiteral("中断的安装留下 1 个残留文件夹")).size(), 1)
        << cardTexts(modern).join(QChar('|')).toStdString();
    EXPECT_FALSE(cardButtonTitled(modern, QStringLiteral("修复")));
    EXPECT_TRUE(cardButtonTitled(modern, QStringLiteral("⋯")));
}

// The host loads the higher of two copies of the panel: a higher one in the system-wide folder makes the
// user's updates seem to do nothing, a lower one changes nothing.
TEST_F(ManagerPage, AHigherSystemPanelIsSaidOnItsCardAndShownWhereItIs) {
    const std::string compatibility = "Adobe Photoshop 2022";
    installShipped("compatibility");
    // The lower case comes first: 0.9.0 must leave the card without a button or a message, then
    // 2.0.0 in the same role must bring both.
    plantSystemPanel("0.9.0");
    detect();
    EXPECT_FALSE(cardButtonTitled(compatibility, QStringLiteral("显示位置")));
    // Looks for the bare word for "shadow", so that no other wording of the message slips through
    // either.
    EXPECT_EQ(cardTexts(compatibility).filter(QStringLiteral("遮蔽")).size(), 0);

    const fs::path shadowing = plantSystemPanel("2.0.0");
    detect();
    const QStringList lines = cardTexts(compatibility).filter(QStringLiteral("遮蔽了此副本"));
    ASSERT_EQ(lines.size(), 1) << cardTexts(compatibility).join(QChar('|')).toStdString();
    EXPECT_TRUE(lines.front().contains(QStringLiteral("2.0.0")));
    EXPECT_TRUE(cardTexts(modern).filter(QStringLiteral("遮蔽")).isEmpty());
    ActionButton* show = cardButtonTitled(compatibility, QStringLiteral("显示位置"));
    ASSERT_TRUE(show);
    press(show);
    // The path shown is that of the system-wide copy, not of the plugin folder that belongs to the
    // card.
    EXPECT_EQ(dialogs.revealed, std::vector<std::string>{shadowing.string()});
}

TEST_F(ManagerPage, TheCardMenuVerifiesShowsAndRemovesThePlugin) {
    const QStringList entries = {QStringLiteral("校验插件文件"), QStringLiteral("修复"),
                                 QStringLiteral("移除"), QStringLiteral("在文件夹中显示")};
    QMenu* menu = openCardMenu(modern);
    ASSERT_TRUE(menu);
    QStringList titles;
    for (QAction* entry : menu->actions()) {
        titles << entry->text();
        // The entries are listed even when they cannot be used, so the menu keeps the same four in
        // the same order whatever the state of the card.
        EXPECT_FALSE(entry->isEnabled()) << "nothing installed yet: " << entry->text().toStdString();
    }
    EXPECT_EQ(titles, entries);
    // Closed before the page changes, and so that the next openCardMenu() does not pick up this
    // one.
    menu->close();

    installShipped("modern");
    detect();
    ASSERT_TRUE(choose(modern, QStringLiteral("校验插件文件")));
    EXPECT_TRUE(portal->busy);
    EXPECT_EQ(footer(), QStringLiteral("正在校验插件文件…"));
    ASSERT_TRUE(waitUntil([&] { return !portal->busy; }));
    EXPECT_EQ(footer(), QStringLiteral("插件文件完好，与安装时一致。"));
    changePluginFile("modern");
    // There is no detect() after the change, so the new finding can come only from the check
    // chosen here.
    ASSERT_TRUE(choose(modern, QStringLiteral("校验插件文件")));
    ASSERT_TRUE(waitUntil([&] { return !portal->busy; }));
    EXPECT_EQ(footer(), QStringLiteral("插件文件与安装时不符：改动 1 个；修复可还原"));
    EXPECT_TRUE(cardTexts(modern).contains(footer())) << "the card follows the check";

    ASSERT_TRUE(choose(modern, QStringLiteral("在文件夹中显示")));
    EXPECT_EQ(dialogs.revealed, std::vector<std::string>{pluginFolder("modern").string()});

    // First the user backs out: the question must have been asked exactly once, and neither the
    // work nor the folder may be touched.
    dialogs.confirmed = false;
    ASSERT_TRUE(choose(modern, QStringLiteral("移除")));
    EXPECT_FALSE(portal->busy);
    EXPECT_EQ(dialogs.confirmations, std::vector<std::string>{"从 Adobe Photoshop 2025 移除 Ovra 插件？"});
    EXPECT_TRUE(fs::exists(pluginFolder("modern")));

    dialogs.confirmed = true;
    ASSERT_TRUE(choose(modern, QStringLiteral("移除")));
    EXPECT_EQ(footer(), QStringLiteral("正在移除插件…"));
    ASSERT_TRUE(detected());
    EXPECT_FALSE(fs::exists(pluginFolder("modern")));
    EXPECT_TRUE(cardTexts(modern).contains(QStringLiteral("尚未安装 Ovra")));
    // The finding of the earlier check begins with these words; with the plugin gone, it must not
    // stay on the card.
    EXPECT_TRUE(cardTexts(modern).filter(QStringLiteral("插件文件")).isEmpty());
}

struct StoredSetting {
    // Becomes the ending of the test's name, so it must be unique and made of letters and digits,
    // as googletest requires.
    const char* name;
    // A null value stands for a setting that was never stored.
    Json stored;
};

class AutomaticBox : public ManagerPage, public testing::WithParamInterface<StoredSetting> {};

// The box and the background pass read the setting through one function: the box is on exactly when the
// pass would install.
TEST_P(AutomaticBox, ShowsWhatTheBackgroundPassWillDo) {
    platform::Defaults settings;
    // Stored before the page is opened, so that the box is built from this value.
    settings.set("automaticUpdates", GetParam().stored);
    portal->navigate("manage");
    auto* box =
        qobject_cast<QCheckBox*>(button(QStringLiteral("插件自动更新：后台检查，Photoshop 退出后安装")));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->isChecked(), automaticUpdatesOn(settings));
    // Only the boolean true or no value at all turns the box on. The text "true" and the number 1
    // are not booleans, so both leave it off, as false does.
    EXPECT_EQ(box->isChecked(), GetParam().stored.is_null() || GetParam().stored == true);
}

INSTANTIATE_TEST_SUITE_P(Values, AutomaticBox,
                         testing::Values(StoredSetting{"True", true}, StoredSetting{"False", false},
                                         StoredSetting{"Absent", Json()}, StoredSetting{"Text", "true"},
                                         StoredSetting{"Number", 1}),
                         [](const testing::TestParamInfo<StoredSetting>& tested) {
                             return tested.param.name;
                         });

TEST_F(ManagerPage, SwitchingAutomaticUpdatesReportsOrPutsTheBoxBack) {
    const QString title = QStringLiteral("插件自动更新：后台检查，Photoshop 退出后安装");
    std::vector<bool> asked;
    bool refuse = true;
    // Takes the place of the real switch. It holds references to locals, so it must not be called
    // after this test has ended. Each request is noted before the refusal, so a refused one is in
    // `asked` too.
    portal->onAutomatic = [&](bool on) {
        asked.push_back(on);
        if (refuse) throw AssistantError("设置未能保存");
    };
    portal->navigate("manage");
    auto* box = qobject_cast<QCheckBox*>(button(title));
    // Nothing is stored in this test, and an absent setting means on, so the box starts checked.
    ASSERT_TRUE(box && box->isChecked());

    press(box);
    EXPECT_TRUE(box->isChecked()) << "a failed switch leaves the box as it was";
    EXPECT_EQ(footer(), QStringLiteral("设置未能保存"));

    refuse = false;
    press(box);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(footer(), QStringLiteral("插件自动更新已关闭"));
    press(box);
    EXPECT_EQ(footer(), QStringLiteral("插件自动更新已开启"));
    // The first false is the refused request. The box went back to on, so the second press asks
    // for off again, and the third asks for on.
    EXPECT_EQ(asked, (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace ovra
