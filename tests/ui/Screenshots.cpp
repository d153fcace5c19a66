// Writes a PNG of every page and sheet of the window at the standard size and at the minimum size, so the
// window can be looked at without running it: `ninja screenshots` puts them in build/screenshots. Run again on a
// screen of twice the density (QT_SCALE_FACTOR=2), it draws the manager and the sign-in page at 2×.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <QApplication>
#include <QTest>

#include "tests/ui/WindowPlaces.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

fs::path outputFolder() {
    const char* folder = std::getenv("OVRA_SCREENSHOTS");
    const fs::path output = folder ? fs::path(folder) : fs::current_path() / "screenshots";
    fs::create_directories(output);
    return output;
}

void save(QWidget* target, const fs::path& file) {
    QTest::qWait(50);  // lets pending layout and paint events land before the grab
    const bool written = target->grab().save(QString::fromStdString(file.string()), "PNG");
    EXPECT_TRUE(written) << file;
}

TEST(Screenshots, EveryPageAtTheStandardAndTheMinimumSize) {
    const fs::path output = outputFolder();
    for (const test::WindowPlace& place : test::windowPlaces()) {
        test::UiWorld world;
        world.open();
        QWidget* sheet = place.prepare(world);
        QWidget* target = sheet ? sheet : world.window.get();
        save(target, output / (place.name + "-1040x720.png"));
        world.window->resize(990, 680);
        save(target, output / (place.name + "-990x680.png"));
    }
}

TEST(Screenshots, AtDoubleDensity) {
    if (qApp->devicePixelRatio() < 2) GTEST_SKIP() << "needs QT_SCALE_FACTOR=2";
    const fs::path output = outputFolder();
    const std::set<std::string> chosen = {"manager", "sign-in"};
    for (const test::WindowPlace& place : test::windowPlaces()) {
        if (!chosen.contains(place.name)) continue;
        test::UiWorld world;
        world.open();
        place.prepare(world);
        save(world.window.get(), output / (place.name + "-1040x720@2x.png"));
    }
}

}  // namespace
}  // namespace ovra
