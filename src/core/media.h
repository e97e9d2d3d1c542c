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

// FFmpeg's last error line on the calling thread ("moov atom not found"), which a MediaError made
// from an AVERROR quotes in brackets after the code's text; taking it clears it.
std::string take_ffmpeg_error();
// Clears it, so that a line from earlier work is not quoted for a later failure.
void forget_ffmpeg_error();

// Sources beyond these are refused before any large allocation: a damaged or hostile header can
// declare them in a few bytes. 8192x8192 holds 8K video; 768 kHz is the highest rate that audio
// equipment records.
inline constexpr int kMaxFrameSide = 16384;
inline constexpr int64_t kMaxFramePixels = int64_t(8192) * 8192;
inline constexpr int kMaxSampleRate = 768000;

// Whether a decoder's error (from sending a packet or receiving a frame) is about the packet:
// damaged data, or a feature the decoder refuses in that packet ("Operation not permitted" from
// the AAC decoder). Running out of memory or a cut-short read is not.
bool is_damaged_packet(int averror);

// A decoder that fails on this many packets in a row is not meeting damaged packets: it fails.
inline constexpr int kMaxDamagedPacketsInARow = 1000;

// Silences FFmpeg's own log output but for fatal errors (once per process).
void quiet_ffmpeg_logs();

// Counts the bytes of a network input's own stream before it closes (see network_reads.h).
void count_main_input(AVFormatContext* ctx);

struct FormatInputDeleter {
    void operator()(AVFormatContext* p) const {
        count_main_input(p);
        avformat_close_input(&p);
    }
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

// Opens a media file for reading and reads its stream information. Refuses anything but a
// regular file (a FIFO or a device would be read for ever). Ctrl+C (see interrupt.h)
// cuts FFmpeg's reading short: it throws Interrupted here, and later reads fail with
// AVERROR_EXIT.
// An http(s) address is read with time-outs, reconnects and the headers of the current
// NetworkReads scope.
//
// With `read_ahead` (from read_ahead_for, kept until the input is closed), the segments of an
// HLS playlist are fetched a few ahead of the reading, several at a time.
class SegmentReadAhead;
FormatInputPtr open_input(const std::string& path, SegmentReadAhead* read_ahead = nullptr);

// A read-ahead for reading the HLS VOD playlist at `path` from its start to its end, or nullptr
// for anything else (a local file, a master playlist, ...). Fetches the playlist.
std::unique_ptr<SegmentReadAhead> read_ahead_for(const std::string& path);

// Sets the options and callbacks of a network input; does nothing for a local path.
void prepare_network_input(AVFormatContext* ctx, const std::string& path, AVDictionary** options);
// Once a network input is open (its stream information read too), lets it keep its connections
// alive from one part to the next; does nothing for a local input.
void network_input_opened(AVFormatContext* ctx);

// While one lives, the network input being opened on this thread is given up once the opening
// has taken longer than kNetworkOpenLimit_s, or has asked for more than kNetworkOpenPartsLimit
// parts (playlists and segments): it reads playlists and the first data of the streams, seconds
// of work and a few dozen parts, but a playlist that names itself would be read again for ever.
// The count matters on a fast server: FFmpeg's HLS reader then piles up tens of thousands of
// renditions within the time limit, and setting them up takes minutes that no interrupt cuts.
// Does nothing for a local path.
inline constexpr int kNetworkOpenLimit_s = 30;
inline constexpr int kNetworkOpenPartsLimit = 1000;
class NetworkOpenLimit {
  public:
    explicit NetworkOpenLimit(const std::string& path);
    ~NetworkOpenLimit();
    NetworkOpenLimit(const NetworkOpenLimit&) = delete;
    NetworkOpenLimit& operator=(const NetworkOpenLimit&) = delete;

  private:
    bool active_ = false;
};

// Records why a network input cannot be used (it is not media, or holds no sound) as the
// failure of the current NetworkReads scope, as a part that could not be fetched is, unless one
// is recorded already or the reading was cancelled.
void note_network_failure(const std::string& what);

// Opens a decoder for one stream of an opened input. `operation` names the work in errors;
// thread_count 0 lets FFmpeg use every core, 1 decodes on the calling thread. Refuses pictures
// and sample rates beyond the limits above.
CodecContextPtr open_decoder(const AVStream* stream, const std::string& operation,
                             int thread_count);

// The next packet of `fmt` into `pkt`; false at the end of the input. Checks for Ctrl+C first,
// and throws Interrupted for a read that it cut short, MediaError (naming `path`) for any other
// failed read.
bool read_packet(AVFormatContext* fmt, AVPacket* pkt, const std::string& path);

// One stream's packets, given one at a time, through `dec` to `on_frame`, which returns false
// once it has what it needs. A packet that the decoder fails on is skipped as damaged, as players
// do. `path` names the file in errors.
class PacketDecoder {
  public:
    PacketDecoder(AVCodecContext* dec, std::string path, std::function<bool(AVFrame*)> on_frame);
    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    // Decodes one packet, unless `on_frame` has what it needs already.
    void send(const AVPacket* pkt);
    // The end of the stream: the frames the decoder still holds.
    void flush();
    bool wants_more() const { return want_more_; }

  private:
    void receive();
    void skip_damaged(int averror);

    AVCodecContext* dec_;
    std::string path_;
    std::function<bool(AVFrame*)> on_frame_;
    FramePtr frame_;
    bool want_more_ = true;
    int damaged_ = 0;  // in a row
};

// Feeds the packets of one stream of `fmt`, read from where it stands, through a PacketDecoder,
// and flushes the decoder at the end of the input unless stopped early.
void decode_stream(AVFormatContext* fmt, int stream, AVCodecContext* dec, const std::string& path,
                   const std::function<bool(AVFrame*)>& on_frame);

// A new encoder by name, not yet opened, using every core.
CodecContextPtr make_encoder(const char* name);

// Creates the output file `path`, which must not exist: it is created exclusively and never
// through a symbolic link. The container follows the extension of `named_like` (of `path` when
// empty). `what` names the file in errors ("the output").
FormatOutputPtr open_output(const std::string& path, const std::string& what,
                            const std::string& named_like = "");

// Writes the trailer and closes the file, reporting a failed write or flush (a full disk, say).
// With `sync`, the data reaches the disk before this returns.
void finish_output(FormatOutputPtr& out, const std::string& path, bool sync = false);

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

// The display rotation of a phone recording, clockwise in degrees (0, 90, 180 or 270), read
// from its display matrix as the ffmpeg tool reads it.
int display_rotation(const AVStream* st);

}  // namespace zazava::media
