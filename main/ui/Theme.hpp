#pragma once

#include <QColor>
#include <QFont>

class QApplication;

namespace ovra::Theme {

// The window's five colours; every page and the installer screen draw with these.
QColor bg();
QColor panel();
QColor ink();
QColor muted();
QColor accent();
// Title colour of primary buttons: dark text on the warm accent.
QColor primaryTitle();
// The system's signal colours as the dark appearance shows them.
QColor systemRed();
QColor systemBlue();
QColor systemOrange();
QColor systemDarkGray();

// The window font at `size` points (1 point = 1 device-independent pixel), semibold when `bold`.
QFont font(int size = 13, bool bold = false);

// Dark Fusion style, palette and style sheet for the whole application.
void applyTheme(QApplication& application);

}  // namespace ovra::Theme
