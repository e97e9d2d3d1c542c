#include "core/media_render.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/interrupt.h"
#include "core/media.h"
#include "core/network_reads.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace zazava::media {
namespace {

// How far a picture may fall short of the end of the range, or a range may reach past the
// declared end of the source, before the source counts as not having the range. The streams of
// one recording commonly end a few frames apart.
constexpr double kEndSlack_s = 0.25;

// Sound is decoded from a little before the cut, so that the decoder's first frame after the
// seek, which lacks its overlap, falls before the clip.
constexpr double kAudioPreroll_s = 0.1;

// Sound that has not come by the time the picture is read this far past the end of the clip is
// taken not to be there: a source's streams are interleaved within a second or two, and a sound
// track that ends before the picture would otherwise have the rest of the source read, which
// over the network means fetched.
constexpr double kSoundLagLimit_s = 10.0;

// The longest clip whose source is read once over the network, its encoded pictures held in
// memory until its sound is done (some 100 MB at a gameplay bit rate); a longer one, which only
// an edit in the review gives, has its sound fetched a second time instead.
constexpr double kOneReadingLimit_s = 120.0;

std::string seconds_text(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

std::string in_quotes(const std::string& path) {
    return "'" + path + "'";
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

struct Source {
    std::string path;
    FormatInputPtr fmt;
    int video = -1;
    int audio = -1;
    double origin_s = 0.0;                                            // container start time
    double declared_end_s = std::numeric_limits<double>::infinity();  // from the origin
};

Source open_source(const std::string& path) {
    Source s;
    s.path = path;
    s.fmt = open_input(path);
    AVFormatContext* fmt = s.fmt.get();
    const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0 || (fmt->streams[v]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        throw MediaError("finding a picture stream in " + in_quotes(path),
                         v < 0 ? v : AVERROR_STREAM_NOT_FOUND);
    s.video = v;
    const int a = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, v, nullptr, 0);
    s.audio = a >= 0 ? a : -1;
    if (fmt->start_time != AV_NOPTS_VALUE) s.origin_s = fmt->start_time / double(AV_TIME_BASE);
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        s.declared_end_s = fmt->duration / double(AV_TIME_BASE);
    return s;
}

// Containers without a seek index (MPEG-TS, MPEG-PS, HLS) seek by time stamp to a packet near
// the target, or to the first keyframe after it, not to the keyframe before it. Reading starts
// earlier there and the frames before the target are decoded and dropped, so a clip still opens
// on the frame at its start, and its sound on the sample at its start. First a little earlier,
// enough for the two-second keyframe interval that streaming services ask for; when the reading
// does not find a keyframe before the start there, it starts over from much earlier. Over the
// network this saves fetching, and decoding, a whole segment of an HLS VOD for most clips.
constexpr double kShortSeekMargin_s = 3.0;
constexpr double kUnindexedSeekMargin_s = 10.0;

bool seeks_by_timestamp(const AVFormatContext* fmt) {
    const std::string name = fmt->iformat ? fmt->iformat->name : "";
    return name == "mpegts" || name == "mpeg" || name == "hls" || name == "mpegtsraw";
}

// The demuxer skips the data of every stream but these.
void read_only(Source& s, std::initializer_list<int> streams) {
    AVFormatContext* fmt = s.fmt.get();
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        fmt->streams[i]->discard =
            std::find(streams.begin(), streams.end(), int(i)) != streams.end() ? AVDISCARD_DEFAULT
                                                                               : AVDISCARD_ALL;
}

void seek_to(Source& s, double t_s) {
    const int64_t ts = std::llround((t_s + s.origin_s) * AV_TIME_BASE);
    const int ret =
        avformat_seek_file(s.fmt.get(), -1, std::numeric_limits<int64_t>::min(), ts, ts, 0);
    if (ret < 0)
        throw MediaError("seeking to " + seconds_text(t_s) + " in " + in_quotes(s.path), ret);
}

// A packet's time in seconds from the origin, by its presentation time; NaN when it has none.
double packet_time(const Source& s, const AVPacket* pkt) {
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
    return ts * av_q2d(s.fmt->streams[pkt->stream_index]->time_base) - s.origin_s;
}

// Reads on from a seek until the first keyframe of the picture and the first packet of the sound
// (stream `sound`, if any) have come, keeping what it reads in `read`: whether reading from the
// seek gives the picture from a keyframe at or before `start_s` and the sound from
// `sound_from_s` on.
bool landed_early_enough(Source& s, int sound, double start_s, double sound_from_s,
                         std::deque<PacketPtr>& read) {
    bool keyframe_seen = false;
    bool sound_seen = sound < 0;
    while (!keyframe_seen || !sound_seen) {
        PacketPtr p = make_packet();
        if (!read_packet(s.fmt.get(), p.get(), s.path)) return false;
        const double t = packet_time(s, p.get());
        if (p->stream_index == s.video) {
            // In decoding order: once past the start, no keyframe before it can follow.
            if (std::isnan(t) || t > start_s) return false;
            keyframe_seen = keyframe_seen || (p->flags & AV_PKT_FLAG_KEY);
        } else if (p->stream_index == sound && !sound_seen) {
            if (!(t <= sound_from_s)) return false;
            sound_seen = true;
        }
        read.push_back(std::move(p));
    }
    return true;
}

// Reads on until the picture is past `by_s`, then drops, undecoded, the picture before its last
// keyframe at or before `by_s`: frames that would only be decoded to be thrown away. FFmpeg's
// HLS reader starts a seek at the beginning of the segment, up to a whole segment early.
void skip_to_last_keyframe(Source& s, double by_s, std::deque<PacketPtr>& read) {
    auto picture_time = [&](const AVPacket* p) {
        return p->stream_index == s.video ? packet_time(s, p)
                                          : std::numeric_limits<double>::quiet_NaN();
    };
    // In decoding order: once a picture is past `by_s`, no keyframe at or before it can follow.
    auto past = [&](const PacketPtr& p) { return picture_time(p.get()) > by_s; };
    bool passed = std::any_of(read.begin(), read.end(), past);
    while (!passed) {
        PacketPtr p = make_packet();
        if (!read_packet(s.fmt.get(), p.get(), s.path)) break;
        passed = past(p);
        read.push_back(std::move(p));
    }
    std::size_t keyframe = read.size();
    for (std::size_t i = 0; i < read.size(); ++i)
        if ((read[i]->flags & AV_PKT_FLAG_KEY) && picture_time(read[i].get()) <= by_s) keyframe = i;
    if (keyframe == read.size()) return;
    std::deque<PacketPtr> kept;
    for (std::size_t i = 0; i < read.size(); ++i)
        if (i >= keyframe || read[i]->stream_index != s.video) kept.push_back(std::move(read[i]));
    read = std::move(kept);
}

// Sets the source to be read from the keyframe at or before `start_s` (seconds from the origin),
// with the sound from a little before it when `with_sound`. Called on a freshly opened source,
// which already stands at its beginning: a target at or before the origin needs no seek (and
// some demuxers, HLS among them, refuse one that precedes their first packet a little). Returns
// the packets that finding the place read already, to be used before reading on; the source may
// have been opened again.
std::deque<PacketPtr> seek_for(Source& s, double start_s, bool with_sound) {
    const int sound = with_sound ? s.audio : -1;
    read_only(s, {s.video, sound});
    const double sound_from_s = start_s - kAudioPreroll_s;
    const double from_s = sound >= 0 ? sound_from_s : start_s;
    std::deque<PacketPtr> read;
    if (!seeks_by_timestamp(s.fmt.get())) {
        if (from_s > 0.0) seek_to(s, from_s);
        return read;
    }
    if (from_s - kShortSeekMargin_s > 0.0) {
        seek_to(s, from_s - kShortSeekMargin_s);
        if (!landed_early_enough(s, sound, start_s, sound_from_s, read)) {
            read.clear();
            if (from_s - kUnindexedSeekMargin_s > 0.0) {
                seek_to(s, from_s - kUnindexedSeekMargin_s);
            } else {
                // Back to the beginning, which a seek cannot be trusted to reach.
                s = open_source(s.path);
                read_only(s, {s.video, sound});
            }
        }
    }
    // As an indexed source is read: from the last keyframe a little before the start.
    skip_to_last_keyframe(s, start_s - kAudioPreroll_s, read);
    return read;
}

// Sets a reading of the source that serves only the sound to start a little before `start_s`.
void seek_sound_only(Source& s, double start_s) {
    read_only(s, {s.audio});
    double t_s = start_s - kAudioPreroll_s;
    if (seeks_by_timestamp(s.fmt.get())) t_s -= kUnindexedSeekMargin_s;
    if (t_s > 0.0) seek_to(s, t_s);
}

CodecContextPtr open_decoder(const Source& s, int stream) {
    // As many threads as the machine has, like the ffmpeg tool.
    return media::open_decoder(s.fmt->streams[stream],
                               "opening the decoder for " + in_quotes(s.path), 0);
}

int pick_sample_rate(const AVCodec* codec, int wanted) {
    if (!codec->supported_samplerates) return wanted;
    int best = 0;
    for (const int* r = codec->supported_samplerates; *r; ++r) {
        if (*r == wanted) return wanted;
        if (best == 0 || std::abs(*r - wanted) < std::abs(best - wanted)) best = *r;
    }
    return best;
}

AVChannelLayout pick_layout(const AVCodec* codec, const AVChannelLayout& source) {
    AVChannelLayout out{};
    if (codec->ch_layouts) {
        for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels; ++l)
            if (av_channel_layout_compare(l, &source) == 0) {
                av_channel_layout_copy(&out, l);
                return out;
            }
    }
    av_channel_layout_default(&out, source.nb_channels <= 1 ? 1 : 2);
    return out;
}

std::string layout_text(const AVChannelLayout& layout) {
    char buf[128] = {0};
    av_channel_layout_describe(&layout, buf, sizeof buf);
    return buf;
}

// The sound's packets, handed from the thread that reads the source to the sound pass.
class PacketQueue {
  public:
    // Takes over the packet's data.
    void push(AVPacket* pkt) {
        PacketPtr p = make_packet();
        av_packet_move_ref(p.get(), pkt);
        std::lock_guard lock(mutex_);
        if (closed_ || abandoned_) return;
        packets_.push_back(std::move(p));
        ready_.notify_one();
    }
    // No packet follows: the end of the source, or of what the clip needs.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    // The pass is cancelled: what is queued is dropped, and so is what comes.
    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        packets_.clear();
        ready_.notify_all();
    }
    // The next packet; null once the queue is closed and empty, or abandoned.
    PacketPtr pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !packets_.empty() || closed_ || abandoned_; });
        if (abandoned_ || packets_.empty()) return nullptr;
        PacketPtr p = std::move(packets_.front());
        packets_.pop_front();
        return p;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<PacketPtr> packets_;
    bool closed_ = false;
    bool abandoned_ = false;
};

