// The pipeline driver with fake stages: log lines, selection, naming, stop checkpoints and the
// error handling of each block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>

#include "core/analyzer.h"
#include "core/interrupt.h"
#include "core/pipeline.h"
#include "support/test_support.h"

using namespace zazava;
using test_support::ScopedChdir;
using test_support::TempDir;
using test_support::write_file;
using Lines = std::vector<std::string>;

namespace {

// One recorded call of the fake process_clip stage, holding the arguments the driver passed, so
// tests can check the file name, the cut range, the source video and the facecam setting.
struct Clip {
    std::string video;
    double start, end;
    std::string out_name;
    Json facecam;
};

// Runs the driver in a fresh working directory with fake stages that record their calls.
class Driver : public ::testing::Test {
  protected:
    // dir is declared before cd, so the temporary directory exists before cd is built from its
    // path, and relative names such as "video.mp4" and "output" resolve inside it.
    TempDir dir;
    ScopedChdir cd{dir.path()};
    Config config;
    // Handed to run_pipeline only when run is called with with_stop true; stop_after sets it from
    // inside the log callback.
    StopFlag stop;
    Lines lines;
    std::function<void(const std::string&)> on_line;  // runs after a line is recorded
    // Filled by the fake process_clip in call order, so index 0 is the first clip the driver
    // rendered.
    std::vector<Clip> clips;
    // Returned unchanged by the fake detector; each test sets it before calling run.
    Segments detected;
    RunOutcome outcome;
    // Arguments the fake stages saw on their most recent call, overwritten on every run, so a test
    // reads them right after the run it cares about.
    std::optional<SmartConfig> seen_smart;
    double seen_threshold = 0, seen_min_d = 0, seen_max_d = 0, seen_padding = 0;
    std::string seen_chat_path;
    Json seen_percentile;
    // Fakes installed in SetUp; a test replaces single members to make one stage fail or record
    // more.
    Stages stages;

    void SetUp() override {
        stages.download_video = [](const std::string& url, const Config&) {
            return std::make_pair("downloads/" + std::to_string(url.size()) + ".mp4",
                                  std::optional<std::string>("downloads/x.chat.json"));
        };
        // Always returns two chat segments, which is why chat runs log "Found 2 interesting chat
        // segments.".
        stages.analyze_chat = [this](const std::string& chat_path, const Json& percentile) {
            seen_chat_path = chat_path;
            seen_percentile = percentile;
            return ChatSegments{{1, 2}, {5, 9}};
        };
        // Records the converted settings the driver passed, then returns whatever the test put in
        // detected.
        stages.find_loud_segments = [this](const std::string&, double threshold, double min_d,
                                           double max_d, double padding, const ChatSegments&,
                                           const std::optional<SmartConfig>& smart) {
            seen_threshold = threshold, seen_min_d = min_d, seen_max_d = max_d;
            seen_padding = padding;
            seen_smart = smart;
            return detected;
        };
        // Never throws, so every planned clip succeeds unless a test swaps this fake out.
        stages.process_clip = [this](const std::string& video, double start, double end,
                                     const std::string& out_name, const Json& facecam) {
            clips.push_back({video, start, end, out_name, facecam});
        };
    }

    // Each log line is stored before on_line runs, so a stop set by on_line is seen at the
    // driver's next checkpoint, after that line. With with_stop false the driver gets no flag at
    // all.
    void run(const std::string& source, bool with_stop = true) {
        run_pipeline(
            source, config,
            [this](const std::string& line) {
                lines.push_back(line);
                if (on_line) on_line(line);
            },
            with_stop ? &stop : nullptr, stages, &outcome);
    }

    // A local video with nothing beside it.
    std::string local_video(const std::string& name = "video.mp4") {
        // The content is never read by the fakes; the file only has to exist for the local-file
        // branch.
        write_file(dir / name, "not really a video");
        return name;
    }

    // rfind with position 0 is a starts-with test; the flag is set after the matching line is
    // logged, so the next checkpoint after it ends the run.
    void stop_after(const std::string& line_prefix) {
        on_line = [this, line_prefix](const std::string& line) {
            if (line.rfind(line_prefix, 0) == 0) stop.set();
        };
    }
};

// Five segments with max_shorts 2: the two best scores are 9.0 and 7.0, and the tie at 7.0 goes to
// the one listed first, 200.2. The survivors are then rendered in time order.
TEST_F(Driver, WorkedExampleOfTheSelection) {
    detected = {{10.5, 25.2, 5.0},
                {100.0, 130.9, 9.0},
                {200.2, 215.0, 7.0},
                {300.7, 330.0, 7.0},
                {400.0, 420.0, 1.0}};
    // Every other setting is left unset, so the driver runs on its defaults: no chat analysis and
    // no facecam.
    config.set("max_shorts", 2);
    std::string video = local_video();
    // No chat file sits beside video.mp4, so the log says Audio Only and skips Step 2a.
    run(video);
    EXPECT_EQ(lines, (Lines{
                         "Processing Source: video.mp4",
                         "Step 1: Checking Local File...",
                         "No local chat file found. Using Audio Only.",
                         "Video: video.mp4",
                         "Skipping Chat Analysis (Disabled or No Chat File).",
                         "Step 2b: Analyzing Audio & Fusing...",
                         "Found 5 potential highlights.",
                         "Filtering: Keeping top 2 best moments (out of 5).",
                         "Step 3: Creating 2 Shorts...",
                         "Facecam Layout: None",
                         "Processing Clip 1/2: 30.9s (Score: 9.00)",
                         "Processing Clip 2/2: 14.8s (Score: 7.00)",
                         "Done! Check the 'output' folder.",
                     }));
    // The clip lines show durations end minus start, 130.9 - 100.0 = 30.9 and 215.0 - 200.2 =
    // 14.8; the names cut those seconds to 100/130 and 200/215.
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].out_name, "output/short_1_100s_to_130s_score9.00.mp4");
    EXPECT_EQ(clips[1].out_name, "output/short_2_200s_to_215s_score7.00.mp4");
    EXPECT_EQ(clips[0].video, "video.mp4");
    EXPECT_EQ(clips[0].facecam, Json("None"));
    // The output folder is created even though the fake encoder writes nothing into it.
    EXPECT_TRUE(std::filesystem::is_directory("output"));
}

