// Progress reports: their text and time-left estimate, the stage functions that take or leave
// out a callback, the downloader's progress lines, and the driver's reports over a whole run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/downloader.h"
#include "core/pipeline.h"
#include "support/test_support.h"

using namespace zazava;

// format_clock rounds to the nearest second (59.4 gives 0:59, 59.6 gives 1:00), adds an hours
// field only from 3600 s on, and shows negative and NaN times as 0:00.
TEST(Progress, ClockAndText) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case clocks[] = {{0, "0:00"},
                           {59.4, "0:59"},
                           {59.6, "1:00"},
                           {605, "10:05"},
                           {3599, "59:59"},
                           {3600, "1:00:00"},
                           {4 * 3600 + 62, "4:01:02"},
                           {-5, "0:00"},
                           {std::nan(""), "0:00"}};
    // Streaming the seconds after the check names the failing case in the test output.
    for (const auto& c : clocks) EXPECT_EQ(format_clock(c.seconds), c.text) << c.seconds;

    // A negative time left leaves the time out, and the percentage is cut down rather than
    // rounded: 0.426 shows as 42, not 43. A clip total of zero leaves out the clip part.
    EXPECT_EQ(progress_text(Progress{"Analyzing audio", 0.426, 0, 0}, -1), "Analyzing audio 42%");
    // With clip 3 of 10 and 35 s left, the clip part and a clock-formatted time follow the
    // percentage, each after " - ".
    EXPECT_EQ(progress_text(Progress{"Rendering", 0.25, 3, 10}, 35),
              "Rendering 25% - Clip 3/10 - about 0:35 left");
    // A finished stage has no time left to show.
    EXPECT_EQ(progress_text(Progress{"Downloading", 1.0, 0, 0}, 0), "Downloading 100%");
}

// ProgressClock divides the seconds since the stage's first report by the fraction gained since
// then, and multiplies by the fraction still to go. From 0.0 at 100 s to 0.25 at 110 s is 10 s for
// 0.25, so the remaining 0.75 takes 30 s. At 120 s and 0.5, it is 20 s for 0.5, so 20 s are left.
TEST(Progress, TimeLeftFromTheTimeSpentOnTheStage) {
    ProgressClock clock;
    EXPECT_LT(clock.seconds_left(Progress{"Rendering", 0.0}, 100.0), 0);  // first report
    // Progress was made, but only 0.5 s have passed, which is too short to estimate from.
    EXPECT_LT(clock.seconds_left(Progress{"Rendering", 0.2}, 100.5), 0);  // under a second
    EXPECT_DOUBLE_EQ(clock.seconds_left(Progress{"Rendering", 0.25}, 110.0), 30.0);
    EXPECT_DOUBLE_EQ(clock.seconds_left(Progress{"Rendering", 0.5}, 120.0), 20.0);
    // A new stage starts a new estimate, from its own first report.
    EXPECT_LT(clock.seconds_left(Progress{"Downloading", 0.5}, 130.0), 0);
    // The fraction is still 0.5, as at the stage's first report, so there is no gain to divide by.
    EXPECT_LT(clock.seconds_left(Progress{"Downloading", 0.5}, 140.0), 0);  // nothing done
    // From 130 s to 150 s, the fraction goes from 0.5 to 0.75: 20 s for 0.25, so the last 0.25
    // takes another 20 s.
    EXPECT_DOUBLE_EQ(clock.seconds_left(Progress{"Downloading", 0.75}, 150.0), 20.0);
}

// report_progress clamps each fraction into [0, 1]: -0.5 becomes 0 and 1.7 becomes 1. NaN becomes
// 0 and infinity becomes 1.
TEST(Progress, ReportsAreKeptWithinZeroAndOne) {
    std::vector<double> seen;
    const ProgressCallback record = [&](const Progress& p) { seen.push_back(p.fraction); };
    for (double f : {-0.5, 0.3, 1.7, std::nan(""), std::numeric_limits<double>::infinity()})
        report_progress(record, Progress{"x", f});
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.3, 1.0, 0.0, 1.0}));
    // An empty callback must not be called; the line passes if it does not throw or crash.
    report_progress(ProgressCallback{}, Progress{"x", 0.5});  // nobody listens: nothing happens
}

// StageFunction takes a lambda with or without a trailing callback, and either kind can be called
// with or without one.
TEST(Progress, StageFunctionsWithOrWithoutTheCallback) {
    StageFunction<int(int)> with = [](int x, const ProgressCallback& p) {
        report_progress(p, Progress{"s", 0.5});
        return x + 1;
    };
    StageFunction<int(int)> without = [](int x) { return x * 2; };
    int reports = 0;
    const ProgressCallback count = [&](const Progress&) { ++reports; };
    EXPECT_EQ(with(1, count), 2);
    // Called with no callback, the stage reports into an empty one, so `reports` is still 1 from
    // the call above.
    EXPECT_EQ(with(1), 2);  // the callback may be left out
    // A stage written without the callback ignores the one it is given.
    EXPECT_EQ(without(3, count), 6);
    EXPECT_EQ(reports, 1);
    // A default-constructed StageFunction tests false, like an empty std::function.
    EXPECT_FALSE(StageFunction<void()>{});
    EXPECT_TRUE(without);
}

