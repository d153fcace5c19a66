#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "Core/Photoshop.hpp"
#include "health/PluginCopy.hpp"

namespace ovra {

// Reinstalls the plug-in of `photoshop` through `installDirect` from the verified package of the version
// installed there (shipped or downloaded), or from the newest verified release when that is not at hand;
// refused as an install is (Photoshop running, linked paths, the lock). Returns the install's text.
// `reached` is told every step, for crash tests. Runs on a worker.
std::string repairCopy(const Photoshop& photoshop, const HealthPlaces& places = {},
                       const std::function<void(std::string_view step)>& reached = {});

// Takes the plug-in out of `photoshop` through the swap (backup, recovery record, move, commit) under the
// branch's lock, never while a Photoshop runs, and marks the folder removed so that the background pass
// leaves it alone. Returns the text for the user. `reached` is told every step. Runs on a worker.
std::string removeCopy(const Photoshop& photoshop, const HealthPlaces& places = {},
                       const std::function<void(std::string_view step)>& reached = {});

}  // namespace ovra
