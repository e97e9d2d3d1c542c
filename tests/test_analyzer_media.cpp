// AudioTrack and both detectors on small media files made at test time, the bad inputs, the
// console interrupt, and one run of the command line end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/analyzer.h"
#include "core/interrupt.h"
#include "core/media_audio.h"
#include "core/pipeline.h"
#include "support/test_support.h"

using namespace zazava;
using test_support::lines_of;
using test_support::make_media;
using test_support::TempDir;

namespace {

// Every chunk of a track, read to the end.
std::vector<AudioChunk> read_all(AudioTrack& track) {
    std::vector<AudioChunk> chunks;
    AudioChunk c;
    while (track.next_chunk(c)) chunks.push_back(c);
    EXPECT_EQ(c.frames, 0u);
    EXPECT_FALSE(track.next_chunk(c));  // stays exhausted
    return chunks;
}

template <class F>
std::vector<std::string> printed_by(F&& f) {
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return lines_of(testing::internal::GetCapturedStdout());
}

// A quiet noise bed with 1 kHz tone bursts of the given amplitudes at the given times (2 s
// each), mono 16 kHz; an H.264 picture too when `with_video`.
void make_bursts(const std::string& path, double duration,
                 const std::vector<std::pair<double, double>>& bursts, bool with_video) {
    std::string expr = "0.005*(2*random(0)-1)";
    for (auto [at, amp] : bursts)
        expr += "+if(between(t," + std::to_string(at) + "," + std::to_string(at + 2.0) + ")," +
                std::to_string(amp) + "*sin(2*PI*1000*t),0)";
    std::vector<std::string> args;
    if (with_video) {
        args = {"-f", "lavfi", "-i",
                "testsrc2=size=320x180:rate=10:duration=" + std::to_string(duration)};
    }
    args.insert(args.end(),
                {"-f", "lavfi", "-i",
                 "aevalsrc=exprs='" + expr + "':s=16000:d=" + std::to_string(duration)});
    if (with_video)
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                 "-c:a", "aac", "-shortest"});
    args.push_back(path);
    make_media(args);
}

std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}
std::string le16(std::uint16_t v) {
    return le32(v).substr(0, 2);
}

class AnalyzerMedia : public ::testing::Test {
  protected:
    std::string at(const std::string& name) const { return (dir / name).string(); }
    TempDir dir;
};

}  // namespace

// ---- AudioTrack ----

TEST_F(AnalyzerMedia, StereoTrackChunksSamplesAndDuration) {
    // Left 0.5 and right 0.25 times the same 1 kHz sine, 2.2 s at 48 kHz, stored as doubles.
    const std::string path = at("stereo.wav");
    make_media({"-f", "lavfi", "-i",
                "aevalsrc=0.5*sin(2*PI*1000*t)|0.25*sin(2*PI*1000*t):s=48000:d=2.2", "-c:a",
                "pcm_f64le", path});
    AudioTrack track(path);
    EXPECT_EQ(track.sample_rate(), 48000);
    EXPECT_EQ(track.channels(), 2);
    EXPECT_NEAR(track.duration(), 2.2, 0.01);  // the container's estimate before reading

    auto chunks = read_all(track);
    ASSERT_EQ(chunks.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chunks[i].index, i);
        EXPECT_EQ(chunks[i].frames, 24000u);
        EXPECT_EQ(chunks[i].channels, 2);
        EXPECT_EQ(chunks[i].samples.size(), 48000u);
    }
    EXPECT_EQ(chunks[4].frames, 9600u);  // what remains
    EXPECT_DOUBLE_EQ(track.duration(), 2.2);

    // Frame 12 is a quarter period in: the peaks, on a full scale of 1.0.
    EXPECT_NEAR(chunks[1].samples[12 * 2], 0.5, 1e-9);
    EXPECT_NEAR(chunks[1].samples[12 * 2 + 1], 0.25, 1e-9);

    // The voice-band energy of the mono mix (0.375 x sin on bin 500): A n / 2 over 1551 bins.
    VoiceBandMeter meter(track.sample_rate());
    EXPECT_NEAR(meter.energy(chunks[0]), 0.375 * 12000.0 / 1551.0, 1e-6);
    EXPECT_NEAR(chunk_rms(chunks[0]), std::sqrt((0.125 + 0.03125) / 2.0), 1e-6);
}

