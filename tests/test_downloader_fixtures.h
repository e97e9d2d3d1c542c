// Fixtures of the download tests: a local web server on 127.0.0.1 (python3 -m http.server)
// serving media made at test time, and free-port helpers. Nothing here reaches the internet.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace downloader_test {

// A port on 127.0.0.1 that nothing listens on right now.
inline int free_port() {
    // Binding to port 0 lets the kernel pick an unused loopback port, which getsockname then reads
    // back. The socket is closed before returning, so the port is only known to be free at that
    // moment.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a free port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The kernel stores the port in network byte order, so ntohs turns it back into an ordinary
    // number.
    return ntohs(addr.sin_port);
}

inline bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// python3's http.server serving one folder on 127.0.0.1, stopped (by its own pid) and reaped
// when the object goes.
class LocalServer {
  public:
    // The port is chosen before the fork so that the parent and the child both hold the same
    // value.
    explicit LocalServer(const std::filesystem::path& root) : port_(free_port()) {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The child's standard input, output and error go to /dev/null, so the server reads no
            // input and its request log stays out of the test output.
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            // If execlp fails to start python3, _exit(127) ends the child without running exit
            // handlers copied from the test process.
            std::string port = std::to_string(port_);
            std::string dir = root.string();
            ::execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1",
                     "--directory", dir.c_str(), port.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls every 50 ms, for at most 20 s, until the server accepts a connection.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!accepts(port_)) {
            int status = 0;
            // A child that has already exited is reaped here. pid_ is cleared so that nothing
            // later signals that pid.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("the test web server did not start");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                // A constructor that throws never runs its destructor, so the child has to be
                // stopped here by hand.
                stop();
                throw std::runtime_error("the test web server does not accept connections");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~LocalServer() { stop(); }
    // Copying is disabled so that exactly one object sends the signal to the child and reaps it.
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

  private:
    void stop() {
        // With pid 0 or -1, kill would signal a whole group of processes, so stop does nothing
        // unless a real child pid is held.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    int port_;
    pid_t pid_ = -1;
};

// Two subtitle cues, at 0.5 to 1.0 s and at 1.2 to 1.6 s.
inline const char* kChatVtt =
    "WEBVTT\n\n"
    "00:00:00.500 --> 00:00:01.000\nfirst message\n\n"
    "00:00:01.200 --> 00:00:01.600\nsecond message\n";

// The page that yt-dlp's generic extractor reads: one video with one English subtitle track.
inline std::string video_page(const std::string& video) {
    // The video and chat.vtt are relative links, so both files must sit in the folder the server
    // serves.
    return "<!DOCTYPE html>\n<html><head><title>page</title></head><body>\n"
           "<video controls><source src=\"" +
           video +
           "\" type=\"video/mp4\">"
           "<track kind=\"subtitles\" srclang=\"en\" src=\"chat.vtt\"></video>\n"
           "</body></html>\n";
}

// A short MP4 with picture and sound.
inline void make_clip(const std::filesystem::path& path, double seconds = 2.0) {
    // Uses a 160x120, 15 fps test pattern with a 440 Hz tone. -shortest ends the file when the
    // shorter of the two streams ends.
    test_support::make_media({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi",
                              "-i", "sine=frequency=440:sample_rate=48000", "-t",
                              std::to_string(seconds), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                              "-c:a", "aac", "-shortest", path.string()});
}

}  // namespace downloader_test
