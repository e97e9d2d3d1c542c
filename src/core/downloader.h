// VOD download through Debian's yt-dlp program, run as a subprocess: the video and every
// subtitle track of the item into a folder, logged in with the Twitch auth-token cookie when
// one is configured, and the chat replay found among the written files.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/config.h"

namespace zazava {

// The downloaded video's path and the path of its chat replay, if one was found.
using DownloadResult = std::pair<std::string, std::optional<std::string>>;

inline constexpr const char* kTempCookiesFile = "temp_cookies.txt";
inline constexpr const char* kUserCookiesFile = "cookies.txt";
inline constexpr const char* kDownloaderProgram = "yt-dlp";

// Prints nothing of its own; yt-dlp's progress lines go to standard output. Throws a
// std::runtime_error (or a filesystem error) when the item could not be downloaded.
// `downloader_program` exists for tests, which run a stand-in or a missing program.
DownloadResult download_video(const std::string& url, const Config& config,
                              const std::string& output_folder = "downloads",
                              const std::string& downloader_program = kDownloaderProgram);

// The two lines of temp_cookies.txt for the given token.
std::string twitch_cookie_file(const std::string& token);

}  // namespace zazava
