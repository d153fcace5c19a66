/*
 * Turns a feed document into a Release only after its signature and contents have been checked.
 * verifyFetchedRelease calls verifyRelease, which has signedReleasePayload decode the envelope and
 * verify the signature over the decoded payload bytes before parsing them, and then has
 * checkReleaseFields compare the result with the branch's Configuration. Expiry is tested last,
 * and only on the verifyFetchedRelease path, so verifyRelease also accepts an old feed. trustedURL
 * holds the address rules that checkReleaseFields applies to the package link.
 */
#include "feed/ReleaseFeed.hpp"

#include <memory>
#include <optional>

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "Core/AssistantError.hpp"
#include "Core/Base64.hpp"
#include "Core/Curl.hpp"
#include "Core/JsonValues.hpp"
#include "Core/OpenSslHandles.hpp"
#include "Core/Pcre2Handles.hpp"
#include "Core/Version.hpp"

namespace ovra {
namespace {

constexpr size_t notesCharacterLimit = 4000;

const char* const untrustedAddress = "更新地址不属于 Ovra 插件发布通道";
const char* const invalidFeed = "官网尚未提供有效的插件更新信息。随附插件仍可安装，请稍后重试检查更新。";
const char* const badSignatureFormat = "更新签名格式无效";
const char* const badSignature = "更新包发布签名不正确，已停止操作";
const char* const notForThisPlugin = "更新信息不适用于此插件";

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// The part's text, or nothing when libcurl reports it absent.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    // With flags of 0 libcurl fills in no default port, so a port is reported only when the
    // address spells one out; trustedURL therefore refuses even ":443".
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(raw);
}

// Gives null for anything but one complete RSA public key in its own DER form.
std::unique_ptr<EVP_PKEY, PkeyDeleter> rsaPublicKey(const std::string& der) {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter> decoder(OSSL_DECODER_CTX_new_for_pkey(
        &key, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!decoder) return nullptr;
    auto data = reinterpret_cast<const unsigned char*>(der.data());
    size_t remaining = der.size();
    bool decoded = OSSL_DECODER_from_data(decoder.get(), &data, &remaining) == 1;
    // The decoder stores the key through the pointer given above, so ownership can be taken only
    // after decoding, and before the early return that would otherwise leak it.
    std::unique_ptr<EVP_PKEY, PkeyDeleter> owned(key);
    // Bytes left over after the key make it invalid too.
    if (!decoded || remaining != 0) return nullptr;
    return owned;
}

bool signatureValid(EVP_PKEY* key, const std::string& payload, const std::string& signature) {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    // Belongs to the digest context once initialised and must not be freed separately.
    EVP_PKEY_CTX* keyContext = nullptr;
    if (!context || EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha256(), nullptr, key) != 1)
        return false;
    if (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) return false;
    // The result is 1 for a match, 0 for a mismatch and may be negative for other errors, so only
    // a comparison with 1 is correct.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                            payload.size()) == 1;
}

// Whether `text` has at most `limit` user-perceived characters (extended grapheme clusters).
bool withinCharacters(const std::string& text, size_t limit) {
    // A character takes at least one byte, so a text of no more than `limit` bytes needs no
    // counting.
    if (text.size() <= limit) return true;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    std::unique_ptr<pcre2_code, Pcre2CodeDeleter> cluster(pcre2_compile(reinterpret_cast<PCRE2_SPTR>("\\X"),
                                                                        PCRE2_ZERO_TERMINATED, PCRE2_UTF,
                                                                        &errorCode, &errorOffset, nullptr));
    std::unique_ptr<pcre2_match_data, Pcre2MatchDeleter> match(
        pcre2_match_data_create_from_pattern(cluster.get(), nullptr));
    if (!cluster || !match) throw std::bad_alloc();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t offset = 0;
    size_t count = 0;
    while (offset < text.size()) {
        // "\X" matches one whole character per round: an "e" followed by a combining accent is
        // three bytes but counts once. Counting stops at the first character beyond the limit.
        if (++count > limit) return false;
        if (pcre2_match(cluster.get(), subject, text.size(), offset, PCRE2_ANCHORED, match.get(), nullptr) <
            0)
            return false;
        // The end of this match is where the next one starts. A failed match, as invalid UTF-8
        // causes, has already returned false, so such a text counts as too long.
        offset = pcre2_get_ovector_pointer(match.get())[1];
    }
    return true;
}

// PCRE2's "$" also matches before a final line feed; the digest later names files, so it must be
// exactly the 64 characters.
bool isDigestText(const std::string& text) {
    return text.size() == 64 && matching(text, "^[0-9a-f]{64}$");
}

bool appliesTo(const Release& release, const Configuration& configuration) {
    // An absent platform does not equal "macos" and is refused here. recordFitsBranch leaves the
    // platform out, so older records without one can still pass it.
    return configuration.platform == "macos" && release.platform == "macos" &&
           recordFitsBranch(release, configuration);
}

}  // namespace

