// Clips from an address without the full download: a small HLS "VOD" (a picture-and-sound
// rendition, an audio-only rendition, a master playlist naming both) served from 127.0.0.1,
// read by the real stages through yt-dlp's generic extractor and FFmpeg's HLS reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "core/editor.h"
#include "core/interrupt.h"
#include "core/media_audio.h"
#include "core/network_reads.h"
#include "core/pipeline.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace zazava;
using test_support::TempDir;

namespace {

constexpr int kSegment_s = 3;  // HLS segment length of the fixture
constexpr double kLength_s = 90.0;

// tests/support/media_server.py on a free port: serves a folder, logs each request, and fails
// or stalls the paths named in its rules file; holds each answer back `latency_s`.
class MediaServer {
  public:
    explicit MediaServer(const fs::path& root, double latency_s = 0.0) : work_() {
        const std::string port_file = (work_ / "port").string();
        const std::string latency = std::to_string(latency_s);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a crashed test
            ::execlp("python3", "python3", ZAZAVA_MEDIA_SERVER, "--root", root.c_str(),
                     "--port-file", port_file.c_str(), "--log", log_path().c_str(), "--rules",
                     rules_path().c_str(), "--latency", latency.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !fs::exists(port_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port_ = test_support::read_file(port_file);
    }
    ~MediaServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + port_ + "/" + name;
    }
    std::string log_path() const { return (work_ / "requests.log").string(); }
    std::string rules_path() const { return (work_ / "rules.json").string(); }
    void set_rules(const std::string& json) { test_support::write_file(rules_path(), json); }
    void clear_log() { test_support::write_file(log_path(), ""); }
    // The paths requested so far, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> paths;
        if (!fs::exists(log_path())) return paths;
        for (const std::string& line : test_support::lines_of(test_support::read_file(log_path())))
            if (line.size() > 4) paths.push_back(line.substr(4, line.find(' ', 4) - 4));
        return paths;
    }
    // The most answers under way at once when a path starting with `prefix` was asked for.
    int busiest(const std::string& prefix) const {
        int most = 0;
        for (const std::string& line : test_support::lines_of(test_support::read_file(log_path())))
            if (line.rfind("GET " + prefix, 0) == 0)
                most = std::max(most, std::stoi(line.substr(line.rfind(' ') + 1)));
        return most;
    }

