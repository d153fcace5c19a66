#pragma once

#include <stdexcept>
#include <string>

namespace ovra {

// A transport failure (no connection, time-out, broken transfer). `what()` is the transport's own text;
// callers that must tell "the network" apart from a refused answer catch this type.
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace ovra