// The first run shows the defaults with nothing set; the second shows how loosely typed values are
// converted before they reach the detector.
TEST_F(Driver, PassesTheElevenConvertedValuesAndDefaults) {
    std::string video = local_video();
    run(video);
    ASSERT_TRUE(seen_smart.has_value());
    EXPECT_TRUE(seen_smart->smart_audio);
    EXPECT_EQ(seen_smart->pre_roll, 10.0);
    EXPECT_EQ(seen_smart->post_roll, 5.0);
    EXPECT_EQ(seen_smart->audio_multiplier, 2.5);
    EXPECT_EQ(seen_smart->min_shorts, 1);
    EXPECT_EQ(seen_smart->min_duration, 10.0);
    EXPECT_EQ(seen_smart->max_duration, 60.0);
    EXPECT_EQ(seen_threshold, 0.05);
    EXPECT_EQ(seen_padding, 2.0);

    config.set("smart_audio", "false");  // a non-empty text is on
    // 2.7 arrives as 2, so a fractional count is cut toward zero rather than rounded.
    config.set("min_shorts", 2.7);
    // Spaces around a numeric text are tolerated: " 3.5 " reads as 3.5.
    config.set("pre_roll", " 3.5 ");
    // A boolean converts to a number, true giving a threshold of 1.0.
    config.set("audio_threshold", true);
    // min_duration reaches the detector twice, inside the smart config and as the separate minimum
    // duration argument.
    config.set("min_duration", "12");
    // An explicit 0 is kept as 0 and is not replaced by the default of 2.0.
    config.set("padding", 0);
    run(video);
    EXPECT_TRUE(seen_smart->smart_audio);
    EXPECT_EQ(seen_smart->min_shorts, 2);
    EXPECT_EQ(seen_smart->pre_roll, 3.5);
    EXPECT_EQ(seen_smart->min_duration, 12.0);
    EXPECT_EQ(seen_min_d, 12.0);
    EXPECT_EQ(seen_threshold, 1.0);
    EXPECT_EQ(seen_padding, 0.0);

    // Unlike the text "false", the number 0 turns smart audio off.
    config.set("smart_audio", 0);
    run(video);
    EXPECT_FALSE(seen_smart->smart_audio);
}

// With smart audio off, pre_roll is still converted, and its failure ends the run before padding
// is tried. That is why the error names "abc" and never "xyz".
TEST_F(Driver, TheFirstFailingConversionEndsTheRunWhicheverDetectorIsChosen) {
    std::string video = local_video();
    config.set("smart_audio", false);
    config.set("pre_roll", "abc");
    config.set("padding", "xyz");
    bool called = false;
    // A generic lambda fits any stage signature; it only records whether detection was reached.
    stages.find_loud_segments = [&](auto&&...) {
        called = true;
        return Segments{};
    };
    run(video);
    EXPECT_FALSE(called);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("[ERROR] Audio analysis failed: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("abc"), std::string::npos) << lines.back();
    // The error line directly follows the Step 2b line, so a conversion failure is reported under
    // the detection step.
    EXPECT_EQ(lines[lines.size() - 2], "Step 2b: Analyzing Audio & Fusing...");
}

// The output folder is made only after detection succeeds, so a failing detector leaves no folder
// behind.
TEST_F(Driver, DetectorFailureIsReportedAndEndsTheRun) {
    stages.find_loud_segments = [](auto&&...) -> Segments {
        throw std::runtime_error("cannot decode");
    };
    run(local_video());
    EXPECT_EQ(lines.back(), "[ERROR] Audio analysis failed: cannot decode");
    EXPECT_FALSE(std::filesystem::exists("output"));
}

TEST_F(Driver, AMissingLocalFileEndsTheRunWithThreeLines) {
    // The empty source takes the same path as a missing file, and its first line ends in
    // "Processing Source: " with a trailing space.
    for (const std::string source : {"missing.mp4", ""}) {
        lines.clear();
        run(source);
        EXPECT_EQ(lines, (Lines{"Processing Source: " + source, "Step 1: Checking Local File...",
                                "[ERROR] File not found: " + source}));
    }
}

// The outcome that the command line turns into its exit status: every way a run can end on
// one of the driver's "[ERROR] " lines, clip failures counted, and a clean run.
TEST_F(Driver, TheOutcomeTellsHowTheRunEnded) {
    // planned and failed are the expected clips_planned and clips_failed in the outcome after each
    // run.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string source;
        bool ended_on_error;
        std::size_t planned, failed;
    };
    // A generic throwing lambda that any detector signature accepts, shared by the
    // detection-failed case.
    auto throwing = [](auto&&...) -> Segments { throw std::runtime_error("cannot decode"); };
    const std::vector<Case> cases = {
        {"clean",
         [this] {
             // Two segments and the default unlimited max_shorts give two planned clips.
             detected = {{1, 12, 1}, {20, 31, 2}};
         },
         "video.mp4", false, 2, 0},
        {"nothing found", [] {}, "video.mp4", false, 0, 0},
        {"missing file", [] {}, "missing.mp4", true, 0, 0},
        {"download failed",
         [this] {
             // An exception from the download stage is one of the run-ending errors, unlike a
             // failed clip.
             stages.download_video =
                 [](const std::string&,
                    const Config&) -> std::pair<std::string, std::optional<std::string>> {
                 throw std::runtime_error("HTTP Error 404");
             };
         },
         "https://www.twitch.tv/videos/1", true, 0, 0},
        {"detection failed", [&, this] { stages.find_loud_segments = throwing; }, "video.mp4", true,
         0, 0},
        {"one clip of three failed",
         [this] {
             detected = {{1, 12, 1}, {20, 31, 2}, {40, 51, 3}};
             // Only the clip starting at 20 throws, so one of three fails while the other two
             // still render.
             stages.process_clip = [](const std::string&, double start, auto&&...) {
                 if (start == 20) throw std::runtime_error("encoder broke");
             };
         },
         "video.mp4", false, 3, 1},
    };
    // Each case starts from the SetUp fakes, so a stage replaced by one case does not leak into
    // the next.
    const Stages original = stages;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stages = original;
        detected.clear();
        // A poison value: if the driver did not reset the outcome, the missing-file case would
        // still show 99.
        outcome.clips_failed = 99;  // the driver starts from a clean outcome
        // Rewrites video.mp4 each time; the missing-file case uses another name, so this does not
        // affect it.
        local_video();
        c.arrange();
        run(c.source);
        EXPECT_EQ(outcome.ended_on_error, c.ended_on_error);
        EXPECT_EQ(outcome.clips_planned, c.planned);
        EXPECT_EQ(outcome.clips_failed, c.failed);
        // failed() is true when the run ended on an error or any clip failed. So "one clip of
        // three failed" fails overall without ending on an error.
        EXPECT_EQ(outcome.failed(), c.ended_on_error || c.failed > 0);
    }
}

