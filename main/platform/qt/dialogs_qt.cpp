#include "platform/Dialogs.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "platform/Folders.hpp"
#include "platform/Launch.hpp"

namespace ovra::platform {
namespace {

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

void alert(const std::string& message, const std::string& informative) {
    QMessageBox box(QMessageBox::Warning, text(message), text(message), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setInformativeText(text(informative));
    box.exec();
}

bool confirm(const std::string& message, const std::string& informative, const std::string& confirmTitle,
             const std::string& cancelTitle) {
    QMessageBox box(QMessageBox::Question, text(message), text(message), QMessageBox::NoButton,
                    QApplication::activeWindow());
    box.setInformativeText(text(informative));
    QPushButton* yes = box.addButton(text(confirmTitle), QMessageBox::AcceptRole);
    box.addButton(text(cancelTitle), QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.exec();
    return box.clickedButton() == yes;
}

// Application bundles are folders here; only a folder named *.app counts as a choice.
std::optional<std::string> chooseApplication() {
    const QString chosen =
        QFileDialog::getExistingDirectory(QApplication::activeWindow(), QString(), text(homeFolder()));
    if (chosen.isEmpty() || !chosen.endsWith(QStringLiteral(".app"))) return std::nullopt;
    return chosen.toStdString();
}

std::optional<std::string> chooseSaveLocation(const std::string& suggestedName) {
    const QString chosen = QFileDialog::getSaveFileName(QApplication::activeWindow(), QString(),
                                                        text(homeFolder() + "/" + suggestedName));
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.toStdString();
}

void openURL(const std::string& url) {
    QDesktopServices::openUrl(QUrl(text(url), QUrl::StrictMode));
}

void openApplication(const std::string& path) {
    try {
        launchApplication(path);
    } catch (const std::exception&) {
        // As the system's own opening does, a bundle that cannot start just does not appear.
    }
}

}  // namespace

Dialogs systemDialogs() {
    return {alert, confirm, chooseApplication, chooseSaveLocation, openURL, openApplication};
}

}  // namespace ovra::platform
