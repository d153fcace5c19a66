/*
 * Replaces the window's content with the installer page and its single action. The button starts
 * the installation through the window's work guard, which hands the resulting path to the caller's
 * callback.
 */
#include "app/InstallerScreen.hpp"

#include <QPointer>

#include "installation/Installation.hpp"
#include "ui/Controls.hpp"
#include "ui/PortalWindow.hpp"
#include "ui/Theme.hpp"

namespace ovra {

void showInstaller(PortalWindow& portal, std::function<void(const std::string& installed)> installed) {
    portal.clear(QStringLiteral("让灵感，落进每一层。"),
                 QStringLiteral("Ovra 插件助手 · 为这台 Mac 准备好创作入口"));
    // Done before the install button is created, so that button is not among the controls disabled
    // here. Entries are guarded pointers and may already be null.
    for (const QPointer<QWidget>& control : portal.controls)
        if (control) control->setEnabled(false);

    QWidget* body = portal.body;
    imageView(body, brandImage(), QRect(55, 165, 200, 200));
    label(body, QStringLiteral("从一张图，到更多可能。\n把重复交给工具，把时间留给创作。"),
          QRect(315, 175, 440, 100), 22, true);
    label(body,
          QStringLiteral("安装到“应用程序”文件夹，保留账号与设置。\n安装后自动打开助手，并创建桌面入口。"),
          QRect(315, 305, 440, 90), 14, false, Theme::muted());
    // The click can come long after this function has returned, so the handler tests whether the
    // window still exists.
    QPointer<PortalWindow> controller(&portal);
    ActionButton* install = portal.button(
        QStringLiteral("安装并打开 Ovra 插件助手 →"), QRect(315, 443, 440, 47), true,
        [controller, installed] {
            if (!controller) return;
            controller->work(
                QStringLiteral("正在校验并安装 Ovra 插件助手…"), [] { return installMacAssistant(); },
                [installed](const std::string& copy) { installed(copy); });
        },
        body);
    // Qt does not show a child added to an already visible parent until it is told to.
    install->show();
}

}  // namespace ovra
