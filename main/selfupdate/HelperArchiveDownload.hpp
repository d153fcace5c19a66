#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Core/Digest.hpp"
#include "platform/UniqueFd.hpp"
#include "selfupdate/MacHelperRelease.hpp"

namespace ovra {

// The head of one archive answer, as far as it decides what happens to the body.
struct HelperAnswerHead {
    long status = 0;
    int64_t length = -1;  // the announced body length; -1 when none
    std::string contentEncoding;
    std::string contentRange;
};

// Adds one received header line to `head`: a status line starts a new head, "Content-Encoding" and
// "Content-Range" are collected. True for the blank line that ends a head.
bool takeHeaderLine(HelperAnswerHead& head, std::string_view line);

// Whether the body of a final answer continues the `received` bytes held of `size` (206) rather than
// starting over (200). Throws AssistantError for a refused answer, NetworkError for a busy server.
bool resumesHeldBytes(const HelperAnswerHead& head, int64_t received, int64_t size);

struct HelperDownloadSettings {
    std::string caFile;                                   // trusted certificates; empty: the system's store
    std::chrono::seconds idle{45};                        // no byte for this long ends the attempt
    std::chrono::seconds resource{std::chrono::days(7)};  // the whole attempt
};

// Downloads the archive of a verified release into `destination` + ".part" (0600, locked while in use,
// kept between attempts as the resume point) and moves it to `destination` once its length and digest
// match. The digest grows with every byte written, so the file is not read again after the transfer.
// One object serves one attempt.
class HelperArchiveDownload {
  public:
    // Receives the number of bytes held so far.
    using Progress = std::function<void(int64_t)>;

    // Blocks until `destination` holds exactly the release's bytes, or throws: AssistantError for refused
    // answers and cache problems, NetworkError when the network failed or the server was busy,
    // std::system_error for file-system failures. `destination` must not exist yet.
    static void save(const MacHelperRelease& release, const std::string& destination,
                     const Progress& progress, const HelperDownloadSettings& settings = {});

  private:
    HelperArchiveDownload(int64_t size, int file, Progress progress, int64_t received);

    // Starts the digest over the first `received_` bytes already in the file.
    void hashHeldBytes(const std::string& cache);

    void receive(const std::string& url, const HelperDownloadSettings& settings);

    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);

    size_t header(std::string_view line);
    size_t write(std::string_view chunk);
    void report(int64_t count) const;
    void fail(std::exception_ptr failure);

    int64_t size_;
    int file_;
    Progress progress_;
    std::exception_ptr failure_;
    int64_t received_;
    std::optional<std::chrono::steady_clock::time_point> lastProgress_;  // none: never reported yet
    std::optional<Sha256> digest_;                                       // of the `received_` bytes held
    int64_t writtenBack_;                                                // bytes already sent towards the disk
    HelperAnswerHead head_;
    void* easy_ = nullptr;  // the running request's handle, owned by receive()
};

// SHA-256 of the file's contents as 64 lower-case hexadecimal digits. Throws std::system_error.
std::string helperFileHash(const std::string& file);

}  // namespace ovra
