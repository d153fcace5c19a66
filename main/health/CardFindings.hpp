#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "health/PluginCopy.hpp"

namespace ovra {

// The lines a Photoshop's card shows, each a short sentence with the action that mends it: the findings of
// its copies (a shadowed or leftover copy, an unreadable manifest), `check` of the copy it loads summed up in
// one line ("files"), and what interrupted installs left in its folders that the next install clears
// ("leftovers").
std::vector<Finding> cardFindings(const HostCopies& host, const std::vector<Leftover>& leftovers,
                                  const std::optional<CopyCheck>& check = std::nullopt);

// What a Photoshop's card shows of its plug-in: the copy this assistant installs there (none when there is
// none), that copy's files compared with what was installed (none when they could not be read) and the card's
// lines.
struct CardHealth {
    std::optional<PluginCopy> managed;
    std::optional<CopyCheck> check;
    std::vector<Finding> findings;
};

// The health of each of `photoshops`' cards, by Photoshop path. Hashes every managed copy. Runs on a worker;
// throws only when a branch's engine cannot be made.
std::map<std::string, CardHealth> cardHealth(const std::vector<Photoshop>& photoshops,
                                             const HealthPlaces& places = {});

}  // namespace ovra
