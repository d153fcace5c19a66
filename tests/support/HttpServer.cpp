/*
 * Serves HTTP or HTTPS on the loopback address from a background thread and records the requests
 * it receives. Both constructors set the socket options before any bind; start() then installs the
 * recorder, binds, launches the loop and waits until it runs. Server threads write the record
 * while the test reads it, so a mutex guards it.
 */
#include "tests/support/HttpServer.hpp"

#include <stdexcept>

#include "Core/Run.hpp"
#include "tests/support/Listening.hpp"

namespace ovra::test {

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") {
    bindExclusively(*server_);
}

HttpServer::HttpServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())), scheme_("https") {
    if (!server_->is_valid()) throw std::runtime_error("the TLS server could not load its certificate");
    bindExclusively(*server_);
}

HttpServer::~HttpServer() {
    server_->stop();
    // The thread exists only after a start() that got as far as binding; a server that was never
    // started has nothing to join.
    if (thread_.joinable()) thread_.join();
}

void HttpServer::start(int port) {
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.method, request.path, {request.headers.begin(), request.headers.end()}});
        // Unhandled passes the request on to the handlers the test registered; Handled would end
        // it here with an empty response.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Both ways of binding report failure as -1, so one check covers them: a busy port 8443 gives
    // -1 and the error "port 8443 is taken".
    port_ = port > 0 ? (server_->bind_to_port("127.0.0.1", port) ? port : -1)
                     : server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error(port > 0 ? "port " + std::to_string(port) + " is taken" : "no free port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    awaitListening(*server_);
}

std::string HttpServer::url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy taken under the lock, so the caller can go through it while further requests
// arrive.
std::vector<SeenRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::pair<std::filesystem::path, std::filesystem::path> makeLocalCertificate(
    const std::filesystem::path& folder) {
    auto certificate = folder / "localhost-cert.pem";
    auto key = folder / "localhost-key.pem";
    auto result = run("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                       "-keyout", key.string(), "-out", certificate.string()});
    if (result.code != 0) throw std::runtime_error("openssl req failed: " + result.output);
    return {certificate, key};
}

}  // namespace ovra::test
