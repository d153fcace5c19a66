/*
 * Computes SHA-256 through OpenSSL's digest interface, with the Sha256 class holding the running
 * state. Both helper functions follow its order: construct, update any number of times, finish
 * once. A failing OpenSSL call throws, so no partial digest is returned.
 */
#include "Core/Digest.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "Core/Text.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra {
namespace {

constexpr size_t chunkSize = 1024 * 1024;

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

void Sha256::update(const void* data, size_t size) {
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

// Finalising ends the context, which is not set up again here, so neither update nor finish may
// follow. OpenSSL reports the digest's real length in `size`, and only those bytes of the larger
// buffer are turned into text.
std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 failed");
    return hexText(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finish();
}

// Memory use stays at one chunk whatever the file's size. An empty file gives the digest of empty
// input.
std::string fileSHA256(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw std::system_error(errno, std::generic_category(), path);
    Sha256 digest;
    std::vector<unsigned char> chunk(chunkSize);
    for (;;) {
        ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path);
        }
        if (got == 0) break;
        // A read may return less than a full chunk, so only the bytes received are hashed.
        digest.update(chunk.data(), static_cast<size_t>(got));
    }
    return digest.finish();
}

}  // namespace ovra
