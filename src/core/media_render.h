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
};

// Given the frame size of the cut, returns the filter graph text from [in] to [out].
using PictureGraphBuilder = std::function<std::string(int width, int height)>;

// Cuts [start_s, end_s] of the source: the picture is decoded from the keyframe before the start
// and frames before it are dropped; the clip starts at 0, keeps the source's frame rate, and its
// sound is cut to the same range to the sample. A source without sound gives a clip without
// sound. Throws MediaError (media.h) for any failure, and lets Interrupted through; either way
// the source is closed and the temporary sound file and any partial output are removed.
void render_clip(const RenderRequest& request, const PictureGraphBuilder& build_graph);

}  // namespace zazava::media
