#pragma once

#include <memory>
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

// A fresh easy handle (one per request); libcurl's global state is set up once per process.
CurlEasy newCurlEasy();

// Header lines for CURLOPT_HTTPHEADER, freed with the object.
class CurlHeaders {
public:
    void add(const std::string& line);
    curl_slist* get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, CurlListDeleter> list_;
};

}  // namespace ovra
