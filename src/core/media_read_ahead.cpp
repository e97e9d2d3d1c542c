/*
 * Downloads the segments of a finished HLS media playlist with libcurl on a background thread,
 * ahead of FFmpeg's reading, and serves them back to FFmpeg as AVIOContexts. for_playlist fetches
 * and checks the playlist, then starts the worker. open maps an address FFmpeg asks for to a
 * segment index, marks that segment and the next few as wanted, waits for its first bytes or its
 * failure, and returns a context whose read callback copies from the segment's growing buffer. run
 * keeps up to kSegmentsAhead transfers going on one curl multi handle, resumes broken ones and
 * drops unwanted ones. All segment state is shared under one mutex, and changed wakes the readers;
 * anything not recognised gives null or kNotOurs, so FFmpeg handles it itself.
 */
#include "core/media_read_ahead.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/curl_handles.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace zazava::media {

namespace {

// Segments fetched ahead of the one being read, and at most this many at once.
constexpr int kSegmentsAhead = 4;
// A playlist larger than this is left to FFmpeg.
constexpr std::size_t kMaxPlaylistBytes = 64u << 20;
// As FFmpeg's own reading of the network: given up after this long without a byte.
constexpr long kConnectTimeout_ms = 15000;
// A transfer slower than 1 byte per second for this long is aborted.
constexpr long kLowSpeedTime_s = 15;
// A dropped connection is taken up again where it broke, this many times per segment.
constexpr int kMaxAttempts = 3;
// Upper bound on each wait, so interrupts and stopping are checked at least this often.
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr int kReadBufferBytes = 32768;

// Splits "Name: value\r\n" lines into a curl list and skips empty lines. If an append fails, the
// list built so far is kept.
CurlSlistPtr header_list(const std::string& lines) {
    curl_slist* list = nullptr;
    std::size_t from = 0;
    while (from < lines.size()) {
        std::size_t end = lines.find("\r\n", from);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(from, end - from);
        if (!line.empty()) {
            curl_slist* more = curl_slist_append(list, line.c_str());
            if (!more) break;
            list = more;
        }
        // Skips the CRLF. After a last line without one, from passes the end and the loop stops.
        from = end + 2;
    }
    return CurlSlistPtr(list);
}

// The options every request shares: http(s) only, redirects followed, FFmpeg's time-outs.
void set_common_options(CURL* easy, curl_slist* headers) {
    // Only http and https are allowed, and redirects cannot switch to another scheme.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    // An HTTP status of 400 or more fails the transfer with CURLE_HTTP_RETURNED_ERROR, which
    // averror_of maps back to a status.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeout_ms);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime_s);
    // Keeps curl from using signals, which is needed when transfers run on threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The empty string offers every encoding curl supports, and curl decodes the answer.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
}

// The failure of a transfer as FFmpeg's HTTP reader would give it.
int averror_of(CURL* easy, CURLcode code) {
    // For example, 410 gives AVERROR_HTTP_OTHER_4XX and 503 gives AVERROR_HTTP_SERVER_ERROR.
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        switch (status) {
            case 400:
                return AVERROR_HTTP_BAD_REQUEST;
            case 401:
                return AVERROR_HTTP_UNAUTHORIZED;
            case 403:
                return AVERROR_HTTP_FORBIDDEN;
            case 404:
                return AVERROR_HTTP_NOT_FOUND;
            default:
                return status >= 500 ? AVERROR_HTTP_SERVER_ERROR : AVERROR_HTTP_OTHER_4XX;
        }
    }
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return AVERROR(ETIMEDOUT);
        case CURLE_COULDNT_CONNECT:
            return AVERROR(ECONNREFUSED);
        // An abort from the interrupt callback becomes AVERROR_EXIT, which record_failure does not
        // report as a network failure.
        case CURLE_ABORTED_BY_CALLBACK:
            return AVERROR_EXIT;
        default:
            return AVERROR(EIO);
    }
}

// A broken transfer that taking up again may get past.
bool broken_off(CURLcode code) {
    // finished retries only these codes, up to kMaxAttempts, resuming from the bytes already held.
    return code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
           code == CURLE_PARTIAL_FILE;
}

