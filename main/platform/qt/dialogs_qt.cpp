#include "platform/Dialogs.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <QUrl>

#include "platform/Folders.hpp"
#include "platform/Launch.hpp"

namespace ovra::platform {
namespace {

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// An error's description may quote the service: a message box shows it as written, never as markup.
QString asWritten(const std::string& value) {
    return Qt::convertFromPlainText(text(value), Qt::WhiteSpaceNormal);
}

void alert(const std::string& message, const std::string& informative) {
    QMessageBox box(QMessageBox::Warning, text(message), asWritten(message), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setInformativeText(asWritten(informative));
    box.exec();
}

bool confirm(const std::string& message, const std::string& informative, const std::string& confirmTitle,
             const std::string& cancelTitle) {
    QMessageBox box(QMessageBox::Question, text(message), asWritten(message), QMessageBox::NoButton,
                    QApplication::activeWindow());
    box.setInformativeText(asWritten(informative));
    QPushButton* yes = box.addButton(text(confirmTitle), QMessageBox::AcceptRole);
    // Return keeps things as they are: a confirmation is asked before something that cannot be undone.
    box.setDefaultButton(box.addButton(text(cancelTitle), QMessageBox::RejectRole));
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

// The panel lists and names files of the suggested name's type: a name typed without its extension gets it.
std::optional<std::string> chooseSaveLocation(const std::string& suggestedName) {
    QFileDialog panel(QApplication::activeWindow());
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    const QString suffix = QFileInfo(text(suggestedName)).suffix().toLower();
    if (!suffix.isEmpty()) {
        panel.setNameFilter(suffix.toUpper() + QStringLiteral(" (*.") + suffix + QChar(')'));
        panel.setDefaultSuffix(suffix);
    }
    panel.setDirectory(text(homeFolder()));
    panel.selectFile(text(suggestedName));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
    const QString chosen = panel.selectedFiles().constFirst();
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

// The file manager here opens folders, not a selection in one: the folder that holds `path`.
void revealInFolder(const std::string& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(text(path)).absolutePath()));
}

}  // namespace

Dialogs systemDialogs() {
    return {alert, confirm, chooseApplication, chooseSaveLocation, openURL, openApplication, revealInFolder};
}

}  // namespace ovra::platform
