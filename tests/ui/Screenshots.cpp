// Writes a PNG of every page and sheet of the window at the standard size and at the minimum size, so the
// window can be looked at without running it: `ninja screenshots` puts them in build/screenshots.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QTest>

#include "discovery/Discovery.hpp"
#include "tests/ui/UiTesting.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// One picture: how to bring the window there, and which window to grab (the main one when it gives none).
struct Shot {
    std::string name;
    std::function<QWidget*(test::UiWorld&)> prepare;
};

QWidget* openSheet() {
    for (QWidget* candidate : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog*>(candidate) && candidate->isVisible()) return candidate;
    return nullptr;
}

void openWorks(test::UiWorld& world) {
    world.signIn();
    world.portal->navigate("history");
    world.portal->loadHistory(true);
    world.idle();
}

void openWallet(test::UiWorld& world) {
    world.signIn();
    world.portal->navigate("wallet");
    world.portal->loadBilling();
    world.idle();
}

// The sheet that opened, once the operations it started have ended.
QWidget* settledSheet(test::UiWorld& world) {
    test::waitUntil([] { return openSheet() != nullptr; });
    world.idle();
    return openSheet();
}

// Every page and sheet; a page drawn elsewhere (the installer screen of the application) adds its entry here.
std::vector<Shot> shots() {
    return {
        {"manager",
         [](test::UiWorld& world) -> QWidget* {
             world.portal->refreshHosts(false);
             world.idle();
             return nullptr;
         }},
        {"manager-install-message",
         [](test::UiWorld& world) -> QWidget* {
             world.signIn();
             world.portal->navigate("manage");
             world.portal->refreshHosts(false);
             world.idle();
             test::RunningPhotoshop running(world.photoshopOf("modern"));
             test::waitUntil([] { return photoshopRunning(); });
             for (const HostRow& row : world.portal->hostRows)
                 if (row.branch == "modern") world.portal->installPlugin(row);
             return nullptr;
         }},
        {"sign-in",
         [](test::UiWorld& world) -> QWidget* {
             world.portal->navigate("login");
             world.showCaptcha();
             test::UiWorld::type(world.portal->emailField, world.service.email());
             test::UiWorld::type(world.portal->passwordField, "password");
             return nullptr;
         }},
        {"account",
         [](test::UiWorld& world) -> QWidget* {
             world.signIn();
             world.portal->navigate("login");
             return nullptr;
         }},
        {"settings",
         [](test::UiWorld& world) -> QWidget* {
             world.portal->navigate("settings");
             world.portal->setHelperUpdate("ready", "2.4.0", "新版助手 2.4.0 已下载并校验，可立即升级。");
             return nullptr;
         }},
        {"support",
         [](test::UiWorld& world) -> QWidget* {
             world.portal->showSupport();
             test::waitUntil([] { return openSheet() != nullptr; });
             return openSheet();
         }},
        {"works",
         [](test::UiWorld& world) -> QWidget* {
             openWorks(world);
             return nullptr;
         }},
        {"works-filtered-empty",
         [](test::UiWorld& world) -> QWidget* {
             openWorks(world);
             world.portal->search->setText(QStringLiteral("灯塔"));
             world.portal->filter->setCurrentIndex(2);
             world.portal->filter->handler();
             return nullptr;
         }},
        {"work-image",
         [](test::UiWorld& world) -> QWidget* {
             openWorks(world);
             world.portal->recordClicked(4);
             return settledSheet(world);
         }},
        {"work-psd",
         [](test::UiWorld& world) -> QWidget* {
             openWorks(world);
             world.portal->recordClicked(6);
             return settledSheet(world);
         }},
        {"recharge",
         [](test::UiWorld& world) -> QWidget* {
             openWallet(world);
             return nullptr;
         }},
        {"recharge-pending",
         [](test::UiWorld& world) -> QWidget* {
             openWallet(world);
             world.click(QStringLiteral("微信充值"));
             world.idle();
             if (QWidget* payment = settledSheet(world)) payment->close();
             world.portal->loadBilling();
             world.idle();
             return nullptr;
         }},
        {"payment",
         [](test::UiWorld& world) -> QWidget* {
             openWallet(world);
             world.click(QStringLiteral("微信充值"));
             QWidget* payment = settledSheet(world);
             QTest::qWait(500);  // the payment code is drawn off the main thread
             return payment;
         }},
        {"orders",
         [](test::UiWorld& world) -> QWidget* {
             openWallet(world);
             world.click(QStringLiteral("微信充值"));
             if (QWidget* payment = settledSheet(world)) payment->close();
             world.portal->loadBilling();
             world.idle();
             world.click(QStringLiteral("充值订单 / 查询结果"));
             return settledSheet(world);
         }},
    };
}

void save(QWidget* target, const fs::path& file) {
    QTest::qWait(50);  // lets pending layout and paint events land before the grab
    const bool written = target->grab().save(QString::fromStdString(file.string()), "PNG");
    EXPECT_TRUE(written) << file;
}

TEST(Screenshots, EveryPageAtTheStandardAndTheMinimumSize) {
    const char* folder = std::getenv("OVRA_SCREENSHOTS");
    const fs::path output = folder ? fs::path(folder) : fs::current_path() / "screenshots";
    fs::create_directories(output);
    for (const Shot& shot : shots()) {
        test::UiWorld world;
        world.open();
        QWidget* sheet = shot.prepare(world);
        QWidget* target = sheet ? sheet : world.window.get();
        save(target, output / (shot.name + "-1040x720.png"));
        world.window->resize(990, 680);
        save(target, output / (shot.name + "-990x680.png"));
    }
}

}  // namespace
}  // namespace ovra