  private:
    TempDir work_;
    pid_t pid_ = -1;
    std::string port_;
};

// The ffmpeg arguments that encode `length` seconds of numbered pictures (keyframes every 1.7 s,
// so clip starts fall between them) and the lavfi sound `sound` as HLS VOD segments; the caller
// adds the streams to map and the names to write.
std::vector<std::string> hls_vod_args(const std::string& length, const std::string& sound) {
    return {"-f",
            "lavfi",
            "-i",
            "testsrc2=size=160x90:rate=15",
            "-f",
            "lavfi",
            "-i",
            sound,
            "-t",
            length,
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-g",
            "25",
            "-pix_fmt",
            "yuv420p",
            "-c:a",
            "aac",
            "-f",
            "hls",
            "-hls_time",
            std::to_string(kSegment_s),
            "-hls_playlist_type",
            "vod"};
}

// 90 s of pictures over a quiet tone with a loud burst at 60 s, as HLS: master.m3u8 names
// video.m3u8 (picture and sound) and audio.m3u8 (sound only); video_only.m3u8 is a master
// without the audio rendition.
void make_vod(const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<std::string> args = hls_vod_args(std::to_string(static_cast<int>(kLength_s)),
                                                 "sine=frequency=440:sample_rate=48000");
    args.insert(
        args.end(),
        {"-filter_complex", "[1:a]volume='if(between(t,60,62),1,0.02)':eval=frame,asplit[a1][a2]",
         "-map", "0:v", "-map", "[a1]", "-map", "[a2]", "-b:a", "64k", "-master_pl_name",
         "master.m3u8", "-var_stream_map", "v:0,a:0,name:video a:1,name:audio",
         "-hls_segment_filename", (dir / "%v_%03d.ts").string(), (dir / "%v.m3u8").string()});
    test_support::make_media(args);
    test_support::write_file(dir / "video_only.m3u8",
                             "#EXTM3U\n#EXT-X-VERSION:3\n"
                             "#EXT-X-STREAM-INF:BANDWIDTH=140800,RESOLUTION=160x90,"
                             "CODECS=\"avc1.42c00c,mp4a.40.2\"\nvideo.m3u8\n");
    // The renditions behind signed addresses, as a real VOD host hands them out.
    std::string signed_master = test_support::read_file(dir / "master.m3u8");
    for (const char* name : {"video.m3u8", "audio.m3u8"})
        signed_master.replace(signed_master.find(name), std::strlen(name),
                              std::string(name) + "?sig=secret&token=secret");
    test_support::write_file(dir / "signed.m3u8", signed_master);
    test_support::make_media({"-i", (dir / "video.m3u8").string(), "-c", "copy", "-movflags",
                              "+faststart", (dir / "progressive.mp4").string()});
}

struct CliRun {
    test_support::CommandResult result;
    fs::path dir;
    std::vector<fs::path> clips() const {
        std::vector<fs::path> out;
        if (fs::exists(dir / "output"))
            for (const auto& e : fs::directory_iterator(dir / "output"))
                if (e.path().extension() == ".mp4") out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
};

CliRun run_cli(const fs::path& dir, const std::string& source, bool highlights_only) {
    fs::create_directories(dir);
    test_support::write_file(dir / "config.json",
                             std::string("{\"max_shorts\": 3, \"highlights_only\": ") +
                                 (highlights_only ? "true" : "false") + "}");
    return {test_support::run_command({test_support::cli_path(), source}, dir.string()), dir};
}

// What identifies a clip: its frame count, length, and digests of its first and last pictures
// and of its decoded sound.
// What a tool printed, which must have succeeded.
std::string out(const std::vector<std::string>& args) {
    auto r = test_support::run_command(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

std::string fingerprint(const fs::path& clip) {
    const std::string p = clip.string();
    return out({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                "stream=codec_type,nb_read_frames:format=duration", "-of", "compact", p}) +
           out({"ffmpeg", "-v", "error", "-i", p, "-frames:v", "1", "-f", "md5", "-"}) +
           out({"ffmpeg", "-v", "error", "-sseof", "-0.1", "-i", p, "-f", "md5", "-map", "0:v",
                "-"}) +
           out({"ffmpeg", "-v", "error", "-i", p, "-map", "0:a", "-f", "md5", "-"});
}

// The streams' frame counts, start times and lengths and the first and last pictures, without
// the sound's bits: MP2 sound decoded through two containers comes out of the AAC encoder a little
// different even when every frame sits at the same time.
std::string timing_and_picture(const fs::path& clip) {
    const std::string p = clip.string();
    return out({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                "stream=codec_type,nb_read_frames,start_time,duration:format=duration", "-of",
                "compact", p}) +
           out({"ffmpeg", "-v", "error", "-i", p, "-map", "0:v", "-frames:v", "1", "-f", "md5",
                "-"}) +
           out({"ffmpeg", "-v", "error", "-sseof", "-0.1", "-i", p, "-f", "md5", "-map", "0:v",
                "-"});
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The start time of each segment of a media playlist.
std::vector<double> segment_starts(const fs::path& playlist) {
    std::vector<double> starts;
    double t = 0.0;
    for (const std::string& line : test_support::lines_of(test_support::read_file(playlist)))
        if (line.rfind("#EXTINF:", 0) == 0) {
            starts.push_back(t);
            t += std::stod(line.substr(8));
        }
    return starts;
}

std::string segment_name(const char* rendition, int index) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s_%03d.ts", rendition, index);
    return buf;
}

// The segment of a playlist that holds the time t.
int segment_at(const fs::path& playlist, double t) {
    std::vector<double> starts = segment_starts(playlist);
    int index = 0;
    while (index + 1 < static_cast<int>(starts.size()) && starts[index + 1] <= t) ++index;
    return index;
}

int segment_index(const std::string& path) {
    std::smatch m;
    std::regex re(R"(_(\d{3})\.ts$)");
    return std::regex_search(path, m, re) ? std::stoi(m[1]) : -1;
}

class HighlightsOnly : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        vod_dir_ = new TempDir();
        make_vod(vod_dir_->path());
        server_ = new MediaServer(vod_dir_->path());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete vod_dir_;
    }
    void SetUp() override {
        server_->set_rules("{}");
        server_->clear_log();
    }
    static TempDir* vod_dir_;
    static MediaServer* server_;
    TempDir work_;
};
TempDir* HighlightsOnly::vod_dir_ = nullptr;
MediaServer* HighlightsOnly::server_ = nullptr;

TEST_F(HighlightsOnly, MakesTheClipsOfTheFullDownloadFetchingOnlyAroundThem) {
    CliRun remote = run_cli(work_ / "remote", server_->url("master.m3u8"), true);
    ASSERT_EQ(remote.result.exit_code, 0) << remote.result.out << remote.result.err;
    const std::string& log = remote.result.out;
    EXPECT_TRUE(contains(log, "Step 1: Reading the VOD over the network (highlights only)..."))
        << log;
    EXPECT_FALSE(contains(log, "Downloading from Twitch")) << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"(\nFetched [0-9.]+ [kMG]?B over the network\.\n)")))
        << log;
    EXPECT_FALSE(fs::exists(remote.dir / "downloads"));

    // The analysis reads the sound-only rendition; the picture is fetched only around the clip.
    std::set<int> video_segments;
    int audio_requests = 0;
    for (const std::string& path : server_->requests()) {
        if (path.rfind("/audio_", 0) == 0) ++audio_requests;
        if (path.rfind("/video_", 0) != 0) continue;
        // The picture and the sound of the clip come from one reading of the rendition.
        const int index = segment_index(path);
        EXPECT_TRUE(video_segments.insert(index).second || index <= 1) << "fetched again: " << path;
    }
    const std::vector<double> video_starts = segment_starts(vod_dir_->path() / "video.m3u8");
    EXPECT_EQ(audio_requests,
              static_cast<int>(segment_starts(vod_dir_->path() / "audio.m3u8").size()));
    ASSERT_FALSE(video_segments.empty());
    // The clip starts ten seconds before the burst at 60 s; reading starts up to ten seconds
    // earlier again, on a keyframe. The first segments are read once to learn the streams.
    for (int index : video_segments)
        EXPECT_TRUE(index <= 1 || video_starts.at(index) >= 60 - 10 - 10 - 2 * kSegment_s) << index;
    EXPECT_LT(video_segments.size(), video_starts.size() / 2);

    CliRun full = run_cli(work_ / "full", server_->url("master.m3u8"), false);
    ASSERT_EQ(full.result.exit_code, 0) << full.result.out << full.result.err;
    ASSERT_EQ(remote.clips().size(), 1u) << log;
    ASSERT_EQ(full.clips().size(), 1u) << full.result.out;
    EXPECT_EQ(remote.clips()[0].filename(), full.clips()[0].filename());
    EXPECT_EQ(fingerprint(remote.clips()[0]), fingerprint(full.clips()[0]));
}