// The source's sound stream as the sound pass needs it; the decoder is opened by the reading
// thread, before the demuxer can touch the stream's parameters again.
struct SoundInput {
    const AVStream* stream = nullptr;
    CodecContextPtr dec;
    double origin_s = 0.0;
    std::string path;
};

struct SoundResult {
    bool has_sound = false;
    double end_s = 0.0;  // how far into the clip the sound reaches
};

// The sound pass: the sound of the range, cut to the sample, encoded to AAC in `temp_path`. The
// filter and the encoder are set up from the first decoded frame, which is when a decoder is
// sure of its sample format, rate and channel layout. has_sound is false when the range holds
// no sound at all (no temporary file is written then).
SoundResult encode_sound(SoundInput& in, const std::function<PacketPtr()>& next_packet,
                         double start_s, double end_s, const std::string& temp_path,
                         RemoveOnExit& temp_guard, const std::atomic<bool>& cancel) {
    const AVStream* st = in.stream;

    FilterEnds filter;
    CodecContextPtr enc;
    FormatOutputPtr out;
    AVStream* ost = nullptr;
    PacketPtr pkt = make_packet();
    FramePtr filtered = make_frame();
    int64_t packets = 0;

    auto set_up = [&](const AVFrame* f) {
        AVChannelLayout in_layout{};
        if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels <= 0)
            av_channel_layout_default(&in_layout, std::max(1, f->ch_layout.nb_channels));
        else
            av_channel_layout_copy(&in_layout, &f->ch_layout);
        const std::string in_layout_text = layout_text(in_layout);

        enc = make_encoder("aac");
        enc->sample_rate = pick_sample_rate(enc->codec, f->sample_rate);
        AVChannelLayout out_layout = pick_layout(enc->codec, in_layout);
        av_channel_layout_uninit(&in_layout);
        av_channel_layout_copy(&enc->ch_layout, &out_layout);
        av_channel_layout_uninit(&out_layout);
        enc->sample_fmt = enc->codec->sample_fmts ? enc->codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
        enc->time_base = {1, enc->sample_rate};

        // Time stamps reach the filter as samples counted from the start of the cut, so atrim
        // cuts exactly at 0 and at the clip's duration.
        char args[512];
        std::snprintf(
            args, sizeof args, "time_base=1/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s",
            f->sample_rate, f->sample_rate,
            av_get_sample_fmt_name(static_cast<AVSampleFormat>(f->format)), in_layout_text.c_str());
        char desc[512];
        std::snprintf(desc, sizeof desc,
                      "[in]atrim=start=0:end=%.6f,aformat=sample_fmts=%s:sample_rates=%d:"
                      "channel_layouts=%s[out]",
                      end_s - start_s, av_get_sample_fmt_name(enc->sample_fmt), enc->sample_rate,
                      layout_text(enc->ch_layout).c_str());
        filter = build_filter(true, args, desc);

        // A file of that name is a leftover of a killed run, or planted: removing the name never
        // touches a link's target, and the new file is created exclusively.
        ::unlink(temp_path.c_str());
        out = open_output(temp_path, "the temporary sound file");
        temp_guard.arm();
        if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(enc.get(), enc->codec, nullptr), "opening the AAC encoder");
        if (enc->frame_size > 0 && !(enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
            av_buffersink_set_frame_size(filter.sink, enc->frame_size);
        ost = avformat_new_stream(out.get(), nullptr);
        if (!ost) throw MediaError("adding the sound stream", AVERROR(ENOMEM));
        check(avcodec_parameters_from_context(ost->codecpar, enc.get()),
              "setting up the sound stream");
        ost->time_base = enc->time_base;
        check(avformat_write_header(out.get(), nullptr), "writing the temporary sound file");
    };
    auto write_packet = [&](AVPacket* p) {
        av_packet_rescale_ts(p, enc->time_base, ost->time_base);
        p->stream_index = ost->index;
        check(av_interleaved_write_frame(out.get(), p), "writing the temporary sound file");
        ++packets;
    };
    auto encode = [&](AVFrame* f) {
        check(avcodec_send_frame(enc.get(), f), "encoding the sound");
        drain_encoder(enc.get(), pkt.get(), write_packet);
    };

    int rate = 0;
    int64_t cut_start = 0;
    int64_t cut_len = 0;
    int64_t next_pts = std::numeric_limits<int64_t>::min();
    PacketDecoder decoder(in.dec.get(), in.path, [&](AVFrame* frame) {
        if (cancel.load(std::memory_order_relaxed)) return false;
        if (frame->sample_rate <= 0) return true;
        if (rate != frame->sample_rate) {
            if (rate != 0)
                throw MediaError("reading the sound of " + in_quotes(in.path),
                                 "the sample rate changes inside the range");
            rate = frame->sample_rate;
            cut_start = std::llround((in.origin_s + start_s) * rate);
            cut_len = std::llround((end_s - start_s) * rate);
        }
        int64_t pts;
        const bool placed = next_pts != std::numeric_limits<int64_t>::min();
        if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
            pts = av_rescale_q(frame->best_effort_timestamp, st->time_base, {1, rate}) - cut_start;
        else if (placed)
            pts = next_pts;
        else
            return true;  // cannot place it; the next frame with a time stamp will be
        if (placed && pts < next_pts) {
            // Sound that goes back in time: two recordings joined end to end. What is already
            // placed stays, like the picture's first frame on a slot; a frame that only starts
            // a little early follows on.
            if (pts + frame->nb_samples <= next_pts) return true;
            pts = next_pts;
        }
        next_pts = pts + frame->nb_samples;
        if (pts >= cut_len) return false;
        if (next_pts <= 0) return true;
        if (!filter.graph) set_up(frame);
        frame->pts = pts;
        check(av_buffersrc_add_frame_flags(filter.src, frame, 0), "filtering the sound");
        drain_filter(filter.sink, filtered.get(), encode);
        return true;
    });
    while (decoder.wants_more()) {
        PacketPtr p = next_packet();
        if (!p) break;
        decoder.send(p.get());
    }
    if (cancel.load()) return {};
    decoder.flush();
    if (!filter.graph) return {};
    check(av_buffersrc_add_frame_flags(filter.src, nullptr, 0), "flushing the sound filter");
    drain_filter(filter.sink, filtered.get(), encode);
    encode(nullptr);
    finish_output(out, temp_path);
    return {packets > 0, double(std::clamp<int64_t>(next_pts, 0, cut_len)) / rate};
}

