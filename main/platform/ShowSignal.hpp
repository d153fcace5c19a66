#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ovra::platform {

// The notification one process of the assistant posts to the resident one of the same user and data
// folder: "show", or an "ovra-assistant:" address to open. A per-user local socket in a folder only this
// user can enter; a message from a process of another user is ignored.
class ShowSignal {
  public:
    static constexpr const char* name = "local.ovra.assistant.show";

    // `dataFolder` scopes the signal like the resident lock does; `folder` is where the socket lives (the
    // user's runtime folder when empty; it must belong to this user and be closed to others).
    explicit ShowSignal(const std::string& dataFolder, std::string folder = {});
    ~ShowSignal();
    ShowSignal(const ShowSignal&) = delete;
    ShowSignal& operator=(const ShowSignal&) = delete;

    // Starts receiving; `onMessage` runs on the main thread for every message of a peer of this user.
    // False when the socket cannot be set up (the assistant then simply cannot be woken).
    bool observe(std::function<void(const std::string& message)> onMessage);

    // Takes the socket's place back after another process observed it in the meantime (a copy this one
    // handed over to, which did not stay): later posts reach this process again. False when it cannot.
    bool listenAgain();

    // Delivers `message` to the observing process; false when none listens.
    bool post(const std::string& message) const;

    // The socket's full path.
    const std::string& address() const { return address_; }

  private:
    struct Server;
    std::string folder_;
    std::string address_;
    std::unique_ptr<Server> server_;
};

}  // namespace ovra::platform
