#pragma once

#include <nlohmann/json.hpp>

#include "health/PluginCopy.hpp"

namespace ovra {

// The JSON the command-line modes print: every member of the records under its own name, a version that
// cannot be read as null, and the backups as {"modern"|"compatibility": {"count", "size", "copies"}}.
void to_json(nlohmann::json& json, const Finding& finding);
void to_json(nlohmann::json& json, const PluginCopy& copy);
void to_json(nlohmann::json& json, const CopyCheck& check);
void to_json(nlohmann::json& json, const Inventory& inventory);

}  // namespace ovra
