// The child-process runner under the downloader: argument vectors taken literally, output
// passed on as it comes, standard error kept, the child always reaped (also on Ctrl+C).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/interrupt.h"
#include "core/subprocess.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::read_file;
using test_support::ScopedChdir;
using test_support::TempDir;
using zazava::ProcessResult;
using zazava::run_process;

namespace {

struct Collected {
    std::vector<std::string> lines;
    std::vector<Clock::time_point> times;
    zazava::LineSink sink() {
        return [this](std::string_view line) {
            lines.emplace_back(line);
            times.push_back(Clock::now());
        };
    }
};

bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

struct ResetInterrupt {
    ~ResetInterrupt() { zazava::set_interrupt_requested(false); }
};

TEST(Subprocess, ArgumentsReachTheProgramLiterally) {
    TempDir dir;
    ScopedChdir in_dir(dir.path());
    const std::vector<std::string> odd = {"$(touch pwned)", "a b  c", "*", "", "-x", "'\"\\;|&"};
    std::vector<std::string> argv = {"printf", "[%s]\\n"};
    argv.insert(argv.end(), odd.begin(), odd.end());
    Collected got;
    ProcessResult r = run_process(argv, got.sink());
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(got.lines.size(), odd.size());
    for (std::size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(got.lines[i], "[" + odd[i] + "]");
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(Subprocess, OutputLinesArriveAsTheyAreWritten) {
    Collected got;
    auto start = Clock::now();
    ProcessResult r =
        run_process({"sh", "-c", "echo first; sleep 1; printf 'second\\r\\nno end'"}, got.sink());
    auto end = Clock::now();
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(got.lines, (std::vector<std::string>{"first", "second", "no end"}));
    // The first line is handed on while the program still runs, not when it ends.
    EXPECT_LT(got.times[0] - start, std::chrono::milliseconds(800));
    EXPECT_GT(end - got.times[0], std::chrono::milliseconds(500));
}

TEST(Subprocess, StandardErrorIsKeptAndStatusReported) {
    Collected got;
    ProcessResult r =
        run_process({"sh", "-c", "echo out; echo 'ERROR: it broke' >&2; exit 7"}, got.sink());
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "ERROR: it broke\n");
    EXPECT_EQ(got.lines, std::vector<std::string>{"out"});

    ProcessResult killed = run_process({"sh", "-c", "kill -9 $$"}, got.sink());
    EXPECT_EQ(killed.exit_code, -1);
    EXPECT_EQ(killed.signal, SIGKILL);
}

// Much output on both streams at once must not dead-lock, and a flood on standard error keeps
// its end, where the error line is.
TEST(Subprocess, LargeOutputOnBothStreams) {
    Collected got;
    ProcessResult r = run_process(
        {"sh", "-c",
         "i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; echo \"noise $i noise noise\" >&2; "
         "i=$((i+1)); done; echo 'ERROR: the last word' >&2"},
        got.sink());
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(got.lines.size(), 20000u);
    EXPECT_EQ(got.lines.back(), "line 19999");
    EXPECT_LE(r.err.size(), 200u * 1024u);
    EXPECT_GE(r.err.size(), 64u * 1024u);
    EXPECT_NE(r.err.find("noise 19999 noise noise\nERROR: the last word\n"), std::string::npos);
}

TEST(Subprocess, ChildReadsNoInput) {
    Collected got;
    ProcessResult r = run_process({"cat"}, got.sink());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(got.lines.empty());
}

TEST(Subprocess, MissingProgramIsASpawnError) {
    for (const std::string program : {"/nonexistent/prog", "zazava-no-such-program"}) {
        try {
            run_process({program});
            ADD_FAILURE() << "no error for " << program;
        } catch (const zazava::SpawnError& e) {
            EXPECT_EQ(e.error_number(), ENOENT);
            EXPECT_NE(std::string(e.what()).find(program), std::string::npos);
        }
    }
}

// Ctrl+C while waiting: the child and what it started are ended (even one that ignores the
// polite signal) and reaped, then the interrupt goes on.
TEST(Subprocess, InterruptEndsTheChildAndItsHelpers) {
    struct Case {
        const char* name;
        const char* script;
        std::chrono::seconds limit;
    };
    const Case cases[] = {
        {"polite", "sleep 60 & echo $!; wait", std::chrono::seconds(3)},
        {"ignores SIGTERM", "trap '' TERM; sleep 60 & echo $!; wait; wait",
         std::chrono::seconds(8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetInterrupt reset;
        std::atomic<pid_t> child{0};
        std::atomic<pid_t> helper{0};
        Collected got;
        zazava::LineSink sink = [&](std::string_view line) {
            helper = std::stoi(std::string(line));
            zazava::set_interrupt_requested(true);
        };
        bool interrupted = false;
        auto start = Clock::now();
        {
            zazava::ChildProcess proc({"sh", "-c", c.script});
            child = proc.pid();
            try {
                proc.wait(sink);
            } catch (const zazava::Interrupted&) {
                interrupted = true;
            }
        }
        EXPECT_TRUE(interrupted);
        EXPECT_LT(Clock::now() - start, c.limit);
        EXPECT_TRUE(gone(child));
        ASSERT_NE(helper.load(), 0);
        // The helper was in the child's group; allow init a moment to collect it.
        for (int i = 0; i < 50 && !gone(helper); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(gone(helper));
    }
}

// A child that exits on its own takes its group with it: helpers that outlive it are ended,
// also when they hold its output open or ignore the polite signal.
TEST(Subprocess, HelpersThatOutliveTheChildAreEnded) {
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"detached", "sleep 60 </dev/null >/dev/null 2>&1 & echo $!"},
        {"holds the output", "sleep 60 & echo $!"},
        {"ignores SIGTERM", "(trap '' TERM; exec sleep 60) & echo $!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t helper = 0;
        auto start = Clock::now();
        ProcessResult r = run_process({"sh", "-c", c.script}, [&](std::string_view line) {
            helper = std::stoi(std::string(line));
        });
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_GT(helper, 0);
        for (int i = 0; i < 50 && !gone(helper); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(gone(helper));
    }
}

// A descriptor handed down by number: the child reads it as /dev/fd/N and rewrites it; no
// other descriptor of ours reaches the child.
TEST(Subprocess, InheritedDescriptorIsReachableAsDevFd) {
    int fd = ::memfd_create("subprocess-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "before\n", 7), 7);
    int other = ::memfd_create("not-handed-down", MFD_CLOEXEC);
    ASSERT_GE(other, 0);
    const std::string path = "/dev/fd/" + std::to_string(fd);
    const std::string other_path = "/dev/fd/" + std::to_string(other);
    Collected got;
    ProcessResult r = run_process(
        {"sh", "-c", "cat \"$1\"; echo after > \"$1\"; test -e \"$2\" && echo leaked; true", "sh",
         path, other_path},
        got.sink(), {fd});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(got.lines, std::vector<std::string>{"before"});
    char buf[64] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "after\n");
    ::close(fd);
    ::close(other);
}

// A child whose output throws in the sink (or any other early exit) is still ended and reaped.
TEST(Subprocess, LeavingEarlyStillReapsTheChild) {
    pid_t pid = 0;
    try {
        zazava::ChildProcess proc({"sh", "-c", "echo go; exec sleep 60"});
        pid = proc.pid();
        proc.wait([](std::string_view) { throw std::runtime_error("stop reading"); });
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stop reading");
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid));
}

}  // namespace
