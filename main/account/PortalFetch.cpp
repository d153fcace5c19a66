/*
 * Runs one HTTP exchange through libcurl with limits on size, idle time and total time, hashing
 * the body as it arrives. `send` keeps a Transfer on its stack and gives its address to the
 * header, body and progress callbacks, which share it while curl_easy_perform runs. A callback
 * that must stop the transfer records an error there and returns a value that makes libcurl abort.
 * Afterwards `send` reports the recorded error ahead of libcurl's own code, which would only say
 * that a callback stopped it.
 */
#include "account/PortalFetch.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/Curl.hpp"
#include "Core/Digest.hpp"
#include "Core/NetworkError.hpp"
#include "Core/Text.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra {
namespace {

const char* const tooLarge = "响应内容超过允许大小";
const char* const timedOut = "请求超时；请先查询原请求结果，不要重复提交";

using SteadyClock = std::chrono::steady_clock;

// Everything the transfer callbacks touch. `failure` keeps the first error only, so a size failure is not
// replaced by the cancellation it causes.
struct Transfer {
    std::int64_t limit = 0;
    std::string data;
    std::exception_ptr failure;
    // Set only when a final head is complete; until then its fields collect in `head`.
    std::optional<PortalResponse> response;
    PortalResponse head;
    std::int64_t received = 0;
    Sha256 digest;
    UniqueFd output;
    SteadyClock::duration idleLimit{};
    SteadyClock::time_point lastActivity = SteadyClock::now();
    curl_off_t lastCount = 0;

    void record(std::exception_ptr error) {
        if (!failure) failure = std::move(error);
    }
};

// The announced length, or -1 when the head names none (or names it unreadably).
std::int64_t announcedLength(const HeaderFields& headers) {
    for (const auto& [name, value] : headers) {
        if (asciiLowercase(name) != "content-length") continue;
        // Only plain digits count. std::stoll alone would also take "+5" or the leading 12 of
        // "12a".
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return -1;
        try {
            return std::stoll(value);
        } catch (const std::out_of_range&) {
            // A number too large for 64 bits becomes the largest value, so it is treated as over
            // the limit instead of as unknown.
            return INT64_MAX;
        }
    }
    return -1;
}

// libcurl passes one complete header line per call. Returning anything but the full length aborts
// the transfer.
size_t onHeader(char* buffer, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const size_t length = size * count;
    const std::string_view line(buffer, length);
    transfer.lastActivity = SteadyClock::now();
    if (line.starts_with("HTTP/")) {
        // Each status line starts a fresh head, so fields of an interim answer do not mix with
        // those of the final one.
        transfer.head = {};
        transfer.head.status = statusLineCode(line);
        return length;
    }
    // The blank line ends a head. After "HTTP/1.1 100 Continue" nothing is kept, and a status of 0
    // leaves `response` empty, which `send` reports as a missing answer.
    if (trimmed(line).empty()) {
        // An interim 1xx head is followed by the real one.
        if (transfer.head.status >= 200 || (transfer.head.status > 0 && transfer.head.status < 100)) {
            transfer.response = transfer.head;
            // An announced length above the limit ends the transfer before any of the body is
            // read. onBody still counts, because the length may be absent.
            if (announcedLength(transfer.head.headers) > transfer.limit) {
                transfer.record(std::make_exception_ptr(AssistantError(tooLarge)));
                return 0;
            }
        }
        return length;
    }
    // Splits at the first colon only, so a value such as "10:30" keeps its own.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        transfer.head.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                           std::string(trimmed(line.substr(colon + 1))));
    return length;
}

void writeAll(int descriptor, const char* bytes, size_t length) {
    // write may take fewer bytes than offered or be interrupted by a signal, so the loop continues
    // from the first unwritten byte.
    while (length > 0) {
        const ssize_t written = ::write(descriptor, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
}

size_t onBody(char* buffer, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const size_t length = size * count;
    transfer.received += static_cast<std::int64_t>(length);
    // Checked before the piece is hashed or stored, so nothing beyond the limit reaches the file
    // or memory. A body of exactly `limit` bytes passes.
    if (transfer.received > transfer.limit) {
        transfer.record(std::make_exception_ptr(AssistantError(tooLarge)));
        return 0;
    }
    transfer.digest.update(buffer, length);
    if (transfer.output) {
        // The error is recorded instead of thrown on, because the caller of this function is
        // libcurl's C code.
        try {
            writeAll(transfer.output.get(), buffer, length);
        } catch (const std::system_error&) {
            transfer.record(std::current_exception());
            return 0;
        }
    } else {
        transfer.data.append(buffer, length);
    }
    return length;
}

// Ends a transfer that has moved no byte in either direction for the idle limit.
int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(context);
    const auto now = SteadyClock::now();
    // libcurl also calls this while nothing moves, so an unchanged byte count is what shows
    // idleness. onHeader renews the same time stamp, so header lines count as activity too.
    if (downloaded + uploaded != transfer.lastCount) {
        transfer.lastCount = downloaded + uploaded;
        transfer.lastActivity = now;
    } else if (now - transfer.lastActivity > transfer.idleLimit) {
        transfer.record(std::make_exception_ptr(AssistantError(timedOut)));
        return 1;
    }
    return 0;
}

// The result is at least 1, because libcurl takes 0 as "use the default" or "no limit". With
// `second` set to 10 ms, 30 seconds become 300 ms.
long milliseconds(double seconds, std::chrono::milliseconds second) {
    return std::max(1L, static_cast<long>(seconds * static_cast<double>(second.count())));
}

template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        throw NetworkError(curl_easy_strerror(CURLE_FAILED_INIT));
}

}  // namespace

