/*
 * Fetches a Twitch VOD's chat replay page by page and writes it beside the video as JSON lines.
 * fetch_chat_replay checks the address, the config flag and any earlier file, then calls
 * fetch_twitch_chat. That function builds an HTTP client whose cancel test watches Ctrl+C and the
 * window's STOP, and asks fetch_page for one page per content offset. Each page's messages are
 * written through PartFile, skipping ids already seen on the same or the previous page. The token
 * is sent only after an anonymous request is refused. The ".part" file becomes the output only
 * through commit at the normal end of the loop; every other way out removes it.
 */
#include "core/chat_replay.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/interrupt.h"
#include "core/media_audio.h"
#include "core/secrets.h"

namespace zazava {

namespace fs = std::filesystem;

namespace {

// The service's pages are only read: the plain JSON type parses them faster than the ordered one.
using PageJson = nlohmann::json;

// Three pages in a row that bring nothing new mean the service is not moving on.
constexpr int kStalePagesAllowed = 3;

// "{out}.part", written line by line and renamed to `out` once complete; removed on any other
// way out, Ctrl+C included. Created anew, never through a link left at that name.
class PartFile {
  public:
    // remove_ is built before the file is created, so any throw from here on leaves no ".part"
    // behind; filesystem errors are rethrown as ChatFetchError so callers see a single kind of
    // fault.
    explicit PartFile(std::string out)
        : out_(std::move(out)), part_(out_ + ".part"), remove_(part_, true) {
        // A stale ".part" from an earlier run is removed first; a missing one (ENOENT) is not an
        // error.
        if (::unlink(part_.c_str()) != 0 && errno != ENOENT) fail(part_);
        try {
            FileDescriptor fd = create_new_file(part_, 0644, "chat replay file");
            file_ = ::fdopen(fd.get(), "wb");
            if (!file_) fail(part_);
            // The descriptor is released only after fdopen succeeded, so from here on the FILE
            // holds it; when fdopen fails, the FileDescriptor still holds it.
            fd.release();
        } catch (const std::filesystem::filesystem_error& e) {
            throw ChatFetchError(e.what());
        }
        // Lines are small, so a 64 KiB full buffer groups many of them into one write.
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
    }
    // file_ is null after commit, so only an unfinished file is closed here; the RemoveOnExit
    // member then deletes it.
    ~PartFile() {
        if (file_) std::fclose(file_);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write_line(const std::string& line) {
        if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
            std::fputc('\n', file_) == EOF)
            fail(part_);
    }

    void commit() {
        // file_ is nulled before fclose, so a failing close that throws does not lead the
        // destructor to close the same FILE again.
        std::FILE* f = std::exchange(file_, nullptr);
        if (std::fclose(f) != 0) fail(part_);
        if (std::rename(part_.c_str(), out_.c_str()) != 0) fail(out_);
        // Disarmed only after the rename succeeded; a failed rename still removes the ".part".
        remove_.disarm();
    }

  private:
    [[noreturn]] static void fail(const std::string& path) {
        throw ChatFetchError("cannot write '" + path + "': " + std::strerror(errno));
    }

