// A small HTTP client over libcurl for the few web requests the program makes itself: TLS with
// verification, connect and low-speed time-outs, retries with back-off on 429 and 5xx answers,
// compressed answers, and a cancel test that ends a request within about a tenth of a second.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zazava {

struct HttpOptions {
    long connect_timeout_ms = 10000;
    // A transfer slower than low_speed_bytes_per_s for low_speed_time_s seconds is given up.
    long low_speed_bytes_per_s = 10;
    long low_speed_time_s = 30;
    long total_timeout_ms = 120000;  // one attempt, from connect to the last byte
    int max_attempts = 4;            // 429, 5xx and broken transfers are tried again
    long backoff_initial_ms = 1000;  // doubled after each failed attempt
    long backoff_max_ms = 8000;      // also caps what a Retry-After header asks for
    std::size_t max_body_bytes = 32u << 20;
    std::string user_agent = "zazava/0.1";
    // Tested about every 100 ms during a request and during the waits between attempts; when it
    // returns true the request ends with HttpCancelled.
    std::function<bool()> should_cancel;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// The request could not be carried out: no connection, a time-out, a broken transfer, an
// answer too large. what() names the address's host and libcurl's reason.
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// should_cancel asked to stop.
class HttpCancelled : public std::runtime_error {
  public:
    HttpCancelled() : std::runtime_error("request cancelled") {}
};

// One client keeps its connections open between requests to the same host.
class HttpClient {
  public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs `body` with the given header lines ("Name: value"). Returns the final answer,
    // whatever its status (a 5xx only once the attempts are used up); throws HttpError or
    // HttpCancelled.
    HttpResponse post(const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zazava
