#pragma once

#include <optional>
#include <string>

namespace ovra {

// Where the account session survives a restart. All three throw AssistantError on failure.
class SessionStore {
  public:
    virtual ~SessionStore() = default;
    virtual std::optional<std::string> read() = 0;
    virtual void save(const std::string& data) = 0;
    // Succeeds when there is nothing to clear.
    virtual void clear() = 0;
};

}  // namespace ovra
