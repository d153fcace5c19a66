#pragma once

#include <iosfwd>

#include "platform/Defaults.hpp"

namespace ovra {

// One unattended plug-in update pass from the command line, by the installed copy only; installing is
// allowed only when the saved account session can be restored.
int backgroundMode(platform::Defaults& settings, std::ostream& err);

}  // namespace ovra
