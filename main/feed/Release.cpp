/*
 * Converts the feed records between JSON and structs. nlohmann::json finds these from_json and
 * to_json overloads by argument type, so their names, signatures and namespace must stay as they
 * are for get<Release>() and assignments to work.
 */
#include "feed/Release.hpp"

#include <string_view>

#include "Core/StrictJson.hpp"

namespace ovra {

using Json = nlohmann::json;

// Members are filled in order, so a throw part way leaves the earlier ones set;
// get<Configuration>() discards such an object.
void from_json(const Json& json, Configuration& configuration) {
    configuration.platform = optionalText(json, "platform");
    configuration.pluginID = requiredText(json, "pluginID");
    configuration.publicKey = requiredText(json, "publicKey");
    configuration.feedURL = requiredText(json, "feedURL");
    configuration.allowedHost = requiredText(json, "allowedHost");
    configuration.helperVersion = requiredText(json, "helperVersion");
}

void from_json(const Json& json, Release& release) {
    release.platform = optionalText(json, "platform");
    release.schema = requiredInteger(json, "schema");
    release.product = requiredText(json, "product");
    release.pluginID = requiredText(json, "pluginID");
    release.version = requiredText(json, "version");
    release.minPhotoshop = requiredText(json, "minPhotoshop");
    release.minHelper = requiredText(json, "minHelper");
    release.size = requiredInteger(json, "size");
    release.sha256 = requiredText(json, "sha256");
    release.url = requiredText(json, "url");
    release.notes = requiredText(json, "notes");
    release.expires = optionalExpiry(json);
}

void from_json(const Json& json, Envelope& envelope) {
    envelope.payload = requiredText(json, "payload");
    envelope.signature = requiredText(json, "signature");
}

std::optional<int64_t> optionalExpiry(const Json& json) {
    // contains() must come first: operator[] on a const object requires the key to exist.
    if (!json.contains("expires") || json["expires"].is_null()) return std::nullopt;
    return requiredInteger(json, "expires");
}

void to_json(Json& json, const Release& release) {
    // Starts from an empty object, so nothing that `json` held before survives.
    json = Json::object();
    if (release.platform) json["platform"] = *release.platform;
    json["schema"] = release.schema;
    json["product"] = release.product;
    json["pluginID"] = release.pluginID;
    json["version"] = release.version;
    json["minPhotoshop"] = release.minPhotoshop;
    json["minHelper"] = release.minHelper;
    json["size"] = release.size;
    json["sha256"] = release.sha256;
    json["url"] = release.url;
    json["notes"] = release.notes;
    // Leaving the member out, instead of writing null, keeps records without an expiry in their
    // older form; optionalExpiry reads both as none.
    if (release.expires) json["expires"] = *release.expires;
}

void to_json(Json& json, const Envelope& envelope) {
    // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
    json = Json{{"payload", envelope.payload}, {"signature", envelope.signature}};
}

}  // namespace ovra
