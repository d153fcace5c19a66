#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Core/Clock.hpp"
#include "Core/JsonValues.hpp"

namespace ovra {

// Serves the plug-in's account requests from the bridge folder, one at a time, and publishes the
// assistant's presence there. Every call runs on the main thread; none of them throws (a bridge file that
// cannot be written is simply not updated, and the next poll tries again).
class Companion {
  public:
    // `helperVersion` is the assistant's own version, written into every status and presence file.
    explicit Companion(std::string helperVersion, Clock clock = systemClock());

    // Hooks into the window. Each starts its work and returns at once; the window reports the outcome of a
    // connect, refresh or logout request through `finish`.
    std::function<void(const std::string& userCode, const std::string& requestID)> onConnect;
    std::function<void(const std::string& keyID)> onRefresh;
    std::function<void()> onLogout;
    std::function<void(const std::string& page)> onNavigate;

    // One look at the request files: the presence is refreshed always, a new request is taken only while
    // the assistant is idle and nothing is pending. Its receipt is written before any hook runs.
    void poll(bool busy, bool signedIn, const std::optional<std::string>& accountTag);
    void heartbeat(bool signedIn, const std::optional<std::string>& accountTag);
    void status(const std::string& branch, const std::string& id, const std::string& state);
    // Writes the final state of the pending request ("approved", "error" or "cancelled"), if there is one.
    void finish(const std::string& state);

    // The request being worked on; nothing while idle.
    const std::optional<Json>& pending() const { return pending_; }

  private:
    // Takes the branch's request if it is valid and new; true when one was taken.
    bool take(const std::string& branch);

    std::string helperVersion_;
    Clock clock_;
    std::optional<Json> pending_;
};

}  // namespace ovra
