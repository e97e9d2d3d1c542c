/*
 * Wraps the FFmpeg C calls used by the program so that every failure becomes a MediaError quoting
 * both the code's text and the last error line FFmpeg logged on the calling thread, which a log
 * callback installed once per process collects. open_input and open_output clear that thread-local
 * line first, so a line left by earlier work is never quoted for their failures. Reading runs from
 * read_packet through a PacketDecoder to a frame callback, skipping damaged packets up to a limit.
 * Writing goes through a descriptor opened exclusively, wrapped in a custom AVIOContext whose
 * callbacks write and seek it; finish_output then writes the trailer, flushes, optionally syncs
 * and closes it.
 */
#include "core/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>

#include "core/files.h"
#include "core/interrupt.h"
#include "core/network_reads.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
}

namespace zazava::media {

// The buffer starts zeroed so that the returned string is terminated even if av_strerror writes
// nothing into it.
std::string av_error_text(int averror) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(averror, buf, sizeof buf);
    return buf;
}

namespace {

// FFmpeg's last error line on this thread, and a line it is still writing in pieces.
thread_local std::string t_last_error;
// Holds the pieces of a line until one ends in a line break; only then does the line become
// t_last_error.
thread_local std::string t_partial_line;

// FFmpeg levels grow less severe as they rise, so anything above AV_LOG_ERROR is dropped. Fatal
// lines also go to the default printer, on a copy of vl because vsnprintf below consumes vl again.
void log_callback(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_ERROR) return;
    if (level <= AV_LOG_FATAL) {
        va_list copy;
        va_copy(copy, vl);
        av_log_default_callback(avcl, level, fmt, copy);
        va_end(copy);
    }
    // A piece longer than 1023 bytes is cut by vsnprintf to fit the buffer.
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, vl);
    t_partial_line += buf;
    // A piece without a final line break waits here for the rest of its line.
    if (t_partial_line.empty() || t_partial_line.back() != '\n') return;
    // Trailing line breaks and spaces go, so "moov atom not found\n" is kept as "moov atom not
    // found".
    while (!t_partial_line.empty() &&
           (t_partial_line.back() == '\n' || t_partial_line.back() == ' '))
        t_partial_line.pop_back();
    // A line that was only breaks and spaces leaves the previous error in place.
    if (!t_partial_line.empty()) t_last_error = std::move(t_partial_line);
    t_partial_line.clear();
}

// Gives, for example, "Invalid data found when processing input (moov atom not found)". Taking the
// line clears it, and a reason that repeats the code's own text is left out.
std::string with_reason(int averror) {
    std::string text = av_error_text(averror);
    std::string reason = take_ffmpeg_error();
    if (!reason.empty() && reason != text) text += " (" + reason + ")";
    return text;
}

// A network address in a message loses its query, which may carry an access token.
std::string without_queries(const std::string& text) {
    static const std::regex query(R"((https?://[^?'\s]*)\?[^'\s]*)");
    if (text.find("://") == std::string::npos) return text;
    return std::regex_replace(text, query, "$1");
}

}  // namespace

// The moved-from string has no guaranteed contents, hence the explicit clear.
std::string take_ffmpeg_error() {
    std::string line = std::move(t_last_error);
    t_last_error.clear();
    return line;
}

// The partial line is cleared too, so half a line from earlier work cannot become the start of the
// next error.
void forget_ffmpeg_error() {
    t_last_error.clear();
    t_partial_line.clear();
}

// The operation is filtered as well as the full message, so operation() carries no query either.
MediaError::MediaError(const std::string& operation, int averror)
    : std::runtime_error(without_queries(operation + ": " + with_reason(averror))),
      operation_(without_queries(operation)) {}

MediaError::MediaError(const std::string& operation, const std::string& message)
    : std::runtime_error(without_queries(operation + ": " + message)),
      operation_(without_queries(operation)) {}

void quiet_ffmpeg_logs() {
    static std::once_flag once;
    // FFmpeg's own lines ("moov atom not found", ...) stay off standard error: the callback
    // keeps the last error line of each thread, and our error for the failed operation quotes
    // it. Only fatal lines are printed, as FFmpeg's own default would at this level.
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_FATAL);
        av_log_set_callback(log_callback);
    });
}

