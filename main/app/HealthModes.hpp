#pragma once

#include <iosfwd>

#include "app/EntryPoint.hpp"
#include "health/PluginCopy.hpp"

namespace ovra {

// --list: every Photoshop found (with the "photoshopPaths" of the settings) and its copies of the plug-in,
// leftovers and backups, as indented JSON.
int listMode(Process& process, std::ostream& out, std::ostream& err, const HealthPlaces& places = {});

// --verify: every copy checked, as indented JSON; 0 when every loaded copy is intact, 1 when one differs
// or cannot be verified, 2 when the check itself fails.
int verifyMode(Process& process, std::ostream& out, std::ostream& err, const HealthPlaces& places = {});

// --repair PHOTOSHOP-PATH and --remove PHOTOSHOP-PATH: the window's actions, with one line of result.
int repairMode(Process& process, std::ostream& out, std::ostream& err, const HealthPlaces& places = {});
int removeMode(Process& process, std::ostream& out, std::ostream& err, const HealthPlaces& places = {});

}  // namespace ovra
