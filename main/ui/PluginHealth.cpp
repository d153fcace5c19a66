/*
 * Draws the health part of a Photoshop card and runs the plug-in's maintenance from it.
 * addCardHealth() reads the card's entry in cardHealths and adds the line for its findings, a
 * button for the first one and a menu. The menu leads to verify, repair, remove and reveal. Repair
 * and removal share changePlugin(), which has the hosts detected again on success, while a
 * verification replaces one entry and redraws the cards. The jobs given to work() capture copies
 * of what they need, and their completions check that the window still exists.
 */
#include <QMenu>

#include "engine/Permission.hpp"
#include "health/CopyActions.hpp"
#include "ui/PortalWindow.hpp"

namespace ovra {
namespace {

// Marks the card's health controls, which make way for an install's bar.
constexpr const char* cardToolProperty = "ovraCardTool";

// Shortens the many conversions from the engine's std::string to Qt's text.
QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// What a check of the plug-in's files found, in one sentence for the footer.
QString checkSummary(const CardHealth& card) {
    // The order of these tests matters: `check` is looked at only for a managed copy, and its
    // state only once there is a check.
    if (!card.managed) return QStringLiteral("此 Photoshop 没有安装 Ovra 插件");
    if (!card.check) return QStringLiteral("插件文件无法读取，未能校验。");
    // Speaks of the files alone, so an intact copy gets this sentence even when the card has
    // findings of another kind.
    if (card.check->state == "intact") return QStringLiteral("插件文件完好，与安装时一致。");
    // Prefers a card finding about the files, since the first one on the card may concern
    // something else, such as a shadowed copy.
    for (const Finding& finding : card.findings)
        if (finding.kind == "files" || finding.kind == "unverified") return text(finding.message);
    // Falls back to the check's own first finding, and to a fixed sentence when it lists none.
    return text(card.check->findings.empty() ? std::string("插件文件与安装时不符")
                                             : card.check->findings.front().message);
}

// The card's line: the first finding, and how many more its tool tip lists.
QString findingLine(const std::vector<Finding>& findings) {
    // `findings` must not be empty. With three findings the line is the first message followed by
    // "（另有 2 项）"; with one it is the message alone.
    QString line = text(findings.front().message);
    if (findings.size() > 1) line += QStringLiteral("（另有 %1 项）").arg(findings.size() - 1);
    return line;
}

// The menu as the window's other surfaces: the panel's colour outlined on the dark window, the accent under
// the entry pointed at.
QString menuStyle() {
    return QStringLiteral(
               "QMenu { background: %1; border: 1px solid %2; padding: 4px; }"
               "QMenu::item { color: %3; padding: 6px 22px 6px 14px; border-radius: 5px; }"
               "QMenu::item:selected { background: %4; color: %5; }"
               "QMenu::item:disabled { color: %6; }")
        .arg(Theme::panel().name(), Theme::systemDarkGray().name(), Theme::ink().name(),
             Theme::accent().name(), Theme::primaryTitle().name(), Theme::muted().name());
}

// One message to a line; setPlainToolTip() turns the newlines into line breaks.
QString allFindings(const std::vector<Finding>& findings) {
    QStringList lines;
    for (const Finding& finding : findings) lines << text(finding.message);
    return lines.join(QChar('\n'));
}

}  // namespace

// Jobs capture the returned value, so they need not reach into the window's `setup` while they
// run.
HealthPlaces PortalWindow::healthPlaces() const {
    return {setup.hosts.engineFor, setup.systemExtensions};
}

// Under the card's buttons, where an install shows its bar: the button that mends the first finding and the
// menu; the finding's line takes the second line of the card's notice.
void PortalWindow::addCardHealth(QWidget* card, const HostRow& row) {
    // An unsupported row gets neither a findings line nor a menu.
    if (row.branch == "unsupported") return;
    QPointer<PortalWindow> self(this);
    const int width = card->width();
    const auto health = cardHealths.find(row.app.path);
    if (health != cardHealths.end() && !health->second.findings.empty()) {
        const std::vector<Finding>& findings = health->second.findings;
        // With a finding, manager() cuts the notice at y 74 from 40 to 20 points high, so it ends
        // at 94 and this line fits below it at 95.
        const QRect lineFrame(92, 95, width - 240, 20);
        QLabel* line = label(card, findingLine(findings), lineFrame, 12, false, Theme::systemOrange());
        // This also sets the tool tip to the short line, so the full list has to be set after it.
        showOnOneLine(line, findingLine(findings));
        setPlainToolTip(line, allFindings(findings));
        place(line, lineFrame, followsWidth);

        const Finding& first = findings.front();
        // A shadowed finding that carries a path points at that path; otherwise the managed copy's
        // folder is used, and with no managed copy the folder stays empty.
        const std::string folder = !first.path.empty() && first.kind == "shadowed" ? first.path
                                   : health->second.managed ? health->second.managed->folder
                                                            : std::string();
        // A repair reinstalls what is there; where nothing is, the card's install (signed in) clears the
        // rest.
        const bool reveal = first.action == "reveal";
        // Showing needs a folder and repairing needs a managed copy; lacking that, the card gets
        // no button for the finding.
        if (reveal ? !folder.empty() : health->second.managed.has_value()) {
            // The button runs from width - 130 to width - 54 and the menu button from width - 48
            // to width - 18, which leaves 6 points between them and ends flush with the 112 wide
            // buttons above.
            const QRect mendFrame(width - 130, 106, 76, 28);
            ActionButton* mend = button(
                reveal ? QStringLiteral("显示位置") : QStringLiteral("修复"), mendFrame, false,
                [self, row, reveal, folder] {
                    if (!self) return;
                    if (reveal)
                        self->revealPlugin(row, folder);
                    else
                        self->repairPlugin(row);
                },
                card);
            mend->setAccessibleDescription(text(first.message));
            // hideCardHealth() finds the button by this mark; an unmarked one would stay under the
            // install's bar.
            mend->setProperty(cardToolProperty, true);
            place(mend, mendFrame, anchoredRight);
        }
    }
    // The menu comes with or without findings, and its entries are disabled when no managed copy
    // is known.
    addCardMenu(card, row);
}

void PortalWindow::addCardMenu(QWidget* card, const HostRow& row) {
    QPointer<PortalWindow> self(this);
    const int width = card->width();
    const QRect menuFrame(width - 48, 106, 30, 28);
    // Made with an empty closure because the real one needs the button's own pointer as the menu's
    // anchor. The closure is stored in that button, so the pointer does not outlive it.
    ActionButton* menuButton = button(QStringLiteral("⋯"), menuFrame, false, {}, card);
    menuButton->invoke = [self, row, menuButton] {
        if (self) self->showCardMenu(row, menuButton);
    };
    menuButton->setAccessibleName(QStringLiteral("插件维护"));
    menuButton->setAccessibleDescription(QStringLiteral("校验、修复、移除插件，或在文件夹中显示"));
    menuButton->setProperty(cardToolProperty, true);
    place(menuButton, menuFrame, anchoredRight);
}

void PortalWindow::showCardMenu(const HostRow& row, QWidget* anchor) {
    // No menu opens while other work is running.
    if (busy) return;
    const auto health = cardHealths.find(row.app.path);
    // Copied, not referenced: cardHealths may be replaced while the menu is open.
    const std::optional<PluginCopy> managed =
        health != cardHealths.end() ? health->second.managed : std::optional<PluginCopy>();
    auto* menu = new QMenu(anchor);
    // Each opening builds a new menu, which deletes itself on closing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setFont(Theme::font(13));
    menu->setStyleSheet(menuStyle());
    menu->setAccessibleName(QStringLiteral("插件维护"));
    QPointer<PortalWindow> self(this);
    // The actions run after this function has returned, so they hold their row and folder by
    // value; the check of `self` comes before an action uses the captured `this`.
    const auto entry = [&](const QString& title, bool enabled, std::function<void()> action) {
        QAction* item = menu->addAction(title);
        item->setEnabled(enabled);
        QObject::connect(item, &QAction::triggered, this, [self, action = std::move(action)] {
            if (self) action();
        });
    };
    entry(QStringLiteral("校验插件文件"), managed.has_value(), [this, row] { verifyPlugin(row); });
    entry(QStringLiteral("修复"), managed.has_value(), [this, row] { repairPlugin(row); });
    entry(QStringLiteral("移除"), managed.has_value(), [this, row] { removePlugin(row); });
    const std::string folder = managed ? managed->folder : std::string();
    entry(QStringLiteral("在文件夹中显示"), managed.has_value(),
          [this, row, folder] { revealPlugin(row, folder); });
    // Lines up the right edges: for a button 30 wide and 28 high and a menu 150 wide, the menu
    // starts at x -120 and y 32 relative to the button. popup() returns at once without waiting
    // for a choice.
    menu->popup(
        anchor->mapToGlobal(QPoint(anchor->width() - menu->sizeHint().width(), anchor->height() + 4)));
}

void PortalWindow::verifyPlugin(const HostRow& row) {
    QPointer<PortalWindow> self(this);
    work(
        QStringLiteral("正在校验插件文件…"),
        [app = row.app, places = healthPlaces()] { return cardHealth({app}, places); },
        [self, path = row.app.path](std::map<std::string, CardHealth> checked) {
            if (!self) return;
            const auto found = checked.find(path);
            // Without a result for this path the card keeps its earlier health and the footer gets
            // no summary.
            if (found == checked.end()) return;
            // Stored before the redraw, which reads it. On another page only the entry changes,
            // and the cards pick it up when they are next drawn.
            self->cardHealths[path] = found->second;
            if (self->page == "manage") self->manager();
            self->say(checkSummary(found->second));
        },
        [self](const std::exception_ptr& error) {
            if (self) self->say(describe(error));
        });
}

// The folder is prepared inside the job, ahead of the repair, because that step may wait for a
// password dialog and the window must keep drawing. An exception from either step ends as the
// card's notice.
void PortalWindow::repairPlugin(const HostRow& row) {
    changePlugin(row, QStringLiteral("正在修复插件…"),
                 [app = row.app, runPrivileged = setup.runPrivileged, places = healthPlaces()] {
                     prepareWithPermission(app, runPrivileged);
                     return repairCopy(app, places);
                 });
}

void PortalWindow::removePlugin(const HostRow& row) {
    // Asked before any work starts, and declining leaves everything as it was. Where no confirm
    // dialog is set up, the removal goes ahead without a question.
    if (setup.dialogs.confirm &&
        !setup.dialogs.confirm("从 " + row.app.name + " 移除 Ovra 插件？",
                               "插件会移入备份，自动更新不会再装回；之后可在此卡片重新安装。", "移除",
                               "取消"))
        return;
    changePlugin(row, QStringLiteral("正在移除插件…"),
                 [app = row.app, places = healthPlaces()] { return removeCopy(app, places); });
}

// As an install ends: its line in the footer and the cards detected again, or its failure as the card's
// notice.
void PortalWindow::changePlugin(const HostRow& row, const QString& message,
                                std::function<std::string()> change) {
    QPointer<PortalWindow> self(this);
    work(
        message, std::move(change),
        [self, path = row.app.path](const std::string& result) {
            if (!self) return;
            // Drops the notice of an earlier failure, so the cards redrawn after detection show
            // the usual advice again.
            self->installNotices.erase(path);
            self->say(text(result));
            self->refreshHosts(false);
        },
        [self, row](const std::exception_ptr& error) {
            // A failure does not start a new detection: the message is kept under the card's path
            // and shown there when the manager page is drawn.
            if (self) self->installationMessage(row, describe(error));
        });
}

void PortalWindow::revealPlugin(const HostRow& row, const std::string& folder) {
    // With no folder or no way to show one, nothing happens and the footer keeps its text.
    if (folder.empty() || !setup.dialogs.revealInFolder) return;
    setup.dialogs.revealInFolder(folder);
    say(QStringLiteral("已在文件夹中显示 ") + text(row.app.name) + QStringLiteral(" 的 Ovra 插件"));
}

// Call this after addCardHealth(), as manager() does through addInstallProgress(), since controls
// added later would cover the bar. The search takes in nested widgets, and a widget without the
// mark reads as false. The findings line carries no mark and stays visible. The controls are only
// hidden; a redraw of the page makes new ones.
void hideCardHealth(QWidget* card) {
    for (QWidget* tool : card->findChildren<QWidget*>())
        if (tool->property(cardToolProperty).toBool()) tool->hide();
}

}  // namespace ovra
