// The Twitch chat replay fetch against a fake GraphQL service on 127.0.0.1: paging by offset with
// overlapping pages, the faults that end it with one warning, the token sent only when the VOD
// needs it, Ctrl+C and STOP, and the driver's use of it after a download without chat.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chat_analyzer.h"
#include "core/chat_replay.h"
#include "core/interrupt.h"
#include "core/pipeline.h"
#include "support/fake_http_server.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::lines_of;
using test_support::read_file;
using test_support::ScopedChdir;
using test_support::TempDir;
using zazava::Config;
using zazava::Json;

namespace {

// The fake server compares the authorization header with "OAuth " followed by this value, and the
// log is searched for it to show that it never appears.
const std::string kToken = "oauth-5e1d0c2b9a";

// One chat message as the fake service holds it, placed at a whole second into the VOD.
struct Comment {
    std::string id;
    int offset_s;
    std::string login;
    std::string text;
};

// A chat whose seconds 4 and 9 hold several messages, so that pages of four end and begin
// inside a second (second 4 fills a whole page).
std::vector<Comment> sample_chat() {
    std::vector<Comment> chat;
    // Twenty offsets in ascending order; page_at relies on that order to find where a page starts.
    int offsets[] = {0, 1, 1, 2, 4, 4, 4, 4, 6, 7, 9, 9, 9, 12, 15, 15, 20, 21, 25, 25};
    int n = 0;
    for (int at : offsets) {
        ++n;
        // Logins cycle through viewer1, viewer2 and viewer0. The text holds quotes and a non-ASCII
        // letter, so the written file must escape the quotes and keep the letter.
        chat.push_back({"c" + std::to_string(n), at, "viewer" + std::to_string(n % 3),
                        "msg " + std::to_string(n) + " \"quoted\" é"});
    }
    return chat;
}

// Builds the node of one comment edge in the service's shape. The fetch must turn id into "_id",
// login into the commenter's name and display name, and the fragment text into the message body.
Json node_of(const Comment& c) {
    return {{"id", c.id},
            {"commenter", {{"id", "u" + c.login}, {"login", c.login}, {"displayName", c.login}}},
            {"contentOffsetSeconds", c.offset_s},
            {"createdAt", "2026-01-01T00:00:00Z"},
            {"message",
             {{"fragments", Json::array({{{"emote", nullptr}, {"text", c.text}}})},
              {"userBadges", Json::array()}}}};
}

// The page the real service gives for an offset: the first `page_size` messages at or after
// it, in order.
std::string page_at(const std::vector<Comment>& chat, long long offset, std::size_t page_size) {
    Json edges = Json::array();
    std::size_t i = 0;
    while (i < chat.size() && chat[i].offset_s < offset) ++i;
    std::size_t first = i;
    for (; i < chat.size() && i - first < page_size; ++i)
        edges.push_back({{"cursor", "cur" + chat[i].id}, {"node", node_of(chat[i])}});
    Json comments = {{"edges", edges},
                     {"pageInfo", {{"hasNextPage", i < chat.size()}, {"hasPreviousPage", true}}}};
    Json answer = {{"data", {{"video", {{"id", "77"}, {"comments", comments}}}}}};
    // Wrapped in a one-element array, the form an answer to a batched request takes.
    return Json::array({answer}).dump();
}

long long requested_offset(const FakeRequest& r) {
    // The request body is a batch; the offset in its first operation chooses the page the fake
    // returns.
    return Json::parse(r.body)[0]["variables"]["contentOffsetSeconds"].get<long long>();
}

std::string integrity_error() {
    // An answer with an errors list and null comments, which is what the service sends when it
    // refuses the query.
    return R"([{"errors":[{"message":"failed integrity check","path":["video","comments"]}],)"
           R"("data":{"video":{"id":"77","comments":null}}}])";
}

// What the fake saw, for the checks on headers and bodies.
struct Seen {
    // Guards the list, since the handler may be called on the fake server's own thread while the
    // test thread reads the list.
    std::mutex mutex;
    std::vector<FakeRequest> requests;
    void add(const FakeRequest& r) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(r);
    }
};

