/*
 * Fetches a release archive into a ".part" file, continuing from bytes an earlier attempt left,
 * and renames it once its SHA-256 matches. save() opens and locks the cache, settles the starting
 * offset and hashes the held bytes; receive() then runs one libcurl request whose callbacks feed
 * header() and write(). The blank line ending the response head decides between continuing and
 * restarting before a body byte is stored. The file offset, received_ and digest_ describe the
 * same prefix of the archive and have to change together. Exceptions from the callbacks are parked
 * in failure_ and rethrown after libcurl has returned.
 */
#include "selfupdate/HelperArchiveDownload.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/Curl.hpp"
#include "Core/Digest.hpp"
#include "Core/Files.hpp"
#include "Core/NetworkError.hpp"
#include "Core/Text.hpp"
#include "feed/LinkedPath.hpp"
#include "platform/PathExchange.hpp"
#include "platform/Writeback.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;

const char* const invalidData = "助手更新服务器返回了无效数据";
const char* const cacheUnusable = "助手更新缓存不可用";
// Received bytes go to disk in steps of this size while the transfer runs, so the final sync is short.
constexpr int64_t writebackStep = 8 * 1024 * 1024;

// Reads errno at the moment of the call, so call it directly after the system call that failed.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// ftruncate leaves the file offset alone. Without the seek the next write would land at the old
// position and leave a hole of zero bytes before it.
void emptyFile(int file, const std::string& path) {
    if (::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) != 0) throwErrno(path);
}

// Whatever is already at the destination stays; the complete cache then waits for the next attempt.
void moveInto(const std::string& cache, const std::string& destination) {
    platform::renameWithoutReplacing(cache, destination);
    syncFolder(parentFolder(destination));
}

}  // namespace

HelperArchiveDownload::HelperArchiveDownload(int64_t size, int file, Progress progress, int64_t received)
    : size_(size), file_(file), progress_(std::move(progress)), received_(received), writtenBack_(received) {}