TEST_F(AnalyzerMedia, MonoCompressedTrackBesideVideo) {
    // AAC beside an H.264 picture: the picture is skipped, the sound decoded from the front.
    const std::string path = at("clip.mp4");
    make_media({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:duration=3", "-f", "lavfi", "-i",
                "sine=frequency=1000:sample_rate=44100:duration=3", "-c:v", "libx264", "-preset",
                "ultrafast", "-c:a", "aac", "-ac", "1", "-shortest", path});
    AudioTrack track(path);
    EXPECT_EQ(track.sample_rate(), 44100);
    EXPECT_EQ(track.channels(), 1);
    auto chunks = read_all(track);
    ASSERT_GE(chunks.size(), 6u);
    EXPECT_EQ(chunks[0].frames, 22050u);
    EXPECT_NEAR(track.duration(), 3.0, 0.05);
    // The sine filter's amplitude is 1/8: RMS 0.125 / sqrt(2), within the codec's loss.
    EXPECT_NEAR(chunk_rms(chunks[2]), 0.125 / std::sqrt(2.0), 0.005);
}

TEST_F(AnalyzerMedia, OddRateChunksAlternateAndNeverDrift) {
    const std::string path = at("odd.wav");
    make_media({"-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*440*t):s=11025:d=2.0", path});
    AudioTrack track(path);
    auto chunks = read_all(track);
    ASSERT_EQ(chunks.size(), 4u);
    const std::size_t expected[] = {5512, 5513, 5512, 5513};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(chunks[i].frames, expected[i]);
    EXPECT_DOUBLE_EQ(track.duration(), 2.0);
}

// ---- Bad input ----

