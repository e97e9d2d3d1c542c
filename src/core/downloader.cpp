#include "core/downloader.h"

#include <stdexcept>

namespace zazava {

DownloadResult download_video(const std::string&, const Config&, const std::string&) {
    throw std::runtime_error("downloading is not available in this build");
}

}  // namespace zazava
