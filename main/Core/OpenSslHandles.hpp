/*
 * Ties OpenSSL's C objects to C++ scope: each deleter is a stateless functor calling the free
 * function that matches its type, so a std::unique_ptr built on it releases the object on early
 * returns and exceptions too.
 */
#pragma once

#include <memory>

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

namespace ovra {

// Owners of OpenSSL objects, freed with the owner.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DecoderDeleter {
    void operator()(OSSL_DECODER_CTX* context) const { OSSL_DECODER_CTX_free(context); }
};
struct EncoderDeleter {
    void operator()(OSSL_ENCODER_CTX* context) const { OSSL_ENCODER_CTX_free(context); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
// Memory that OpenSSL allocated goes back through OPENSSL_free, not delete[] or free().
struct OpenSslBufferDeleter {
    void operator()(unsigned char* data) const { OPENSSL_free(data); }
};

using EvpKey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

}  // namespace ovra