// The encoded sound, read back from the temporary file and written into the clip in step with
// the picture.
class SoundFeed {
  public:
    SoundFeed(const std::string& path, AVFormatContext* out) : path_(path), out_(out) {
        in_ = open_input(path);
        const int a = av_find_best_stream(in_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (a < 0) throw MediaError("reading " + in_quotes(path), a);
        in_stream_ = in_->streams[a];
        ost_ = avformat_new_stream(out, nullptr);
        if (!ost_) throw MediaError("adding the sound stream", AVERROR(ENOMEM));
        check(avcodec_parameters_copy(ost_->codecpar, in_stream_->codecpar), "copying the sound");
        ost_->codecpar->codec_tag = 0;
        ost_->time_base = in_stream_->time_base;
        pkt_ = make_packet();
    }

    // Writes the sound packets that start at or before `t_s` (seconds into the clip).
    void write_until(double t_s) {
        while (!eof_) {
            if (!pending_ && !read_next()) return;
            const int64_t ts = pkt_->dts != AV_NOPTS_VALUE ? pkt_->dts : pkt_->pts;
            if (ts != AV_NOPTS_VALUE && ts * av_q2d(in_stream_->time_base) > t_s) return;
            av_packet_rescale_ts(pkt_.get(), in_stream_->time_base, ost_->time_base);
            pkt_->stream_index = ost_->index;
            pkt_->pos = -1;
            check(av_interleaved_write_frame(out_, pkt_.get()), "writing the sound");
            pending_ = false;
        }
    }
    void write_rest() { write_until(std::numeric_limits<double>::infinity()); }

  private:
    bool read_next() {
        for (;;) {
            const int ret = av_read_frame(in_.get(), pkt_.get());
            if (ret == AVERROR_EOF) {
                eof_ = true;
                return false;
            }
            if (ret < 0) {
                check_interrupt();  // a read cut short by Ctrl+C
                throw MediaError("reading " + in_quotes(path_), ret);
            }
            if (pkt_->stream_index == in_stream_->index) break;
            av_packet_unref(pkt_.get());
        }
        pending_ = true;
        return true;
    }

    std::string path_;
    AVFormatContext* out_;
    FormatInputPtr in_;
    AVStream* in_stream_ = nullptr;
    AVStream* ost_ = nullptr;
    PacketPtr pkt_;
    bool pending_ = false;
    bool eof_ = false;
};

// The sound pass runs on its own thread: AAC encoding is single-threaded, and this way it runs
// beside the picture's decoder and the H.264 encoder instead of after them. The clip's header
// waits for the pass, as it needs the encoded sound's parameters.
// A local source is read a second time for the sound, from just before the clip, so the pass is
// done early and the pictures are written as they come. A network source is read only once, as
// every reading fetches the data again: the picture pass hands the sound's packets over, and the
// encoded pictures wait in memory until the sound is done, once the reading has passed the clip.
class SoundPass {
  public:
    SoundPass(const Source& s, const RenderRequest& r, RemoveOnExit& temp_guard, bool own_reading)
        : in_{s.fmt->streams[s.audio], open_decoder(s, s.audio), s.origin_s, s.path},
          own_reading_(own_reading),
          stop_reading_s_(r.end_s + kSoundReadAhead_s),
          thread_([this, &r, &temp_guard] {
              try {
                  std::optional<Source> own;
                  std::function<PacketPtr()> next = [this] { return packets_.pop(); };
                  if (own_reading_) {
                      own.emplace(open_source(r.source_path));
                      in_.stream = own->fmt->streams[own->audio];
                      seek_sound_only(*own, r.start_s);
                      next = [this, &own] { return read_sound(*own); };
                  }
                  result_ = encode_sound(in_, next, r.start_s, r.end_s, r.temp_audio_path,
                                         temp_guard, cancel_);
              } catch (...) {  // Interrupted too: handed to the waiting thread
                  error_ = std::current_exception();
              }
              packets_.abandon();
              finished_ = true;
          }) {}
    ~SoundPass() {
        cancel_ = true;
        packets_.abandon();
        if (thread_.joinable()) thread_.join();
    }
    SoundPass(const SoundPass&) = delete;
    SoundPass& operator=(const SoundPass&) = delete;

