/*
 * Wraps libcurl's setup, header lists and common request options for the callers that run the
 * transfers. One atomic flag, shared by the whole process, is set from outside and polled by the
 * progress function that prepareRequest installs, so a running transfer notices it without a lock.
 */
#include "Core/Curl.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "Core/BuildSettings.hpp"

namespace ovra {
namespace {

std::atomic<bool> cancelled{false};

// A result other than 0 makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
int endWhenCancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return transfersCancelled() ? 1 : 0;
}

}  // namespace

void setTransfersCancelled(bool on) {
    cancelled = on;
}

bool transfersCancelled() {
    return cancelled;
}

CurlEasy newCurlEasy() {
    static std::once_flag initialised;
    // When the setup throws, the flag stays unset and the next call tries again.
    std::call_once(initialised, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl could not start");
    });
    CurlEasy handle(curl_easy_init());
    if (!handle) throw std::bad_alloc();
    return handle;
}

void CurlHeaders::add(const std::string& line) {
    curl_slist* extended = curl_slist_append(list_.get(), line.c_str());
    if (extended == nullptr) throw std::bad_alloc();
    // Appending to a non-empty list returns the same head, so ownership is released first; reset
    // alone would free the list it is about to keep. After a failed append the old list is still
    // owned.
    static_cast<void>(list_.release());
    list_.reset(extended);
}

void prepareRequest(CURL* handle, const std::string& url, const CurlHeaders& headers, char* errorText) {
    setCurlOption(handle, CURLOPT_URL, url.c_str());
    setCurlOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl copies the URL but not this list or the error buffer; both must outlive the
    // transfer.
    setCurlOption(handle, CURLOPT_HTTPHEADER, headers.get());
    setCurlOption(handle, CURLOPT_FOLLOWLOCATION, 0L);
    setCurlOption(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    setCurlOption(handle, CURLOPT_NOSIGNAL, 1L);
    setCurlOption(handle, CURLOPT_ERRORBUFFER, errorText);
    // Behind a proxy the tunnel's own "200 Connection established" head would read as the answer.
    setCurlOption(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setCurlOption(handle, CURLOPT_XFERINFOFUNCTION, &endWhenCancelled);
    setCurlOption(handle, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
    // Without this libcurl never calls the progress function, and cancelling would have no effect.
    setCurlOption(handle, CURLOPT_NOPROGRESS, 0L);
    if (!build::trustedCertificates.empty())
        setCurlOption(handle, CURLOPT_CAINFO, std::string(build::trustedCertificates).c_str());
}

}  // namespace ovra
