#pragma once

#include <chrono>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <sys/socket.h>

namespace ovra::test {

// Listening sockets of `server` without SO_REUSEPORT, which cpp-httplib sets by default: with it a second
// server binds a port already taken (443, say) and silently takes part of its connections.
inline void bindExclusively(httplib::Server& server) {
    server.set_socket_options([](socket_t socket) {
        // SO_REUSEADDR only lets a port in TIME_WAIT be bound again; it never shares a listening one.
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

// Waits until `server`'s loop runs (a stop before that would be lost); throws when it has not after 30 s.
inline void awaitListening(const httplib::Server& server) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the test server did not start listening within 30 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace ovra::test
