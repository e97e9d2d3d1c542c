// The libcurl handles of the program's own HTTP (core/http.*, core/media_read_ahead.*): owning
// pointers for each, and the library's one-time set-up.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace zazava {

struct CurlEasyDeleter {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Sets libcurl up once per process, before its first handle; false when it cannot be.
bool curl_ready();

}  // namespace zazava