TEST_F(HighlightsOnly, SourcesWithoutAnAudioRenditionOrAsOneFileAreStillReadOverTheNetwork) {
    const struct {
        const char* name;
        const char* source;
    } cases[] = {
        {"no audio-only rendition", "video_only.m3u8"},
        {"one MP4 file read by ranges", "progressive.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_log();
        CliRun run = run_cli(work_ / c.source, server_->url(c.source), true);
        ASSERT_EQ(run.result.exit_code, 0) << run.result.out << run.result.err;
        EXPECT_TRUE(contains(run.result.out, "over the network.\nDone!")) << run.result.out;
        EXPECT_EQ(run.clips().size(), 1u) << run.result.out;
        EXPECT_FALSE(fs::exists(run.dir / "downloads"));
        for (const std::string& path : server_->requests())
            EXPECT_NE(path.rfind("/audio", 0), 0u) << path;
    }
}

TEST_F(HighlightsOnly, AFailedSegmentIsAnErrorLineAndLeavesNoClip) {
    const std::string inside_clip =
        segment_name("video", segment_at(vod_dir_->path() / "video.m3u8", 60.0));
    const struct {
        std::string name;
        std::string rules;
        std::string line;
    } cases[] = {
        {"picture segment forbidden", R"({"403": [")" + inside_clip + R"("]})",
         "[ERROR] Processing clip 1: fetching '" + inside_clip +
             "' over the network: Server returned 403 Forbidden"},
        {"sound segment missing", R"({"404": ["audio_005.ts"]})",
         "[ERROR] Audio analysis failed: fetching 'audio_005.ts' over the network: Server "
         "returned 404 Not Found"},
        {"sound playlist missing", R"({"404": ["audio.m3u8"]})",
         "[ERROR] Audio analysis failed: fetching 'audio.m3u8' over the network: Server "
         "returned 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_rules(c.rules);
        CliRun run = run_cli(work_ / c.name, server_->url("signed.m3u8"), true);
        EXPECT_EQ(run.result.exit_code, 3);
        EXPECT_TRUE(contains(run.result.out, c.line)) << run.result.out;
        EXPECT_TRUE(run.clips().empty());
        EXPECT_FALSE(contains(run.result.out + run.result.err, "secret"))
            << "a rendition's access token was shown";
    }
}

TEST_F(HighlightsOnly, StopCutsAStalledReadShort) {
    server_->set_rules(R"({"stall": ["audio_010.ts"], "stall_seconds": 30})");
    Config config(Json::parse(R"({"highlights_only": true})"));
    StopFlag stop;
    std::vector<std::string> lines;
    test_support::ScopedChdir chdir(work_.path());
    std::atomic<bool> analysing{false};
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
        while (!analysing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stopped_at = std::chrono::steady_clock::now();
        stop.set();
    });
    auto logger = [&](const std::string& line) {
        lines.push_back(line);
        if (line == "Step 2b: Analyzing Audio & Fusing...") analysing = true;
    };
    EXPECT_NO_THROW(run_pipeline(server_->url("master.m3u8"), config, logger, &stop));
    const auto returned_at = std::chrono::steady_clock::now();
    analysing = true;  // a run that failed early must not leave the stopper waiting
    stopper.join();
    const auto took = returned_at - stopped_at;
    EXPECT_LT(took, std::chrono::seconds(3));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[ERROR] Audio analysis failed: Stopped by user.");
}

// FFmpeg's HLS reader asks for a segment once it has read the one before, so over a network each
// segment would wait a round trip. The sound's segments are fetched several at a time, ahead of
// the reading (here the server holds each answer back 0.1 s), and the sound is the same, sample
// for sample, as that of the same playlist read from disk, even where a connection broke off
// half-way through a segment. The playlist may name its segments in any of the ways that
// addresses are written.
TEST_F(HighlightsOnly, TheSoundSegmentsAreFetchedAheadSeveralAtATime) {
    MediaServer slow(vod_dir_->path(), 0.1);
    slow.set_rules(R"({"cut": ["audio_004.ts"]})");
    auto read_all = [](const std::string& source) {
        AudioTrack track(source);
        std::vector<double> samples;
        AudioChunk chunk;
        while (track.next_chunk(chunk))
            samples.insert(samples.end(), chunk.samples.begin(), chunk.samples.end());
        return samples;
    };
    const std::vector<double> local = read_all((vod_dir_->path() / "audio.m3u8").string());
    ASSERT_GT(local.size(), 48000u * 80);

    const std::string playlist = test_support::read_file(vod_dir_->path() / "audio.m3u8");
    const std::string host = slow.url("");
    const struct {
        const char* name;
        std::string prefix;  // written before each segment's name
    } cases[] = {
        {"audio.m3u8", ""}, {"dot.m3u8", "./"},      {"up.m3u8", "sub/../"},
        {"root.m3u8", "/"}, {"absolute.m3u8", host},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.prefix.empty()) {
            std::string text;
            for (const std::string& line : test_support::lines_of(playlist))
                text += (line.rfind("audio_", 0) == 0 ? c.prefix : "") + line + "\n";
            test_support::write_file(vod_dir_->path() / c.name, text);
        }
        slow.clear_log();
        std::vector<double> fetched;
        {
            NetworkReads reads({});
            fetched = read_all(slow.url(c.name));
            EXPECT_EQ(reads.take_failure(), std::nullopt);
        }
        EXPECT_TRUE(fetched == local) << fetched.size() << " samples against " << local.size();
        EXPECT_GE(slow.busiest("/audio_"), 3);
        const std::vector<std::string> asked = slow.requests();
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "/audio_004.ts"), 2);
    }
}