TEST(DriverRules, TellsAddressesFromLocalPaths) {
    // The cases show a lowercase "http" only at the very start, or a lowercase "twitch.tv"
    // anywhere, marks an address. Uppercase forms and "http" deeper in a path do not count, and a
    // leading space does not hide "twitch.tv".
    const std::pair<const char*, bool> cases[] = {
        {"https://www.twitch.tv/videos/1", true},
        {"http://127.0.0.1:8000/page.html", true},
        {"httpfoo.mp4", true},
        {"-x twitch.tv/videos/1", true},
        {"HTTP://example.com/a.mp4", false},
        {"video.mp4", false},
        {"/videos/http/a.mp4", false},
        {"TWITCH.TV/videos/1", false},
        {" https://twitch.tv/videos/1", true},
        {"", false},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(is_address(input), expected) << input;
}

TEST(DriverRules, BaseOfALocalPath) {
    // Only the last component's last extension is removed; dots in directories are ignored. Dots
    // at the start of the file name do not begin an extension (".hidden", "..mp4"), while "a..b"
    // loses only ".b" and "trailing." loses its lone dot.
    const std::pair<const char*, const char*> cases[] = {
        {"video.mp4", "video"},
        {"dir/video.final.mp4", "dir/video.final"},
        {"dir.d/video", "dir.d/video"},
        {".hidden", ".hidden"},
        {"dir/..mp4", "dir/..mp4"},
        {"a..b", "a."},
        {"/abs/path/v.MKV", "/abs/path/v"},
        {"noext", "noext"},
        {"trailing.", "trailing"},
        {"", ""},
    };
    for (const auto& [path, base] : cases) EXPECT_EQ(path_base(path), base) << path;
}

TEST(DriverRules, ClipNamesCutSecondsAndRoundScoresFromTheExactDouble) {
    // Seconds are cut, not rounded: 59.99 becomes 59 and 3599.9999 becomes 3599.
    EXPECT_EQ(clip_name(1, {59.99, 90.5, 3.14159}), "output/short_1_59s_to_90s_score3.14.mp4");
    // 0.125 and 0.375 are exact in binary and sit on the half; they go to 0.12 and 0.38, the even
    // last digit.
    EXPECT_EQ(clip_name(12, {0.0, 10.0, 0.125}), "output/short_12_0s_to_10s_score0.12.mp4");
    EXPECT_EQ(clip_name(2, {1.0, 2.0, 0.375}), "output/short_2_1s_to_2s_score0.38.mp4");
    // 2.675 is stored just below 2.675, so it prints as 2.67 rather than 2.68.
    EXPECT_EQ(clip_name(3, {1.0, 2.0, 2.675}), "output/short_3_1s_to_2s_score2.67.mp4");
    EXPECT_EQ(clip_name(4, {3599.9999, 3600.0, 1234.5}),
              "output/short_4_3599s_to_3600s_score1234.50.mp4");
}

TEST_F(Driver, FindsTheChatFileBesideALocalVideoInOrder) {
    std::string video = local_video("match.mkv");
    write_file(dir / "match.chat.json", "");
    write_file(dir / "match.rechat.json", "");
    run(video);
    EXPECT_EQ(lines[2], "Found local chat file: match.chat.json");

    write_file(dir / "match.json", "");
    lines.clear();
    // Chat analysis is switched on for the second run so the found file is actually handed to
    // analyze_chat.
    config.set("use_chat_analysis", true);
    config.set("chat_percentile", "ninety");
    run(video);
    EXPECT_EQ(lines[2], "Found local chat file: match.json");
    EXPECT_EQ(lines[4], "Step 2a: Analyzing Chat...");
    EXPECT_EQ(lines[5], "Found 2 interesting chat segments.");
    EXPECT_EQ(seen_chat_path, "match.json");
    // The percentile is not converted or checked here; any failure would come from analyze_chat
    // itself.
    EXPECT_EQ(seen_percentile, Json("ninety"));  // passed on as stored

    // Without an extension the whole path is the base.
    local_video("noext");
    write_file(dir / "noext.rechat.json", "");
    lines.clear();
    // "noext" has no extension, so its whole name is the base and only the third candidate,
    // noext.rechat.json, exists.
    run("noext");
    EXPECT_EQ(lines[2], "Found local chat file: noext.rechat.json");
}

TEST_F(Driver, ChatIsSkippedWhenDisabledAbsentOrWithoutAFile) {
    std::string video = local_video();
    write_file(dir / "video.json", "");
    // A null Json stands for the setting being absent. false, 0 and "" all count as off, so
    // video.json is found but never analysed. Settings from earlier iterations stay set, which is
    // harmless since each is off.
    for (const Json& flag : {Json(), Json(false), Json(0), Json("")}) {
        lines.clear();
        if (!flag.is_null()) config.set("use_chat_analysis", flag);
        run(video);
        EXPECT_EQ(lines[4], "Skipping Chat Analysis (Disabled or No Chat File).") << flag;
    }
    // Chat is on but no file is present, so the same skip line appears.
    std::filesystem::remove(dir / "video.json");
    config.set("use_chat_analysis", true);
    lines.clear();
    run(video);
    EXPECT_EQ(lines[4], "Skipping Chat Analysis (Disabled or No Chat File).");
}

// A chat failure logs a warning plus a follow-up line, then the audio step and the clips run as
// usual.
TEST_F(Driver, AChatFailureIsAWarningAndTheRunGoesOn) {
    std::string video = local_video();
    write_file(dir / "video.json", "");
    config.set("use_chat_analysis", true);
    stages.analyze_chat = [](const std::string&, const Json&) -> ChatSegments {
        throw std::runtime_error("bad percentile");
    };
    run(video);
    EXPECT_EQ(lines[5], "[WARN] Error analyzing chat: bad percentile");
    EXPECT_EQ(lines[6], "Proceeding without chat analysis.");
    EXPECT_EQ(lines[7], "Step 2b: Analyzing Audio & Fusing...");
    EXPECT_EQ(lines.back(), "Done! Check the 'output' folder.");
}

// For an address no chat file is looked up locally. The downloaded chat path goes straight to
// analyze_chat, so "Video:" is the third line.
TEST_F(Driver, AnAddressIsDownloadedAndItsChatAnalysed) {
    config.set("use_chat_analysis", true);
    run("http://example.com/v");
    EXPECT_EQ(lines[1], "Step 1: Downloading from Twitch...");
    EXPECT_EQ(lines[2], "Video: downloads/20.mp4");
    EXPECT_EQ(lines[3], "Step 2a: Analyzing Chat...");
    EXPECT_EQ(seen_chat_path, "downloads/x.chat.json");
}

// A download failure logs one error line after Step 1 and returns normally instead of throwing.
TEST_F(Driver, ADownloadFailureEndsTheRunNormally) {
    stages.download_video =
        [](const std::string&,
           const Config&) -> std::pair<std::string, std::optional<std::string>> {
        throw std::runtime_error("HTTP Error 404: Not Found");
    };
    run("https://www.twitch.tv/videos/123");
    EXPECT_EQ(lines, (Lines{"Processing Source: https://www.twitch.tv/videos/123",
                            "Step 1: Downloading from Twitch...",
                            "[ERROR] Download failed or stopped: HTTP Error 404: Not Found"}));
}

// Each failing clip logs its error right after its own Processing line. The tail reads clip 1, its
// error, clip 2, its error, Done, so clip 1 is fifth from the end.
TEST_F(Driver, ClipFailuresAreReportedOneByOneAndTheRunEnds) {
    detected = {{1, 12, 1}, {20, 31, 2}};
    stages.process_clip = [](auto&&...) { throw std::runtime_error("encoder broke"); };
    run(local_video());
    EXPECT_EQ(lines[lines.size() - 5], "Processing Clip 1/2: 11.0s (Score: 1.00)");
    EXPECT_EQ(lines[lines.size() - 4], "[ERROR] Processing clip 1: encoder broke");
    EXPECT_EQ(lines[lines.size() - 2], "[ERROR] Processing clip 2: encoder broke");
    EXPECT_EQ(lines.back(), "Done! Check the 'output' folder.");
}

// A plain file named "output" is neither replaced nor deleted. The fake imitates an encoder that
// cannot write into a non-directory, so every clip fails and the file keeps its content.
TEST_F(Driver, AnOutputFileIsLeftAloneAndEveryClipFails) {
    write_file(dir / "output", "a file");
    detected = {{1, 12, 1}};
    stages.process_clip = [](const std::string&, double, double, const std::string& out,
                             const Json&) {
        if (!std::filesystem::is_directory("output"))
            throw std::runtime_error("cannot write '" + out + "'");
    };
    run(local_video());
    EXPECT_EQ(lines[lines.size() - 2],
              "[ERROR] Processing clip 1: cannot write 'output/short_1_1s_to_12s_score1.00.mp4'");
    EXPECT_EQ(lines.back(), "Done! Check the 'output' folder.");
    EXPECT_EQ(test_support::read_file(dir / "output"), "a file");
}

TEST_F(Driver, ADanglingOutputLinkIsOneErrorLine) {
    // A relative link whose target "gone/clips" does not exist.
    std::filesystem::create_symlink("gone/clips", "output");
    detected = {{1, 12, 1}};
    run(local_video());
    // The folder error comes right after the Step 3 line and ends the run: no clip is attempted,
    // the outcome records an error and the link target is not created.
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"Step 3: Creating 1 Shorts...",
                     "[ERROR] Cannot create the 'output' folder: 'output' is a link to "
                     "'gone/clips', which does not exist."}));
    EXPECT_TRUE(clips.empty());
    EXPECT_TRUE(outcome.ended_on_error);
    EXPECT_FALSE(std::filesystem::exists("gone"));
}

