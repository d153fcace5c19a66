// Strict base64; whatever it accepts must encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "Core/Base64.hpp"

// Feeds the input to the decoder and returns at once when it is refused. Accepted bytes are
// encoded again by OpenSSL, an independent encoder, and a difference aborts the process so that
// the fuzzer reports it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = ovra::decodeBase64(text);
    if (!decoded) return 0;
    // EVP_EncodeBlock also writes a closing null byte, hence the + 1: 4 decoded bytes need 4 * 2 +
    // 1 = 9, and the returned length is 8.
    std::string encoded(4 * ((decoded->size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(decoded->data()),
                                       static_cast<int>(decoded->size()));
    encoded.resize(static_cast<size_t>(length));
    if (encoded != text) std::abort();
    return 0;
}
