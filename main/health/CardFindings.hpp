#pragma once

#include <optional>
#include <vector>

#include "health/PluginCopy.hpp"

namespace ovra {

// The lines a Photoshop's card shows, each a short sentence with the action that mends it: the findings of
// its copies (a shadowed or leftover copy, an unreadable manifest), `check` of the copy it loads summed up in
// one line ("files"), and what interrupted installs left in its folders that the next install clears
// ("leftovers").
std::vector<Finding> cardFindings(const HostCopies& host, const std::vector<Leftover>& leftovers,
                                  const std::optional<CopyCheck>& check = std::nullopt);

}  // namespace ovra
