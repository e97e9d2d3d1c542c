// Network inputs of the media layer: FFmpeg's HTTP options, the request headers of the current
// NetworkReads scope, and the count of bytes fetched.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/interrupt.h"
#include "core/media.h"
#include "core/media_read_ahead.h"
#include "core/network_reads.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace zazava {
namespace {

// FFmpeg gives up on a read that has waited this long, and retries a dropped connection.
constexpr const char* kReadTimeout_us = "15000000";
constexpr const char* kReconnectDelayMax_s = "4";

struct Session {
    std::mutex mutex;
    bool active = false;
    std::string headers;  // "Name: value\r\n" lines
    std::function<bool()> cancelled;
    std::atomic<std::uint64_t> bytes{0};
    // The first part of a network input (a playlist, a segment) that could not be fetched. The
    // HLS reader would skip it and leave a gap; instead every network read fails until the
    // driver has taken the reason.
    std::atomic<bool> failed{false};
    std::string failure;
};

Session& session() {
    static Session s;
    return s;
}

int (*g_default_io_open)(AVFormatContext*, AVIOContext**, const char*, int,
                         AVDictionary**) = nullptr;
int (*g_default_io_close2)(AVFormatContext*, AVIOContext*) = nullptr;

// The part's own name, never its query (which may carry an access token).
std::string part_name(std::string url) {
    url = url.substr(0, url.find('?'));
    return url.substr(url.rfind('/') + 1);
}

void record_failure_text(const std::string& text) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    if (!s.active || s.failed.load()) return;
    s.failure = text;
    s.failed = true;
}

void record_failure(const char* url, int error) {
    if (error == AVERROR_EXIT || error == AVERROR(EINTR) || error == AVERROR_EOF) return;
    record_failure_text("fetching '" + part_name(url ? url : "") +
                        "' over the network: " + media::av_error_text(error));
}

// The network input that this thread is opening, and when it is given up.
struct Opening {
    std::string name;
    std::chrono::steady_clock::time_point deadline;
    int parts = 0;  // asked for so far
};
thread_local std::optional<Opening> t_opening;

// The read-ahead of an input that has one (see open_input).
media::SegmentReadAhead* read_ahead_of(const AVFormatContext* s) {
    return static_cast<media::SegmentReadAhead*>(s->opaque);
}

int counting_io_open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                     AVDictionary** options) {
    // Once the reading has failed, the HLS reader still goes through the rest of its
    // renditions: each is refused here at once, without a request.
    if (session().failed.load()) return AVERROR_EXIT;
    if (t_opening && ++t_opening->parts > media::kNetworkOpenPartsLimit) {
        record_failure_text("opening '" + t_opening->name +
                            "' over the network asked for more than " +
                            std::to_string(media::kNetworkOpenPartsLimit) +
                            " playlists and segments (a playlist that names itself?)");
        return AVERROR_EXIT;
    }
    int ret = media::SegmentReadAhead::kNotOurs;
    if (media::SegmentReadAhead* ahead = read_ahead_of(s)) ret = ahead->open(url, pb);
    if (ret == media::SegmentReadAhead::kNotOurs)
        ret = g_default_io_open(s, pb, url, flags, options);
    if (ret < 0) record_failure(url, ret);
    return ret;
}

int counting_io_close2(AVFormatContext* s, AVIOContext* pb) {
    if (media::SegmentReadAhead* ahead = read_ahead_of(s)) {
        // Its bytes are counted as they come.
        std::string url;
        const int ret = ahead->close(pb, &url);
        if (ret != media::SegmentReadAhead::kNotOurs) {
            if (ret < 0) record_failure(url.c_str(), ret);
            return 0;
        }
    }
    if (pb) {
        session().bytes += static_cast<std::uint64_t>(pb->bytes_read);
        // A read that failed half-way (a time-out, a dropped connection) would otherwise end
        // the segment early without a word.
        if (pb->error < 0) {
            uint8_t* url = nullptr;
            av_opt_get(pb, "location", AV_OPT_SEARCH_CHILDREN, &url);
            record_failure(reinterpret_cast<const char*>(url), pb->error);
            av_free(url);
        }
    }
    return g_default_io_close2(s, pb);
}

int network_interrupt_callback(void*) {
    if (interrupt_requested()) return 1;
    Session& s = session();
    if (s.failed.load()) return 1;
    if (t_opening && std::chrono::steady_clock::now() > t_opening->deadline) {
        record_failure_text("opening '" + t_opening->name + "' over the network took longer than " +
                            std::to_string(media::kNetworkOpenLimit_s) +
                            " s (a playlist that names itself?)");
        return 1;
    }
    std::function<bool()> cancelled;
    {
        std::lock_guard lock(s.mutex);
        cancelled = s.cancelled;
    }
    return cancelled && cancelled() ? 1 : 0;
}

}  // namespace

