// The decision logic of both detectors on profiles typed in as numbers, and the voice-band
// measurement on synthetic signals: no media files involved.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "core/analyzer.h"
#include "support/test_support.h"

using namespace zazava;

namespace {

struct Profile {
    std::vector<double> timestamps;
    std::vector<double> energies;
};

// `count` chunks stamped i x 0.5, every energy `base`.
Profile flat(std::size_t count, double base = 1.0) {
    Profile p;
    for (std::size_t i = 0; i < count; ++i) {
        p.timestamps.push_back(0.5 * static_cast<double>(i));
        p.energies.push_back(base);
    }
    return p;
}

// The worked example: 120 s, energy 1 except chunks 100..105 = 2, 3, 6, 6, 3, 2.
Profile worked_example() {
    Profile p = flat(240);
    const double burst[] = {2, 3, 6, 6, 3, 2};
    for (int i = 0; i < 6; ++i) p.energies[100 + i] = burst[i];
    return p;
}

struct Outcome {
    Segments segments;
    std::vector<std::string> lines;
};

Outcome select(const Profile& p, double duration, const SmartConfig& config = {}) {
    std::ostringstream out;
    Outcome r;
    r.segments = select_voice_segments(p.timestamps, p.energies, duration, config, out);
    r.lines = test_support::lines_of(out.str());
    return r;
}

void expect_segment(const Segment& s, double start, double end, double score,
                    double score_tol = 5e-4) {
    EXPECT_DOUBLE_EQ(s.start, start);
    EXPECT_DOUBLE_EQ(s.end, end);
    EXPECT_NEAR(s.score, score, score_tol);
}

}  // namespace

// ---- Background and scores ----

TEST(VoiceBackground, WorkedExampleScores) {
    Profile p = worked_example();
    auto rolling = rolling_background(p.energies);
    auto scores = background_scores(p.energies, rolling);
    const double expected[] = {1.765, 2.647, 5.294, 5.294, 2.647, 1.765};
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(rolling[100 + i], 136.0 / 120.0, 1e-12);
        EXPECT_NEAR(scores[100 + i], expected[i], 1e-3) << "chunk " << 100 + i;
    }
    EXPECT_DOUBLE_EQ(rolling[0], 0.5);
    EXPECT_DOUBLE_EQ(scores[0], 2.0);
    EXPECT_NEAR(scores[239], 120.0 / 61.0, 1e-12);
    for (std::size_t i = 1; i < 239; ++i) {
        if (i >= 100 && i <= 105) continue;
        EXPECT_LE(scores[i], 2.0) << "position " << i;
    }
}

TEST(VoiceBackground, FlatProfilesAndTheFixedDivisor) {
    // 120 positions or more: 2 at the first, 1 in the middle, 120/61 at the last.
    for (std::size_t m : {120u, 121u, 240u, 1000u}) {
        Profile p = flat(m, 3.0);
        auto scores = background_scores(p.energies, rolling_background(p.energies));
        EXPECT_DOUBLE_EQ(scores.front(), 2.0) << m;
        EXPECT_NEAR(scores.back(), 120.0 / 61.0, 1e-12) << m;
        for (std::size_t i = 60; i + 60 <= m; ++i) EXPECT_DOUBLE_EQ(scores[i], 1.0) << m;
    }
    // 30 s: every window holds all 60 chunks, so every background is half the energy.
    Profile half = flat(60, 0.7);
    for (double s : background_scores(half.energies, rolling_background(half.energies)))
        EXPECT_NEAR(s, 2.0, 1e-12);
    // One chunk: energy / 120 is raised by the floor to 0.02 x energy.
    Profile one = flat(1, 5.0);
    auto rolling = rolling_background(one.energies);
    EXPECT_DOUBLE_EQ(rolling[0], 0.1);
    EXPECT_NEAR(background_scores(one.energies, rolling)[0], 50.0, 1e-12);
}