struct ResetInterrupt {
    // Clears the process-wide interrupt flag when it leaves scope, even if an assertion ends the
    // test early, so later fetches are not interrupted.
    ~ResetInterrupt() { zazava::set_interrupt_requested(false); }
};

// A token is set only when one is given, so the default config has chat analysis on and no token.
Config chat_on(std::optional<std::string> token = std::nullopt) {
    Config c;
    c.set("use_chat_analysis", true);
    if (token) c.set("twitch_auth_token", *token);
    return c;
}

class ChatReplay : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedChdir cd{dir.path()};
    std::vector<std::string> log;
    // Read by the stop callback handed to each fetch; setting it makes the fetch stop.
    std::atomic<bool> stop{false};

    // The fetch writes its file beside "downloads/77.mp4", so this folder has to exist.
    ChatReplay() { fs::create_directories("downloads"); }

    zazava::ChatFetchOptions options(const std::string& endpoint) {
        zazava::ChatFetchOptions o;
        o.endpoint = endpoint;
        o.vod_length_s = 30;
        // Short pauses between retries keep the retry and failure cases quick.
        o.http.backoff_initial_ms = 10;
        o.http.backoff_max_ms = 50;
        o.http.connect_timeout_ms = 2000;
        return o;
    }

    std::optional<std::string> fetch(const zazava::ChatFetchOptions& o,
                                     const Config& config = chat_on(),
                                     const std::string& url = "https://www.twitch.tv/videos/77") {
        // The log callback appends to log and the stop callback reads stop. The default address is
        // that of VOD 77.
        return zazava::fetch_chat_replay(
            url, "downloads/77.mp4", config, [&](const std::string& l) { log.push_back(l); },
            [&] { return stop.load(); }, o);
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> w;
        for (const auto& l : log)
            if (l.rfind("[WARN] ", 0) == 0) w.push_back(l);
        return w;
    }
};

