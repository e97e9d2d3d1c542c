#include "core/media_thumbnail.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "core/media.h"

namespace zazava::media {
namespace {

// A time this far past the declared end is not in the recording: no picture is sought there.
constexpr double kPastEndSlack_s = 0.5;
// When the stream ends before the time asked (its last frame lies a little before the declared
// end), the last frame stands in for it if it is this close.
constexpr double kLastFrameReach_s = 2.0;

struct Input {
    FormatInputPtr fmt;
    CodecContextPtr dec;
    int stream = -1;
    double origin_s = 0.0;
    int rotation = 0;
};

// The picture's size once upright and shown with its pixel aspect, fitted into the box.
struct Fit {
    int scaled_width = 0;  // what the scaler makes, before the turn
    int scaled_height = 0;
};

Fit fit_into(const AVFrame* f, int rotation, int max_width, int max_height) {
    double aspect = 1.0;
    if (f->sample_aspect_ratio.num > 0 && f->sample_aspect_ratio.den > 0)
        aspect = av_q2d(f->sample_aspect_ratio);
    const bool sideways = rotation == 90 || rotation == 270;
    double upright_w = f->width * aspect;
    double upright_h = f->height;
    if (sideways) std::swap(upright_w, upright_h);
    const double scale = std::min(
        {1.0, max_width / std::max(upright_w, 1.0), max_height / std::max(upright_h, 1.0)});
    const int w = std::max(1, static_cast<int>(std::lround(upright_w * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(upright_h * scale)));
    return sideways ? Fit{h, w} : Fit{w, h};
}

// Turns a packed RGB picture clockwise by `rotation` degrees (0, 90, 180 or 270).
Thumbnail turn(Thumbnail in, int rotation) {
    if (rotation != 90 && rotation != 180 && rotation != 270) return in;
    const int w = in.width;
    const int h = in.height;
    Thumbnail out;
    out.width = rotation == 180 ? w : h;
    out.height = rotation == 180 ? h : w;
    out.rgb.resize(in.rgb.size());
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            int sx = 0;
            int sy = 0;
            if (rotation == 90) {
                sx = y;
                sy = h - 1 - x;
            } else if (rotation == 270) {
                sx = w - 1 - y;
                sy = x;
            } else {
                sx = w - 1 - x;
                sy = h - 1 - y;
            }
            std::copy_n(&in.rgb[(std::size_t(sy) * w + sx) * 3], 3,
                        &out.rgb[(std::size_t(y) * out.width + x) * 3]);
        }
    return out;
}

Thumbnail to_rgb(const AVFrame* f, int rotation, int max_width, int max_height) {
    const Fit fit = fit_into(f, rotation, max_width, max_height);
    SwsPtr sws(sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format),
                              fit.scaled_width, fit.scaled_height, AV_PIX_FMT_RGB24, SWS_AREA,
                              nullptr, nullptr, nullptr));
    if (!sws) throw MediaError("scaling a still picture", AVERROR(EINVAL));
    Thumbnail t;
    t.width = fit.scaled_width;
    t.height = fit.scaled_height;
    // The scaler may write whole vectors past the end of a row: rows get room to spare and are
    // packed afterwards.
    const int stride = (t.width * 3 + 63) / 64 * 64;
    std::vector<std::uint8_t> rows(std::size_t(stride) * (t.height + 1));
    uint8_t* dst[4] = {rows.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {stride, 0, 0, 0};
    if (sws_scale(sws.get(), f->data, f->linesize, 0, f->height, dst, dst_stride) <= 0)
        throw MediaError("scaling a still picture", AVERROR(EINVAL));
    t.rgb.resize(std::size_t(t.width) * t.height * 3);
    for (int y = 0; y < t.height; ++y)
        std::copy_n(&rows[std::size_t(y) * stride], t.width * 3,
                    &t.rgb[std::size_t(y) * t.width * 3]);
    return turn(std::move(t), rotation);
}

// The frame on screen at `time_s`: from the keyframe at or before it, decoded up to it.
Thumbnail picture_at(Input& in, double time_s, int max_width, int max_height) {
    AVFormatContext* fmt = in.fmt.get();
    AVStream* st = fmt->streams[in.stream];
    avcodec_flush_buffers(in.dec.get());
    const int64_t ts = std::llround((std::max(0.0, time_s) + in.origin_s) * AV_TIME_BASE);
    check(avformat_seek_file(fmt, -1, std::numeric_limits<int64_t>::min(), ts, ts, 0),
          "seeking to a still picture");
    AVRational rate = av_guess_frame_rate(fmt, st, nullptr);
    const double half_frame_s = rate.num > 0 && rate.den > 0 ? 0.5 / av_q2d(rate) : 0.02;
    FramePtr last = make_frame();
    double last_s = -std::numeric_limits<double>::infinity();
    bool found = false;
    decode_stream(fmt, in.stream, in.dec.get(), "the recording", [&](AVFrame* frame) {
        const double t = frame->best_effort_timestamp == AV_NOPTS_VALUE
                             ? time_s
                             : frame->best_effort_timestamp * av_q2d(st->time_base) - in.origin_s;
        av_frame_unref(last.get());
        check(av_frame_ref(last.get(), frame), "keeping a still picture");
        last_s = t;
        found = t >= time_s - half_frame_s;
        return !found;
    });
    if (!found && !(last->data[0] && last_s >= time_s - kLastFrameReach_s)) return {};
    return to_rgb(last.get(), in.rotation, max_width, max_height);
}

}  // namespace

Thumbnails extract_thumbnails(const std::string& video_path, const std::vector<double>& times_s,
                              int max_width, int max_height, const std::function<bool()>& cancelled,
                              const std::function<void(double)>& on_progress) {
    Thumbnails result;
    result.pictures.resize(times_s.size());
    if (times_s.empty() || max_width <= 0 || max_height <= 0) return result;
    Input in;
    try {
        in.fmt = open_input(video_path);
        AVFormatContext* fmt = in.fmt.get();
        if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
            result.duration_s = fmt->duration / double(AV_TIME_BASE);
        if (fmt->start_time != AV_NOPTS_VALUE) in.origin_s = fmt->start_time / double(AV_TIME_BASE);
        in.stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (in.stream < 0 || (fmt->streams[in.stream]->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return result;
        // Only the picture is read: over the network the sound is not even fetched.
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            fmt->streams[i]->discard = int(i) == in.stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        in.rotation = display_rotation(fmt->streams[in.stream]);
        in.dec =
            open_decoder(fmt->streams[in.stream], "opening the decoder for a still picture", 0);
    } catch (const std::exception&) {
        return result;  // no picture at all, the duration if it was read
    }
    for (std::size_t i = 0; i < times_s.size(); ++i) {
        if (cancelled && cancelled()) break;
        const double t = times_s[i];
        const bool in_range = std::isfinite(t) && t >= 0 &&
                              (!result.duration_s || t <= *result.duration_s + kPastEndSlack_s);
        if (in_range) {
            try {
                result.pictures[i] = picture_at(in, t, max_width, max_height);
            } catch (const std::exception&) {
                forget_ffmpeg_error();  // that picture stays empty; the next one may work
            }
        }
        if (on_progress) on_progress(double(i + 1) / double(times_s.size()));
    }
    return result;
}

Thumbnail extract_thumbnail(const std::string& video_path, double time_s, int max_width,
                            int max_height) {
    return std::move(
        extract_thumbnails(video_path, {time_s}, max_width, max_height).pictures.front());
}

}  // namespace zazava::media