// With nothing found the driver still logs "Keeping all segments", creates the folder and adds a
// hint before Done. The hint quotes the defaults, 2.5 and 1.
TEST_F(Driver, NoSegmentsStillCreatesTheFolderAndEndsWithAHint) {
    config.set("facecam_position", "Top-Right");
    run(local_video());
    EXPECT_EQ(Lines(lines.end() - 6, lines.end()),
              (Lines{"Found 0 potential highlights.",
                     "Keeping all segments (below max limit or limit disabled).",
                     "Step 3: Creating 0 Shorts...", "Facecam Layout: Top-Right",
                     "No highlight found with Sensitivity 2.5 and Min Shorts 1: lower the "
                     "Sensitivity to catch quieter moments.",
                     "Done! Check the 'output' folder."}));
    EXPECT_TRUE(std::filesystem::is_directory("output"));

    // The hint names the values the run used, and the setting of the mode that was run.
    struct Case {
        const char* key;
        Json value;
        const char* hint;
    };
    // Settings accumulate over the cases because config is not reset. So min_shorts 0 is reported
    // with the 1.75 set before it, and with smart audio off the hint switches to the plain Audio
    // Threshold and its default 0.05.
    const Case cases[] = {
        {"audio_multiplier", 1.75,
         "No highlight found with Sensitivity 1.75 and Min Shorts 1: lower the Sensitivity to "
         "catch quieter moments."},
        {"min_shorts", 0,
         "No highlight found with Sensitivity 1.75 and Min Shorts 0: lower the Sensitivity to "
         "catch quieter moments, or set Min Shorts to 1 or more to let it search further."},
        {"smart_audio", false,
         "No highlight found with Audio Threshold 0.05: lower the Audio Threshold to catch "
         "quieter moments."},
        {"audio_threshold", 0.2,
         "No highlight found with Audio Threshold 0.2: lower the Audio Threshold to catch "
         "quieter moments."},
    };
    for (const auto& c : cases) {
        config.set(c.key, c.value);
        lines.clear();
        // video.mp4 was written by local_video at the start of the test and is reused.
        run("video.mp4");
        EXPECT_EQ(lines[lines.size() - 2], c.hint) << c.key;
    }

    // Found something: no hint.
    detected = {{1, 12, 1}};
    lines.clear();
    run("video.mp4");
    EXPECT_EQ(lines[lines.size() - 2], "Processing Clip 1/1: 11.0s (Score: 1.00)");
}

