#pragma once

#include <string>
#include <string_view>

namespace ovra {

inline constexpr std::string_view assistantScheme = "ovra-assistant";

enum class AssistantLink { open, wake, ignored };

// What an "ovra-assistant:" address asks for: only the bare hosts "open" and "wake" (an empty path or "/",
// no user, password, port, query or fragment) mean anything; every other address is ignored.
AssistantLink assistantLink(std::string_view address);

// Whether a launch argument is an address of the assistant's scheme (which the desktop passes as one).
bool isAssistantAddress(std::string_view argument);

}  // namespace ovra
