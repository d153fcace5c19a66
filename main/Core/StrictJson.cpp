/*
 * Reads members of fixed-shape JSON records, checking the stored type before converting so that
 * nothing is coerced. Failures surface as nlohmann exceptions, so one handler covers missing and
 * mistyped members.
 */
#include "Core/StrictJson.hpp"

#include <limits>

namespace ovra {

using Json = nlohmann::json;

std::string requiredText(const Json& json, const char* key) {
    const Json& value = json.at(key);
    if (!value.is_string())
        throw Json::type_error::create(302, std::string("member '") + key + "' must be text", &value);
    return value.get<std::string>();
}

std::optional<std::string> optionalText(const Json& json, const char* key) {
    // find() on a non-object just returns end(), so without this check an array would pass as a
    // record lacking the member.
    if (!json.is_object()) throw Json::type_error::create(302, "a record must be an object", &json);
    auto found = json.find(key);
    if (found == json.end() || found->is_null()) return std::nullopt;
    return requiredText(json, key);
}

int64_t requiredInteger(const Json& json, const char* key) {
    const Json& value = json.at(key);
    // get<int64_t>() alone would truncate 1.5 to 1 and wrap 9223372036854775808 to a negative
    // number.
    bool fits = value.is_number_integer() &&
                (!value.is_number_unsigned() ||
                 value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!fits)
        throw Json::type_error::create(302, std::string("member '") + key + "' must be a 64-bit integer",
                                       &value);
    return value.get<int64_t>();
}

}  // namespace ovra
