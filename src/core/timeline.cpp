/*
 * Draws a Timeline with cairo and hands it out as raw pixels, PNG bytes or a PNG file.
 * draw_surface checks the size, makes the surface and context and runs draw, checking cairo's
 * status after each step. draw maps seconds to one-pixel columns through span_of and Columns, and
 * reduces per-chunk data to per-column maxima with column_max. It paints in layers: background,
 * plot area, time grid, chat band, segments, profile and threshold, frame, then the legend. The
 * output functions share draw_surface and differ only in how the finished surface leaves.
 */
#include "core/timeline.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include "core/files.h"

namespace zazava {

namespace {

// The deleters let unique_ptr release the cairo objects even when check throws partway through
// drawing.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// Turns any cairo error status into a runtime_error that names the step and quotes cairo's own
// message.
void check(cairo_status_t status, const char* what) {
    if (status != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string("cannot draw the timeline (") + what +
                                 "): " + cairo_status_to_string(status));
}

// The colour is packed as 0xRRGGBB; each byte is scaled from 0-255 to cairo's 0-1 range.
void set_colour(cairo_t* cr, std::uint32_t rgb, double alpha = 1.0) {
    cairo_set_source_rgba(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                          (rgb & 0xff) / 255.0, alpha);
}

bool finite(double v) {
    return std::isfinite(v);
}

// The seconds the picture spans: the track's duration, or as far as its data reaches.
double span_of(const Timeline& t) {
    // Without a duration the span reaches the end of the last chunk or segment: a last chunk at
    // 118 s with chunk_s 2 gives 120.
    if (finite(t.duration_s) && t.duration_s > 0.0) return t.duration_s;
    double end = 0.0;
    for (double s : t.times_s)
        if (finite(s)) end = std::max(end, s + t.chunk_s);
    for (const TimelineSpan& s : t.segments)
        if (finite(s.end_s)) end = std::max(end, s.end_s);
    // Never 0, because Columns and x_of divide by the span.
    return end > 0.0 ? end : 1.0;
}

// Maps seconds to pixel columns of a plot `columns` wide.
struct Columns {
    double span_s;
    int count;
    // The columns that [from_s, to_s) covers, at least one; false when none lies in the plot.
    bool range(double from_s, double to_s, int& first, int& last) const {
        // The columns form a half-open range: with span 100 s and 1600 columns, [10, 20) covers
        // columns 160 to 319.
        if (!finite(from_s) || !finite(to_s)) return false;
        const double a = from_s / span_s * count;
        const double b = to_s / span_s * count;
        // Ranges that lie wholly before 0 or at or after the span draw nothing; partly covered
        // ones are clamped to the plot.
        if (b <= 0.0 || a >= count) return false;
        first = static_cast<int>(std::clamp(std::floor(a), 0.0, count - 1.0));
        last = static_cast<int>(std::clamp(std::ceil(b) - 1.0, 0.0, count - 1.0));
        // A zero-length range such as [10, 10) gives last below first, so it is widened to the
        // single column 160.
        last = std::max(first, last);
        return true;
    }
};

// Per column, the largest finite value among the chunks covering it (NaN where none does), so
// a spike shorter than a column stays visible however long the recording.
std::vector<double> column_max(const std::vector<double>& times, const std::vector<double>& values,
                               double chunk_s, const Columns& cols) {
    std::vector<double> out(static_cast<std::size_t>(cols.count), std::nan(""));
    const std::size_t n = std::min(times.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        int first = 0, last = 0;
        if (!finite(v) || !cols.range(times[i], times[i] + chunk_s, first, last)) continue;
        for (int c = first; c <= last; ++c) {
            double& slot = out[static_cast<std::size_t>(c)];
            // The comparison is false while the slot is still NaN, so the first value fills an
            // empty column and later ones replace it only when larger.
            if (!(slot >= v)) slot = v;
        }
    }
    return out;
}

double finite_max(const std::vector<double>& v) {
    // Starts at 0, so all-NaN or all-negative input gives 0, which callers read as no peak.
    double m = 0.0;
    for (double x : v)
        if (finite(x)) m = std::max(m, x);
    return m;
}

// A polyline through the columns that have a value, broken where they have none.
void trace_columns(cairo_t* cr, const std::vector<double>& cols, double x0,
                   const std::function<double(double)>& y_of) {
    bool drawing = false;
    for (std::size_t c = 0; c < cols.size(); ++c) {
        if (!finite(cols[c])) {
            drawing = false;
            continue;
        }
        const double x = x0 + static_cast<double>(c);
        const double y = y_of(cols[c]);
        // Each run of columns with values starts with move_to, so gaps stay gaps; line_to x + 1
        // draws a flat step across the column.
        if (!drawing) {
            cairo_move_to(cr, x, y);
            drawing = true;
        }
        cairo_line_to(cr, x + 1.0, y);
    }
}

double text_width(cairo_t* cr, const std::string& text) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    // The advance, where the next text would start, is what layout needs; it is not the ink width.
    return ext.x_advance;
}

std::string score_text(double score) {
    if (!finite(score)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", score);
    return buf;
}

void draw(cairo_t* cr, const Timeline& t, int width, int height) {
    const TimelineColours& c = kTimelineColours;
    // The font follows the height within 9 to 15 points: 400 pixels high gives 25, clamped to 15.
    const double font = std::clamp(std::round(height / 16.0), 9.0, 15.0);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, font);

    set_colour(cr, c.background);
    cairo_paint(cr);

    const double left = 8.0, right = 8.0;
    const double top = std::round(font * 1.9);
    const double bottom = std::round(font * 2.0);
    const double x0 = left, y0 = top;
    // Whole pixels, since each plot column is one pixel and the per-column vectors have this
    // length.
    const int plot_w = std::max(1, static_cast<int>(width - left - right));
    const double plot_h = std::max(1.0, height - top - bottom);
    const double y1 = y0 + plot_h;
    const double bar_h = std::max(3.0, std::round(font * 0.4));

    set_colour(cr, c.plot);
    cairo_rectangle(cr, x0, y0, plot_w, plot_h);
    cairo_fill(cr);

    const double span_s = span_of(t);
    const Columns cols{span_s, plot_w};
    auto x_of = [&](double s) { return x0 + s / span_s * plot_w; };

    // Time axis: grid lines through the plot, ticks and h:mm:ss labels below it.
    const double label_w = text_width(cr, span_s >= 36000 ? "00:00:00" : "0:00:00");
    const double step = timeline_tick_step(span_s, plot_w, label_w + font * 1.5);
    cairo_set_line_width(cr, 1.0);
    // The small tolerance keeps a tick that lands exactly on the end from being lost to rounding
    // in the repeated sums.
    for (double s = 0.0; s <= span_s + 1e-9; s += step) {
        // Rounding and adding 0.5 centres the one-pixel line on a pixel, so it is drawn sharp
        // rather than smeared over two.
        const double x = std::round(x_of(s)) + 0.5;
        set_colour(cr, c.grid);
        cairo_move_to(cr, x, y0);
        cairo_line_to(cr, x, y1 + 4.0);
        cairo_stroke(cr);
        const std::string label = timeline_clock(s);
        const double w = text_width(cr, label);
        // Keeps labels at the edges inside the picture instead of centring them on their tick.
        const double lx = std::clamp(x - w / 2.0, 0.0, std::max(0.0, width - w));
        set_colour(cr, c.text);
        cairo_move_to(cr, lx, y1 + 5.0 + font);
        cairo_show_text(cr, label.c_str());
    }

    // Chat messages per bin: a light band from the bottom, scaled to its own peak.
    if (!t.chat_counts.empty()) {
        std::vector<double> times, counts;
        times.reserve(t.chat_counts.size());
        counts.reserve(t.chat_counts.size());
        for (const auto& [start, count] : t.chat_counts) {
            times.push_back(start);
            counts.push_back(static_cast<double>(count));
        }
        const std::vector<double> per_col = column_max(times, counts, t.chat_bin_s, cols);
        const double peak = finite_max(per_col);
        // The band tops out at 45% of the plot height: a count of 30 against a peak of 60 in a
        // 300-pixel plot is 67.5 pixels high.
        if (peak > 0.0) {
            set_colour(cr, c.chat, 0.24);
            for (std::size_t i = 0; i < per_col.size(); ++i) {
                if (!(per_col[i] > 0.0)) continue;
                const double h = per_col[i] / peak * plot_h * 0.45;
                cairo_rectangle(cr, x0 + static_cast<double>(i), y1 - h, 1.0, h);
            }
            cairo_fill(cr);
        }
    }

    // Segments: translucent spans, a solid bar along the top; kept ones drawn last, on top.
    std::size_t kept_count = 0, dropped_count = 0;
    // Two passes, not kept first, so kept segments are painted over any overlap; both counts
    // include segments outside the plot too.
    for (bool kept : {false, true}) {
        for (const TimelineSpan& s : t.segments) {
            if (s.kept != kept) continue;
            (kept ? kept_count : dropped_count)++;
            int first = 0, last = 0;
            // A reversed range is treated as zero length, which Columns still widens to one
            // column.
            if (!cols.range(s.start_s, std::max(s.end_s, s.start_s), first, last)) continue;
            // At least 3 pixels wide, so a segment shorter than a column stays visible.
            const double xa = x0 + first, w = std::max(3.0, static_cast<double>(last - first + 1));
            const std::uint32_t colour = kept ? c.kept : c.dropped;
            set_colour(cr, colour, kept ? 0.26 : 0.18);
            cairo_rectangle(cr, xa, y0 + bar_h, w, plot_h - bar_h);
            cairo_fill(cr);
            set_colour(cr, colour);
            cairo_rectangle(cr, xa, y0, w, bar_h);
            cairo_fill(cr);
            const std::string label = score_text(s.score);
            // The score is written only when it fits inside the span with 3 pixels to spare on
            // each side.
            if (text_width(cr, label) + 6.0 <= w) {
                set_colour(cr, c.text);
                cairo_move_to(cr, xa + 3.0, y0 + bar_h + font + 2.0);
                cairo_show_text(cr, label.c_str());
            }
        }
    }

    // The profile and its threshold, on one scale from 0 to the larger of their peaks.
    const std::vector<double> profile = column_max(t.times_s, t.values, t.chunk_s, cols);
    std::vector<double> line;
    // One threshold value is drawn as a flat line over every column; a list is reduced per column
    // like the profile.
    if (t.threshold.size() == 1) {
        line.assign(static_cast<std::size_t>(plot_w), t.threshold[0]);
    } else if (!t.threshold.empty()) {
        line = column_max(t.times_s, t.threshold, t.chunk_s, cols);
    }
    double peak = std::max(finite_max(profile), finite_max(line));
    // Zero or NaN peaks become 1, so y_of never divides by zero.
    if (!(peak > 0.0)) peak = 1.0;
    const double usable = std::max(1.0, plot_h - bar_h - 4.0);
    // Values are clamped into range, and usable leaves the segment bar and 4 pixels clear at the
    // top: with peak 2 and usable 200, a value of 1 sits 100 pixels above the bottom.
    auto y_of = [&](double v) { return y1 - std::clamp(v, 0.0, peak) / peak * usable; };

    set_colour(cr, c.profile, 0.35);
    // A translucent fill under the profile first, then its outline stroked over it at full colour.
    for (std::size_t i = 0; i < profile.size(); ++i) {
        if (!finite(profile[i])) continue;
        const double y = y_of(profile[i]);
        cairo_rectangle(cr, x0 + static_cast<double>(i), y, 1.0, y1 - y);
    }
    cairo_fill(cr);
    set_colour(cr, c.profile);
    cairo_set_line_width(cr, 1.5);
    trace_columns(cr, profile, x0, y_of);
    cairo_stroke(cr);

    set_colour(cr, c.threshold);
    cairo_set_line_width(cr, 2.0);
    trace_columns(cr, line, x0, y_of);
    cairo_stroke(cr);

    // Without values the profile and its fill are empty, so a centred note stands in their place.
    if (t.values.empty()) {
        const std::string note = "No audio profile";
        set_colour(cr, c.text);
        cairo_move_to(cr, x0 + (plot_w - text_width(cr, note)) / 2.0, y0 + plot_h / 2.0);
        cairo_show_text(cr, note.c_str());
    }

    set_colour(cr, c.grid);
    cairo_set_line_width(cr, 1.0);
    // Half-pixel offsets keep the one-pixel frame sharp on the plot's edge.
    cairo_rectangle(cr, x0 + 0.5, y0 + 0.5, plot_w - 1.0, plot_h - 1.0);
    cairo_stroke(cr);

    // Legend along the top.
    double lx = x0;
    // The legend baseline sits in the top margin, roughly centred on the text's height.
    const double ly = std::round(top / 2.0 + font * 0.35);
    auto item = [&](std::uint32_t colour, bool as_line, const std::string& text) {
        set_colour(cr, colour);
        if (as_line) {
            cairo_rectangle(cr, lx, ly - font * 0.35 - 1.0, font, 2.0);
        } else {
            cairo_rectangle(cr, lx, ly - font * 0.7, font, font * 0.7);
        }
        cairo_fill(cr);
        set_colour(cr, c.text);
        cairo_move_to(cr, lx + font + 5.0, ly);
        cairo_show_text(cr, text.c_str());
        // Moves past the swatch, its gap, the text and a spacing of 1.2 font sizes, ready for the
        // next item.
        lx += font + 5.0 + text_width(cr, text) + font * 1.2;
    };
    item(c.profile, false, t.profile_label.empty() ? "Audio" : t.profile_label);
    // The threshold item appears only when there is a line and a name for it.
    if (!t.threshold.empty() && !t.threshold_label.empty())
        item(c.threshold, true, t.threshold_label);
    if (!t.chat_counts.empty()) item(c.chat, false, "Chat messages");
    item(c.kept, false, "Kept " + std::to_string(kept_count));
    item(c.dropped, false, "Not kept " + std::to_string(dropped_count));
}

// Cairo's PNG writer calls this for each chunk; the closure is the std::string being filled.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

Surface draw_surface(const Timeline& timeline, int width, int height) {
    // Non-positive sizes are rejected before cairo is asked for a surface.
    if (width <= 0 || height <= 0)
        throw std::runtime_error("cannot draw the timeline at " + std::to_string(width) + "x" +
                                 std::to_string(height) + " pixels");
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    check(cairo_surface_status(surface.get()), "creating the picture");
    Context cr(cairo_create(surface.get()));
    check(cairo_status(cr.get()), "starting to draw");
    draw(cr.get(), timeline, width, height);
    check(cairo_status(cr.get()), "drawing");
    // Flushing finishes pending drawing before callers read the pixel memory directly.
    cairo_surface_flush(surface.get());
    return surface;
}

}  // namespace

