// download_video against Debian's yt-dlp and a local web server, and against a stand-in
// downloader that records what it was given (arguments, the cookie file it saw) and plays a
// scripted outcome (metadata lines, errors, a hang).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/downloader.h"
#include "core/interrupt.h"
#include "core/pipeline.h"
#include "core/subprocess.h"
#include "support/test_support.h"
#include "test_downloader_fixtures.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedChdir;
using test_support::TempDir;
using test_support::write_file;
using zazava::Config;
using zazava::download_video;
using zazava::Json;

namespace {

// A distinctive token whose text is searched for in arguments, output and error messages, to show
// it never appears in any of them.
const std::string kToken = "tok-3f9a1c77e2b84d0c9e";
// The user's cookie file, compared byte for byte after each run to show the downloader was handed
// only a copy.
const std::string kUserCookies =
    "# Netscape HTTP Cookie File\n"
    "# the user's own notes, which a rewrite of the file would lose\n"
    "127.0.0.1\tFALSE\t/\tFALSE\t2147483647\tsid\tuser-cookie\n";

// An empty optional leaves the key out entirely, which the cookie rules below treat the same as a
// null or empty-string token but which is still a separate case.
Config config_with_token(const std::optional<Json>& token) {
    Config config;
    if (token) config.set("twitch_auth_token", *token);
    return config;
}

struct Captured {
    std::string out;
    std::string err;
};

// Captures both streams around f. If f throws, both captures are ended before the exception goes
// on, so a failing call does not leave the streams redirected for later assertions or tests.
template <typename F>
Captured capture_output(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        throw;
    }
    Captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// Runs the whole pipeline on one source and collects every reported line, in order, for the tests
// to compare.
std::vector<std::string> run_driver(const std::string& source, const Config& config,
                                    const zazava::Stages& stages = zazava::default_stages()) {
    std::vector<std::string> lines;
    zazava::run_pipeline(
        source, config, [&](const std::string& line) { lines.push_back(line); }, nullptr, stages);
    return lines;
}

// kill with signal 0 only checks that the process exists. The state letter in /proc/<pid>/stat
// sits two characters after the last ')', since the parenthesised command name may itself hold
// one; for "1234 (python3) Z ..." it is 'Z'. A text with no ')' or too short to hold the letter
// counts as alive.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // A zombie that init has not collected yet counts as gone.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

// ---------------------------------------------------------------------------------------------
// The real yt-dlp against a local web server.

class ServedDownload : public ::testing::Test {
  protected:
    // One site folder and one local server serve every test of the suite; they are created once
    // here and deleted in TearDownTestSuite.
    static void SetUpTestSuite() {
        site_ = new TempDir();
        downloader_test::make_clip(site_->path() / "clip.mp4");
        write_file(site_->path() / "chat.vtt", downloader_test::kChatVtt);
        write_file(site_->path() / "page.html", downloader_test::video_page("clip.mp4"));
        downloader_test::make_clip(site_->path() / "other.mp4", 1.0);
        // two.html holds two video elements, clip.mp4 first, for the several-videos test.
        write_file(site_->path() / "two.html",
                   "<!DOCTYPE html>\n<html><head><title>two</title></head><body>\n"
                   "<video controls><source src=\"clip.mp4\" type=\"video/mp4\"></video>\n"
                   "<video controls><source src=\"other.mp4\" type=\"video/mp4\"></video>\n"
                   "</body></html>\n");
        // A file of 3000 identical bytes that is no media at all.
        write_file(site_->path() / "garbage.mp4", std::string(3000, '\x5a'));
        server_ = new downloader_test::LocalServer(site_->path());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete site_;
        server_ = nullptr;
        site_ = nullptr;
    }

    static std::string url(const std::string& name) { return server_->url(name); }
    static fs::path served(const std::string& name) { return site_->path() / name; }

    // Each test gets its own working folder. work_ is declared before in_work_, so it exists when
    // in_work_ changes into it, and the downloads folder lands inside it.
    TempDir work_;
    ScopedChdir in_work_{work_.path()};

