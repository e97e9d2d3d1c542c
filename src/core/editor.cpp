/*
 * Turns a source frame size and facecam position into whole-pixel clip geometry, that geometry
 * into libavfilter graph text, and both into one rendered segment through media::render_clip.
 * process_clip hands render_clip a callback that receives the cut frame's width and height and
 * runs compute_layout then layout_filter, so the graph is built for the real frame.
 * remove_partial_clips stands apart and only clears leftovers.
 */
#include "core/editor.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/media_render.h"

namespace zazava {
namespace {

// Clears the lowest bit: 7 gives 6, 8 stays 8.
int even_down(int v) {
    return v & ~1;
}

// Nearest even whole number, halves up (what FFmpeg's "-2" sizes do), never below 2.
int nearest_even(double v) {
    return std::max(2, 2 * static_cast<int>(std::floor(v / 2.0 + 0.5)));
}

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

}  // namespace

ClipLayout compute_layout(int width, int height, const std::string& facecam_position) {
    if (width < 2 || height < 2)
        throw std::runtime_error("the picture is too small for a clip: " + std::to_string(width) +
                                 "x" + std::to_string(height));
    ClipLayout l;
    l.facecam = !(facecam_position.empty() || facecam_position == "None");

    if (!l.facecam) {
        // Integer form of width / height > 0.5625 (= 9 / 16), so an exact 9:16 source is not
        // mistaken for a wider one.
        if (static_cast<long long>(width) * 16 > static_cast<long long>(height) * 9) {
            // Wider than 9:16 keeps the full height: for 1920x1080, 1080 * 0.5625 = 607.5 gives
            // 608, centred at x = (1920 - 608) / 2 = 656.
            const int w = std::min(nearest_even(height * kTargetRatio), even_down(width));
            l.window = {even_down((width - w) / 2), 0, w, even_down(height)};
        } else {
            // Otherwise the full width is kept; an exact 1080x1920 gives the whole frame.
            const int h = std::min(nearest_even(width / kTargetRatio), even_down(height));
            l.window = {0, even_down((height - h) / 2), even_down(width), h};
        }
        l.out_w = l.window.w;
        l.out_h = l.window.h;
        return l;
    }

    // A third of the width at 16:9: 1920x1080 gives 640x360; integer division leaves 0 on very
    // narrow frames, which is refused.
    const int fc_w_source = width / 3;
    const int fc_h_source = fc_w_source * 9 / 16;
    if (fc_w_source < 1 || fc_h_source < 1)
        throw std::runtime_error("the picture is too small for a facecam: " +
                                 std::to_string(width) + "x" + std::to_string(height));
    // Substring tests: text with neither "Right" nor "Bottom" puts the facecam top-left.
    const int x = contains(facecam_position, "Right") ? even_down(width - fc_w_source) : 0;
    const int y = contains(facecam_position, "Bottom") ? even_down(height - fc_h_source) : 0;
    l.facecam_rect = {x, y, fc_w_source, fc_h_source};

    // 360 * 1080 / 640 = 607.5 gives 608, over the 576 slot, so the band is the middle 576 rows
    // from y = 16; a facecam that fits keeps its full height and makes the clip shorter than 1920.
    l.facecam_scaled_h = nearest_even(static_cast<double>(fc_h_source) * kTargetW / fc_w_source);
    if (l.facecam_scaled_h > kFacecamSlotH)
        l.facecam_band = {0, even_down((l.facecam_scaled_h - kFacecamSlotH) / 2), kTargetW,
                          kFacecamSlotH};
    else
        l.facecam_band = {0, 0, kTargetW, l.facecam_scaled_h};

    // 1920 * 1344 / 1080 ≈ 2389.3 gives 2390, cropped to its middle 1080 columns from x =
    // even_down(655) = 654.
    l.gameplay_scaled_w = nearest_even(static_cast<double>(width) * kGameplaySlotH / height);
    if (l.gameplay_scaled_w >= kTargetW)
        l.gameplay_crop_x = even_down((l.gameplay_scaled_w - kTargetW) / 2);
    else  // portrait sources: the scaled gameplay sits centred on black
        l.gameplay_pad_x = even_down((kTargetW - l.gameplay_scaled_w) / 2);

    l.out_w = kTargetW;
    l.out_h = l.facecam_band.h + kGameplaySlotH;
    return l;
}

std::string layout_filter(const ClipLayout& l) {
    auto crop = [](const PixelRect& r) {
        // exact=1: keep odd sizes as asked; positions are already even.
        return "crop=" + std::to_string(r.w) + ":" + std::to_string(r.h) + ":" +
               std::to_string(r.x) + ":" + std::to_string(r.y) + ":exact=1";
    };
    if (!l.facecam) return "[in]" + crop(l.window) + ",format=yuv420p[out]";

    // split feeds the one input to both branches; [fc] is stacked first, so the facecam sits on
    // top.
    std::string g = "[in]split=2[fcsrc][gpsrc];";
    g += "[fcsrc]" + crop(l.facecam_rect) + ",scale=" + std::to_string(kTargetW) + ":" +
         std::to_string(l.facecam_scaled_h);
    // The band crop is added only when the scaled facecam was trimmed to the slot.
    if (l.facecam_band.h != l.facecam_scaled_h) g += "," + crop(l.facecam_band);
    g += "[fc];";
    g += "[gpsrc]scale=" + std::to_string(l.gameplay_scaled_w) + ":" +
         std::to_string(kGameplaySlotH) + ",";
    if (l.gameplay_scaled_w >= kTargetW)
        g += crop({l.gameplay_crop_x, 0, kTargetW, kGameplaySlotH});
    else
        g += "pad=" + std::to_string(kTargetW) + ":" + std::to_string(kGameplaySlotH) + ":" +
             std::to_string(l.gameplay_pad_x) + ":0:black";
    g += "[gp];";
    // The scalers round sizes, which leaves sample aspect ratios a hair off 1:1; the clip is
    // meant to be shown pixel for pixel.
    g += "[fc][gp]vstack=inputs=2,format=yuv420p,setsar=1[out]";
    return g;
}

void remove_partial_clips(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string suffix = ".mp4.part";
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only hidden names with something between the leading dot and ".mp4.part" match, so
        // ".mp4.part" itself and directories stay.
        if (name.size() > suffix.size() + 1 && name[0] == '.' &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            !it->is_directory(ec))
            ::unlink(it->path().c_str());  // a link goes, never its target
    }
}

void process_clip(const std::string& video_path, double start_time, double end_time,
                  const std::string& output_path, const std::string& facecam_position,
                  const ProgressCallback& progress) {
    media::RenderRequest request;
    // Each render fraction is forwarded through report_progress with the other Progress fields
    // empty or zero.
    if (progress)
        request.on_progress = [&progress](double fraction) {
            report_progress(progress, Progress{{}, fraction, 0, 0});
        };
    request.source_path = video_path;
    request.start_s = start_time;
    request.end_s = end_time;
    request.output_path = output_path;
    request.temp_audio_path = kTempAudioFile;
    // The frame size is only known once the range has been cut, so the graph is built then.
    media::render_clip(request, [&](int width, int height) {
        return layout_filter(compute_layout(width, height, facecam_position));
    });
}

}  // namespace zazava
