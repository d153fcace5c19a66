#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovra {

// What stands in for a value that must not leave the machine.
inline constexpr std::string_view hiddenValue = "[已隐去]";

// Whether a member or setting named `key` holds a secret: a password, cookie, token, session, code, order
// or key, in any letter case.
bool secretKey(std::string_view key);

// `text` with the home folder written as "~" and every e-mail address cut to its first character and
// domain ("a…@example.com").
std::string redactedText(std::string_view text, std::string_view home);

// `value` with the values of secret members hidden and every text (member names too) redacted.
nlohmann::json redactedJson(const nlohmann::json& value, std::string_view home);

}  // namespace ovra
