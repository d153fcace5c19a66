#pragma once

#include <string>
#include <string_view>

#include "feed/Release.hpp"

// The publisher's side of the release feed: keys, packages, records and signed envelopes.
namespace ovra::publisher {

struct KeyPair {
    std::string privatePem;  // PKCS #8 PEM
    std::string publicKey;   // base64 of the PKCS #1 RSAPublicKey DER, as "config.json" holds it
};

KeyPair generateKeyPair(int bits = 3072);

// The "config.json" form of the public half of `privatePem`.
std::string publicKeyOf(const std::string& privatePem);

std::string encodeBase64(std::string_view bytes);

// RSASSA-PKCS1-v1_5 with SHA-256 over `bytes`.
std::string signBytes(const std::string& privatePem, std::string_view bytes);

// The feed document for the exact `payload` bytes.
std::string envelopeFor(const std::string& privatePem, std::string_view payload);

// `release` with the size and SHA-256 of the package file.
Release describePackage(const std::string& package, Release release);

// Zips the content of `folder` (names relative to it) into `archive` with the real zip tool.
void buildPackage(const std::string& folder, const std::string& archive);

}  // namespace ovra::publisher