// A path without its "." and ".." segments (RFC 3986, 5.2.4).
std::string without_dot_segments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0 || in == "/.") {
            in.replace(0, in == "/." ? 2 : 3, "/");
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in.replace(0, in == "/.." ? 3 : 4, "/");
            const std::size_t last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // Moves the first segment, with its leading slash, from in to out.
            const std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// A segment's address as FFmpeg's HLS reader makes it from the playlist's.
std::string absolute_url(const std::string& base, const std::string& ref) {
    // A reference with a scheme is used as it is; so is any reference when the base has no scheme.
    if (ref.find("://") != std::string::npos) return ref;
    const std::size_t scheme_end = base.find("://");
    if (scheme_end == std::string::npos) return ref;
    // A network-path reference takes the base's scheme: "https:" + "//host/x".
    if (ref.rfind("//", 0) == 0) return base.substr(0, scheme_end + 1) + ref;
    const std::size_t host_end = std::min(base.find_first_of("/?#", scheme_end + 3), base.size());
    const std::size_t ref_end = std::min(ref.find_first_of("?#"), ref.size());
    std::string path = ref.substr(0, ref_end);
    if (path.empty() || path[0] != '/') {
        const std::size_t base_end = std::min(base.find_first_of("?#", host_end), base.size());
        const std::string base_path = base.substr(host_end, base_end - host_end);
        const std::size_t slash = base_path.rfind('/');
        path = (slash == std::string::npos ? "/" : base_path.substr(0, slash + 1)) + path;
    }
    return base.substr(0, host_end) + without_dot_segments(path) + ref.substr(ref_end);
}

struct PlaylistFetch {
    std::string body;
    AVIOInterruptCB interrupt{};
};

// Returning 0 makes curl abort the transfer. This happens when the body would pass
// kMaxPlaylistBytes, or when the bytes so far do not start like #EXTM3U; a magic split across
// writes is still checked on its received part.
size_t keep_playlist(char* data, size_t size, size_t count, void* user) {
    static constexpr char kMagic[] = "#EXTM3U";
    constexpr std::size_t kMagicSize = sizeof kMagic - 1;
    auto* fetch = static_cast<PlaylistFetch*>(user);
    const std::size_t n = size * count;
    if (fetch->body.size() + n > kMaxPlaylistBytes) return 0;
    fetch->body.append(data, n);
    // Anything else (a whole recording over HTTP) is left to FFmpeg at its first bytes.
    const std::size_t head = std::min(fetch->body.size(), kMagicSize);
    if (fetch->body.compare(0, head, kMagic, head) != 0) return 0;
    return n;
}

// A nonzero return aborts the playlist fetch once the reading is interrupted.
int playlist_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* fetch = static_cast<PlaylistFetch*>(user);
    return fetch->interrupt.callback && fetch->interrupt.callback(fetch->interrupt.opaque) ? 1 : 0;
}

// The segments' addresses as written in a finished media playlist of plain segments; empty for
// anything else.
std::vector<std::string> plain_segments(const std::string& text) {
    std::vector<std::string> uris;
    if (text.rfind("#EXTM3U", 0) != 0) return {};
    bool ended = false;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        from = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty()) continue;
        if (line[0] == '#') {
            if (line.rfind("#EXT-X-STREAM-INF", 0) == 0 || line.rfind("#EXT-X-BYTERANGE", 0) == 0 ||
                line.rfind("#EXT-X-KEY", 0) == 0 || line.rfind("#EXT-X-MEDIA:", 0) == 0)
                return {};
            if (line.rfind("#EXT-X-ENDLIST", 0) == 0) ended = true;
            continue;
        }
        uris.push_back(std::move(line));
    }
    if (!ended) return {};
    return uris;
}

}  // namespace

struct SegmentReadAhead::Impl {
    std::string base;               // the playlist's address, after redirects
    std::vector<std::string> uris;  // as the playlist writes them
    CurlSlistPtr headers;
    AVIOInterruptCB interrupt{};
    // The shared byte counter; it may be null.
    std::atomic<std::uint64_t>* bytes = nullptr;