TEST(VoiceBackground, SilentProfileHasNoScore) {
    Profile p = flat(10, 0.0);
    auto scores = background_scores(p.energies, rolling_background(p.energies));
    for (double s : scores) EXPECT_TRUE(std::isnan(s));
}

// ---- Windows ----

struct WindowCase {
    const char* name;
    double t;
    double duration;
    double pre_roll, post_roll, min_duration, max_duration;
    bool placed;
    double start, end;
};

class VoiceWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(VoiceWindow, Placement) {
    const WindowCase& c = GetParam();
    SmartConfig cfg;
    cfg.pre_roll = c.pre_roll;
    cfg.post_roll = c.post_roll;
    cfg.min_duration = c.min_duration;
    cfg.max_duration = c.max_duration;
    auto w = place_voice_window(c.t, c.duration, cfg);
    ASSERT_EQ(w.has_value(), c.placed);
    if (w) {
        EXPECT_DOUBLE_EQ(w->start, c.start);
        EXPECT_DOUBLE_EQ(w->end, c.end);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, VoiceWindow,
    ::testing::Values(
        WindowCase{"plain", 30.0, 100.0, 10, 5, 10, 60, true, 20.0, 35.0},
        WindowCase{"pinned_to_start", 3.0, 100.0, 10, 5, 10, 60, true, 0.0, 10.0},
        WindowCase{"pinned_to_end", 99.0, 100.0, 10, 5, 20, 60, true, 80.0, 100.0},
        WindowCase{"widened_both_sides", 50.0, 100.0, 2, 2, 10, 60, true, 45.0, 55.0},
        WindowCase{"shrunk", 100.0, 600.0, 50, 30, 10, 60, true, 62.5, 122.5},
        WindowCase{"track_too_short", 4.0, 8.0, 10, 5, 10, 60, false, 0, 0},
        WindowCase{"exactly_min_duration", 50.0, 100.0, 5, 5, 10, 60, true, 45.0, 55.0},
        WindowCase{"zero_rolls_no_shrink", 50.0, 100.0, 0, 0, 10, 60, true, 45.0, 55.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Merge ----

TEST(VoiceMerge, TouchingStayApartOverlappingFold) {
    Segments touching = merge_candidates({{20.0, 35.0, 3.0}, {35.0, 50.0, 4.0}}, 60.0);
    ASSERT_EQ(touching.size(), 2u);
    EXPECT_EQ(touching[0], (Segment{20.0, 35.0, 3.0}));
    EXPECT_EQ(touching[1], (Segment{35.0, 50.0, 4.0}));

    Segments folded = merge_candidates({{34.5, 49.5, 4.0}, {20.0, 35.0, 3.0}}, 60.0);
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded[0], (Segment{20.0, 49.5, 4.0}));

    // A grown segment is cut to max_duration from its start; a contained one changes nothing
    // but the score.
    Segments capped =
        merge_candidates({{0.0, 15.0, 1.0}, {10.0, 25.0, 2.0}, {12.0, 14.0, 9.0}}, 20.0);
    ASSERT_EQ(capped.size(), 1u);
    EXPECT_EQ(capped[0], (Segment{0.0, 20.0, 9.0}));

    // Equal starts keep their order (stable): the first becomes current.
    Segments equal = merge_candidates({{5.0, 15.0, 1.0}, {5.0, 25.0, 2.0}, {1.0, 3.0, 0.5}}, 60.0);
    ASSERT_EQ(equal.size(), 2u);
    EXPECT_EQ(equal[0], (Segment{1.0, 3.0, 0.5}));
    EXPECT_EQ(equal[1], (Segment{5.0, 25.0, 2.0}));

    EXPECT_TRUE(merge_candidates({}, 60.0).empty());
}

// ---- Passes on the worked example ----

TEST(VoiceDetector, WorkedExampleOneBurst) {
    Outcome r = select(worked_example(), 120.0);
    ASSERT_EQ(r.segments.size(), 1u);
    expect_segment(r.segments[0], 41.0, 56.0, 6.0 / (136.0 / 120.0));
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"  - Iteration 1: Detection with multiplier 2.50...",
                                        "    > Found 1 segments (Goal: 1)"}));
}

