#include "core/editor.h"

#include <stdexcept>

namespace zazava {

void process_clip(const std::string&, double, double, const std::string&, const std::string&) {
    throw std::runtime_error("clip rendering is not available in this build");
}

}  // namespace zazava