    struct Segment {
        std::string url;
        std::string data;
        CURL* easy = nullptr;  // while its transfer runs; owned by the worker
        bool done = false;
        int error = 0;  // an AVERROR once failed
        // Set for the worker to stop the transfer and remove the segment on its next round.
        bool dropped = false;
        // Set while an AVIOContext from open reads this segment; want_from never lets such a
        // segment go.
        bool has_reader = false;
        int attempts = 0;
        curl_off_t resume_from = 0;
        // resume_from is the byte count held when the current attempt started.
        std::size_t skip = 0;  // bytes of a resumed answer already held
        bool first_write = true;
    };
    struct Reader {
        Impl* impl;
        int index;
        std::size_t pos = 0;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, Segment> segments;  // fetched, being fetched or wanted
    bool stopping = false;
    CurlMultiPtr multi;
    std::thread worker;
    // The index after the last opened segment; index_of tries it first.
    int next_expected = 0;

    // stopping is set under the lock and the worker is woken and joined before any easy handle is
    // freed, so no handle is cleaned up while curl_multi_perform is using it.
    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (multi) curl_multi_wakeup(multi.get());
        if (worker.joinable()) worker.join();
        for (auto& [index, seg] : segments) {
            if (!seg.easy) continue;
            curl_multi_remove_handle(multi.get(), seg.easy);
            curl_easy_cleanup(seg.easy);
        }
    }

    bool interrupted() const { return interrupt.callback && interrupt.callback(interrupt.opaque); }

    // Waits, with `lock` held on the mutex, for the fetching to move on; false once the reading
    // is interrupted. The interrupt test runs without the lock: it takes locks of its own.
    bool wait_for_more(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        const bool stop = interrupted();
        lock.lock();
        if (stop) return false;
        changed.wait_for(lock, kPoll);
        return true;
    }

    // Tries the expected next segment and the one before it first, then scans the rest. A cheap
    // suffix match comes before the costlier absolute_url. -1 means the address is not one of
    // ours.
    int index_of(const std::string& url) const {
        for (int i : {next_expected, next_expected - 1})
            if (i >= 0 && i < static_cast<int>(uris.size()) && absolute_url(base, uris[i]) == url)
                return i;
        for (std::size_t i = 0; i < uris.size(); ++i) {
            const std::string& uri = uris[i];
            if (url.size() >= uri.size() &&
                url.compare(url.size() - uri.size(), uri.size(), uri) == 0 &&
                absolute_url(base, uri) == url)
                return static_cast<int>(i);
        }
        return -1;
    }

    // With the mutex held: segment `index` is about to be read; want it and the few after it,
    // and let go of those before it (a reading that went on without them) and far after it.
    void want_from(int index) {
        // Segments outside the window are dropped while transferring and erased otherwise; a
        // segment with a reader stays.
        for (auto it = segments.begin(); it != segments.end();) {
            Segment& seg = it->second;
            const bool wanted = it->first >= index && it->first <= index + kSegmentsAhead;
            if (wanted || seg.has_reader) {
                ++it;
            } else if (seg.easy) {
                seg.dropped = true;  // the worker stops its transfer and forgets it
                ++it;
            } else {
                it = segments.erase(it);
            }
        }
        // The window is clamped at the last segment of the playlist.
        const int last = std::min<int>(index + kSegmentsAhead, static_cast<int>(uris.size()) - 1);
        for (int i = index; i <= last; ++i) {
            auto [it, added] = segments.try_emplace(i);
            if (added) it->second.url = absolute_url(base, uris[i]);
            // A segment wanted again before the worker removed it keeps its transfer.
            it->second.dropped = false;  // wanted again before the worker let it go
        }
        // Wakes the worker so new transfers start without waiting out its poll.
        if (multi) curl_multi_wakeup(multi.get());
    }

    // Runs on the worker inside curl_multi_perform, which run calls with the mutex unlocked, so it
    // takes the lock itself.
    static size_t on_data(char* data, size_t size, size_t count, void* user) {
        auto* seg = static_cast<Segment*>(user);
        const std::size_t n = size * count;
        Impl* impl = nullptr;
        // start stored the Impl in CURLOPT_PRIVATE.
        curl_easy_getinfo(seg->easy, CURLINFO_PRIVATE, &impl);
        std::lock_guard lock(impl->mutex);
        if (seg->first_write) {
            seg->first_write = false;
            long status = 0;
            curl_easy_getinfo(seg->easy, CURLINFO_RESPONSE_CODE, &status);
            // A server that ignored the range sends the whole segment again.
            seg->skip = seg->resume_from > 0 && status != 206
                            ? static_cast<std::size_t>(seg->resume_from)
                            : 0;
        }
        std::size_t skip = std::min(seg->skip, n);
        seg->skip -= skip;
        seg->data.append(data + skip, n - skip);
        // Every byte received is counted, skipped ones included.
        if (impl->bytes) *impl->bytes += n;
        impl->changed.notify_all();
        return n;
    }

