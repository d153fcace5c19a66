#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// What one request to the account service needs; the transfer itself is PortalFetch's business.
struct PortalRequest {
    std::string url;
    std::string method = "GET";
    HeaderFields headers;
    std::optional<std::string> body;
};

// The head of an answer: the status and every header field in the order received.
struct PortalResponse {
    long status = 0;
    HeaderFields headers;
};

// The settings of one transfer. `second` is how long one second of the clamped timeouts lasts, so that a
// test can shorten the whole time budget without waiting for it.
struct PortalConfiguration {
    std::chrono::milliseconds second{1000};
};

// The time limits for a requested timeout: the overall budget t = max(min(timeout, 310), 1), the idle
// limit between bytes min(t, 30) and the limit of the whole transfer min(t, 300), in seconds.
struct FetchTimeouts {
    double overall = 0;
    double request = 0;
    double resource = 0;
};
FetchTimeouts clampedTimeouts(double timeout);

// The status code of an HTTP status line such as "HTTP/1.1 200 OK\r\n", read from the line's bytes alone
// (libcurl does not end a header line with NUL); 0 when the line names none.
long statusLineCode(std::string_view line);

struct FetchResult {
    std::string data;
    PortalResponse response;
    std::string digest;
    // Body bytes received, in either mode.
    std::int64_t received = 0;
};

// One HTTP exchange with a byte limit and bounded time: no cookie engine (only an explicit "Cookie" header
// is sent), no redirects (a 3xx answer is the response), a running SHA-256 of the body, and optionally the
// body streamed into a new private file instead of memory. One instance serves one `send`.
class PortalFetch {
  public:
    PortalFetch(std::int64_t limit, std::optional<std::string> destination = std::nullopt,
                PortalConfiguration configuration = {});

    // Throws AssistantError with the fixed messages, NetworkError for transport failures.
    FetchResult send(const PortalRequest& request, double timeout = 310);

  private:
    std::int64_t limit_;
    std::optional<std::string> destination_;
    PortalConfiguration configuration_;
    bool used_ = false;
};

}  // namespace ovra