// Accepted: twitch.tv or one of its subdomains, in any case, with or without a scheme, with an
// optional "v" before the digits and a query, fragment or trailing slash after them. Rejected:
// channel and clip pages, an empty or non-numeric id, look-alike hosts, and twitch.tv appearing
// only inside a query or a local path.
TEST(TwitchVodId, AcceptsVodAddressesAndNothingElse) {
    struct Case {
        const char* url;
        std::optional<std::string> id;
    } cases[] = {
        {"https://www.twitch.tv/videos/2311425848", "2311425848"},
        {"https://twitch.tv/videos/1", "1"},
        {"http://m.twitch.tv/videos/42?t=1h2m3s", "42"},
        {"https://go.twitch.tv/videos/42/", "42"},
        {"www.twitch.tv/videos/42#chat", "42"},
        {"twitch.tv/videos/v42", "42"},
        {"https://WWW.Twitch.TV/videos/42", "42"},
        {"https://www.twitch.tv/somechannel", std::nullopt},
        {"https://www.twitch.tv/somechannel/clip/FunnyClip", std::nullopt},
        {"https://clips.twitch.tv/FunnyClip", std::nullopt},
        {"https://www.twitch.tv/videos/", std::nullopt},
        {"https://www.twitch.tv/videos/12ab", std::nullopt},
        {"https://eviltwitch.tv/videos/42", std::nullopt},
        {"https://www.twitch.tv.example.com/videos/42", std::nullopt},
        {"https://example.com/?u=twitch.tv/videos/42", std::nullopt},
        {"/home/me/twitch.tv/videos/42", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(zazava::twitch_vod_id(c.url), c.id) << c.url;
}

// Pages of four that end inside a busy second: each message lands in the file once, in order,
// and the chat reader takes the file.
TEST_F(ChatReplay, OverlappingPagesGiveEachMessageOnce) {
    const auto chat = sample_chat();
    Seen seen;
    // Every request gets the page of four messages at the offset it asked for.
    FakeHttpServer server([&](const FakeRequest& r) {
        seen.add(r);
        return FakeResponse{200, page_at(chat, requested_offset(r), 4)};
    });

    auto path = fetch(options(server.url()));
    // The file name is the video's stem with ".chat.json" added, in the same folder as the video.
    ASSERT_EQ(path, "downloads/77.chat.json");
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(log.back(), "Chat replay: 20 messages written to downloads/77.chat.json");

    auto lines = lines_of(read_file(*path));
    ASSERT_EQ(lines.size(), chat.size());
    for (std::size_t i = 0; i < chat.size(); ++i) {
        Json line = Json::parse(lines[i]);
        EXPECT_EQ(line["_id"], chat[i].id);
        EXPECT_EQ(line["content_offset_seconds"], chat[i].offset_s);
        EXPECT_EQ(line["commenter"]["name"], chat[i].login);
        EXPECT_EQ(line["commenter"]["display_name"], chat[i].login);
        EXPECT_EQ(line["message"]["body"], chat[i].text);
    }
    // The chat analysis reads the written file and finds all twenty messages.
    EXPECT_EQ(zazava::parse_chat_json(*path).size(), chat.size());
    // The partial file used while writing is gone once the fetch succeeds.
    EXPECT_FALSE(fs::exists("downloads/77.chat.json.part"));

    // Offsets move on to the last second seen; the request is the persisted query, sent
    // without the token, asking for compressed answers.
    std::vector<long long> offsets;
    for (const auto& r : seen.requests) offsets.push_back(requested_offset(r));
    // Trace: offset 0 gives seconds 0, 1, 1 and 2, so the next request asks for 2. That page ends
    // at 4. The page at 4 holds only second 4, the second it asked for, so the next request asks
    // for 5. Then come 9 and 12, and finally 20, whose page ends the chat. Seconds 2, 4, 9, 12 and
    // 20 appear on two pages, yet each message is written once.
    EXPECT_EQ(offsets, (std::vector<long long>{0, 2, 4, 5, 9, 12, 20}));
    const FakeRequest& first = seen.requests.front();
    Json body = Json::parse(first.body);
    EXPECT_EQ(body[0]["operationName"], "VideoCommentsByOffsetOrCursor");
    EXPECT_EQ(body[0]["variables"]["videoID"], "77");
    EXPECT_EQ(body[0]["extensions"]["persistedQuery"]["sha256Hash"],
              zazava::kVideoCommentsQueryHash);
    // Only the first request's headers are checked here: the client id constant and the presence
    // of an accept-encoding header, whatever its value.
    EXPECT_EQ(first.headers.at("client-id"), zazava::kTwitchGqlClientId);
    EXPECT_TRUE(first.headers.count("accept-encoding"));
    for (const auto& r : seen.requests) EXPECT_FALSE(r.headers.count("authorization"));
}

// Every fault: one warning, no chat file (nor a partial one), and the run goes on.
TEST_F(ChatReplay, FaultsEndTheFetchWithOneWarning) {
    const auto chat = sample_chat();
    struct Case {
        const char* name;
        // n is the 1-based number of the request within the current case.
        std::function<FakeResponse(const FakeRequest&, int n)> answer;
        std::function<void(zazava::ChatFetchOptions&)> tune;
        std::string warning;  // a part of the warning's text
    } cases[] = {
        {"integrity check",
         [](auto&, int) {
             return FakeResponse{200, integrity_error()};
         },
         nullptr, "Twitch refused the chat replay query: failed integrity check"},
        {"unknown query hash",
         [](auto&, int) {
             return FakeResponse{200, R"({"errors":[{"message":"PersistedQueryNotFound"}]})"};
         },
         nullptr, "refused the chat replay query: PersistedQueryNotFound"},
        {"client error",
         [](auto&, int) {
             return FakeResponse{400, "{}"};
         },
         nullptr, "Twitch answered HTTP 400"},
        {"server error that lasts",
         [](auto&, int) {
             return FakeResponse{503, "busy"};
         },
         nullptr, "Twitch answered HTTP 503"},
        {"malformed page",
         [&](const FakeRequest& r, int n) {
             // The first page is good and the second is cut short, so a failure after some
             // messages were already gathered still leaves no file.
             if (n == 2) return FakeResponse{200, "[{\"data\":{\"video\":"};
             return FakeResponse{200, page_at(chat, requested_offset(r), 4)};
         },
         nullptr, "Twitch sent a chat page that is not valid JSON"},
        {"page of another shape",
         [](auto&, int) {
             // This is valid JSON, but edges is a number instead of a list.
             return FakeResponse{200, R"({"data":{"video":{"comments":{"edges":7}}}})"};
         },
         nullptr, "unknown shape"},
        {"pages that never end",
         [](const FakeRequest& r, int) {
             long long at = requested_offset(r);
             // Two messages, at the asked second and the one after it, plus one far ahead that
             // keeps hasNextPage true. Each page therefore moves on by one second and the chat
             // never ends.
             std::vector<Comment> one = {
                 {"n" + std::to_string(at), static_cast<int>(at), "bot", "again"},
                 {"m" + std::to_string(at), static_cast<int>(at) + 1, "bot", "and again"},
                 {"z", 1000000, "bot", "keeps a next page"}};
             return FakeResponse{200, page_at(one, at, 2)};
         },
         [](zazava::ChatFetchOptions& o) { o.vod_length_s = 20; },
         "the chat replay did not end after 80 pages"},
        {"pages that do not move on",
         [&](auto&, int) {
             // The same first page comes back whatever offset is asked, so the pages never get
             // past second 2.
             return FakeResponse{200, page_at(chat, 0, 4)};
         },
         nullptr, "the chat replay pages do not move on"},
        {"slow server",
         [](auto&, int) {
             FakeResponse r{200, "[]"};
             // The body is held back far longer than the speed limit allows. A transfer below
             // 100000 bytes per second for one second is ended, and with a single attempt there is
             // no retry.
             r.body_delay_ms = 20000;
             return r;
         },
         [](zazava::ChatFetchOptions& o) {
             o.http.low_speed_bytes_per_s = 100000;
             o.http.low_speed_time_s = 1;
             o.http.max_attempts = 1;
         },
         "cannot reach 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::atomic<int> n{0};
        // A new server for each case, so the request count n starts again from zero.
        FakeHttpServer server([&](const FakeRequest& r) { return c.answer(r, ++n); });
        auto o = options(server.url());
        if (c.tune) c.tune(o);
        EXPECT_EQ(fetch(o), std::nullopt);
        auto w = warnings();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].rfind("[WARN] Chat replay not fetched: ", 0), 0u) << w[0];
        EXPECT_NE(w[0].find(c.warning), std::string::npos) << w[0];
        EXPECT_FALSE(fs::exists("downloads/77.chat.json"));
        // No file, complete or partial, is left behind on any fault.
        EXPECT_FALSE(fs::exists("downloads/77.chat.json.part"));
    }
}

TEST_F(ChatReplay, NoServerIsOneWarning) {
    int port;
    {
        // The server is closed as soon as its scope ends, so its port is known but nothing answers
        // there any more.
        FakeHttpServer gone([](const FakeRequest&) { return FakeResponse{}; });
        port = gone.port();
    }
    EXPECT_EQ(fetch(options("http://127.0.0.1:" + std::to_string(port) + "/gql")), std::nullopt);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("cannot reach 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << warnings()[0];
}

// 500 and 429 are tried again after a pause, and the fetch then completes.
TEST_F(ChatReplay, PassingServerErrorsAreRetried) {
    const auto chat = sample_chat();
    for (int status : {500, 429}) {
        SCOPED_TRACE(status);
        log.clear();
        // A file left by the previous status would be taken as it is without any request, so it is
        // removed first.
        fs::remove("downloads/77.chat.json");
        std::atomic<int> n{0};
        FakeHttpServer server([&](const FakeRequest& r) {
            // Only the second request fails, and it sends a Retry-After of 0, so the retry needs
            // no long wait.
            if (++n == 2) return FakeResponse{status, "{}", {"Retry-After: 0"}};
            return FakeResponse{200, page_at(chat, requested_offset(r), 4)};
        });
        EXPECT_EQ(fetch(options(server.url())), "downloads/77.chat.json");
        EXPECT_TRUE(warnings().empty());
        EXPECT_EQ(lines_of(read_file("downloads/77.chat.json")).size(), chat.size());
        // Eight requests: seven pages plus the one that failed.
        EXPECT_EQ(n.load(), 8);
    }
}

// The token goes to the service only after it refused the VOD to an anonymous viewer, and it
// never shows in the log.
TEST_F(ChatReplay, TokenIsSentOnlyWhenTheVodNeedsIt) {
    const auto chat = sample_chat();
    struct Case {
        const char* name;
        bool subscriber_only;
        std::optional<std::string> token;
        bool fetched;
        std::size_t requests_with_token;
    } cases[] = {
        {"public VOD, token configured", false, kToken, true, 0},
        {"subscriber VOD, token configured", true, kToken, true, 7},
        {"subscriber VOD, no token", true, std::nullopt, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        fs::remove("downloads/77.chat.json");
        Seen seen;
        FakeHttpServer server([&](const FakeRequest& r) {
            seen.add(r);
            auto auth = r.headers.find("authorization");
            // Only the exact "OAuth " form of the token counts as authorised.
            bool authorised = auth != r.headers.end() && auth->second == "OAuth " + kToken;
            if (c.subscriber_only && !authorised)
                return FakeResponse{200, R"([{"data":{"video":null}}])"};
            return FakeResponse{200, page_at(chat, requested_offset(r), 4)};
        });
        auto path = fetch(options(server.url()), chat_on(c.token));
        EXPECT_EQ(path.has_value(), c.fetched);
        std::size_t with_token = 0;
        for (const auto& r : seen.requests) with_token += r.headers.count("authorization");
        EXPECT_EQ(with_token, c.requests_with_token);
        // The token must not appear in any logged line.
        for (const auto& l : log) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
        if (!c.fetched) {
            ASSERT_EQ(warnings().size(), 1u);
            EXPECT_NE(warnings()[0].find("Twitch does not show VOD 77 to this viewer"),
                      std::string::npos);
        }
    }
}

// Ctrl+C and STOP end a request that hangs, well before the server would answer.
TEST_F(ChatReplay, InterruptAndStopEndAHangingRequest) {
    for (bool interrupt : {true, false}) {
        SCOPED_TRACE(interrupt ? "Ctrl+C" : "STOP");
        ResetInterrupt reset;
        log.clear();
        stop = false;
        FakeHttpServer server([](const FakeRequest&) {
            FakeResponse r{200, "[]"};
            // The answer would come only after 30 seconds.
            r.delay_ms = 30000;
            return r;
        });
        std::thread presser([&] {
            // Waits until the request has arrived, then a little longer, so the fetch is already
            // waiting on the answer when the flag is set.
            while (server.requests() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Ctrl+C sets the process-wide flag, which makes the fetch throw Interrupted. STOP
            // sets the fixture's flag, which makes the fetch return nothing and log one warning.
            if (interrupt)
                zazava::set_interrupt_requested(true);
            else
                stop = true;
        });
        auto start = std::chrono::steady_clock::now();
        bool interrupted = false;
        std::optional<std::string> path;
        try {
            path = fetch(options(server.url()));
        } catch (const zazava::Interrupted&) {
            interrupted = true;
        }
        auto took = std::chrono::steady_clock::now() - start;
        presser.join();
        // Far below the server's 30-second delay, so the request was cut off rather than answered.
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(interrupted, interrupt);
        EXPECT_EQ(path, std::nullopt);
        std::vector<std::string> expected;
        if (!interrupt) expected = {"[WARN] Chat replay not fetched: Stopped by user."};
        EXPECT_EQ(warnings(), expected);
        EXPECT_FALSE(fs::exists("downloads/77.chat.json"));
        EXPECT_FALSE(fs::exists("downloads/77.chat.json.part"));
    }
}

TEST_F(ChatReplay, NothingIsAskedWhenChatAnalysisIsOffOrTheAddressIsNoVod) {
    std::atomic<int> n{0};
    FakeHttpServer server([&](const FakeRequest&) {
        ++n;
        return FakeResponse{};
    });
    Config off;
    off.set("use_chat_analysis", false);
    EXPECT_EQ(fetch(options(server.url()), off), std::nullopt);
    // An empty config counts as chat analysis being off.
    EXPECT_EQ(fetch(options(server.url()), Config{}), std::nullopt);
    // A clip address has no VOD id, so there is nothing to ask for.
    EXPECT_EQ(fetch(options(server.url()), chat_on(), "https://clips.twitch.tv/Clip"),
              std::nullopt);
    EXPECT_EQ(n.load(), 0);
    // These refusals are silent.
    EXPECT_TRUE(log.empty());

    // A replay fetched by an earlier run is taken as it is.
    test_support::write_file("downloads/77.chat.json", "{\"content_offset_seconds\":1}\n");
    // The existing file is returned without any request, and its content is not checked.
    EXPECT_EQ(fetch(options(server.url())), "downloads/77.chat.json");
    EXPECT_EQ(n.load(), 0);
}

// The driver: a download without chat is followed by the fetch, whose file the chat analysis
// reads; a failed fetch is a warning and the run goes on with the audio alone.
TEST_F(ChatReplay, DriverFetchesWhenTheDownloadBroughtNoChat) {
    const auto chat = sample_chat();
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "broken service" : "working service");
        fs::remove("downloads/77.chat.json");
        FakeHttpServer server([&](const FakeRequest& r) {
            if (broken) return FakeResponse{200, integrity_error()};
            return FakeResponse{200, page_at(chat, requested_offset(r), 4)};
        });
        zazava::Stages stages;
        // The download reports the video and no chat file, which makes the driver fetch the
        // replay.
        stages.download_video = [](const std::string&, const Config&) {
            return std::make_pair(std::string("downloads/77.mp4"), std::optional<std::string>());
        };
        auto o = options(server.url());
        // Wraps the real fetch so that it uses the options pointing at the fake server.
        stages.fetch_chat_replay = [&](const std::string& url, const std::string& video,
                                       const Config& config, const zazava::Logger& lg,
                                       const std::function<bool()>& stop_requested) {
            return zazava::fetch_chat_replay(url, video, config, lg, stop_requested, o);
        };
        std::string analysed;
        // Records which file the chat analysis was asked to read.
        stages.analyze_chat = [&](const std::string& path, const Json&) {
            analysed = path;
            return zazava::ChatSegments{};
        };
        stages.find_loud_segments = [](auto&&...) { return zazava::Segments{}; };
        stages.process_clip = [](auto&&...) {};
        std::vector<std::string> lines;
        zazava::run_pipeline(
            "https://www.twitch.tv/videos/77", chat_on(),
            [&](const std::string& l) { lines.push_back(l); }, nullptr, stages);
        ASSERT_GE(lines.size(), 7u);
        EXPECT_EQ(lines[1], "Step 1: Downloading from Twitch...");
        EXPECT_EQ(lines[2], "Fetching chat replay from Twitch...");
        if (broken) {
            EXPECT_EQ(lines[3],
                      "[WARN] Chat replay not fetched: Twitch refused the chat replay query: "
                      "failed integrity check");
            EXPECT_EQ(lines[4], "Video: downloads/77.mp4");
            // A failed fetch leaves no chat file, so the chat analysis is skipped and its stage is
            // never called.
            EXPECT_EQ(lines[5], "Skipping Chat Analysis (Disabled or No Chat File).");
            EXPECT_EQ(analysed, "");
        } else {
            // On success, the fetched file's line comes just before the video line.
            EXPECT_EQ(lines[3], "Chat replay: 20 messages written to downloads/77.chat.json");
            EXPECT_EQ(lines[4], "Video: downloads/77.mp4");
            EXPECT_EQ(lines[5], "Step 2a: Analyzing Chat...");
            EXPECT_EQ(analysed, "downloads/77.chat.json");
        }
        EXPECT_EQ(lines.back(), "Done! Check the 'output' folder.");
    }
}

}  // namespace