bool recordFitsBranch(const Release& release, const Configuration& configuration) {
    // Subtracting 1 as unsigned checks both ends of the size at once: 0 wraps to the largest value
    // and fails, negative sizes become huge and fail, and a size equal to packageByteLimit still
    // passes.
    return release.schema == 1 && release.product == "ovra-photoshop" &&
           release.pluginID == configuration.pluginID &&
           static_cast<uint64_t>(release.size) - 1 < static_cast<uint64_t>(packageByteLimit) &&
           isDigestText(release.sha256) && withinCharacters(release.notes, notesCharacterLimit);
}

// Only parses and makes no judgement about trust; an address libcurl cannot parse, such as one
// without a scheme, gives nothing.
std::optional<std::string> hostOf(std::string_view address) {
    CurlUrl url(curl_url());
    if (!url) throw std::bad_alloc();
    std::string text(address);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return urlPart(url.get(), CURLUPART_HOST);
}

std::string trustedURL(std::string_view address, const Configuration& configuration) {
    CurlUrl url(curl_url());
    if (!url) throw std::bad_alloc();
    std::string text(address);
    // Parsing also resolves dot segments, so the path test below sees the real target:
    // "/plugin-updates/macos/../x" becomes "/plugin-updates/x" and is refused.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw AssistantError(untrustedAddress);
    // libcurl lower-cases the scheme, so the case-sensitive test looks at the text itself; an empty
    // fragment is still a fragment, which libcurl would drop.
    bool trusted = text.starts_with("https:") && urlPart(url.get(), CURLUPART_SCHEME) == "https" &&
                   urlPart(url.get(), CURLUPART_HOST) == configuration.allowedHost &&
                   !urlPart(url.get(), CURLUPART_USER) && !urlPart(url.get(), CURLUPART_PASSWORD) &&
                   !urlPart(url.get(), CURLUPART_PORT) && !urlPart(url.get(), CURLUPART_FRAGMENT) &&
                   text.find('#') == std::string::npos &&
                   urlPart(url.get(), CURLUPART_PATH).value_or("").starts_with("/plugin-updates/macos/");
    if (!trusted) throw AssistantError(untrustedAddress);
    // The caller gets the address as libcurl rebuilt it from the parts just tested, not the
    // original spelling.
    auto normalised = urlPart(url.get(), CURLUPART_URL);
    if (!normalised) throw AssistantError(untrustedAddress);
    return *normalised;
}

bool signatureMatches(const std::string& payload, const std::string& signature,
                      const std::string& publicKey) {
    auto key = rsaPublicKey(publicKey);
    return key && signatureValid(key.get(), payload, signature);
}

Release signedReleasePayload(std::string_view feed, const Configuration& configuration) {
    if (feed.size() > feedByteLimit) throw AssistantError("更新信息过大");
    Envelope envelope;
    try {
        envelope = parseJson(feed).get<Envelope>();
    } catch (const std::exception&) {
        throw AssistantError(invalidFeed);
    }
    // Each decoding runs only if the one before succeeded, so a present keyBytes proves that the
    // payload and signature are present as well, and the dereferences below rely on that.
    auto payload = decodeBase64(envelope.payload);
    auto signature = payload ? decodeBase64(envelope.signature) : std::nullopt;
    auto keyBytes = signature ? decodeBase64(configuration.publicKey) : std::nullopt;
    if (!keyBytes) throw AssistantError(badSignatureFormat);
    if (!signatureMatches(*payload, *signature, *keyBytes)) throw AssistantError(badSignature);
    // Must stay after the signature check, so that unsigned content is never interpreted. Unlike a
    // bad envelope, a JSON error here reaches the caller unchanged.
    return parseJson(*payload).get<Release>();
}

void checkReleaseFields(const Release& release, const Configuration& configuration) {
    if (!appliesTo(release, configuration)) throw AssistantError(notForThisPlugin);
    // The values are dropped: these two lines matter only for what the Version constructor refuses
    // by throwing.
    static_cast<void>(Version(release.version));
    static_cast<void>(Version(release.minPhotoshop));
    Version minHelper(release.minHelper);
    if (Version(configuration.helperVersion) < minHelper)
        throw AssistantError("此更新需要新版安装助手，请先升级助手");
    // Called for its refusal alone; the normalised address is not stored, so release.url keeps its
    // signed spelling.
    trustedURL(release.url, configuration);
}

Release verifyRelease(std::string_view feed, const Configuration& configuration) {
    Release release = signedReleasePayload(feed, configuration);
    checkReleaseFields(release, configuration);
    return release;
}

bool feedExpired(std::optional<int64_t> expires, std::chrono::system_clock::time_point now) {
    if (!expires) return false;
    // The result is true only once the clock is past the expiry by more than the skew; at exactly
    // expiry plus skew the feed still counts as current.
    const auto since1970 = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    // The skew comes off our own clock: a signed value near the integer limits cannot overflow.
    return since1970.count() - std::chrono::milliseconds(feedClockSkew).count() > *expires;
}

Release verifyFetchedRelease(std::string_view feed, const Configuration& configuration,
                             std::chrono::system_clock::time_point now) {
    Release release = verifyRelease(feed, configuration);
    // Tested last, so ExpiredFeed is raised only for a feed whose signature and fields have
    // already passed.
    if (feedExpired(release.expires, now)) throw ExpiredFeed("更新清单已过期，已停止更新");
    return release;
}

}  // namespace ovra
