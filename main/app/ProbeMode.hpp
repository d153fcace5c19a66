#pragma once

#include <iosfwd>

namespace ovra {

// Prints probeReport() as indented JSON; always succeeds.
int probeMode(std::ostream& out);

}  // namespace ovra
