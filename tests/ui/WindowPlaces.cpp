/*
 * Holds a table of named recipes, each of which drives a world's window to one page or sheet by
 * calling the portal and clicking buttons. A test run takes its parameters from the names, turns
 * each into a test name, and has the matching recipe run on its world. A recipe returns the sheet
 * to look at, or null when the main window itself is the subject. The recipes use the portal at
 * once, so the world's window must have been opened before. They change the world's session,
 * installed files and settings, which is why each wants a fresh one.
 */
#include "tests/ui/WindowPlaces.hpp"

#include <cctype>

#include <QApplication>
#include <QDialog>
#include <QTest>

#include "discovery/Discovery.hpp"

namespace ovra::test {

// Qt's list of top-level widgets includes hidden ones, hence the visibility test. The list has no
// promised order, so with two dialogs visible either may be returned; recipes close one sheet
// before opening the next.
QWidget* openSheet() {
    for (QWidget* candidate : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog*>(candidate) && candidate->isVisible()) return candidate;
    return nullptr;
}

namespace {

// Sign-in comes first because the history belongs to the account; idle() then lets the load end
// before a recipe picks a row.
void openWorks(UiWorld& world) {
    world.signIn();
    world.portal->navigate("history");
    world.portal->loadHistory(true);
    world.idle();
}

void openWallet(UiWorld& world) {
    world.signIn();
    world.portal->navigate("wallet");
    world.portal->loadBilling();
    world.idle();
}

// The sheet that opened, once the operations it started have ended.
QWidget* settledSheet(UiWorld& world) {
    // Waiting for the sheet first matters: idle() alone could return before the sheet has started
    // its own loading. The sheet is looked up again at the end, so the result is null if none came
    // or it has closed meanwhile.
    waitUntil([] { return openSheet() != nullptr; });
    world.idle();
    return openSheet();
}

// The modern card installing a newer release, its download held at 42 %.
QWidget* installing(UiWorld& world) {
    // One fraction gives the request two stops: after its feed and at 0.42. allow(1) below passes
    // the first, which leaves the download held at the second.
    world.offerRelease("modern", "1.1.0", {0.42});
    world.signIn();
    world.portal->navigate("manage");
    world.portal->refreshHosts(false);
    world.idle();
    for (const HostRow& row : world.portal->hostRows)
        if (row.branch == "modern") world.portal->installPlugin(row);
    world.transport->allow(1);
    // The bar counts in thousandths, so 0.42 shows as 420. There is no idle() after this, since
    // the held download keeps the operation running.
    waitUntil([&] { return world.portal->installBar && world.portal->installBar->value() == 420; });
    return nullptr;
}

// The modern plug-in with a changed file and the compatibility panel shadowed by a higher system-wide copy.
QWidget* findings(UiWorld& world) {
    // The file change needs the plug-in installed first, and the refresh comes last so that the
    // cards are built from the finished state on disk. The planted 2.0.0 outranks the shipped
    // 1.0.0.
    world.installShipped("modern");
    world.changePluginFile("modern");
    world.installShipped("compatibility");
    world.plantSystemPanel("2.0.0");
    world.portal->refreshHosts(false);
    world.idle();
    return nullptr;
}

// The modern card's "⋯" menu open over the page.
QWidget* cardMenu(UiWorld& world) {
    world.installShipped("modern");
    world.portal->refreshHosts(false);
    world.idle();
    for (QAbstractButton* more : world.window->findChildren<QAbstractButton*>())
        if (more->text() == QStringLiteral("⋯")) {
            UiWorld::press(more);
            break;
        }
    // The menu is a popup, not a QDialog, so openSheet() would not find it. After five seconds
    // without one the result is null.
    waitUntil([] { return QApplication::activePopupWidget() != nullptr; }, std::chrono::seconds(5));
    return QApplication::activePopupWidget();
}

}  // namespace

// Every page and sheet; a page drawn elsewhere (the installer screen of the application) adds its entry here.
std::vector<WindowPlace> windowPlaces() {
    // An entry is either an inline recipe or one of the functions above. Entries share nothing, so
    // each signs in and loads what its own page needs.
    return {
        {"manager",
         [](UiWorld& world) -> QWidget* {
             world.portal->refreshHosts(false);
             world.idle();
             return nullptr;
         }},
        {"manager-installing", installing},
        {"manager-findings", findings},
        {"manager-menu", cardMenu},
        {"manager-install-message",
         [](UiWorld& world) -> QWidget* {
             world.signIn();
             world.portal->navigate("manage");
             world.portal->refreshHosts(false);
             world.idle();
             RunningPhotoshop running(world.photoshopOf("modern"));
             // The install must not start before discovery sees the process, or it would go ahead
             // instead of showing its message.
             waitUntil([] { return photoshopRunning(); });
             for (const HostRow& row : world.portal->hostRows)
                 if (row.branch == "modern") world.portal->installPlugin(row);
             return nullptr;
         }},
        {"sign-in",
         [](UiWorld& world) -> QWidget* {
             world.portal->navigate("login");
             world.showCaptcha();
             UiWorld::type(world.portal->emailField, world.service.email());
             UiWorld::type(world.portal->passwordField, "password");
             return nullptr;
         }},
        {"account",
         [](UiWorld& world) -> QWidget* {
             world.signIn();
             world.portal->navigate("login");
             return nullptr;
         }},
        {"settings",
         [](UiWorld& world) -> QWidget* {
             world.portal->navigate("settings");
             world.portal->setHelperUpdate("ready", "2.4.0", "新版助手 2.4.0 已下载并校验，可立即升级。");
             return nullptr;
         }},
        {"settings-automatic-off",
         [](UiWorld& world) -> QWidget* {
             // Saved before the page is opened, so that the setting is already in place when the
             // page is shown.
             platform::Defaults(world.portal->setup.settingsSuite).save("helperAutomatic", false);
             world.portal->navigate("settings");
             return nullptr;
         }},
        {"settings-downloading",
         [](UiWorld& world) -> QWidget* {
             world.portal->navigate("settings");
             world.portal->setHelperUpdate("downloading", "2.4.0", "助手新版 2.4.0 · 已下载 12.3 / 45.6 MB");
             return nullptr;
         }},
        {"support",
         [](UiWorld& world) -> QWidget* {
             world.portal->showSupport();
             waitUntil([] { return openSheet() != nullptr; });
             return openSheet();
         }},
        {"works",
         [](UiWorld& world) -> QWidget* {
             openWorks(world);
             return nullptr;
         }},
        {"works-filtered-empty",
         [](UiWorld& world) -> QWidget* {
             openWorks(world);
             world.portal->search->setText(QStringLiteral("灯塔"));
             // Index and handler go together: the handler is run by hand once the search text and
             // the index are both set, so it works with the final values.
             world.portal->filter->setCurrentIndex(2);
             world.portal->filter->handler();
             return nullptr;
         }},
        {"work-image",
         [](UiWorld& world) -> QWidget* {
             openWorks(world);
             world.portal->recordClicked(4);
             return settledSheet(world);
         }},
        {"work-psd",
         [](UiWorld& world) -> QWidget* {
             openWorks(world);
             world.portal->recordClicked(6);
             return settledSheet(world);
         }},
        {"recharge",
         [](UiWorld& world) -> QWidget* {
             openWallet(world);
             return nullptr;
         }},
        {"recharge-pending",
         [](UiWorld& world) -> QWidget* {
             openWallet(world);
             world.click(QStringLiteral("微信充值"));
             world.idle();
             // The sheet is closed and billing loaded again, so that the page itself, not the
             // sheet, shows the order just made.
             if (QWidget* payment = settledSheet(world)) payment->close();
             world.portal->loadBilling();
             world.idle();
             return nullptr;
         }},
        {"payment",
         [](UiWorld& world) -> QWidget* {
             openWallet(world);
             world.click(QStringLiteral("微信充值"));
             QWidget* payment = settledSheet(world);
             QTest::qWait(500);  // the payment code is drawn off the main thread
             return payment;
         }},
        {"orders",
         [](UiWorld& world) -> QWidget* {
             openWallet(world);
             world.click(QStringLiteral("微信充值"));
             // The payment sheet has to go first; otherwise settledSheet() below could find it and
             // return it in place of the orders sheet.
             if (QWidget* payment = settledSheet(world)) payment->close();
             world.portal->loadBilling();
             world.idle();
             world.click(QStringLiteral("充值订单 / 查询结果"));
             return settledSheet(world);
         }},
    };
}

// An unknown name runs nothing and returns null, the same result as a place on the main window, so
// names should come from windowPlaceNames().
QWidget* bringTo(UiWorld& world, const std::string& name) {
    QWidget* sheet = nullptr;
    for (const WindowPlace& place : windowPlaces())
        if (place.name == name) sheet = place.prepare(world);
    return sheet;
}

std::vector<std::string> windowPlaceNames() {
    std::vector<std::string> names;
    for (const WindowPlace& place : windowPlaces()) names.push_back(place.name);
    return names;
}

// GoogleTest accepts only letters, digits and underscores here, so "works-filtered-empty" becomes
// "works_filtered_empty". Names must stay distinct after this replacement. The cast is needed
// because isalnum is undefined for negative char values.
std::string placeTestName(const testing::TestParamInfo<std::string>& place) {
    std::string name;
    for (char c : place.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

}  // namespace ovra::test