long statusLineCode(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    // "HTTP/1.1 200 OK" leaves "200 OK", of which from_chars reads 200 and stops at the space.
    // Without a leading number `status` stays 0.
    const std::string_view code = trimmed(line.substr(space + 1));
    long status = 0;
    std::from_chars(code.data(), code.data() + code.size(), status);
    return status;
}

FetchTimeouts clampedTimeouts(double timeout) {
    // 310 gives {310, 30, 300}, 5 gives {5, 5, 5} and 0 gives {1, 1, 1}.
    const double overall = std::max(std::min(timeout, 310.0), 1.0);
    return {overall, std::min(overall, 30.0), std::min(overall, 300.0)};
}

PortalFetch::PortalFetch(std::int64_t limit, std::optional<std::string> destination,
                         PortalConfiguration configuration)
    : limit_(limit), destination_(std::move(destination)), configuration_(configuration) {}

FetchResult PortalFetch::send(const PortalRequest& request, double timeout) {
    if (used_) throw std::logic_error("PortalFetch serves one request only");
    // Set before any work, so a send that fails uses up the instance as well.
    used_ = true;

    const FetchTimeouts timeouts = clampedTimeouts(timeout);
    Transfer transfer;
    transfer.limit = limit_;
    transfer.idleLimit = std::chrono::milliseconds(milliseconds(timeouts.request, configuration_.second));

    if (destination_) {
        // O_EXCL refuses a path that already exists and 0600 keeps the new file to its owner. A
        // failed transfer leaves the file behind; removing it is the caller's task.
        transfer.output.reset(
            ::open(destination_->c_str(), O_WRONLY | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!transfer.output) throw AssistantError("无法建立下载临时文件");
    }

    CurlEasy easy = newCurlEasy();
    CURL* handle = easy.get();
    CurlHeaders headers;
    bool acceptGiven = false;
    for (const auto& [name, value] : request.headers) {
        headers.add(name + ": " + value);
        acceptGiven = acceptGiven || asciiLowercase(name) == "accept";
    }
    // curl would otherwise add "Accept: */*" and "Expect: 100-continue" of its own.
    if (!acceptGiven) headers.add("Accept:");
    headers.add("Expect:");

    char errorText[CURL_ERROR_SIZE] = {};
    prepareRequest(handle, request.url, headers, errorText);
    // The idle limit also bounds connecting, while the resource limit bounds the whole transfer.
    setOption(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(timeouts.request, configuration_.second));
    setOption(handle, CURLOPT_TIMEOUT_MS, milliseconds(timeouts.resource, configuration_.second));
    setOption(handle, CURLOPT_HEADERFUNCTION, onHeader);
    setOption(handle, CURLOPT_HEADERDATA, &transfer);
    setOption(handle, CURLOPT_WRITEFUNCTION, onBody);
    setOption(handle, CURLOPT_WRITEDATA, &transfer);
    setOption(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    setOption(handle, CURLOPT_XFERINFODATA, &transfer);
    // libcurl calls onProgress only with this switched off; otherwise the idle limit would never
    // be checked.
    setOption(handle, CURLOPT_NOPROGRESS, 0L);
    // Files run to a gigabyte: larger pieces mean fewer writes and digest calls, still from one fixed buffer.
    if (destination_) setOption(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
    if (request.method == "GET") {
        setOption(handle, CURLOPT_HTTPGET, 1L);
    } else {
        setOption(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body) {
            // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once.
            // Without it libcurl would measure the body up to its first NUL.
            setOption(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            setOption(handle, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
        }
    }

    const CURLcode code = curl_easy_perform(handle);
    // Closes the file before any result or error leaves this method, so the caller can open,
    // rename or remove it.
    transfer.output.reset();
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (code == CURLE_OPERATION_TIMEDOUT) throw AssistantError(timedOut);
    if (code != CURLE_OK) throw NetworkError(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
    if (!transfer.response) throw AssistantError("未收到服务器响应");
    return {std::move(transfer.data), std::move(*transfer.response), transfer.digest.finish(),
            transfer.received};
}

}  // namespace ovra