// kept is the expected number of rendered clips; filtering_line tells whether a "Filtering:" line
// should appear.
struct MaxShortsCase {
    Json max_shorts;
    std::size_t kept;
    bool filtering_line;
};

// Every run that gets through the detection draws what it found, also when nothing was found,
// and hands the same picture to the caller; the log stays as it was.
TEST_F(Driver, ThePictureOfWhatWasFoundIsWrittenAndHandedOn) {
    config.set("max_shorts", 1);
    // Runs once with two segments and once with none, to show the picture is drawn even when
    // nothing was found.
    for (const Segments& found : {Segments{{1, 12, 2.0}, {20, 31, 5.0}}, Segments{}}) {
        SCOPED_TRACE(found.size());
        // Cleared each iteration so the PNG read below was written by this run.
        std::filesystem::remove_all("output");
        detected = found;
        // This fake takes the longer detector signature with a progress callback and a trace
        // pointer, and fills the trace the driver draws from.
        stages.find_loud_segments = [this](const std::string&, double, double, double, double,
                                           const ChatSegments&, const std::optional<SmartConfig>&,
                                           const ProgressCallback&, AnalysisTrace* trace) {
            trace->duration_s = 40.0;
            trace->timestamps = {0.0, 0.5, 1.0};
            trace->values = {1.0, 3.0, 1.0};
            trace->background = {1.0, 1.0, 1.0};
            trace->multiplier = 2.5;
            return detected;
        };
        std::vector<Timeline> shown;
        lines.clear();
        // Called directly to pass a timeline callback; the stop flag and the outcome are given as
        // null.
        run_pipeline(
            local_video(), config, [this](const std::string& line) { lines.push_back(line); },
            nullptr, stages, nullptr, {}, [&](const Timeline& t) { shown.push_back(t); });
        const std::string png = test_support::read_file(dir / kTimelineFile);
        // The file must begin with the eight-byte PNG signature.
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].values, (std::vector<double>{1.0, 3.0, 1.0}));
        // The label is built from the trace multiplier with two decimals: 2.5 gives "Background x
        // 2.50".
        EXPECT_EQ(shown[0].threshold_label, "Background x 2.50");
        ASSERT_EQ(shown[0].segments.size(), found.size());
        if (!found.empty()) {
            // max_shorts 1 keeps only the higher score, 5.0 on the second segment, so only that
            // one is marked kept in the picture.
            EXPECT_FALSE(shown[0].segments[0].kept);
            EXPECT_TRUE(shown[0].segments[1].kept);
        }
        for (const std::string& line : lines) EXPECT_EQ(line.find("WARN"), std::string::npos);
        EXPECT_EQ(lines.back(), "Done! Check the 'output' folder.");
    }
}

// A picture that cannot be written is one warning; the clips are made all the same.
TEST_F(Driver, APictureThatCannotBeWrittenIsOneWarning) {
    // A directory at the picture's path makes writing the file impossible.
    std::filesystem::create_directories(kTimelineFile);
    detected = {{1, 12, 1}};
    run(local_video());
    std::size_t warnings = 0;
    for (const std::string& line : lines)
        if (line.rfind("[WARN] Cannot write the timeline picture 'output/highlights.png': ", 0) ==
            0)
            ++warnings;
    // Exactly one warning, and the run still renders its clip and ends normally; the blocking
    // directory is left in place.
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(clips.size(), 1u);
    EXPECT_EQ(lines.back(), "Done! Check the 'output' folder.");
    EXPECT_TRUE(std::filesystem::is_directory(kTimelineFile));
}

