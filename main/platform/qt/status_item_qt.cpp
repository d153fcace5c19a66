/*
 * Puts an icon with a menu into the desktop's system tray: the constructor builds and shows
 * everything once, and the other methods only pass through to the tray icon.
 */
#include "platform/StatusItem.hpp"

#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "platform/qt/PngFile.hpp"

namespace ovra::platform {

struct StatusItem::Tray {
    // The icon only borrows this menu, so it is declared first and destroyed last.
    QMenu menu;
    QSystemTrayIcon icon;
};

StatusItem::StatusItem(const std::string& iconPath, std::vector<StatusMenuEntry> entries)
    : tray_(std::make_unique<Tray>()) {
    for (StatusMenuEntry& entry : entries) {
        QAction* action = tray_->menu.addAction(QString::fromStdString(entry.title));
        // The callback moves into the connection, which ends with its menu action; an empty one
        // makes the click do nothing.
        QObject::connect(action, &QAction::triggered, action, [run = std::move(entry.action)] {
            if (run) run();
        });
    }
    // Drawn at every size a tray asks for, up to twice the largest for a dense screen.
    if (const QImage picture = readPngFile(QString::fromStdString(iconPath)); !picture.isNull()) {
        QIcon icon;
        // The side bounds the longer edge: a 200x100 picture becomes 16x8 at side 16.
        for (int side : {16, 22, 32, 44, 64, 128})
            icon.addPixmap(
                QPixmap::fromImage(picture.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        tray_->icon.setIcon(icon);
    }
    tray_->icon.setContextMenu(&tray_->menu);
    // Without a tray at this moment the icon stays hidden and shown() returns false.
    if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->icon.show();
}

StatusItem::~StatusItem() = default;

bool StatusItem::shown() const {
    return tray_->icon.isVisible();
}

void StatusItem::setToolTip(const std::string& text) {
    tray_->icon.setToolTip(QString::fromStdString(text));
}

std::string StatusItem::toolTip() const {
    return tray_->icon.toolTip().toStdString();
}

}  // namespace ovra::platform
