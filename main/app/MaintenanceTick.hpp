#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <QObject>

#include "Core/Clock.hpp"
#include "ui/SerialQueue.hpp"

namespace ovra {

class Account;
class AssistantUpdates;
class Companion;
class MacHelperUpdater;
class PortalWindow;

// What the tick needs from the application delegate and the system. Members left empty take the product's
// behaviour: the window setup's clock and Photoshop check, processUpdates with the window's settings suite
// and Photoshop sources.
struct MaintenanceHooks {
    std::function<bool()> installerMode;
    std::function<bool()> hasResidentLock;
    std::function<bool()> windowVisible;
    std::function<bool()> photoshopRunning;
    // One unattended update pass; runs on the maintenance queue.
    std::function<void(bool checkNetwork, bool allowInstall)> processUpdates;
    Clock clock;
};

// The resident assistant's periodic work, one `tick` every two seconds on the main thread: the plug-in's
// bridge requests, the automatic self-update, the identity check, self-update checks and unattended
// plug-in update runs. Slow work goes to the window's work guard, the helper queue or `maintenanceQueue`.
class MaintenanceTick : public QObject {
  public:
    static constexpr std::chrono::milliseconds interval{2000};

    MaintenanceTick(PortalWindow& portal, Account& account, Companion& companion, MacHelperUpdater& updater,
                    AssistantUpdates& updates, MaintenanceHooks hooks = {});
    ~MaintenanceTick() override;

    void tick();

    std::chrono::system_clock::time_point lastCheck = std::chrono::system_clock::time_point::min();
    bool lastPS = false;
    std::map<std::string, std::string> seenUpdates;
    bool maintenanceBusy = false;
    std::chrono::system_clock::time_point lastIdentityCheck;
    SerialQueue maintenanceQueue{"local.ovra.mac.maintenance"};

  private:
    bool busy() const;
    bool newRequestSeen();
    void startRun(bool hourly);

    PortalWindow& portal_;
    Account& account_;
    Companion& companion_;
    MacHelperUpdater& updater_;
    AssistantUpdates& updates_;
    MaintenanceHooks hooks_;
};

}  // namespace ovra
