#pragma once

#include <string>
#include <vector>

#include "Core/Photoshop.hpp"
#include "health/PluginCopy.hpp"

namespace ovra {

// The user's CEP extensions folder, where the compatibility panel is installed.
std::string userExtensions();

// The plug-in's identity in `branch` (also its folder's name) and its manifest inside that folder.
std::string pluginIDOf(const std::string& branch);
std::string manifestOf(const std::string& branch);

// Every copy of the plug-in that could load into each of `photoshops`, which one loads, what our own
// installs left behind and the backups of both branches. Reads manifests and sizes only, never hashes;
// throws only when a branch's engine cannot be made.
Inventory inventory(const std::vector<Photoshop>& photoshops, const HealthPlaces& places = {});

}  // namespace ovra
