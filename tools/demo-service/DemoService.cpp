/*
 * Runs a local HTTP or HTTPS server that plays the account, history, payment and plugin-connection
 * service for demos and tests. The constructor binds the port, makes the sample data and registers
 * the routes; start() then serves from a thread of its own, while run() serves on the caller's.
 * Each request first passes one hook that counts it, may hold it and may give a prepared reply,
 * and only then reaches its route. Sessions, captchas, orders and balance live in memory under one
 * mutex, which the private helpers expect their caller to hold and the public controls take
 * themselves.
 */
#include "DemoService.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include "Core/Digest.hpp"
#include "Core/JsonValues.hpp"
#include "Core/Text.hpp"
#include "DemoImages.hpp"

namespace ovra::demo {
namespace {

using nlohmann::json;

// Names the response format; clients find it in the "contract" field of the history answer, as the
// next one is sent for the plugin connection.
const char* const historyContract = "ovra-account-history-v1";
const char* const connectionContract = "ovra-plugin-connection-v1";
const char* const userID = "u-demo-1001";
// Amounts in fen, credits in thousandths, as the real service sends them.
const json packages = json::array({{{"amount_fen", 600}, {"credit_amount", 60000}},
                                   {{"amount_fen", 3000}, {"credit_amount", 320000}},
                                   {{"amount_fen", 9800}, {"credit_amount", 1100000}}});

// Random text over an alphabet, from the system's random source.
std::string randomText(size_t length, std::string_view alphabet) {
    std::string bytes(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1)
        throw std::runtime_error("no random bytes");
    std::string out;
    // The remainder picks each character evenly when the alphabet size divides 256, as the 64
    // characters of token() do.
    for (char byte : bytes) out.push_back(alphabet[static_cast<unsigned char>(byte) % alphabet.size()]);
    return out;
}

// These characters need no escaping in a cookie or URL, and they match the id patterns in the
// routes.
std::string token(size_t length) {
    return randomText(length, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
}

void answer(httplib::Response& response, const json& body, int status = 200) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

// The common error form, {"error": {"message": ...}}, with `extra` adding fields beside the
// message. Handlers write `return refuse(...)` to answer and stop in one statement.
void refuse(httplib::Response& response, int status, const std::string& message,
            json extra = json::object()) {
    extra["message"] = message;
    answer(response, {{"error", extra}}, status);
}

std::string dataURL(const std::string& png) {
    return "data:image/png;base64," + base64(png);
}

// Finds the session cookie among the others, as in "a=1; ovra_session=abc", which gives "abc".
// Without one the result is empty, and no session is stored under an empty name because tokens
// have a fixed length.
std::string cookieValue(const httplib::Request& request) {
    const std::string header = request.get_header_value("Cookie");
    size_t position = 0;
    while (position < header.size()) {
        // For the last pair find() returns npos, which the minimum turns into the end of the
        // header.
        const size_t end = std::min(header.find(';', position), header.size());
        std::string pair = header.substr(position, end - position);
        // Browsers put a space after each semicolon; a pair of nothing but spaces is erased
        // completely.
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.starts_with("ovra_session=")) return pair.substr(13);
        position = end + 1;
    }
    return {};
}

// The request's JSON object; nothing for a body that is not one.
std::optional<json> jsonBody(const httplib::Request& request) {
    // With exceptions switched off, broken JSON gives a discarded value. That is not an object
    // either, so one test refuses both it and arrays or plain values.
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    return body;
}

}  // namespace

DemoService::DemoService(int port, const std::optional<Tls>& tls, Options options)
    : server_(tls ? std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str())
                  : std::make_unique<httplib::Server>()),
      scheme_(tls ? "https" : "http"),
      options_(options) {
    // A page size of 0 would return the same next_offset again and again, and a client following
    // it would never finish.
    if (options_.worksPageSize == 0) throw std::runtime_error("a works page holds at least one work");
    if (!server_->is_valid()) throw std::runtime_error("cannot load the TLS certificate and key");
    // Without cpp-httplib's default SO_REUSEPORT: with it a second service (or a test's server) binds the
    // same port and takes part of the connections instead of being refused.
    server_->set_socket_options([](socket_t socket) {
        // Lets a restarted service bind its port while old connections are still closing.
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The socket is created while binding, so the options above must be set first. Port 0 asks the
    // system for a free port, and both paths end in the real port or a value the next line
    // refuses.
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                      : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    // Must stay in lower case, because login lowers the typed address before comparing it.
    email_ = "demo@ovra.local";
    // New for each service object. The alphabet leaves out l, o, 0 and 1, which are easy to
    // misread.
    password_ = randomText(12, "abcdefghijkmnpqrstuvwxyz23456789");
    auto code = [] {
        return randomText(4, "0123456789ABCDEF") + "-" + randomText(4, "0123456789ABCDEF") + "-" +
               randomText(4, "0123456789ABCDEF");
    };
    deviceCodes_ = {code(), code(), code()};
    devices_[deviceCodes_[0]] = "Ovra Photoshop 插件";
    devices_[deviceCodes_[1]] = "Ovra CEP 兼容插件";
    devices_[deviceCodes_[2]] = "Ovra 网页导入工具";
    // Made once per work with the index as hue, so works look different. The lists have an entry
    // for each work of either kind, so one index serves all of them.
    for (size_t i = 0; i < options_.workCount; ++i) {
        const int hue = static_cast<int>(i);
        pictures_.push_back(gradientPNG(48, 32, hue));
        previewFiles_.push_back(gradientPNG(64, 48, hue));
        psdFiles_.push_back(gradientPSD(64, 48, hue));
    }
    routes();
}

DemoService::~DemoService() {
    // A held request must be let go first. It blocks a worker of the server, and the thread would
    // otherwise wait for it without end.
    release();
    server_->stop();
    // After run() there is no thread to join.
    if (thread_.joinable()) thread_.join();
}

void DemoService::start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the loop runs would be lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the loop really runs, so that a caller can connect or destroy the object at
    // once. Checking every millisecond keeps start-up short, and the deadline ends the wait if
    // listening fails.
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the service did not start listening");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DemoService::run() {
    // Blocks the caller until the server stops.
    server_->listen_after_bind();
}

std::string DemoService::origin() const {
    const bool defaultPort = port_ == (scheme_ == "https" ? 443 : 80);
    return scheme_ + "://127.0.0.1" + (defaultPort ? "" : ":" + std::to_string(port_));
}

void DemoService::servePluginUpdates(const std::string& folder) {
    // The mount is refused unless the folder exists, so a mistyped path fails here and not later
    // as missing files.
    if (!server_->set_mount_point("/plugin-updates", folder))
        throw std::runtime_error("not a folder: " + folder);
}

void DemoService::serveAssistantUpdates(const std::string& folder, std::chrono::milliseconds pace) {
    // Checked here because the route itself would accept any text and only fail at each request.
    if (!std::filesystem::is_directory(folder)) throw std::runtime_error("not a folder: " + folder);
    // Only the names of the feed's layout, so no request reaches another file of the folder.
    server_->Get(
        R"(/plugin-updates/macos/helper/(stable\.json|([0-9]{1,6}\.[0-9]{1,6}\.[0-9]{1,6})/Ovra-Official-Assistant-\2-Mac\.zip))",
        [folder, pace](const httplib::Request& request, httplib::Response& response) {
            // The first match is the path below the folder. The back reference in the pattern
            // makes the version in the file name equal the one in the folder name.
            const std::filesystem::path file =
                std::filesystem::path(folder) / std::string(request.matches[1]);
            // Shared because the content provider runs after this handler has returned, and it
            // must be copyable.
            auto input = std::make_shared<std::ifstream>(file, std::ios::binary);
            std::error_code error;
            const uintmax_t size = std::filesystem::file_size(file, error);
            // An empty file is refused as well, since the pace below is divided by the size.
            if (!*input || error || size == 0) return refuse(response, 404, "文件不存在");
            // The version group stays empty when the request is for stable.json, which is then
            // sent without delay.
            const bool feed = request.matches[2].length() == 0;
            // Pieces of at most 64 KiB, each followed by its share of the pace.
            response.set_content_provider(
                size, feed ? "application/json" : "application/zip",
                [input, size, pace = feed ? std::chrono::milliseconds() : pace](size_t offset, size_t length,
                                                                                httplib::DataSink& sink) {
                    std::string piece(std::min<size_t>(length, 65536), '\0');
                    // The offset comes from the server with each call, so the read position is set
                    // anew rather than assumed.
                    input->seekg(static_cast<std::streamoff>(offset));
                    // Returning false ends the transfer, so the client sees a broken download and
                    // not a short file that looks complete.
                    if (!input->read(piece.data(), static_cast<std::streamsize>(piece.size()))) return false;
                    if (!sink.write(piece.data(), piece.size())) return false;
                    // Multiplying before dividing keeps the share exact to the millisecond. With a
                    // pace of 1600 ms, a file of 1 MiB goes out in 16 pieces with 100 ms after
                    // each.
                    std::this_thread::sleep_for(pace * static_cast<int64_t>(piece.size()) /
                                                static_cast<int64_t>(size));
                    return true;
                });
        });
}

// Lets a test read the digits it cannot see in the picture. The result is empty for an unknown id
// and for a captcha already used by a login attempt.
std::string DemoService::captchaAnswer(const std::string& captchaID) const {
    std::lock_guard lock(mutex_);
    const auto found = captchas_.find(captchaID);
    return found == captchas_.end() ? std::string() : found->second;
}

bool DemoService::settleOrder(const std::string& orderID) {
    std::lock_guard lock(mutex_);
    const auto found = orders_.find(orderID);
    if (found == orders_.end()) return false;
    // Paying twice still returns true but adds the credits once. An order of 60000 thousandths
    // raises the balance by 60.
    if (found->second["status"] != "paid") {
        found->second["status"] = "paid";
        balance_ += found->second["credit_amount"].get<double>() / 1000;
    }
    return true;
}

void DemoService::expireSessions() {
    std::lock_guard lock(mutex_);
    // The next guarded request with an old cookie gets 401, as after a real expiry.
    sessions_.clear();
}

void DemoService::failNext(const std::string& path, int status, const std::string& message) {
    // The body has the same form as one from refuse(), and an empty message leaves it empty, to
    // imitate an answer without JSON.
    replyNext(path, status, message.empty() ? std::string() : json{{"error", {{"message", message}}}}.dump());
}

void DemoService::replyNext(const std::string& path, int status, const std::string& body,
                            const std::string& contentType) {
    std::lock_guard lock(mutex_);
    // One reply is kept per path, so a second call before the request arrives replaces the first.
    replies_[path] = Reply{status, body, contentType};
}

// Arms one stop for the next request to this path. Both flags are reset, because a release left
// over from an earlier hold would let the new request straight through.
void DemoService::holdNext(const std::string& path) {
    std::lock_guard lock(mutex_);
    heldPath_ = path;
    holding_ = false;
    released_ = false;
}

void DemoService::release() {
    {
        std::lock_guard lock(mutex_);
        // Also cancels a hold that no request has reached yet.
        heldPath_.clear();
        released_ = true;
    }
    // Sent after the lock is dropped, so the woken request can take it at once.
    releasedSignal_.notify_all();
}

// True only while a request is really waiting, so a test can poll this before it acts in the
// middle of that request.
bool DemoService::holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

// Counts arrivals, including requests that were refused or given a prepared reply. The path is
// compared without its query.
size_t DemoService::requestCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = requestCounts_.find(path);
    return found == requestCounts_.end() ? 0 : found->second;
}

