#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "feed/Release.hpp"

namespace ovra {

inline constexpr size_t feedByteLimit = 65536;
inline constexpr int64_t packageByteLimit = 209715200;

// The address as libcurl normalises it, when it is an https address on `allowedHost` without user,
// password, port or fragment, under "/plugin-updates/macos/". Throws AssistantError
// "更新地址不属于 Ovra 插件发布通道" otherwise.
std::string trustedURL(std::string_view address, const Configuration& configuration);

// Whether a record has the fixed shape of this branch's releases: schema 1, the product and plug-in of the
// branch, a size of 1 byte to 200 MiB, a digest text and notes of at most 4,000 user-perceived characters.
bool recordFitsBranch(const Release& release, const Configuration& configuration);

// The host of an address as libcurl parses it, or nothing.
std::optional<std::string> hostOf(std::string_view address);

// The release exactly as the publisher signed it (RSASSA-PKCS1-v1_5, SHA-256, over the decoded payload
// bytes). Only size, envelope and signature are checked; no field of the record is.
Release signedReleasePayload(std::string_view feed, const Configuration& configuration);

// Whether `signature` is a valid RSASSA-PKCS1-v1_5 SHA-256 signature of `payload` under the PKCS #1
// RSAPublicKey DER `publicKey`. False for a key that cannot be read.
bool signatureMatches(const std::string& payload, const std::string& signature, const std::string& publicKey);

// Throws the first field rule of this branch that the (signed) release breaks.
void checkReleaseFields(const Release& release, const Configuration& configuration);

// The signed release when every field rule holds for this branch; throws the first rule's message.
Release verifyRelease(std::string_view feed, const Configuration& configuration);

}  // namespace ovra