    static TempDir* site_;
    static downloader_test::LocalServer* server_;
};

TempDir* ServedDownload::site_ = nullptr;
downloader_test::LocalServer* ServedDownload::server_ = nullptr;

TEST_F(ServedDownload, PageGivesTheVideoAndItsChatTrack) {
    zazava::DownloadResult result;
    Captured io = capture_output([&] { result = download_video(url("page.html"), Config{}); });
    const auto& [video, chat] = result;

    // The default output folder is downloads under the working folder, and the chat track is
    // fetched with the video and named after it with .en.vtt.
    EXPECT_EQ(video, "downloads/page-1.mp4");
    EXPECT_EQ(read_file(video), read_file(served("clip.mp4")));
    EXPECT_EQ(chat, "downloads/page-1.en.vtt");
    ASSERT_TRUE(chat.has_value());
    EXPECT_EQ(read_file(*chat), downloader_test::kChatVtt);
    // yt-dlp's progress reaches standard output; nothing lands beside it.
    EXPECT_NE(io.out.find("[download]"), std::string::npos) << io.out;
    EXPECT_FALSE(fs::exists(zazava::kTempCookiesFile));
}

// A page with two videos: only the first is downloaded, and a line says so. A page with one
// video says nothing of the kind.
TEST_F(ServedDownload, APageWithSeveralVideosGivesTheFirst) {
    zazava::DownloadResult result;
    Captured io = capture_output([&] { result = download_video(url("two.html"), Config{}); });
    EXPECT_EQ(result.first, "downloads/two-1.mp4");
    EXPECT_EQ(read_file(result.first), read_file(served("clip.mp4")));
    EXPECT_FALSE(fs::exists("downloads/two-2.mp4"));
    EXPECT_NE(io.out.find("The page holds 2 videos; only the first was downloaded.\n"),
              std::string::npos)
        << io.out;

    io = capture_output([&] { download_video(url("page.html"), Config{}); });
    EXPECT_EQ(io.out.find("The page holds"), std::string::npos) << io.out;

    // Read over the network instead, the same page gives the same first video, and no file.
    fs::remove_all("downloads");
    // Resolving the source reads only metadata. It yields the address of the first video and no
    // separate audio, and creates no download folder.
    const zazava::RemoteSource remote = zazava::resolve_remote_source(url("two.html"), Config{});
    EXPECT_EQ(remote.video_url, url("clip.mp4"));
    EXPECT_FALSE(remote.separate_audio);
    EXPECT_FALSE(fs::exists("downloads"));
}

// A later run of the same address finds the earlier download and leaves it as it is.
TEST_F(ServedDownload, RepeatedDownloadKeepsTheEarlierFile) {
    // The second download must return the same pair and leave the file's modification time and
    // content unchanged, so the earlier file was found rather than fetched again.
    auto first = download_video(url("page.html"), Config{});
    const auto written = fs::last_write_time(first.first);
    const std::string content = read_file(first.first);
    auto second = download_video(url("page.html"), Config{});
    EXPECT_EQ(second, first);
    EXPECT_EQ(fs::last_write_time(second.first), written);
    EXPECT_EQ(read_file(second.first), content);
}

TEST_F(ServedDownload, DirectVideoAddressHasNoChat) {
    auto [video, chat] = download_video(url("clip.mp4"), Config{});
    // A direct address to a video file gives the file under its own name and no chat track.
    EXPECT_EQ(video, "downloads/clip.mp4");
    EXPECT_EQ(read_file(video), read_file(served("clip.mp4")));
    EXPECT_FALSE(chat.has_value());
}

// A direct video has a subtitle entry all the same (null), so files already lying beside it
// under the candidate names are found, in the order of the search.
TEST_F(ServedDownload, NullSubtitleEntryStillSearchesForChat) {
    // Both candidates are planted before the download; rechat.json is chosen even though en.vtt
    // also exists.
    fs::create_directory("downloads");
    write_file("downloads/clip.en.vtt", downloader_test::kChatVtt);
    write_file("downloads/clip.rechat.json", "{}\n");
    auto [video, chat] = download_video(url("clip.mp4"), Config{});
    EXPECT_EQ(chat, "downloads/clip.rechat.json");
}

TEST_F(ServedDownload, OutputFolderIsCreatedWithParentsAndTakenLiterally) {
    // "%" would be a template field to yt-dlp if it were passed on as is.
    const std::string folder = "media/dl 50%(id)s";
    // The folder path is passed as the third argument. Both of its levels are created, and the
    // space and the % survive into the returned names.
    auto [video, chat] = download_video(url("page.html"), Config{}, folder);
    EXPECT_EQ(video, folder + "/page-1.mp4");
    EXPECT_TRUE(fs::exists(folder + "/page-1.mp4"));
    EXPECT_EQ(chat, folder + "/page-1.en.vtt");
    EXPECT_TRUE(fs::exists(folder + "/page-1.en.vtt"));
}

// yt-dlp rewrites a cookie file it is handed; the user's cookies.txt must not change.
TEST_F(ServedDownload, CookieFilesSurviveARealDownload) {
    struct Case {
        std::optional<Json> token;
    };
    // Covers no token, an empty token and a real one. In every case cookies.txt is unchanged, no
    // temporary cookie file remains and the token is not printed.
    for (const Case& c : {Case{std::nullopt}, Case{Json("")}, Case{Json(kToken)}}) {
        SCOPED_TRACE(c.token ? c.token->dump() : "no token");
        TempDir dir;
        ScopedChdir in_dir(dir.path());
        write_file("cookies.txt", kUserCookies);
        Captured io =
            capture_output([&] { download_video(url("page.html"), config_with_token(c.token)); });
        EXPECT_TRUE(fs::exists("downloads/page-1.mp4"));
        EXPECT_EQ(read_file("cookies.txt"), kUserCookies);
        EXPECT_FALSE(fs::exists(zazava::kTempCookiesFile));
        EXPECT_EQ(io.out.find(kToken), std::string::npos);
        EXPECT_EQ(io.err.find(kToken), std::string::npos);
    }
}

// A server that sends something that is no media: yt-dlp stores it as it is, and the file is
// handed on (the audio analysis then reports it).
TEST_F(ServedDownload, GarbageFileIsStoredAsSent) {
    auto [video, chat] = download_video(url("garbage.mp4"), Config{});
    EXPECT_EQ(read_file(video), read_file(served("garbage.mp4")));
    EXPECT_FALSE(chat.has_value());
}

TEST_F(ServedDownload, FailedAddressesEndTheRunWithTheDownloadersError) {
    struct Case {
        std::string address;
        std::string expected;
    };
    // An address on the port free_port returns, where the connection is expected to be refused.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(downloader_test::free_port()) + "/page.html";
    const std::vector<Case> cases = {
        {url("missing.html"), "HTTP Error 404"},
        {refused, "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        TempDir dir;
        ScopedChdir in_dir(dir.path());
        write_file("cookies.txt", kUserCookies);
        fs::create_directory("downloads");
        write_file("downloads/earlier.mp4", "an earlier download");
        Config config = config_with_token(Json(kToken));

        std::vector<std::string> lines;
        // The pipeline does not throw here: a failed download ends the run after three reported
        // lines, the last one quoting the downloader's error.
        Captured io = capture_output([&] { lines = run_driver(c.address, config); });

        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Processing Source: " + c.address);
        EXPECT_EQ(lines[1], "Step 1: Downloading from Twitch...");
        // rfind from position 0 tests that the line starts with the prefix.
        EXPECT_EQ(lines[2].rfind("[ERROR] Download failed or stopped: yt-dlp: ", 0), 0u)
            << lines[2];
        EXPECT_NE(lines[2].find(c.expected), std::string::npos) << lines[2];
        EXPECT_EQ(lines[2].find(kToken), std::string::npos);
        EXPECT_EQ(io.out.find(kToken), std::string::npos);
        EXPECT_FALSE(fs::exists(zazava::kTempCookiesFile));
        EXPECT_EQ(read_file("cookies.txt"), kUserCookies);
        // The earlier download in the output folder is left as it was.
        EXPECT_EQ(read_file("downloads/earlier.mp4"), "an earlier download");
    }
}

// ---------------------------------------------------------------------------------------------
// A stand-in downloader: records what it was given, then plays the plan in standin_plan.json.

const char* kStandIn = R"PY(#!/usr/bin/python3
import json, os, stat, sys, time
args = sys.argv[1:]
plan = json.load(open('standin_plan.json')) if os.path.exists('standin_plan.json') else {}
rec = {'argv': args, 'pid': os.getpid()}
if '--cookies' in args:
    path = args[args.index('--cookies') + 1]
    rec['cookie_path'] = path
    rec['cookie_content'] = open(path, newline='').read()
    rec['cookie_mode'] = stat.S_IMODE(os.stat(path).st_mode)
    rec['cookie_target'] = os.readlink(path)
    with open(path, 'w') as f:
        f.write('# Netscape HTTP Cookie File\n# This file is generated by yt-dlp.\n')
try:
    st = os.lstat('temp_cookies.txt')
    rec['temp_mode'] = stat.S_IMODE(st.st_mode)
    rec['temp_is_file'] = stat.S_ISREG(st.st_mode)
except FileNotFoundError:
    rec['temp_mode'] = None
info = args[args.index('--print-to-file') + 2]
rec['info_path'] = info
rec['info_target'] = os.readlink(info)
with open('standin_record.json', 'w') as f:
    json.dump(rec, f)
for name, content in plan.get('files', {}).items():
    os.makedirs(os.path.dirname(name) or '.', exist_ok=True)
    with open(name, 'w') as f:
        f.write(content)
for line in plan.get('stdout', []):
    print(line, flush=True)
sys.stderr.write(plan.get('stderr', ''))
sys.stderr.flush()
if plan.get('sleep'):
    time.sleep(plan['sleep'])
if plan.get('kill'):
    os.kill(os.getpid(), plan['kill'])
if plan.get('info') is not None:
    with open(info, 'a') as f:
        for line in plan['info']:
            f.write(line + '\n')
sys.exit(plan.get('exit', 0))
)PY";

// The metadata line of a finished item, with or without the subtitle entry.
std::string meta_line(const std::string& filepath, const std::optional<Json>& subtitles) {
    // requested_subtitles is added only when subtitles holds a value. std::nullopt means no entry
    // at all, while Json(nullptr) writes an entry whose value is null; the chat search treats
    // these differently.
    Json meta = {{"id", "x"}, {"requested_downloads", Json::array({{{"filepath", filepath}}})}};
    if (subtitles) meta["requested_subtitles"] = *subtitles;
    return meta.dump();
}

class StandInDownload : public ::testing::Test {
  protected:
    // The script goes into its own tools_ folder and is made executable by its owner, so the
    // working folder holds only what the plan and the download put there.
    StandInDownload() {
        program_ = (tools_ / "fake-yt-dlp").string();
        write_file(program_, kStandIn);
        fs::permissions(program_, fs::perms::owner_all);
    }

