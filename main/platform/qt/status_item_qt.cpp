#include "platform/StatusItem.hpp"

#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "platform/qt/PngFile.hpp"

namespace ovra::platform {

struct StatusItem::Tray {
    QMenu menu;
    QSystemTrayIcon icon;
};

StatusItem::StatusItem(const std::string& iconPath, std::vector<StatusMenuEntry> entries)
    : tray_(std::make_unique<Tray>()) {
    for (StatusMenuEntry& entry : entries) {
        QAction* action = tray_->menu.addAction(QString::fromStdString(entry.title));
        QObject::connect(action, &QAction::triggered, action, [run = std::move(entry.action)] {
            if (run) run();
        });
    }
    if (const QImage picture = readPngFile(QString::fromStdString(iconPath)); !picture.isNull())
        tray_->icon.setIcon(
            QIcon(QPixmap::fromImage(picture.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation))));
    tray_->icon.setContextMenu(&tray_->menu);
    if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->icon.show();
}

StatusItem::~StatusItem() = default;

bool StatusItem::shown() const {
    return tray_->icon.isVisible();
}

}  // namespace ovra::platform