TEST_F(Driver, MaxShortsLimitsTheClips) {
    detected = {{1, 12, 1}, {20, 31, 3}, {40, 51, 2}};
    // 0 and negative numbers mean no limit, and a limit at or above the count (3, 5, 3.0) keeps
    // all without a Filtering line. true counts as 1 and false as 0. Only 2 and true actually cut
    // the list.
    const MaxShortsCase cases[] = {
        {Json(0), 3, false},     {Json(-1), 3, false},   {Json(3), 3, false},
        {Json(5), 3, false},     {Json(2), 2, true},     {Json(true), 1, true},
        {Json(false), 3, false}, {Json(-2.5), 3, false}, {Json(3.0), 3, false},
    };
    std::string video = local_video();
    for (const auto& c : cases) {
        lines.clear();
        clips.clear();
        config.set("max_shorts", c.max_shorts);
        run(video);
        EXPECT_EQ(clips.size(), c.kept) << c.max_shorts;
        bool has_filter = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                              return l.rfind("Filtering:", 0) == 0;
                          }) != lines.end();
        EXPECT_EQ(has_filter, c.filtering_line) << c.max_shorts;
    }
    // Time order, not score order, numbers the clips.
    config.set("max_shorts", 2);
    clips.clear();
    run(video);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].out_name, "output/short_1_20s_to_31s_score3.00.mp4");
    EXPECT_EQ(clips[1].out_name, "output/short_2_40s_to_51s_score2.00.mp4");
}

// A score that is not a number ranks below every other; the rest keep their order.
TEST_F(Driver, SegmentsScoredNaNRankLast) {
    const double nan = std::nan("");
    // max_shorts 3 keeps the scores 5, 9 and 7; the four NaN segments rank below them and are
    // dropped. The survivors are rendered in time order.
    detected = {{10, 21, nan},  {30, 41, 5},   {50, 61, nan},  {70, 81, 9},
                {90, 101, nan}, {110, 121, 7}, {130, 141, nan}};
    config.set("max_shorts", 3);
    run(local_video());
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0].out_name, "output/short_1_30s_to_41s_score5.00.mp4");
    EXPECT_EQ(clips[1].out_name, "output/short_2_70s_to_81s_score9.00.mp4");
    EXPECT_EQ(clips[2].out_name, "output/short_3_110s_to_121s_score7.00.mp4");
}

TEST_F(Driver, AMaxShortsThatIsNoNumberLeavesTheDriverAfterTheCount) {
    detected = {{1, 12, 1}};
    std::string video = local_video();
    // A text, null, array or object max_shorts throws after the count line, before any Filtering
    // line is logged.
    for (const Json& bad : {Json("5"), Json(nullptr), Json::array({1}), Json::object()}) {
        lines.clear();
        config.set("max_shorts", bad);
        EXPECT_THROW(run(video), std::exception) << bad;
        EXPECT_EQ(lines.back(), "Found 1 potential highlights.") << bad;
    }
    // A double that would have to cut the list cannot serve as a count.
    detected = {{1, 12, 1}, {20, 31, 3}};
    lines.clear();
    // 1.5 is below the count of 2, so the Filtering line is logged with 1.5 as given, and the run
    // then throws when it tries to use it as a count.
    config.set("max_shorts", 1.5);
    EXPECT_THROW(run(video), std::exception);
    EXPECT_EQ(lines.back(), "Filtering: Keeping top 1.5 best moments (out of 2).");
}

TEST_F(Driver, StopAtEachCheckpoint) {
    std::string video = local_video();
    // Chat is on and video.json exists, so the chat checkpoints are reached too.
    write_file(dir / "video.json", "");
    config.set("use_chat_analysis", true);
    detected = {{1, 12, 1}, {20, 31, 3}};

    struct Case {
        const char* source;
        const char* stop_after;  // the line after which STOP is pressed
        bool throws;
        const char* last_line;
    };
    // A stop inside the download is logged as a download error, and the run returns without
    // throwing. A stop after "Step 2a" becomes a chat warning, then the next checkpoint throws.
    // After the last clip's line there is no checkpoint left, so the run finishes.
    const Case cases[] = {
        {"video.mp4", "Processing Source:", true, "Processing Source: video.mp4"},
        {"http://a/b", "Step 1: Downloading", false,
         "[ERROR] Download failed or stopped: Stopped by user."},
        {"video.mp4", "Found local chat file:", true, "Found local chat file: video.json"},
        {"video.mp4", "Step 2a", true, "Proceeding without chat analysis."},
        {"video.mp4", "Found 2 interesting", true, "Found 2 interesting chat segments."},
        {"video.mp4", "Facecam Layout", true, "Facecam Layout: None"},
        {"video.mp4", "Processing Clip 1/2", true, "Processing Clip 1/2: 11.0s (Score: 1.00)"},
        {"video.mp4", "Processing Clip 2/2", false, "Done! Check the 'output' folder."},
    };
    for (const auto& c : cases) {
        lines.clear();
        // The flag is cleared and on_line replaced for each case, so each stop comes only from its
        // own prefix.
        stop.clear();
        stop_after(c.stop_after);
        if (c.throws) {
            try {
                run(c.source);
                ADD_FAILURE() << "no stop after " << c.stop_after;
            } catch (const std::exception& e) {
                // The stop surfaces as an exception whose message is "Stopped by user.".
                EXPECT_STREQ(e.what(), "Stopped by user.");
            }
        } else {
            EXPECT_NO_THROW(run(c.source)) << c.stop_after;
        }
        EXPECT_EQ(lines.back(), c.last_line) << c.stop_after;
    }

    // Checkpoint 4 logs both chat lines before checkpoint 5 ends the run.
    lines.clear();
    stop.clear();
    stop_after("Step 2a");
    EXPECT_THROW(run("video.mp4"), StopRequested);
    // The chat block turns the stop into a warning with the same text, logged just before
    // "Proceeding without chat analysis.".
    EXPECT_EQ(lines[lines.size() - 2], "[WARN] Error analyzing chat: Stopped by user.");

    // Checkpoint 6: a stop during detection.
    lines.clear();
    stop.clear();
    // The prefix trigger is removed; here the detector sets the flag itself, and the check after
    // detection throws before "Found" is logged.
    on_line = nullptr;
    stages.find_loud_segments = [this](auto&&...) {
        stop.set();
        return detected;
    };
    EXPECT_THROW(run("video.mp4"), StopRequested);
    EXPECT_EQ(lines.back(), "Step 2b: Analyzing Audio & Fusing...");

    // Without a stop flag nothing stops.
    lines.clear();
    // stop is still set from the block above; with no flag handed over, the run ignores it and
    // reaches Done.
    EXPECT_NO_THROW(run("video.mp4", /*with_stop=*/false));
    EXPECT_EQ(lines.back(), "Done! Check the 'output' folder.");
}

