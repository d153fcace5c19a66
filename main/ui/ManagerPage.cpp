#include <algorithm>

#include <QScrollArea>
#include <QScrollBar>

#include "account/Account.hpp"
#include "discovery/Discovery.hpp"
#include "engine/Permission.hpp"
#include "ui/MainThread.hpp"
#include "ui/PortalWindow.hpp"
#include "updates/BackgroundUpdates.hpp"

namespace ovra {
namespace {

constexpr int cardPitch = 166;
// The card's Photoshop, so an install can find its card.
constexpr const char* photoshopProperty = "ovraPhotoshop";

const QString detecting = QStringLiteral("正在检测 Photoshop 与插件…");

QString installStepText(const std::optional<double>& fraction) {
    return fraction ? QStringLiteral("正在下载插件…") : QStringLiteral("正在安装插件…");
}

// The newest verified package: a newer one the service offers is downloaded now, reporting to `progress`;
// without the service (offline, or a feed refused) the shipped and cached packages remain, as on the card.
ReleasePackage newestPackage(Engine& engine, const Progress& progress) {
    std::optional<ReleasePackage> fetched;
    try {
        fetched = engine.check(progress);
    } catch (const std::exception&) {
        // The detection shows why the service was not heard; installing goes on with what is here.
    }
    return chosenPackage(engine, fetched);
}

// A download's fraction as the card shows it: none until the size is known and again once all has arrived.
std::optional<double> shownFraction(double fraction) {
    if (fraction <= 0 || fraction >= 1) return std::nullopt;
    return fraction;
}

// The cards' health beside their rows. Without a branch's engine the cards show none: their rows say why.
std::map<std::string, CardHealth> healthOfRows(const std::vector<HostRow>& rows, const HealthPlaces& places) {
    std::vector<Photoshop> photoshops;
    for (const HostRow& row : rows) photoshops.push_back(row.app);
    try {
        return cardHealth(photoshops, places);
    } catch (const std::exception&) {
        return {};
    }
}

struct DetectedHosts {
    std::vector<HostRow> rows;
    std::map<std::string, CardHealth> health;
};

// The scroll view's own background and its document's stay transparent over the page.
QScrollArea* transparentScroller(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidgetResizable(true);
    // Tab goes to the cards' buttons, which the view scrolls into sight; the view itself draws no focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->show();
    return scroll;
}

}  // namespace

void PortalWindow::manager() {
    clear(QStringLiteral("插件管理"), QStringLiteral("这台 Mac 上的 Photoshop 与 Ovra 插件，统一管理。"));
    QPointer<PortalWindow> self(this);
    // 30 points from the body's right edge, as at the window's standard width, so it stays whole at the
    // minimum width too.
    const QRect refreshFrame(body->width() - 180, 28, 140, 35);
    place(button(
              QStringLiteral("重新检测"), refreshFrame, false,
              [self] {
                  if (self) self->refreshHosts(true);
              },
              body),
          refreshFrame, anchoredRight);

    const QRect scrollFrame(30, 126, body->width() - 60, body->height() - 235);
    QScrollArea* scroll = transparentScroller(body);
    place(scroll, scrollFrame, followsWidth | followsHeight);
    auto* document = new QWidget;
    const int rowsHigh = std::max<int>(1, static_cast<int>(hostRows.size())) * cardPitch;
    document->resize(scrollFrame.width(), rowsHigh);
    document->setMinimumHeight(rowsHigh);

    if (hostRows.empty())
        label(document, QStringLiteral("正在检测或未找到 Photoshop，可手动选择安装位置。"),
              QRect(16, 25, 690, 70), 13, false, Theme::muted());
    const bool signedIn = accountState.signedIn;
    for (std::size_t i = 0; i < hostRows.size(); ++i) {
        const HostRow& row = hostRows[i];
        const int width = scrollFrame.width() - 8;
        QWidget* card = panelView(document, QRect(0, cardPitch * static_cast<int>(i), width, 152));
        place(card, card->geometry(), followsWidth);

        label(card, QStringLiteral("Ps"), QRect(18, 28, 60, 45), 28, true, Theme::systemBlue());
        place(label(card, QString::fromStdString(row.app.name), QRect(91, 14, width - 245, 29), 16, true),
              QRect(91, 14, width - 245, 29), followsWidth);
        label(card, QStringLiteral("Photoshop ") + QString::fromStdString(row.app.version),
              QRect(92, 47, 450, 22), 11, false, Theme::muted());
        const auto notice = installNotices.find(row.app.path);
        const QString warning = notice != installNotices.end()
                                    ? QString::fromStdString(notice->second)
                                    : QStringLiteral("请先保存文档并退出 Photoshop，再安装或更新。");
        // A finding's line takes the notice's second line.
        const auto health = cardHealths.find(row.app.path);
        const bool finding = health != cardHealths.end() && !health->second.findings.empty();
        const QRect warningFrame(92, 74, width - 240, finding ? 20 : 40);
        QLabel* shownWarning = label(card, warning, warningFrame, 12, false, Theme::systemRed());
        if (finding) showOnOneLine(shownWarning, warning);
        place(shownWarning, warningFrame, followsWidth);
        place(label(card, QString::fromStdString(row.state()), QRect(92, 117, width - 250, 27), 12, false,
                    row.canInstall() ? Theme::accent() : Theme::muted()),
              QRect(92, 117, width - 250, 27), followsWidth);

        const QString action = row.canInstall() && !signedIn ? QStringLiteral("登录后安装")
                                                             : QString::fromStdString(row.action());
        const QRect actionFrame(width - 130, 20, 112, 34);
        ActionButton* install = button(
            action, actionFrame, row.canInstall(),
            [self, row] {
                if (self) self->installPlugin(row);
            },
            card);
        install->setEnabled(row.canInstall());
        place(install, actionFrame, anchoredRight);
        const QRect openFrame(width - 130, 65, 112, 30);
        place(button(
                  QStringLiteral("打开 Photoshop"), openFrame, false,
                  [self, path = row.app.path] {
                      if (self && self->setup.dialogs.openApplication)
                          self->setup.dialogs.openApplication(path);
                  },
                  card),
              openFrame, anchoredRight);
        card->setProperty(photoshopProperty, QString::fromStdString(row.app.path));
        addCardHealth(card, row);
        if (cardInstall && cardInstall->path == row.app.path) addInstallProgress(card);
    }
    scroll->setWidget(document);
    // A scroll view shows a document added while it is on screen only when asked, and paints it otherwise.
    document->setAutoFillBackground(false);
    document->show();

    const bool automatic = automaticUpdatesOn(platform::Defaults(setup.settingsSuite));
    QCheckBox* box = checkBox(body, QStringLiteral("插件自动更新：后台检查，Photoshop 退出后安装"),
                              QRect(31, body->height() - 91, 680, 27), automatic);
    place(box, box->geometry(), anchoredBottom);
    QObject::connect(box, &QCheckBox::clicked, this, [self, box] {
        if (self) self->automaticChanged(box);
    });
    controls.emplace_back(box);
    const QRect chooseFrame(31, body->height() - 51, 188, 34);
    place(button(
              QStringLiteral("手动选择 Photoshop"), chooseFrame, false,
              [self] {
                  if (self) self->choosePS();
              },
              body),
          chooseFrame, anchoredBottom);
}

void PortalWindow::refreshHosts(bool network) {
    QPointer<PortalWindow> self(this);
    work(
        detecting,
        [suite = setup.settingsSuite, hosts = setup.hosts, places = healthPlaces(), network] {
            platform::Defaults settings(suite);
            DetectedHosts detected{macHostRows(network, settings, hosts), {}};
            detected.health = healthOfRows(detected.rows, places);
            return detected;
        },
        [self](DetectedHosts detected) {
            if (!self) return;
            self->cardHealths = std::move(detected.health);
            self->updateHostRows(std::move(detected.rows));
        });
}

void PortalWindow::updateHostRows(std::vector<HostRow> rows) {
    hostRows = std::move(rows);
    if (page == "manage") manager();
    say(QStringLiteral("已检测 ") + QString::number(hostRows.size()) + QStringLiteral(" 个 Photoshop 版本"));
}

void PortalWindow::installPlugin(const HostRow& row) {
    if (busy || !row.canInstall()) return;
    if (!accountState.signedIn) {
        login();
        say(QStringLiteral("登录 Ovra 助手后才能安装 Photoshop 插件。"));
        return;
    }
    const bool running = setup.photoshopRunning ? setup.photoshopRunning() : photoshopRunning();
    if (running)
        return installationMessage(row, QStringLiteral("请先保存文档并正常退出 Photoshop，再安装或更新。"));

    // Preparing the folder waits for the password dialog and choosing the package verifies it: both run
    // with the install so the window keeps drawing meanwhile; their errors end as the install message too.
    // A download reports often; the main thread hears of each thousandth of it once.
    QPointer<PortalWindow> self(this);
    const Progress report = [self, shown = std::make_shared<int>(-1)](double fraction) {
        const int permille = static_cast<int>(fraction * 1000);
        if (permille == *shown) return;
        *shown = permille;
        postToMainThread(self.data(), [self, fraction] {
            if (self) self->showInstallProgress(shownFraction(fraction));
        });
    };
    cardInstall = CardInstall{row.app.path, std::nullopt};
    for (QWidget* card : body->findChildren<QWidget*>())
        if (card->property(photoshopProperty).toString() == QString::fromStdString(row.app.path))
            addInstallProgress(card);
    if (onStatusChanged) onStatusChanged();
    work(
        QStringLiteral("正在安装已验证的 Ovra 插件…"),
        [app = row.app, branch = row.branch, runPrivileged = setup.runPrivileged,
         engineFor = setup.hosts.engineFor, report] {
            prepareWithPermission(app, runPrivileged);
            const std::unique_ptr<Engine> engine = engineFor(branch);
            const ReleasePackage chosen = newestPackage(*engine, report);
            return engine->installDirect(chosen.release, chosen.package, app);
        },
        [self, path = row.app.path](const std::string& result) {
            if (!self) return;
            self->endInstallProgress();
            self->installNotices.erase(path);
            self->say(QString::fromStdString(result));
            self->refreshHosts(false);
        },
        [self, row](const std::exception_ptr& error) {
            if (!self) return;
            self->endInstallProgress();
            self->installationMessage(row, describe(error));
        });
}

// Below the card's buttons, clear of its fixed frames: the bar and what the install is doing.
void PortalWindow::addInstallProgress(QWidget* card) {
    hideCardHealth(card);
    const int right = card->width() - 130;
    const QRect barFrame(right, 107, 112, 6);
    installBar = new ProgressBar(card, barFrame, QStringLiteral("插件安装进度"));
    installBar->setFraction(cardInstall->fraction);
    place(installBar, barFrame, anchoredRight);
    const QRect stepFrame(right, 118, 112, 20);
    installStep = label(card, installStepText(cardInstall->fraction), stepFrame, 11, false, Theme::muted());
    place(installStep, stepFrame, anchoredRight);
}

void PortalWindow::showInstallProgress(std::optional<double> fraction) {
    if (!cardInstall) return;
    const bool stepChanged = fraction.has_value() != cardInstall->fraction.has_value();
    cardInstall->fraction = fraction;
    if (installBar) installBar->setFraction(fraction);
    if (stepChanged && installStep) installStep->setText(installStepText(fraction));
}

void PortalWindow::endInstallProgress() {
    cardInstall.reset();
    if (installBar) installBar->hide();
    if (installStep) installStep->hide();
    if (onStatusChanged) onStatusChanged();
}

void PortalWindow::installationMessage(const HostRow& row, const QString& text) {
    installNotices[row.app.path] = text.toStdString();
    say(text);
    if (page == "manage") manager();
}

void PortalWindow::choosePS() {
    if (!setup.dialogs.chooseApplication) return;
    const std::optional<std::string> chosen = setup.dialogs.chooseApplication();
    if (!chosen || chosen->empty()) return;
    const std::optional<Photoshop> photoshop = readPhotoshop(*chosen, "0.0.0");
    if (!photoshop) return;

    platform::Defaults settings(setup.settingsSuite);
    Json paths = Json::array();
    if (const Json stored = settings.value("photoshopPaths"); stored.is_array())
        for (const Json& path : stored)
            if (path.is_string()) paths.push_back(path);
    if (std::find(paths.begin(), paths.end(), Json(photoshop->path)) == paths.end()) {
        paths.push_back(photoshop->path);
        try {
            settings.save("photoshopPaths", paths);
        } catch (...) {
            say(describe(std::current_exception()));
            return;
        }
    }
    refreshHosts(false);
}

void PortalWindow::automaticChanged(QCheckBox* box) {
    const bool on = box->isChecked();
    if (onAutomatic) {
        try {
            onAutomatic(on);
        } catch (...) {
            box->setChecked(!on);
            say(describe(std::current_exception()));
            return;
        }
    }
    say(on ? QStringLiteral("插件自动更新已开启") : QStringLiteral("插件自动更新已关闭"));
}

}  // namespace ovra
