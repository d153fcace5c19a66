#pragma once

#include <functional>
#include <string>

namespace ovra {

class PortalWindow;

// Draws the installer into the window's body: every other control is disabled, and the one button installs
// this copy into the Applications folder through the window's work guard, then calls `installed` with the
// installed copy's path.
void showInstaller(PortalWindow& portal, std::function<void(const std::string& installed)> installed);

}  // namespace ovra
