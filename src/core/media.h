// The one unit that talks to FFmpeg's C API: owning pointers for its objects, the error type
// that carries FFmpeg's message and the failed operation, and the quiet default log level.
// Files named media*.cpp belong to this unit; nothing else includes FFmpeg headers.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace zazava::media {

// "opening input: No such file or directory"
class MediaError : public std::runtime_error {
  public:
    MediaError(const std::string& operation, int averror);
    MediaError(const std::string& operation, const std::string& message);
    const std::string& operation() const { return operation_; }

  private:
    std::string operation_;
};

// The text of an AVERROR code.
std::string av_error_text(int averror);

// Silences FFmpeg's own log output but for fatal errors (once per process).
void quiet_ffmpeg_logs();

struct FormatInputDeleter {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct FormatOutputDeleter {
    void operator()(AVFormatContext* p) const;  // closes the file too
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FilterGraphDeleter {
    void operator()(AVFilterGraph* p) const { avfilter_graph_free(&p); }
};
struct SwrDeleter {
    void operator()(SwrContext* p) const { swr_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* p) const { sws_freeContext(p); }
};
struct FilterInOutDeleter {
    void operator()(AVFilterInOut* p) const { avfilter_inout_free(&p); }
};

using FormatInputPtr = std::unique_ptr<AVFormatContext, FormatInputDeleter>;
using FormatOutputPtr = std::unique_ptr<AVFormatContext, FormatOutputDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using FilterInOutPtr = std::unique_ptr<AVFilterInOut, FilterInOutDeleter>;

FramePtr make_frame();
PacketPtr make_packet();

// Throws MediaError(operation, ret) when ret < 0; returns ret otherwise.
int check(int ret, const char* operation);

// Opens a media file for reading and reads its stream information. Ctrl+C (see interrupt.h)
// cuts FFmpeg's reading short: it throws Interrupted here, and later reads fail with
// AVERROR_EXIT.
FormatInputPtr open_input(const std::string& path);

// Opens a decoder for one stream of an opened input. `operation` names the work in errors;
// thread_count 0 lets FFmpeg use every core, 1 decodes on the calling thread.
CodecContextPtr open_decoder(const AVStream* stream, const std::string& operation,
                             int thread_count);

// Feeds the packets of one stream of `fmt`, read from where it stands, through `dec` to
// `on_frame`, which returns false once it has what it needs; then flushes the decoder unless
// stopped early. Damaged packets are skipped, as players do. `path` names the file in errors.
void decode_stream(AVFormatContext* fmt, int stream, AVCodecContext* dec, const std::string& path,
                   const std::function<bool(AVFrame*)>& on_frame);

// A new encoder by name, not yet opened, using every core.
CodecContextPtr make_encoder(const char* name);

// Creates the output file, its container following the extension. `what` names the file in
// errors ("the output").
FormatOutputPtr open_output(const std::string& path, const std::string& what);

// Writes the trailer and closes the file, reporting a failed flush (a full disk, say).
void finish_output(FormatOutputPtr& out, const std::string& path);

// A configured filter graph and its two ends.
struct FilterEnds {
    FilterGraphPtr graph;
    AVFilterContext* src = nullptr;
    AVFilterContext* sink = nullptr;
};

// FFmpeg's own flow: a buffer source "in" made from `src_args`, a buffer sink "out", the graph
// text `desc` between them, configured.
FilterEnds build_filter(bool audio, const std::string& src_args, const std::string& desc);

// Encoder output, packet by packet, to `on_packet`; EAGAIN and EOF end one round. Checks for
// Ctrl+C per packet: flushing the H.264 encoder's look-ahead takes seconds.
void drain_encoder(AVCodecContext* enc, AVPacket* pkt,
                   const std::function<void(AVPacket*)>& on_packet);

// Filter output, frame by frame, to `on_frame`; EAGAIN and EOF end one round.
void drain_filter(AVFilterContext* sink, AVFrame* frame,
                  const std::function<void(AVFrame*)>& on_frame);

}  // namespace zazava::media