    // With the mutex held, on the worker.
    void start(Segment& seg) {
        seg.easy = curl_easy_init();
        if (!seg.easy) {
            // With no handle, the error makes run stop retrying this segment, and readers get
            // ENOMEM.
            seg.error = AVERROR(ENOMEM);
            return;
        }
        ++seg.attempts;
        seg.first_write = true;
        // A retry asks only for the bytes past those already held.
        seg.resume_from = static_cast<curl_off_t>(seg.data.size());
        set_common_options(seg.easy, headers.get());
        curl_easy_setopt(seg.easy, CURLOPT_URL, seg.url.c_str());
        curl_easy_setopt(seg.easy, CURLOPT_WRITEFUNCTION, &Impl::on_data);
        curl_easy_setopt(seg.easy, CURLOPT_WRITEDATA, &seg);
        curl_easy_setopt(seg.easy, CURLOPT_PRIVATE, this);
        if (seg.resume_from > 0)
            curl_easy_setopt(seg.easy, CURLOPT_RESUME_FROM_LARGE, seg.resume_from);
        curl_multi_add_handle(multi.get(), seg.easy);
    }

    void stop_transfer(Segment& seg) {
        curl_multi_remove_handle(multi.get(), seg.easy);
        curl_easy_cleanup(seg.easy);
        seg.easy = nullptr;
    }

    // With the mutex held, on the worker.
    void finished(CURL* easy, CURLcode code) {
        for (auto& [index, seg] : segments) {
            if (seg.easy != easy) continue;
            const int error = code == CURLE_OK ? 0 : averror_of(easy, code);
            stop_transfer(seg);
            if (code == CURLE_OK)
                seg.done = true;
            else if (broken_off(code) && seg.attempts < kMaxAttempts)
                ;  // started again on the next round
            else
                seg.error = error;
            changed.notify_all();
            return;
        }
    }

    // Each round removes dropped segments, starts transfers up to the limit, runs curl unlocked,
    // collects finished transfers under the lock, then polls unlocked for up to kPoll or until
    // woken.
    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            int running = 0;
            for (auto it = segments.begin(); it != segments.end();) {
                Segment& seg = it->second;
                if (seg.dropped) {
                    if (seg.easy) stop_transfer(seg);
                    it = segments.erase(it);
                    continue;
                }
                // Segments are visited in index order, so the lowest wanted ones get transfer
                // slots first.
                if (!seg.easy && !seg.done && !seg.error && running < kSegmentsAhead) start(seg);
                if (seg.easy) ++running;
                ++it;
            }
            lock.unlock();
            int still = 0;
            curl_multi_perform(multi.get(), &still);
            lock.lock();
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
                if (msg->msg == CURLMSG_DONE) finished(msg->easy_handle, msg->data.result);
            lock.unlock();
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kPoll.count()), nullptr);
            lock.lock();
        }
    }

    // The AVIOContext read callback: it copies held bytes from the reader's position. Held bytes
    // are served before an error or EOF is returned.
    static int read(void* opaque, uint8_t* buf, int size) {
        auto* reader = static_cast<Reader*>(opaque);
        Impl& impl = *reader->impl;
        std::unique_lock lock(impl.mutex);
        for (;;) {
            // The segment stays in the map while has_reader is set, because want_from keeps it and
            // only close releases it.
            const Segment& seg = impl.segments.at(reader->index);
            if (reader->pos < seg.data.size()) {
                const std::size_t n =
                    std::min(static_cast<std::size_t>(size), seg.data.size() - reader->pos);
                std::memcpy(buf, seg.data.data() + reader->pos, n);
                reader->pos += n;
                return static_cast<int>(n);
            }
            if (seg.error) return seg.error;
            if (seg.done) return AVERROR_EOF;
            // Waiting for more bytes ends in AVERROR_EXIT once the reading is interrupted.
            if (!impl.wait_for_more(lock)) return AVERROR_EXIT;
        }
    }
};

