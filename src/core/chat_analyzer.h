// Chat replay readers (JSON lines, WebVTT) and the search for windows of dense chat.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/segments.h"

namespace zazava {

// Message times in seconds, ascending. The file is read as a stream of lines (LF, CR LF or a
// lone CR), so memory follows the number of messages, not the size of the file. A file that
// cannot be opened or is not valid UTF-8 ends the reading: one line is printed and the times
// gathered so far are returned.
//
// JSON lines: each line that holds one JSON value gives the value of its member
// "content_offset_seconds", or else of "offsets" -> "video". A time that is not a number is
// not the file's fault but the data's: it throws std::runtime_error once the file is read.
// A line longer than 16 MiB is skipped like one that is not JSON. When no line gives a
// message, a file that is one chat export document (a top-level object holding a "comments"
// array, see chat_export.h) gives the times of its comments instead.
std::vector<double> parse_chat_json(const std::string& json_path);
// WebVTT: the first "hh:mm:ss.mmm" found on each line.
std::vector<double> parse_vtt(const std::string& vtt_path);

// The message counts behind the windows, for the picture of a run.
struct ChatDensity {
    double bin_s = 0.0;
    // (bin start in seconds, messages), ascending; bins without messages are left out, so
    // this follows the number of messages, not the length of the recording.
    std::vector<std::pair<double, std::int64_t>> counts;
};

// Windows of dense chat: the runs of `bin_size`-second bins whose message count reaches the
// `percentile`-th percentile of all bin counts. `percentile` is the stored setting,
// unconverted; anything but a number from 0 to 100 throws once there are counts to rank.
// `density`, when given, receives the counts per bin.
ChatSegments analyze_chat(const std::string& chat_path, double bin_size = 5.0,
                          const Json& percentile = 95, ChatDensity* density = nullptr);

}  // namespace zazava
