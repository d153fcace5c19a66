/*
 * Keeps the helper's update state in the window and shows it on the settings page. setHelperUpdate
 * receives each phase, version and message, updates the controls that exist at that moment, and
 * rebuilds the page only when the phase or version changed. settingsView draws from the stored
 * state, so a rebuild in the middle of a download shows the same progress. Checking and upgrading
 * are handed to the callbacks onCheckAssistant and onUpdateAssistant.
 */
#include <algorithm>
#include <cstdio>

#include "selfupdate/MacHelperUpdater.hpp"
#include "ui/PortalWindow.hpp"

namespace ovra {
namespace {

// The phases in which a new check must wait; "ready" and "error" are not among them, so a check
// can be repeated there.
bool busyPhase(const std::string& phase) {
    return phase == "checking" || phase == "downloading" || phase == "installing";
}

// The bar of a download shown in `message`, hidden otherwise.
void follow(ProgressBar* bar, const std::optional<double>& fraction) {
    if (!bar) return;
    if (fraction) bar->setFraction(fraction);
    bar->setVisible(fraction.has_value());
}

}  // namespace

// Reads the progress back out of the message text: "已下载 12.5 / 50.0 MB" gives 0.25. A message
// without the marker, with another unit or with a total of zero gives no value, which hides the
// bar.
std::optional<double> downloadedFraction(const std::string& message) {
    static const std::string marker = "已下载 ";
    const size_t at = message.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    double received = 0;
    double total = 0;
    // Two characters from %2s and the terminating zero.
    char unit[3] = {};
    // Written as negated comparisons so that a NaN, which %lf can read, is rejected too.
    if (std::sscanf(message.c_str() + at + marker.size(), "%lf / %lf %2s", &received, &total, unit) != 3 ||
        std::string(unit) != "MB" || !(total > 0) || !(received >= 0))
        return std::nullopt;
    return std::min(1.0, received / total);
}

void PortalWindow::setHelperUpdate(const std::string& phase, const std::optional<std::string>& latest,
                                   const std::string& message) {
    // Compared before the fields are overwritten. The message is left out, so progress texts
    // during a download don't rebuild the page each time.
    const bool changed = phase != helperPhase || latest != helperLatest;
    helperPhase = phase;
    helperLatest = latest;
    helperMessage = message;
    if (helperNotice)
        helperNotice->setText(QStringLiteral("助手 ") + QString::fromStdString(setup.helperVersion) +
                              QChar('\n') + QString::fromStdString(message));
    if (helperSettingsNotice) helperSettingsNotice->setText(QString::fromStdString(message));
    refreshHelperControls();
    if (helperInstall) helperInstall->setVisible(phase == "ready");
    const std::optional<double> fraction = phase == "downloading" ? downloadedFraction(message) : std::nullopt;
    follow(helperBar, fraction);
    follow(helperSettingsBar, fraction);
    // While an operation is running the rebuild is skipped; the notice, buttons and bars above are
    // already up to date.
    if (changed && page == "settings" && !busy) settingsView();
    if (onStatusChanged) onStatusChanged();
}

void PortalWindow::refreshHelperControls() {
    for (ActionButton* check : {helperCheck.data(), helperSettingsCheck.data()})
        if (check) check->setEnabled(!busy && !busyPhase(helperPhase));
}

void PortalWindow::settingsView() {
    clear(QStringLiteral("设置"), QStringLiteral("账号、自动更新与软件信息。"));
    QPointer<PortalWindow> self(this);
    label(body, QStringLiteral("助手更新 · 当前版本 ") + QString::fromStdString(setup.helperVersion),
          QRect(33, 130, 700, 35), 20, true);
    helperSettingsNotice = label(body, QString::fromStdString(helperMessage), QRect(33, 183, 720, 66), 14,
                                 false, helperPhase == "error" ? Theme::systemRed() : Theme::muted());

    helperSettingsCheck = button(
        QStringLiteral("检查更新"), QRect(33, 264, 150, 38), false,
        [self] {
            if (self) self->checkAssistant();
        },
        body);
    refreshHelperControls();
    // Beside the check button, where the upgrade button appears once the download is ready.
    helperSettingsBar = new ProgressBar(body, QRect(201, 280, 300, 6), QStringLiteral("助手新版下载进度"));
    // Set at once from the stored message, so a page opened during a download doesn't wait for the
    // next one.
    follow(helperSettingsBar, helperPhase == "downloading" ? downloadedFraction(helperMessage) : std::nullopt);
    if (helperPhase == "ready")
        button(
            QStringLiteral("立即升级至 ") + QString::fromStdString(helperLatest.value_or("")),
            QRect(201, 264, 230, 38), true,
            [self] {
                if (self) self->updateAssistant();
            },
            body);

    const std::string suite = setup.settingsSuite;
    QCheckBox* automatic = checkBox(body, QStringLiteral("助手自动更新：关闭窗口或下次登录电脑后应用"),
                                    QRect(33, 327, 735, 29), helperAutomaticOn(platform::Defaults(suite)));
    // `clicked` is emitted for the user's clicks and not for setChecked, so putting the box back
    // after a failed save doesn't trigger another save. The box is the sender, so it exists
    // whenever this handler starts.
    QObject::connect(automatic, &QCheckBox::clicked, this, [this, suite, automatic](bool on) {
        try {
            platform::Defaults(suite).save("helperAutomatic", on);
        } catch (...) {
            automatic->setChecked(!on);
            say(describe(std::current_exception()));
        }
    });
    controls.emplace_back(automatic);
    label(body, QStringLiteral("只应用更高版本；保留账号、设置与任务。升级期间助手会短暂重启。"),
          QRect(33, 379, 720, 55), 13, false, Theme::muted());

    button(
        QStringLiteral("账号登录 / 切换"), QRect(33, 455, 210, 39), false,
        [self] {
            if (self) self->navigate("login");
        },
        body);
    button(
        QStringLiteral("问题反馈与技术咨询"), QRect(263, 455, 220, 39), false,
        [self] {
            if (self) self->showSupport();
        },
        body);
    label(body, QStringLiteral("关闭窗口后保留菜单栏图标；从菜单栏可打开或主动退出助手。"),
          QRect(33, 523, 690, 55), 13, false, Theme::muted());
}

void PortalWindow::checkAssistant() {
    if (busy) return say(QStringLiteral("当前操作正在进行，请稍候再检查更新。"));
    if (onCheckAssistant) onCheckAssistant();
}

void PortalWindow::updateAssistant() {
    // The phase may have moved on since the button was drawn, so it is tested again at the press.
    if (busy || helperPhase != "ready") return say(QStringLiteral("请先检查并下载新版助手。"));
    if (onUpdateAssistant) onUpdateAssistant();
}

}  // namespace ovra
