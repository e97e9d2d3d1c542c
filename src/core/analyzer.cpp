#include "core/analyzer.h"

#include <stdexcept>

namespace zazava {

Segments analyze_audio_smart(const std::string&, const SmartConfig&) {
    throw std::runtime_error("audio analysis is not available in this build");
}

Segments find_loud_segments_legacy(const std::string&, double, double, double, double) {
    throw std::runtime_error("audio analysis is not available in this build");
}

Segments find_loud_segments(const std::string& video_path, double threshold, double min_d,
                            double max_d, double padding, const ChatSegments&,
                            const std::optional<SmartConfig>& smart_config) {
    if (smart_config && smart_config->smart_audio)
        return analyze_audio_smart(video_path, *smart_config);
    return find_loud_segments_legacy(video_path, threshold, min_d, max_d, padding);
}

}  // namespace zazava
