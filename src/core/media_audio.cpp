/*
 * Decodes the best audio stream of a media file with FFmpeg and hands it out as consecutive chunks
 * of interleaved doubles at the stream's own rate. open sets up the input (with a segment
 * read-ahead for network addresses), the decoder and the output layout. next_chunk then pulls
 * frames through load_frame, which calls feed_decoder whenever the decoder wants input, and
 * through convert_into, which runs the current frame through swr into the chunk. A partly used
 * frame is kept between calls through frame_offset and have_frame, so one frame can span two
 * chunks. The flags flush_sent, decoder_done and exhausted are only ever set, never cleared: end
 * of file flushes the decoder, a drained decoder ends the frames, and a short chunk ends the
 * track.
 */
#include "core/media_audio.h"

#include <algorithm>

#include "core/interrupt.h"
#include "core/media.h"
#include "core/media_read_ahead.h"
#include "core/network_reads.h"

namespace zazava {

using media::MediaError;

namespace {

// Damaged packets are skipped, but a decoder that only ever fails must not keep us spinning.
constexpr int kMaxConsecutiveDecodeErrors = media::kMaxDamagedPacketsInARow;

// swr cannot remix between layouts whose channels have no meaning; give them the usual one.
void normalize_layout(AVChannelLayout& layout) {
    // Only an unspecified order with a known count is replaced, by the default layout for that
    // count (2 channels become stereo). A layout with no channels is left as it is.
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC && layout.nb_channels > 0) {
        int n = layout.nb_channels;
        av_channel_layout_uninit(&layout);
        av_channel_layout_default(&layout, n);
    }
}

// Owns one AVChannelLayout and uninitialises it on destruction. Copying is deleted so that storage
// owned by the layout is released exactly once.
struct ChannelLayout {
    AVChannelLayout value{};
    ChannelLayout() = default;
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;
    ~ChannelLayout() { av_channel_layout_uninit(&value); }
    // Releases the held layout before copying, so assigning again does not leak a previous custom
    // channel map.
    void assign(const AVChannelLayout& other) {
        av_channel_layout_uninit(&value);
        if (av_channel_layout_copy(&value, &other) < 0)
            throw MediaError("copying a channel layout", AVERROR(ENOMEM));
    }
};

}  // namespace

struct AudioTrack::Impl {
    std::string path;
    std::unique_ptr<media::SegmentReadAhead> read_ahead;  // outlives `format`, which uses it
    media::FormatInputPtr format;
    media::CodecContextPtr decoder;
    media::SwrPtr swr;
    media::FramePtr frame;
    media::PacketPtr packet;
    int stream_index = -1;
    int rate = 0;
    int channels = 0;
    // Stays 0 when neither the stream nor the container reports a positive duration.
    double duration_estimate = 0.0;

    ChannelLayout out_layout;
    // in_layout keeps the frame's layout as given, not normalised, so the comparison in
    // configure_converter matches the next frame's layout unchanged; in_format -1 means no
    // converter has been built yet.
    ChannelLayout in_layout;  // what swr is configured for
    int in_format = -1;

    int frame_offset = 0;  // frames of `frame` already delivered
    bool have_frame = false;
    bool flush_sent = false;
    bool decoder_done = false;
    bool exhausted = false;
    // next_index is the number of the next chunk to hand out; frames_read is the sum of the frames
    // delivered in all chunks.
    std::size_t next_index = 0;
    std::int64_t frames_read = 0;

    void open(const std::string& p);
    bool load_frame();
    void feed_decoder();
    void configure_converter();
    std::size_t convert_into(double* out, std::size_t max_frames);
};

void AudioTrack::Impl::open(const std::string& p) {
    path = p;
    const std::string what = "cannot open '" + path + "'";
    // The whole track is read in order: over the network, its segments are fetched ahead.
    read_ahead = media::read_ahead_for(path);
    // The read-ahead is null for local paths, or when it declines the address; in that case FFmpeg
    // reads the input itself.
    format = media::open_input(path, read_ahead.get());

    const AVCodec* codec = nullptr;
    int idx = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (idx == AVERROR_STREAM_NOT_FOUND) throw MediaError(what, "no audio stream");
    if (idx < 0) throw MediaError(what, idx);
    // av_find_best_stream found a stream but reported no decoder for it.
    if (!codec) throw MediaError(what, AVERROR_DECODER_NOT_FOUND);
    stream_index = idx;

    // Only the audio stream is read: the demuxer skips the packets of every other stream.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != stream_index) format->streams[i]->discard = AVDISCARD_ALL;

    AVStream* st = format->streams[stream_index];
    decoder = media::open_decoder(st, what, 1);

    rate = decoder->sample_rate;
    channels = decoder->ch_layout.nb_channels;
    // A zero rate would make every chunk length 0 and make duration() divide by zero.
    if (rate <= 0 || channels <= 0)
        throw MediaError(what, "the audio stream has no sample rate or no channels");
    // The output layout is the decoder's own; it is normalised so swr can remix to it.
    out_layout.assign(decoder->ch_layout);
    normalize_layout(out_layout.value);

    // The stream's duration is in its time base (441000 at 1/44100 gives 10 s). The container's
    // duration, used next, is in AV_TIME_BASE units.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        duration_estimate = static_cast<double>(st->duration) * av_q2d(st->time_base);
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        duration_estimate = static_cast<double>(format->duration) / AV_TIME_BASE;

    frame = media::make_frame();
    packet = media::make_packet();
}