bool is_network_media(const std::string& path) {
    return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0;
}

NetworkReads::NetworkReads(HttpHeaders headers, std::function<bool()> cancelled) {
    std::string lines;
    for (const auto& [name, value] : headers) {
        // A line break inside a header would start a header of its own.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            continue;
        lines += name + ": " + value + "\r\n";
    }
    Session& s = session();
    std::lock_guard lock(s.mutex);
    s.active = true;
    s.headers = std::move(lines);
    s.cancelled = std::move(cancelled);
    s.bytes = 0;
    s.failed = false;
    s.failure.clear();
}

NetworkReads::~NetworkReads() {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    s.active = false;
    s.headers.clear();
    s.cancelled = nullptr;
}

std::optional<std::string> NetworkReads::take_failure() {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    if (!s.failed.load()) return std::nullopt;
    std::string text = std::move(s.failure);
    s.failure.clear();
    s.failed = false;
    return text;
}

std::uint64_t NetworkReads::bytes_fetched() const {
    return session().bytes.load();
}

std::string byte_count_text(std::uint64_t bytes) {
    char buf[64];
    if (bytes < 1000)
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < 1000 * 1000)
        std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1e3);
    else if (bytes < 1000ull * 1000 * 1000)
        std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.2f GB", bytes / 1e9);
    return buf;
}

namespace media {

void prepare_network_input(AVFormatContext* ctx, const std::string& path, AVDictionary** options) {
    if (!is_network_media(path)) return;
    // Every open of this context, the HLS segments included, goes through the counting pair.
    if (!g_default_io_open) {
        g_default_io_open = ctx->io_open;
        g_default_io_close2 = ctx->io_close2;
    }
    ctx->io_open = counting_io_open;
    ctx->io_close2 = counting_io_close2;
    ctx->interrupt_callback.callback = network_interrupt_callback;

    av_dict_set(options, "rw_timeout", kReadTimeout_us, 0);
    av_dict_set(options, "reconnect", "1", 0);
    av_dict_set(options, "reconnect_on_network_error", "1", 0);
    av_dict_set(options, "reconnect_delay_max", kReconnectDelayMax_s, 0);
    av_dict_set(options, "seg_max_retry", "2", 0);
    // The HLS reader asks for a playlist on a kept-alive connection without going through
    // io_open, where the opening counts its parts: it keeps its connections only once opened.
    av_dict_set(options, "http_persistent", "0", 0);
    Session& s = session();
    std::lock_guard lock(s.mutex);
    if (s.active && !s.headers.empty()) av_dict_set(options, "headers", s.headers.c_str(), 0);
}

NetworkOpenLimit::NetworkOpenLimit(const std::string& path) {
    if (!is_network_media(path) || t_opening) return;
    t_opening = Opening{part_name(path), std::chrono::steady_clock::now() +
                                             std::chrono::seconds(kNetworkOpenLimit_s)};
    active_ = true;
}

NetworkOpenLimit::~NetworkOpenLimit() {
    if (active_) t_opening.reset();
}

void note_network_failure(const std::string& what) {
    if (interrupt_requested()) return;
    Session& s = session();
    std::function<bool()> cancelled;
    {
        std::lock_guard lock(s.mutex);
        cancelled = s.cancelled;
    }
    if (cancelled && cancelled()) return;
    record_failure_text(what);
}

void network_input_opened(AVFormatContext* ctx) {
    // With a read-ahead, every segment goes through io_open: FFmpeg would ask its own
    // connection of a previous segment for the next one.
    if (ctx->io_open == counting_io_open && !read_ahead_of(ctx) && ctx->iformat && ctx->priv_data &&
        std::strcmp(ctx->iformat->name, "hls") == 0)
        av_opt_set(ctx->priv_data, "http_persistent", "1", 0);
}

std::unique_ptr<SegmentReadAhead> read_ahead_for(const std::string& path) {
    if (!is_network_media(path)) return nullptr;
    std::string headers;
    {
        Session& s = session();
        std::lock_guard lock(s.mutex);
        if (s.active) headers = s.headers;
    }
    return SegmentReadAhead::for_playlist(
        path, headers, AVIOInterruptCB{network_interrupt_callback, nullptr}, &session().bytes);
}

void count_main_input(AVFormatContext* ctx) {
    // The demuxer's own stream is closed without io_close2; count it here.
    if (ctx && ctx->io_close2 == counting_io_close2 && ctx->pb)
        session().bytes += static_cast<std::uint64_t>(ctx->pb->bytes_read);
}

}  // namespace media
}  // namespace zazava
