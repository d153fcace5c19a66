#pragma once

#include <optional>
#include <string>

namespace ovra {

// Writes the branch's update status file for the plug-in (branch + "-status.json" in the bridge folder).
// Never fails: a write error only means the plug-in sees the previous status.
void updateStatus(const std::string& branch, const std::optional<std::string>& id, const std::string& state,
                  const std::optional<std::string>& latest, const std::string& message);

}  // namespace ovra
