// AudioTrack: the audio of one media file as the detectors read it, decoded in process with
// FFmpeg's libraries. Only the audio stream is decoded; it is delivered front to back in
// consecutive half-second chunks of doubles on a full scale of 1.0, one chunk at a time.
// This header deliberately keeps FFmpeg's headers out, so the detectors need not see them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zazava {

// One block of consecutive frames: `frames` rows of `channels` doubles, interleaved
// (sample of frame f, channel c at samples[f * channels + c]).
struct AudioChunk {
    std::size_t index =
        0;  // the chunk's number in the track's sequence (its stamp is index x 0.5 s)
    std::size_t frames = 0;
    int channels = 0;
    std::vector<double> samples;
};

class AudioTrack {
  public:
    static constexpr double kChunkSeconds = 0.5;

    // Opens the audio of a media file. Throws an error derived from std::exception, carrying a
    // message, when the file cannot be read as media with a decodable audio stream. Ctrl+C
    // (Interrupted) cuts short FFmpeg's reading, here and in next_chunk.
    explicit AudioTrack(const std::string& path);
    ~AudioTrack();
    AudioTrack(const AudioTrack&) = delete;
    AudioTrack& operator=(const AudioTrack&) = delete;

    // Frames per second: the stream's own rate (no resampling).
    int sample_rate() const;
    int channels() const;

    // The length of the audio in seconds: the decoded length once the chunks were read to their
    // end, the container's estimate before that.
    double duration() const;

    // Fills `chunk` (reusing its storage) with the next chunk of the sequence. Chunk i holds the
    // frames [floor(i * rate / 2), floor((i + 1) * rate / 2)); the last one holds what remains.
    // Returns false, leaving `chunk` empty, once the track is exhausted. Decoding failures
    // throw; a damaged packet is skipped as the ffmpeg tool does.
    bool next_chunk(AudioChunk& chunk);

    // Frames delivered so far.
    std::int64_t frames_read() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zazava
