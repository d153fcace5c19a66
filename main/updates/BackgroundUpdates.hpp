#pragma once

#include "Core/Clock.hpp"
#include "platform/Defaults.hpp"
#include "updates/HostRows.hpp"

namespace ovra {

// One unattended pass over both plug-in branches: refreshes each branch's release from the feed when
// `checkNetwork`, answers the plug-in's update request, and, when `allowInstall` and the user agreed (a
// queued request or "automaticUpdates" in `settings`) and no Photoshop runs, updates every Photoshop that
// already has the plug-in. Never throws: a branch's failure becomes its "error" status.
void processUpdates(bool checkNetwork, bool allowInstall, platform::Defaults& settings,
                    const HostSources& sources = {}, const Clock& clock = systemClock());

}  // namespace ovra
