// Answers of the account service, served over HTTP on 127.0.0.1 to the real client: Set-Cookie and the
// stored session record, sign-in, renew, works rows and downloads, billing, orders, device answers.
//
// Input: one byte choosing the operation (its high bit: "remember me" at sign-in), then the answers in the
// order the requests arrive, separated by
// "\n===\n". An answer is its status ("200"), header lines, a blank line and the body. For a restore the
// first part is the stored session record instead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "account/Account.hpp"
#include "account/Works.hpp"

namespace {

using ovra::Json;

// The answers of one input, handed out one per request; a request beyond them gets a 404.
class Answers {
  public:
    // Replaces whatever an earlier input left unused. The lock is needed because the service
    // thread takes answers while the fuzzing thread sets them.
    void reset(std::deque<std::string> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
    }
    std::string next() {
        std::lock_guard lock(mutex_);
        // An answer even for surplus requests keeps the client from waiting for a reply that never
        // comes.
        if (answers_.empty()) return "404\n\n{}";
        std::string answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

  private:
    std::mutex mutex_;
    std::deque<std::string> answers_;
};

std::string httpResponse(std::string_view answer) {
    // Without a blank line the whole answer counts as head and the body stays empty.
    const size_t blank = answer.find("\n\n");
    const std::string_view head = answer.substr(0, blank);
    const std::string_view body =
        blank == std::string_view::npos ? std::string_view() : answer.substr(blank + 2);
    const size_t firstEnd = head.find('\n');
    int status = 0;
    for (char digit : head.substr(0, std::min<size_t>(firstEnd, 3)))
        status = digit >= '0' && digit <= '9' ? status * 10 + (digit - '0') : status;
    std::string response = "HTTP/1.1 " + std::to_string(100 + status % 500) + " X\r\n";
    if (firstEnd != std::string_view::npos) {
        std::string_view fields = head.substr(firstEnd + 1);
        // Header lines are passed on as they stand, so the input can send the client malformed or
        // repeated ones.
        while (!fields.empty()) {
            const size_t end = fields.find('\n');
            response.append(fields.substr(0, end)).append("\r\n");
            fields.remove_prefix(end == std::string_view::npos ? fields.size() : end + 1);
        }
    }
    // The length is computed from the body, so an input need not carry a correct one to get its
    // body read. Closing after each answer makes the client connect anew for the next request.
    response += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    response.append(body);
    return response;
}

// Reads one request (head and announced body) so that closing the connection does not reset it.
void readRequest(int connection) {
    std::string received;
    char buffer[4096];
    size_t bodyStart = std::string::npos;
    size_t bodyLength = 0;
    for (;;) {
        // Tested before the next recv, which would block once the whole request is in. A head of
        // 120 bytes with a Content-Length of 30 is complete at 150 bytes.
        if (bodyStart != std::string::npos && received.size() >= bodyStart + bodyLength) return;
        const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) return;
        received.append(buffer, static_cast<size_t>(count));
        if (bodyStart == std::string::npos) {
            const size_t end = received.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            bodyStart = end + 4;
            const size_t field = received.find("Content-Length: ");
            // A match beyond the head belongs to the body and is ignored. The 16 is the length of
            // "Content-Length: ", and strtoul stops at the carriage return.
            if (field != std::string::npos && field < end)
                bodyLength = std::strtoul(&received[field + 16], nullptr, 10);
        }
    }
}

// The HTTP server that the client under test talks to. Its thread is detached and uses this object
// through `this`, so the object has to stay in place for as long as the thread runs.
struct Service {
    int listener = -1;
    int port = 0;
    Answers answers;

    Service() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the address is still 0 here, so the kernel picks a free one, and getsockname
        // then reads it back.
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    // Handles one connection at a time, which is what ties the order of the answers to the order
    // of the requests.
    void serve() {
        for (;;) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            readRequest(connection);
            const std::string response = httpResponse(answers.next());
            for (size_t sent = 0; sent < response.size();) {
                // The client may hang up early. MSG_NOSIGNAL turns that into a failed send, where
                // SIGPIPE would end the whole fuzzing process.
                const ssize_t count =
                    ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (count <= 0) break;
                sent += static_cast<size_t>(count);
            }
            ::shutdown(connection, SHUT_WR);
            ::close(connection);
        }
    }
};

// Keeps the session record in memory, so a restore reads what the input supplied and nothing
// outlasts the run.
class MemoryStore : public ovra::SessionStore {
  public:
    explicit MemoryStore(std::optional<std::string> record) : record_(std::move(record)) {}
    std::optional<std::string> read() override { return record_; }
    void save(const std::string& data) override { record_ = data; }
    void clear() override { record_.reset(); }

  private:
    std::optional<std::string> record_;
};

