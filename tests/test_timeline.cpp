// The picture of what a run found: colours at known places from typed-in profiles, odd
// profiles that must still give a picture, the time axis, and what the driver hands to it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

#include "core/analyzer.h"
#include "core/chat_analyzer.h"
#include "core/pipeline.h"
#include "core/timeline.h"
#include "support/test_support.h"

using namespace zazava;
using test_support::TempDir;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint32_t rgb_at(const TimelineImage& img, int x, int y) {
    std::uint32_t px;
    std::memcpy(&px, img.pixels.data() + static_cast<std::size_t>(y) * img.stride + x * 4, 4);
    return px & 0xffffff;
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        const int ca = static_cast<int>((a >> shift) & 0xff);
        const int cb = static_cast<int>((b >> shift) & 0xff);
        if (std::abs(ca - cb) > tolerance) return false;
    }
    return true;
}

// The topmost row of column x whose pixel is within `tolerance` of `colour`, or -1.
int top_row(const TimelineImage& img, int x, std::uint32_t colour, int tolerance = 2) {
    for (int y = 0; y < img.height; ++y)
        if (near(rgb_at(img, x, y), colour, tolerance)) return y;
    return -1;
}

// The first and last column of `row` that hold `colour`.
std::pair<int, int> columns_with(const TimelineImage& img, int row, std::uint32_t colour) {
    int first = -1, last = -1;
    for (int x = 0; x < img.width; ++x) {
        if (!near(rgb_at(img, x, row), colour, 2)) continue;
        if (first < 0) first = x;
        last = x;
    }
    return {first, last};
}

// `count` half-second chunks of `value`.
Timeline flat_profile(std::size_t count, double value) {
    Timeline t;
    t.duration_s = static_cast<double>(count) * 0.5;
    t.profile_label = "Voice-band energy";
    for (std::size_t i = 0; i < count; ++i) {
        t.times_s.push_back(static_cast<double>(i) * 0.5);
        t.values.push_back(value);
    }
    return t;
}

TEST(TimelinePicture, KeptDroppedAndThresholdAreWhereTheyBelong) {
    // 100 s, a low flat profile under a constant threshold; one kept and one dropped segment.
    Timeline t = flat_profile(200, 0.2);
    t.threshold = {1.0};
    t.threshold_label = "Audio Threshold 1";
    t.segments = {{20.0, 30.0, 0.9, true}, {60.0, 70.0, 0.5, false}};
    const int w = 1000, h = 250;
    const TimelineImage img = render_timeline(t, w, h);
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    const TimelineColours& c = kTimelineColours;

    // Each segment's solid bar covers its share of the width, and only that.
    const int kept_row = top_row(img, w / 4, c.kept);
    ASSERT_GE(kept_row, 0);
    auto [kept_first, kept_last] = columns_with(img, kept_row, c.kept);
    EXPECT_NEAR(kept_first, 0.20 * w, 0.02 * w);
    EXPECT_NEAR(kept_last, 0.30 * w, 0.02 * w);
    auto [dropped_first, dropped_last] = columns_with(img, kept_row, c.dropped);
    EXPECT_NEAR(dropped_first, 0.60 * w, 0.02 * w);
    EXPECT_NEAR(dropped_last, 0.70 * w, 0.02 * w);

    // Between them, the threshold line stands above the profile, and neither span shows.
    const int gap = static_cast<int>(0.45 * w);
    EXPECT_EQ(top_row(img, gap, c.kept), -1);
    EXPECT_EQ(top_row(img, gap, c.dropped), -1);
    const int line = top_row(img, gap, c.threshold);
    const int profile = top_row(img, gap, c.profile, 60);
    ASSERT_GE(line, 0);
    ASSERT_GE(profile, 0);
    EXPECT_LT(line, profile);
}

