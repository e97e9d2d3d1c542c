/*
 * Sends HTTP POST requests through libcurl, reusing one easy handle and one multi handle for every
 * call on a client. post builds the header list, resets and configures the easy handle, then loops
 * over attempts. Impl::perform runs each attempt through the multi interface so the cancel test
 * keeps running. The write, header and progress callbacks fill Impl's per-request fields, and post
 * reads them to decide whether to return, throw, or wait and try again. Those fields are cleared
 * at the start of every attempt.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/curl_handles.h"

namespace zazava {

namespace {

// Upper bound of each curl_multi_poll wait, so a transfer on which nothing arrives still tests the
// cancel request at least every 100 ms.
constexpr long kPollMs = 100;

// The constructor calls this before creating any handle; a false curl_ready becomes HttpError.
void global_init() {
    if (!curl_ready()) throw HttpError("cannot initialise libcurl");
}

// "https://host:443/path" -> "host", for messages.
std::string host_of(const std::string& url) {
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of("/?#", start);
    // When no delimiter follows, npos as the count takes the rest of the text.
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    std::size_t at = authority.rfind('@');
    // Drops everything up to the last '@', so user info never reaches an error message.
    if (at != std::string::npos) authority.erase(0, at + 1);
    return authority;
}

// Transport failures that another attempt may get past.
bool transient(CURLcode code) {
    // A code listed here leads to another attempt while attempts remain; any other failure ends
    // post at once with HttpError.
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// 429 and 500–599 make post try again; any other status, such as 404, is returned on the first
// attempt.
bool retry_status(long status) {
    return status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

// Holds the options, both handles and the per-request state; post passes a pointer to this object
// as the user data of every callback.
struct HttpClient::Impl {
    HttpOptions options;
    CurlMultiPtr multi;
    CurlEasyPtr easy;

    // Per request.
    std::string body;
    // Set by on_write when the cap is hit, so post can tell a size abort from other write
    // failures.
    bool too_large = false;
    // Seconds from a numeric Retry-After header; -1 means none was seen in this attempt.
    long retry_after_s = -1;
    // libcurl writes its detailed message here; post prefers it to the generic text of the code.
    char errbuf[CURL_ERROR_SIZE] = {};

    // False when no cancel callback was given.
    bool cancel_requested() const { return options.should_cancel && options.should_cancel(); }

    // Returning fewer bytes than offered makes libcurl abort the transfer. With a 32 MiB cap, a
    // body at 32 MiB minus 10 bytes plus a 16-byte chunk aborts, while a body of exactly the cap
    // is kept.
    static size_t on_write(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        size_t n = size * count;
        if (self->body.size() + n > self->options.max_body_bytes) {
            self->too_large = true;
            return 0;
        }
        self->body.append(data, n);
        return n;
    }

    // Compares the first 12 bytes case-insensitively. strtol skips the space after the colon, so
    // "Retry-After: 30\r\n" gives 30. A non-numeric or negative value leaves the field untouched.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        size_t n = size * count;
        std::string line(data, n);
        constexpr const char* kName = "retry-after:";
        // Needs at least one byte after the name, so the substr and the +12 offsets stay inside
        // the line.
        if (line.size() > 12) {
            std::string name = line.substr(0, 12);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (name == kName) {
                char* end = nullptr;
                long v = std::strtol(line.c_str() + 12, &end, 10);
                if (end != line.c_str() + 12 && v >= 0) self->retry_after_s = v;
            }
        }
        return n;
    }

    // Called only because NOPROGRESS is 0. A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK,
    // which perform turns into HttpCancelled.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Impl*>(user)->cancel_requested() ? 1 : 0;
    }

    // Waits `ms`, testing the cancel request every 50 ms.
    void pause(long ms) {
        // Each sleep lasts at most 50 ms; the +1 makes the last step end past `until` instead of
        // spinning with 0 ms sleeps. For 120 ms the steps are 50, 50, 21.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (cancel_requested()) throw HttpCancelled();
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::min<long>(50, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       until - std::chrono::steady_clock::now())
                                           .count() +
                                       1)));
        }
    }

    // One attempt. Runs the transfer through the multi interface so that the cancel test runs
    // at least every kPollMs, also while nothing arrives.
    CURLcode perform() {
        // Clears what the previous attempt left, so a retry never returns an old body or obeys an
        // old Retry-After.
        body.clear();
        too_large = false;
        retry_after_s = -1;
        errbuf[0] = '\0';
        // Every path out of the loop removes the handle again, so the next attempt can add it once
        // more.
        if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK)
            throw HttpError("cannot start a request");
        CURLcode result = CURLE_OK;
        bool done = false;
        bool cancelled = false;
        while (!done) {
            // Tested before each perform, so a cancel requested before the first byte also stops
            // the attempt.
            if (cancel_requested()) {
                cancelled = true;
                break;
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc != CURLM_OK) {
                curl_multi_remove_handle(multi.get(), easy.get());
                throw HttpError(std::string("libcurl: ") + curl_multi_strerror(mc));
            }
            int queued = 0;
            // Drains every queued message; only a DONE message for our own handle ends the loop.
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) {
                    result = msg->data.result;
                    done = true;
                }
            }
            if (!done) curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
        }
        curl_multi_remove_handle(multi.get(), easy.get());
        // Both ways of cancelling, the loop's own test and on_progress, end as HttpCancelled.
        if (cancelled || result == CURLE_ABORTED_BY_CALLBACK) throw HttpCancelled();
        return result;
    }
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->options = std::move(options);
    impl_->multi.reset(curl_multi_init());
    impl_->easy.reset(curl_easy_init());
    if (!impl_->multi || !impl_->easy) throw HttpError("cannot initialise libcurl");
}

HttpClient::~HttpClient() = default;

// Configures the handle once and keeps it configured across attempts. The header list and `body`
// must outlive the loop, because libcurl reads both without copying them here.
HttpResponse HttpClient::post(const std::string& url, const std::string& body,
                              const std::vector<std::string>& headers) {
    Impl& s = *impl_;
    CURL* e = s.easy.get();
    const HttpOptions& o = s.options;

    CurlSlistPtr header_list;
    for (const std::string& h : headers) {
        curl_slist* next = curl_slist_append(header_list.get(), h.c_str());
        if (!next) throw HttpError("out of memory for request headers");
        // Releases before resetting, so that when append returns the same head the list is not
        // freed.
        header_list.release();
        header_list.reset(next);
    }

    // Drops every option of the previous call; the reset handle keeps its open connections.
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed; a 3xx comes back as the answer.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    // The explicit size lets a body containing NUL bytes be sent whole.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes_per_s);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, o.low_speed_time_s);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, o.total_timeout_ms);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &s);
    // Turns on the progress callback that carries the cancel test.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);

    // A max_attempts of 0 or less still makes one attempt.
    const int attempts = std::max(1, o.max_attempts);
    long backoff_ms = o.backoff_initial_ms;
    for (int attempt = 1;; ++attempt) {
        CURLcode code = s.perform();
        bool last = attempt >= attempts;
        if (code == CURLE_OK) {
            HttpResponse response;
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
            // With 4 attempts, four 503 answers in a row return the fourth one.
            if (!retry_status(response.status) || last) {
                response.body = std::move(s.body);
                return response;
            }
        } else if (s.too_large) {
            throw HttpError("the answer of " + host_of(url) + " is larger than " +
                            std::to_string(o.max_body_bytes >> 20) + " MB");
        } else if (!transient(code) || last) {
            std::string reason = s.errbuf[0] ? s.errbuf : curl_easy_strerror(code);
            throw HttpError("cannot reach " + host_of(url) + ": " + reason);
        }
        // With 1000 ms initial and 8000 ms max, the waits are 1000, 2000, 4000. A Retry-After of
        // 30 raises a wait to 30000, which the cap then cuts back to 8000.
        long wait_ms = backoff_ms;
        if (s.retry_after_s >= 0) wait_ms = std::max(wait_ms, s.retry_after_s * 1000);
        s.pause(std::min(wait_ms, o.backoff_max_ms));
        backoff_ms = std::min(backoff_ms * 2, o.backoff_max_ms);
    }
}

}  // namespace zazava