// Starts the command line on `source` in `dir`, with a temporary folder of its own, and sends
// SIGINT `delay` after `trigger` was printed. Returns what it printed, its status and how long
// it took to end after the signal.
struct InterruptedRun {
    test_support::CommandResult result;
    std::chrono::duration<double> after_signal{0};
    bool signalled = false;
};

InterruptedRun interrupt_cli(const fs::path& dir, const fs::path& tmpdir, const std::string& source,
                             const std::string& trigger, std::chrono::milliseconds delay) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        ::close(pipefd[0]);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execl(test_support::cli_path(), test_support::cli_path(), source.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    InterruptedRun run;
    std::chrono::steady_clock::time_point signalled_at;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
        run.result.out.append(buf, static_cast<std::size_t>(n));
        if (!run.signalled && contains(run.result.out, trigger)) {
            std::this_thread::sleep_for(delay);
            signalled_at = std::chrono::steady_clock::now();
            ::kill(pid, SIGINT);
            run.signalled = true;
        }
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (run.signalled) run.after_signal = std::chrono::steady_clock::now() - signalled_at;
    if (WIFEXITED(status)) run.result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.result.signal = WTERMSIG(status);
    return run;
}

// Ctrl+C while FFmpeg waits on a segment that the server holds back, during the analysis and
// during a clip: the run ends at once on "Aborted by user.", with no error line, no clip or
// partial clip, no download and no temporary file.
TEST_F(HighlightsOnly, CtrlCDuringANetworkReadEndsTheRunAtOnce) {
    const std::string inside_clip =
        segment_name("video", segment_at(vod_dir_->path() / "video.m3u8", 60.0));
    const struct {
        std::string name;
        std::string stalled;
        const char* trigger;
        const char* not_reached;
    } cases[] = {
        {"analysis", "audio_010.ts", "Computing Audio Energy Profile", "potential highlights"},
        {"clip", inside_clip, "Processing Clip 1/1", "Done!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_rules(R"({"stall": [")" + c.stalled + R"("], "stall_seconds": 30})");
        const fs::path dir = work_ / c.name;
        const fs::path tmpdir = work_ / (c.name + "_tmp");
        fs::create_directories(dir);
        fs::create_directories(tmpdir);
        test_support::write_file(dir / "config.json",
                                 R"({"max_shorts": 3, "highlights_only": true})");
        InterruptedRun run = interrupt_cli(dir, tmpdir, server_->url("master.m3u8"), c.trigger,
                                           std::chrono::milliseconds(1500));
        const std::string& out = run.result.out;
        ASSERT_TRUE(run.signalled) << out;
        EXPECT_LT(run.after_signal, std::chrono::seconds(2)) << out;
        EXPECT_EQ(run.result.signal, 0);
        EXPECT_EQ(run.result.exit_code, 0) << out;
        const auto lines = test_support::lines_of(out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Aborted by user.") << out;
        EXPECT_FALSE(contains(out, c.not_reached)) << out;
        EXPECT_FALSE(contains(out, "[ERROR]")) << out;
        // Only the settings and the output folder with at most the picture of what was found;
        // nothing in the temporary folder.
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "config.json" || name == "output" ||
                        e.path() == dir / kTimelineFile)
                << e.path();
        }
        EXPECT_TRUE(fs::is_empty(tmpdir)) << fs::directory_iterator(tmpdir)->path();
    }
}

