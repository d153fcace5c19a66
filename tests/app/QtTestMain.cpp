#include <QApplication>

#include <gtest/gtest.h>

// The delegate builds widgets and a socket notifier: the tests need the application object.
int main(int argc, char** argv) {
    // Test discovery runs this program outside ctest, where no display may exist.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
