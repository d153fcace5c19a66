#include "Core/JsonValues.hpp"

#include <memory>

#include "Core/Pcre2Handles.hpp"

namespace ovra {
namespace {

const Json emptyObject = Json::object();
const Json emptyArray = Json::array();

const Json* member(const Json& value, std::string_view key) {
    const Json& container = object(value);
    auto found = container.find(key);
    return found == container.end() ? nullptr : &*found;
}

// Whether a value of `text` sits deeper than the limit, with the depths the parser's callback would report:
// the outermost value at 0, each key or member one deeper than its container. One pass, so that the check
// stays linear; the parser's own callback re-scans every container at each of its members.
bool nestedTooDeep(std::string_view text) {
    int open = 0;
    bool inString = false, escaped = false;
    for (const char character : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (character == '\\')
                escaped = true;
            else if (character == '"')
                inString = false;
            continue;
        }
        switch (character) {
            case '[':
            case '{':
                if (open >= jsonDepthLimit) return true;
                ++open;
                break;
            case ']':
            case '}':
                --open;
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
            case ',':
            case ':':
                break;
            case '"':
                inString = true;
                [[fallthrough]];
            default:
                if (open >= jsonDepthLimit) return true;
        }
    }
    return false;
}

}  // namespace

Json parseJson(std::string_view text, bool allowExceptions) {
    if (!nestedTooDeep(text)) return Json::parse(text, nullptr, allowExceptions);
    if (!allowExceptions) return Json(Json::value_t::discarded);
    const std::string reason = "nesting deeper than " + std::to_string(jsonDepthLimit) + " levels";
    throw Json::parse_error::create(101, 0, reason, nullptr);
}

const Json& object(const Json& value) {
    return value.is_object() ? value : emptyObject;
}

std::string text(const Json& value, std::string_view key) {
    const Json* found = member(value, key);
    return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

double number(const Json& value, std::string_view key) {
    const Json* found = member(value, key);
    if (found == nullptr) return 0;
    if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
    return found->is_number() ? found->get<double>() : 0;
}

const Json& rows(const Json& value) {
    if (!value.is_array()) return emptyArray;
    for (const Json& element : value)
        if (!element.is_object()) return emptyArray;
    return value;
}

bool matching(std::string_view subject, std::string_view pattern) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    Pcre2Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &errorCode, &errorOffset,
                                 nullptr));
    if (!code) return false;
    // "$" ends the subject, not a line: anchored identifier patterns must not let a trailing line break in.
    Pcre2Match match(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    // Invalid UTF-8 in the subject is an ordinary non-match, not an error.
    int result = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             match.get(), nullptr);
    return result >= 0;
}

}  // namespace ovra
