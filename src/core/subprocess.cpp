#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "core/interrupt.h"

extern char** environ;

namespace zazava {
namespace {

constexpr int kPollMs = 100;
// How long a terminated child and its helpers get to exit before they are killed: short, so
// that a window closed mid-download is gone within about two seconds.
constexpr int kGraceMs = 1000;
constexpr int kGroupPollMs = 20;
// Standard error is kept only for the error message; a chatty child must not fill memory.
constexpr std::size_t kErrKeep = 64 * 1024;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads what is there; false at end of file (or a read error, which ends the stream too).
bool read_some(int fd, std::string& into) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

SpawnError::SpawnError(const std::string& program, int error_number)
    : std::runtime_error("cannot start '" + program + "': " + std::strerror(error_number)),
      error_number_(error_number) {}

void forward_to_stdout(std::string_view line) {
    std::cout << line << '\n' << std::flush;
}

bool process_group_alive(pid_t pgid, pid_t except) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stol(name) == except) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after the last ')'.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
            continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<int>& inherit_fds) {
    if (argv.empty()) throw std::invalid_argument("no program to run");
    Pipe out;
    Pipe err;
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write, 2);
    // dup2 onto itself clears close-on-exec in the child only (glibc 2.29 and later).
    for (int fd : inherit_fds) posix_spawn_file_actions_adddup2(&setup.actions, fd, fd);

    // Its own process group, so that ending it also ends the helpers it starts (yt-dlp runs
    // ffmpeg to merge streams); default signal actions and an empty mask whatever ours are.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) throw SpawnError(argv[0], rc);
    pid_ = pid;
    // Only the child keeps the write ends, so end of file comes when it (and its helpers) end.
    close_fd(out.write);
    close_fd(err.write);
    std::swap(out_fd_, out.read);
    std::swap(err_fd_, err.read);
}

ChildProcess::~ChildProcess() {
    close_pipes();
    if (pid_ > 0) end_group(true);
}

void ChildProcess::close_pipes() {
    close_fd(out_fd_);
    close_fd(err_fd_);
}

bool ChildProcess::child_exited() const {
    // WNOWAIT leaves the child a zombie: its process group id cannot be reused while we still
    // signal the group.
    siginfo_t info{};
    for (;;) {
        int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0) return info.si_pid == pid_;
        if (errno != EINTR) return true;  // nothing left to wait for
    }
}

int ChildProcess::end_group(bool terminate) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(kGraceMs);
    bool terminated = false;
    auto send_term = [&] {
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        terminated = true;
        deadline = Clock::now() + std::chrono::milliseconds(kGraceMs);
    };
    if (terminate) send_term();
    for (;;) {
        const bool exited = child_exited();
        if (exited && !process_group_alive(pid_, pid_)) break;
        if (exited && !terminated) send_term();  // helpers outlived the child
        if (terminated && Clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            break;
        }
        ::poll(nullptr, 0, kGroupPollMs);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

ProcessResult ChildProcess::wait(const LineSink& on_line) {
    ProcessResult result;
    std::optional<int> status;
    std::string out_buf;
    auto flush_lines = [&](bool at_end) {
        std::size_t start = 0;
        for (;;) {
            std::size_t nl = out_buf.find('\n', start);
            if (nl == std::string::npos) break;
            std::string_view line(out_buf.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            on_line(line);
            start = nl + 1;
        }
        out_buf.erase(0, start);
        if (at_end && !out_buf.empty()) {
            on_line(out_buf);
            out_buf.clear();
        }
    };

    while (out_fd_ >= 0 || err_fd_ >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
        int ready = ::poll(fds, n, kPollMs);
        check_interrupt();
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("waiting for a child process: ") +
                                     std::strerror(errno));
        }
        // Quiet pipes after the child exited: helpers that outlived it hold them open. They
        // are ended, which closes the pipes.
        if (ready == 0 && !status && child_exited()) status = end_group(false);
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (fds[i].fd == out_fd_) {
                if (!read_some(out_fd_, out_buf)) close_fd(out_fd_);
                flush_lines(false);
            } else {
                if (!read_some(err_fd_, result.err)) close_fd(err_fd_);
                if (result.err.size() > 2 * kErrKeep)
                    result.err.erase(0, result.err.size() - kErrKeep);
            }
        }
    }
    flush_lines(true);

    if (!status) {
        // The child usually exits right after closing its output: look again soon at first.
        for (int round = 0; !child_exited(); ++round) {
            ::poll(nullptr, 0, round < 10 ? 5 : kPollMs);
            check_interrupt();
        }
        status = end_group(false);
    }
    if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
    return result;
}

ProcessResult run_process(const std::vector<std::string>& argv, const LineSink& on_line,
                          const std::vector<int>& inherit_fds) {
    ChildProcess child(argv, inherit_fds);
    return child.wait(on_line);
}

}  // namespace zazava