    // The plan is written to the current working folder, where the script opens it by a relative
    // name when download_video starts it.
    void plan(const Json& p) { write_file("standin_plan.json", p.dump()); }
    // A plan that downloads downloads/x.mp4 with a null subtitle entry.
    void plan_success(Json extra = Json::object()) {
        Json p = {{"files", {{"downloads/x.mp4", "video"}}},
                  {"info", {meta_line("downloads/x.mp4", Json(nullptr))}}};
        for (auto& [k, v] : extra.items()) p[k] = v;
        plan(p);
    }
    // The script writes this record before it plays any part of the plan, so the record exists
    // whenever the program was started.
    Json record() const { return Json::parse(read_file("standin_record.json")); }

    zazava::DownloadResult download(const Config& config = Config{},
                                    const std::string& url = "https://www.twitch.tv/videos/1") {
        // Passing program_ as the fourth argument runs the script in place of yt-dlp.
        return download_video(url, config, "downloads", program_);
    }

    TempDir tools_;
    TempDir work_;
    ScopedChdir in_work_{work_.path()};
    std::string program_;
};

TEST_F(StandInDownload, ArgumentsIgnoreUserConfigAndEndWithTheAddressAfterDoubleDash) {
    // The checks run once without a token and once with one, so the argument rules hold whether or
    // not a cookie file is handed over.
    for (const std::optional<Json>& t : {std::optional<Json>(), std::optional<Json>(kToken)}) {
        const Config c = config_with_token(t);
        plan_success();
        // If this address were taken as an option, the downloader would run touch and create the
        // file pwned.
        const std::string url = "--exec=touch pwned";  // an input that looks like an option
        Captured io = capture_output([&] { download(c, url); });
        Json rec = record();
        const auto argv = rec["argv"].get<std::vector<std::string>>();
        auto has = [&](const std::string& a) {
            return std::find(argv.begin(), argv.end(), a) != argv.end();
        };
        // The user's yt-dlp configuration could add options of its own (a different output
        // pattern, an --exec): it is never read.
        EXPECT_TRUE(has("--ignore-config"));
        // A page that holds several videos gives one.
        EXPECT_TRUE(has("--no-playlist"));
        // Everything after "--" is an address, and the address is the only thing there.
        ASSERT_GE(argv.size(), 2u);
        EXPECT_EQ(argv[argv.size() - 2], "--");
        EXPECT_EQ(argv.back(), url);
        EXPECT_EQ(std::count(argv.begin(), argv.end(), "--"), 1);
        // A secret never appears on a command line, which every user of the machine can read.
        for (const std::string& a : argv) EXPECT_EQ(a.find(kToken), std::string::npos) << a;
        // The metadata goes to a file that has no name on disk.
        const std::string info = rec["info_path"];
        EXPECT_TRUE(has(info));
        // The metadata file is reached through a /dev/fd/ path whose link target begins with
        // /memfd:, an anonymous in-memory file.
        EXPECT_EQ(info.rfind("/dev/fd/", 0), 0u) << info;
        EXPECT_EQ(rec["info_target"].get<std::string>().rfind("/memfd:", 0), 0u)
            << rec["info_target"];
        EXPECT_FALSE(fs::exists("pwned"));
        // Nothing is printed when the plan prints nothing.
        EXPECT_EQ(io.out, "");
    }
}

TEST_F(StandInDownload, ProgressLinesPassThroughAndNothingElseIsPrinted) {
    // Lines on the downloader's standard output pass through unchanged. Its standard error is not
    // echoed, so the WARNING line is absent.
    plan_success({{"stdout", {"[download]  10.0% of 1MiB", "[download] 100% of 1MiB"}},
                  {"stderr", "WARNING: noise\n"}});
    Captured io = capture_output([&] { download(); });
    EXPECT_EQ(io.out, "[download]  10.0% of 1MiB\n[download] 100% of 1MiB\n");
    EXPECT_EQ(io.err, "");
}

TEST_F(StandInDownload, CookieChoice) {
    enum class Uses { none, token, user };
    struct Case {
        const char* name;
        std::optional<Json> token;
        bool user_cookies;
        bool leftover_temp;
        Uses uses;
    };
    // A non-empty string token wins and is used with its spaces as they are. An empty, null or
    // absent token falls back to cookies.txt when present and otherwise hands over no cookies. A
    // leftover temp_cookies.txt is never read, and it is gone afterwards.
    const std::vector<Case> cases = {
        {"token over cookies.txt", Json(kToken), true, false, Uses::token},
        {"token kept with its spaces", Json("  spaced token "), false, false, Uses::token},
        {"token replaces a leftover", Json(kToken), false, true, Uses::token},
        {"empty token, cookies.txt", Json(""), true, false, Uses::user},
        {"no key, cookies.txt", std::nullopt, true, false, Uses::user},
        {"null token, cookies.txt", Json(nullptr), true, false, Uses::user},
        {"no key, nothing", std::nullopt, false, false, Uses::none},
        {"empty token, leftover only", Json(""), false, true, Uses::none},
        {"no key, leftover and cookies.txt", std::nullopt, true, true, Uses::user},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedChdir in_dir(dir.path());
        plan_success();
        if (c.user_cookies) write_file("cookies.txt", kUserCookies);
        if (c.leftover_temp) write_file("temp_cookies.txt", "# left by an earlier run\n");

        Captured io = capture_output([&] { download(config_with_token(c.token)); });
        Json rec = record();
        auto argv = rec["argv"].get<std::vector<std::string>>();

        switch (c.uses) {
            case Uses::none:
                EXPECT_FALSE(rec.contains("cookie_path"));
                break;
            case Uses::token:
                ASSERT_TRUE(rec.contains("cookie_path"));
                EXPECT_EQ(rec["cookie_content"],
                          zazava::twitch_cookie_file(c.token->get<std::string>()));
                // While a token is in use, temp_cookies.txt exists as a regular file with mode
                // 0600, replacing any leftover of that name.
                EXPECT_EQ(rec["temp_mode"], 0600);
                EXPECT_EQ(rec["temp_is_file"], true);
                break;
            case Uses::user:
                ASSERT_TRUE(rec.contains("cookie_path"));
                EXPECT_EQ(rec["cookie_content"], kUserCookies);
                break;
        }
        if (rec.contains("cookie_path")) {
            // A private copy with no name on disk, never a file of the working directory.
            EXPECT_EQ(rec["cookie_path"].get<std::string>().rfind("/dev/fd/", 0), 0u)
                << rec["cookie_path"];
            EXPECT_EQ(rec["cookie_target"].get<std::string>().rfind("/memfd:", 0), 0u)
                << rec["cookie_target"];
            EXPECT_EQ(rec["cookie_mode"], 0600);
        }
        // Only a non-empty string token is searched for, since an empty string is found in every
        // text.
        if (c.token && c.token->is_string() && !c.token->get<std::string>().empty()) {
            for (const auto& a : argv)
                EXPECT_EQ(a.find(c.token->get<std::string>()), std::string::npos);
            EXPECT_EQ(io.out.find(c.token->get<std::string>()), std::string::npos);
        }
        // symlink_status checks the name itself, so even a dangling link of that name would count
        // as left over.
        EXPECT_FALSE(fs::exists(fs::symlink_status("temp_cookies.txt")));
        if (c.user_cookies) {
            // The script overwrote the file it was handed, yet cookies.txt is unchanged because
            // that file was a copy.
            EXPECT_EQ(read_file("cookies.txt"), kUserCookies);
        }
    }
}

TEST(TwitchCookieFile, IsTheTwoLineNetscapeFile) {
    // The text is a header line and one tab-separated cookie line for .twitch.tv named auth-token,
    // with the token as its value and its spaces kept.
    EXPECT_EQ(zazava::twitch_cookie_file(" a b "),
              "# Netscape HTTP Cookie File\n"
              ".twitch.tv\tTRUE\t/\tTRUE\t2147483647\tauth-token\t a b \n");
}

TEST_F(StandInDownload, TempCookieLinkIsReplacedNotFollowed) {
    plan_success();
    write_file("victim.txt", "must stay");
    // temp_cookies.txt starts as a link to victim.txt. The token must go into a new regular file
    // rather than through the link, and the name is gone after the run.
    fs::create_symlink("victim.txt", "temp_cookies.txt");
    download(config_with_token(Json(kToken)));
    Json rec = record();
    EXPECT_EQ(rec["temp_is_file"], true);
    EXPECT_EQ(rec["cookie_content"], zazava::twitch_cookie_file(kToken));
    EXPECT_EQ(read_file("victim.txt"), "must stay");
    EXPECT_FALSE(fs::exists(fs::symlink_status("temp_cookies.txt")));
}

TEST_F(StandInDownload, TokenThatWouldBreakTheCookieLineIsRefused) {
    plan_success();
    // A newline, carriage return or tab in the token would split or shift the cookie line. Each is
    // refused before the program runs, so no record exists and no temporary cookie file remains.
    for (const std::string token : {"abc\n.evil.example\tTRUE", "abc\rdef", "tab\there"}) {
        SCOPED_TRACE(Json(token).dump());
        try {
            download(config_with_token(Json(token)));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // The message names the key but never quotes the token.
            EXPECT_EQ(std::string(e.what()).find(token), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("twitch_auth_token"), std::string::npos);
        }
        EXPECT_FALSE(fs::exists("standin_record.json"));
        EXPECT_FALSE(fs::exists(fs::symlink_status("temp_cookies.txt")));
    }
}

TEST_F(StandInDownload, ChatSearchFollowsTheSubtitleEntryAndTheOrderOfNames) {
    struct Case {
        const char* name;
        std::optional<Json> subtitles;
        std::vector<std::string> present;  // suffixes written beside downloads/x
        std::optional<std::string> chosen;
    };
    // With no subtitle entry, no search is made even if files exist. With a null or empty entry,
    // names are tried in a fixed order: .chat.json first, .rechat.json and .json ahead of .en.vtt.
    // Names outside that list are ignored.
    const std::vector<Case> cases = {
        {"no entry: no search", std::nullopt, {".en.vtt", ".chat.json"}, std::nullopt},
        {"null entry searches", Json(nullptr), {".en.vtt"}, ".en.vtt"},
        {"empty entry searches", Json::object(), {".json", ".en.vtt"}, ".json"},
        {"rechat before vtt", Json(nullptr), {".rechat.json", ".en.vtt"}, ".rechat.json"},
        {"chat.json first",
         Json::object(),
         {".en.vtt", ".json", ".rechat.json", ".chat.json"},
         ".chat.json"},
        {"nothing there", Json(nullptr), {}, std::nullopt},
        {"other names ignored", Json(nullptr), {".fr.vtt", ".live_chat.json"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedChdir in_dir(dir.path());
        Json files = {{"downloads/x.mp4", "video"}};
        // Each listed suffix becomes a file beside downloads/x.mp4.
        for (const auto& s : c.present) files["downloads/x" + s] = "chat";
        plan({{"files", files}, {"info", {meta_line("downloads/x.mp4", c.subtitles)}}});
        auto [video, chat] = download();
        EXPECT_EQ(video, "downloads/x.mp4");
        EXPECT_EQ(chat,
                  c.chosen ? std::optional<std::string>("downloads/x" + *c.chosen) : std::nullopt);
    }
}

TEST_F(StandInDownload, LastMetadataLineNamesTheFile) {
    // The metadata holds two item lines, with blank lines between and after them. The last
    // non-blank line names the file, so merged.mp4 wins over old.mp4.
    plan({{"files", {{"downloads/old.mp4", "a"}, {"downloads/merged.mp4", "b"}}},
          {"info",
           {meta_line("downloads/old.mp4", std::nullopt), "",
            meta_line("downloads/merged.mp4", std::nullopt), "  "}}});
    EXPECT_EQ(download().first, "downloads/merged.mp4");
}

// yt-dlp reports absolute paths; a file in the folder is named as the pattern names it.
TEST_F(StandInDownload, ReportedPathIsGivenInThePatternsForm) {
    TempDir elsewhere;
    const std::string outside = (elsewhere.path() / "y.mp4").string();
    write_file(outside, "video");
    struct Case {
        std::string reported;
        std::string expected;
    };
    // An absolute path inside the working folder comes back relative, a relative one stays as it
    // is, and an absolute path outside stays absolute.
    const std::vector<Case> cases = {
        {(fs::current_path() / "downloads/x.mp4").string(), "downloads/x.mp4"},
        {"downloads/x.mp4", "downloads/x.mp4"},
        {outside, outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        plan({{"files", {{"downloads/x.mp4", "video"}, {"downloads/x.en.vtt", "chat"}}},
              {"info", {meta_line(c.reported, Json(nullptr))}}});
        auto [video, chat] = download();
        EXPECT_EQ(video, c.expected);
    }
}

TEST_F(StandInDownload, FailuresCarryAClearMessageAndLeaveTheUsersFilesAlone) {
    struct Case {
        const char* name;
        Json plan;
        std::string expected;
    };
    // From standard error, only the text after "ERROR: " on the error line is quoted, prefixed
    // with "yt-dlp: ". Without an error line, the exit status or signal is named. Unreadable
    // metadata is described, not quoted, so a cut line holding the cookie stays out. A token
    // inside the error line is masked with asterisks.
    const std::vector<Case> cases = {
        {"no metadata: yt-dlp's error line",
         {{"stderr",
           "WARNING: slow\nERROR: [twitch:vod] 1: This video is only available to "
           "subscribers\nsome trailing note\n"},
          {"exit", 1}},
         "yt-dlp: [twitch:vod] 1: This video is only available to subscribers"},
        {"empty metadata file",
         {{"info", Json::array()}, {"stderr", "ERROR: gone\n"}, {"exit", 1}},
         "yt-dlp: gone"},
        {"exits early without a word", {{"exit", 3}}, "exited with status 3"},
        {"killed", {{"kill", 9}}, "ended by signal 9"},
        {"garbage metadata", {{"info", {"this is not json"}}}, "metadata that cannot be read"},
        {"cut metadata holding the cookie",
         {{"info", {"{\"http_headers\": {\"Cookie\": \"auth-token=" + kToken + "\" x"}}},
         "metadata that cannot be read"},
        {"metadata not an object", {{"info", {"[1, 2]"}}}, "not an object"},
        {"no file in the metadata", {{"info", {"{\"id\": \"x\"}"}}}, "no downloaded file"},
        {"file not on disk",
         {{"info", {meta_line("downloads/absent.mp4", Json(nullptr))}}},
         "'downloads/absent.mp4', which does not exist"},
        {"error line quoting the token",
         {{"stderr", "ERROR: bad cookie auth-token=" + kToken + "\n"}, {"exit", 1}},
         "yt-dlp: bad cookie auth-token=*****"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedChdir in_dir(dir.path());
        // The config always carries the token, so every message is checked for it as well as for
        // the expected text.
        plan(c.plan);
        write_file("cookies.txt", kUserCookies);
        fs::create_directory("downloads");
        write_file("downloads/earlier.mp4", "an earlier download");
        try {
            capture_output([&] { download(config_with_token(Json(kToken))); });
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.expected), std::string::npos) << what;
            EXPECT_EQ(what.find(kToken), std::string::npos) << what;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status("temp_cookies.txt")));
        EXPECT_EQ(read_file("cookies.txt"), kUserCookies);
        EXPECT_EQ(read_file("downloads/earlier.mp4"), "an earlier download");
        // The metadata was handed over in a file with no name on disk.
        EXPECT_EQ(record()["info_target"].get<std::string>().rfind("/memfd:", 0), 0u);
    }
}

TEST_F(StandInDownload, MissingDownloaderIsReportedWithTheWayToInstallIt) {
    // A missing absolute path and a bare name not found on the search path are both reported as
    // not installed, with the install command.
    for (const std::string program : {"/nonexistent/yt-dlp", "zazava-no-such-downloader"}) {
        SCOPED_TRACE(program);
        // A leftover temporary cookie file is planted each time; it must be gone even though the
        // program never started.
        write_file("temp_cookies.txt", "# left by an earlier run\n");
        zazava::Stages stages = zazava::default_stages();
        // The pipeline's download stage is replaced so it runs the named program instead of
        // yt-dlp.
        stages.download_video = [&](const std::string& url, const Config& config) {
            return download_video(url, config, "downloads", program);
        };
        auto lines =
            run_driver("https://www.twitch.tv/videos/1", config_with_token(Json(kToken)), stages);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2], "[ERROR] Download failed or stopped: the downloader " + program +
                                " is not installed; install it with \"sudo apt-get install "
                                "yt-dlp\"");
        EXPECT_FALSE(fs::exists(fs::symlink_status("temp_cookies.txt")));
    }
}

