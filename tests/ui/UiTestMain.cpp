#include <QApplication>

#include <gtest/gtest.h>

#include "ui/Theme.hpp"

// Widgets need their application before any test builds a window; the offscreen platform needs no display,
// also when ctest lists the cases.
int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ovra::Theme::applyTheme(application);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
