#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovra {

// Readers for records of fixed shape: a missing or mistyped member throws nlohmann::json's own errors,
// unlike the tolerant readers of JsonValues.hpp.

// The member `key`, which must be text.
std::string requiredText(const nlohmann::json& json, const char* key);
// The member `key` when present and not null, which must then be text.
std::optional<std::string> optionalText(const nlohmann::json& json, const char* key);
// The member `key`, which must be an integral number that fits in 64 bits (not 1.5, not "1").
int64_t requiredInteger(const nlohmann::json& json, const char* key);

}  // namespace ovra