TEST_F(Driver, TheConsoleInterruptPassesEveryHandler) {
    stages.download_video =
        [](const std::string&,
           const Config&) -> std::pair<std::string, std::optional<std::string>> {
        // Sets the console interrupt request and checks it, so Interrupted is thrown from inside
        // the download stage.
        set_interrupt_requested(true);
        check_interrupt();
        return {};
    };
    // Unlike a runtime_error, Interrupted is not turned into a download error line; it leaves
    // run_pipeline.
    EXPECT_THROW(run("http://a/b"), Interrupted);
    // Cleared right away so later runs do not see the request.
    set_interrupt_requested(false);

    detected = {{1, 12, 1}};
    // An Interrupted from a clip is not logged as a clip failure either; the run ends right after
    // the clip's Processing line.
    stages.process_clip = [](auto&&...) { throw Interrupted{}; };
    EXPECT_THROW(run(local_video()), Interrupted);
    EXPECT_EQ(lines.back(), "Processing Clip 1/1: 11.0s (Score: 1.00)");
}

// --- the review before rendering ---

// The worked example's five segments, max_shorts 2 and the review on, with fake pictures (the
// n-th time asked gets a picture n+1 pixels wide) and a review that answers as told.
class Review : public Driver {
  protected:
    // Each request the review hook received, and the times each thumbnail call was asked for.
    std::vector<ReviewRequest> asked;
    std::vector<std::vector<double>> picture_times;
    // Set by each test to script the reviewer's reply; nullopt returns an empty optional.
    std::function<std::optional<Segments>(const ReviewRequest&)> answer;

    void SetUp() override {
        Driver::SetUp();
        detected = {{10.5, 25.2, 5.0},
                    {100.0, 130.9, 9.0},
                    {200.2, 215.0, 7.0},
                    {300.7, 330.0, 7.0},
                    {400.0, 420.0, 1.0}};
        config.set("max_shorts", 2);
        config.set("review_highlights", true);
        // Picture i is i+1 pixels wide and 1 high with 3*(i+1) bytes, so a test can match each
        // thumbnail to its position by its width.
        stages.extract_thumbnails = [this](const std::string&, const std::vector<double>& times,
                                           const std::function<bool()>&) {
            picture_times.push_back(times);
            media::Thumbnails t;
            t.duration_s = 500.0;
            for (std::size_t i = 0; i < times.size(); ++i)
                t.pictures.push_back({int(i) + 1, 1, std::vector<std::uint8_t>(3 * (i + 1))});
            return t;
        };
        stages.review = [this](const ReviewRequest& request) {
            asked.push_back(request);
            return answer(request);
        };
    }

    // The lines from the count of highlights on.
    Lines from_count() const {
        // Starts at the count line, so the fixed lines before it are left out of the comparisons.
        auto at = std::find(lines.begin(), lines.end(), "Found 5 potential highlights.");
        return Lines(at, lines.end());
    }
};

TEST_F(Review, TheReviewSeesEverySegmentRankedAndTheUnchangedAnswerRendersTodaysClips) {
    answer = [](const ReviewRequest& r) {
        Segments kept;
        for (const ReviewItem& item : r.items)
            if (item.kept) kept.push_back(item.segment);
        return kept;
    };
    run(local_video());
    ASSERT_EQ(asked.size(), 1u);
    const ReviewRequest& r = asked[0];
    // Rank order is score first, with the two 7.0 ties in their listed order, then 5 and 1. Only
    // the first two, within max_shorts 2, arrive marked kept.
    const Segments ranked = {detected[1], detected[2], detected[3], detected[0], detected[4]};
    ASSERT_EQ(r.items.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.items[i].segment, ranked[i]) << i;
        EXPECT_EQ(r.items[i].kept, i < 2) << i;
        EXPECT_EQ(r.items[i].thumbnail.width, int(i) + 1) << i;
    }
    EXPECT_EQ(r.duration_s, std::optional<double>(500.0));
    ASSERT_EQ(picture_times.size(), 1u);
    // Each time is the middle of a segment in rank order, e.g. (100.0 + 130.9) / 2 = 115.45 and
    // (10.5 + 25.2) / 2 = 17.85.
    EXPECT_EQ(picture_times[0],
              (std::vector<double>{115.45, 207.6, 315.35, 17.85, 410.0}));  // the middles
    // Three lines are added around the hook (preparing, waiting, selected), and the rest matches
    // the run without a reply.
    EXPECT_EQ(from_count(), (Lines{
                                "Found 5 potential highlights.",
                                "Filtering: Keeping top 2 best moments (out of 5).",
                                "Preparing the review of 5 highlights...",
                                "Waiting for the review of the highlights...",
                                "Selected 2 of 5 highlights.",
                                "Step 3: Creating 2 Shorts...",
                                "Facecam Layout: None",
                                "Processing Clip 1/2: 30.9s (Score: 9.00)",
                                "Processing Clip 2/2: 14.8s (Score: 7.00)",
                                "Done! Check the 'output' folder.",
                            }));
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].out_name, "output/short_1_100s_to_130s_score9.00.mp4");
    EXPECT_EQ(clips[1].out_name, "output/short_2_200s_to_215s_score7.00.mp4");
}

