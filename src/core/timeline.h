// The picture of what a run found: the audio profile over the recording, the line its chunks
// were held against, the chat density, the found segments and the ones kept, on a time axis.
// Drawn with cairo, so the command line needs no display; the window shows the same pixels.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zazava {

struct TimelineSpan {
    double start_s = 0.0;
    double end_s = 0.0;
    double score = 0.0;
    bool kept = false;  // among the segments rendered (the best by score)
};

struct Timeline {
    double duration_s = 0.0;
    double chunk_s = 0.5;  // each profile value covers [time, time + chunk_s)
    std::string profile_label;
    std::vector<double> times_s;  // ascending
    std::vector<double> values;   // parallel to times_s
    // The line the values were held against: parallel to times_s, or one value for the whole
    // recording, or none.
    std::vector<double> threshold;
    std::string threshold_label;
    // Messages per bin of chat_bin_s seconds, (bin start, count), ascending; empty when chat
    // was not analysed.
    double chat_bin_s = 0.0;
    std::vector<std::pair<double, std::int64_t>> chat_counts;
    std::vector<TimelineSpan> segments;
};

// The picture's colours, 0xRRGGBB, on the window's dark theme.
struct TimelineColours {
    std::uint32_t background = 0x111116;  // around the plot (the window's card)
    std::uint32_t plot = 0x0a0a0e;        // inside the plot
    std::uint32_t grid = 0x2a2a35;
    std::uint32_t text = 0xd8d8e0;
    std::uint32_t profile = 0x4fb3e8;    // the audio profile
    std::uint32_t threshold = 0xff4f81;  // background x multiplier, or the audio threshold
    std::uint32_t chat = 0xb8a8e8;       // chat messages per bin
    std::uint32_t kept = 0xff9f1c;       // segments that become clips
    std::uint32_t dropped = 0x8a8aa8;    // segments found but not kept
};
inline constexpr TimelineColours kTimelineColours{};

// Pixels as cairo draws them: 32-bit ARGB, premultiplied, native byte order, one row every
// `stride` bytes (QImage::Format_ARGB32_Premultiplied reads them as they are).
struct TimelineImage {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<unsigned char> pixels;
};

// The picture at width x height pixels. Values that are not finite are left out. Throws
// std::runtime_error when cairo cannot draw (a size of 0, or out of memory).
TimelineImage render_timeline(const Timeline& timeline, int width, int height);

// The same picture as PNG bytes.
std::string render_timeline_png_bytes(const Timeline& timeline, int width, int height);

// Writes the PNG to `path` in one step: a reader sees the old file or the whole new one.
void render_timeline_png(const Timeline& timeline, const std::string& path, int width, int height);

// The time as h:mm:ss, rounded down to the second.
std::string timeline_clock(double seconds);

// The step between time-axis ticks, in whole seconds, for `duration_s` seconds on a
// `pixels`-wide axis: a round step (1, 2, 5, 10, 15, 30 s, 1, 2, 5, 10, 15, 30 min, 1, 2 h, ...)
// that keeps the labels at least `min_gap_px` apart.
double timeline_tick_step(double duration_s, double pixels, double min_gap_px);

}  // namespace zazava
