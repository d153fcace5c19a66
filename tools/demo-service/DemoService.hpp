#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ovra::demo {

// How many works the demo user has and how many one history answer carries.
struct DemoOptions {
    size_t workCount = 24;
    size_t worksPageSize = 10;
};

// A local stand-in for the Ovra account service on 127.0.0.1: one demo user, generated works, recharge
// packages, WeChat orders, device codes and plug-in connections, all in memory. It checks what the real
// service checks: the session cookie, the CSRF token on every non-GET, the Origin header.
class DemoService {
  public:
    // HTTPS instead of HTTP: the certificate chain and its key (PEM files).
    struct Tls {
        std::string certificate;
        std::string key;
    };

    using Options = DemoOptions;

    // Binds 127.0.0.1 at `port`, or at a free port for 0. Throws std::runtime_error when it cannot.
    explicit DemoService(int port = 0, const std::optional<Tls>& tls = std::nullopt, Options options = {});
    ~DemoService();
    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    // Serves the files of `folder` under /plugin-updates/, where the plug-in feeds and packages live.
    void servePluginUpdates(const std::string& folder);
    // Serves the assistant's own feed ("stable.json") and archives
    // ("VERSION/Ovra-Official-Assistant-VERSION-Mac.zip") from `folder` under /plugin-updates/macos/helper/,
    // with ranges for a resumed download. Each archive is sent spread over `pace`, as a slow line would, so
    // that a download shows its progress.
    void serveAssistantUpdates(const std::string& folder, std::chrono::milliseconds pace = {});

    // Serves on a thread of its own until the object goes.
    void start();
    // Serves on the calling thread until stopped.
    void run();

    std::string origin() const;
    const std::string& email() const { return email_; }
    const std::string& password() const { return password_; }
    // Device codes of the two plug-ins and of a client that is not one.
    const std::vector<std::string>& deviceCodes() const { return deviceCodes_; }

    // Demo actions, also reachable over HTTP under /demo/.
    std::string captchaAnswer(const std::string& captchaID) const;
    bool settleOrder(const std::string& orderID);
    void expireSessions();
    // The next request for `path` (without query) is answered with `status` and an error naming `message`;
    // an empty message leaves the body empty.
    void failNext(const std::string& path, int status, const std::string& message);
    // The next request for `path` (without query) is answered with exactly this status and body.
    void replyNext(const std::string& path, int status, const std::string& body,
                   const std::string& contentType = "application/json");
    // The next request for `path` waits until `release`, then is answered as usual; what a slow network or
    // a lost answer looks like to the client.
    void holdNext(const std::string& path);
    void release();
    // Whether a held request has arrived and is waiting.
    bool holding() const;
    // How many requests for `path` (without query) have arrived so far.
    size_t requestCount(const std::string& path) const;

  private:
    struct Session {
        std::string csrf;
    };

    void routes();
    Session* session(const httplib::Request& request, httplib::Response& response);
    bool trusted(const httplib::Request& request, httplib::Response& response, const Session* current);
    void startSession(httplib::Response& response);
    nlohmann::json userRecord() const;
    nlohmann::json work(size_t index) const;
    std::vector<std::string> picturesOf(size_t index) const;

    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::string scheme_;
    std::thread thread_;
    mutable std::mutex mutex_;

    std::string email_;
    std::string password_;
    std::vector<std::string> deviceCodes_;
    double balance_ = 120;
    double held_ = 20;
    std::map<std::string, Session> sessions_;
    std::map<std::string, std::string> captchas_;
    std::string latestCaptcha_;
    std::string latestOrder_;
    std::map<std::string, nlohmann::json> orders_;
    std::map<std::string, std::string> devices_;
    std::map<std::string, nlohmann::json> connections_;
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType;
    };
    std::map<std::string, Reply> replies_;
    std::map<std::string, size_t> requestCounts_;
    std::string heldPath_;
    bool holding_ = false;
    bool released_ = false;
    std::condition_variable releasedSignal_;
    Options options_;
    std::vector<std::string> psdFiles_;
    std::vector<std::string> previewFiles_;
    std::vector<std::string> pictures_;
    unsigned counter_ = 0;
};

}  // namespace ovra::demo