namespace {

// An output written through a descriptor that we opened: FFmpeg's own file opening would
// follow a link and truncate an existing file.
struct OutputFile {
    // The output's descriptor, owned by this struct; deleting the struct closes it.
    FileDescriptor fd;
};

// write may take fewer bytes than asked, so this loops until all `size` bytes are written; EINTR
// retries, and any other failure returns errno as an AVERROR. Success always reports the whole
// size.
int write_output(void* opaque, uint8_t* buf, int size) {
    const int fd = static_cast<OutputFile*>(opaque)->fd.get();
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, buf + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        done += static_cast<int>(n);
    }
    return size;
}

// AVSEEK_SIZE asks for the file's size, answered by fstat; otherwise the AVSEEK_FORCE bit is
// masked off and whence goes to lseek as SEEK_SET, SEEK_CUR or SEEK_END.
int64_t seek_output(void* opaque, int64_t offset, int whence) {
    const int fd = static_cast<OutputFile*>(opaque)->fd.get();
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// Frees what open_output attached: the OutputFile in opaque, the context's current buffer, then
// the context itself, which leaves pb null.
void free_output_io(AVIOContext*& pb) {
    if (!pb) return;
    delete static_cast<OutputFile*>(pb->opaque);  // closes the descriptor
    av_freep(&pb->buffer);
    avio_context_free(&pb);
}

}  // namespace

// With custom IO the pb is ours and is freed by free_output_io; a muxer that writes its own file
// has its pb closed by FFmpeg; an AVFMT_NOFILE muxer has no pb to close.
void FormatOutputDeleter::operator()(AVFormatContext* p) const {
    if (!p) return;
    if (p->flags & AVFMT_FLAG_CUSTOM_IO)
        free_output_io(p->pb);
    else if (p->oformat && !(p->oformat->flags & AVFMT_NOFILE) && p->pb)
        avio_closep(&p->pb);
    avformat_free_context(p);
}

// Allocation failure is thrown, so a FramePtr from here is never null.
FramePtr make_frame() {
    FramePtr f(av_frame_alloc());
    if (!f) throw MediaError("allocating a frame", AVERROR(ENOMEM));
    return f;
}

PacketPtr make_packet() {
    PacketPtr p(av_packet_alloc());
    if (!p) throw MediaError("allocating a packet", AVERROR(ENOMEM));
    return p;
}

// Non-negative results pass through, so a caller can use a count that the call returns.
int check(int ret, const char* operation) {
    if (ret < 0) throw MediaError(operation, ret);
    return ret;
}

namespace {

// Lets Ctrl+C cut short FFmpeg's own long waits: parsing the index of a long recording, or a
// slow read. A cut-short call returns an error; callers check for the interrupt first.
int interrupt_callback(void*) {
    // A nonzero return makes FFmpeg give up the blocking operation it is in.
    return interrupt_requested() ? 1 : 0;
}

}  // namespace

FormatInputPtr open_input(const std::string& path, SegmentReadAhead* read_ahead) {
    quiet_ffmpeg_logs();
    forget_ffmpeg_error();
    // A FIFO or a device would be read for ever (or block before the first byte).
    struct stat st {};
    // A failed stat (a missing file, or a network address) falls through, so avformat_open_input
    // reports the error itself.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw MediaError("cannot open '" + path + "'", "not a regular file");
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) throw MediaError("cannot open '" + path + "'", AVERROR(ENOMEM));
    // Set before opening, so that Ctrl+C can cut the opening short as well.
    raw->interrupt_callback.callback = interrupt_callback;
    AVDictionary* options = nullptr;
    prepare_network_input(raw, path, &options);
    raw->opaque = read_ahead;  // for the network input's io_open (see media_network.cpp)
    const NetworkOpenLimit limit(path);
    // On failure FFmpeg frees raw and sets it to null, so ctx then owns nothing and the deleter is
    // not run.
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, &options);  // frees raw on failure
    av_dict_free(&options);
    FormatInputPtr ctx(raw);
    // Before ret is examined, so that an opening cut short by Ctrl+C is reported as an interrupt
    // rather than as a failed opening.
    check_interrupt();
    try {
        if (ret < 0) throw MediaError("cannot open '" + path + "'", ret);
        ret = avformat_find_stream_info(ctx.get(), nullptr);
        check_interrupt();
        if (ret < 0) throw MediaError("reading stream information of '" + path + "'", ret);
        // An HLS playlist without its end is a live stream (or a VOD still being recorded):
        // FFmpeg reads it from its last segments on and waits for more for ever.
        if (is_network_media(path) && std::strcmp(ctx->iformat->name, "hls") == 0 &&
            ctx->duration == AV_NOPTS_VALUE)
            throw MediaError("cannot open '" + path + "'",
                             "the playlist has no end: a live stream, or a VOD still being "
                             "recorded, is not read over the network (download it whole)");
        network_input_opened(ctx.get());
    } catch (const MediaError& e) {
        if (is_network_media(path)) note_network_failure(e.what());
        throw;
    }
    return ctx;
}