TEST(TimelinePicture, AShortSpikeStaysVisibleInAFourHourProfile) {
    // 28800 chunks on 1000 pixels: one chunk at two hours rises above the threshold.
    Timeline t = flat_profile(28800, 1.0);
    t.values[14400] = 10.0;
    t.threshold.assign(28800, 2.0);
    const int w = 1000;
    const TimelineImage img = render_timeline(t, w, 250);
    const TimelineColours& c = kTimelineColours;
    int spike_top = img.height;
    for (int x = w / 2 - 3; x <= w / 2 + 3; ++x) {
        const int row = top_row(img, x, c.profile, 60);
        if (row >= 0) spike_top = std::min(spike_top, row);
    }
    const int flat_top = top_row(img, w / 4, c.profile, 60);
    const int line = top_row(img, w / 4, c.threshold);
    ASSERT_GE(flat_top, 0);
    ASSERT_GE(line, 0);
    EXPECT_LT(spike_top, line);
    EXPECT_GT(flat_top, line);
}

TEST(TimelinePicture, OddProfilesStillGiveAPicture) {
    Timeline one = flat_profile(1, 0.3);
    one.duration_s = 0.4;

    Timeline none;  // a track that could not be read: no profile, no segment

    Timeline nan = flat_profile(40, kNaN);
    nan.values[3] = 0.5;
    nan.threshold = {kNaN};
    nan.segments = {{kNaN, 5.0, 1.0, true}, {2.0, 6.0, kNaN, true}, {8.0, kNaN, 2.0, false}};
    nan.duration_s = kNaN;

    Timeline wild = flat_profile(20, 1.0);
    wild.values[4] = std::numeric_limits<double>::infinity();
    wild.values[5] = -3.0;
    wild.segments = {{-50.0, 1e300, 1e300, true}, {9.0, 2.0, 0.0, false}};
    wild.chat_bin_s = 5.0;
    wild.chat_counts = {{0.0, 3}, {5.0, 40}, {1e12, 2}};

    Timeline four_hours = flat_profile(28800, 0.1);
    four_hours.chat_bin_s = 5.0;
    for (int bin = 0; bin < 2880; ++bin) four_hours.chat_counts.emplace_back(bin * 5.0, bin % 7);
    for (int i = 0; i < 200; ++i)
        four_hours.segments.push_back({i * 70.0, i * 70.0 + 30.0, 1.0 + i % 5, i % 3 == 0});

    const struct {
        const char* name;
        const Timeline& timeline;
    } cases[] = {{"one chunk", one},
                 {"nothing at all", none},
                 {"NaN everywhere", nan},
                 {"out of range", wild},
                 {"four hours", four_hours}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "highlights.png").string();
        render_timeline_png(c.timeline, path, 800, 200);
        const std::string png = test_support::read_file(path);
        ASSERT_GT(png.size(), 8u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        // The window's small size draws as well.
        const TimelineImage small = render_timeline(c.timeline, 120, 40);
        EXPECT_EQ(small.pixels.size(), static_cast<std::size_t>(small.stride) * 40);
    }
    EXPECT_THROW(render_timeline(one, 0, 100), std::runtime_error);
}

TEST(TimelineAxis, TicksAreRoundAndReadableFromSecondsToHours) {
    const struct {
        double duration_s, pixels, expected;
    } cases[] = {
        {10.0, 1000, 1},          // 100 px a second
        {60.0, 1000, 5},          // 83 px for 5 s
        {600.0, 1000, 60},        // ten minutes
        {4 * 3600.0, 1584, 900},  // four hours: a tick every quarter hour
        {4 * 3600.0, 300, 3600}, {0.0, 1000, 1}, {kNaN, 1000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration_s);
        EXPECT_EQ(timeline_tick_step(c.duration_s, c.pixels, 70), c.expected);
    }
    EXPECT_GE(timeline_tick_step(1e7, 1000, 70) / 1e7 * 1000, 70);

    EXPECT_EQ(timeline_clock(0), "0:00:00");
    EXPECT_EQ(timeline_clock(59.99), "0:00:59");
    EXPECT_EQ(timeline_clock(3661.5), "1:01:01");
    EXPECT_EQ(timeline_clock(4 * 3600), "4:00:00");
    EXPECT_EQ(timeline_clock(-5), "0:00:00");
    EXPECT_EQ(timeline_clock(kNaN), "0:00:00");
}

