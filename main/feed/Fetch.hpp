#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace ovra {

// Receives the downloaded fraction (0 when the server announced no length).
using Progress = std::function<void(double)>;

struct FetchSettings {
    std::chrono::milliseconds idle{30000};       // no byte for this long ends the transfer (and connecting)
    std::chrono::milliseconds resource{600000};  // the whole transfer
    std::chrono::milliseconds overall{610000};   // the caller's own wait
    std::string caFile;                          // trusted certificates; empty: the system's store
};

// Byte-limited blocking HTTP GET of feeds and packages; implementations are swapped in tests.
class Transport {
  public:
    virtual ~Transport() = default;
    // The complete body of a 200 answer, or throws. An empty `progress` is not called.
    virtual std::string get(const std::string& url, int64_t limit, const Progress& progress) = 0;
};

class NetworkTransport : public Transport {
  public:
    explicit NetworkTransport(FetchSettings settings = {}) : settings_(std::move(settings)) {}
    std::string get(const std::string& url, int64_t limit, const Progress& progress) override;

  private:
    FetchSettings settings_;
};

// One request: no cache, no cookies, redirects answered as they are, no content decoding, the body
// refused as soon as it is known to exceed `limit`. Transport failures are NetworkError with libcurl's
// text; the first failure recorded wins.
class Fetch {
  public:
    Fetch(int64_t limit, Progress progress, FetchSettings settings = {});
    Fetch(const Fetch&) = delete;
    Fetch& operator=(const Fetch&) = delete;

    // Serves exactly one request.
    std::string get(const std::string& url);

  private:
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static int onTransfer(void* self, int64_t, int64_t, int64_t, int64_t);

    size_t header(std::string_view line);
    size_t receive(std::string_view chunk);
    void fail(std::exception_ptr failure, bool replace);

    std::string body_;
    std::exception_ptr failure_;
    long status_ = 0;
    int64_t limit_;
    Progress progress_;
    int64_t expected_ = 0;
    FetchSettings settings_;
    std::chrono::steady_clock::time_point deadline_;
    bool used_ = false;
    void* easy_ = nullptr;  // the running request's handle, owned by get()
};

}  // namespace ovra
