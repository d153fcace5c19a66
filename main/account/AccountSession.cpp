/*
 * Signs an account in, carries its session over restarts and signs it out again. The user, cookie,
 * csrf, remember and pending fields are one shared state, which clearLocal resets together with
 * the stored record and which login and restore fill. The stored record has two forms: a
 * remembered session without a deadline, and a short-lived hand-over from prepareUpdate that a
 * successful restore removes from the store. The pending recharge is loaded only once the user is
 * known, because its file name is derived from the user ID.
 */
#include <algorithm>
#include <chrono>

#include "Core/AssistantError.hpp"
#include "account/Account.hpp"
#include "account/PortalFailure.hpp"

namespace ovra {
namespace {

constexpr size_t longestPassword = 128;
constexpr double handOverSeconds = 900;
// A hand-over record is written with 900 s and accepted one second beyond, for the clock's own granularity.
constexpr double handOverAcceptance = 901;

// Skips UTF-8 continuation bytes (binary 10xxxxxx) and so counts code points. "é" is C3 A9: C3 &
// C0 gives C0 and is counted, A9 & C0 gives 80 and is not, so the result is 1.
size_t characterCount(std::string_view utf8) {
    return static_cast<size_t>(std::count_if(
        utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The length of the white space or line break that starts `text` (0 when it starts with anything else).
size_t leadingSpace(std::string_view text) {
    static constexpr std::string_view wide[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    if (!text.empty() && std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos)
        return 1;
    for (std::string_view space : wide)
        if (text.starts_with(space)) return space.size();
    return 0;
}

// Tries the last one, two and three bytes, since no listed space is longer than three. The match
// must fill the whole tail: for a final C2 A0, A0 alone matches nothing and the two bytes together
// do.
size_t trailingSpace(std::string_view text) {
    for (size_t length = 1; length <= 3 && length <= text.size(); ++length)
        if (leadingSpace(text.substr(text.size() - length)) == length) return length;
    return 0;
}

std::string withoutOuterSpace(std::string_view text) {
    while (size_t length = leadingSpace(text)) text.remove_prefix(length);
    while (size_t length = trailingSpace(text)) text.remove_suffix(length);
    return std::string(text);
}

bool refusedSession(const PortalFailure& failure) {
    return failure.status() == 401 || failure.status() == 403;
}

double secondsSince1970(const Clock& clock) {
    return std::chrono::duration<double>(clock().time_since_epoch()).count();
}

}  // namespace

Json Account::captcha() {
    return request("/api/auth/captcha?purpose=login");
}

void Account::login(const std::string& email, const std::string& password, const std::string& captchaID,
                    const std::string& answer, bool rememberSession) {
    // The password limit counts characters, so 128 three-byte characters still pass. Further down
    // only the email is trimmed; the password goes out exactly as typed.
    if (email.empty() || password.empty() || characterCount(password) > longestPassword ||
        captchaID.empty() || answer.empty())
        throw AssistantError("请填写邮箱、密码和图形验证码");
    // The previous session is dropped before the request, so a failed sign-in never falls back to
    // it.
    clearLocal();
    const Json reply = request("/api/auth/login", "POST",
                               Json{{"email", withoutOuterSpace(email)},
                                    {"password", password},
                                    {"captchaId", captchaID},
                                    {"captcha", answer}});
    user = object(reply.value("user", Json()));
    csrf = text(reply, "csrf");
    remember = rememberSession;
    // Nothing in this method assigns the cookie. clearLocal emptied it, so a non-empty one must
    // have been set during the request.
    if (!text(*user, "id").empty() && !text(*user, "email").empty() && !csrf.empty() && !cookie.empty()) {
        save();
        loadPending();
        return;
    }
    clearLocal();
    throw AssistantError("登录响应不完整，请重新登录");
}

void Account::clearLocal() {
    user.reset();
    cookie.clear();
    csrf.clear();
    remember = false;
    pending.reset();
    // Comes last because the store may throw; the fields in memory are already reset by then.
    store_->clear();
}

std::string Account::sessionRecord(bool handOver) const {
    Json record{{"schema", 1}, {"cookie", cookie}, {"csrf", csrf}, {"userID", userID()}};
    if (handOver) record["updateUntil"] = secondsSince1970(clock_) + handOverSeconds;
    return record.dump();
}

void Account::save() {
    if (remember)
        store_->save(sessionRecord(false));
    else
        store_->clear();
}

void Account::refresh(bool persistSession) {
    // Kept to notice a session that changed during the request, so that an unchanged one causes no
    // write to the store.
    const std::string previousCookie = cookie;
    const std::string previousCsrf = csrf;
    Json reply;
    if (remember) {
        try {
            reply = request("/api/auth/renew", "POST");
        } catch (const PortalFailure& failure) {
            // 404 and 405 mean that the renewal route is not offered, so the account is read the
            // plain way. Every other refusal goes to the caller.
            if (failure.status() != 404 && failure.status() != 405) throw;
            reply = request("/api/me");
        }
    } else {
        reply = request("/api/me");
    }
    // The answer is checked in full before it is taken over, so an incomplete one leaves user and
    // csrf as they were.
    const Json fresh = object(reply.value("user", Json()));
    if (text(fresh, "id").empty() || text(fresh, "email").empty() || text(reply, "csrf").empty())
        throw AssistantError("账号信息不完整");
    user = fresh;
    csrf = text(reply, "csrf");
    if (remember && persistSession && (cookie != previousCookie || csrf != previousCsrf)) save();
}

bool Account::restore() {
    const std::optional<std::string> stored = store_->read();
    if (!stored) return false;
    // The parser's own message would quote the record, and with it the session.
    const Json parsed = parseJson(*stored, false);
    if (parsed.is_discarded()) throw AssistantError("无法读取安全登录信息，请重新登录");
    const Json record = object(parsed);

    const Json schema = record.value("schema", Json());
    // Only an absent or zero "updateUntil" marks a remembered session; null is as malformed as text.
    const Json until = record.value("updateUntil", Json(0));
    const double now = secondsSince1970(clock_);
    // With now = 1000, an "updateUntil" of 1500 is accepted, 900 has expired, and 3000 is refused
    // because it lies beyond 1901, further ahead than prepareUpdate could have written.
    const bool handOver = !(until.is_number() && until.get<double>() == 0);
    const bool freshHandOver =
        until.is_number() && now < until.get<double>() && until.get<double>() <= now + handOverAcceptance;
    const bool valid = schema.is_number() && schema.get<double>() == 1 &&
                       matching(text(record, "cookie"), "^[A-Za-z0-9_-]{20,256}$") &&
                       (!handOver || freshHandOver);
    if (!valid) {
        clearLocal();
        return false;
    }

    // These must be set before refresh, which chooses by `remember` between renewing the session
    // and only reading the account. A hand-over therefore never asks for renewal.
    cookie = text(record, "cookie");
    csrf = text(record, "csrf");
    remember = !handOver;
    try {
        refresh(false);
    } catch (const PortalFailure& failure) {
        // Only a refusal of the session itself discards it. After a network error or another
        // status the stored record stays for a later attempt.
        if (!refusedSession(failure)) throw;
        clearLocal();
        throw;
    }
    if (userID() != text(record, "userID")) {
        clearLocal();
        throw AssistantError("账号身份已变化，请重新登录");
    }
    // Runs after the identity check, so the recharge record belongs to the confirmed user. The
    // store is then rewritten for a remembered session and emptied after a hand-over.
    loadPending();
    if (remember)
        save();
    else
        store_->clear();
    return true;
}

void Account::logout() {
    // Without a user there is no session to end on the server, and only the local state is
    // cleared.
    if (user) {
        try {
            request("/api/auth/logout", "POST");
        } catch (...) {
            try {
                clearLocal();
            } catch (...) {
                // The server's refusal is the error worth reporting.
            }
            throw;
        }
    }
    try {
        clearLocal();
    } catch (...) {
        // Signed out in memory; a leftover keychain item is cleared by the next sign-in or restore.
    }
}

void Account::prepareUpdate() {
    if (!user) return;
    // A remembered session is stored in its lasting form. One that is not remembered gets a
    // deadline, so it outlives the restart but not much more.
    store_->save(sessionRecord(!remember));
}

void Account::cancelUpdate() {
    if (!remember) store_->clear();
}

}  // namespace ovra