// download_fraction reads the percentage of a "[download]" line as a fraction. Lines without a
// percent sign, and lines with another tag, give an empty optional.
TEST(Progress, DownloaderProgressLines) {
    struct Case {
        const char* line;
        double fraction;  // negative: not a progress line
    };
    const Case cases[] = {
        {"[download]  42.3% of ~  1.00GiB at    2.00MiB/s ETA 05:00", 0.423},
        {"[download] 100% of   12.00MiB in 00:00:03", 1.0},
        {"[download]   0.0% of 1.00KiB", 0.0},
        {"[download] Destination: downloads/123.mp4", -1},
        {"[download] downloads/123.mp4 has already been downloaded", -1},
        {"[info] 42.0% of something", -1},
        {"[download] 12.5", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        auto f = download_fraction(c.line);
        if (c.fraction < 0) {
            // Streaming the line names the case that failed.
            EXPECT_FALSE(f) << c.line;
        } else {
            ASSERT_TRUE(f) << c.line;
            EXPECT_NEAR(*f, c.fraction, 1e-9) << c.line;
        }
    }
}

// The driver names each stage's reports and turns each clip's own fraction into a share of
// the whole rendering, with the clip's number; the bar never goes back within a stage.
TEST(Progress, TheDriverReportsEveryStage) {
    // The run works inside a fresh temporary directory. There, video.mp4 exists under the name the
    // fake download returns.
    test_support::TempDir dir;
    test_support::ScopedChdir cd{dir.path()};
    test_support::write_file(dir / "video.mp4", "not really a video");

    Stages stages;
    // The fakes report with an empty label; the driver gives each stage its own name
    // ("Downloading", "Analyzing audio", "Rendering").
    stages.download_video = [](const std::string&, const Config&, const ProgressCallback& p) {
        for (double f : {0.1, 0.6, 1.0}) report_progress(p, Progress{"", f});
        return std::make_pair(std::string("video.mp4"), std::optional<std::string>());
    };
    stages.analyze_chat = [](const std::string&, const Json&) { return ChatSegments{}; };
    stages.find_loud_segments = [](const std::string&, double, double, double, double,
                                   const ChatSegments&, const std::optional<SmartConfig>&,
                                   const ProgressCallback& p) {
        for (double f : {0.0, 0.5, 1.0}) report_progress(p, Progress{"", f});
        // Two segments make two clips, so the rendering reports count Clip 1/2 and Clip 2/2.
        return Segments{{1, 12, 1}, {20, 31, 2}};
    };
    stages.process_clip = [](const std::string&, double, double, const std::string&, const Json&,
                             const ProgressCallback& p) {
        // The driver turns clip i's fraction f into (i + f) / 2. Clip 2 at 0.5 gives (1 + 0.5) / 2
        // = 75%. The driver adds its own report at the start and end of each clip, which gives the
        // repeated 50% and 100% lines below.
        for (double f : {0.5, 1.0}) report_progress(p, Progress{"", f});
    };

    std::vector<Progress> seen;
    Config config;
    run_pipeline(
        "http://example.test/v", config, [](const std::string&) {}, nullptr, stages, nullptr,
        [&](const Progress& p) { seen.push_back(p); });

    std::vector<std::string> texts;
    // Passing -1 for the time left keeps the time out of each line, so only the fractions and clip
    // numbers are compared.
    for (const auto& p : seen) texts.push_back(progress_text(p, -1));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Downloading 10%",
                         "Downloading 60%",
                         "Downloading 100%",
                         "Analyzing audio 0%",
                         "Analyzing audio 50%",
                         "Analyzing audio 100%",
                         "Rendering 0% - Clip 1/2",
                         "Rendering 25% - Clip 1/2",
                         "Rendering 50% - Clip 1/2",
                         "Rendering 50% - Clip 1/2",
                         "Rendering 50% - Clip 2/2",
                         "Rendering 75% - Clip 2/2",
                         "Rendering 100% - Clip 2/2",
                         "Rendering 100% - Clip 2/2",
                     }));

    // Fakes written without the callback still run, and report nothing of their own.
    Stages quiet = stages;
    // This process_clip takes no callback. The driver's own rendering reports must still reach the
    // last clip at 100%.
    quiet.process_clip = [](const std::string&, double, double, const std::string&, const Json&) {};
    seen.clear();
    run_pipeline(
        "video.mp4", config, [](const std::string&) {}, nullptr, quiet, nullptr,
        [&](const Progress& p) { seen.push_back(p); });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(progress_text(seen.back(), -1), "Rendering 100% - Clip 2/2");
}
