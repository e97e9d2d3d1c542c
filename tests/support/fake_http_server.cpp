/*
 * Runs a loopback HTTP server for tests: the constructor binds a kernel-chosen port and starts one
 * acceptor thread, which polls for clients and gives each accepted socket its own thread running
 * serve. Each connection thread loops on the same socket, parsing one request at a time, calling
 * the handler and writing its response. stopping_ is read by every thread, while mutex_ guards the
 * thread and socket lists that the acceptor appends to. The destructor stops in a set order: it
 * raises stopping_, joins the acceptor so no new connection appears, shuts sockets down to wake
 * blocked reads, joins the connection threads, and only then closes the descriptors.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace {

// Any status not listed still gets the word "Status", so the status line keeps its three parts.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// send may write only part of the data, so this loops until all of it is sent. MSG_NOSIGNAL makes
// a write to a closed peer return an error instead of raising SIGPIPE in the test process.
bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Header names are lowercased so a lookup such as "content-length" matches however the client
// spelled them.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    stopping_ = true;
    // The acceptor is joined before fds_ is read, so the lists no longer grow while shutdown walks
    // them.
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shutting a socket down makes a recv blocked in serve return 0, so the joins below
        // finish.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : connections_) t.join();
    // Descriptors are closed only after their threads have ended, so no thread reads a number the
    // system may have reused.
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
}

std::string FakeHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Sleeps in 10 ms steps so a stopping server is noticed within one step; a zero or negative ms
// returns at once.
bool FakeHttpServer::wait(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stopping_;
}

void FakeHttpServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long the loop runs before it sees stopping_.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeHttpServer::serve(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        // Headers.
        std::size_t header_end;
        // A previous recv may already have brought in the next request, so the buffer is searched
        // before reading more.
        while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;  // the fd is closed by the destructor's shutdown or the client
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        FakeRequest request;
        std::string head = buffer.substr(0, header_end);
        buffer.erase(0, header_end + 4);
        std::size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        std::size_t sp1 = request_line.find(' ');
        std::size_t sp2 = request_line.find(' ', sp1 + 1);
        request.method = request_line.substr(0, sp1);
        // For "POST /gql HTTP/1.1", sp1 = 4 and sp2 = 9, so the target is substr(5, 4) = "/gql".
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                // Only leading spaces are stripped; a value made only of spaces becomes empty.
                value.erase(0, value.find_first_not_of(' '));
                // A repeated header name keeps its last value.
                request.headers[lower(line.substr(0, colon))] = value;
            }
            pos = end + 2;
        }
        std::size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
            length = std::strtoul(it->second.c_str(), nullptr, 10);
        while (buffer.size() < length) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        request.body = buffer.substr(0, length);
        // Bytes beyond the body stay in the buffer as the start of the next keep-alive request.
        buffer.erase(0, length);
        // The request is counted before the handler runs.
        ++requests_;

        FakeResponse response = handler_(request);
        // If the server starts stopping during the delay, the connection ends without a reply.
        if (response.delay_ms > 0 && !wait(response.delay_ms)) return;
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                          reason(response.status) + "\r\nContent-Type: " + response.content_type +
                          "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n";
        for (const std::string& h : response.extra_headers) out += h + "\r\n";
        out += "\r\n";
        if (response.body_delay_ms > 0) {
            if (!send_all(fd, out) || !wait(response.body_delay_ms)) return;
            // The headers are already sent, so the send below carries only the body.
            out.clear();
        }
        if (!send_all(fd, out + response.body)) return;
    }
}

}  // namespace test_support
