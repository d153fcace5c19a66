#pragma once

#include <string>
#include <string_view>

namespace ovra {

// ASCII letters in lower case, every other byte as it is: header names, schemes and digests are ASCII,
// and the result must not depend on the process's locale.
std::string asciiLowercase(std::string_view text);

// Every byte of `bytes` as two lower-case hexadecimal characters.
std::string hexText(std::string_view bytes);

// `text` without the leading and trailing characters found in `characters`.
std::string_view trimmed(std::string_view text, std::string_view characters = " \t\r\n");

}  // namespace ovra
