// Plain values that flow between the stages: highlight candidates and chat windows.
#pragma once

#include <vector>

namespace zazava {

// One highlight candidate: start and end in seconds from the start of the video, and a score
// (higher is better; comparable only within one detector).
struct Segment {
    double start = 0.0;
    double end = 0.0;
    double score = 0.0;
    friend bool operator==(const Segment&, const Segment&) = default;
};

// A window of dense chat, in seconds. Lists of them are ordered and never overlap or touch.
struct ChatSegment {
    double start = 0.0;
    double end = 0.0;
    friend bool operator==(const ChatSegment&, const ChatSegment&) = default;
};

using Segments = std::vector<Segment>;
using ChatSegments = std::vector<ChatSegment>;

}  // namespace zazava

#include <cstdint>

namespace zazava {

// The detector settings that the driver builds from the settings record at each run.
struct SmartConfig {
    bool smart_audio = true;
    double pre_roll = 10.0;
    double post_roll = 5.0;
    double audio_multiplier = 2.5;
    std::int64_t min_shorts = 1;
    double min_duration = 10.0;
    double max_duration = 60.0;
};

}  // namespace zazava
