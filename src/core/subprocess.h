// Running an external program: an argument vector (never a shell), no standard input, its
// standard output passed on line by line as it comes, its standard error kept for the error
// message, and the child always reaped, also when Ctrl+C interrupts the wait.
#pragma once

#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zazava {

// The program could not be started at all; `error_number` says why (ENOENT: not installed).
class SpawnError : public std::runtime_error {
  public:
    SpawnError(const std::string& program, int error_number);
    int error_number() const { return error_number_; }

  private:
    int error_number_;
};

struct ProcessResult {
    int exit_code = -1;  // -1 when a signal ended the child
    int signal = 0;      // the signal that ended it, if any
    std::string err;     // its standard error (the last part, when it wrote a great deal)
};

// One line of the child's standard output, without its line break.
using LineSink = std::function<void(std::string_view line)>;

// Writes the line and a line break to our standard output and flushes it.
void forward_to_stdout(std::string_view line);

// A started child process in a process group of its own. However it ends, the group ends
// with it: when the child exits, helpers of its that outlive it are terminated; when we stop
// waiting (Ctrl+C, an error) the whole group is terminated. Terminating means SIGTERM, then
// SIGKILL after a short grace; the child is always reaped, so no path leaves a zombie or a
// stray process.
class ChildProcess {
  public:
    // argv[0] is looked up in PATH when it holds no slash. `inherit_fds` are handed to the
    // child under the same numbers (for /dev/fd/N paths); every other descriptor of ours is
    // closed in it. Throws SpawnError.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<int>& inherit_fds = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Passes standard output to `on_line`, collects standard error and waits for the end.
    // Polls check_interrupt() every 100 ms; on Interrupted it ends and reaps the child, then
    // rethrows.
    ProcessResult wait(const LineSink& on_line);

    pid_t pid() const { return pid_; }

  private:
    // Ends the group (politely first when `terminate`, else only helpers that outlive the
    // child), reaps the child and returns its wait status.
    int end_group(bool terminate);
    bool child_exited() const;
    void close_pipes();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Starts the program and waits for it (ChildProcess::wait).
ProcessResult run_process(const std::vector<std::string>& argv,
                          const LineSink& on_line = forward_to_stdout,
                          const std::vector<int>& inherit_fds = {});

// True while a process other than `except` that is not a zombie belongs to process group
// `pgid`.
bool process_group_alive(pid_t pgid, pid_t except = -1);

}  // namespace zazava
