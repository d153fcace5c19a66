#pragma once

#include <iosfwd>

namespace ovra {

// Installs the running copy into the Applications folder and prints where it went.
int installUserMode(std::ostream& out, std::ostream& err);

}  // namespace ovra
