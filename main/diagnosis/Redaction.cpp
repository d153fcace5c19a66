/*
 * Removes personal details from text and JSON. Text goes through two scans, first for the home
 * folder and then for addresses; each copies the untouched stretches and puts replacements between
 * them, with `copied` marking how far the input is used up. redactedJson walks a value
 * recursively, applies the scans to names and strings, and replaces the whole value of a member
 * whose name secretKey matches.
 */
#include "diagnosis/Redaction.hpp"

#include <array>
#include <cctype>

#include "Core/Text.hpp"

namespace ovra {
namespace {

bool nameCharacter(char character) {
    // A plain char may be negative for bytes above 127, and isalnum is undefined for such values.
    const auto byte = static_cast<unsigned char>(character);
    return std::isalnum(byte) != 0 || character == '.' || character == '_' || character == '-';
}

bool localPartCharacter(char character) {
    return nameCharacter(character) || character == '+' || character == '%';
}

// The domain that starts at `at` + 1: name characters with at least one inner dot; its length, or 0.
size_t domainLength(std::string_view text, size_t at) {
    size_t end = at + 1;
    while (end < text.size() && nameCharacter(text[end])) ++end;
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    // "example.com." has lost its last dot by now and gives 11. "localhost" has no dot and ".com"
    // begins with one, so both give 0.
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    const size_t dot = domain.find('.');
    return dot != std::string_view::npos && dot > 0 ? domain.size() : 0;
}

// Every address cut to its first character and domain, in one pass over the text.
std::string withoutAddresses(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    size_t copied = 0;
    for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        size_t start = at;
        while (start > copied && localPartCharacter(text[start - 1])) --start;
        const size_t domain = domainLength(text, at);
        // Not an address: `copied` stays put, so this '@' goes out unchanged with the next
        // stretch.
        if (start == at || domain == 0) continue;
        result.append(text.substr(copied, start - copied)).push_back(text[start]);
        result.append("…@").append(text.substr(at + 1, domain));
        copied = at + 1 + domain;
        at = copied - 1;
    }
    return result.append(text.substr(copied));
}

// The home folder as "~" wherever a path starts with it (not where it is only the start of a longer name).
std::string withHomeAsTilde(std::string_view text, std::string_view home) {
    // An empty home would match at every position, and "/" at every slash.
    if (home.empty() || home == "/") return std::string(text);
    std::string result;
    size_t copied = 0;
    for (size_t at = text.find(home); at != std::string_view::npos; at = text.find(home, at + 1)) {
        const size_t end = at + home.size();
        // With home "/Users/me", "/Users/me/log" becomes "~/log" while "/Users/mel" is left alone.
        if (end < text.size() && nameCharacter(text[end])) continue;
        result.append(text.substr(copied, at - copied)).push_back('~');
        copied = end;
        at = end - 1;
    }
    return result.append(text.substr(copied));
}

}  // namespace

bool secretKey(std::string_view key) {
    static const std::array<std::string_view, 10> marks{"password", "passwd", "cookie", "csrf",  "token",
                                                        "session",  "secret", "code",   "order", "key"};
    const std::string lower = asciiLowercase(key);
    // A mark counts anywhere in the name, so "keyId" and "userCode" are hidden, and so is
    // "keyboard".
    for (std::string_view mark : marks)
        if (lower.find(mark) != std::string::npos) return true;
    return false;
}

std::string redactedText(std::string_view text, std::string_view home) {
    // The home folder goes first: if its name held an address, shortening that address would keep
    // the path from being found.
    return withoutAddresses(withHomeAsTilde(text, home));
}

nlohmann::json redactedJson(const nlohmann::json& value, std::string_view home) {
    if (value.is_string()) return redactedText(value.get_ref<const std::string&>(), home);
    if (value.is_array()) {
        nlohmann::json result = nlohmann::json::array();
        for (const nlohmann::json& element : value) result.push_back(redactedJson(element, home));
        return result;
    }
    if (!value.is_object()) return value;
    nlohmann::json result = nlohmann::json::object();
    // The name is tested as it was before redaction. A secret member is not descended into, so an
    // object or array under it disappears as a whole.
    for (const auto& [key, member] : value.items())
        result[redactedText(key, home)] = secretKey(key) ? nlohmann::json(hiddenValue) : redactedJson(member, home);
    return result;
}

}  // namespace ovra
