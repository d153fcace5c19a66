#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovra {

using Json = nlohmann::json;

// The deepest nesting accepted from outside: copying or printing a value recurses once per level, so a
// few megabytes of "[" would exhaust the stack long after the parser (which does not recurse) accepted them.
inline constexpr int jsonDepthLimit = 512;

// JSON text parsed as Json::parse does (same errors; with `allowExceptions` false a discarded value
// instead), except that nesting deeper than `jsonDepthLimit` counts as malformed.
Json parseJson(std::string_view text, bool allowExceptions = true);

// Tolerant readers for JSON of unfixed shape. An absent value is a null or discarded Json; a
// missing member reads the same as a mistyped one. None of them throws.

// The value when it is an object, otherwise an empty object.
const Json& object(const Json& value);
// The member `key` when it is text, otherwise "". Numbers are not converted.
std::string text(const Json& value, std::string_view key);
// The member `key` when it is a number or a Boolean (true 1, false 0), otherwise 0. Texts are not converted.
double number(const Json& value, std::string_view key);
// The value when it is an array of objects only, otherwise an empty array.
const Json& rows(const Json& value);
// Whether the regular expression (case-sensitive, UTF-8, Unicode classes) finds a match anywhere in
// `subject`. "$" matches only at the very end. A pattern that does not compile matches nothing.
bool matching(std::string_view subject, std::string_view pattern);

}  // namespace ovra