// Addresses that are no VOD to read: each ends the run on one clear error line, soon, with
// nothing left behind.
TEST_F(HighlightsOnly, BadAddressesEndTheRunOnAClearErrorInBoundedTime) {
    const fs::path vod = vod_dir_->path();
    const std::string master = test_support::read_file(vod / "master.m3u8");
    // The master with its audio-only rendition replaced by `playlist`.
    auto master_with_audio = [&](const std::string& name, const std::string& playlist) {
        std::string text = master;
        text.replace(text.find("audio.m3u8"), std::strlen("audio.m3u8"), playlist);
        test_support::write_file(vod / name, text);
    };
    const std::string audio = test_support::read_file(vod / "audio.m3u8");
    auto without_end = [&] {
        std::string text = audio;
        text.erase(text.find("#EXT-X-ENDLIST"));
        return text;
    };

    test_support::write_file(vod / "nothing.html", "<html><body>No video here.</body></html>");
    // The sound rendition's segments hold text.
    std::string text_playlist;
    for (const std::string& line : test_support::lines_of(audio)) {
        if (line.rfind("audio_", 0) == 0) {
            test_support::write_file(vod / ("text_" + line), std::string(4000, 'x'));
            text_playlist += "text_" + line + "\n";
        } else {
            text_playlist += line + "\n";
        }
    }
    test_support::write_file(vod / "text.m3u8", text_playlist);
    master_with_audio("text_master.m3u8", "text.m3u8");
    // A million segments (a 35-day "VOD"), of which the server holds none.
    std::string huge =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n"
        "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < 1000000; ++i) huge += "#EXTINF:3.0,\nhuge_" + std::to_string(i) + ".ts\n";
    test_support::write_file(vod / "huge.m3u8", huge + "#EXT-X-ENDLIST\n");
    master_with_audio("huge_master.m3u8", "huge.m3u8");
    // A live stream: the playlist has no end and is reloaded for more.
    test_support::write_file(vod / "live.m3u8", without_end());
    master_with_audio("live_master.m3u8", "live.m3u8");
    // A master playlist whose renditions are the master itself.
    test_support::write_file(vod / "self.m3u8",
                             "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=140800,RESOLUTION=160x90\n"
                             "self.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\n"
                             "self.m3u8\n");

    const struct {
        const char* name;
        const char* source;
        std::string line;  // how the run's last line starts
        int limit_s;
    } cases[] = {
        {"resolves to nothing", "nothing.html",
         "[ERROR] Download failed or stopped: yt-dlp: Unsupported URL: ", 30},
        {"sound rendition is not sound", "text_master.m3u8",
         "[ERROR] Audio analysis failed: cannot open ", 30},
        {"huge playlist", "huge_master.m3u8",
         "[ERROR] Audio analysis failed: fetching 'huge_0.ts' over the network: Server returned "
         "404 Not Found",
         30},
        {"live playlist", "live_master.m3u8",
         "[ERROR] Audio analysis failed: cannot open 'the VOD's audio rendition': the playlist "
         "has no end",
         30},
        {"playlist names itself", "self.m3u8",
         "[ERROR] Audio analysis failed: opening 'self.m3u8' over the network asked for more "
         "than 1000 playlists and segments",
         30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        CliRun run = run_cli(work_ / c.name, server_->url(c.source), true);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::seconds(c.limit_s));
        EXPECT_EQ(run.result.exit_code, 3) << run.result.out << run.result.err;
        const auto lines = test_support::lines_of(run.result.out);
        ASSERT_FALSE(lines.empty()) << run.result.err;
        EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << run.result.out;
        for (const auto& e : fs::recursive_directory_iterator(run.dir))
            EXPECT_EQ(e.path().filename(), "config.json") << e.path();
    }
}