// Reads the balance without locking, so the caller must hold the mutex; the route handlers do.
json DemoService::userRecord() const {
    return {{"id", userID},         {"email", email_},     {"display_name", "演示用户"},
            {"username", "demo"},   {"name", "Ovra Demo"}, {"balance_credits", balance_},
            {"held_credits", held_}};
}

json DemoService::work(size_t index) const {
    const std::string number = std::to_string(index + 1);
    // Every fourth work is a PSD, at index 2, 6, 10 and so on. The routes repeat this same test,
    // so a change here must be made there too.
    const bool psd = index % 4 == 2;
    static const char* const states[] = {"succeeded", "succeeded", "running", "failed", "succeeded"};
    // PSD works always count as succeeded, because their files are offered for download. Images go
    // through the list by index, so index 3 has failed and index 7 is running.
    const std::string status = psd ? "succeeded" : states[index % 5];
    // PSD works take turns: complete, with elements still to add, and awaiting a visual review.
    const size_t stage = index / 4 % 3;
    // Created as an array so that a work with nothing pending sends [] and not null.
    json elements = json::array();
    if (psd && stage == 1)
        elements.push_back({{"id", "layer-text"},
                            {"name", "标题文字"},
                            {"reason", "字体未授权"},
                            {"required_input", "请上传可商用字体"}});
    // The count is taken from the list itself, so the two cannot disagree. Stage 1 has one pending
    // element, and stage 2 has none but an unresolved visual status.
    const json quality = {{"pending_count", elements.size()},
                          {"visual_status", psd && stage == 2 ? "unresolved" : "resolved"},
                          {"pending_elements", elements}};
    // One hour apart, counting back from 2026-01-01 00:00 UTC.
    const std::time_t created = 1767225600 - static_cast<std::time_t>(index) * 3600;
    char stamp[32];
    std::tm utc{};
    // Converted as UTC whatever the local time zone, because the text ends in Z.
    gmtime_r(&created, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return {{"id", "work-" + number},
            {"kind", psd ? "psd" : "image"},
            {"model", psd ? "ovra-layers-1" : "ovra-image-2"},
            {"prompt", psd ? "分层海报 " + number : "演示作品 " + number + "：黄昏海边的灯塔，胶片质感"},
            {"psd_parent_id", nullptr},
            {"status", status},
            {"quality", quality},
            {"charged_credits", psd ? 12.5 : 4},
            {"created", stamp}};
}

// Image works whose number is 5, 13, 21, … carry three pictures of different sizes; the others one.
std::vector<std::string> DemoService::picturesOf(size_t index) const {
    // Index 4, 12 and 20 pass this test. They are multiples of four, so a PSD work never has
    // several pictures.
    if (index % 8 != 4) return {pictures_[index]};
    const int hue = static_cast<int>(index);
    return {pictures_[index], gradientPNG(64, 40, hue + 1), gradientPNG(80, 48, hue + 2)};
}

// Needs the mutex held by the caller. The cookie is closed to scripts by HttpOnly, so the CSRF
// token goes out in the body, where the page can read it and send it back as a header.
void DemoService::startSession(httplib::Response& response) {
    std::string cookie = token(43);
    sessions_[cookie] = Session{token(32)};
    response.set_header("Set-Cookie", "ovra_session=" + cookie + "; Path=/; HttpOnly; SameSite=Lax");
    answer(response, {{"user", userRecord()}, {"csrf", sessions_[cookie].csrf}});
}

// Returns a pointer into the session table, valid only under the lock and until that session is
// erased. On null the 401 is already written, and the caller just has to return.
DemoService::Session* DemoService::session(const httplib::Request& request, httplib::Response& response) {
    const auto found = sessions_.find(cookieValue(request));
    if (found != sessions_.end()) return &found->second;
    refuse(response, 401, "登录已过期，请重新登录");
    return nullptr;
}

bool DemoService::trusted(const httplib::Request& request, httplib::Response& response,
                          const Session* current) {
    // The match must be exact, and a missing header reads as empty text and fails too.
    if (request.get_header_value("Origin") != origin()) {
        refuse(response, 403, "请求来源不被允许");
        return false;
    }
    // Login passes null because no session exists yet, so there only the origin is checked.
    if (current != nullptr && request.get_header_value("X-CSRF-Token") != current->csrf) {
        refuse(response, 403, "安全校验失败，请刷新后重试");
        return false;
    }
    return true;
}

void DemoService::routes() {
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    httplib::Server& server = *server_;
    // Every handler runs under the one lock; the state is small.
    auto locked = [this](Handler handler) {
        // The handler is copied into the closure, as it has to outlive this function.
        return [this, handler](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            handler(request, response);
        };
    };
    // A signed-in route; non-GET routes also need the Origin and the CSRF token.
    auto guarded = [this, locked](Handler handler) {
        return locked([this, handler](const httplib::Request& request, httplib::Response& response) {
            // Runs inside the lock taken by locked(), so the session cannot expire between this
            // check and the handler.
            Session* current = session(request, response);
            if (current == nullptr) return;
            if (request.method != "GET" && !trusted(request, response, current)) return;
            // The session pointer must not be used after this call, since renew and logout erase
            // the session it points to.
            handler(request, response);
        });
    };

    // Runs before any route is chosen, so counting, holding and prepared replies also work for
    // paths without a route and without a session.
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex_);
        ++requestCounts_[request.path];
        if (!heldPath_.empty() && request.path == heldPath_) {
            // Cleared at once, so only the first request stops and a second one to the same path
            // goes on.
            heldPath_.clear();
            holding_ = true;
            // Waiting gives the mutex back, so other requests still run and release() can take it.
            releasedSignal_.wait(lock, [this] { return released_; });
            holding_ = false;
        }
        // Looked up after the wait, so a reply prepared while the request was held still applies
        // to it.
        const auto found = replies_.find(request.path);
        if (found == replies_.end()) return httplib::Server::HandlerResponse::Unhandled;
        // Copied first, because erasing the entry destroys it. Each prepared reply serves a single
        // request.
        const Reply reply = found->second;
        replies_.erase(found);
        response.status = reply.status;
        response.set_content(reply.body, reply.contentType);
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Get("/api/auth/captcha",
               locked([this](const httplib::Request& request, httplib::Response& response) {
                   if (request.get_param_value("purpose") != "login")
                       return refuse(response, 400, "验证码用途无效");
                   const std::string id = "cap-" + token(16);
                   const std::string digits = randomText(4, "0123456789");
                   captchas_[id] = digits;
                   latestCaptcha_ = digits;
                   // The counter changes with each picture, so noise and digit heights differ even
                   // when the digits repeat.
                   answer(response, {{"captchaId", id}, {"image", dataURL(captchaPNG(digits, ++counter_))}});
               }));

    server.Post(
        "/api/auth/login", locked([this](const httplib::Request& request, httplib::Response& response) {
            if (!trusted(request, response, nullptr)) return;
            const auto body = jsonBody(request);
            if (!body) return refuse(response, 400, "请求格式无效");
            const auto captcha = captchas_.find(text(*body, "captchaId"));
            // Worked out before the captcha is erased, since the iterator is invalid afterwards.
            const bool captchaRight = captcha != captchas_.end() && captcha->second == text(*body, "captcha");
            // One attempt uses the captcha up, right or wrong. After a wrong password the client
            // therefore has to fetch a new one.
            if (captcha != captchas_.end()) captchas_.erase(captcha);
            if (!captchaRight) return refuse(response, 400, "图形验证码错误，请重新输入");
            // The address may be typed in any case, but the password must match exactly. One
            // message covers both, so the answer does not tell which was wrong.
            if (asciiLowercase(text(*body, "email")) != email_ || text(*body, "password") != password_)
                return refuse(response, 401, "邮箱或密码错误");
            startSession(response);
        }));

    server.Post("/api/auth/renew",
                guarded([this](const httplib::Request& request, httplib::Response& response) {
                    // The old cookie and CSRF token stop working at once; the client must go on
                    // with the new pair from this answer.
                    sessions_.erase(cookieValue(request));
                    startSession(response);
                }));

    server.Get("/api/me", guarded([this](const httplib::Request& request, httplib::Response& response) {
                   // Gives a client that kept only its cookie the CSRF token again, for instance
                   // after a page reload. The guard has just found this session, so the lookup
                   // adds no empty entry.
                   answer(response, {{"user", userRecord()}, {"csrf", sessions_[cookieValue(request)].csrf}});
               }));

    server.Post("/api/auth/logout",
                guarded([this](const httplib::Request& request, httplib::Response& response) {
                    sessions_.erase(cookieValue(request));
                    // Max-Age=0 makes the browser drop its copy as well.
                    response.set_header("Set-Cookie", "ovra_session=; Max-Age=0; Path=/; HttpOnly");
                    answer(response, {{"ok", true}});
                }));

    server.Get(
        "/api/history", guarded([this](const httplib::Request& request, httplib::Response& response) {
            const std::string text = request.get_param_value("offset");
            // At most six digits, so the conversion below can neither throw nor overflow. A
            // missing offset is refused and not read as 0.
            if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
                return refuse(response, 400, "分页参数无效");
            const size_t offset = std::stoul(text);
            const size_t count = options_.workCount, size = options_.worksPageSize;
            json data = json::array();
            for (size_t i = offset; i < std::min(offset + size, count); ++i) data.push_back(work(i));
            // With 7 works and pages of 3, offset 0 leads to 3, 3 leads to 6, and 6 gives null as
            // the end. An offset past the last work gives an empty list and null.
            const json next = offset + size < count ? json(offset + size) : json(nullptr);
            answer(response, {{"contract", historyContract}, {"data", data}, {"next_offset", next}});
        }));

    auto workIndex = [this](const std::string& id) -> std::optional<size_t> {
        // Compares with the names as work() writes them, so "work-01" is unknown and the id needs
        // no parsing.
        for (size_t i = 0; i < options_.workCount; ++i)
            if (id == "work-" + std::to_string(i + 1)) return i;
        return std::nullopt;
    };

    server.Get(
        R"(/api/history/images/([A-Za-z0-9_-]{1,128}))",
        guarded([this, workIndex](const httplib::Request& request, httplib::Response& response) {
            const auto index = workIndex(request.matches[1]);
            // PSD works have routes of their own and count as missing here.
            if (!index || *index % 4 == 2) return refuse(response, 404, "作品不存在");
            json record = work(*index);
            json items = json::array();
            const std::vector<std::string> pictures = picturesOf(*index);
            // Mixes both ways of sending a picture, so a client has to handle each. Index 1, 5, 9
            // and so on send a link; of the three pictures at index 4 the first is a link and the
            // others are inline; the rest are inline.
            for (size_t i = 0; i < pictures.size(); ++i)
                items.push_back(*index % 4 == 1 || (pictures.size() > 1 && i == 0)
                                    ? json{{"url", origin() + "/media/" + std::string(request.matches[1]) +
                                                       "-" + std::to_string(i + 1) + ".png"}}
                                    : json{{"b64_json", base64(pictures[i])}});
            record["result"] = {{"data", items}};
            answer(response, record);
        }));

    server.Get(R"(/api/history/psd/([A-Za-z0-9_-]{1,128})/artifacts)",
               guarded([this, workIndex](const httplib::Request& request, httplib::Response& response) {
                   const auto index = workIndex(request.matches[1]);
                   if (!index || *index % 4 != 2) return refuse(response, 404, "作品不存在");
                   const std::string base =
                       "/api/history/psd/" + std::string(request.matches[1]) + "/artifacts/";
                   json artifacts = json::array();
                   // Hash and size come from the same stored bytes that the download route sends,
                   // so a client can verify its copy.
                   for (const auto& [kind, bytes] :
                        {std::pair{"preview", &previewFiles_[*index]}, std::pair{"psd", &psdFiles_[*index]}})
                       artifacts.push_back({{"kind", kind},
                                            {"download_path", base + kind},
                                            {"sha256", sha256Hex(*bytes)},
                                            {"bytes", bytes->size()}});
                   answer(response, {{"artifacts", artifacts}});
               }));

    server.Get(R"(/api/history/psd/([A-Za-z0-9_-]{1,128})/artifacts/(preview|psd))",
               guarded([this, workIndex](const httplib::Request& request, httplib::Response& response) {
                   // The pattern admits only the two kinds, so whatever is not a preview is the
                   // PSD.
                   const auto index = workIndex(request.matches[1]);
                   if (!index || *index % 4 != 2) return refuse(response, 404, "作品不存在");
                   const bool preview = request.matches[2] == "preview";
                   response.set_content(preview ? previewFiles_[*index] : psdFiles_[*index],
                                        preview ? "image/png" : "image/vnd.adobe.photoshop");
               }));

    // A picture's bytes by its media name "work-N-I" (picture I of work N); nothing for another name.
    auto mediaPicture = [this, workIndex](const std::string& name) -> std::optional<std::string> {
        // Splits at the last dash, as the work id contains one too: "work-5-2" gives work-5 and
        // picture 2.
        const size_t dash = name.rfind('-');
        // Allows one to three digits after the dash, which keeps the later conversion from
        // throwing. An empty name has no dash and stops here.
        if (dash == std::string::npos || dash + 1 >= name.size() ||
            name.find_first_not_of("0123456789", dash + 1) != std::string::npos || name.size() - dash > 4)
            return std::nullopt;
        const auto index = workIndex(name.substr(0, dash));
        if (!index) return std::nullopt;
        const std::vector<std::string> pictures = picturesOf(*index);
        const size_t picture = std::stoul(name.substr(dash + 1));
        // Numbering starts at 1, so 0 is refused before the subtraction could wrap around.
        if (picture < 1 || picture > pictures.size()) return std::nullopt;
        return pictures[picture - 1];
    };

    server.Get(R"(/media/(work-[0-9]+-[0-9]+)\.png)",
               guarded([mediaPicture](const httplib::Request& request, httplib::Response& response) {
                   const auto picture = mediaPicture(request.matches[1]);
                   if (!picture) return refuse(response, 404, "图片不存在");
                   response.set_content(*picture, "image/png");
               }));

    server.Post("/api/reference-assets",
                guarded([this, mediaPicture](const httplib::Request& request, httplib::Response& response) {
                    const auto body = jsonBody(request);
                    const std::string url = body ? text(*body, "url") : std::string();
                    const std::string prefix = origin() + "/media/";
                    // Accepts only this service's own media addresses and cuts off the prefix and
                    // the four characters of ".png". Anything else gives an empty name and so a
                    // 404; no address is ever fetched.
                    const std::string name = url.starts_with(prefix) && url.ends_with(".png")
                                                 ? url.substr(prefix.size(), url.size() - prefix.size() - 4)
                                                 : std::string();
                    const auto picture = mediaPicture(name);
                    if (!picture) return refuse(response, 404, "图片不存在");
                    answer(response, {{"data", dataURL(*picture)}});
                }));

    server.Get(
        "/api/billing", guarded([this](const httplib::Request&, httplib::Response& response) {
            json orders = json::array();
            // Lists only the fields shown here, which keeps the large QR pictures out of the
            // answer.
            for (const auto& [id, order] : orders_)
                orders.push_back({{"id", id}, {"amount", order["amount"]}, {"status", order["status"]}});
            answer(response, {{"user", userRecord()}, {"recharge_packages", packages}, {"orders", orders}});
        }));

    server.Post("/api/payments/wechat/orders",
                guarded([this](const httplib::Request& request, httplib::Response& response) {
                    const auto body = jsonBody(request);
                    // A missing body counts as 0, which matches no package and is refused like any
                    // other amount not on offer.
                    const double fen = body ? number(*body, "amount_fen") : 0;
                    const auto package =
                        std::find_if(packages.begin(), packages.end(),
                                     [&](const json& entry) { return entry["amount_fen"] == fen; });
                    if (package == packages.end()) return refuse(response, 400, "充值金额无效");
                    // The counter keeps ids unique within the service, and the result fits the
                    // pattern of the status and payment routes.
                    const std::string id = "wx-" + std::to_string(++counter_) + "-" + token(8);
                    // "amount" in ten-thousandths of a yuan.
                    orders_[id] = {{"id", id},
                                   {"qr", dataURL(codePNG("weixin://wxpay/demo/" + id))},
                                   {"amount", fen * 100},
                                   {"amount_fen", fen},
                                   {"credit_amount", (*package)["credit_amount"]},
                                   {"status", "pending"}};
                    // Remembered for /demo/latest, so a script can pay the order it has just
                    // created.
                    latestOrder_ = id;
                    answer(response, orders_[id]);
                }));

    server.Post(R"(/api/payments/wechat/orders/([A-Za-z0-9_-]{1,128}))",
                guarded([this](const httplib::Request& request, httplib::Response& response) {
                    const auto found = orders_.find(request.matches[1]);
                    if (found == orders_.end()) return refuse(response, 404, "订单不存在");
                    json order = found->second;
                    // Removed from the copy only; the client already got the code when it placed
                    // the order.
                    order.erase("qr");
                    answer(response, order);
                }));

    server.Get("/api/device", guarded([this](const httplib::Request& request, httplib::Response& response) {
                   // Only the three codes made by the constructor exist; a missing parameter reads
                   // as empty text and is not found.
                   const auto found = devices_.find(request.get_param_value("user_code"));
                   if (found == devices_.end()) return refuse(response, 404, "连接码不存在或已过期");
                   answer(
                       response,
                       {{"user_code", found->first}, {"client_name", found->second}, {"status", "pending"}});
               }));

    server.Post("/api/device", guarded([this](const httplib::Request& request, httplib::Response& response) {
                    const auto body = jsonBody(request);
                    if (!body || text(*body, "action") != "approve")
                        return refuse(response, 400, "请求格式无效");
                    // The code stays in the table after approval, so it can be looked up and
                    // approved again.
                    if (devices_.count(text(*body, "user_code")) == 0)
                        return refuse(response, 404, "连接码不存在或已过期");
                    answer(response, {{"user_code", text(*body, "user_code")}, {"status", "approved"}});
                }));

    server.Post(
        "/api/plugin-connection",
        guarded([this](const httplib::Request& request, httplib::Response& response) {
            const auto body = jsonBody(request);
            const std::string key = body ? text(*body, "key_id") : std::string();
            // A missing body or key gives empty text, which the pattern refuses, as it asks for at
            // least one character.
            if (!matching(key, "^[A-Za-z0-9_-]{1,128}$")) return refuse(response, 400, "插件密钥无效");
            // Connecting the same key again replaces its record and gives the same answer.
            connections_[key] = {{"key_id", key}, {"user_id", userID}};
            answer(response, {{"contract", connectionContract}, {"key_id", key}, {"user_id", userID}});
        }));

    // Demo actions: what the payment provider and the session expiry would do on their own.
    server.Post(R"(/demo/orders/([A-Za-z0-9_-]{1,128})/pay)",
                [this](const httplib::Request& request, httplib::Response& response) {
                    // Registered without locked(), because settleOrder() takes the mutex itself
                    // and a second lock on the same thread would block. The expiry route below
                    // follows the same rule.
                    if (!settleOrder(request.matches[1])) return refuse(response, 404, "订单不存在");
                    answer(response, {{"id", request.matches[1]}, {"status", "paid"}});
                });
    server.Post("/demo/sessions/expire", [this](const httplib::Request&, httplib::Response& response) {
        expireSessions();
        answer(response, {{"ok", true}});
    });
    // What a person reads off the window, for a scripted walk: the newest captcha's digits, the newest order.
    server.Get("/demo/latest", locked([this](const httplib::Request&, httplib::Response& response) {
                   // Reads shared state directly and so does need the lock. Both values are empty
                   // until a captcha or an order has been made.
                   answer(response, {{"captcha", latestCaptcha_}, {"order", latestOrder_}});
               }));
}

}  // namespace ovra::demo
