/*
 * Turns arbitrary bytes into well-formed UTF-8 in one forward walk. At each position the checker
 * either accepts a whole sequence, which is copied, or says how many bytes to drop for one U+FFFD.
 * Both counts are at least 1, so the loop always advances.
 */
#include "Core/Utf8.hpp"

namespace ovra {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or 0 with `invalid` = length of the maximal
// subpart to replace (at least 1), following the Unicode recommendation for U+FFFD substitution.
size_t sequenceLength(std::string_view bytes, size_t at, size_t& invalid) {
    auto byte = [&](size_t index) { return static_cast<unsigned char>(bytes[index]); };
    unsigned char lead = byte(at);
    invalid = 1;
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0, C1 and F5 to FF can start no valid sequence; like stray continuation bytes they reach
    // the final else and are replaced singly.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte has narrowed bounds: they exclude overlong forms (E0, F0),
        // surrogates (ED) and values above U+10FFFF (F4).
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (size_t index = 1; index < length; ++index) {
        if (at + index >= bytes.size()) {
            invalid = index;
            return 0;
        }
        unsigned char next = byte(at + index);
        unsigned char lower = index == 1 ? low : 0x80;
        unsigned char upper = index == 1 ? high : 0xBF;
        // The offending byte is not consumed, as it may start a sequence itself: E2 82 41 gives 2,
        // hence one U+FFFD followed by "A".
        if (next < lower || next > upper) {
            invalid = index;
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string repairedUtf8(std::string_view bytes) {
    std::string result;
    result.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        size_t invalid = 1;
        size_t length = sequenceLength(bytes, at, invalid);
        if (length > 0) {
            result.append(bytes.substr(at, length));
            at += length;
        } else {
            result.append(replacement);
            at += invalid;
        }
    }
    return result;
}

}  // namespace ovra
