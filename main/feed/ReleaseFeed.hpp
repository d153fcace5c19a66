#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Core/AssistantError.hpp"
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

// How far the assistant's clock may run ahead of the publisher's before a feed counts as expired.
inline constexpr std::chrono::hours feedClockSkew{24};

// A feed whose signed "expires" has passed: an old document replayed to hold the user on an old version.
class ExpiredFeed : public AssistantError {
  public:
    using AssistantError::AssistantError;
};

// Whether a signed "expires" (milliseconds since 1970, UTC) lies more than `feedClockSkew` before `now`.
// A record without one never expires, so feeds published before the field stay valid.
bool feedExpired(std::optional<int64_t> expires, std::chrono::system_clock::time_point now);

// verifyRelease of a feed fetched just now; also ExpiredFeed "更新清单已过期，已停止更新" once it expired.
// The shipped and the cached record are read with verifyRelease: they were trusted when they arrived.
Release verifyFetchedRelease(std::string_view feed, const Configuration& configuration,
                             std::chrono::system_clock::time_point now);

}  // namespace ovra