    std::string out_;
    std::string part_;
    RemoveOnExit remove_;
    std::FILE* file_ = nullptr;
};

// A member of an object, or null when `value` is no object or lacks it.
const PageJson& member(const PageJson& value, const char* name) {
    // A static null is returned by reference, so chained calls such as member(member(a, "data"),
    // "video") work on any input without copies.
    static const PageJson kNull;
    if (!value.is_object()) return kNull;
    auto it = value.find(name);
    return it == value.end() ? kNull : *it;
}

std::string text_or_empty(const PageJson& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The service refused the VOD to this viewer: another try with the token may get it.
class AuthRefusal : public ChatFetchError {
  public:
    using ChatFetchError::ChatFetchError;
};

// One persisted-query operation wrapped in a one-element array; the offset in seconds is what
// selects the page.
std::string request_body(const std::string& vod_id, long long offset_s) {
    Json op = Json::object();
    op["operationName"] = kVideoCommentsOperation;
    op["variables"] = {{"videoID", vod_id}, {"contentOffsetSeconds", offset_s}};
    op["extensions"] = {
        {"persistedQuery", {{"version", 1}, {"sha256Hash", kVideoCommentsQueryHash}}}};
    return Json::array({op}).dump();
}

// The first error message of a GraphQL answer, if any.
std::optional<std::string> first_error(const PageJson& answer) {
    const PageJson& errors = member(answer, "errors");
    if (!errors.is_array() || errors.empty()) return std::nullopt;
    std::string message = text_or_empty(member(errors.front(), "message"));
    // An error whose message is missing or empty still counts as an error.
    return message.empty() ? std::string("an unnamed error") : message;
}

// One page: the "comments" object of the answer. Throws AuthRefusal, ChatFetchError.
PageJson fetch_page(HttpClient& client, const ChatFetchOptions& options, const std::string& vod_id,
                    long long offset_s, bool with_token) {
    std::vector<std::string> headers = {std::string("Client-ID: ") + kTwitchGqlClientId,
                                        "Content-Type: application/json"};
    if (with_token) headers.push_back("Authorization: OAuth " + *options.auth_token);

    HttpResponse response;
    try {
        response = client.post(options.endpoint, request_body(vod_id, offset_s), headers);
    } catch (const HttpCancelled&) {
        // A cancel caused by Ctrl+C leaves through check_interrupt; otherwise the window's STOP
        // caused it.
        check_interrupt();
        throw ChatFetchError("Stopped by user.");
    } catch (const HttpError& e) {
        // The HTTP error text may contain the token, so it is redacted before it reaches any
        // message.
        throw ChatFetchError(redact(e.what(), options.auth_token));
    }

    // Only 401 and 403 become AuthRefusal, which the caller may retry once with the token.
    if (response.status == 401 || response.status == 403)
        throw AuthRefusal("Twitch answered HTTP " + std::to_string(response.status));
    if (response.status < 200 || response.status >= 300)
        throw ChatFetchError("Twitch answered HTTP " + std::to_string(response.status));

    PageJson answer;
    try {
        answer = PageJson::parse(response.body);
    } catch (const PageJson::exception&) {
        throw ChatFetchError("Twitch sent a chat page that is not valid JSON");
    }
    // The request was a one-element batch, so the answer may be an array; its first element is the
    // answer.
    if (answer.is_array()) {
        if (answer.empty()) throw ChatFetchError("Twitch sent an empty answer");
        answer = std::move(answer.front());
    }
    if (!answer.is_object()) throw ChatFetchError("Twitch sent a chat page of an unknown shape");

    const PageJson& video = member(member(answer, "data"), "video");
    const PageJson& comments = member(video, "comments");
    // A comments object wins even when errors are present; with none, listed errors come first,
    // then a null video (the VOD is hidden from this viewer), then a general fault.
    if (comments.is_object()) return comments;
    std::optional<std::string> error = first_error(answer);
    if (error)
        throw ChatFetchError("Twitch refused the chat replay query: " +
                             redact(*error, options.auth_token));
    if (video.is_null())
        throw AuthRefusal("Twitch does not show VOD " + vod_id + " to this viewer");
    throw ChatFetchError("Twitch sent no chat replay for VOD " + vod_id);
}

std::string message_text(const PageJson& message) {
    const PageJson& fragments = member(message, "fragments");
    // The text is the concatenation of the fragments' texts; "body" is used only when there is no
    // fragments array.
    if (fragments.is_array()) {
        std::string text;
        for (const PageJson& f : fragments) text += text_or_empty(member(f, "text"));
        return text;
    }
    return text_or_empty(member(message, "body"));
}

std::string json_text(const PageJson& value) {
    // The replace handler keeps invalid UTF-8 in service texts from throwing during dump.
    return value.dump(-1, ' ', false, PageJson::error_handler_t::replace);
}

// One line of the written replay, in the shape of Twitch's former comments API.
std::string message_line(const std::string& id, const PageJson& offset,
                         const PageJson& display_name, const PageJson& login,
                         const std::string& text) {
    // The offset is dumped as the service sent it, so the written number keeps its original form.
    std::string line = "{\"_id\":" + json_text(id) + ",\"content_offset_seconds\":";
    line += json_text(offset);
    line += ",\"commenter\":{\"display_name\":" + json_text(display_name) +
            ",\"name\":" + json_text(login) + "},\"message\":{\"body\":" + json_text(text) + "}}";
    return line;
}

std::optional<std::string> configured_token(const Config& config) {
    try {
        std::optional<Json> value = config.get("twitch_auth_token");
        if (!value || !value->is_string()) return std::nullopt;
        std::string token = value->get<std::string>();
        if (token.empty()) return std::nullopt;
        // A token with control characters cannot be a header value and is ignored as if not set.
        for (unsigned char c : token)
            if (c < 0x20 || c == 0x7f) return std::nullopt;  // no valid header value
        return token;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The VOD's length from the downloaded file, or 0 when it cannot be read.
double media_length_s(const std::string& path) {
    try {
        double d = AudioTrack(path).duration();
        // A non-finite or non-positive duration becomes 0, which fetch_twitch_chat reads as
        // unknown length.
        return std::isfinite(d) && d > 0 ? d : 0.0;
    } catch (const std::exception&) {
        return 0.0;
    }
}

}  // namespace

std::optional<std::string> twitch_vod_id(const std::string& url) {
    // Group 1 is the digits alone; an optional "v", trailing slash, query or fragment are
    // accepted, and case is ignored.
    static const std::regex pattern(
        R"(^(?:https?://)?(?:(?:www|m|go)\.)?twitch\.tv/videos/v?([0-9]+)/?(?:[?#].*)?$)",
        std::regex::icase);
    std::smatch m;
    if (!std::regex_match(url, m, pattern)) return std::nullopt;
    return m[1].str();
}

ChatFetchResult fetch_twitch_chat(const std::string& vod_id, const std::string& out_path,
                                  const ChatFetchOptions& options) {
    check_interrupt();
    HttpOptions http = options.http;
    // stop is copied into the lambda, so the client's cancel test does not depend on options
    // staying alive.
    const std::function<bool()> stop = options.stop_requested;
    http.should_cancel = [stop] { return interrupt_requested() || (stop && stop()); };
    HttpClient client(http);
    PartFile out(out_path);

    const double length_s = options.vod_length_s > 0 ? options.vod_length_s : kLongestVodSeconds;
    // For example, a VOD of 3600.4 s allows ceil(3600.4) + 60 = 3661 pages; an unknown length
    // allows 172800 + 60.
    const std::size_t max_pages = static_cast<std::size_t>(std::ceil(length_s)) + kChatPagesSlack;

    ChatFetchResult result;
    bool with_token = false;
    // Pages overlap where one ends and the next begins; two pages of ids cover that overlap
    // and keep memory flat however long the chat is.
    std::unordered_set<std::string> previous_ids, current_ids;
    long long offset_s = 0;
    int stale_pages = 0;
    for (;;) {
        // Only pages that arrived are counted; the retry after an AuthRefusal does not use up a
        // page.
        if (result.pages >= max_pages)
            throw ChatFetchError("the chat replay did not end after " + std::to_string(max_pages) +
                                 " pages");
        PageJson comments;
        try {
            comments = fetch_page(client, options, vod_id, offset_s, with_token);
        } catch (const AuthRefusal& e) {
            // The token is tried at most once and only when configured; the retry asks for the
            // same offset again.
            if (with_token || !options.auth_token) throw ChatFetchError(e.what());
            with_token = true;  // this VOD needs the viewer's login; from now on send it
            continue;
        }
        ++result.pages;

        const PageJson& edges = member(comments, "edges");
        // A null "edges" is accepted and ends the loop below; any other non-array shape is a
        // fault.
        if (!edges.is_array() && !edges.is_null())
            throw ChatFetchError("Twitch sent a chat page of an unknown shape");
        std::size_t fresh = 0;
        double last_offset = -1;
        current_ids.clear();
        if (edges.is_array()) {
            for (const PageJson& edge : edges) {
                const PageJson& node = member(edge, "node");
                const PageJson& at = member(node, "contentOffsetSeconds");
                // Items without a numeric offset are neither written nor counted as fresh.
                if (!at.is_number()) continue;
                std::string id = text_or_empty(member(node, "id"));
                // A message without an id is always written; one with an id is skipped if it
                // already appeared on this page or the previous one.
                if (!id.empty()) {
                    bool first_on_page = current_ids.insert(id).second;
                    if (!first_on_page || previous_ids.count(id)) continue;
                }
                // Stays -1 when the page brought nothing fresh, which the offset step below
                // handles.
                last_offset = std::max(last_offset, at.get<double>());
                const PageJson& commenter = member(node, "commenter");
                out.write_line(message_line(id, at, member(commenter, "displayName"),
                                            member(commenter, "login"),
                                            message_text(member(node, "message"))));
                ++fresh;
            }
        }
        result.messages += fresh;
        // The ids of this page become the previous page's; the older set is cleared when the next
        // page starts.
        std::swap(previous_ids, current_ids);

        if (!edges.is_array() || edges.empty()) break;
        if (!member(member(comments, "pageInfo"), "hasNextPage").is_boolean() ||
            !member(member(comments, "pageInfo"), "hasNextPage").get<bool>())
            break;
        // For example, three pages in a row that bring no fresh messages stop the fetch with an
        // error.
        stale_pages = fresh == 0 ? stale_pages + 1 : 0;
        if (stale_pages >= kStalePagesAllowed)
            throw ChatFetchError("the chat replay pages do not move on (offset " +
                                 std::to_string(offset_s) + " s)");
        // The next page starts at the last second seen, and always at least one second on.
        long long next = static_cast<long long>(std::floor(last_offset));
        // From offset 100: a last time of 130.7 gives 130; 100.9 gives 100, which is not past 100,
        // so 101; -1 (nothing fresh) also gives 101.
        offset_s = next > offset_s ? next : offset_s + 1;
    }
    // Reached only when the loop ends normally; every throw above leaves the ".part" to be
    // removed.
    out.commit();
    return result;
}

std::optional<std::string> fetch_chat_replay(const std::string& url, const std::string& video_path,
                                             const Config& config,
                                             const std::function<void(const std::string&)>& log,
                                             const std::function<bool()>& stop_requested,
                                             const ChatFetchOptions& base_options) {
    std::optional<std::string> vod_id = twitch_vod_id(url);
    // A non-Twitch address or no video file gives none without logging anything.
    if (!vod_id || video_path.empty()) return std::nullopt;
    try {
        if (!as_flag(config.get_or("use_chat_analysis", false))) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // the driver reports an unreadable flag at its own step
    }

    const std::string out = path_base(video_path) + ".chat.json";
    std::error_code ec;
    // A file from an earlier run is taken as it is; with the error_code form, a failed check
    // counts as no file.
    if (fs::exists(out, ec)) {
        log("Chat replay fetched earlier: " + out);
        return out;
    }

    ChatFetchOptions options = base_options;
    options.auth_token = configured_token(config);
    options.stop_requested = stop_requested;
    // The VOD length passed in wins; otherwise it is read from the video, 0 when that fails.
    if (options.vod_length_s <= 0) options.vod_length_s = media_length_s(video_path);
    log("Fetching chat replay from Twitch...");
    try {
        ChatFetchResult r = fetch_twitch_chat(*vod_id, out, options);
        log("Chat replay: " + std::to_string(r.messages) + " messages written to " + out);
        return out;
    } catch (const std::exception& e) {
        log(std::string("[WARN] Chat replay not fetched: ") + e.what());
    }
    return std::nullopt;
}

}  // namespace zazava