TEST(HighlightsOnlyDriver, FallsBackToTheFullDownloadWhenTheVodCannotBeStreamed) {
    Stages stages;
    std::vector<std::string> calls;
    stages.resolve_remote = [&](const std::string&, const Config&) -> RemoteSource {
        calls.push_back("resolve");
        throw NotStreamable("the chosen format is fetched with the protocol 'http_dash_segments'");
    };
    stages.download_video = [&](const std::string&, const Config&) {
        calls.push_back("download");
        return std::pair<std::string, std::optional<std::string>>("missing.mp4", std::nullopt);
    };
    stages.find_loud_segments = [&](const std::string& path, double, double, double, double,
                                    const ChatSegments&, const std::optional<SmartConfig>&) {
        calls.push_back("analyse " + path);
        return Segments{};
    };
    TempDir dir;
    test_support::ScopedChdir chdir(dir.path());
    std::vector<std::string> lines;
    Config config(Json::parse(R"({"highlights_only": true})"));
    run_pipeline(
        "https://www.twitch.tv/videos/1", config, [&](const std::string& l) { lines.push_back(l); },
        nullptr, stages);
    EXPECT_EQ(calls, (std::vector<std::string>{"resolve", "download", "analyse missing.mp4"}));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "Step 1: Reading the VOD over the network (highlights only)...");
    EXPECT_EQ(lines[2],
              "Cannot read this VOD over the network (the chosen format is fetched with the "
              "protocol 'http_dash_segments'); downloading it whole instead.");
    EXPECT_EQ(lines[3], "Step 1: Downloading from Twitch...");
    for (const std::string& l : lines) EXPECT_FALSE(contains(l, "Fetched")) << l;
}

