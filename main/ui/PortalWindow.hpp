#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QTableView>
#include <QWidget>

#include "Core/BuildSettings.hpp"
#include "Core/Clock.hpp"
#include "Core/JsonValues.hpp"
#include "health/CardFindings.hpp"
#include "platform/Defaults.hpp"
#include "platform/Dialogs.hpp"
#include "platform/Privileged.hpp"
#include "ui/Controls.hpp"
#include "ui/SerialQueue.hpp"
#include "ui/WorkRecords.hpp"
#include "updates/HostRows.hpp"

namespace ovra {

class Account;
class Companion;

// What the window needs from outside besides the account and the bridge poller; the application keeps the
// defaults, a test points them at its temporary home and answers the dialogs itself.
struct PortalSetup {
    // When true, pages skip their first network load.
    bool testing = false;
    platform::Dialogs dialogs;
    Clock clock = systemClock();
    // Where the manager page finds Photoshop and the engines of the branches.
    HostSources hosts;
    // The system-wide CEP extensions folder, where a copy of the panel may shadow the user's.
    std::string systemExtensions = systemExtensionsFolder();
    // The user-defaults suite holding "automaticUpdates", "photoshopPaths" and "helperAutomatic"; every
    // thread opens its own Defaults of it.
    std::string settingsSuite = platform::standardDefaultsSuite;
    platform::PrivilegedRunner runPrivileged = platform::systemPrivilegedRunner();
    std::function<bool()> photoshopRunning;  // the system's check when empty
    std::string helperVersion = std::string(build::macHelperVersion);
    std::string webOrigin = std::string(build::webOrigin);
};

// What the main thread knows of the account. Operations rewrite the account on the window's queue, so the
// main thread reads it only between operations (`refreshAccountUI`) and uses this copy everywhere else.
struct AccountState {
    bool signedIn = false;
    std::optional<std::string> gatewayTag;
    std::string email;
    // The name the account button shows: the service's display name, else the e-mail, else "账号".
    QString displayName = QStringLiteral("账号");
    double available = 0;
};

// The controller of the one main window: its fixed frame (sidebar, page body, footer), page changes, the work
// guard that runs one slow operation at a time off the main thread, and the plug-in's bridge requests.
// Every member is used on the main thread only, except the tasks that `work` runs on `queue`.
class PortalWindow : public QObject {
  public:
    using Failure = std::function<void(const std::exception_ptr&)>;

    // Builds the frame into `window` (its content is replaced) and shows the plug-in manager.
    PortalWindow(QWidget& window, Account& account, Companion& companion, PortalSetup setup = {});
    ~PortalWindow() override;

    // Frame and navigation.
    void navigate(const std::string& key);
    void clear(const QString& title, const QString& subtitle);
    void say(const QString& text);
    void show();
    ActionButton* button(const QString& title, const QRect& frame, bool primary, std::function<void()> action,
                         QWidget* parent = nullptr);
    // Copies the account into `accountState` unless an operation runs, and shows it.
    void refreshAccountUI();
    // A modal sheet window of the given size with its title label; `sheet` adds "关闭" and presents it.
    QWidget* dialog(const QString& title, const QSize& size = QSize(850, 620));
    void sheet(QWidget* dialog);
    void showSupport();

    // Runs `task` on `queue` with every registered control disabled and `message` in the footer, then, on the
    // main thread, `completion` with its value or `onFailure` with its error. Refused with the busy text
    // while another operation runs.
    template <class Task, class Completion>
    void work(const QString& message, Task task, Completion completion, Failure onFailure = {});

    // Bridge requests of the plug-in.
    void connect(const std::string& userCode);
    void refreshPlugin(const std::string& keyID);
    void logoutGateway();

    // Sign-in page and account page.
    void login();
    void loadCaptcha();
    void refreshLoginButton();
    void submitLogin();
    void accountView();
    void logout();

    // Plug-in manager page.
    void manager();
    void refreshHosts(bool network);
    void updateHostRows(std::vector<HostRow> rows);
    void installPlugin(const HostRow& row);
    void installationMessage(const HostRow& row, const QString& text);
    // A report of the card install under way: the fraction of its package downloaded, none while it checks,
    // unpacks and swaps.
    void showInstallProgress(std::optional<double> fraction);
    void endInstallProgress();
    void addInstallProgress(QWidget* card);
    void choosePS();
    void automaticChanged(QCheckBox* box);

    // The plug-in's health on the manager's cards: a finding's line with the button that mends it, and the
    // "⋯" menu (verify, repair, remove, show in the file manager).
    HealthPlaces healthPlaces() const;
    void addCardHealth(QWidget* card, const HostRow& row);
    void addCardMenu(QWidget* card, const HostRow& row);
    void showCardMenu(const HostRow& row, QWidget* anchor);
    void verifyPlugin(const HostRow& row);
    void repairPlugin(const HostRow& row);
    void removePlugin(const HostRow& row);
    // Runs `change` of the card's plug-in as window work; it returns the line for the footer.
    void changePlugin(const HostRow& row, const QString& message, std::function<std::string()> change);
    void revealPlugin(const HostRow& row, const std::string& folder);

