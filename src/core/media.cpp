#include "core/media.h"

#include <mutex>

#include "core/interrupt.h"

namespace zazava::media {

std::string av_error_text(int averror) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(averror, buf, sizeof buf);
    return buf;
}

MediaError::MediaError(const std::string& operation, int averror)
    : std::runtime_error(operation + ": " + av_error_text(averror)), operation_(operation) {}

MediaError::MediaError(const std::string& operation, const std::string& message)
    : std::runtime_error(operation + ": " + message), operation_(operation) {}

void quiet_ffmpeg_logs() {
    static std::once_flag once;
    // Our errors already carry FFmpeg's message and the operation that failed; its own lines
    // ("moov atom not found", ...) would only repeat them on standard error.
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

void FormatOutputDeleter::operator()(AVFormatContext* p) const {
    if (!p) return;
    if (p->oformat && !(p->oformat->flags & AVFMT_NOFILE) && p->pb) avio_closep(&p->pb);
    avformat_free_context(p);
}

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

int check(int ret, const char* operation) {
    if (ret < 0) throw MediaError(operation, ret);
    return ret;
}

namespace {

// Lets Ctrl+C cut short FFmpeg's own long waits: parsing the index of a long recording, or a
// slow read. A cut-short call returns an error; callers check for the interrupt first.
int interrupt_callback(void*) {
    return interrupt_requested() ? 1 : 0;
}

}  // namespace

FormatInputPtr open_input(const std::string& path) {
    quiet_ffmpeg_logs();
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) throw MediaError("cannot open '" + path + "'", AVERROR(ENOMEM));
    raw->interrupt_callback.callback = interrupt_callback;
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);  // frees raw on failure
    FormatInputPtr ctx(raw);
    check_interrupt();
    if (ret < 0) throw MediaError("cannot open '" + path + "'", ret);
    ret = avformat_find_stream_info(ctx.get(), nullptr);
    check_interrupt();
    if (ret < 0) throw MediaError("reading stream information of '" + path + "'", ret);
    return ctx;
}

CodecContextPtr open_decoder(const AVStream* stream, const std::string& operation,
                             int thread_count) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw MediaError(operation, AVERROR_DECODER_NOT_FOUND);
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw MediaError(operation, AVERROR(ENOMEM));
    check(avcodec_parameters_to_context(ctx.get(), stream->codecpar), operation.c_str());
    ctx->pkt_timebase = stream->time_base;
    ctx->thread_count = thread_count;
    check(avcodec_open2(ctx.get(), codec, nullptr), operation.c_str());
    return ctx;
}

}  // namespace zazava::media
