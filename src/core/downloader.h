// VOD download through Debian's yt-dlp program, run as a subprocess: the video and every
// subtitle track of the item into a folder, logged in with the Twitch auth-token cookie when
// one is configured, and the chat replay found among the written files.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/network_reads.h"
#include "core/progress.h"

namespace zazava {

// The downloaded video's path and the path of its chat replay, if one was found.
using DownloadResult = std::pair<std::string, std::optional<std::string>>;

inline constexpr const char* kTempCookiesFile = "temp_cookies.txt";
inline constexpr const char* kUserCookiesFile = "cookies.txt";
inline constexpr const char* kDownloaderProgram = "yt-dlp";

// Prints nothing of its own; yt-dlp's progress lines go to standard output. Throws a
// std::runtime_error (or a filesystem error) when the item could not be downloaded.
// `downloader_program` exists for tests, which run a stand-in or a missing program.
// `progress` is told the percentage of yt-dlp's "[download]" lines as they pass.
DownloadResult download_video(const std::string& url, const Config& config,
                              const std::string& output_folder = "downloads",
                              const std::string& downloader_program = kDownloaderProgram,
                              const ProgressCallback& progress = {});

// The share done in one of yt-dlp's progress lines ("[download]  42.3% of ..."), if it is one.
std::optional<double> download_fraction(std::string_view line);

// What FFmpeg reads of an address instead of a download: the rendition that the download's
// format choice would fetch, and the audio-only rendition when the item has one.
struct RemoteSource {
    std::string id;
    std::string video_url;
    HttpHeaders video_headers;
    std::string audio_url;  // the video's own address when the item has no audio-only rendition
    HttpHeaders audio_headers;
    bool separate_audio = false;
};

// The item cannot be read over the network (a rendition that is not one seekable stream); the
// caller downloads it instead.
class NotStreamable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Asks yt-dlp for the metadata of the first item behind `url`, without downloading media, with
// the same cookies as download_video. Throws NotStreamable, or std::runtime_error when the item
// cannot be resolved at all.
RemoteSource resolve_remote_source(const std::string& url, const Config& config,
                                   const std::string& downloader_program = kDownloaderProgram);

// The two lines of temp_cookies.txt for the given token.
std::string twitch_cookie_file(const std::string& token);

}  // namespace zazava