TEST(VoiceDetector, WorkedExampleTwoBurstsMerge) {
    Profile p = worked_example();
    for (int i = 116; i <= 118; ++i) p.energies[i] = 4.0;
    auto rolling = rolling_background(p.energies);
    auto scores = background_scores(p.energies, rolling);

    // Two candidates, (41, 56) and (48, 63), merged.
    Segments pass = detect_voice_pass(p.timestamps, p.energies, rolling, scores, 2.5, {}, 120.0);
    ASSERT_EQ(pass.size(), 1u);
    expect_segment(pass[0], 41.0, 63.0, 4.966);

    SmartConfig capped;
    capped.max_duration = 20.0;
    Outcome r = select(p, 120.0, capped);
    ASSERT_EQ(r.segments.size(), 1u);
    expect_segment(r.segments[0], 41.0, 61.0, 4.966);
}

TEST(VoiceDetector, LoneClickFailsTheBackgroundTest) {
    Profile p = flat(240);
    p.energies[100] = 4.0;
    auto rolling = rolling_background(p.energies);
    auto scores = background_scores(p.energies, rolling);
    EXPECT_NEAR(scores[100], 4.0 / 1.025, 1e-12);
    EXPECT_TRUE(
        detect_voice_pass(p.timestamps, p.energies, rolling, scores, 2.5, {}, 120.0).empty());

    // The whole search: nothing at 2.50 or 2.00; at 1.60 the thin edges of the background
    // (positions 0..14 and 226..239) become runs of their own.
    Outcome r = select(p, 120.0);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"  - Iteration 1: Detection with multiplier 2.50...",
                                        "    > Found 0 segments (Goal: 1)",
                                        "  - Iteration 2: Detection with multiplier 2.00...",
                                        "    > Found 0 segments (Goal: 1)",
                                        "  - Iteration 3: Detection with multiplier 1.60...",
                                        "    > Found 2 segments (Goal: 1)"}));
    ASSERT_EQ(r.segments.size(), 2u);
    expect_segment(r.segments[0], 0.0, 10.0, 2.0);
    expect_segment(r.segments[1], 103.0, 118.0, 120.0 / 74.0);
}

TEST(VoiceDetector, PeakIsFirstOfEqualEnergiesAndScoreIsThePeaks) {
    // A run of equal energies: the peak is its first position, whatever the scores say.
    Profile p = flat(400);
    for (int i = 200; i < 206; ++i) p.energies[i] = 5.0;
    auto rolling = rolling_background(p.energies);
    auto scores = background_scores(p.energies, rolling);
    Segments s = detect_voice_pass(p.timestamps, p.energies, rolling, scores, 2.5, {}, 200.0);
    ASSERT_EQ(s.size(), 1u);
    expect_segment(s[0], 90.0, 105.0, scores[200], 1e-12);

    // Largest energy later in the run, with a lower score than the position before it (a
    // third burst at 260 lies in the background window of 201 but not of 200).
    Profile q = flat(400);
    q.energies[200] = 20.0;
    q.energies[201] = 21.0;
    q.energies[260] = 30.0;
    auto rq = rolling_background(q.energies);
    auto sq = background_scores(q.energies, rq);
    Segments t = detect_voice_pass(q.timestamps, q.energies, rq, sq, 2.5, {}, 200.0);
    ASSERT_EQ(t.size(), 2u);
    ASSERT_GT(sq[200], sq[201]);
    EXPECT_DOUBLE_EQ(t[0].start, 90.5);
    EXPECT_DOUBLE_EQ(t[0].score, sq[201]);
}