std::string timeline_clock(double seconds) {
    // Whole seconds, truncated; negatives and NaN become 0 and the cap keeps the cast in range.
    // The hour field is always written: 3725.9 gives "1:02:05".
    const double s = finite(seconds) && seconds > 0.0 ? std::floor(seconds) : 0.0;
    const auto whole = static_cast<long long>(std::min(s, 1e15));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return buf;
}

double timeline_tick_step(double duration_s, double pixels, double min_gap_px) {
    static constexpr double kSteps[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                        600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    // Invalid input falls back to a one-second step.
    if (!(finite(duration_s) && duration_s > 0.0 && pixels > 0.0)) return 1.0;
    // A step fits when its distance on screen reaches min_gap_px: 3600 s over 1576 pixels with a
    // gap of 80 skips 120 (52.5 pixels) and takes 300 (131.3 pixels).
    auto fits = [&](double step) { return step / duration_s * pixels >= min_gap_px; };
    for (double step : kSteps)
        if (fits(step)) return step;
    double step = kSteps[std::size(kSteps) - 1];
    while (!fits(step) && step < 1e300) step *= 2.0;
    return step;
}

TimelineImage render_timeline(const Timeline& timeline, int width, int height) {
    Surface surface = draw_surface(timeline, width, height);
    TimelineImage image;
    image.width = width;
    image.height = height;
    // Rows may be padded past width * 4 bytes, so the stride is kept and stride * height bytes are
    // copied.
    image.stride = cairo_image_surface_get_stride(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    image.pixels.assign(data, data + static_cast<std::size_t>(image.stride) * height);
    return image;
}

std::string render_timeline_png_bytes(const Timeline& timeline, int width, int height) {
    Surface surface = draw_surface(timeline, width, height);
    std::string png;
    check(cairo_surface_write_to_png_stream(surface.get(), append_to_string, &png), "writing PNG");
    return png;
}

void render_timeline_png(const Timeline& timeline, const std::string& path, int width, int height) {
    // The PNG is encoded in full before the write, so a drawing error throws before the file is
    // touched.
    write_file_atomically(path, render_timeline_png_bytes(timeline, width, height), 0644);
}

}  // namespace zazava
