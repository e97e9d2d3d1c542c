// The whole road from an address on a local web server to finished clips, through the
// command-line program: download with the chat track, chat analysis, detection, rendering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "test_downloader_fixtures.h"

namespace fs = std::filesystem;
using test_support::lines_of;
using test_support::read_file;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;

namespace {

class CommandLineDownload : public ::testing::Test {
  protected:
    // Runs once for all tests: one site folder and one local server are shared by every test,
    // while each test gets its own `work_` folder. The media file is 12 s of test video, with
    // audio silent except for a tone between 4 s and 8 s.
    static void SetUpTestSuite() {
        site_ = new TempDir();
        // Silence, a loud tone from 4 s to 8 s, silence: one highlight for the loudness detector.
        test_support::make_media(
            {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:duration=12", "-f", "lavfi", "-i",
             "aevalsrc=0.5*sin(2*PI*440*t)*between(t\\,4\\,8):s=48000:d=12", "-c:v", "libx264",
             "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
             (site_->path() / "stream.mp4").string()});
        write_file(site_->path() / "chat.vtt", downloader_test::kChatVtt);
        write_file(site_->path() / "page.html", downloader_test::video_page("stream.mp4"));
        // 5000 copies of one byte, which is not a media container. The garbage test downloads this
        // file.
        write_file(site_->path() / "noise.mp4", std::string(5000, '\x17'));
        // The server is started only after every file it serves has been written.
        server_ = new downloader_test::LocalServer(site_->path());
    }
    // The server is deleted before the folder it serves, and both pointers are reset to null so
    // that no later suite sees a dangling pointer.
    static void TearDownTestSuite() {
        delete server_;
        delete site_;
        server_ = nullptr;
        site_ = nullptr;
    }

    // The config is written on every call because `work_` is new for each test. With 1 s padding,
    // the 4 s to 8 s tone becomes a clip from 3 s to about 9 s, which is what the first test's
    // file name pattern expects.
    test_support::CommandResult run_cli(const std::string& address) {
        write_file(work_ / "config.json",
                   R"({"smart_audio": false, "audio_threshold": 0.05, "min_duration": 2.0,
                       "max_duration": 20.0, "padding": 1.0, "max_shorts": 5,
                       "use_chat_analysis": true, "chat_percentile": 50,
                       "facecam_position": "None"})");
        // The program runs with `work_` as its working directory, so its `downloads`, `output` and
        // cookie files all land in the per-test folder.
        return run_command({test_support::cli_path(), address}, work_.str());
    }

    // Returns only `.mp4` file names from `output`. It returns an empty list, not an error, if the
    // folder was never created. The order follows `directory_iterator` and is not sorted.
    std::vector<std::string> clips() const {
        std::vector<std::string> names;
        if (fs::is_directory(work_ / "output"))
            for (const auto& e : fs::directory_iterator(work_ / "output"))
                if (e.path().extension() == ".mp4") names.push_back(e.path().filename().string());
        return names;
    }

    // Because gtest builds a new fixture object per test, this is a fresh temporary folder each
    // time.
    TempDir work_;
    static TempDir* site_;
    static downloader_test::LocalServer* server_;
};

TempDir* CommandLineDownload::site_ = nullptr;
downloader_test::LocalServer* CommandLineDownload::server_ = nullptr;

TEST_F(CommandLineDownload, AddressBecomesFinishedClips) {
    auto r = run_cli(server_->url("page.html"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = lines_of(r.out);
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("Step 1: Downloading from Twitch...")) << r.out;
    EXPECT_TRUE(has("Video: downloads/page-1.mp4")) << r.out;
    EXPECT_TRUE(has("Step 2a: Analyzing Chat...")) << r.out;
    const std::regex chat_found(R"(Found \d+ interesting chat segments\.)");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return std::regex_match(l, chat_found);
    })) << r.out;
    EXPECT_TRUE(has("Step 3: Creating 1 Shorts...")) << r.out;
    EXPECT_TRUE(has("Done! Check the 'output' folder.")) << r.out;
    // Neither the error marker nor the warning marker may appear anywhere in the output, not just
    // at the start of a line.
    EXPECT_EQ(r.out.find("[ERROR]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[WARN]"), std::string::npos) << r.out;
    // The chat track is saved beside the video under the same base name with the `.en.vtt` suffix.
    EXPECT_TRUE(fs::exists(work_ / "downloads/page-1.en.vtt"));
    // `symlink_status` is used so that a leftover dangling symlink also counts as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "temp_cookies.txt")));

    // One vertical clip around the loud stretch (4 s to 8 s, padded by 1 s).
    auto names = clips();
    ASSERT_EQ(names.size(), 1u) << r.out;
    // The name encodes the start (3 s), the end (8 s or 9 s) and a score with two decimals.
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(short_1_3s_to_[89]s_score0\.\d\d\.mp4)")))
        << names[0];
    // ffprobe prints one CSV line per stream. The regex below expects `codec_name` before
    // `codec_type`, as in `h264,video,W,H`.
    auto probe = run_command({"ffprobe", "-v", "error", "-show_entries",
                              "stream=codec_type,codec_name,width,height", "-of", "csv=p=0",
                              (work_ / "output" / names[0]).string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(probe.out, m, std::regex(R"(h264,video,(\d+),(\d+))")))
        << probe.out;
    const int width = std::stoi(m[1]), height = std::stoi(m[2]);
    EXPECT_GT(height, width);
    // A vertical 9:16 frame, for example 1080x1920, gives 0.5625. A tolerance of 0.02 allows for
    // sizes rounded to even numbers.
    EXPECT_NEAR(static_cast<double>(width) / height, 9.0 / 16.0, 0.02);
    EXPECT_NE(probe.out.find("aac,audio"), std::string::npos) << probe.out;
}

