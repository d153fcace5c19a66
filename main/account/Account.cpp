/*
 * Builds the account client, derives figures from the signed-in user's record and carries out its
 * exchanges with the service. A request checks its path, resolves it against the endpoint, adds
 * the session cookie and, for methods other than GET, the CSRF token, then sends it. A successful
 * answer may replace the stored cookie before it is returned; a refused one becomes an exception
 * carrying status and answer. The public cookie, csrf and user members are the state these steps
 * read, so they must be current before a call.
 */
#include "account/Account.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "Core/AssistantError.hpp"
#include "Core/Curl.hpp"
#include "Core/Text.hpp"
#include "account/KeychainSession.hpp"
#include "account/PortalFailure.hpp"
#include "feed/LinkedPath.hpp"
#include "platform/Folders.hpp"

namespace ovra {
namespace {

const char* const invalidPath = "账号请求路径无效";
const char* const userAgent = "Ovra-Assistant-Mac/0.6.4";
// 20 to 256 letters, digits, "_" or "-". The value is later pasted into a Cookie header, where a
// semicolon or line break would change the header's meaning.
const char* const sessionPattern = "^[A-Za-z0-9_-]{20,256}$";

// curl_url_get hands out a string that the caller must release with curl_free.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// One part of a parsed URL; nothing when the URL has no such part.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    CurlText value;
    if (curl_url_get(url, part, &value.text, 0) != CURLUE_OK || value.text == nullptr) return std::nullopt;
    return std::string(value.text);
}

// Text that libcurl cannot parse gives an empty handle, which callers must test; only a failed
// allocation throws.
CurlUrl parsedUrl(const std::string& text) {
    CurlUrl url(curl_url());
    if (!url) throw std::bad_alloc();
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
    return url;
}

bool acceptedEndpoint(const std::string& endpoint, const std::string& serviceOrigin) {
    if (endpoint == serviceOrigin) return true;
    const CurlUrl url = parsedUrl(endpoint);
    return url && urlPart(url.get(), CURLUPART_SCHEME) == "http" &&
           urlPart(url.get(), CURLUPART_HOST) == "127.0.0.1";
}

// Cookie syntax pads with spaces and tabs only.
std::string_view cookieTrimmed(std::string_view text) {
    return trimmed(text, " \t");
}

// The value of the first "ovra_session" cookie that the answer sets for `host`. A cookie for another domain
// is not ours, and one with a Max-Age of zero or less or an Expires date that has passed (`now`, seconds
// since 1970) deletes the cookie rather than setting a session.
std::optional<std::string> sessionCookie(const HeaderFields& headers, const std::string& host, time_t now) {
    for (const auto& [name, value] : headers) {
        if (asciiLowercase(name) != "set-cookie") continue;
        std::string_view rest = value;
        const auto end = rest.find(';');
        const std::string_view pair = cookieTrimmed(rest.substr(0, end));
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos || cookieTrimmed(pair.substr(0, equals)) != "ovra_session")
            continue;
        bool applies = true;
        // The first pass sees the name=value pair less its first character, which matches no
        // attribute; later passes start at a semicolon. For "; Max-Age=0; Path=/" the next
        // semicolon is at 11, so the attribute is "Max-Age=0". The loop stops once an attribute
        // rules the cookie out, so a later Domain cannot bring it back.
        while (applies && end != std::string_view::npos && !rest.empty()) {
            const auto next = rest.find(';', 1);
            const std::string_view attribute =
                cookieTrimmed(rest.substr(1, next == std::string_view::npos ? rest.npos : next - 1));
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
            const auto split = attribute.find('=');
            const std::string key = asciiLowercase(cookieTrimmed(attribute.substr(0, split)));
            const std::string_view argument = split == std::string_view::npos
                                                  ? std::string_view()
                                                  : cookieTrimmed(attribute.substr(split + 1));
            // Judged on the text, so a very long number cannot overflow: "-5", "0" and "00" all
            // delete the cookie.
            if (key == "max-age" && !argument.empty() &&
                (argument[0] == '-' || argument.find_first_not_of('0') == std::string_view::npos))
                applies = false;
            if (key == "expires") {
                const time_t expires = curl_getdate(std::string(argument).c_str(), nullptr);
                // curl_getdate returns -1 for a date it cannot read; such an Expires is ignored.
                if (expires != -1 && expires <= now) applies = false;
            }
            if (key == "domain" && !argument.empty()) {
                std::string domain = asciiLowercase(argument);
                if (domain.front() == '.') domain.erase(0, 1);
                // The added dot keeps the match on a label boundary: domain "b.c" covers host
                // "a.b.c" but not "xb.c".
                applies = host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
            }
        }
        if (applies) return std::string(cookieTrimmed(pair.substr(equals + 1)));
    }
    return std::nullopt;
}

std::string withoutSlashes(const std::string& text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

void createPrivateFolder(const std::string& path) {
    std::filesystem::create_directories(path);
    // create_directories leaves an existing folder's mode alone and applies the umask to a new
    // one, so the mode is set explicitly in both cases.
    if (::chmod(path.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), path);
}

}  // namespace

