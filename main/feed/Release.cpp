#include "feed/Release.hpp"

#include <limits>
#include <string_view>

namespace ovra {
namespace {

using Json = nlohmann::json;

std::string requiredText(const Json& json, const char* key) {
    const Json& value = json.at(key);
    if (!value.is_string())
        throw Json::type_error::create(302, std::string("member '") + key + "' must be text", &value);
    return value.get<std::string>();
}

std::optional<std::string> optionalText(const Json& json, const char* key) {
    if (!json.is_object()) throw Json::type_error::create(302, "a record must be an object", &json);
    auto found = json.find(key);
    if (found == json.end() || found->is_null()) return std::nullopt;
    return requiredText(json, key);
}

int64_t requiredInteger(const Json& json, const char* key) {
    const Json& value = json.at(key);
    bool fits = value.is_number_integer() &&
                (!value.is_number_unsigned() ||
                 value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!fits)
        throw Json::type_error::create(302, std::string("member '") + key + "' must be a 64-bit integer",
                                       &value);
    return value.get<int64_t>();
}

}  // namespace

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
}

void from_json(const Json& json, Envelope& envelope) {
    envelope.payload = requiredText(json, "payload");
    envelope.signature = requiredText(json, "signature");
}

void to_json(Json& json, const Release& release) {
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
}

void to_json(Json& json, const Envelope& envelope) {
    json = Json{{"payload", envelope.payload}, {"signature", envelope.signature}};
}

}  // namespace ovra