TEST(VoiceDetector, StampsKeepChunkNumbersAcrossEmptyChunks) {
    // Chunk 10 had no frames: the profile skips it, later chunks keep their stamps, and the
    // background counts positions (so the burst's window still holds 114 ones and the burst).
    Profile full = worked_example();
    Profile p;
    for (std::size_t i = 0; i < full.energies.size(); ++i) {
        if (i == 10) continue;
        p.timestamps.push_back(full.timestamps[i]);
        p.energies.push_back(full.energies[i]);
    }
    Outcome r = select(p, 120.0);
    ASSERT_EQ(r.segments.size(), 1u);
    expect_segment(r.segments[0], 41.0, 56.0, 6.0 / (136.0 / 120.0));
}

TEST(VoiceDetector, EdgeProfiles) {
    // A single chunk scores 50 but cannot make a 10 s segment.
    Outcome one = select(flat(1, 2.0), 0.5);
    EXPECT_TRUE(one.segments.empty());
    EXPECT_EQ(one.lines.size(), 7u);  // three passes and the floor line

    // A track of 8 s yields nothing: no window reaches min_duration.
    Profile short_track = flat(16);
    short_track.energies[8] = 50.0;
    EXPECT_TRUE(select(short_track, 8.0).segments.empty());

    // Empty profile: nothing printed.
    Outcome empty = select(Profile{}, 0.0);
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_TRUE(empty.lines.empty());
}

TEST(VoiceDetector, SilentTrackRunsThreePassesThenFloor) {
    Outcome r = select(flat(300, 0.0), 150.0);
    EXPECT_TRUE(r.segments.empty());
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{
                  "  - Iteration 1: Detection with multiplier 2.50...",
                  "    > Found 0 segments (Goal: 1)",
                  "  - Iteration 2: Detection with multiplier 2.00...",
                  "    > Found 0 segments (Goal: 1)",
                  "  - Iteration 3: Detection with multiplier 1.60...",
                  "    > Found 0 segments (Goal: 1)",
                  "    > Multiplier reached floor (1.6). Stopping to avoid low quality."}));
}

TEST(VoiceDetector, MinShortsZeroOrLessStopsAfterFirstPass) {
    for (std::int64_t goal : {0, -3}) {
        SmartConfig cfg;
        cfg.min_shorts = goal;
        Outcome r = select(flat(300, 0.0), 150.0, cfg);
        EXPECT_EQ(r.lines, (std::vector<std::string>{
                               "  - Iteration 1: Detection with multiplier 2.50...",
                               "    > Found 0 segments (Goal: " + std::to_string(goal) + ")"}));
    }
}

TEST(VoiceDetector, ResultIsTheLastPassNotAUnion) {
    // Goal 4 is never reached: passes 1 and 2 find the burst, pass 3 also the thin edges of the
    // background; the list of pass 3 comes back, short of the goal.
    SmartConfig cfg;
    cfg.min_shorts = 4;
    Outcome r = select(worked_example(), 120.0, cfg);
    ASSERT_EQ(r.lines.size(), 7u);
    EXPECT_EQ(r.lines[1], "    > Found 1 segments (Goal: 4)");
    EXPECT_EQ(r.lines[5], "    > Found 3 segments (Goal: 4)");
    ASSERT_EQ(r.segments.size(), 3u);
    expect_segment(r.segments[0], 0.0, 10.0, 2.0);
    expect_segment(r.segments[1], 41.0, 56.0, 6.0 / (136.0 / 120.0));
    EXPECT_DOUBLE_EQ(r.segments[2].start, 103.0);
}

// ---- The pass schedule ----

struct ScheduleCase {
    double multiplier;
    std::vector<std::string> printed;
    bool floor_line;
};

class PassSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(PassSchedule, NeverReachingTheGoal) {
    const ScheduleCase& c = GetParam();
    SmartConfig cfg;
    cfg.audio_multiplier = c.multiplier;
    Outcome r = select(flat(300, 0.0), 150.0, cfg);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.printed.size(); ++i) {
        expected.push_back("  - Iteration " + std::to_string(i + 1) +
                           ": Detection with multiplier " + c.printed[i] + "...");
        expected.push_back("    > Found 0 segments (Goal: 1)");
    }
    if (c.floor_line)
        expected.push_back("    > Multiplier reached floor (1.6). Stopping to avoid low quality.");
    EXPECT_EQ(r.lines, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassSchedule,
    ::testing::Values(ScheduleCase{2.5, {"2.50", "2.00", "1.60"}, true},
                      ScheduleCase{3.0, {"3.00", "2.40", "1.92"}, true},
                      ScheduleCase{4.0, {"4.00", "3.20", "2.56", "2.05", "1.64"}, true},
                      ScheduleCase{5.0, {"5.00", "4.00", "3.20", "2.56", "2.05"}, false},
                      ScheduleCase{2.0, {"2.00", "1.60"}, true}, ScheduleCase{1.99, {"1.99"}, true},
                      ScheduleCase{1.6, {"1.60"}, true}, ScheduleCase{0.5, {"0.50"}, true},
                      ScheduleCase{3.125, {"3.12", "2.50", "2.00", "1.60"}, true},
                      ScheduleCase{3.90625, {"3.91", "3.12", "2.50", "2.00", "1.60"}, true},
                      ScheduleCase{4.8828125, {"4.88", "3.91", "3.12", "2.50", "2.00"}, false}));

// ---- Loudness detector ----

namespace {

// A track of `duration` s with every chunk at 0.01 except `loud` chunk ranges (inclusive).
struct LoudCase {
    const char* name;
    double duration;
    std::vector<std::pair<int, int>> loud;
    double level;
    double padding;
    Segments expected;
};

Segments run_loud(const LoudCase& c, double threshold = 0.05) {
    std::vector<double> t, rms;
    const int chunks = static_cast<int>(c.duration * 2);
    for (int i = 0; i < chunks; ++i) {
        t.push_back(0.5 * i);
        double level = 0.01;
        for (auto [a, z] : c.loud)
            if (i >= a && i <= z) level = (i == a + 1) ? c.level : 0.1;
        rms.push_back(level);
    }
    return select_loud_segments(t, rms, c.duration, threshold, 10.0, 60.0, c.padding);
}

}  // namespace

class LoudSegments : public ::testing::TestWithParam<LoudCase> {};

