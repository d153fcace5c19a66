#pragma once

#include <stdexcept>
#include <string>

namespace ovra {

// A failure the system words itself: `what()` is the complete user-visible message, nothing added.
class AssistantError : public std::runtime_error {
public:
    explicit AssistantError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

}  // namespace ovra
