/*
 * NetworkTransport::get builds a one-use Fetch, which runs a blocking libcurl GET and keeps the
 * body in memory. While curl_easy_perform runs, libcurl calls the three static callbacks with the
 * Fetch as context; they pass on to header() and receive() or test the deadline. A callback cannot
 * throw through libcurl, so it parks its error in failure_ and returns an aborting value. get()
 * then rethrows that error, or judges the HTTP status.
 */
#include "feed/Fetch.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "Core/AssistantError.hpp"
#include "Core/Curl.hpp"
#include "Core/NetworkError.hpp"
#include "platform/Memory.hpp"

namespace ovra {
namespace {

const char* const tooLarge = "下载内容超过允许大小";

// What a 404 tells the user: the update is not out yet. The assistant's own feed lies beside the plug-in
// feeds, and the bundled plug-in is no answer to it.
const char* notPublished(const std::string& url) {
    return url.find("/plugin-updates/macos/helper/") != std::string::npos
               ? "官网尚未发布助手更新。"
               : "官网尚未发布插件更新。你仍可安装随附的插件包。";
}

}  // namespace

std::string NetworkTransport::get(const std::string& url, int64_t limit, const Progress& progress) {
    return Fetch(limit, progress, settings_).get(url);
}

Fetch::Fetch(int64_t limit, Progress progress, FetchSettings settings)
    : limit_(limit), progress_(std::move(progress)), settings_(std::move(settings)) {}

std::string Fetch::get(const std::string& url) {
    // body_, status_ and failure_ are not reset, so a second request would start with the first
    // one's leftovers.
    if (used_) throw std::logic_error("a Fetch serves one request");
    used_ = true;
    CurlEasy handle = newCurlEasy();
    CurlHeaders headers;
    headers.add("Cache-Control: no-cache");
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* easy = handle.get();
    easy_ = easy;
    prepareRequest(easy, url, headers, errorText);
    setCurlOption(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.idle.count()));
    setCurlOption(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl takes whole seconds here and reads 0 as no limit, hence the floor of 1: an idle time
    // of 30000 ms gives 30, and 500 ms gives 0, raised to 1.
    setCurlOption(easy, CURLOPT_LOW_SPEED_TIME,
                  std::max(1L, static_cast<long>(settings_.idle.count() / 1000)));
    setCurlOption(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.resource.count()));
    if (!settings_.caFile.empty()) setCurlOption(easy, CURLOPT_CAINFO, settings_.caFile.c_str());
    setCurlOption(easy, CURLOPT_HEADERFUNCTION, &Fetch::onHeader);
    setCurlOption(easy, CURLOPT_HEADERDATA, this);
    setCurlOption(easy, CURLOPT_WRITEFUNCTION, &Fetch::onBody);
    setCurlOption(easy, CURLOPT_WRITEDATA, this);
    setCurlOption(easy, CURLOPT_XFERINFOFUNCTION, &Fetch::onTransfer);
    setCurlOption(easy, CURLOPT_XFERINFODATA, this);
    // Without this, libcurl never calls onTransfer, and both cancelling and the overall deadline
    // stop working.
    setCurlOption(easy, CURLOPT_NOPROGRESS, 0L);
    setCurlOption(easy, CURLOPT_BUFFERSIZE, 524288L);

    deadline_ = std::chrono::steady_clock::now() + settings_.overall;
    CURLcode result = curl_easy_perform(easy);
    // A callback that aborted usually has its own reason in failure_ already, so libcurl's general
    // text is added without replacing it. A cancelled transfer records nothing and ends up with
    // libcurl's text.
    if (result != CURLE_OK)
        fail(std::make_exception_ptr(
                 NetworkError(errorText[0] != '\0' ? errorText : curl_easy_strerror(result))),
             false);
    if (failure_) std::rethrow_exception(failure_);
    // body_ is a member, so it would be copied without the explicit move.
    if (status_ == 200) return std::move(body_);
    if (status_ == 404) throw AssistantError(notPublished(url));
    throw AssistantError("更新服务暂时不可用（HTTP " + std::to_string(status_) + "），请稍后重试");
}

void Fetch::fail(std::exception_ptr failure, bool replace) {
    // With `replace` set, the new error displaces an earlier one; the two size refusals use this.
    // Otherwise the first error stays.
    if (replace || !failure_) failure_ = std::move(failure);
}

size_t Fetch::onHeader(char* data, size_t size, size_t count, void* self) {
    auto fetch = static_cast<Fetch*>(self);
    try {
        return fetch->header(std::string_view(data, size * count));
    } catch (...) {
        fetch->fail(std::current_exception(), false);
        // A count other than the one delivered makes libcurl abort; header lines are never empty,
        // so 0 does that.
        return 0;
    }
}

size_t Fetch::onBody(char* data, size_t size, size_t count, void* self) {
    auto fetch = static_cast<Fetch*>(self);
    try {
        return fetch->receive(std::string_view(data, size * count));
    } catch (...) {
        fetch->fail(std::current_exception(), false);
        return CURL_WRITEFUNC_ERROR;
    }
}

int Fetch::onTransfer(void* self, int64_t, int64_t, int64_t, int64_t) {
    auto fetch = static_cast<Fetch*>(self);
    if (transfersCancelled()) return 1;
    if (std::chrono::steady_clock::now() < fetch->deadline_) return 0;
    fetch->fail(std::make_exception_ptr(AssistantError("下载超时，请重试")), false);
    return 1;
}

size_t Fetch::header(std::string_view line) {
    // Only the end of a header block matters: the status and announced length are known then.
    if (line != "\r\n" && line != "\n") return line.size();
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer such as 100 has its own header block, and the final status is still to
    // come.
    if (status >= 100 && status < 200) return line.size();
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    status_ = status;
    expected_ = length;
    // The length is -1 when none was announced, which passes here; receive() then enforces the
    // limit on the bytes that arrive.
    if (limit_ < expected_) {
        fail(std::make_exception_ptr(AssistantError(tooLarge)), true);
        return 0;
    }
    // Room for the whole announced body at once, so it is never copied while growing.
    if (expected_ > 0) {
        body_.reserve(static_cast<size_t>(expected_));
        platform::preferLargePages(body_.data(), body_.capacity());
    }
    return line.size();
}

size_t Fetch::receive(std::string_view chunk) {
    // Tested before appending, so body_ never exceeds the limit: with a limit of 100 and 90 bytes
    // held, a chunk of 11 is refused.
    if (static_cast<uint64_t>(body_.size()) + chunk.size() > static_cast<uint64_t>(limit_)) {
        fail(std::make_exception_ptr(AssistantError(tooLarge)), true);
        return CURL_WRITEFUNC_ERROR;
    }
    body_.append(chunk);
    double fraction = expected_ >= 1 ? static_cast<double>(body_.size()) / static_cast<double>(expected_) : 0;
    if (progress_) progress_(fraction);
    return chunk.size();
}

}  // namespace ovra
