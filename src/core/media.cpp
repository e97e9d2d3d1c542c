#include "core/media.h"

#include <mutex>

#include "core/interrupt.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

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

namespace {

std::string in_quotes(const std::string& path) {
    return "'" + path + "'";
}

}  // namespace

void decode_stream(AVFormatContext* fmt, int stream, AVCodecContext* dec, const std::string& path,
                   const std::function<bool(AVFrame*)>& on_frame) {
    PacketPtr pkt = make_packet();
    FramePtr frame = make_frame();
    bool want_more = true;
    auto receive = [&] {
        while (want_more) {
            const int ret = avcodec_receive_frame(dec, frame.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
            if (ret == AVERROR_INVALIDDATA) continue;
            if (ret < 0) throw MediaError("decoding " + in_quotes(path), ret);
            want_more = on_frame(frame.get());
            av_frame_unref(frame.get());
        }
    };
    while (want_more) {
        check_interrupt();
        const int ret = av_read_frame(fmt, pkt.get());
        if (ret == AVERROR_EOF) break;
        if (ret < 0) {
            check_interrupt();  // a read cut short by Ctrl+C
            throw MediaError("reading " + in_quotes(path), ret);
        }
        if (pkt->stream_index != stream) {
            av_packet_unref(pkt.get());
            continue;
        }
        const int sent = avcodec_send_packet(dec, pkt.get());
        av_packet_unref(pkt.get());
        if (sent < 0 && sent != AVERROR_INVALIDDATA)
            throw MediaError("decoding " + in_quotes(path), sent);
        receive();
    }
    if (want_more) {
        check(avcodec_send_packet(dec, nullptr), "flushing the decoder");
        receive();
    }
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

FormatOutputPtr open_output(const std::string& path, const std::string& what) {
    quiet_ffmpeg_logs();
    AVFormatContext* raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
    if (ret < 0 || !raw)
        throw MediaError("choosing the container of " + what + " " + in_quotes(path),
                         ret < 0 ? ret : AVERROR_MUXER_NOT_FOUND);
    FormatOutputPtr out(raw);
    if (!(out->oformat->flags & AVFMT_NOFILE)) {
        ret = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (ret < 0) throw MediaError("opening " + what + " " + in_quotes(path), ret);
    }
    return out;
}

void finish_output(FormatOutputPtr& out, const std::string& path) {
    check(av_write_trailer(out.get()), ("finishing " + in_quotes(path)).c_str());
    if (out->pb && !(out->oformat->flags & AVFMT_NOFILE)) {
        const int ret = avio_closep(&out->pb);
        if (ret < 0) throw MediaError("closing " + in_quotes(path), ret);
    }
}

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

}  // namespace zazava::media
