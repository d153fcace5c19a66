/*
 * Decodes base64 in groups of four characters, each gathered into a 24-bit value that yields up to
 * three bytes. A lookup table built at compile time gives each character's six bits, and the first
 * rule broken ends the decoding with no result. Empty text is valid and gives an empty string.
 */
#include "Core/Base64.hpp"

#include <array>

namespace ovra {
namespace {

constexpr std::array<signed char, 256> decodingTable() {
    std::array<signed char, 256> table{};
    // -1 marks characters outside the alphabet. '=' is one of them, so padding anywhere but at the
    // end of the last group is refused.
    table.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t index = 0; index < alphabet.size(); ++index)
        table[static_cast<unsigned char>(alphabet[index])] = static_cast<signed char>(index);
    return table;
}

constexpr auto table = decodingTable();

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        int padding = 0;
        if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
        unsigned value = 0;
        for (int index = 0; index < 4; ++index) {
            // Padded places count as zero bits: "Zg==" becomes 0x660000 and yields the one byte
            // 0x66, while "Zh==" becomes 0x661000 and is refused below.
            if (index >= 4 - padding) {
                value <<= 6;
                continue;
            }
            signed char sextet = table[static_cast<unsigned char>(text[at + index])];
            if (sextet < 0) return std::nullopt;
            value = (value << 6) | static_cast<unsigned>(sextet);
        }
        // Bits beyond the last full byte must be zero, so one byte sequence has one encoding.
        if ((padding == 1 && (value & 0xFF) != 0) || (padding == 2 && (value & 0xFFFF) != 0)) return std::nullopt;
        bytes.push_back(static_cast<char>(value >> 16));
        if (padding < 2) bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
        if (padding < 1) bytes.push_back(static_cast<char>(value & 0xFF));
    }
    return bytes;
}

}  // namespace ovra
