// The driver with the real chat analysis: a local recording with "{base}.json" beside it gets
// its chat windows counted in the log and handed to the detector; a bad chat file or setting
// becomes a warning and the run goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pipeline.h"
#include "support/test_support.h"

using namespace zazava;
using test_support::lines_of;
using test_support::ScopedChdir;
using test_support::TempDir;
using test_support::write_file;
using Lines = std::vector<std::string>;

namespace {

// Each test works in a fresh temporary folder holding a made-up "stream.mp4". It runs the real
// driver with only the detector and clip stages replaced, and keeps the driver's log, its stdout
// and the chat windows the detector received.
class ChatInDriver : public ::testing::Test {
  protected:
    TempDir dir;
    // This is declared after dir, so the folder exists when the working directory moves into it.
    // Members are destroyed in reverse order, so the old directory comes back before the folder is
    // removed.
    ScopedChdir cd{dir.path()};
    Config config;
    Lines log;
    // Tests that expect no windows first put a sentinel here, so an empty value afterwards proves
    // the detector was called with nothing.
    ChatSegments seen_chat;
    bool detector_called = false;
    std::string stdout_text;

    void SetUp() override {
        // Only the chat part matters here: the file need not be real media.
        write_file(dir / "stream.mp4", "not really a video");
        config.set("use_chat_analysis", true);
    }

    void run() {
        Stages stages = default_stages();
        // The detector records what it got and returns no segments, so no clip is made and the run
        // goes straight to its closing line.
        stages.find_loud_segments = [this](const std::string&, double, double, double, double,
                                           const ChatSegments& chat,
                                           const std::optional<SmartConfig>&) {
            detector_called = true;
            seen_chat = chat;
            return Segments{};
        };
        stages.process_clip = [](const std::string&, double, double, const std::string&,
                                 const Json&) {};
        // The chat analysis prints its own lines to stdout rather than through the logger, so they
        // are captured and checked separately.
        testing::internal::CaptureStdout();
        run_pipeline(
            "stream.mp4", config, [this](const std::string& line) { log.push_back(line); }, nullptr,
            stages);
        stdout_text = testing::internal::GetCapturedStdout();
    }

    // The driver's lines from "Found local chat file" to "Step 2b".
    Lines chat_lines() const {
        Lines out;
        bool on = false;
        for (const auto& line : log) {
            // An rfind at position 0 is a starts-with test. The start flag is set before the push,
            // so the "Found" line is kept. The "Step 2b" check comes before the push, so that line
            // is left out. Without a "Found" line the result is empty.
            if (line.rfind("Found local chat file", 0) == 0) on = true;
            if (line.rfind("Step 2b", 0) == 0) break;
            if (on) out.push_back(line);
        }
        return out;
    }
};

TEST_F(ChatInDriver, CountsTheWindowsOfTheLocalReplay) {
    // Counts 3, 12, 12, 1, 0, 4, 12, 2: windows (5, 15) and (30, 35).
    std::string replay;
    // Adds n identical messages at second t; with 5-second bins they give the counts listed above.
    auto add = [&](double t, int n) {
        for (int k = 0; k < n; ++k)
            replay += "{\"content_offset_seconds\": " + format_double(t) +
                      ", \"commenter\": {\"name\": \"a\"}, \"message\": {\"body\": \"b\"}}\n";
    };
    add(2.5, 3), add(5.0, 12), add(14.9, 12), add(17.0, 1), add(25.0, 4), add(30.0, 12);
    add(38.0, 2);
    write_file(dir / "stream.json", replay);
    // Being empty, this file would give no windows, so the two windows expected below show that
    // "stream.json" was taken instead.
    write_file(dir / "stream.chat.json", "");  // later in the search order: not used

    run();
    EXPECT_EQ(chat_lines(),
              (Lines{"Found local chat file: stream.json", "Video: stream.mp4",
                     "Step 2a: Analyzing Chat...", "Found 2 interesting chat segments."}));
    EXPECT_TRUE(detector_called);
    EXPECT_EQ(seen_chat, (ChatSegments{{5.0, 15.0}, {30.0, 35.0}}));
    // The threshold equals the busiest count, 12, and bins at exactly that count are kept, so
    // reaching the threshold is enough.
    EXPECT_EQ(lines_of(stdout_text), (Lines{"Analyzing chat log: stream.json",
                                            "Chat Activity Threshold: 12.0 msgs per 5.0s"}));
    EXPECT_EQ(log.back(), "Done! Check the 'output' folder.");
}

TEST_F(ChatInDriver, ChatPercentileSettingReachesTheAnalysis) {
    // No "stream.json" exists in this test, so the driver falls through to the ".rechat.json"
    // name.
    write_file(dir / "stream.rechat.json",
               "{\"content_offset_seconds\": 1}\n"
               "{\"content_offset_seconds\": 6}\n"
               "{\"content_offset_seconds\": 7}\n");
    config.set("chat_percentile", 0);  // every bin reaches a zero threshold: one window
    run();
    EXPECT_EQ(chat_lines().front(), "Found local chat file: stream.rechat.json");
    EXPECT_EQ(seen_chat, (ChatSegments{{0.0, 10.0}}));
    // Offsets 1, 6 and 7 give bins of 1 and 2. The threshold is the lowest count, 1, so both bins
    // qualify and merge into (0, 10).
    EXPECT_NE(stdout_text.find("Chat Activity Threshold: 1.0 msgs per 5.0s"), std::string::npos);
}

TEST_F(ChatInDriver, FailuresBecomeWarnings) {
    struct Case {
        const char* name;
        std::string replay;
        Json percentile;
    };
    // Each case makes the analysis fail: a percentile out of range, a percentile given as text, a
    // time given as text, and a replay whose only message sits at second 0.
    const std::vector<Case> cases = {
        {"PercentileAboveHundred", "{\"content_offset_seconds\": 1}\n", 101},
        {"PercentileText", "{\"content_offset_seconds\": 1}\n", "95"},
        {"TimeIsText", "{\"content_offset_seconds\": \"1\"}\n", 95},
        {"NoBins", "{\"content_offset_seconds\": 0}\n", 95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Sentinel: if the driver skipped the detector, this non-empty value would remain.
        seen_chat = {{-1, -1}};
        write_file(dir / "stream.json", c.replay);
        config.set("chat_percentile", c.percentile);
        run();
        Lines lines = chat_lines();
        // The five lines are the found file, the video, the step header, the warning and the note
        // that the run goes on.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[2], "Step 2a: Analyzing Chat...");
        EXPECT_EQ(lines[3].rfind("[WARN] Error analyzing chat: ", 0), 0u) << lines[3];
        // The warning carries some text from the error after its fixed prefix.
        EXPECT_GT(lines[3].size(), std::string("[WARN] Error analyzing chat: ").size());
        EXPECT_EQ(lines[4], "Proceeding without chat analysis.");
        EXPECT_TRUE(seen_chat.empty());
        EXPECT_EQ(log.back(), "Done! Check the 'output' folder.");
    }
}

TEST_F(ChatInDriver, ReplayWithoutMessagesGivesNoWindows) {
    // An array line, a blank line and an object without an offset are skipped rather than treated
    // as errors, leaving no messages.
    write_file(dir / "stream.json", "[1, 2]\n\n{\"other\": 1}\n");
    run();
    EXPECT_EQ(chat_lines().back(), "Found 0 interesting chat segments.");
    EXPECT_EQ(lines_of(stdout_text),
              (Lines{"Analyzing chat log: stream.json", "No chat messages found."}));
}

}  // namespace
