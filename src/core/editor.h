// The vertical clip renderer: cut, crop, scale, stack and encode one segment to H.264/AAC MP4.
// This unit owns the picture geometry of the two layouts; media_render does the FFmpeg work.
#pragma once

#include <string>

#include "core/progress.h"

namespace zazava {

// Renders [start_time, end_time] of video_path into output_path. facecam_position is "None"
// (or empty) for a centred 9:16 window at the source's own scale, or the corner that holds the
// facecam for a 1080-wide stack of facecam over gameplay. The encoded sound goes through
// "temp-audio.m4a" in the working directory. Throws on failure (media::MediaError), after
// closing the source and removing the temporary file and the partial clip.
void process_clip(const std::string& video_path, double start_time, double end_time,
                  const std::string& output_path, const std::string& facecam_position = "None",
                  const ProgressCallback& progress = {});

// Removes the partial clips (".<name>.mp4.part") that a killed run left in `folder`; the driver
// calls it before it renders. Errors are ignored: a leftover only takes space.
void remove_partial_clips(const std::string& folder);

// The name of the temporary file that carries the encoded sound.
inline constexpr const char* kTempAudioFile = "temp-audio.m4a";

// A rectangle of a picture in whole pixels.
struct PixelRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool operator==(const PixelRect&) const = default;
};

// The whole-pixel geometry of one clip. 4:2:0 needs even sizes and even positions, so sizes
// that end up in the clip are rounded to the nearest even number (halves up) and positions down
// to an even number; the facecam rectangle keeps its exact size, since it is scaled afterwards.
struct ClipLayout {
    bool facecam = false;
    int out_w = 0;
    int out_h = 0;

    // Facecam layout.
    PixelRect facecam_rect;     // in the source
    int facecam_scaled_h = 0;   // the facecam scaled to 1080 wide
    PixelRect facecam_band;     // window of the scaled facecam that forms the top band
    int gameplay_scaled_w = 0;  // the whole frame scaled to 1344 high
    int gameplay_crop_x = 0;    // left edge of the 1080-wide window, when wide enough
    int gameplay_pad_x = 0;     // left border of black, when narrower than 1080

    // Plain layout: the centred 9:16 window of the source.
    PixelRect window;
};

inline constexpr int kTargetW = 1080;
inline constexpr int kTargetH = 1920;
inline constexpr int kFacecamSlotH = 576;    // 1920 * 0.3, cut to a whole number
inline constexpr int kGameplaySlotH = 1344;  // 1920 - 576
inline constexpr double kTargetRatio = 0.5625;

// The layout for a width x height source and a facecam position ("None" or empty: plain).
ClipLayout compute_layout(int width, int height, const std::string& facecam_position);

// The libavfilter graph text for a layout, from the label [in] to the label [out].
std::string layout_filter(const ClipLayout& layout);

}  // namespace zazava