    // Hands over a packet of the sound stream (`t_s`: its time from the origin); a pass with a
    // reading of its own has no use for it.
    void push(AVPacket* pkt, double t_s) {
        if (own_reading_) return;
        if (std::isfinite(t_s)) pushed_until_s_ = std::max(pushed_until_s_, t_s);
        packets_.push(pkt);
    }
    // Whether the source must still be read for the sound: the pass is not done and has not been
    // given the sound from a little past the end of the clip (the sound may lag the picture in
    // the source, and the pass stops on the first frame past the end).
    bool wants_packets() const {
        return !own_reading_ && !finished_ && pushed_until_s_ < stop_reading_s_;
    }
    // No more packets come.
    void end_of_input() { packets_.close(); }
    // Whether waiting for the pass now cannot hold up the reading that feeds it.
    bool can_be_waited_for() const { return own_reading_ || finished_; }

    // What the pass made, once it has its last packet; rethrows its failure.
    SoundResult wait() {
        packets_.close();
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(error_);
        return result_;
    }

  private:
    // How much sound past the end of the clip is read before the pass is told that nothing
    // follows: more than an AAC or MP2 frame.
    static constexpr double kSoundReadAhead_s = 1.0;

    // The next packet of the sound from the pass's own reading; null at the end or once
    // cancelled.
    PacketPtr read_sound(Source& own) {
        PacketPtr p = make_packet();
        while (!cancel_ && read_packet(own.fmt.get(), p.get(), own.path)) {
            if (p->stream_index == own.audio) return p;
            av_packet_unref(p.get());
        }
        return nullptr;
    }

