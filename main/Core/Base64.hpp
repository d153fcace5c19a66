#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovra {

// Strict standard base64: alphabet A-Z a-z 0-9 + /, padding required, no white space, no
// trailing bits set. Nothing for any other text.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace ovra
