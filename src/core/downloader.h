// VOD download through Debian's yt-dlp program, run as a subprocess.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/config.h"

namespace zazava {

// The downloaded video's path and the path of its chat replay, if one was found.
using DownloadResult = std::pair<std::string, std::optional<std::string>>;

DownloadResult download_video(const std::string& url, const Config& config,
                              const std::string& output_folder = "downloads");

}  // namespace zazava