// `length` seconds of numbered pictures over `sound` (a lavfi source), as the HLS playlist v.m3u8
// in `dir`.
void make_plain_hls(const fs::path& dir, const std::string& length, const std::string& sound) {
    std::vector<std::string> args = hls_vod_args(length, sound);
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-hls_segment_filename",
                             (dir / "v_%03d.ts").string(), (dir / "v.m3u8").string()});
    test_support::make_media(args);
}

// A clip read over the network from a source whose sound ends long before its picture: the rest
// of the source is not fetched for sound that never comes.
TEST(NetworkClips, ASoundTrackThatEndsEarlyLeavesTheRestUnfetched) {
    TempDir vod;
    make_plain_hls(vod.path(), "90", "sine=frequency=440:sample_rate=48000:duration=10");
    MediaServer server(vod.path());
    TempDir work;
    test_support::ScopedChdir chdir(work.path());
    process_clip(server.url("v.m3u8"), 20.0, 22.0, "clip.mp4");
    EXPECT_TRUE(fs::exists("clip.mp4"));
    const std::vector<double> starts = segment_starts(vod.path() / "v.m3u8");
    for (const std::string& path : server.requests()) {
        const int index = segment_index(path);
        if (index >= 0) {
            EXPECT_LT(starts.at(index), 22.0 + 10.0 + 2 * kSegment_s) << path;
        }
    }
}

