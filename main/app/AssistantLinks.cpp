#include "app/AssistantLinks.hpp"

namespace ovra {

bool isAssistantAddress(std::string_view argument) {
    return argument.size() > assistantScheme.size() + 1 && argument.starts_with(assistantScheme) &&
           argument[assistantScheme.size()] == ':';
}

AssistantLink assistantLink(std::string_view address) {
    if (!isAssistantAddress(address)) return AssistantLink::ignored;
    std::string_view rest = address.substr(assistantScheme.size() + 1);
    // A query or fragment, even an empty one, is present as soon as its marker is.
    if (rest.find_first_of("?#") != std::string_view::npos) return AssistantLink::ignored;
    std::string_view host;
    std::string_view path = rest;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        host = rest.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // A user, a password or a port would show up in the authority as '@' or ':'.
        if (host.find_first_of("@:") != std::string_view::npos) return AssistantLink::ignored;
    }
    if (!path.empty() && path != "/") return AssistantLink::ignored;
    if (host == "open") return AssistantLink::open;
    if (host == "wake") return AssistantLink::wake;
    return AssistantLink::ignored;
}

}  // namespace ovra