CodecContextPtr open_decoder(const AVStream* stream, const std::string& operation,
                             int thread_count) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw MediaError(operation, AVERROR_DECODER_NOT_FOUND);
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw MediaError(operation, AVERROR(ENOMEM));
    check(avcodec_parameters_to_context(ctx.get(), stream->codecpar), operation.c_str());
    if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The side checks run first, so the product cannot overflow; 16384x4096 is exactly
        // 67,108,864 pixels and passes, while 16384x16384 is refused.
        if (ctx->width > kMaxFrameSide || ctx->height > kMaxFrameSide ||
            int64_t(ctx->width) * ctx->height > kMaxFramePixels)
            throw MediaError(operation, "the picture size " + std::to_string(ctx->width) + "x" +
                                            std::to_string(ctx->height) +
                                            " is larger than this program handles");
        // Frames that grow past the limit later in the stream fail to decode instead.
        ctx->max_pixels = kMaxFramePixels;
    }
    if (ctx->codec_type == AVMEDIA_TYPE_AUDIO && ctx->sample_rate > kMaxSampleRate)
        throw MediaError(operation, "the sample rate " + std::to_string(ctx->sample_rate) +
                                        " Hz is higher than this program handles");
    // Lets the decoder read packet timestamps in the stream's own time base.
    ctx->pkt_timebase = stream->time_base;
    ctx->thread_count = thread_count;
    check(avcodec_open2(ctx.get(), codec, nullptr), operation.c_str());
    return ctx;
}

namespace {

std::string in_quotes(const std::string& path) {
    return "'" + path + "'";
}

}  // namespace

// Any negative code except running out of memory, an interrupt-cut call (AVERROR_EXIT), "try
// again" and the end of the stream.
bool is_damaged_packet(int ret) {
    return ret < 0 && ret != AVERROR(ENOMEM) && ret != AVERROR_EXIT && ret != AVERROR(EAGAIN) &&
           ret != AVERROR_EOF;
}

// One frame is allocated here and reused for every decoded frame.
PacketDecoder::PacketDecoder(AVCodecContext* dec, std::string path,
                             std::function<bool(AVFrame*)> on_frame)
    : dec_(dec), path_(std::move(path)), on_frame_(std::move(on_frame)), frame_(make_frame()) {}

// With the limit of 1000, 999 damaged packets in a row are skipped and the 1000th throws. The
// logged line of a skipped packet is cleared so that a later, unrelated failure does not quote it.
void PacketDecoder::skip_damaged(int ret) {
    if (!is_damaged_packet(ret) || ++damaged_ >= kMaxDamagedPacketsInARow)
        throw MediaError("decoding " + in_quotes(path_), ret);
    forget_ffmpeg_error();
}

