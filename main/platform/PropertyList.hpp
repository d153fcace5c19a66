#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovra::platform {

// Decodes an XML or binary property list into JSON (dictionaries, arrays, texts, numbers, Booleans;
// dates and data become null). Throws std::runtime_error for bytes that are not a property list.
nlohmann::json parsePropertyList(std::string_view bytes);

// Encodes JSON (objects, arrays, texts, numbers, Booleans; null is left out) as an XML property list.
std::string xmlPropertyList(const nlohmann::json& value);

}  // namespace ovra::platform
