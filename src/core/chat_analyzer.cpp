#include "core/chat_analyzer.h"

#include <stdexcept>

namespace zazava {

std::vector<double> parse_chat_json(const std::string&) { return {}; }
std::vector<double> parse_vtt(const std::string&) { return {}; }

ChatSegments analyze_chat(const std::string&, double, const Json&) {
    throw std::runtime_error("chat analysis is not available in this build");
}

}  // namespace zazava
