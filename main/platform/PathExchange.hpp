#pragma once

#include <string>

namespace ovra::platform {

// Swaps the items at two existing paths of one volume in a single step, so that neither path is ever
// missing in between. Throws the system's error.
void exchangePaths(const std::string& first, const std::string& second);

// Renames `from` to `to` in a single step, failing with EEXIST when something is already at `to`.
void renameWithoutReplacing(const std::string& from, const std::string& to);

}  // namespace ovra::platform