// Gives the decoder one packet of the audio stream, or the flush packet at end of file.
void AudioTrack::Impl::feed_decoder() {
    if (flush_sent) {
        // Nothing more to give; a decoder that still asks for input has nothing left.
        decoder_done = true;
        return;
    }
    // errors counts damaged packets in a row within this call only: each damaged packet up to the
    // limit is skipped, and the one that reaches it is thrown.
    for (int errors = 0;;) {
        int ret = av_read_frame(format.get(), packet.get());
        if (ret == AVERROR_EOF) {
            media::check(avcodec_send_packet(decoder.get(), nullptr), "flushing the audio decoder");
            flush_sent = true;
            return;
        }
        if (ret < 0) {
            check_interrupt();
            throw MediaError("reading '" + path + "'", ret);
        }
        // A packet from another stream is released and the loop reads on.
        if (packet->stream_index != stream_index) {
            av_packet_unref(packet.get());
            continue;
        }
        ret = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (media::is_damaged_packet(ret) && ++errors < kMaxConsecutiveDecodeErrors) {
            media::forget_ffmpeg_error();
            continue;
        }
        if (ret < 0 && ret != AVERROR(EAGAIN))
            throw MediaError("decoding the audio of '" + path + "'", ret);
        // One accepted packet is enough; load_frame goes back to receiving frames.
        return;
    }
}

// Returns true with a fresh frame whose offset is 0, or false once the decoder has nothing more to
// give.
bool AudioTrack::Impl::load_frame() {
    for (int errors = 0;;) {
        if (decoder_done) return false;
        int ret = avcodec_receive_frame(decoder.get(), frame.get());
        if (ret >= 0) {
            // Frames without samples are dropped, so convert_into never sees an empty frame.
            if (frame->nb_samples <= 0) {
                av_frame_unref(frame.get());
                continue;
            }
            frame_offset = 0;
            have_frame = true;
            return true;
        }
        if (ret == AVERROR_EOF) {
            decoder_done = true;
            return false;
        }
        // The decoder needs input: feed it, then ask for a frame again.
        if (ret == AVERROR(EAGAIN)) {
            feed_decoder();
            continue;
        }
        if (media::is_damaged_packet(ret) && ++errors < kMaxConsecutiveDecodeErrors) {
            media::forget_ffmpeg_error();
            continue;
        }
        throw MediaError("decoding the audio of '" + path + "'", ret);
    }
}

void AudioTrack::Impl::configure_converter() {
    const AVChannelLayout& layout =
        frame->ch_layout.nb_channels > 0 ? frame->ch_layout : decoder->ch_layout;
    // swr is rebuilt only when the sample format or layout of a frame differs from the one it was
    // built for.
    if (swr && frame->format == in_format &&
        av_channel_layout_compare(&layout, &in_layout.value) == 0)
        return;
    in_layout.assign(layout);
    in_format = frame->format;
    // Only the copy handed to swr is normalised; in_layout keeps the original for the next
    // comparison.
    ChannelLayout normalized;
    normalized.assign(layout);
    normalize_layout(normalized.value);
    // Same rate on both sides: swr only converts the sample format and, should the stream
    // change its layout midway, remixes to the track's channel count.
    SwrContext* raw = nullptr;
    media::check(
        swr_alloc_set_opts2(&raw, &out_layout.value, AV_SAMPLE_FMT_DBL, rate, &normalized.value,
                            static_cast<AVSampleFormat>(in_format), rate, 0, nullptr),
        "configuring the audio converter");
    swr.reset(raw);
    media::check(swr_init(swr.get()), "configuring the audio converter");
}