TEST(TimelineData, TheDetectorsLineAndTheKeptSegments) {
    AnalysisTrace voice;
    voice.voice_band = true;
    voice.duration_s = 2.0;
    voice.timestamps = {0.0, 0.5, 1.0};
    voice.values = {1.0, 4.0, 1.0};
    voice.background = {0.5, 1.0, 0.5};
    voice.multiplier = 2.0;
    // Two equal segments, one of them kept; a NaN score kept as well.
    const Segments found = {{1, 2, 3}, {1, 2, 3}, {5, 6, kNaN}, {7, 8, 1}};
    const Segments kept = {{1, 2, 3}, {5, 6, kNaN}};
    SmartConfig smart;
    Timeline t = make_timeline(voice, nullptr, found, kept, smart);
    EXPECT_EQ(t.threshold, (std::vector<double>{1.0, 2.0, 1.0}));
    EXPECT_EQ(t.threshold_label, "Background x 2.00");
    EXPECT_EQ(t.values, voice.values);
    ASSERT_EQ(t.segments.size(), 4u);
    EXPECT_TRUE(t.segments[0].kept);
    EXPECT_FALSE(t.segments[1].kept);
    EXPECT_TRUE(t.segments[2].kept);
    EXPECT_FALSE(t.segments[3].kept);
    EXPECT_TRUE(t.chat_counts.empty());
    // A range changed in a review is not among those found: it shows as kept all the same.
    t = make_timeline(voice, nullptr, found, {{7.5, 9, 1}}, smart);
    ASSERT_EQ(t.segments.size(), 5u);
    EXPECT_EQ(t.segments[4].start_s, 7.5);
    EXPECT_TRUE(t.segments[4].kept);
    EXPECT_FALSE(t.segments[3].kept);

    AnalysisTrace loud;
    loud.duration_s = 2.0;
    loud.timestamps = {0.0, 0.5};
    loud.values = {0.01, 0.2};
    loud.threshold = 0.05;
    smart.smart_audio = false;
    ChatDensity chat{5.0, {{0.0, 4}, {15.0, 9}}};
    t = make_timeline(loud, &chat, {}, {}, smart);
    EXPECT_EQ(t.threshold, (std::vector<double>{0.05}));
    EXPECT_EQ(t.threshold_label, "Audio Threshold 0.05");
    EXPECT_EQ(t.chat_bin_s, 5.0);
    EXPECT_EQ(t.chat_counts, chat.counts);
}

// The pass lines and the result are the same whether the trace is asked for or not, and the
// trace holds the background and the multiplier of the pass that was returned.
TEST(TimelineData, TheVoiceBandTraceChangesNothingAndNamesThePassUsed) {
    // A flat track with a lone weak spike: no segment at 2.5 or 2.0, so the third pass runs.
    std::vector<double> stamps, energies;
    for (int i = 0; i < 240; ++i) {
        stamps.push_back(i * 0.5);
        energies.push_back(1.0);
    }
    SmartConfig config;
    config.min_shorts = 1;
    std::ostringstream plain_out, traced_out;
    const Segments plain = select_voice_segments(stamps, energies, 120.0, config, plain_out);
    AnalysisTrace trace;
    const Segments traced =
        select_voice_segments(stamps, energies, 120.0, config, traced_out, &trace);
    EXPECT_EQ(plain, traced);
    EXPECT_EQ(plain_out.str(), traced_out.str());
    EXPECT_NE(traced_out.str().find("multiplier 1.60"), std::string::npos) << traced_out.str();
    EXPECT_EQ(trace.multiplier, 2.5 * 0.8 * 0.8);
    EXPECT_EQ(trace.background, rolling_background(energies));
}

TEST(TimelineData, ChatDensityCountsTheMessagesOfEachBin) {
    TempDir dir;
    test_support::write_file(dir / "chat.json",
                             "{\"content_offset_seconds\": 1}\n"
                             "{\"content_offset_seconds\": 2}\n"
                             "{\"content_offset_seconds\": 12}\n");
    ChatDensity density;
    const ChatSegments windows = analyze_chat((dir / "chat.json").string(), 5.0, 95, &density);
    EXPECT_EQ(windows, analyze_chat((dir / "chat.json").string(), 5.0, 95));
    EXPECT_EQ(density.bin_s, 5.0);
    EXPECT_EQ(density.counts, (std::vector<std::pair<double, std::int64_t>>{{0.0, 2}, {10.0, 1}}));
}

}  // namespace
