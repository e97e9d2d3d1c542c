// Chat replay readers (JSON lines, WebVTT) and the search for windows of dense chat.
#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "core/segments.h"

namespace zazava {

// Message times in seconds, ascending. Prints one line and returns what it has on a failure.
std::vector<double> parse_chat_json(const std::string& json_path);
std::vector<double> parse_vtt(const std::string& vtt_path);

// Windows of dense chat. `percentile` is the stored setting, unconverted.
ChatSegments analyze_chat(const std::string& chat_path, double bin_size = 5.0,
                          const Json& percentile = 95);

}  // namespace zazava
