#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Core/BuildSettings.hpp"
#include "feed/ReleaseFeed.hpp"

namespace ovra {

inline constexpr size_t helperFeedByteLimit = 65536;
inline constexpr int64_t helperArchiveByteLimit = 629145600;

// The newest assistant build for Apple-silicon Macs, as the publisher signed it.
struct MacHelperRelease {
    int64_t schema = 0;
    std::string product;
    std::string platform;
    std::string architecture;
    std::string version;
    int64_t size = 0;
    std::string sha256;
    std::string url;
    // When a fetched feed stops being trusted (milliseconds since 1970, UTC); absent in older records.
    std::optional<int64_t> expires = std::nullopt;

    friend bool operator==(const MacHelperRelease&, const MacHelperRelease&) = default;
};

// All eight members required with their JSON types, "expires" optional, unknown members ignored; failures
// are nlohmann::json exceptions.
void from_json(const nlohmann::json& json, MacHelperRelease& release);
void to_json(nlohmann::json& json, const MacHelperRelease& release);

// Where the assistant feed lives and where the archive of `version` must lie.
std::string helperFeedURL(std::string_view serviceOrigin = build::serviceOrigin);
std::string helperArchiveURL(const std::string& version,
                             std::string_view serviceOrigin = build::serviceOrigin);

// The release in the signed payload bytes once every field has its one accepted value; throws as below.
MacHelperRelease macHelperReleaseOf(std::string_view payload,
                                    std::string_view serviceOrigin = build::serviceOrigin);

// The release of the fetched feed `data` once its signature under `publicKey` (base64 of a PKCS #1
// RSAPublicKey DER) holds and every field has its one accepted value. Throws AssistantError, or passes JSON
// decoding and version errors through; nothing of the record is looked at before the signature.
MacHelperRelease verifyMacHelperFeed(std::string_view data, const std::string& publicKey,
                                     std::string_view serviceOrigin = build::serviceOrigin);

// verifyMacHelperFeed of a feed fetched just now; also ExpiredFeed "助手更新清单已过期" once its signed
// "expires" has passed at `now` (with a day of clock skew).
MacHelperRelease verifyFetchedMacHelperFeed(std::string_view data, const std::string& publicKey,
                                            std::chrono::system_clock::time_point now,
                                            std::string_view serviceOrigin = build::serviceOrigin);

}  // namespace ovra