// Pulls frames until the decoder needs input (EAGAIN), has nothing left (EOF) or on_frame has
// enough. The frame is unreferenced after the callback, so a callback that keeps it must take its
// own reference.
void PacketDecoder::receive() {
    while (want_more_) {
        const int ret = avcodec_receive_frame(dec_, frame_.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
        if (ret < 0) {
            skip_damaged(ret);
            continue;
        }
        // A good frame ends the run of damaged packets.
        damaged_ = 0;
        want_more_ = on_frame_(frame_.get());
        av_frame_unref(frame_.get());
    }
}

// EAGAIN from sending is not counted as damage; receive then takes frames out of the decoder.
void PacketDecoder::send(const AVPacket* pkt) {
    if (!want_more_) return;
    const int sent = avcodec_send_packet(dec_, pkt);
    if (sent < 0 && sent != AVERROR(EAGAIN)) skip_damaged(sent);
    receive();
}

// The null packet puts the decoder into draining; receive then runs until EOF. A failure here is
// thrown, not skipped.
void PacketDecoder::flush() {
    if (!want_more_) return;
    check(avcodec_send_packet(dec_, nullptr), "flushing the decoder");
    receive();
}

// Checking first stops on a pending Ctrl+C even when FFmpeg has nothing to wait for.
bool read_packet(AVFormatContext* fmt, AVPacket* pkt, const std::string& path) {
    check_interrupt();
    const int ret = av_read_frame(fmt, pkt);
    if (ret == AVERROR_EOF) return false;
    if (ret < 0) {
        check_interrupt();  // a read cut short by Ctrl+C
        throw MediaError("reading " + in_quotes(path), ret);
    }
    return true;
}

// Packets of other streams are dropped; each packet is unreferenced so the one PacketPtr can be
// reused. flush returns at once when decoding was stopped early.
void decode_stream(AVFormatContext* fmt, int stream, AVCodecContext* dec, const std::string& path,
                   const std::function<bool(AVFrame*)>& on_frame) {
    PacketPtr pkt = make_packet();
    PacketDecoder decoder(dec, path, on_frame);
    while (decoder.wants_more() && read_packet(fmt, pkt.get(), path)) {
        if (pkt->stream_index == stream) decoder.send(pkt.get());
        av_packet_unref(pkt.get());
    }
    decoder.flush();
}

CodecContextPtr make_encoder(const char* name) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec)
        throw MediaError(std::string("finding the encoder ") + name, AVERROR_ENCODER_NOT_FOUND);
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw MediaError("allocating an encoder", AVERROR(ENOMEM));
    ctx->thread_count = 0;
    return ctx;
}

FormatOutputPtr open_output(const std::string& path, const std::string& what,
                            const std::string& named_like) {
    quiet_ffmpeg_logs();
    forget_ffmpeg_error();
    // The container is chosen from this name's extension, while the file itself is always created
    // at `path`.
    const std::string& name = named_like.empty() ? path : named_like;
    AVFormatContext* raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, nullptr, nullptr, name.c_str());
    if (ret < 0 || !raw)
        throw MediaError("choosing the container of " + what + " " + in_quotes(name),
                         ret < 0 ? ret : AVERROR_MUXER_NOT_FOUND);
    FormatOutputPtr out(raw);
    // A muxer that opens no file needs no descriptor.
    if (out->oformat->flags & AVFMT_NOFILE) return out;

    auto file = std::make_unique<OutputFile>();
    file->fd = FileDescriptor(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // out->pb is still null here, so the deleter frees only the context.
    if (!file->fd.valid())
        throw MediaError("opening " + what + " " + in_quotes(path), AVERROR(errno));
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer) throw MediaError("opening " + what, AVERROR(ENOMEM));
    out->pb =
        avio_alloc_context(buffer, kBufferSize, 1, file.get(), nullptr, write_output, seek_output);
    if (!out->pb) {
        // `file` still owns the OutputFile, so its descriptor is closed when `file` goes out of
        // scope.
        av_free(buffer);
        throw MediaError("opening " + what, AVERROR(ENOMEM));
    }
    file.release();  // owned by out->pb now
    // This flag tells FormatOutputDeleter to free pb through free_output_io.
    out->flags |= AVFMT_FLAG_CUSTOM_IO;
    return out;
}