// A clip longer than two minutes read over the network: its sound has a reading of its own, so
// its encoded pictures are not all held in memory, and it is the clip of the same range cut from
// a downloaded copy.
TEST(NetworkClips, ALongClipIsTheClipOfTheDownloadedCopy) {
    TempDir vod;
    make_plain_hls(vod.path(), "150", "sine=frequency=440:sample_rate=48000");
    MediaServer server(vod.path());
    TempDir work;
    test_support::ScopedChdir chdir(work.path());
    test_support::make_media(
        {"-i", (vod.path() / "v.m3u8").string(), "-c", "copy", "downloaded.mp4"});
    process_clip(server.url("v.m3u8"), 12.3, 142.3, "remote.mp4");
    process_clip("downloaded.mp4", 12.3, 142.3, "local.mp4");
    EXPECT_EQ(fingerprint("remote.mp4"), fingerprint("local.mp4"));
    std::map<int, int> fetches;
    for (const std::string& path : server.requests()) ++fetches[segment_index(path)];
    EXPECT_EQ(fetches[20], 2);  // once for the picture, once for the sound
}

// Containers without a seek index: a clip opens on the frame at its start, as it does from the
// same pictures in an indexed container, not on the next keyframe.
TEST(UnindexedSources, ClipsOpenOnTheFrameAtTheirStart) {
    const struct {
        const char* name;
        std::vector<std::string> encode;  // the unindexed source, 22 s long
        const char* reference;            // the same packets in an indexed container
        bool same_sound_bits;        // else the sound must start and end alike, to within a sample
        std::vector<double> starts;  // of two-second clips
    } cases[] = {
        // 13.3 s lies between the keyframes at 12 s and 14 s, and far enough in for a seek.
        {"mpegts",
         {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac"},
         "ref_ts.mp4",
         true,
         {13.3}},
        {"mpeg",
         {"-c:v", "mpeg2video", "-q:v", "4", "-g", "50", "-bf", "2", "-c:a", "mp2"},
         "ref_ps.mkv",
         false,
         {13.3}},
        // Keyframes only at 0, 8 and 16 s, further apart than a streaming service's: a short
        // step back finds the one at 16 s for a start at 17.3 s, but not one for 13.3 s (the
        // reading starts over 10 s earlier) or 6 s (it starts over from the beginning).
        {"mpegts",
         {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params",
          "keyint=200:min-keyint=200:scenecut=0", "-c:a", "aac"},
         "ref_long_gop.mp4",
         true,
         {17.3, 13.3, 6.0}},
    };
    TempDir dir;
    test_support::ScopedChdir chdir(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const std::string source =
            std::string("source.") + (std::string(c.name) == "mpeg" ? "mpg" : "ts");
        std::vector<std::string> args = {
            "-f", "lavfi", "-i",       "testsrc2=size=320x180:rate=25",
            "-f", "lavfi", "-i",       "sine=frequency=300:sample_rate=48000",
            "-t", "22",    "-pix_fmt", "yuv420p"};
        args.insert(args.end(), c.encode.begin(), c.encode.end());
        args.insert(args.end(), {"-f", c.name, source});
        test_support::make_media(args);
        test_support::make_media({"-fflags", "+genpts", "-i", source, "-c", "copy", c.reference});
        for (const double start : c.starts) {
            SCOPED_TRACE(start);
            std::filesystem::remove("from_source.mp4");
            std::filesystem::remove("from_reference.mp4");
            process_clip(source, start, start + 2.0, "from_source.mp4");
            process_clip(c.reference, start, start + 2.0, "from_reference.mp4");
            if (c.same_sound_bits)
                EXPECT_EQ(fingerprint("from_source.mp4"), fingerprint("from_reference.mp4"));
            else
                EXPECT_EQ(timing_and_picture("from_source.mp4"),
                          timing_and_picture("from_reference.mp4"));
        }
    }
}

}  // namespace