    SoundInput in_;
    bool own_reading_;
    double stop_reading_s_;
    double pushed_until_s_ = -std::numeric_limits<double>::infinity();
    PacketQueue packets_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> finished_{false};
    SoundResult result_;
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once the members above exist
};

// The caller's graph, from [in] to [out], behind the turn that makes the picture upright.
std::string upright_graph(int rotation, const std::string& graph) {
    const char* turn = rotation == 90    ? "transpose=clock"
                       : rotation == 180 ? "hflip,vflip"
                       : rotation == 270 ? "transpose=cclock"
                                         : nullptr;
    if (!turn || graph.rfind("[in]", 0) != 0) return graph;
    return std::string("[in]") + turn + "[upright];[upright]" + graph.substr(4);
}

// Keeps every picture at the size and pixel format of the first: the graph (a crop in whole
// pixels) is built for those, and a stream recording may change its resolution midway.
class FrameConformer {
  public:
    void set_target(const AVFrame* first) {
        width_ = first->width;
        height_ = first->height;
        format_ = first->format;
    }
    // The frame itself when it matches, else a scaled copy (valid until the next call).
    AVFrame* operator()(AVFrame* frame) {
        if (frame->width == width_ && frame->height == height_ && frame->format == format_)
            return frame;
        sws_.reset(sws_getCachedContext(sws_.release(), frame->width, frame->height,
                                        static_cast<AVPixelFormat>(frame->format), width_, height_,
                                        static_cast<AVPixelFormat>(format_), SWS_BICUBIC, nullptr,
                                        nullptr, nullptr));
        if (!sws_) throw MediaError("scaling the picture", AVERROR(EINVAL));
        if (!scaled_) scaled_ = make_frame();
        av_frame_unref(scaled_.get());
        scaled_->width = width_;
        scaled_->height = height_;
        scaled_->format = format_;
        check(av_frame_get_buffer(scaled_.get(), 0), "scaling the picture");
        check(av_frame_copy_props(scaled_.get(), frame), "scaling the picture");
        check(sws_scale_frame(sws_.get(), scaled_.get(), frame), "scaling the picture");
        return scaled_.get();
    }

