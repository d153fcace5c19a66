#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QObject>

#include "Core/Clock.hpp"
#include "ui/SerialQueue.hpp"

namespace ovra {

class Account;
class MacHelperUpdater;
class PortalWindow;

// What the self-update side needs from the application delegate and the system. Members left empty take
// the product's behaviour: the system's clock and settings of the window's setup, installMacAssistant.
struct AssistantUpdateHooks {
    std::function<bool()> installerMode;
    std::function<bool()> maintenanceBusy;
    std::function<bool()> windowVisible;
    // Starts the installed copy in place of this process; `resident` keeps it in the background.
    std::function<void(const std::string& installedPath, bool resident)> handoff;
    // Installs the staged bundle at `source` and returns the installed bundle's path.
    std::function<std::string(const std::string& source)> install;
    // The user-defaults suite holding "helperAutomatic"; the window's when empty.
    std::string settingsSuite;
    Clock clock;
};

// The application's side of the assistant's self-update: checks on the helper queue, the staged bundle
// and applying it through the window's work guard. Construction wires the updater's progress and the
// window's two update controls to this object. Main thread only, except the checks on `helperQueue`.
class AssistantUpdates : public QObject {
  public:
    AssistantUpdates(PortalWindow& portal, Account& account, MacHelperUpdater& updater,
                     AssistantUpdateHooks hooks = {});
    ~AssistantUpdates() override;

    // Starts a check unless one runs or the window is busy; a refused forced check says so in the footer.
    void checkHelper(bool force);
    // Installs the staged bundle and hands over to the installed copy when the rules allow it now.
    void applyHelper(bool manual);
    // Whether staged updates may be applied unattended ("helperAutomatic").
    bool helperAutomatic() const;

    std::optional<std::string> pendingHelper;
    bool helperBusy = false;
    SerialQueue helperQueue{"local.ovra.mac.helper-download"};

  private:
    PortalWindow& portal_;
    Account& account_;
    MacHelperUpdater& updater_;
    AssistantUpdateHooks hooks_;
};

}  // namespace ovra
