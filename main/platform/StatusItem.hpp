#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ovra::platform {

struct StatusMenuEntry {
    std::string title;
    std::function<void()> action;
};

// The application's icon in the system tray with its menu, where the desktop has a tray; elsewhere it shows
// nothing and the window's own menu serves instead.
class StatusItem {
  public:
    // `iconPath`: a PNG picture; a missing one leaves the icon empty.
    StatusItem(const std::string& iconPath, std::vector<StatusMenuEntry> entries);
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    // Whether the desktop shows the item.
    bool shown() const;
    // The line shown when the pointer rests on the item.
    void setToolTip(const std::string& text);
    std::string toolTip() const;

  private:
    struct Tray;
    std::unique_ptr<Tray> tray_;
};

}  // namespace ovra::platform
