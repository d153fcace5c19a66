#pragma once

#include "Core/Clock.hpp"
#include "platform/Defaults.hpp"
#include "updates/HostRows.hpp"

namespace ovra {

// Whether "automaticUpdates" in `settings` lets the background pass update the plug-in: a Boolean true, or no
// value at all (the application stores true at its first start and shows the box on until then). False and
// a value of any other type are off. The manager page's check box and the pass both read it here, so the box
// never shows on while the pass would not install.
bool automaticUpdatesOn(const platform::Defaults& settings);

// One unattended pass over both plug-in branches: refreshes each branch's release from the feed when
// `checkNetwork`, answers the plug-in's update request, and, when `allowInstall` and the user agreed (a
// queued request or "automaticUpdates" in `settings`) and no Photoshop runs, updates every Photoshop that
// already has the plug-in. Never throws: a branch's failure becomes its "error" status, which carries the id
// of the pending valid request, answered by this pass or an earlier one (its receipt written either way).
void processUpdates(bool checkNetwork, bool allowInstall, platform::Defaults& settings,
                    const HostSources& sources = {}, const Clock& clock = systemClock());

}  // namespace ovra