void HelperArchiveDownload::save(const MacHelperRelease& release, const std::string& destination,
                                 const Progress& progress, const HelperDownloadSettings& settings) {
    const std::string cache = destination + ".part";
    rejectLinkedPath(cache);
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO, which the S_ISREG test then rejects.
    UniqueFd file(::open(cache.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) throw AssistantError("无法打开助手更新缓存");
    struct stat status {};
    // A link count other than 1 means the same bytes are reachable under another name or under
    // none. LOCK_NB turns a second download of this cache into an error instead of a wait. fchmod
    // is needed because the mode given to open applies only to a newly created file.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || ::fchmod(file.get(), 0600) != 0)
        throw AssistantError(cacheUnusable);

    // Seeking to the end yields the held length and also leaves the offset where resumed writes
    // must continue. For a release of 5000 bytes, 3000 held bytes resume at 3000, while 5000 with
    // a wrong digest, or 6000, are emptied and start at 0.
    off_t cached = ::lseek(file.get(), 0, SEEK_END);
    if (cached < 0) throwErrno(cache);
    if (cached == release.size && helperFileHash(cache) == release.sha256)
        return moveInto(cache, destination);
    if (cached >= release.size) {
        emptyFile(file.get(), cache);
        cached = 0;
    }

    HelperArchiveDownload download(release.size, file.get(), progress, cached);
    download.hashHeldBytes(cache);
    try {
        download.receive(release.url, settings);
    } catch (...) {
        // The bytes so far are the next attempt's starting point.
        if (::fsync(file.get()) != 0) throwErrno(cache);
        throw;
    }
    // The contents are synced before the rename, so the final name does not come to stand for data
    // that is still unwritten.
    if (::fsync(file.get()) != 0) throwErrno(cache);
    if (download.digest_->finish() != release.sha256) {
        // A full-length file with the wrong digest has no usable prefix, so nothing is kept for
        // resuming. No seek follows because this descriptor is not written again.
        if (::ftruncate(file.get(), 0) != 0) throwErrno(cache);
        download.report(0);
        throw AssistantError("助手更新包摘要不符");
    }
    moveInto(cache, destination);
}

void HelperArchiveDownload::hashHeldBytes(const std::string& cache) {
    digest_.emplace();
    std::vector<char> chunk(1024 * 1024);
    for (int64_t offset = 0; offset < received_;) {
        const size_t wanted = static_cast<size_t>(std::min<int64_t>(received_ - offset, chunk.size()));
        // pread takes its own offset and leaves the descriptor's at the end of the held bytes,
        // where write() appends.
        const ssize_t count = ::pread(file_, chunk.data(), wanted, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throwErrno(cache);
        // End of file before received_ bytes means the cache shrank after it was measured; the
        // digest could no longer match the offset about to be requested.
        if (count == 0) throw std::system_error(EIO, std::generic_category(), cache);
        digest_->update(chunk.data(), static_cast<size_t>(count));
        offset += count;
    }
}

void HelperArchiveDownload::receive(const std::string& url, const HelperDownloadSettings& settings) {
    CurlEasy handle = newCurlEasy();
    CURL* easy = handle.get();
    easy_ = easy;
    CurlHeaders headers;
    // Ranges, lengths and the digest all count the archive's stored bytes, which a compressed
    // transfer would change.
    headers.add("Accept-Encoding: identity");
    if (received_ > 0) headers.add("Range: bytes=" + std::to_string(received_) + "-");
    char errorText[CURL_ERROR_SIZE] = {};
    prepareRequest(easy, url, headers, errorText);
    setCurlOption(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.idle.count()));
    // Together with the next line, this aborts when the rate stays below 1 byte per second for the
    // idle time, 45 seconds by default.
    setCurlOption(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setCurlOption(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.idle.count()));
    setCurlOption(easy, CURLOPT_TIMEOUT, static_cast<long>(settings.resource.count()));
    if (!settings.caFile.empty()) setCurlOption(easy, CURLOPT_CAINFO, settings.caFile.c_str());
    setCurlOption(easy, CURLOPT_HEADERFUNCTION, &HelperArchiveDownload::onHeader);
    setCurlOption(easy, CURLOPT_HEADERDATA, this);
    setCurlOption(easy, CURLOPT_WRITEFUNCTION, &HelperArchiveDownload::onBody);
    setCurlOption(easy, CURLOPT_WRITEDATA, this);
    // libcurl's one receive buffer is the only memory the body passes through.
    setCurlOption(easy, CURLOPT_BUFFERSIZE, 262144L);

    report(received_);
    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK)
        fail(std::make_exception_ptr(
            NetworkError(errorText[0] != '\0' ? errorText : curl_easy_strerror(result))));
    // write() limits its reports to about one a second, so the last count may be stale. This
    // brings the observer up to date before an exception leaves; a failure with nothing held adds
    // no report.
    if (result == CURLE_OK || received_ > 0) report(received_);
    if (failure_) std::rethrow_exception(failure_);
    // A 200 answer without an announced length can end early and still count as success for
    // libcurl, so the total is compared here.
    if (received_ != size_) throw NetworkError(curl_easy_strerror(CURLE_PARTIAL_FILE));
}

// The first failure wins: a callback's exception is more precise than the general libcurl error
// that its abort causes afterwards.
void HelperArchiveDownload::fail(std::exception_ptr failure) {
    if (!failure_) failure_ = std::move(failure);
}

void HelperArchiveDownload::report(int64_t count) const {
    if (progress_) progress_(count);
}

// libcurl is C code, so no exception may unwind through it. Returning 0 for a non-empty line
// differs from the size delivered, which makes libcurl stop the transfer.
size_t HelperArchiveDownload::onHeader(char* data, size_t size, size_t count, void* self) {
    auto download = static_cast<HelperArchiveDownload*>(self);
    try {
        return download->header(std::string_view(data, size * count));
    } catch (...) {
        download->fail(std::current_exception());
        return 0;
    }
}

size_t HelperArchiveDownload::onBody(char* data, size_t size, size_t count, void* self) {
    auto download = static_cast<HelperArchiveDownload*>(self);
    try {
        return download->write(std::string_view(data, size * count));
    } catch (...) {
        download->fail(std::current_exception());
        return CURL_WRITEFUNC_ERROR;
    }
}

