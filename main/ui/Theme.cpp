#include "ui/Theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

#include "engine/Engine.hpp"

namespace ovra::Theme {

QColor bg() {
    return QColor::fromRgbF(0.08f, 0.089f, 0.098f);
}
QColor panel() {
    return QColor::fromRgbF(0.13f, 0.145f, 0.16f);
}
QColor ink() {
    return QColor::fromRgbF(0.94f, 0.94f, 0.94f);
}
QColor muted() {
    return QColor::fromRgbF(0.64f, 0.64f, 0.64f);
}
QColor accent() {
    return QColor::fromRgbF(1.0f, 0.76f, 0.61f);
}
QColor primaryTitle() {
    return QColor::fromRgbF(0.12f, 0.12f, 0.12f);
}
QColor systemRed() {
    return QColor(255, 69, 58);
}
QColor systemBlue() {
    return QColor(10, 132, 255);
}
QColor systemDarkGray() {
    return QColor(99, 99, 102);
}

namespace {

// The bundle's cut of the system font, then the system font for characters the cut lacks.
const QStringList fontFamilies = {QStringLiteral("Ovra Sans"), QStringLiteral("Noto Sans CJK SC")};

void addBundledFonts() {
    for (const char* file : {"/ovra-sans-regular.otf", "/ovra-sans-bold.otf"})
        QFontDatabase::addApplicationFont(QString::fromStdString(applicationResources() + file));
}

}  // namespace

QFont font(int size, bool bold) {
    QFont result;
    result.setFamilies(fontFamilies);
    result.setPixelSize(size);
    result.setWeight(bold ? QFont::DemiBold : QFont::Normal);
    return result;
}

void applyTheme(QApplication& application) {
    addBundledFonts();
    application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    palette.setColor(QPalette::Window, bg());
    palette.setColor(QPalette::WindowText, ink());
    palette.setColor(QPalette::Base, panel());
    palette.setColor(QPalette::AlternateBase, bg());
    palette.setColor(QPalette::Text, ink());
    palette.setColor(QPalette::PlaceholderText, muted());
    palette.setColor(QPalette::Button, panel());
    palette.setColor(QPalette::ButtonText, ink());
    palette.setColor(QPalette::Highlight, accent());
    palette.setColor(QPalette::HighlightedText, primaryTitle());
    palette.setColor(QPalette::ToolTipBase, panel());
    palette.setColor(QPalette::ToolTipText, ink());
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, muted());
    palette.setColor(QPalette::Disabled, QPalette::Text, muted());
    palette.setColor(QPalette::Disabled, QPalette::WindowText, muted());
    application.setPalette(palette);
    application.setFont(font());
}

}  // namespace ovra::Theme
