/*
 * Turns the fetched assistant feed into a release record that the updater can act on. The feed is
 * an envelope of base64 payload and signature: the signature is checked over the decoded payload
 * bytes, then those same bytes are parsed and each required field is compared with what this build
 * accepts. For a freshly fetched feed the expiry is tested last, since its value means something
 * only once the signature holds.
 */
#include "selfupdate/MacHelperRelease.hpp"

#include "Core/AssistantError.hpp"
#include "Core/Base64.hpp"
#include "Core/JsonValues.hpp"
#include "Core/StrictJson.hpp"
#include "Core/Version.hpp"
#include "feed/Release.hpp"
#include "feed/ReleaseFeed.hpp"

namespace ovra {
namespace {

const char* const badSignature = "助手更新签名无效";

bool fitsThisMac(const MacHelperRelease& release, std::string_view serviceOrigin) {
    // Subtracting 1 as unsigned folds both bounds into one comparison: size 0 wraps to the largest
    // value and fails, as negatives do, while 1 gives 0 and 629145600 gives 629145599, which both
    // pass.
    return release.schema == 1 && release.product == "ovra-assistant" && release.platform == "macos" &&
           release.architecture == "arm64" &&
           static_cast<uint64_t>(release.size) - 1 < static_cast<uint64_t>(helperArchiveByteLimit) &&
           release.sha256.size() == 64 && matching(release.sha256, "^[a-f0-9]{64}$") &&
           release.url == helperArchiveURL(release.version, serviceOrigin);
}

}  // namespace

void from_json(const Json& json, MacHelperRelease& release) {
    if (!json.is_object()) throw Json::type_error::create(302, "a release must be an object", &json);
    release.schema = requiredInteger(json, "schema");
    release.product = requiredText(json, "product");
    release.platform = requiredText(json, "platform");
    release.architecture = requiredText(json, "architecture");
    release.version = requiredText(json, "version");
    release.size = requiredInteger(json, "size");
    release.sha256 = requiredText(json, "sha256");
    release.url = requiredText(json, "url");
    release.expires = optionalExpiry(json);
}

void to_json(Json& json, const MacHelperRelease& release) {
    json = Json{{"schema", release.schema},     {"product", release.product},
                {"platform", release.platform}, {"architecture", release.architecture},
                {"version", release.version},   {"size", release.size},
                {"sha256", release.sha256},     {"url", release.url}};
    // The key is left out when there is no expiry, so a record without one reads back equal.
    if (release.expires) json["expires"] = *release.expires;
}

std::string helperFeedURL(std::string_view serviceOrigin) {
    return std::string(serviceOrigin) + "/plugin-updates/macos/helper/stable.json";
}

std::string helperArchiveURL(const std::string& version, std::string_view serviceOrigin) {
    return std::string(serviceOrigin) + "/plugin-updates/macos/helper/" + version +
           "/Ovra-Official-Assistant-" + version + "-Mac.zip";
}

MacHelperRelease macHelperReleaseOf(std::string_view payload, std::string_view serviceOrigin) {
    auto release = parseJson(payload).get<MacHelperRelease>();
    // Constructed only for its exception on a malformed version, before that text is used to build
    // the expected archive URL.
    static_cast<void>(Version(release.version));
    if (!fitsThisMac(release, serviceOrigin)) throw AssistantError("助手更新信息或处理器架构不匹配");
    return release;
}

MacHelperRelease verifyMacHelperFeed(std::string_view data, const std::string& publicKey,
                                     std::string_view serviceOrigin) {
    // Bounds the work done on unsigned input before parsing; exactly 65536 bytes still pass.
    if (data.size() > helperFeedByteLimit) throw AssistantError("助手更新清单过大");
    const auto envelope = parseJson(data).get<Envelope>();
    // Each decoding runs only if the one before succeeded, so an empty key stands for a failure in
    // any of the three and one test covers them all.
    auto payload = decodeBase64(envelope.payload);
    auto signature = payload ? decodeBase64(envelope.signature) : std::nullopt;
    auto key = signature ? decodeBase64(publicKey) : std::nullopt;
    if (!key || !signatureMatches(*payload, *signature, *key)) throw AssistantError(badSignature);
    return macHelperReleaseOf(*payload, serviceOrigin);
}

MacHelperRelease verifyFetchedMacHelperFeed(std::string_view data, const std::string& publicKey,
                                            std::chrono::system_clock::time_point now,
                                            std::string_view serviceOrigin) {
    MacHelperRelease release = verifyMacHelperFeed(data, publicKey, serviceOrigin);
    if (feedExpired(release.expires, now)) throw ExpiredFeed("助手更新清单已过期");
    return release;
}

}  // namespace ovra