size_t HelperArchiveDownload::header(std::string_view line) {
    if (!takeHeaderLine(head_, line)) return line.size();
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &head_.status);
    // Interim answers such as 100 carry no body and decide nothing; the final status line that
    // follows starts a fresh head.
    if (head_.status >= 100 && head_.status < 200) return line.size();
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    head_.length = length;
    if (!resumesHeldBytes(head_, received_, size_) && received_ > 0) {
        // The server ignored the range and sends everything: start over.
        emptyFile(file_, "helper archive cache");
        received_ = 0;
        writtenBack_ = 0;
        // The digest restarts with the emptied file and zeroed counters; otherwise it would cover
        // the discarded prefix plus the whole new body.
        digest_.emplace();
        report(0);
    }
    return line.size();
}

size_t HelperArchiveDownload::write(std::string_view chunk) {
    if (failure_) return CURL_WRITEFUNC_ERROR;
    // Comparing with the remaining room keeps received_ at or below size_ and rejects the excess
    // chunk before any of it reaches the file. With 4900 of 5000 bytes held, a chunk of 101
    // throws.
    if (static_cast<int64_t>(chunk.size()) > size_ - received_)
        throw AssistantError("助手更新包超过签名长度");
    // One write call may take just part of the chunk or be interrupted by a signal, so the loop
    // continues from what was accepted. Digest and counter advance after the whole chunk is
    // stored.
    for (size_t written = 0; written < chunk.size();) {
        const ssize_t count = ::write(file_, chunk.data() + written, chunk.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throwErrno("helper archive cache");
        written += static_cast<size_t>(count);
    }
    digest_->update(chunk.data(), chunk.size());
    received_ += static_cast<int64_t>(chunk.size());
    if (received_ - writtenBack_ >= writebackStep) {
        platform::startWriteback(file_, writtenBack_, received_ - writtenBack_);
        writtenBack_ = received_;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first chunk and the completing one report at once, whatever the clock says; the observer
    // relies on the full count to switch its wording.
    if (received_ == size_ || !lastProgress_ || now - *lastProgress_ >= 1s) {
        lastProgress_ = now;
        report(received_);
    }
    return chunk.size();
}

bool takeHeaderLine(HelperAnswerHead& head, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new response (after an interim one) brings its own headers.
        head.contentEncoding.clear();
        head.contentRange.clear();
        return false;
    }
    if (line == "\r\n" || line == "\n") return true;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string name = asciiLowercase(trimmed(line.substr(0, colon)));
    const std::string_view value = trimmed(line.substr(colon + 1));
    std::string* field = name == "content-encoding" ? &head.contentEncoding
                         : name == "content-range"  ? &head.contentRange
                                                    : nullptr;
    // Repeated headers are joined, so two "identity" lines become "identity, identity", which
    // resumesHeldBytes() rejects as ambiguous.
    if (field != nullptr) field->append(field->empty() ? "" : ", ").append(value);
    return false;
}

bool resumesHeldBytes(const HelperAnswerHead& head, int64_t received, int64_t size) {
    const long status = head.status;
    if (status <= 0) throw AssistantError(invalidData);
    // A missing encoding counts as identity. This test precedes the status tests, so an encoded
    // 503 is a refused answer, not a busy server.
    if (asciiLowercase(head.contentEncoding.empty() ? "identity" : head.contentEncoding) != "identity")
        throw AssistantError(invalidData);
    if ((status >= 500 && status <= 599) || status == 429)
        throw NetworkError("The requested URL returned error: " + std::to_string(status));
    if (status == 200) {
        // An unknown length (-1) passes here; write() caps the body and receive() compares the
        // final total.
        if (head.length != -1 && head.length != size) throw AssistantError("助手更新包长度不符");
        return false;
    }
    if (status == 206) {
        // The range end is inclusive: with 1000 of 5000 bytes held, the header must read "bytes
        // 1000-4999/5000" and an announced length must be 4000. Any other range would append bytes
        // at the wrong place.
        const std::string expected =
            "bytes " + std::to_string(received) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
        if (received <= 0 || head.contentRange != expected ||
            (head.length != -1 && head.length != size - received))
            throw AssistantError("助手更新服务器返回了无效的续传范围");
        return true;
    }
    throw AssistantError("助手更新下载请求失败（HTTP " + std::to_string(status) + "）");
}

std::string helperFileHash(const std::string& file) {
    return fileSHA256(file);
}

}  // namespace ovra
