#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovra {

// The feed settings of one plug-in branch, read from the branch's "config.json".
struct Configuration {
    std::optional<std::string> platform;
    std::string pluginID;
    std::string publicKey;  // base64 of the publisher's PKCS #1 RSAPublicKey DER
    std::string feedURL;
    std::string allowedHost;
    std::string helperVersion;
};

// One release of one branch, as signed by the publisher.
struct Release {
    std::optional<std::string> platform;  // absent in old-format records
    int64_t schema = 0;
    std::string product;
    std::string pluginID;
    std::string version;
    std::string minPhotoshop;
    std::string minHelper;
    int64_t size = 0;
    std::string sha256;
    std::string url;
    std::string notes;
    // When a fetched feed stops being trusted (milliseconds since 1970, UTC); absent in older records.
    std::optional<int64_t> expires = std::nullopt;

    friend bool operator==(const Release&, const Release&) = default;
};

// The feed document: base64 of the exact release bytes and of their signature.
struct Envelope {
    std::string payload;
    std::string signature;
};

// Strict decoding: every required member present with its JSON type (64-bit integers only from
// integral JSON numbers in range), unknown members ignored. Failures are nlohmann::json exceptions.
void from_json(const nlohmann::json& json, Configuration& configuration);
void from_json(const nlohmann::json& json, Release& release);
void from_json(const nlohmann::json& json, Envelope& envelope);

// A record's "expires" member: absent or null is none, anything else must be an integral number.
std::optional<int64_t> optionalExpiry(const nlohmann::json& json);

// `platform` and `expires` are left out when absent.
void to_json(nlohmann::json& json, const Release& release);
void to_json(nlohmann::json& json, const Envelope& envelope);

}  // namespace ovra
