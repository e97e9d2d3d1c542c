// Fetching the segments of an HLS VOD a few ahead of FFmpeg's HLS reader, several at a time.
// FFmpeg asks for one segment when it has read the one before, so over a network each segment
// waits a round trip: the hour of small sound segments of the benchmark took 16 s to read with
// 30 ms per request, against 3.5 s with none. The segments are still read by FFmpeg's own
// demuxers, as they come; only their transport is done here, with libcurl.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

namespace zazava::media {

class SegmentReadAhead {
  public:
    // Reads the playlist at `url`, sending `headers` ("Name: value\r\n" lines), and adds what it
    // fetches to `bytes`. nullptr when the playlist is not the finished media playlist of plain
    // segments (a master playlist, byte ranges, encryption, no end yet) or cannot be read: FFmpeg
    // then fetches everything itself. `interrupt` is tested while it waits; so is it later.
    static std::unique_ptr<SegmentReadAhead> for_playlist(const std::string& url,
                                                          const std::string& headers,
                                                          AVIOInterruptCB interrupt,
                                                          std::atomic<std::uint64_t>* bytes);
    ~SegmentReadAhead();
    SegmentReadAhead(const SegmentReadAhead&) = delete;
    SegmentReadAhead& operator=(const SegmentReadAhead&) = delete;

    // For the address of one of its segments: waits for the server's answer, then sets *pb to a
    // reading of the segment and returns 0, or returns the failure (an AVERROR). Returns
    // kNotOurs, and does nothing, for any other address.
    static constexpr int kNotOurs = 1;
    int open(const char* url, AVIOContext** pb);

    // Frees a reading that open() gave and returns 0, or the error that cut it short (with the
    // segment's address in *url); returns kNotOurs for any other reading.
    int close(AVIOContext* pb, std::string* url);

  private:
    struct Impl;
    explicit SegmentReadAhead(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zazava::media