  private:
    int width_ = 0;
    int height_ = 0;
    int format_ = -1;
    SwsPtr sws_;
    FramePtr scaled_;
};

}  // namespace

std::string partial_output_path(const std::string& output_path) {
    const std::filesystem::path out(output_path);
    return (out.parent_path() / ("." + out.filename().string() + ".part")).string();
}

void render_clip(const RenderRequest& r, const PictureGraphBuilder& build_graph) {
    if (!std::isfinite(r.start_s) || !std::isfinite(r.end_s) || r.start_s < 0 ||
        r.end_s <= r.start_s)
        throw MediaError(
            "cutting " + in_quotes(r.source_path),
            "no such range: " + seconds_text(r.start_s) + " to " + seconds_text(r.end_s));

    const std::string part_path = partial_output_path(r.output_path);
    Source s = open_source(r.source_path);
    for (const std::string* path : {&r.output_path, &part_path, &r.temp_audio_path})
        if (same_file(r.source_path, *path))
            throw MediaError("opening the output " + in_quotes(r.output_path),
                             "it would overwrite the source");
    if (r.start_s >= s.declared_end_s)
        throw MediaError("cutting " + in_quotes(r.source_path),
                         "the range starts at " + seconds_text(r.start_s) +
                             ", after the end of the source at " + seconds_text(s.declared_end_s));
    if (r.end_s > s.declared_end_s + kEndSlack_s)
        throw MediaError("cutting " + in_quotes(r.source_path),
                         "the range ends at " + seconds_text(r.end_s) +
                             ", after the end of the source at " + seconds_text(s.declared_end_s));

    // The clip is written under a hidden name beside its final one and renamed over it only
    // once whole: a failure, an interrupt or a kill never leaves a broken file under the final
    // name, nor replaces an earlier clip of that name. Opened first, so that an unwritable
    // folder fails before any work. A file of that name is a leftover of a killed run.
    ::unlink(part_path.c_str());
    FormatOutputPtr out = open_output(part_path, "the output", r.output_path);
    RemoveOnExit part_guard(part_path, true);

    // Over the network, one reading of the source feeds both passes (see SoundPass), unless the
    // clip is so long that holding its encoded pictures would take much memory.
    const bool one_reading =
        is_network_media(r.source_path) && r.end_s - r.start_s <= kOneReadingLimit_s;
    std::deque<PacketPtr> already_read = seek_for(s, r.start_s, one_reading && s.audio >= 0);

    RemoveOnExit temp_guard(r.temp_audio_path);
    std::optional<SoundPass> sound_pass;
    if (s.audio >= 0) sound_pass.emplace(s, r, temp_guard, !one_reading);

    // The picture pass, on this thread.
    AVStream* vst = s.fmt->streams[s.video];
    CodecContextPtr dec = open_decoder(s, s.video);
    AVRational fps = av_guess_frame_rate(s.fmt.get(), vst, nullptr);
    if (fps.num <= 0 || fps.den <= 0) fps = {25, 1};
    const AVRational frame_tb = av_inv_q(fps);
    const double fps_d = av_q2d(fps);
    const int64_t frame_count = std::max<int64_t>(1, std::llround((r.end_s - r.start_s) * fps_d));
    const int rotation = display_rotation(vst);

    FilterEnds filter;
    CodecContextPtr enc;
    AVStream* ost = nullptr;
    std::optional<SoundFeed> sound;
    bool header_written = false;
    PacketPtr pkt = make_packet();
    FramePtr filtered = make_frame();
    FramePtr held = make_frame();  // the last picture given to the graph
    FrameConformer conform;

    // Writes an encoded picture (in the encoder's time base) with the sound up to its time.
    auto mux_picture = [&](AVPacket* p) {
        if (p->duration <= 0) p->duration = 1;  // one frame, in the encoder's 1/fps
        av_packet_rescale_ts(p, enc->time_base, ost->time_base);
        p->stream_index = ost->index;
        if (sound) sound->write_until(p->dts * av_q2d(ost->time_base));
        check(av_interleaved_write_frame(out.get(), p), "writing the picture");
    };
    // The header needs every stream, so it waits for the sound pass; the pictures encoded until
    // then are kept in memory (the sound is done once the source is read past the clip).
    std::deque<PacketPtr> waiting;
    auto write_header = [&] {
        if (header_written) return;
        if (sound_pass && sound_pass->wait().has_sound) sound.emplace(r.temp_audio_path, out.get());
        check(avformat_write_header(out.get(), nullptr),
              ("writing " + in_quotes(part_path)).c_str());
        header_written = true;
        for (PacketPtr& p : waiting) mux_picture(p.get());
        waiting.clear();
    };
    int64_t frames_written = 0;
    auto write_packet = [&](AVPacket* p) {
        if (!header_written && (!sound_pass || sound_pass->can_be_waited_for())) write_header();
        if (header_written) {
            mux_picture(p);
        } else {
            PacketPtr copy = make_packet();
            check(av_packet_ref(copy.get(), p), "keeping the picture");
            waiting.push_back(std::move(copy));
        }
        ++frames_written;
        if (r.on_progress)
            r.on_progress(static_cast<double>(frames_written) / static_cast<double>(frame_count));
    };
    // The encoder is opened on the first filtered frame, which carries the size and colour
    // properties that the graph settled on.
    auto open_encoder = [&](const AVFrame* f) {
        enc = make_encoder("libx264");
        enc->width = av_buffersink_get_w(filter.sink);
        enc->height = av_buffersink_get_h(filter.sink);
        enc->pix_fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(filter.sink));
        enc->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(filter.sink);
        enc->time_base = av_buffersink_get_time_base(filter.sink);
        enc->framerate = fps;
        enc->color_range = f->color_range;
        enc->color_primaries = f->color_primaries;
        enc->color_trc = f->color_trc;
        enc->colorspace = f->colorspace;
        enc->chroma_sample_location = f->chroma_location;
        if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(enc.get(), enc->codec, nullptr), "opening the H.264 encoder");
        ost = avformat_new_stream(out.get(), nullptr);
        if (!ost) throw MediaError("adding the picture stream", AVERROR(ENOMEM));
        check(avcodec_parameters_from_context(ost->codecpar, enc.get()),
              "setting up the picture stream");
        ost->time_base = enc->time_base;
        ost->avg_frame_rate = fps;
    };
    auto encode = [&](AVFrame* f) {
        if (f && !enc) open_encoder(f);
        if (!enc) return;
        if (f) f->pict_type = AV_PICTURE_TYPE_NONE;
        check(avcodec_send_frame(enc.get(), f), "encoding the picture");
        drain_encoder(enc.get(), pkt.get(), write_packet);
    };
    // Gives a picture to the graph on clip frame `index`, keeping a reference to it.
    auto add_picture = [&](AVFrame* frame, int64_t index) {
        frame->pts = index;
        av_frame_unref(held.get());
        check(av_frame_ref(held.get(), frame), "keeping the last picture");
        check(av_buffersrc_add_frame_flags(filter.src, frame, 0), "filtering the picture");
        drain_filter(filter.sink, filtered.get(), encode);
    };

    int64_t last_index = -1;
    double picture_end_s = 0.0;  // how far into the clip the source's picture reached
    PacketDecoder picture(dec.get(), s.path, [&](AVFrame* frame) {
        if (frame->best_effort_timestamp == AV_NOPTS_VALUE) return true;
        const double t = frame->best_effort_timestamp * av_q2d(vst->time_base) - s.origin_s;
        // Each frame lands on the clip's own frame grid; the one nearest the start opens it.
        // Halves round up, with a margin far above the noise of the time arithmetic, so that a
        // start half-way between two frames cannot make neighbours round different ways.
        int64_t index = static_cast<int64_t>(std::floor((t - r.start_s) * fps_d + 0.5 + 1e-4));
        if (index >= frame_count) return false;
        if (index < 0) return true;
        if (last_index < 0)
            index = 0;  // a late first frame still opens the clip
        else if (index <= last_index)
            return true;  // two frames of a variable-rate source on one slot: keep the first
        last_index = index;
        // The picture is on screen until the next frame: at least to the end of its slot.
        picture_end_s =
            std::max({picture_end_s, t - r.start_s + 1.0 / fps_d, double(index + 1) / fps_d});
        if (!filter.graph) {
            conform.set_target(frame);
            char args[512];
            const AVRational sar =
                frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : AVRational{1, 1};
            std::snprintf(args, sizeof args,
                          "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d:"
                          "frame_rate=%d/%d",
                          frame->width, frame->height, frame->format, frame_tb.num, frame_tb.den,
                          sar.num, sar.den, fps.num, fps.den);
            const bool sideways = rotation == 90 || rotation == 270;
            filter = build_filter(
                false, args,
                upright_graph(rotation, build_graph(sideways ? frame->height : frame->width,
                                                    sideways ? frame->width : frame->height)));
        }
        add_picture(conform(frame), index);
        return true;
    });

    PacketPtr in_pkt = make_packet();
    double picture_read_s = -std::numeric_limits<double>::infinity();
    auto sound_wants_packets = [&] {
        return sound_pass && sound_pass->wants_packets() &&
               picture_read_s < r.end_s + kSoundLagLimit_s;
    };
    // What finding the place read already comes first.
    auto next_packet = [&] {
        if (already_read.empty()) return read_packet(s.fmt.get(), in_pkt.get(), s.path);
        av_packet_move_ref(in_pkt.get(), already_read.front().get());
        already_read.pop_front();
        return true;
    };
    while ((picture.wants_more() || sound_wants_packets()) && next_packet()) {
        if (in_pkt->stream_index == s.video) {
            const double t = packet_time(s, in_pkt.get());
            if (std::isfinite(t)) picture_read_s = std::max(picture_read_s, t);
            picture.send(in_pkt.get());
        } else if (sound_pass && in_pkt->stream_index == s.audio) {
            sound_pass->push(in_pkt.get(), packet_time(s, in_pkt.get()));
        }
        av_packet_unref(in_pkt.get());
    }
    picture.flush();
    if (sound_pass) sound_pass->end_of_input();

    if (!filter.graph)
        throw MediaError("cutting " + in_quotes(r.source_path),
                         "the source has no picture between " + seconds_text(r.start_s) + " and " +
                             seconds_text(r.end_s));
    const double expected_s = std::min(r.end_s, s.declared_end_s) - r.start_s;
    if (picture_end_s < expected_s - kEndSlack_s) {
        // The picture ends early. When the sound goes on (a recording whose sound runs past its
        // picture), the last picture is held for as long as the sound lasts; otherwise the
        // source does not hold the range (a cut-off file).
        const double sound_end_s = sound_pass ? sound_pass->wait().end_s : 0.0;
        if (sound_end_s < expected_s - kEndSlack_s)
            throw MediaError("reading " + in_quotes(r.source_path),
                             "the picture ends at " + seconds_text(r.start_s + picture_end_s) +
                                 ", inside the range " + seconds_text(r.start_s) + " to " +
                                 seconds_text(r.end_s));
        const int64_t hold_until =
            std::min<int64_t>(frame_count, std::llround(sound_end_s * fps_d));
        FramePtr copy = make_frame();
        for (int64_t index = last_index + 1; index < hold_until; ++index) {
            check_interrupt();
            check(av_frame_ref(copy.get(), held.get()), "holding the last picture");
            add_picture(copy.get(), index);
            av_frame_unref(copy.get());
        }
    }

    check(av_buffersrc_add_frame_flags(filter.src, nullptr, 0), "flushing the picture filter");
    drain_filter(filter.sink, filtered.get(), encode);
    if (!enc) throw MediaError("filtering the picture", "the filter graph gave no picture");
    encode(nullptr);
    write_header();
    if (sound) sound->write_rest();
    // On disk before the rename, so that even a crash cannot leave a clip that is only a name.
    finish_output(out, part_path, true);
    if (::rename(part_path.c_str(), r.output_path.c_str()) != 0)
        throw MediaError("saving " + in_quotes(r.output_path), AVERROR(errno));
    part_guard.disarm();
}

}  // namespace zazava::media
