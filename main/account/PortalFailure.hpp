#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Core/JsonValues.hpp"

namespace ovra {

// A non-2xx answer of the account service. `what()` is the text shown to the user.
class PortalFailure : public std::runtime_error {
  public:
    PortalFailure(std::int64_t status, const std::string& message, Json body)
        : std::runtime_error(message), status_(status), body_(std::move(body)) {}

    std::int64_t status() const { return status_; }
    std::string message() const { return what(); }
    // The parsed answer; an empty object when it was not a JSON object.
    const Json& body() const { return body_; }

  private:
    std::int64_t status_;
    Json body_;
};

}  // namespace ovra
