// Small still pictures of a recording, for the review of the highlights before rendering: seek,
// decode the frame at a time and scale it down to RGB. This header pulls in no FFmpeg header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zazava::media {

// A picture in 8-bit RGB, row after row without padding, three bytes a pixel. Empty when there
// is none (a frame that could not be decoded).
struct Thumbnail {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    bool empty() const { return width <= 0 || height <= 0 || rgb.empty(); }
};

struct Thumbnails {
    std::optional<double> duration_s;  // of the recording, when its container tells it
    std::vector<Thumbnail> pictures;   // one a time asked, in the order asked
};

// The frame shown at each of `times_s` (seconds from the start of the recording), upright, with
// its display aspect, scaled down to fit within max_width x max_height (never up). The input is
// opened once and each picture is reached by a seek. A picture that cannot be had (a damaged
// file, a time past the end, a failed network read) is left empty: nothing here fails, but the
// console interrupt passes. Once `cancelled` turns true the pictures not yet taken stay empty.
// `on_progress` is told the share of the pictures done after each one.
Thumbnails extract_thumbnails(const std::string& video_path, const std::vector<double>& times_s,
                              int max_width, int max_height,
                              const std::function<bool()>& cancelled = {},
                              const std::function<void(double fraction)>& on_progress = {});

// One picture, as above.
Thumbnail extract_thumbnail(const std::string& video_path, double time_s, int max_width,
                            int max_height);

}  // namespace zazava::media