// Returns at least one part, even for empty text, so the caller may take the front without a
// check. "a\n===\nb" gives "a" and "b"; the 5 is the separator's length.
std::deque<std::string> parts(std::string_view text) {
    std::deque<std::string> result;
    for (;;) {
        const size_t end = text.find("\n===\n");
        result.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) return result;
        text.remove_prefix(end + 5);
    }
}

// Sets the signed-in state directly, without a request, so that the first answer goes to the
// operation being tested.
void signIn(ovra::Account& account) {
    account.user = Json{{"id", "user-1"}, {"email", "someone@example.com"}, {"balance_credits", 10}};
    account.cookie = "abcdefghijklmnopqrstuvwxyz";
    account.csrf = "token";
    account.remember = true;
}

// The low seven bits choose the case: 0x8D gives 13, and 13 % 13 = 0 is a sign-in, with the high
// bit turning "remember me" on. A new case needs a larger modulus here and in
// LLVMFuzzerTestOneInput, and that gives existing inputs other operations.
void operate(ovra::Account& account, uint8_t operation, const std::string& folder) {
    switch ((operation & 0x7F) % 13) {
        case 0:
            account.login("someone@example.com", "secret", "captcha-1", "1234", operation & 0x80);
            break;
        case 1:
            account.restore();
            break;
        case 2:
            signIn(account);
            account.refresh(true);
            break;
        case 3:
            signIn(account);
            account.billing();
            break;
        case 4:
            signIn(account);
            account.createOrder(100);
            // The id is read from the account's pending order, so createOrder has to come first.
            account.queryOrder(ovra::text(*account.pending, "id"));
            break;
        case 5:
            account.history(0);
            break;
        case 6: {
            signIn(account);
            const Json rows = account.artifacts("work-1");
            for (const Json& artifact : rows) {
                // Caught for each row, so that one refused artifact does not keep the later rows
                // from being tried.
                try {
                    // The result is dropped; the call is there to run the function on the row's
                    // raw fields.
                    ovra::artifactPath(artifact);
                    account.downloadArtifact(artifact, folder + "/download.psd");
                } catch (const std::exception&) {
                }
            }
            break;
        }
        case 7: {
            const Json record = account.imageRecord("image-1");
            // Three fixed indices are tried whatever the record holds, so an index beyond its
            // images is exercised too.
            for (std::int64_t index = 0; index < 3; ++index) {
                try {
                    account.imageBytes(record, index);
                } catch (const std::exception&) {
                }
            }
            break;
        }
        case 8:
            signIn(account);
            account.approveDevice("ABCD-1234-EF56");
            break;
        case 9:
            signIn(account);
            account.refreshPluginGrant("key-1");
            break;
        case 10:
            signIn(account);
            account.logout();
            break;
        case 11:
            ovra::inlinePNG(ovra::text(account.captcha(), "image"));
            break;
        case 12:
            signIn(account);
            account.loadPending();
            account.verifyGatewayIdentity();
            break;
    }
}

}  // namespace

// Runs one input: splits it into answers, queues them, and performs the chosen operation with a
// fresh Account. The service and the folder are static, so one listener and one folder serve all
// inputs of the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Service service;
    static const std::string folder = [] {
        char pattern[] = "/tmp/ovra-fuzz-account-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        return std::string(pattern);
    }();
    // Without a first byte there is no operation to choose.
    if (size < 1) return 0;
    const uint8_t operation = data[0];
    std::deque<std::string> answers =
        parts(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::optional<std::string> stored;
    // The same reduction as in operate, where 1 is the restore. Its first part goes to the store
    // and must leave the queue, or the service would send it as an answer.
    if ((operation & 0x7F) % 13 == 1) {
        stored = std::move(answers.front());
        answers.pop_front();
    }
    // Queued before the Account exists, so none of its requests can meet an earlier input's
    // answers.
    service.answers.reset(std::move(answers));

    try {
        ovra::AccountSetup setup;
        setup.store = std::make_unique<MemoryStore>(std::move(stored));
        setup.privateRoot = folder + "/private";
        setup.endpoint = "http://127.0.0.1:" + std::to_string(service.port);
        // A fixed time makes an input behave the same whenever it is replayed.
        setup.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)); };
        ovra::Account account(std::move(setup));
        // Exceptions derived from std::exception count as the client refusing bad data. Crashes
        // and other exception types still reach the fuzzer.
        operate(account, operation, folder);
    } catch (const std::exception&) {
    }
    // Each input starts without a recovery record or a download of an earlier one.
    std::error_code ignored;
    // The Account is already destroyed here. The error code is ignored because many operations
    // create neither path.
    std::filesystem::remove_all(folder + "/private", ignored);
    std::filesystem::remove(folder + "/download.psd", ignored);
    return 0;
}