// Ctrl+C on the command line: the downloader is ended and reaped, the private files go, and
// the interrupt goes on to the entry point.
TEST_F(StandInDownload, InterruptEndsTheDownloaderAndCleansUp) {
    // The script sleeps 60 seconds after writing its record, so the call can return within the 10
    // seconds checked below only if the downloader is ended.
    plan_success({{"sleep", 60}});
    write_file("cookies.txt", kUserCookies);
    // The interrupt flag is process-wide. Clearing it on scope exit keeps later tests from seeing
    // it set, even after a failed assertion.
    struct ResetInterrupt {
        ~ResetInterrupt() { zazava::set_interrupt_requested(false); }
    } reset;
    std::atomic<bool> done{false};
    // Waits up to 200 times 25 ms, that is 5 seconds, for the record, then 100 ms more. It sets
    // the flag only if download has not already returned.
    std::thread presser([&] {
        // Press Ctrl+C once the stand-in is running.
        for (int i = 0; i < 200 && !fs::exists(work_.path() / "standin_record.json"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) zazava::set_interrupt_requested(true);
    });
    auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    try {
        download(config_with_token(Json(kToken)));
    } catch (const zazava::Interrupted&) {
        interrupted = true;
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    done = true;
    presser.join();
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(interrupted);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    Json rec = record();
    // The recorded pid must be neither running nor a zombie, so the downloader was ended and
    // reaped.
    EXPECT_FALSE(alive(rec["pid"].get<pid_t>()));
    EXPECT_FALSE(fs::exists(fs::symlink_status("temp_cookies.txt")));
    EXPECT_EQ(read_file("cookies.txt"), kUserCookies);
}

// Folders that earlier versions kept the cookie copy in, left by a killed run, go with the next
// download; one that a live process still names, or a link of that name, stays.
TEST_F(StandInDownload, StaleCookieFoldersOfEarlierRunsAreSwept) {
    TempDir tmp;
    // TMPDIR points at a fresh folder for this test, and Restore puts the old value back, or
    // removes the variable, when the test ends.
    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", tmp.str().c_str(), 1);
    struct Restore {
        bool had;
        std::string value;
        ~Restore() {
            if (had)
                ::setenv("TMPDIR", value.c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
    } restore{old_tmpdir != nullptr, saved};

    // stale and live carry the prefix zazava-download- and hold a token cookie file; elsewhere
    // lacks the prefix and must never be touched.
    const fs::path stale = tmp.path() / "zazava-download-Ab12Cd";
    const fs::path live = tmp.path() / "zazava-download-Ef34Gh";
    const fs::path elsewhere = tmp.path() / "elsewhere";
    for (const auto& dir : {stale, live, elsewhere}) {
        fs::create_directory(dir);
        write_file(dir / "cookies.txt", zazava::twitch_cookie_file(kToken));
    }
    // A link and a regular file also carry the prefix; neither is a real folder, and both must
    // survive.
    fs::create_directory_symlink(elsewhere, tmp.path() / "zazava-download-link");
    write_file(tmp.path() / "zazava-download-file", "not a folder");
    // A process that names a path inside `live`, as a running download of an earlier version
    // names its cookie copy.
    zazava::ChildProcess owner({"sh", "-c", "sleep 30", (live / "cookies.txt").string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    plan_success();
    download(config_with_token(Json(kToken)));
    // Only the prefixed folder that no process names is removed.
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live / "cookies.txt"));
    EXPECT_TRUE(fs::exists(elsewhere / "cookies.txt"));
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "zazava-download-link"));
    EXPECT_TRUE(fs::exists(tmp.path() / "zazava-download-file"));
}

TEST_F(StandInDownload, FolderThatCannotBeCreatedIsAFileSystemError) {
    // blocker is a regular file, so blocker/downloads cannot be created. The error is a
    // filesystem_error naming the path, raised before the program starts or a cookie file is
    // written.
    write_file("blocker", "a file");
    try {
        download_video("https://www.twitch.tv/videos/1", config_with_token(Json(kToken)),
                       "blocker/downloads", program_);
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("blocker"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists("standin_record.json"));
    EXPECT_FALSE(fs::exists(fs::symlink_status("temp_cookies.txt")));
}

// What the metadata of an item decides for reading it over the network: the renditions, or a
// refusal that sends the run to the whole download.
TEST(ResolveRemoteSource, MetadataDecidesWhatIsReadOverTheNetwork) {
    TempDir dir;
    ScopedChdir in_dir(dir.path());
    const std::string program = (dir.path() / "fake-yt-dlp").string();
    // The program prints meta.json as it stands, whatever arguments it is given.
    write_file(program, "#!/usr/bin/python3\nprint(open('meta.json').read())\n");
    fs::permissions(program, fs::perms::owner_all);

    // The video format's address equals the top-level url. Of the two audio-only formats, at abr
    // 64 and 160, the one at 160 is expected as audio_url.
    const Json vod = {{"id", "v1"},
                      {"url", "http://127.0.0.1:1/video.m3u8"},
                      {"protocol", "m3u8_native"},
                      {"formats",
                       {{{"url", "http://127.0.0.1:1/low.m3u8"},
                         {"protocol", "m3u8_native"},
                         {"vcodec", "none"},
                         {"acodec", "mp4a.40.2"},
                         {"abr", 64}},
                        {{"url", "http://127.0.0.1:1/audio.m3u8"},
                         {"protocol", "m3u8_native"},
                         {"vcodec", "none"},
                         {"acodec", "mp4a.40.2"},
                         {"abr", 160}},
                        {{"url", "http://127.0.0.1:1/video.m3u8"},
                         {"protocol", "m3u8_native"},
                         {"vcodec", "avc1.64002A"},
                         {"acodec", "mp4a.40.2"}}}}};
    // Returns a copy of vod with the given keys added or replaced.
    auto with = [&](const Json& extra) {
        Json meta = vod;
        for (const auto& [key, value] : extra.items()) meta[key] = value;
        return meta;
    };
    // A live or upcoming broadcast, a DASH protocol and a requested_formats entry, even an empty
    // one, each raise NotStreamable. is_live false, or null, does not.
    const struct {
        const char* name;
        Json meta;
        const char* refusal;  // a part of NotStreamable's text; none: read over the network
    } cases[] = {
        {"a VOD", vod, nullptr},
        {"a past broadcast", with({{"is_live", false}, {"live_status", "was_live"}}), nullptr},
        {"no live flag", with({{"is_live", nullptr}}), nullptr},
        {"on air", with({{"is_live", true}, {"live_status", "is_live"}}), "live"},
        {"not started", with({{"live_status", "is_upcoming"}}), "live"},
        {"DASH", with({{"protocol", "http_dash_segments"}}), "protocol 'http_dash_segments'"},
        {"to be merged", with({{"requested_formats", Json::array()}}), "merged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("meta.json", c.meta.dump());
        try {
            const zazava::RemoteSource remote =
                zazava::resolve_remote_source("https://www.twitch.tv/videos/1", Config{}, program);
            // Reaching here means no refusal, which only the cases without refusal text expect.
            EXPECT_EQ(c.refusal, nullptr);
            EXPECT_EQ(remote.video_url, "http://127.0.0.1:1/video.m3u8");
            EXPECT_EQ(remote.audio_url, "http://127.0.0.1:1/audio.m3u8");
            EXPECT_TRUE(remote.separate_audio);
        } catch (const zazava::NotStreamable& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

}  // namespace
