#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace ovra::test {

// One request as the server saw it.
struct SeenRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
};

// A cpp-httplib server on 127.0.0.1 (a free port, or one that no other listener holds), running on its own
// thread while the object lives. Handlers are added through `server()` before `start()`; every request is
// recorded.
class HttpServer {
  public:
    HttpServer();
    // HTTPS with the given certificate chain and key (PEM files).
    HttpServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    httplib::Server& server() { return *server_; }
    // Listens on `port`, or on a free port when it is 0.
    void start(int port = 0);
    // "http://127.0.0.1:PORT" + path (or https).
    std::string url(const std::string& path) const;
    std::vector<SeenRequest> requests() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
};

// A self-signed certificate for 127.0.0.1 and its key (EC, quick to make), made with the openssl tool in
// `folder`; returns {certificate, key}.
std::pair<std::filesystem::path, std::filesystem::path> makeLocalCertificate(
    const std::filesystem::path& folder);

}  // namespace ovra::test
