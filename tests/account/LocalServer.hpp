#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/support/Listening.hpp"

namespace ovra::test {

// What the server saw of one request.
struct SeenRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;
    std::string body;

    bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// A cpp-httplib server on 127.0.0.1 with a port of its own, running while the object lives. It records
// every request; `stall` holds a handler until the test ends.
class LocalServer {
  public:
    LocalServer() { port_ = server.bind_to_any_port("127.0.0.1"); }
    ~LocalServer() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
        server.stop();
        if (thread_.joinable()) thread_.join();
    }

    // A recorded route; "GET" or "POST" with a path pattern.
    void on(const std::string& method, const std::string& pattern, httplib::Server::Handler handler) {
        auto recorded = [this, handler](const httplib::Request& request, httplib::Response& response) {
            record(request);
            handler(request, response);
        };
        if (method == "GET")
            server.Get(pattern, recorded);
        else
            server.Post(pattern, recorded);
    }

    // Call after the routes are in place; every other request is recorded and answered 404.
    void start() {
        for (const char* method : {"GET", "POST"})
            on(method, ".*",
               [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
        thread_ = std::thread([this] { server.listen_after_bind(); });
        awaitListening(server);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    std::vector<SeenRequest> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Blocks the calling handler until the server goes.
    void stall() {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
    }

    httplib::Server server;

  private:
    void record(const httplib::Request& request) {
        SeenRequest entry{request.method, request.target, {}, request.body};
        for (const auto& [name, value] : request.headers) entry.headers.emplace(name, value);
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(entry));
    }

    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    std::vector<SeenRequest> seen_;
};

}  // namespace ovra::test
