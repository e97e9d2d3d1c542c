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

TEST(CommandLine, HelpTellsTheExitStatuses) {
    TempDir dir;
    CommandResult r = cli(dir, {"--help"});
    for (const char* line : {"  1  config.json could not be loaded", "  2  usage error",
                             "  3  the run ended on an error, or a clip failed"})
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
}

TEST(CommandLine, AMissingLocalFileIsReportedAndExitsWithThree) {
    TempDir dir;
    write_file(dir / "config.json", "{}");
    CommandResult r = cli(dir, {"missing file \xC3\xA9.mp4"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{"Processing Source: missing file \xC3\xA9.mp4",
                                        "Step 1: Checking Local File...",
                                        "[ERROR] File not found: missing file \xC3\xA9.mp4"}));

    // A path that begins with a dash follows a double dash, untrimmed.
    r = cli(dir, {"--", "-odd.mp4 "});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(lines_of(r.out).back(), "[ERROR] File not found: -odd.mp4 ");
}

TEST(CommandLine, AnErrorThatLeavesTheDriverIsPrintedAndExitsWithThree) {
    TempDir dir;
    test_support::make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=3",
                              "-af", "volume=4", (dir / "tone.wav").string()});
    write_file(dir / "config.json",
               R"({"smart_audio": false, "min_duration": 1.0, "max_shorts": "5"})");
    CommandResult r = cli(dir, {"tone.wav"});
    EXPECT_EQ(r.exit_code, 3);
    auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "Found 1 potential highlights.");
    EXPECT_EQ(lines.back().rfind("Unexpected error: ", 0), 0u) << lines.back();
}

// Two loud stretches give two clips; with a file where the output folder should be, both fail:
// the count comes just before the closing line and the status is 3. Without the file, the same
// run makes both clips and ends with 0.
TEST(CommandLine, FailedClipsAreCountedAndExitWithThree) {
    TempDir dir;
    test_support::make_media(
        {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:duration=12", "-f", "lavfi", "-i",
         "aevalsrc=0.5*sin(2*PI*440*t)*(between(t\\,2\\,4)+between(t\\,8\\,10)):s=16000:d=12",
         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
         (dir / "two.mp4").string()});
    write_file(dir / "config.json",
               R"({"smart_audio": false, "min_duration": 1.0, "padding": 0.5})");
    write_file(dir / "output", "a file");
    CommandResult r = cli(dir, {"two.mp4"});
    EXPECT_EQ(r.exit_code, 3) << r.out;
    auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "2 of 2 clips failed.") << r.out;
    EXPECT_EQ(lines.back(), "Done! Check the 'output' folder.");

    std::filesystem::remove(dir / "output");
    r = cli(dir, {"two.mp4"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    EXPECT_EQ(lines_of(r.out).back(), "Done! Check the 'output' folder.");
    // The picture of what was found lies beside the clips.
    EXPECT_EQ(test_support::read_file(dir / "output" / "highlights.png").substr(1, 3), "PNG");
}

// Starts the program with its output on a pipe, sends `sig` once `trigger` has been printed,
// and returns everything it printed and its exit status.
CommandResult signal_after(const TempDir& dir, const std::vector<std::string>& args,
                           const std::string& trigger, int sig, int delay_ms = 300) {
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
            ::usleep(static_cast<useconds_t>(delay_ms) * 1000);  // let the stage get going
            ::kill(pid, sig);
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

// Media for the interrupt tests, made once: an hour of sound for the analysis and a long loud
// video whose single clip takes a while to encode.
class Interrupts : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media_ = new TempDir();
        test_support::make_media({"-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=16000:duration=3600", "-af",
                                  "volume=4", (media_->path() / "long.wav").string()});
        test_support::make_media({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=40",
                                  "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000:duration=40", "-af",
                                  "volume=4", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                                  "aac", (media_->path() / "long.mp4").string()});
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }
    static TempDir* media_;
};

TempDir* Interrupts::media_ = nullptr;

// Ctrl+C, SIGTERM (a service manager) and SIGHUP (a closed terminal) during the analysis and
// during a clip's encoding: "Aborted by user.", status 0, and nothing left behind.
TEST_F(Interrupts, EverySignalOfAnEndingRunLeavesNothing) {
    struct Stage {
        const char* name;
        const char* source;
        const char* config;
        const char* trigger;
        int delay_ms;
        const char* not_reached;
    };
    // The energy profile of an hour of sound takes a few tenths of a second: the signal goes
    // as soon as it starts.
    const Stage stages[] = {
        {"analysis", "long.wav", R"({"smart_audio": true})", "Computing Audio Energy Profile", 0,
         "potential highlights"},
        {"rendering", "long.mp4", R"({"smart_audio": false, "max_duration": 40.0})",
         "Processing Clip 1/1", 300, "Done!"},
    };
    const std::pair<int, const char*> signals[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const Stage& stage : stages) {
        for (const auto& [sig, sig_name] : signals) {
            SCOPED_TRACE(std::string(stage.name) + ", " + sig_name);
            TempDir dir;
            std::filesystem::create_symlink(media_->path() / stage.source, dir / stage.source);
            write_file(dir / "config.json", stage.config);
            auto started = std::chrono::steady_clock::now();
            CommandResult r = signal_after(dir, {stage.source}, stage.trigger, sig, stage.delay_ms);
            auto took = std::chrono::steady_clock::now() - started;
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.exit_code, 0);
            auto lines = lines_of(r.out);
            ASSERT_GE(lines.size(), 2u) << r.out;
            EXPECT_EQ(lines[lines.size() - 2], "");
            EXPECT_EQ(lines.back(), "Aborted by user.");
            EXPECT_EQ(r.out.find(stage.not_reached), std::string::npos) << r.out;
            EXPECT_LT(took, std::chrono::seconds(60));
            // Only what was there before: the settings and the source (and an output with no
            // clip in it, the picture of what was found at most).
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
                const std::string name = e.path().filename().string();
                EXPECT_TRUE(name == "config.json" || name == stage.source || name == "output" ||
                            e.path() == dir / "output" / "highlights.png")
                    << e.path();
            }
        }
    }
}

}  // namespace
