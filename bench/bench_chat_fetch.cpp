// Times the Twitch chat replay fetch against a fake GraphQL service on 127.0.0.1, in two roles
// so that the fetch's peak memory is its own:
//   bench_chat_fetch serve [PAGE_SIZE] [PER_SECOND]
//       serves at /gql/MESSAGES a synthetic chat of MESSAGES messages, PER_SECOND a second,
//       PAGE_SIZE a page (built on demand, as the real service pages by offset); prints
//       "port N".
//   bench_chat_fetch fetch URL OUT LENGTH_S
//       fetches the whole replay into OUT; prints seconds, messages, pages and peak_rss_mb.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "core/chat_replay.h"
#include "support/fake_http_server.h"

namespace {

using zazava::Json;

// One message node as the service sends it: badges, colour, an emote fragment.
Json node(long long i, long long per_second) {
    std::string n = std::to_string(i);
    return {{"id", "5b8d0e6a-" + n},
            {"commenter",
             {{"id", std::to_string(100000 + i % 5000)},
              {"login", "viewer_" + std::to_string(i % 5000)},
              {"displayName", "Viewer_" + std::to_string(i % 5000)}}},
            {"contentOffsetSeconds", i / per_second},
            {"createdAt", "2026-11-03T20:14:07.123Z"},
            {"message",
             {{"fragments",
               Json::array({{{"emote", nullptr}, {"text", "that was message " + n + " "}},
                            {{"emote", {{"emoteID", "25"}, {"from", 20}}}, {"text", "Kappa"}}})},
              {"userBadges", Json::array({{{"setID", "subscriber"}, {"version", "12"}},
                                          {{"setID", "premium"}, {"version", "1"}}})},
              {"userColor", "#1E90FF"}}}};
}

int serve(long long page_size, long long per_second) {
    test_support::FakeHttpServer server([=](const test_support::FakeRequest& r) {
        std::size_t slash = r.target.rfind('/');
        long long messages = std::atoll(r.target.c_str() + slash + 1);
        long long offset = 0;
        try {
            offset = Json::parse(r.body)[0]["variables"]["contentOffsetSeconds"].get<long long>();
        } catch (const std::exception&) {
            return test_support::FakeResponse{400, "{}"};
        }
        long long first = std::min(messages, offset * per_second);
        long long end = std::min(messages, first + page_size);
        Json edges = Json::array();
        for (long long i = first; i < end; ++i)
            edges.push_back({{"cursor", "eyJpZCI6IjViOGQwZTZhIn0=" + std::to_string(i)},
                             {"node", node(i, per_second)}});
        Json comments = {{"edges", edges},
                         {"pageInfo", {{"hasNextPage", end < messages}, {"hasPreviousPage", true}}},
                         {"__typename", "VideoCommentConnection"}};
        Json answer = {
            {"data", {{"video", {{"id", "2311425848"}, {"comments", comments}}}}},
            {"extensions", {{"durationMilliseconds", 41}, {"operationName", "VideoComments"}}}};
        return test_support::FakeResponse{200, Json::array({answer}).dump()};
    });
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}

int fetch(const std::string& url, const std::string& out, double length_s) {
    zazava::ChatFetchOptions options;
    options.endpoint = url;
    options.vod_length_s = length_s;
    auto t0 = std::chrono::steady_clock::now();
    zazava::ChatFetchResult result = zazava::fetch_twitch_chat("2311425848", out, options);
    auto t1 = std::chrono::steady_clock::now();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds %.3f\n", std::chrono::duration<double>(t1 - t0).count());
    std::printf("messages %zu\n", result.messages);
    std::printf("pages %zu\n", result.pages);
    std::printf("peak_rss_mb %.1f\n", usage.ru_maxrss / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve")
        return serve(argc > 2 ? std::atoll(argv[2]) : 60, argc > 3 ? std::atoll(argv[3]) : 20);
    if (mode == "fetch" && argc >= 5) {
        try {
            return fetch(argv[2], argv[3], std::atof(argv[4]));
        } catch (const std::exception& e) {
            std::cerr << "fetch failed: " << e.what() << "\n";
            return 1;
        }
    }
    std::cerr << "usage: bench_chat_fetch serve [PAGE_SIZE] [PER_SECOND]\n"
                 "       bench_chat_fetch fetch URL OUT LENGTH_S\n";
    return 2;
}
