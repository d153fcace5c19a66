#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ovra::test {

// An HTTP proxy on 127.0.0.1 that only tunnels: it answers "CONNECT 127.0.0.1:PORT" with its own
// "200 Connection established" head and then relays bytes both ways, as corporate proxies do for HTTPS.
class ConnectProxy {
  public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:PORT", for https_proxy.
    std::string url() const;
    int tunnels() const { return tunnels_; }

  private:
    void acceptLoop();
    void tunnel(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> tunnels_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace ovra::test
