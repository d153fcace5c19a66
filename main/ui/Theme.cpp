#include "ui/Theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>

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

// Fusion, with the menu bar's overflow chevron drawn in ink: Fusion reads its own picture for it, and
// that reading loads every image plug-in of Qt to recognise the file, about 1 MiB kept resident.
class ThemeStyle final : public QProxyStyle {
  public:
    ThemeStyle() : QProxyStyle(QStringLiteral("Fusion")) {}

    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option,
                       const QWidget* widget) const override {
        if (icon != SP_ToolBarHorizontalExtensionButton)
            return QProxyStyle::standardIcon(icon, option, widget);
        QPixmap chevron(8, 16);
        chevron.fill(Qt::transparent);
        QPainter painter(&chevron);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(ink(), 1.5));
        painter.drawPolyline(QPolygonF({{2.0, 4.0}, {6.0, 8.0}, {2.0, 12.0}}));
        return QIcon(chevron);
    }
};

void addBundledFonts() {
    const std::string resources = applicationResources();
    for (const char* file : {"/ovra-sans-regular.otf", "/ovra-sans-bold.otf"})
        QFontDatabase::addApplicationFont(QString::fromStdString(resources + file));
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
    application.setStyle(new ThemeStyle);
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
