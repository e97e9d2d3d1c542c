// Highlight detection from the audio track: the voice-band detector, the loudness detector and
// the entry point that chooses between them.
#pragma once

#include <optional>
#include <string>

#include "core/segments.h"

namespace zazava {

// Voice-band detector. Prints its progress to standard output.
Segments analyze_audio_smart(const std::string& video_path, const SmartConfig& config = {});

// Loudness detector. Prints its progress to standard output.
Segments find_loud_segments_legacy(const std::string& video_path, double threshold = 0.05,
                                   double min_d = 10.0, double max_d = 60.0, double padding = 2.0);

// The detector entry: the voice-band detector when smart_config is given and its smart_audio is
// on, else the loudness detector. chat_segments is accepted and not used.
Segments find_loud_segments(const std::string& video_path, double threshold = 0.05,
                            double min_d = 10.0, double max_d = 60.0, double padding = 2.0,
                            const ChatSegments& chat_segments = {},
                            const std::optional<SmartConfig>& smart_config = std::nullopt);

}  // namespace zazava
