/*
 * Formats 16 bytes from OpenSSL's random generator as a UUID, throwing if the generator fails so
 * that no predictable name is handed out.
 */
#include "Core/Uuid.hpp"

#include <stdexcept>

#include <openssl/rand.h>

namespace ovra {

std::string newUUID() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes available");
    // The high half of byte 6 becomes the version digit 4; the top bits of byte 8 become 10, so
    // its first digit is 8, 9, A or B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (int index = 0; index < 16; ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) text.push_back('-');
        text.push_back(digits[bytes[index] >> 4]);
        text.push_back(digits[bytes[index] & 0x0F]);
    }
    return text;
}

}  // namespace ovra