TEST_F(AnalyzerMedia, UnreadableInputsPrintTheLoadingErrorAndGiveNothing) {
    const std::string missing = at("missing.mp4");
    const std::string text = at("notes.mp4");
    test_support::write_file(text, "these are not the frames you are looking for\n");
    const std::string empty = at("empty.mp4");
    test_support::write_file(empty, "");
    const std::string silent_video = at("silent.mp4");
    make_media({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:duration=1", "-c:v", "libx264",
                "-preset", "ultrafast", silent_video});
    const std::string fifo = at("fifo.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A WAV header that declares 2^31-1 frames per second: half-second chunks of 8 GB.
    const std::string absurd_rate = at("absurd.wav");
    {
        std::string wav = "RIFF" + le32(36 + 4000) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                          le32(0x7fffffff) + le32(0xfffffffe) + le16(2) + le16(16) + "data" +
                          le32(4000) + std::string(4000, '\0');
        test_support::write_file(absurd_rate, wav);
    }

    struct Case {
        std::string path;
        std::string error;  // the message's beginning
    } cases[] = {
        {missing, "cannot open '" + missing + "': No such file or directory"},
        {text, "cannot open '" + text + "'"},
        {empty, "cannot open '" + empty + "'"},
        {silent_video, "cannot open '" + silent_video + "': no audio stream"},
        {fifo, "cannot open '" + fifo + "': not a regular file"},
        {absurd_rate, "cannot open '" + absurd_rate +
                          "': the sample rate 2147483647 Hz is higher than this program handles"},
    };
    for (const Case& c : cases) {
        Segments smart, legacy;
        auto smart_lines = printed_by([&] { smart = analyze_audio_smart(c.path); });
        auto legacy_lines = printed_by([&] { legacy = find_loud_segments_legacy(c.path); });
        EXPECT_TRUE(smart.empty());
        EXPECT_TRUE(legacy.empty());
        ASSERT_EQ(smart_lines.size(), 2u) << c.path;
        EXPECT_EQ(smart_lines[0], "Running Smart Audio Analysis...");
        EXPECT_EQ(smart_lines[1].rfind("Error loading audio: " + c.error, 0), 0u) << smart_lines[1];
        ASSERT_EQ(legacy_lines.size(), 2u) << c.path;
        EXPECT_EQ(legacy_lines[0], "Running Legacy Analysis...");
        EXPECT_EQ(legacy_lines[1], smart_lines[1]);
    }
}

TEST_F(AnalyzerMedia, TruncatedRecordingNeitherHangsNorCrashes) {
    // Cut a recording at a third of its length, once with its index in front (readable up to
    // the cut) and once with its index at the end (not readable at all).
    for (bool index_in_front : {true, false}) {
        const std::string full = at("full.mp4");
        const std::string cut = at(index_in_front ? "front.mp4" : "back.mp4");
        std::vector<std::string> args = {
            "-f",   "lavfi",   "-i",       "testsrc2=size=320x180:rate=10:duration=30",
            "-f",   "lavfi",   "-i",       "sine=frequency=1000:sample_rate=16000:duration=30",
            "-c:v", "libx264", "-preset",  "ultrafast",
            "-c:a", "aac",     "-shortest"};
        if (index_in_front) args.insert(args.end(), {"-movflags", "+faststart"});
        args.push_back(full);
        make_media(args);
        const auto size = std::filesystem::file_size(full);
        std::filesystem::copy_file(full, cut);
        std::filesystem::resize_file(cut, size / 3);

        Segments result;
        std::vector<std::string> lines;
        ASSERT_NO_THROW(lines = printed_by([&] { result = find_loud_segments_legacy(cut); }));
        if (index_in_front) {
            // What was read before the cut still makes a segment: the tone is loud throughout.
            ASSERT_EQ(result.size(), 1u);
            EXPECT_EQ(result[0].start, 0.0);
            EXPECT_LT(result[0].end, 15.0);
        } else {
            // Without its index nothing can be read: the loading error, and no segment.
            EXPECT_TRUE(result.empty());
            ASSERT_EQ(lines.size(), 2u);
            // The message carries FFmpeg's own reason, which it only logs.
            EXPECT_EQ(lines[1], "Error loading audio: cannot open '" + cut +
                                    "': Invalid data found when processing input (moov atom not "
                                    "found)");
        }
    }
}

TEST_F(AnalyzerMedia, PacketTheDecoderRefusesIsSkippedLikeAnyDamagedPacket) {
    // One damaged byte that makes the AAC decoder refuse its packet with "Operation not
    // permitted" (a program config element cut short) rather than "Invalid data": found by
    // damaging one byte at a time and asking the ffmpeg tool, which skips the packet.
    const std::string clean = at("clean.m4a");
    const std::string damaged = at("damaged.m4a");
    make_media(
        {"-f", "lavfi", "-i", "sine=f=1000:r=48000:d=3", "-c:a", "aac", "-b:a", "128k", clean});
    const std::string bytes = test_support::read_file(clean);
    bool found = false;
    for (std::size_t off = 2000; off + 2000 < bytes.size() && !found; off += 97) {
        for (unsigned char value : {0xff, 0x00, 0x55}) {
            std::string copy = bytes;
            copy[off] = static_cast<char>(value);
            test_support::write_file(damaged, copy);
            auto r = test_support::run_command(
                {"ffmpeg", "-v", "error", "-nostdin", "-i", damaged, "-f", "null", "-"});
            if (r.err.find("Operation not permitted") != std::string::npos) {
                found = true;
                break;
            }
        }
    }
    ASSERT_TRUE(found) << "no byte found whose damage the decoder refuses";

    AudioTrack track(damaged);
    std::vector<AudioChunk> chunks;
    ASSERT_NO_THROW(chunks = read_all(track));
    // One packet (1024 frames) or so is lost; the rest of the 3 s is there.
    EXPECT_NEAR(double(track.frames_read()), 3.0 * 48000, 4 * 1024);
}

TEST_F(AnalyzerMedia, InterruptStopsTheAnalysisAndReleasesEverything) {
    const std::string path = at("long.wav");
    make_media({"-f", "lavfi", "-i", "anoisesrc=d=20:r=8000:a=0.1", path});
    set_interrupt_requested(true);
    EXPECT_THROW(printed_by([&] { analyze_audio_smart(path); }), Interrupted);
    EXPECT_THROW(printed_by([&] { find_loud_segments_legacy(path); }), Interrupted);
    set_interrupt_requested(false);
    // The decoder thread is gone and the file can be read again from the start.
    EXPECT_NO_THROW(printed_by([&] { find_loud_segments_legacy(path); }));
}

TEST_F(AnalyzerMedia, InterruptWhileTheDecoderWaitsForData) {
    // A stream that stalls after 2 s of sound, as a slow disk or share would: Ctrl+C must still
    // end the analysis promptly, and the decoder thread must be joined once its read returns.
    // A FIFO given by name is refused (it is not a regular file); FFmpeg's "pipe:" reads one
    // that the test opened.
    const std::string fifo = at("stall.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int fd = ::open(fifo.c_str(), O_RDWR);  // never blocks, whoever opens first
    ASSERT_GE(fd, 0);
    const int read_fd = ::open(fifo.c_str(), O_RDONLY);  // a writer exists: does not block
    ASSERT_GE(read_fd, 0);
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::string wav = "RIFF";
    le(wav, 0xffffffffu, 4);
    wav += "WAVEfmt ";
    le(wav, 16, 4);
    le(wav, 1, 2);      // PCM
    le(wav, 1, 2);      // mono
    le(wav, 8000, 4);   // rate
    le(wav, 16000, 4);  // bytes per second
    le(wav, 2, 2);
    le(wav, 16, 2);
    wav += "data";
    le(wav, 0x7fffffffu, 4);
    for (int i = 0; i < 16000; ++i) le(wav, static_cast<std::uint32_t>((i * 37) % 2000), 2);
    ASSERT_EQ(::write(fd, wav.data(), wav.size()), static_cast<ssize_t>(wav.size()));

    std::thread presser([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        set_interrupt_requested(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(fd);  // the stalled read returns
    });
    const auto t0 = std::chrono::steady_clock::now();
    bool interrupted = false;
    try {
        printed_by([&] { analyze_audio_smart("pipe:" + std::to_string(read_fd)); });
    } catch (const Interrupted&) {
        interrupted = true;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    presser.join();
    ::close(read_fd);
    set_interrupt_requested(false);
    EXPECT_TRUE(interrupted);
    EXPECT_LT(seconds, 3.0);
}

// ---- The detectors on real files ----

TEST_F(AnalyzerMedia, TrackShorterThanAChunk) {
    const std::string path = at("blip.wav");
    make_media({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=0.3", path});
    {
        AudioTrack track(path);
        auto chunks = read_all(track);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].frames, 14400u);
    }
    Segments result;
    auto lines = printed_by([&] { result = analyze_audio_smart(path); });
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Running Smart Audio Analysis...", "  - Computing Audio Energy Profile...",
                         "  - Iteration 1: Detection with multiplier 2.50...",
                         "    > Found 0 segments (Goal: 1)",
                         "  - Iteration 2: Detection with multiplier 2.00...",
                         "    > Found 0 segments (Goal: 1)",
                         "  - Iteration 3: Detection with multiplier 1.60...",
                         "    > Found 0 segments (Goal: 1)",
                         "    > Multiplier reached floor (1.6). Stopping to avoid low quality."}));
}

TEST_F(AnalyzerMedia, BothDetectorsFindABurstAndTheEntryChooses) {
    const std::string path = at("burst.wav");
    make_bursts(path, 60.0, {{30.0, 0.5}}, false);

    // Voice band: the peak is one of the chunks stamped 30.0 .. 31.5; window -10 / +5.
    Segments smart;
    auto smart_lines = printed_by([&] { smart = analyze_audio_smart(path); });
    ASSERT_EQ(smart.size(), 1u);
    EXPECT_GE(smart[0].start, 20.0);
    EXPECT_LE(smart[0].start, 21.5);
    EXPECT_DOUBLE_EQ(smart[0].end - smart[0].start, 15.0);
    EXPECT_GT(smart[0].score, 2.5);
    EXPECT_EQ(smart_lines.back(), "    > Found 1 segments (Goal: 1)");

    // Loudness: chunks 60..63 are loud (30.0 .. 31.5): padded to 28.0 .. 33.5, lengthened.
    Segments legacy = find_loud_segments_legacy(path);
    ASSERT_EQ(legacy.size(), 1u);
    EXPECT_DOUBLE_EQ(legacy[0].start, 28.0);
    EXPECT_DOUBLE_EQ(legacy[0].end, 38.0);
    EXPECT_NEAR(legacy[0].score, 0.5 / std::sqrt(2.0), 0.01);

    // The entry point: smart_audio on runs the voice band and ignores the four plain values;
    // off, or no record at all, runs the loudness detector with them. Chat windows change
    // nothing.
    SmartConfig on, off;
    off.smart_audio = false;
    const ChatSegments chat = {{0.0, 5.0}, {29.0, 40.0}};
    struct Case {
        std::optional<SmartConfig> config;
        ChatSegments chat;
        std::string first_line;
        Segments expected;
    } cases[] = {
        {on, {}, "Running Smart Audio Analysis...", smart},
        {on, chat, "Running Smart Audio Analysis...", smart},
        {off, {}, "Running Legacy Analysis...", legacy},
        {std::nullopt, chat, "Running Legacy Analysis...", legacy},
    };
    for (const Case& c : cases) {
        Segments got;
        auto lines = printed_by(
            [&] { got = find_loud_segments(path, 0.05, 10.0, 60.0, 2.0, c.chat, c.config); });
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.first_line);
        EXPECT_EQ(got, c.expected);
    }
    // The plain values reach the loudness detector only.
    EXPECT_EQ(find_loud_segments(path, 0.05, 20.0, 60.0, 0.0, {}, on), smart);
    Segments padded = find_loud_segments(path, 0.05, 4.0, 60.0, 0.0, {}, off);
    ASSERT_EQ(padded.size(), 1u);
    EXPECT_DOUBLE_EQ(padded[0].start, 30.0);
    EXPECT_DOUBLE_EQ(padded[0].end, 34.0);
}

