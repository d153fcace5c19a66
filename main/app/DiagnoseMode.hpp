#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ovra {

// `--diagnose [FILE]`: the support report to FILE (one line naming it on `out`) or, without one, to `out`.
// A file that cannot be written is reported on `err` with status 1.
int diagnoseMode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ovra
