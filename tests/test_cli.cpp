// The command-line program: arguments, exit status, loading the settings, and its output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/test_support.h"

using test_support::cli_path;
using test_support::CommandResult;
using test_support::lines_of;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;

namespace {

CommandResult cli(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), cli_path());
    return run_command(args, dir.str());
}

TEST(CommandLine, HelpWorksWithoutSettings) {
    TempDir dir;
    for (const char* flag : {"-h", "--help"}) {
        CommandResult r = cli(dir, {flag});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("usage:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Zazava Rodiri Vivozizad"), std::string::npos);
        EXPECT_NE(r.out.find("Twitch VOD URL or Local File Path"), std::string::npos);
        EXPECT_TRUE(r.err.empty());
    }
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
    TempDir dir;
    write_file(dir / "config.json", "{}");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"a.mp4", "b.mp4"}, {"--verbose", "a.mp4"}, {"-x"}, {"--"}}) {
        CommandResult r = cli(dir, args);
        EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(CommandLine, SettingsThatCannotBeLoadedExitWithOneAndPrintNothing) {
    TempDir dir;
    CommandResult missing = cli(dir, {"video.mp4"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.out.empty());
    EXPECT_FALSE(missing.err.empty());

    for (const char* content : {"[]", "", "{broken", "\"text\"", "3"}) {
        write_file(dir / "config.json", content);
        CommandResult r = cli(dir, {"video.mp4"});
        EXPECT_EQ(r.exit_code, 1) << content;
        EXPECT_TRUE(r.out.empty()) << content;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

TEST(CommandLine, AMissingLocalFileIsReportedAndExitsWithZero) {
    TempDir dir;
    write_file(dir / "config.json", "{}");
    CommandResult r = cli(dir, {"missing file \xC3\xA9.mp4"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{"Processing Source: missing file \xC3\xA9.mp4",
                                        "Step 1: Checking Local File...",
                                        "[ERROR] File not found: missing file \xC3\xA9.mp4"}));

    // A path that begins with a dash follows a double dash, untrimmed.
    r = cli(dir, {"--", "-odd.mp4 "});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_of(r.out).back(), "[ERROR] File not found: -odd.mp4 ");
}

TEST(CommandLine, AnErrorThatLeavesTheDriverIsPrintedAndExitsWithZero) {
    TempDir dir;
    test_support::make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=3",
                              "-af", "volume=4", (dir / "tone.wav").string()});
    write_file(dir / "config.json",
               R"({"smart_audio": false, "min_duration": 1.0, "max_shorts": "5"})");
    CommandResult r = cli(dir, {"tone.wav"});
    EXPECT_EQ(r.exit_code, 0);
    auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "Found 1 potential highlights.");
    EXPECT_EQ(lines.back().rfind("Unexpected error: ", 0), 0u) << lines.back();
}

// Starts the program with its output on a pipe, sends Ctrl+C once `trigger` has been printed,
// and returns everything it printed and its exit status.
CommandResult interrupt_after(const TempDir& dir, const std::vector<std::string>& args,
                              const std::string& trigger) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        if (::chdir(dir.str().c_str()) != 0) ::_exit(127);
        std::vector<char*> argv;
        std::string prog = cli_path();
        argv.push_back(prog.data());
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    CommandResult r;
    bool sent = false;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
        r.out.append(buf, static_cast<std::size_t>(n));
        if (!sent && r.out.find(trigger) != std::string::npos) {
            ::usleep(300 * 1000);  // let the stage get going
            ::kill(pid, SIGINT);
            sent = true;
        }
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

TEST(CommandLine, CtrlCDuringAClipEndsWithAbortedByUser) {
    TempDir dir;
    // Long enough that encoding the clip takes a while; loud all through for the loudness detector.
    test_support::make_media(
        {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=40", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=40", "-af", "volume=4", "-c:v", "libx264",
         "-preset", "ultrafast", "-c:a", "aac", (dir / "long.mp4").string()});
    write_file(dir / "config.json", R"({"smart_audio": false, "max_duration": 40.0})");
    auto started = std::chrono::steady_clock::now();
    CommandResult r = interrupt_after(dir, {"long.mp4"}, "Processing Clip 1/1");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "Aborted by user.");
    EXPECT_EQ(r.out.find("Done!"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "temp-audio.m4a"));
    EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace
