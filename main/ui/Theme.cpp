#include "ui/Theme.hpp"

#include <algorithm>
#include <chrono>

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleOption>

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
QColor systemOrange() {
    return QColor(255, 159, 10);
}
QColor systemDarkGray() {
    return QColor(99, 99, 102);
}

namespace {

// The bundle's cut of the system font, then the system font for characters the cut lacks.
const QStringList fontFamilies = {QStringLiteral("Ovra Sans"), QStringLiteral("Noto Sans CJK SC")};

// A check box's square: an empty box outlined in `muted` when off, filled with the accent and ticked when
// on. Fusion draws the empty box in the window's own colour, which on the dark window leaves nothing to see.
void drawCheckBox(const QStyleOption& option, QPainter& painter) {
    const bool on = option.state & (QStyle::State_On | QStyle::State_NoChange);
    const bool enabled = option.state & QStyle::State_Enabled;
    const qreal side = std::min(option.rect.width(), option.rect.height()) - 2.0;
    QRectF box(0, 0, side, side);
    box.moveCenter(QRectF(option.rect).center());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (on) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(enabled ? accent() : muted().darker(130));
        painter.drawRoundedRect(box, 3, 3);
        painter.setPen(QPen(primaryTitle(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        if (option.state & QStyle::State_NoChange) {
            painter.drawLine(QPointF(box.left() + side * 0.25, box.center().y()),
                             QPointF(box.right() - side * 0.25, box.center().y()));
        } else {
            painter.drawPolyline(QPolygonF({{box.left() + side * 0.22, box.top() + side * 0.52},
                                            {box.left() + side * 0.42, box.top() + side * 0.72},
                                            {box.left() + side * 0.78, box.top() + side * 0.30}}));
        }
    } else {
        const bool hovered = enabled && (option.state & QStyle::State_MouseOver);
        painter.setPen(QPen(hovered ? ink() : enabled ? muted() : muted().darker(150), 1.2));
        painter.setBrush(bg());
        painter.drawRoundedRect(box.adjusted(0.6, 0.6, -0.6, -0.6), 3, 3);
    }
    painter.restore();
}

// Keyboard focus in the accent, so it shows on the dark window.
void drawFocusFrame(const QStyleOption& option, QPainter& painter) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(accent(), 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(option.rect).adjusted(0.6, 0.6, -0.6, -0.6), 4, 4);
    painter.restore();
}

// A thin rounded track in a veil of `muted`, so it shows on the window and on a panel alike.
void drawProgressTrack(const QStyleOption& option, QPainter& painter) {
    const QRectF track = QRectF(option.rect);
    QColor veil = muted();
    veil.setAlphaF(0.28f);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(veil);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    painter.restore();
}

// The accent up to the fraction done; a busy bar (no range) sends a third of the track's width across it,
// its place taken from the clock so the bar itself keeps no state.
void drawProgressFill(const QStyleOptionProgressBar& option, QPainter& painter) {
    const QRectF track = QRectF(option.rect);
    const qreal radius = track.height() / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush((option.state & QStyle::State_Enabled) ? accent() : muted());
    const qint64 range = qint64(option.maximum) - option.minimum;
    if (range <= 0) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const double phase =
            static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1400) /
            1400.0;
        const qreal segment = track.width() / 3;
        QPainterPath clip;
        clip.addRoundedRect(track, radius, radius);
        painter.setClipPath(clip);
        painter.drawRoundedRect(
            QRectF(track.left() - segment + (track.width() + segment) * phase, track.top(), segment, track.height()),
            radius, radius);
    } else if (option.progress > option.minimum) {
        const double fraction = std::min(1.0, static_cast<double>(option.progress - option.minimum) / range);
        painter.drawRoundedRect(
            QRectF(track.left(), track.top(), std::max(track.height(), track.width() * fraction), track.height()),
            radius, radius);
    }
    painter.restore();
}

// Fusion with the theme's check boxes, focus frames and progress bars, and the menu bar's overflow chevron drawn in ink:
// Fusion reads its own picture for it, and that reading loads every image plug-in of Qt to recognise the
// file, about 1 MiB kept resident.
class ThemeStyle final : public QProxyStyle {
  public:
    ThemeStyle() : QProxyStyle(QStringLiteral("Fusion")) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_IndicatorCheckBox && option && painter) return drawCheckBox(*option, *painter);
        if (element == PE_FrameFocusRect && option && painter) return drawFocusFrame(*option, *painter);
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
        if (bar && painter) {
            // The whole bar, or its parts when a style sheet asks for them one by one; no text.
            if (element == CE_ProgressBar || element == CE_ProgressBarGroove) drawProgressTrack(*bar, *painter);
            if (element == CE_ProgressBar || element == CE_ProgressBarContents) drawProgressFill(*bar, *painter);
            if (element == CE_ProgressBar || element == CE_ProgressBarGroove || element == CE_ProgressBarContents ||
                element == CE_ProgressBarLabel)
                return;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }

    QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override {
        if (option && (element == SE_ProgressBarGroove || element == SE_ProgressBarContents ||
                       element == SE_ProgressBarLabel))
            return option->rect;
        return QProxyStyle::subElementRect(element, option, widget);
    }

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