Account::Account(AccountSetup setup)
    : endpoint_(setup.endpoint.empty() ? setup.serviceOrigin : std::move(setup.endpoint)),
      store_(setup.store ? std::move(setup.store) : std::make_unique<KeychainSession>()),
      privateRoot_(setup.privateRoot.empty()
                       ? platform::homeFolder() + "/Library/Application Support/Ovra Plugin Assistant"
                       : std::move(setup.privateRoot)),
      configuration_(setup.configuration ? std::move(setup.configuration)
                                         : [] { return PortalConfiguration{}; }),
      clock_(setup.clock ? std::move(setup.clock) : systemClock()) {
    // serviceOrigin is still intact here because the initializers copy it and move only the other
    // members. An unacceptable endpoint throws before the disk is touched, and the link check
    // precedes creation, so a rejected path is neither created nor given a new mode.
    if (!acceptedEndpoint(endpoint_, setup.serviceOrigin)) throw AssistantError("账号服务地址无效");
    rejectLinkedPath(privateRoot_);
    createPrivateFolder(privateRoot_);
}

std::string Account::email() const {
    return user ? text(*user, "email") : std::string();
}

std::string Account::userID() const {
    return user ? text(*user, "id") : std::string();
}

// Missing figures count as 0, and holds above the balance give 0 rather than a negative amount:
// 120 less 30 held gives 90, 20 less 30 gives 0.
double Account::available() const {
    if (!user) return 0;
    return std::max(number(*user, "balance_credits") - number(*user, "held_credits"), 0.0);
}

std::optional<std::string> Account::absoluteURL(const std::string& path) const {
    const CurlUrl base = parsedUrl(endpoint_);
    CurlUrl resolved = parsedUrl(endpoint_);
    // Setting a URL on a handle that already holds one resolves it as a relative reference, so a
    // second handle keeps the endpoint for comparison.
    if (!base || !resolved || curl_url_set(resolved.get(), CURLUPART_URL, path.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    std::optional<std::string> absolute = urlPart(resolved.get(), CURLUPART_URL);
    if (!absolute || urlPart(resolved.get(), CURLUPART_HOST) != urlPart(base.get(), CURLUPART_HOST) ||
        urlPart(resolved.get(), CURLUPART_PORT) != urlPart(base.get(), CURLUPART_PORT))
        return std::nullopt;
    return absolute;
}

Json Account::request(const std::string& path, const std::string& method, const std::optional<Json>& body,
                      std::int64_t limit) {
    // Checked before resolution, because libcurl folds dot segments away and "/api/../x" would end
    // up outside "/api/". The ".." test covers the query as well.
    if (!path.starts_with("/api/") || path.find("..") != std::string::npos ||
        path.find('\\') != std::string::npos || path.find('#') != std::string::npos)
        throw AssistantError(invalidPath);

    const std::optional<std::string> absolute = absoluteURL(path);
    if (!absolute) throw AssistantError(invalidPath);
    const CurlUrl resolved = parsedUrl(*absolute);
    const std::optional<std::string> host = resolved ? urlPart(resolved.get(), CURLUPART_HOST) : std::nullopt;

    PortalRequest portalRequest;
    portalRequest.url = *absolute;
    portalRequest.method = method;
    portalRequest.headers = {{"Accept", "application/json"}, {"User-Agent", userAgent}};
    if (!cookie.empty()) portalRequest.headers.emplace_back("Cookie", "ovra_session=" + cookie);
    // A body passed with GET is not sent; other methods without a body send an empty object.
    if (method != "GET") {
        portalRequest.headers.emplace_back("Origin", withoutSlashes(endpoint_));
        if (!csrf.empty()) portalRequest.headers.emplace_back("X-CSRF-Token", csrf);
        portalRequest.headers.emplace_back("Content-Type", "application/json");
        portalRequest.body = body ? body->dump() : Json::object().dump();
    }

    PortalFetch fetch(limit, std::nullopt, configuration_());
    const FetchResult result = fetch.send(portalRequest, 310);

    // Unparsable text and non-object JSON both become an empty object, so an HTML error page still
    // ends in a PortalFailure with its status rather than a parse error.
    Json answer = parseJson(result.data, false);
    if (!answer.is_object()) answer = Json::object();

    const long status = result.response.status;
    if (status >= 200 && status <= 299) {
        if (const auto value = sessionCookie(result.response.headers, host.value_or(""),
                                             std::chrono::system_clock::to_time_t(clock_()))) {
            // Tested before the assignment, so a malformed value leaves the previous session in
            // place. A valid one is kept even if the empty-answer check below then throws.
            if (!matching(*value, sessionPattern)) throw AssistantError("账号会话格式无效");
            cookie = *value;
        }
        if (answer.empty()) throw AssistantError("服务器响应不完整");
        return answer;
    }
    // value() throws on anything but an object, which the replacement above rules out. An "error"
    // that is not an object reads as an empty message and takes the general text.
    std::string message = text(answer.value("error", Json()), "message");
    if (message.empty()) message = "请求未完成，请稍后查询原结果";
    throw PortalFailure(status, message, answer);
}

}  // namespace ovra