SegmentReadAhead::SegmentReadAhead(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SegmentReadAhead::~SegmentReadAhead() = default;

// Returns null when curl is not ready, the fetch fails, or the answer is not a finished playlist
// of plain segments. The fetched bytes are counted in every case.
std::unique_ptr<SegmentReadAhead> SegmentReadAhead::for_playlist(
    const std::string& url, const std::string& headers, AVIOInterruptCB interrupt,
    std::atomic<std::uint64_t>* bytes) {
    if (!curl_ready()) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->headers = header_list(headers);
    impl->interrupt = interrupt;
    impl->bytes = bytes;

    PlaylistFetch fetch;
    fetch.interrupt = interrupt;
    const CurlEasyPtr easy(curl_easy_init());
    if (!easy) return nullptr;
    set_common_options(easy.get(), impl->headers.get());
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &keep_playlist);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &fetch);
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &playlist_progress);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &fetch);
    const CURLcode code = curl_easy_perform(easy.get());
    const char* effective = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    // The address after redirects is kept, so relative segment addresses resolve against where the
    // playlist really came from.
    impl->base = effective ? effective : url;
    if (bytes) *bytes += fetch.body.size();
    if (code != CURLE_OK) return nullptr;

    impl->uris = plain_segments(fetch.body);
    if (impl->uris.empty()) return nullptr;
    impl->multi.reset(curl_multi_init());
    if (!impl->multi) return nullptr;
    Impl* raw = impl.get();
    // The worker holds a raw pointer; Impl's destructor joins it before any field goes away.
    raw->worker = std::thread([raw] { raw->run(); });
    return std::unique_ptr<SegmentReadAhead>(new SegmentReadAhead(std::move(impl)));
}

int SegmentReadAhead::open(const char* url, AVIOContext** pb) {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    const int index = url ? impl.index_of(url) : -1;
    if (index < 0) return kNotOurs;
    // A sequential read then finds the next address on the first try.
    impl.next_expected = index + 1;
    impl.want_from(index);
    Impl::Segment& seg = impl.segments.at(index);
    // As FFmpeg's own opening does: the answer's status decides, before any reading.
    while (seg.data.empty() && !seg.done && !seg.error)
        if (!impl.wait_for_more(lock)) return AVERROR_EXIT;
    if (seg.error) {
        const int error = seg.error;
        // Erasing the segment makes a later open start a new fetch.
        impl.segments.erase(index);  // asked again, it is fetched again
        return error;
    }
    // The buffer and reader belong to the context until close frees them.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
    auto* reader = new (std::nothrow) Impl::Reader{&impl, index};
    AVIOContext* ctx = buffer && reader ? avio_alloc_context(buffer, kReadBufferBytes, 0, reader,
                                                             &Impl::read, nullptr, nullptr)
                                        : nullptr;
    if (!ctx) {
        av_free(buffer);
        delete reader;
        return AVERROR(ENOMEM);
    }
    seg.has_reader = true;
    *pb = ctx;
    return 0;
}

// Recognises its own contexts by their read callback and the reader's Impl, and returns the
// segment's error, if any. A running transfer is left for the worker to remove.
int SegmentReadAhead::close(AVIOContext* pb, std::string* url) {
    if (!pb || pb->read_packet != &Impl::read) return kNotOurs;
    auto* reader = static_cast<Impl::Reader*>(pb->opaque);
    Impl& impl = *impl_;
    if (reader->impl != &impl) return kNotOurs;
    int error = 0;
    {
        std::lock_guard lock(impl.mutex);
        auto it = impl.segments.find(reader->index);
        if (it != impl.segments.end()) {
            Impl::Segment& seg = it->second;
            error = seg.error;
            if (url) *url = seg.url;
            seg.has_reader = false;
            if (seg.easy)
                seg.dropped = true;
            else
                impl.segments.erase(it);
        }
    }
    if (impl.multi) curl_multi_wakeup(impl.multi.get());
    delete reader;
    // The buffer is freed through the context, which may have replaced the one allocated in open.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    return error;
}

}  // namespace zazava::media
