// Renders one time range of a media file into an H.264/AAC clip with FFmpeg's libraries: seek,
// decode, a libavfilter picture graph given by the caller, libx264 and AAC, and the muxer.
// The picture's geometry is the caller's (editor); this header pulls in no FFmpeg header.
#pragma once

#include <functional>
#include <string>

namespace zazava::media {

struct RenderRequest {
    std::string source_path;
    double start_s = 0.0;  // seconds from the start of the source
    double end_s = 0.0;
    std::string output_path;      // the container follows the extension
    std::string temp_audio_path;  // the encoded sound is written here first; always removed
    // Told the share of the clip's frames written so far, after each one; may be empty.
    std::function<void(double fraction)> on_progress;
};

// Where a clip is written until it is whole: a hidden name beside the final one
// ("output/.short_1_3s_to_8s_score0.91.mp4.part" for "output/short_1_3s_to_8s_score0.91.mp4").
std::string partial_output_path(const std::string& output_path);

// Given the frame size of the cut, returns the filter graph text from [in] to [out].
using PictureGraphBuilder = std::function<std::string(int width, int height)>;

// Cuts [start_s, end_s] of the source: the picture is decoded from the keyframe before the start
// and frames before it are dropped; the clip starts at 0, keeps the source's frame rate, and its
// sound is cut to the same range to the sample. A source without sound gives a clip without
// sound; a picture that ends before its sound is held on its last frame; a picture that changes
// size midway is scaled to its first size; a display rotation is applied. The clip is written
// to partial_output_path() and renamed to output_path once whole, so the final name only ever
// holds a whole clip. Throws MediaError (media.h) for any failure, and lets Interrupted through;
// either way the source is closed and the temporary sound file and the partial clip are removed.
void render_clip(const RenderRequest& request, const PictureGraphBuilder& build_graph);

}  // namespace zazava::media