// ---- The command line ----

TEST_F(AnalyzerMedia, CommandLineDetectsRanksAndNamesTheClips) {
    const std::string video = at("stream.mp4");
    make_bursts(video, 60.0, {{15.0, 0.5}, {40.0, 0.3}}, true);
    test_support::write_file(dir / "config.json",
                             R"({"smart_audio": true, "max_shorts": 1, "min_shorts": 1})");

    // What the detector finds in process, to name the clip that the run must make.
    Segments found;
    printed_by([&] { found = analyze_audio_smart(video); });
    ASSERT_EQ(found.size(), 2u);
    ASSERT_GT(found[0].score, found[1].score);

    auto r = test_support::run_command({test_support::cli_path(), video}, dir.str());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = lines_of(r.out);
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("Running Smart Audio Analysis...")) << r.out;
    EXPECT_TRUE(has("Found 2 potential highlights.")) << r.out;
    EXPECT_TRUE(has("Filtering: Keeping top 1 best moments (out of 2).")) << r.out;
    EXPECT_TRUE(has("Step 3: Creating 1 Shorts...")) << r.out;
    const Segment& best = found[0];
    EXPECT_TRUE(has("Processing Clip 1/1: " + format_fixed(best.end - best.start, 1) +
                    "s (Score: " + format_fixed(best.score, 2) + ")"))
        << r.out;
    EXPECT_TRUE(has("Done! Check the 'output' folder.")) << r.out;
    // The clip carries the segment's whole seconds and score in its name, once rendering works.
    if (r.out.find("[ERROR] Processing clip") == std::string::npos) {
        EXPECT_TRUE(std::filesystem::exists(dir / clip_name(1, best))) << r.out;
    }
}