TEST_F(Review, OnlyTheChosenAreRenderedWithTheirEditedRangesInTimeOrder) {
    // A dropped one ticked, with its end moved; a kept one with both ends moved.
    answer = [](const ReviewRequest&) {
        return Segments{{400.0, 410.5, 1.0}, {95.25, 140.0, 9.0}};
    };
    run(local_video());
    ASSERT_EQ(clips.size(), 2u);
    // Clips follow start time, so 95.25 comes first; its name cuts to 95 and its duration 140 -
    // 95.25 = 44.75 is logged as 44.8s.
    EXPECT_EQ(clips[0].out_name, "output/short_1_95s_to_140s_score9.00.mp4");
    EXPECT_EQ(clips[0].start, 95.25);
    EXPECT_EQ(clips[0].end, 140.0);
    EXPECT_EQ(clips[1].out_name, "output/short_2_400s_to_410s_score1.00.mp4");
    EXPECT_EQ(clips[1].end, 410.5);
    EXPECT_EQ(outcome.clips_planned, 2u);
    const Lines after = from_count();
    // begin()+4 skips the count, Filtering, Preparing and Waiting lines, and end()-1 drops Done.
    EXPECT_EQ(Lines(after.begin() + 4, after.end() - 1),
              (Lines{"Selected 2 of 5 highlights.", "Step 3: Creating 2 Shorts...",
                     "Facecam Layout: None", "Processing Clip 1/2: 44.8s (Score: 9.00)",
                     "Processing Clip 2/2: 10.5s (Score: 1.00)"}));
}

// An empty reply is not a failure; the run logs why nothing is rendered and ends with Done.
TEST_F(Review, NothingChosenRendersNothingAndSaysSo) {
    answer = [](const ReviewRequest&) { return Segments{}; };
    run(local_video());
    EXPECT_TRUE(clips.empty());
    EXPECT_FALSE(outcome.failed());
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{"Selected 0 of 5 highlights.", "No highlight selected; nothing to render.",
                     "Done! Check the 'output' folder."}));
}

TEST_F(Review, AStopDuringTheReviewOrItsPicturesEndsTheRunAsAtACheckpoint) {
    // A nullopt reply with the flag set ends the run with StopRequested right after the waiting
    // line.
    answer = [this](const ReviewRequest&) {
        stop.set();
        return std::nullopt;
    };
    EXPECT_THROW(run(local_video()), StopRequested);
    EXPECT_EQ(lines.back(), "Waiting for the review of the highlights...");
    EXPECT_TRUE(clips.empty());

    // A STOP while the pictures are taken: the review is not even shown.
    stop.clear();
    asked.clear();
    lines.clear();
    // The stop callback given to the picture stage reports the flag, so a picture stage can notice
    // a stop while it works.
    stages.extract_thumbnails = [this](const std::string&, const std::vector<double>& times,
                                       const std::function<bool()>& stop_requested) {
        stop.set();
        EXPECT_TRUE(stop_requested());
        // Returns default pictures and no duration; the stop is what ends the run here.
        return media::Thumbnails{std::nullopt, std::vector<media::Thumbnail>(times.size())};
    };
    EXPECT_THROW(run("video.mp4"), StopRequested);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(lines.back(), "Preparing the review of 5 highlights...");
    EXPECT_TRUE(clips.empty());
}

TEST_F(Review, PicturesAreAHelpNotANeed) {
    // The reply picks the top-ranked item, so one clip is rendered.
    answer = [](const ReviewRequest& r) { return Segments{r.items[0].segment}; };
    stages.extract_thumbnails = [](auto&&...) -> media::Thumbnails {
        throw std::runtime_error("cannot open");
    };
    run(local_video());
    ASSERT_EQ(asked.size(), 1u);
    // When the picture stage throws, the hook still gets every item, with no duration and empty
    // thumbnails.
    EXPECT_EQ(asked[0].duration_s, std::nullopt);
    for (const ReviewItem& item : asked[0].items) EXPECT_TRUE(item.thumbnail.empty());
    EXPECT_EQ(clips.size(), 1u);

    // No picture stage at all.
    asked.clear();
    // An empty picture stage gives the same empty thumbnails, without any error.
    stages.extract_thumbnails = {};
    run("video.mp4");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].items[4].thumbnail.empty());
}

TEST_F(Review, WithoutTheSettingTheHookOrAnyHighlightTheRunIsTodays) {
    answer = [](const ReviewRequest&) { return Segments{}; };
    std::string video = local_video();
    struct Case {
        const char* name;
        std::function<void(Config&, Stages&)> set_up;
    };
    const Case cases[] = {
        {"setting absent",
         [](Config& c, Stages&) {
             // The key is removed by rebuilding the config from a snapshot without it, since set
             // can only give it a value.
             Json without = c.snapshot();
             without.erase("review_highlights");
             c = Config(without);
         }},
        {"setting off", [](Config& c, Stages&) { c.set("review_highlights", false); }},
        {"no hook (the command line)", [](Config&, Stages& s) { s.review = {}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting is switched back on and the stages saved before each case, so each case
        // changes exactly one thing.
        config.set("review_highlights", true);
        Stages saved = stages;
        c.set_up(config, stages);
        lines.clear();
        clips.clear();
        run(video);
        stages = saved;
        EXPECT_TRUE(asked.empty());
        EXPECT_TRUE(picture_times.empty());
        // Five from the end are Step 3, the facecam line, two clip lines and Done, so no selection
        // line comes in between.
        EXPECT_EQ(lines[lines.size() - 5], "Step 3: Creating 2 Shorts...");
        EXPECT_EQ(clips.size(), 2u);
    }

    // Nothing found: nothing to review.
    detected.clear();
    config.set("review_highlights", true);
    run(video);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(lines[lines.size() - 2].rfind("No highlight found", 0), 0u);
}

}  // namespace
