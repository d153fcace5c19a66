#pragma once

#include <iosfwd>

namespace ovra {

// Verifies the running application's bundle and that its version is this program's version.
int verifyBundleMode(std::ostream& out, std::ostream& err);

}  // namespace ovra