TEST_P(LoudSegments, Examples) {
    EXPECT_EQ(run_loud(GetParam()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, LoudSegments,
    ::testing::Values(
        LoudCase{"lengthened_at_end", 100, {{20, 23}}, 0.2, 2.0, {{8.0, 18.0, 0.2}}},
        LoudCase{"overlapping_kept",
                 100,
                 {{20, 23}, {28, 31}},
                 0.2,
                 2.0,
                 {{8.0, 18.0, 0.2}, {12.0, 22.0, 0.2}}},
        LoudCase{"short_at_track_end", 100, {{190, 199}}, 0.3, 2.0, {{93.0, 100.0, 0.3}}},
        LoudCase{"clamped_at_zero", 100, {{0, 3}}, 0.3, 2.0, {{0.0, 10.0, 0.3}}},
        LoudCase{"cut_to_max", 300, {{100, 259}}, 0.3, 2.0, {{48.0, 108.0, 0.3}}},
        LoudCase{"two_chunks_too_short", 100, {{20, 21}}, 0.3, 2.0, {}},
        LoudCase{"three_chunks_enough", 100, {{20, 22}}, 0.3, 2.0, {{8.0, 18.0, 0.3}}},
        LoudCase{"no_padding", 100, {{20, 59}}, 0.3, 0.0, {{10.0, 29.5, 0.3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoudSegmentsEdge, LevelEqualToThresholdIsNotLoud) {
    std::vector<double> t = {0.0, 0.5, 1.0, 1.5}, rms = {0.05, 0.05, 0.05, 0.05};
    EXPECT_TRUE(select_loud_segments(t, rms, 2.0, 0.05, 10, 60, 2).empty());
    rms = {0.0500001, 0.0500001, 0.0500001, 0.0};
    EXPECT_EQ(select_loud_segments(t, rms, 2.0, 0.05, 10, 60, 2).size(), 1u);
    EXPECT_TRUE(select_loud_segments({}, {}, 0.0, 0.05, 10, 60, 2).empty());
}

TEST(LoudSegmentsEdge, RunLengthCountsStampsNotPositions) {
    // Three loud positions whose stamps span 1.5 s because an empty chunk was skipped, and two
    // positions 1.0 s apart: both pass the one-second test.
    std::vector<double> t = {0.0, 0.5, 1.5, 10.0, 11.0}, rms = {0.2, 0.3, 0.2, 0.0, 0.0};
    Segments s = select_loud_segments(t, rms, 20.0, 0.05, 10, 60, 2);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], (Segment{0.0, 10.0, 0.3}));
    std::vector<double> t2 = {0.0, 1.0}, rms2 = {0.2, 0.2};
    EXPECT_EQ(select_loud_segments(t2, rms2, 20.0, 0.05, 10, 60, 2).size(), 1u);
}

// ---- Voice-band measurement ----

namespace {

std::vector<double> sine(std::size_t n, double cycles, double amplitude) {
    std::vector<double> x(n);
    for (std::size_t t = 0; t < n; ++t)
        x[t] = amplitude * std::sin(2.0 * std::numbers::pi * cycles * static_cast<double>(t) /
                                    static_cast<double>(n));
    return x;
}

}  // namespace

TEST(VoiceBandMeter, SineOnAnExactBinAndTheBandEnds) {
    // 48 kHz, 24000 frames: bin k is 2k Hz, the voice bins are 150..1700 (1551 of them), and a
    // sine of amplitude A on bin k has |X_k| = A n / 2 and nothing elsewhere.
    VoiceBandMeter meter(48000);
    const std::size_t n = 24000;
    const double in_band = 0.5 * n / 2.0 / 1551.0;
    struct Case {
        double hz;
        double expected;
    } cases[] = {{1000, in_band}, {300, in_band}, {3400, in_band},
                 {298, 0.0},      {3402, 0.0},    {100, 0.0}};
    for (const Case& c : cases) {
        auto x = sine(n, c.hz / 2.0, 0.5);
        EXPECT_NEAR(meter.energy(x.data(), n), c.expected, 1e-9) << c.hz << " Hz";
    }
    EXPECT_EQ(meter.plans_made(), 1u);  // one plan, reused
}

TEST(VoiceBandMeter, MonoMixAndShortChunks) {
    VoiceBandMeter meter(48000);
    const std::size_t n = 24000;
    auto left = sine(n, 500, 0.5), right = sine(n, 500, 0.25);
    AudioChunk chunk;
    chunk.frames = n;
    chunk.channels = 2;
    for (std::size_t f = 0; f < n; ++f) {
        chunk.samples.push_back(left[f]);
        chunk.samples.push_back(right[f]);
    }
    EXPECT_NEAR(meter.energy(chunk), 0.375 * n / 2.0 / 1551.0, 1e-9);
    // RMS over both channels alike: sqrt((0.5^2 / 2 + 0.25^2 / 2) / 2).
    EXPECT_NEAR(chunk_rms(chunk), std::sqrt((0.125 + 0.03125) / 2.0), 1e-9);

    // Too short for any bin to fall in the band: 10 frames at 48 kHz have 4800 Hz bins.
    std::vector<double> ten(10, 0.3);
    EXPECT_EQ(meter.energy(ten.data(), ten.size()), 0.0);
    EXPECT_EQ(meter.energy(nullptr, 0), 0.0);
    EXPECT_EQ(chunk_rms(AudioChunk{}), 0.0);
}
