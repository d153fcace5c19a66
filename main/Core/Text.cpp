/*
 * Byte-wise text helpers, independent of locale and encoding.
 */
#include "Core/Text.hpp"

namespace ovra {

std::string asciiLowercase(std::string_view text) {
    std::string result(text);
    for (char& character : result)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    return result;
}

std::string hexText(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '0');
    for (size_t index = 0; index < bytes.size(); ++index) {
        // char may be signed; without the cast a byte such as 0xE9 could give a negative index
        // instead of "e9".
        const auto byte = static_cast<unsigned char>(bytes[index]);
        text[2 * index] = digits[byte >> 4];
        text[2 * index + 1] = digits[byte & 0x0F];
    }
    return text;
}

// The result is a view into the caller's text and must not outlive it. Empty or fully trimmed text
// gives an empty view.
std::string_view trimmed(std::string_view text, std::string_view characters) {
    const size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

}  // namespace ovra
