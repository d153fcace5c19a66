// The yardstick of the start benchmark: the least a Qt widgets program does to put a window on screen.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare Qt window"));
    window.resize(1040, 720);
    window.show();
    return QApplication::exec();
}
