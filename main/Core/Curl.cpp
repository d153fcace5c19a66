#include "Core/Curl.hpp"

#include <mutex>
#include <new>
#include <stdexcept>

namespace ovra {

CurlEasy newCurlEasy() {
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not start");
    });
    CurlEasy handle(curl_easy_init());
    if (!handle) throw std::bad_alloc();
    return handle;
}

void CurlHeaders::add(const std::string& line) {
    curl_slist* extended = curl_slist_append(list_.get(), line.c_str());
    if (extended == nullptr) throw std::bad_alloc();
    static_cast<void>(list_.release());
    list_.reset(extended);
}

}  // namespace ovra
