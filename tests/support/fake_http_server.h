// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: one thread a connection,
// keep-alive, a handler that answers each request. Nothing here leaves the machine.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct FakeRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct FakeResponse {
    FakeResponse() = default;
    FakeResponse(int status, std::string body, std::vector<std::string> extra_headers = {})
        : status(status), body(std::move(body)), extra_headers(std::move(extra_headers)) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::string> extra_headers;  // "Name: value"
    // Waits this long (in steps, so that the server can stop) before answering.
    int delay_ms = 0;
    // Sends the status line and headers, then waits this long before the body.
    int body_delay_ms = 0;
};

class FakeHttpServer {
  public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    explicit FakeHttpServer(Handler handler);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/gql") const;
    int requests() const { return requests_.load(); }

  private:
    void accept_loop();
    void serve(int fd);
    bool wait(int ms);  // false when the server is stopping

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<int> fds_;
};

}  // namespace test_support