// Muxers without custom IO are done after the trailer. For ours, avio_flush pushes buffered bytes
// through write_output, whose failures show in pb->error.
void finish_output(FormatOutputPtr& out, const std::string& path, bool sync) {
    check(av_write_trailer(out.get()), ("finishing " + in_quotes(path)).c_str());
    if (!(out->flags & AVFMT_FLAG_CUSTOM_IO) || !out->pb) return;
    avio_flush(out->pb);
    if (out->pb->error < 0) throw MediaError("writing " + in_quotes(path), out->pb->error);
    auto* file = static_cast<OutputFile*>(out->pb->opaque);
    if (sync && ::fsync(file->fd.get()) != 0)
        throw MediaError("writing " + in_quotes(path), AVERROR(errno));
    // The released descriptor is closed here, so the OutputFile deleted later no longer holds it;
    // EINTR from close is taken as closed.
    if (::close(file->fd.release()) != 0 && errno != EINTR)
        throw MediaError("closing " + in_quotes(path), AVERROR(errno));
}

// The "in" output and the "out" input link the unlabelled ends of `desc` to the source and the
// sink.
FilterEnds build_filter(bool audio, const std::string& src_args, const std::string& desc) {
    FilterEnds f;
    f.graph.reset(avfilter_graph_alloc());
    if (!f.graph) throw MediaError("allocating a filter graph", AVERROR(ENOMEM));
    const AVFilter* src = avfilter_get_by_name(audio ? "abuffer" : "buffer");
    const AVFilter* sink = avfilter_get_by_name(audio ? "abuffersink" : "buffersink");
    check(avfilter_graph_create_filter(&f.src, src, "in", src_args.c_str(), nullptr, f.graph.get()),
          "creating the filter source");
    check(avfilter_graph_create_filter(&f.sink, sink, "out", nullptr, nullptr, f.graph.get()),
          "creating the filter sink");

    FilterInOutPtr outputs(avfilter_inout_alloc());
    FilterInOutPtr inputs(avfilter_inout_alloc());
    if (!outputs || !inputs) throw MediaError("allocating filter ends", AVERROR(ENOMEM));
    outputs->name = av_strdup("in");
    outputs->filter_ctx = f.src;
    outputs->pad_idx = 0;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = f.sink;
    inputs->pad_idx = 0;
    // avfilter_graph_parse_ptr may change or consume both lists, so they go in as raw pointers and
    // are wrapped again to free what remains.
    AVFilterInOut* in_raw = inputs.release();
    AVFilterInOut* out_raw = outputs.release();
    const int ret =
        avfilter_graph_parse_ptr(f.graph.get(), desc.c_str(), &in_raw, &out_raw, nullptr);
    inputs.reset(in_raw);
    outputs.reset(out_raw);
    if (ret < 0) throw MediaError("parsing the filter graph \"" + desc + "\"", ret);
    check(avfilter_graph_config(f.graph.get(), nullptr), "configuring the filter graph");
    return f;
}

// EAGAIN means the encoder needs more input; EOF comes after a flush. Any other error is thrown.
void drain_encoder(AVCodecContext* enc, AVPacket* pkt,
                   const std::function<void(AVPacket*)>& on_packet) {
    for (;;) {
        check_interrupt();
        const int ret = avcodec_receive_packet(enc, pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
        if (ret < 0) throw MediaError("encoding", ret);
        on_packet(pkt);
    }
}

// Each frame is unreferenced after the callback, so a callback that keeps one must take its own
// reference.
void drain_filter(AVFilterContext* sink, AVFrame* frame,
                  const std::function<void(AVFrame*)>& on_frame) {
    for (;;) {
        const int ret = av_buffersink_get_frame(sink, frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
        if (ret < 0) throw MediaError("filtering", ret);
        on_frame(frame);
        av_frame_unref(frame);
    }
}

int display_rotation(const AVStream* st) {
    const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix) return 0;
    // Negated so that the angle turns clockwise; a missing or degenerate matrix can give NaN,
    // which counts as no rotation.
    double theta = -std::round(av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix)));
    if (!std::isfinite(theta)) return 0;
    // Brings the angle into [0, 360): -90 becomes -90 - 360*floor(-0.2475) = 270, and 360 becomes
    // 0.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    const int quarter = static_cast<int>(std::lround(theta / 90)) % 4;
    // The angle is a whole number after rounding, so only exact quarter turns are kept: 270 gives
    // quarter 3 and 270; 45 gives quarter 1, is 45 off, and returns 0.
    return std::abs(theta - quarter * 90) < 1.0 ? quarter * 90 : 0;
}

}  // namespace zazava::media