// A server that sends bytes that are no media: the download succeeds, the run then says
// clearly that the file holds no audio, and makes no clip.
TEST_F(CommandLineDownload, GarbageFromTheServerIsReportedNotRendered) {
    auto r = run_cli(server_->url("noise.mp4"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = lines_of(r.out);
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("Video: downloads/noise.mp4")) << r.out;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        // Some line must quote the downloaded path followed by a closing quote mark: the report
        // about that file.
        return l.find("downloads/noise.mp4'") != std::string::npos;
    })) << r.out;
    EXPECT_TRUE(has("Found 0 potential highlights.")) << r.out;
    EXPECT_TRUE(has("Done! Check the 'output' folder.")) << r.out;
    EXPECT_TRUE(clips().empty());
}

// A server that takes connections and never answers, so a download hangs until it is ended.
class SilentServer {
  public:
    // The socket is bound and listening but never calls accept. The kernel still completes
    // handshakes into the backlog of 16, so a client connects and then waits forever for a reply.
    // A failed bind or listen throws.
    SilentServer() : port_(downloader_test::free_port()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen");
    }
    // Closing the socket drops any connections still queued.
    ~SilentServer() { ::close(fd_); }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

  private:
    int port_;
    int fd_ = -1;
};

// Processes whose command line mentions `text` (zombies have none).
std::vector<pid_t> processes_mentioning(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(e.path() / "cmdline");
        if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// Ctrl+C, SIGTERM or SIGHUP while yt-dlp waits on the network with a token set: the run ends
// with "Aborted by user.", the downloader is gone, temp_cookies.txt too, nothing of ours is
// left in the temporary folder, and cookies.txt is as it was.
TEST_F(CommandLineDownload, SignalsDuringTheDownloadEndItCleanly) {
    // One silent server serves all three signals. Each signal uses its own address so that
    // processes left over from an earlier round cannot match.
    SilentServer silent;
    const std::string user_cookies = "# Netscape HTTP Cookie File\n# mine\n";
    const std::pair<int, const char*> signals[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [sig, sig_name] : signals) {
        SCOPED_TRACE(sig_name);
        TempDir work;
        TempDir tmp;
        const std::string address = silent.url(std::string("never-") + sig_name + ".html");
        // Setting a token makes the program write `temp_cookies.txt`. The test later checks that
        // the token never shows up in the output.
        write_file(work / "config.json", R"({"twitch_auth_token": "tok-ctrl-c-5c1e"})");
        write_file(work / "cookies.txt", user_cookies);
        const std::string out_path = (tmp / "cli.out").string();
        const std::string tmpdir = (tmp / "t").string();
        fs::create_directory(tmpdir);

        // The child sends stdin to /dev/null and stdout and stderr to one file, and points TMPDIR
        // at an empty folder so leftovers can be spotted. It uses `_exit` on failure so the child
        // never runs the parent's test code.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int devnull = ::open("/dev/null", O_RDONLY);
            int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(devnull, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("TMPDIR", tmpdir.c_str(), 1);
            if (::chdir(work.str().c_str()) != 0) ::_exit(127);
            ::execl(test_support::cli_path(), test_support::cli_path(), address.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls `waitpid` with WNOHANG every 20 ms until the deadline. It returns the raw status,
        // or an empty value if the child is still running.
        auto reap = [&](std::chrono::seconds limit) {
            auto deadline = std::chrono::steady_clock::now() + limit;
            int status = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                if (::waitpid(pid, &status, WNOHANG) == pid) return std::optional<int>(status);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return std::optional<int>();
        };

        // Wait until yt-dlp runs (with the cookie file written), then send the signal.
        bool started = false;
        // Waits at most 300 × 50 ms = 15 s. More than one process naming the address means both
        // the program and yt-dlp are running.
        for (int i = 0; i < 300 && !started; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            started = fs::exists(work / "temp_cookies.txt") &&
                      processes_mentioning(address).size() > 1;  // the program and yt-dlp
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid, sig);
        // If the program is not gone within 15 s, it is killed and reaped so no child outlives the
        // test. `status` stays empty, so the assertion below fails.
        std::optional<int> status = reap(std::chrono::seconds(15));
        if (!status) {
            ::kill(pid, SIGKILL);
            reap(std::chrono::seconds(5));
        }
        // This is checked only after the child is surely reaped, so a failure here leaves nothing
        // running.
        ASSERT_TRUE(started) << read_file(out_path);
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        // An abort still counts as a normal exit with code 0.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(out_path);
        const std::string out = read_file(out_path);
        EXPECT_NE(out.find("Aborted by user."), std::string::npos) << out;
        EXPECT_EQ(out.find("tok-ctrl-c-5c1e"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(fs::symlink_status(work / "temp_cookies.txt")));
        EXPECT_EQ(read_file(work / "cookies.txt"), user_cookies);
        // gtest evaluates the streamed message only on failure, so the iterator is dereferenced
        // only when the folder is not empty.
        EXPECT_TRUE(fs::is_empty(tmpdir)) << fs::directory_iterator(tmpdir)->path();
        std::vector<pid_t> left;
        // yt-dlp gets up to 50 × 20 ms = 1 s to disappear after the program has ended.
        for (int i = 0; i < 50; ++i) {
            left = processes_mentioning(address);
            if (left.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(left.empty()) << "yt-dlp is still running";
    }
}

}  // namespace
