// The vertical clip renderer: cut, crop, scale, stack and encode one segment to H.264/AAC MP4.
#pragma once

#include <string>

namespace zazava {

// Renders [start_time, end_time] of video_path into output_path. facecam_position is "None"
// for a centred 9:16 crop, or the corner that holds the facecam. Throws on failure.
void process_clip(const std::string& video_path, double start_time, double end_time,
                  const std::string& output_path, const std::string& facecam_position = "None");

}  // namespace zazava
