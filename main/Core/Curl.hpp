#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

namespace ovra {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Header lines for CURLOPT_HTTPHEADER, freed with the object.
class CurlHeaders {
  public:
    void add(const std::string& line);
    curl_slist* get() const { return list_.get(); }

  private:
    std::unique_ptr<curl_slist, CurlListDeleter> list_;
};

// Ends every transfer of this process within about a second and refuses new ones, as the process quits: a
// download may run for hours and nothing should keep a quitting assistant waiting for it. Tests turn it off
// again.
void setTransfersCancelled(bool cancelled);
bool transfersCancelled();

// A fresh easy handle (one per request); libcurl's global state is set up once per process.
CurlEasy newCurlEasy();

// Sets one option; a refused option is a programming error of ours, thrown as std::runtime_error.
template <typename Value>
void setCurlOption(CURL* handle, CURLoption option, Value value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        throw std::runtime_error("libcurl option refused");
}

// The settings every request of the assistant shares: http(s) only, redirects answered rather than
// followed, the body as sent (no decoding), no signals, libcurl's failure text in `errorText`, only the
// server's heads when a proxy tunnels, the build's own trusted certificates when it names some, and a
// progress function that ends the transfer once transfers are cancelled (a caller's own progress function
// must check `transfersCancelled` itself).
void prepareRequest(CURL* handle, const std::string& url, const CurlHeaders& headers, char* errorText);

}  // namespace ovra