    // Settings page and the sidebar's assistant-update block.
    void settingsView();
    void setHelperUpdate(const std::string& phase, const std::optional<std::string>& latest,
                         const std::string& message);
    void checkAssistant();
    void updateAssistant();
    // Both "检查更新" buttons follow the update's phase; read again whenever an operation ends.
    void refreshHelperControls();

    // What the assistant is doing, in one line for the tray item's tool tip.
    QString statusText() const;

    // Works page and work detail sheet.
    void historyView();
    void loadHistory(bool reset);
    void recordClicked(int row);
    void showRecord(const Json& record);
    // The indices in `history` of the records listed under the current kind filter and search text, in
    // their order; valid until `history` changes.
    std::vector<size_t> filteredHistory() const;
    void reloadHistory();
    void nextHistoryPage();

    // Recharge page.
    void walletView();
    void loadBilling();
    void populatePackages();
    void pay();
    void paymentSheet(const Json& order);
    void showPending();
    void showOrders();

    QWidget& window;
    Account& account;
    Companion& companion;
    PortalSetup setup;

    QWidget* root = nullptr;
    QWidget* body = nullptr;
    QLabel* footer = nullptr;
    SerialQueue queue{"local.ovra.mac.portal.operations"};
    std::vector<QPointer<QWidget>> controls;
    bool busy = false;
    // The running operation's message.
    QString working;
    std::int64_t epoch = 0;
    std::string page = "manage";
    AccountState accountState;

    std::vector<HostRow> hostRows;
    // By Photoshop path, as of the last detection or check.
    std::map<std::string, CardHealth> cardHealths;

    WorkRecords history;
    std::int64_t offset = 0;
    bool more = false;
    std::int64_t historyPage = 0;
    QPointer<QTableView> table;
    QPointer<QLineEdit> search;
    QPointer<RetainedPopup> filter;

    Json wallet = Json::object();
    QPointer<RetainedPopup> packages;

    QPointer<QLineEdit> emailField;
    QPointer<QLineEdit> passwordField;
    QPointer<QLineEdit> captchaField;
    QPointer<QLabel> captchaImage;
    std::string captchaID;
    QPointer<QCheckBox> remember;

    std::function<void(bool)> onAutomatic;

    bool captchaLoading = false;
    std::chrono::system_clock::time_point captchaLoadedAt = std::chrono::system_clock::time_point::min();
    QPointer<QLabel> captchaPlaceholder;
    QPointer<QLabel> loginNotice;
    QPointer<ActionButton> loginSubmit;
    QPointer<ActionButton> accountButton;

    std::map<std::string, std::string> installNotices;
    // The card install under way: its Photoshop's path and the fraction of the package downloaded (none: not
    // downloading).
    struct CardInstall {
        std::string path;
        std::optional<double> fraction;
    };
    std::optional<CardInstall> cardInstall;
    QPointer<ProgressBar> installBar;
    QPointer<QLabel> installStep;

    std::function<void()> onCheckAssistant;
    std::function<void()> onUpdateAssistant;
    std::string helperPhase = "idle";
    std::optional<std::string> helperLatest;
    std::string helperMessage = "启动后自动检查官网更新。";
    QPointer<QLabel> helperNotice;
    QPointer<QLabel> helperSettingsNotice;
    QPointer<ActionButton> helperCheck;
    QPointer<ActionButton> helperSettingsCheck;
    QPointer<ActionButton> helperInstall;
    // The assistant download's bars: in the sidebar, and on the settings page while it is shown.
    QPointer<ProgressBar> helperBar;
    QPointer<ProgressBar> helperSettingsBar;

    // Told whenever `statusText` may have changed.
    std::function<void()> onStatusChanged;

  private:
    void build();
    void installHooks();
    void runWork(const QString& message, std::function<std::function<void()>()> task, Failure onFailure);
};

// The user-facing text of an error caught as `error`: the message itself, nothing added.
QString describe(const std::exception_ptr& error);

// Hides the card's health controls: an install's bar and step take their place while it runs.
void hideCardHealth(QWidget* card);

// The fraction an assistant download's message reports ("… 已下载 12.3 / 45.6 MB"); none in any other message.
std::optional<double> downloadedFraction(const std::string& message);

template <class Task, class Completion>
void PortalWindow::work(const QString& message, Task task, Completion completion, Failure onFailure) {
    using Value = std::invoke_result_t<Task&>;
    runWork(
        message,
        [task = std::move(task), completion = std::move(completion)]() mutable -> std::function<void()> {
            if constexpr (std::is_void_v<Value>) {
                task();
                return [completion]() mutable { completion(); };
            } else {
                auto value = std::make_shared<Value>(task());
                return [completion, value]() mutable { completion(std::move(*value)); };
            }
        },
        std::move(onFailure));
}

}  // namespace ovra
