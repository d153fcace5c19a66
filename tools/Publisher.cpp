/*
 * Creates RSA keys, signs release feeds and builds the packages they describe. Keys travel as
 * text: each signing or export call decodes the private PEM again and frees the key when it
 * returns. A feed is made by signing the raw payload bytes and wrapping payload and signature as
 * base64 in one JSON object. Failures are thrown as exceptions, so a returned value is complete.
 */
#include "tools/Publisher.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "Core/Digest.hpp"
#include "Core/OpenSslHandles.hpp"
#include "Core/Run.hpp"

namespace ovra::publisher {
namespace {


using Key = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Decodes a PEM that must hold an RSA key with its private half; another key type or a public key
// alone is refused.
Key privateKey(const std::string& pem) {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
    // The decoder moves this pointer and lowers the length as it reads, so it works on copies and
    // leaves `pem` alone.
    auto data = reinterpret_cast<const unsigned char*>(pem.data());
    size_t length = pem.size();
    bool decoded = decoder && OSSL_DECODER_from_data(decoder.get(), &data, &length) == 1;
    // Ownership is taken before the result is checked, so a key is freed on the failure path too.
    Key owned(key);
    if (!decoded || !owned) throw std::runtime_error("not an RSA private key in PEM form");
    return owned;
}

std::string encoded(EVP_PKEY* key, int selection, const char* format, const char* structure) {
    std::unique_ptr<OSSL_ENCODER_CTX, EncoderDeleter> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, format, structure, nullptr));
    // A null pointer asks OpenSSL to allocate the buffer, which must then be freed with OpenSSL's
    // own function.
    unsigned char* data = nullptr;
    size_t length = 0;
    if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1)
        throw std::runtime_error("the key could not be encoded");
    std::unique_ptr<unsigned char, OpenSslBufferDeleter> owned(data);
    // The length is passed because DER may contain zero bytes, where a plain C string would end.
    return std::string(reinterpret_cast<const char*>(data), length);
}

std::string publicKeyText(EVP_PKEY* key) {
    return encodeBase64(encoded(key, EVP_PKEY_PUBLIC_KEY, "DER", "type-specific"));
}

}  // namespace

KeyPair generateKeyPair(int bits) {
    Key key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key) throw std::runtime_error("RSA key generation failed");
    // Both texts come from the same key, so the public half matches the private one.
    return {encoded(key.get(), EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo"), publicKeyText(key.get())};
}

std::string publicKeyOf(const std::string& privatePem) {
    // The temporary key lives until the whole expression ends, so the raw pointer stays valid
    // during the call.
    return publicKeyText(privateKey(privatePem).get());
}

std::string encodeBase64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the zero that
    // EVP_EncodeBlock appends. Four bytes need 4 * 2 + 1 = 9, and the resize below cuts the text
    // to 8.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string signBytes(const std::string& privatePem, std::string_view bytes) {
    Key key = privateKey(privatePem);
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    // Belongs to the digest context and must not be freed here.
    EVP_PKEY_CTX* keyContext = nullptr;
    size_t length = 0;
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    // The padding can only be set after the init call has supplied the key context. The last call
    // passes no buffer and only asks for the largest signature size.
    if (!context || EVP_DigestSignInit(context.get(), &keyContext, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, data, bytes.size()) != 1)
        throw std::runtime_error("signing failed");
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       bytes.size()) != 1)
        throw std::runtime_error("signing failed");
    // The second call stores the length really written, which may be below the size asked for
    // first.
    signature.resize(length);
    return signature;
}

std::string envelopeFor(const std::string& privatePem, std::string_view payload) {
    // The signature covers the payload before base64, so a reader must decode it first and then
    // verify exactly those bytes.
    nlohmann::json envelope = Envelope{encodeBase64(payload), encodeBase64(signBytes(privatePem, payload))};
    return envelope.dump();
}

Release describePackage(const std::string& package, Release release) {
    // Only size and hash are replaced; the other fields return as given. A missing package makes
    // file_size throw.
    release.size = static_cast<int64_t>(std::filesystem::file_size(package));
    release.sha256 = fileSHA256(package);
    return release;
}

void buildPackage(const std::string& folder, const std::string& archive) {
    // Paths reach the shell as positional parameters only, never as script text.
    auto result = run("/bin/sh",
                      {"-c", "cd -- \"$1\" && exec /usr/bin/zip -q -r -X \"$2\" .", "sh", folder,
                       std::filesystem::absolute(archive).string()},
                      600);
    // The archive path was made absolute because the shell changes folder first. A failed cd also
    // ends here, since zip then never starts.
    if (result.code != 0) throw std::runtime_error("zip failed: " + result.output);
}

}  // namespace ovra::publisher
