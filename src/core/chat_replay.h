// The chat replay of a Twitch VOD, fetched from Twitch's public GraphQL service when the
// download brought none, and written beside the video as JSON lines that the chat reader takes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/config.h"
#include "core/http.h"

namespace zazava {

// What Twitch's own web player sends for a VOD's chat replay. The hash names a stored query on
// Twitch's side: when Twitch replaces it the service answers PersistedQueryNotFound, and the
// fetch ends with a warning. This client id reads chat replays by offset without the integrity
// token that paging by cursor asks for.
inline constexpr const char* kTwitchGqlEndpoint = "https://gql.twitch.tv/gql";
inline constexpr const char* kTwitchGqlClientId = "kd1unb4b3q4t58fwlpcbzcbnm76a8fp";
inline constexpr const char* kVideoCommentsOperation = "VideoCommentsByOffsetOrCursor";
inline constexpr const char* kVideoCommentsQueryHash =
    "b70a3591ff0f4e0313d126c6a1502d79a1c02baebb288227c582044aa76adf6a";

// Pages asked for beyond one a second of the VOD before the replay is taken as one that never
// ends (each page moves at least one second on), and the cap when the VOD's length is unknown.
inline constexpr std::size_t kChatPagesSlack = 60;
inline constexpr double kLongestVodSeconds = 48 * 3600.0;

// The VOD id of a Twitch VOD address ("https://www.twitch.tv/videos/123?t=1h2m", with or
// without the scheme, with the www., m. or go. prefix), or none for any other address.
std::optional<std::string> twitch_vod_id(const std::string& url);

// Why a fetch gave up (never the token). The partial file is gone when it is thrown.
class ChatFetchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ChatFetchOptions {
    std::string endpoint = kTwitchGqlEndpoint;
    // Sent only after the service refused the VOD to an anonymous viewer.
    std::optional<std::string> auth_token;
    double vod_length_s = 0;  // 0 or less: unknown
    HttpOptions http;
    // The window's STOP; Ctrl+C is tested as well. Either ends the fetch within about 0.1 s.
    std::function<bool()> stop_requested;
};

struct ChatFetchResult {
    std::size_t messages = 0;
    std::size_t pages = 0;
};

// Fetches every page of the VOD's chat replay by content offset and streams the messages, each
// once, to `out_path` (written under a temporary name and renamed at the end, so the file
// exists only when complete). One JSON object a line:
//   {"_id":...,"content_offset_seconds":...,"commenter":{"display_name":...,"name":...},
//    "message":{"body":...}}
// Throws ChatFetchError on every fault and on STOP ("Stopped by user."), Interrupted on Ctrl+C.
ChatFetchResult fetch_twitch_chat(const std::string& vod_id, const std::string& out_path,
                                  const ChatFetchOptions& options);

// The driver's step after a download of `url` that brought no chat file: when chat analysis is
// on and `url` is a Twitch VOD address, fetch its chat replay into "{base}.chat.json" beside
// `video_path` (or take the one an earlier run fetched) and return its path. Every fault is
// one "[WARN] ..." line through `log` and gives none; only Ctrl+C (Interrupted) leaves it.
std::optional<std::string> fetch_chat_replay(const std::string& url, const std::string& video_path,
                                             const Config& config,
                                             const std::function<void(const std::string&)>& log,
                                             const std::function<bool()>& stop_requested,
                                             const ChatFetchOptions& base_options = {});

}  // namespace zazava