// Converts up to max_frames of the current frame, starting at frame_offset, into out, then
// advances the offset. Frees the frame once it is used up.
std::size_t AudioTrack::Impl::convert_into(double* out, std::size_t max_frames) {
    configure_converter();
    auto fmt = static_cast<AVSampleFormat>(frame->format);
    const int bps = av_get_bytes_per_sample(fmt);
    const bool planar = av_sample_fmt_is_planar(fmt);
    // The channel count comes from the layout swr was configured for.
    const int in_channels = in_layout.value.nb_channels;
    const int planes = planar ? in_channels : 1;
    const std::size_t n =
        std::min(max_frames, static_cast<std::size_t>(frame->nb_samples - frame_offset));

    // Eight plane pointers fit on the stack; a frame with more planes uses the vector.
    const uint8_t* in_small[8];
    std::vector<const uint8_t*> in_large;
    const uint8_t** in = in_small;
    if (planes > 8) {
        in_large.resize(planes);
        in = in_large.data();
    }
    // Bytes per frame in one plane. Packed s16 stereo gives 2 × 2 = 4 bytes, so an offset of 100
    // frames starts 400 bytes in; planar s16 gives 2 bytes in each plane.
    const std::size_t step = static_cast<std::size_t>(bps) * (planar ? 1 : in_channels);
    for (int p = 0; p < planes; ++p) in[p] = frame->extended_data[p] + frame_offset * step;

    auto* dst = reinterpret_cast<uint8_t*>(out);
    int got = swr_convert(swr.get(), &dst, static_cast<int>(n), in, static_cast<int>(n));
    if (got < 0) throw MediaError("converting the audio samples", got);
    // The frame offset advances by the frames given to swr, whatever number it wrote.
    frame_offset += static_cast<int>(n);
    if (frame_offset >= frame->nb_samples) {
        av_frame_unref(frame.get());
        have_frame = false;
    }
    return static_cast<std::size_t>(got);
}

AudioTrack::AudioTrack(const std::string& path) : impl_(std::make_unique<Impl>()) {
    try {
        impl_->open(path);
    } catch (const MediaError& e) {
        // An address that is not sound fails the analysis, as an address that cannot be
        // fetched does, rather than looking like a recording without highlights.
        if (is_network_media(path)) media::note_network_failure(e.what());
        throw;
    }
}

AudioTrack::~AudioTrack() = default;

int AudioTrack::sample_rate() const {
    return impl_->rate;
}
int AudioTrack::channels() const {
    return impl_->channels;
}
std::int64_t AudioTrack::frames_read() const {
    return impl_->frames_read;
}

double AudioTrack::duration() const {
    // Once the track is exhausted, the decoded length replaces the estimate: 441000 frames at
    // 44100 Hz give 10 s.
    if (impl_->exhausted) return static_cast<double>(impl_->frames_read) / impl_->rate;
    return impl_->duration_estimate;
}

bool AudioTrack::next_chunk(AudioChunk& chunk) {
    Impl& d = *impl_;
    chunk.channels = d.channels;
    chunk.frames = 0;
    if (d.exhausted) {
        chunk.samples.clear();
        return false;
    }

    // Boundaries at whole frames of i x rate / 2, so odd rates alternate lengths and never drift.
    const std::int64_t i = static_cast<std::int64_t>(d.next_index);
    // For a rate of 44101, chunk 0 is 22050 − 0 = 22050 frames and chunk 1 is 44101 − 22050 =
    // 22051 frames.
    const auto target = static_cast<std::size_t>(((i + 1) * d.rate) / 2 - (i * d.rate) / 2);
    // A recycled chunk of the same length keeps its storage: no zero-filling per chunk.
    chunk.samples.resize(target * static_cast<std::size_t>(d.channels));

    std::size_t filled = 0;
    while (filled < target) {
        // A frame left over from the previous chunk is used up before any new one is decoded.
        if (!d.have_frame && !d.load_frame()) break;
        // The write position is counted in doubles, which is frames × channels.
        filled += d.convert_into(chunk.samples.data() + filled * d.channels, target - filled);
    }
    // The vector shrinks to the frames actually filled, which matters for the last, short chunk.
    chunk.samples.resize(filled * static_cast<std::size_t>(d.channels));
    chunk.frames = filled;
    chunk.index = d.next_index;
    // A short chunk is the last one; every later call returns false at once.
    if (filled < target) d.exhausted = true;
    // An empty chunk neither takes an index nor counts frames.
    if (filled == 0) return false;
    ++d.next_index;
    d.frames_read += static_cast<std::int64_t>(filled);
    return true;
}

}  // namespace zazava
