// Chat replay readers and the chat activity analysis: bins, percentile, windows, and what each
// reader skips, takes and stops at.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/chat_analyzer.h"
#include "core/chat_lines.h"
#include "support/test_support.h"

using namespace zazava;
using test_support::lines_of;
using test_support::TempDir;
using test_support::write_file;
using Lines = std::vector<std::string>;

namespace {

std::string offset_line(double t) {
    return "{\"content_offset_seconds\": " + format_double(t) +
           ", \"message\": {\"body\": \"hi\"}}";
}

// A JSON-lines replay with the given times, one message a line.
std::string replay(const std::vector<double>& times) {
    std::string text;
    for (double t : times) text += offset_line(t) + "\n";
    return text;
}

// `count` messages at each of the given times.
std::vector<double> repeated(const std::vector<std::pair<double, int>>& groups) {
    std::vector<double> times;
    for (auto [t, count] : groups)
        for (int k = 0; k < count; ++k) times.push_back(t);
    return times;
}

struct Analysis {
    ChatSegments windows;
    Lines out;
};

Analysis analyze(const std::string& path, const Json& percentile = 95, double bin_size = 5.0) {
    testing::internal::CaptureStdout();
    Analysis a;
    try {
        a.windows = analyze_chat(path, bin_size, percentile);
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    a.out = lines_of(testing::internal::GetCapturedStdout());
    return a;
}

struct Read {
    std::vector<double> times;
    Lines out;
};

Read read_json(const std::string& path) {
    testing::internal::CaptureStdout();
    Read r;
    try {
        r.times = parse_chat_json(path);
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    r.out = lines_of(testing::internal::GetCapturedStdout());
    return r;
}

Read read_vtt(const std::string& path) {
    testing::internal::CaptureStdout();
    Read r;
    r.times = parse_vtt(path);
    r.out = lines_of(testing::internal::GetCapturedStdout());
    return r;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

class Chat : public ::testing::Test {
  protected:
    TempDir dir;
    std::string file(const std::string& name, const std::string& content) {
        std::string path = (dir / name).string();
        write_file(path, content);
        return path;
    }
};

// ---------------------------------------------------------------------------------------------
// Analysis

TEST_F(Chat, WorkedExample) {
    // Counts 3, 12, 12, 1, 0, 4, 12, 2 in the eight bins up to the latest message at 38.0 s,
    // written out of order: the reader sorts.
    auto times =
        repeated({{2.5, 3}, {5.0, 12}, {14.9, 12}, {17.0, 1}, {25.0, 4}, {30.0, 12}, {38.0, 2}});
    std::reverse(times.begin(), times.end());
    std::string path = file("vod.json", replay(times));
    Analysis a = analyze(path);
    EXPECT_EQ(a.out, (Lines{"Analyzing chat log: " + path,
                            "Chat Activity Threshold: 12.0 msgs per 5.0s"}));
    EXPECT_EQ(a.windows, (ChatSegments{{5.0, 15.0}, {30.0, 35.0}}));
}

struct BinCase {
    const char* name;
    std::vector<double> times;
    std::string threshold;
    ChatSegments windows;
};

void PrintTo(const BinCase& c, std::ostream* os) {
    *os << c.name;
}

class ChatBins : public Chat, public ::testing::WithParamInterface<BinCase> {};

TEST_P(ChatBins, ThresholdAndWindows) {
    const BinCase& c = GetParam();
    Analysis a = analyze(file("c.json", replay(c.times)));
    ASSERT_EQ(a.out.size(), 2u);
    EXPECT_EQ(a.out[1], "Chat Activity Threshold: " + c.threshold + " msgs per 5.0s");
    EXPECT_EQ(a.windows, c.windows);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ChatBins,
    ::testing::Values(
        // 10.0 is the last edge and counts in the closed last bin: counts 1, 2.
        BinCase{"LastEdgeClosed", {1.0, 6.0, 10.0}, "1.95", {{5.0, 10.0}}},
        // Edges 0, 5, 10, 15: counts 0, 0, 1.
        BinCase{"TwelveGivesThreeBins", {12.0}, "0.8999999999999999", {{10.0, 15.0}}},
        // One bin [0, 5] holding everything.
        BinCase{"SingleBin", {1.0, 2.0, 5.0}, "3.0", {{0.0, 5.0}}},
        BinCase{"SingleMessage", {3.0}, "1.0", {{0.0, 5.0}}},
        // A time on an inner edge opens the next bin.
        BinCase{"InnerEdgeOpensNextBin", {4.999, 5.0, 5.0, 9.0}, "2.9", {{5.0, 10.0}}},
        // A negative time is in no bin: counts 1, 1, not 2, 1.
        BinCase{"NegativeInNoBin", {-1.0, 3.0, 7.0}, "1.0", {{0.0, 10.0}}},
        // Consecutive active bins form one window, grown bin by bin.
        BinCase{"RunOfBins", {1, 6, 11, 16, 21, 26}, "1.0", {{0.0, 30.0}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Percentile, ChatBins,
    ::testing::Values(BinCase{"TwoAndNine", repeated({{1.0, 2}, {6.0, 9}}), "8.65", {{5.0, 10.0}}},
                      BinCase{"FiveFiveFiveNine",
                              repeated({{1.0, 5}, {6.0, 5}, {11.0, 5}, {16.0, 9}}),
                              "8.399999999999999",
                              {{15.0, 20.0}}},
                      BinCase{"ThreeZeroEightTwelveTwo",
                              repeated({{1.0, 3}, {11.0, 8}, {16.0, 12}, {21.0, 2}}),
                              "11.2",
                              {{15.0, 20.0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Chat, PercentileSettings) {
    // Counts 0, 2, 9, 1 (a gap bin included).
    std::string path = file("p.json", replay(repeated({{6.0, 2}, {11.0, 9}, {16.0, 1}})));
    struct Case {
        Json percentile;
        std::string threshold;
        ChatSegments windows;
    };
    const std::vector<Case> cases = {
        {100, "9.0", {{10.0, 15.0}}},
        {100.0, "9.0", {{10.0, 15.0}}},
        // Zero threshold: every bin is active, the empty one too.
        {0, "0.0", {{0.0, 20.0}}},
        {50, "1.5", {{5.0, 15.0}}},
        {true, "0.03", {{5.0, 20.0}}},  // counts as 1
        {false, "0.0", {{0.0, 20.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percentile.dump());
        Analysis a = analyze(path, c.percentile);
        ASSERT_EQ(a.out.size(), 2u);
        EXPECT_EQ(a.out[1], "Chat Activity Threshold: " + c.threshold + " msgs per 5.0s");
        EXPECT_EQ(a.windows, c.windows);
    }
}

TEST_F(Chat, BadPercentileFailsOnceThereAreCounts) {
    std::string path = file("p.json", replay({1.0, 6.0}));
    for (const Json& bad :
         {Json(-1), Json(100.5), Json(-0.001), Json("95"), Json(nullptr), Json::array({95}),
          Json::object(), Json(std::numeric_limits<double>::quiet_NaN()),
          Json(std::numeric_limits<double>::infinity())}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(analyze(path, bad), std::runtime_error);
    }
    // Nothing to rank: the setting is never looked at.
    Analysis none = analyze(file("none.json", "\n"), "95");
    EXPECT_TRUE(none.windows.empty());
    EXPECT_EQ(none.out.back(), "No chat messages found.");
}

TEST_F(Chat, TimesThatLeaveNoBinsFailCleanly) {
    // Every message at 0, all negative, or one absurdly late: an error, never a crash or a
    // huge allocation.
    for (const std::string& content :
         {replay({0.0, 0.0}), replay({-3.0, -1.0}), replay({1.0, 1e300}),
          std::string("{\"content_offset_seconds\": 1e400}\n")}) {
        SCOPED_TRACE(content);
        testing::internal::CaptureStdout();
        EXPECT_THROW(analyze_chat(file("x.json", content)), std::runtime_error);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Chat Activity Threshold"), std::string::npos);
    }
    EXPECT_THROW(analyze(file("y.json", replay({1.0})), 95, 0.0), std::runtime_error);
    EXPECT_THROW(analyze(file("y.json", replay({1.0})), 95, -5.0), std::runtime_error);
}

TEST_F(Chat, LongSparseReplayUsesFewBins) {
    // A message a day for a year: 6 million bins, almost all empty; the busiest still wins.
    std::vector<double> times;
    for (int d = 0; d < 365; ++d) times.push_back(d * 86400.0 + 1.0);
    times.push_back(100 * 86400.0 + 2.0);
    Analysis a = analyze(file("year.json", replay(times)));
    EXPECT_EQ(a.out[1], "Chat Activity Threshold: 0.0 msgs per 5.0s");
    ASSERT_EQ(a.windows.size(), 1u);  // a zero threshold makes every bin active
    EXPECT_EQ(a.windows[0].start, 0.0);
    Analysis top = analyze(file("year.json", replay(times)), 100);
    EXPECT_EQ(top.windows, (ChatSegments{{8640000.0, 8640005.0}}));
}

TEST_F(Chat, Dispatch) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(analyze_chat("").empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    std::string body = replay({1.0});
    for (const char* name : {"a.JSON", "a.txt", "a.json.bak", "a.Vtt"}) {
        Analysis a = analyze(file(name, body));
        EXPECT_EQ(a.out,
                  (Lines{"Analyzing chat log: " + (dir / name).string(), "Unknown chat format."}));
        EXPECT_TRUE(a.windows.empty());
    }
    Analysis vtt = analyze(file("a.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhi\n"));
    EXPECT_EQ(vtt.windows, (ChatSegments{{0.0, 5.0}}));
}

TEST_F(Chat, UnreadableFileGivesNoMessages) {
    std::string missing = (dir / "missing.json").string();
    Analysis a = analyze(missing);
    ASSERT_EQ(a.out.size(), 3u);
    EXPECT_TRUE(starts_with(a.out[1], "Error parsing chat JSON: ")) << a.out[1];
    EXPECT_NE(a.out[1].find("missing.json"), std::string::npos);
    EXPECT_EQ(a.out[2], "No chat messages found.");
    EXPECT_TRUE(a.windows.empty());

    std::filesystem::create_directory(dir / "folder.vtt");
    Analysis d = analyze((dir / "folder.vtt").string());
    ASSERT_EQ(d.out.size(), 3u);
    EXPECT_TRUE(starts_with(d.out[1], "Error parsing VTT: ")) << d.out[1];
    EXPECT_EQ(d.out[2], "No chat messages found.");
}

// ---------------------------------------------------------------------------------------------
// JSON-lines reader

enum class Effect { Skip, Take, Stop };

struct LineCase {
    const char* name;
    std::string line;
    Effect effect;
    double time = 0.0;  // for Take
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class ChatJsonLine : public Chat, public ::testing::WithParamInterface<LineCase> {};

// The case line sits between two good lines at 100 and 200.
TEST_P(ChatJsonLine, SkipTakeOrStop) {
    const LineCase& c = GetParam();
    Read r = read_json(file("c.json", offset_line(100) + "\n" + c.line + "\n" + offset_line(200)));
    switch (c.effect) {
        case Effect::Skip:
            EXPECT_EQ(r.times, (std::vector<double>{100, 200}));
            EXPECT_TRUE(r.out.empty());
            break;
        case Effect::Take: {
            std::vector<double> expected{100, c.time, 200};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(r.times, expected);
            EXPECT_TRUE(r.out.empty());
            break;
        }
        case Effect::Stop:
            EXPECT_EQ(r.times, (std::vector<double>{100}));
            ASSERT_EQ(r.out.size(), 1u);
            EXPECT_TRUE(starts_with(r.out[0], "Error parsing chat JSON: ")) << r.out[0];
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Skipped, ChatJsonLine,
    ::testing::Values(
        LineCase{"Empty", "", Effect::Skip}, LineCase{"Blanks", " \t  ", Effect::Skip},
        LineCase{"ObjectWithoutKeys", R"({"a": 1, "b": {"content_offset_seconds": 5}})",
                 Effect::Skip},
        LineCase{"ArrayWithoutTexts", R"([1, {"content_offset_seconds": 5}, ["offsets"]])",
                 Effect::Skip},
        LineCase{"TextWithoutNames", R"("just chatting")", Effect::Skip},
        LineCase{"OffsetsWithoutVideo", R"({"offsets": {"audio": 5}})", Effect::Skip},
        LineCase{"OffsetsArrayWithoutVideo", R"({"offsets": ["videos", 1]})", Effect::Skip},
        LineCase{"OffsetsTextWithoutVideo", R"({"offsets": "vid"})", Effect::Skip},
        LineCase{"OffsetsEmptyObject", R"({"offsets": {}})", Effect::Skip},
        LineCase{"Truncated", R"({"content_offset_seconds": 5)", Effect::Skip},
        LineCase{"TrailingData", R"({"content_offset_seconds": 5} {})", Effect::Skip},
        LineCase{"TrailingComma", R"({"content_offset_seconds": 5,})", Effect::Skip},
        LineCase{"SingleQuotes", R"({'content_offset_seconds': 5})", Effect::Skip},
        LineCase{"NaNIsNotJson", R"({"content_offset_seconds": NaN})", Effect::Skip},
        LineCase{"LeadingZero", R"({"content_offset_seconds": 05})", Effect::Skip},
        LineCase{"BareDot", R"({"content_offset_seconds": 5.})", Effect::Skip},
        LineCase{"PlusSign", R"({"content_offset_seconds": +5})", Effect::Skip},
        LineCase{"RawTabInText", "{\"content_offset_seconds\": 5, \"m\": \"a\tb\"}", Effect::Skip},
        LineCase{"BadEscape", R"({"content_offset_seconds": 5, "m": "\x41"})", Effect::Skip},
        LineCase{"ShortUnicodeEscape", R"({"content_offset_seconds": 5, "m": "\u12"})",
                 Effect::Skip},
        LineCase{"BareNumberWithJunk", "5 5", Effect::Skip},
        LineCase{"Misspelt", "tru", Effect::Skip},
        LineCase{"UnclosedDeepArray", std::string(100000, '['), Effect::Skip},
        LineCase{"DeepArray", std::string(100000, '[') + std::string(100000, ']'), Effect::Skip}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Taken, ChatJsonLine,
    ::testing::Values(
        LineCase{"Fraction", R"({"content_offset_seconds": 12.25})", Effect::Take, 12.25},
        LineCase{"Whole", R"(  {"content_offset_seconds":7}  )", Effect::Take, 7.0},
        LineCase{"Exponent", R"({"content_offset_seconds": 1.5E1})", Effect::Take, 15.0},
        LineCase{"Negative", R"({"content_offset_seconds": -0.5})", Effect::Take, -0.5},
        LineCase{"Tiny", R"({"content_offset_seconds": 1e-400})", Effect::Take, 0.0},
        LineCase{"TrueIsOne", R"({"content_offset_seconds": true})", Effect::Take, 1.0},
        LineCase{"OffsetsVideo", R"({"offsets": {"video": 42.5, "x": [1, {}]}})", Effect::Take,
                 42.5},
        LineCase{"BothKeysFirstWins", R"({"offsets": {"video": 1}, "content_offset_seconds": 30})",
                 Effect::Take, 30.0},
        LineCase{"EscapedName", R"({"content\u005foffset_seconds": 31})", Effect::Take, 31.0},
        LineCase{"DuplicateLastWins",
                 R"({"content_offset_seconds": "x", "content_offset_seconds": 32})", Effect::Take,
                 32.0},
        LineCase{"DuplicateOffsetsLastWins",
                 R"({"offsets": 5, "offsets": {"video": 33, "video": 34}})", Effect::Take, 34.0},
        LineCase{"NestedAndUnicode",
                 "{\"commenter\": {\"name\": \"Zo\xC3\xA9 \xF0\x9F\x98\x80\"}, \"message\": "
                 "{\"body\": \"caf\\u00e9 \\\"quoted\\\" \\ud83d\\ude00\", \"fragments\": "
                 "[{\"text\": \"x\"}, [], {}]}, \"content_offset_seconds\": 35}",
                 Effect::Take, 35.0}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Stopped, ChatJsonLine,
    ::testing::Values(
        LineCase{"BareNumber", "42", Effect::Stop}, LineCase{"BareTrue", "true", Effect::Stop},
        LineCase{"BareNull", " null ", Effect::Stop},
        LineCase{"ArrayHoldingTheName", R"([1, "content_offset_seconds"])", Effect::Stop},
        LineCase{"ArrayHoldingOffsets", R"(["offsets"])", Effect::Stop},
        LineCase{"TextHoldingTheName", R"("see content_offset_seconds here")", Effect::Stop},
        LineCase{"TextHoldingOffsets", R"("no offsets")", Effect::Stop},
        LineCase{"EscapedTextHoldingTheName", R"("content_offset\u005fseconds")", Effect::Stop},
        LineCase{"OffsetsNumber", R"({"offsets": 12})", Effect::Stop},
        LineCase{"OffsetsNull", R"({"offsets": null})", Effect::Stop},
        LineCase{"OffsetsArrayHoldingVideo", R"({"offsets": [1, "video"]})", Effect::Stop},
        LineCase{"OffsetsTextHoldingVideo", R"({"offsets": "a video"})", Effect::Stop}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Chat, TimeOfAnotherKindFailsTheAnalysis) {
    for (const char* value : {R"("12.5")", "null", "[1]", R"({"s": 1})"}) {
        SCOPED_TRACE(value);
        std::string content = offset_line(1) + "\n{\"content_offset_seconds\": " + value + "}\n" +
                              offset_line(2) + "\n";
        testing::internal::CaptureStdout();
        EXPECT_THROW(parse_chat_json(file("k.json", content)), std::runtime_error);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Error parsing chat JSON"), std::string::npos) << out;
        testing::internal::CaptureStdout();
        EXPECT_THROW(analyze_chat(file("k.json", content)), std::runtime_error);
        testing::internal::GetCapturedStdout();
    }
    // Through "offsets" too; and a later stop still prints its line before the failure.
    std::string content = offset_line(1) + "\n{\"offsets\": {\"video\": \"3\"}}\n7\n";
    testing::internal::CaptureStdout();
    EXPECT_THROW(parse_chat_json(file("k.json", content)), std::runtime_error);
    Lines out = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(starts_with(out[0], "Error parsing chat JSON: "));
}

TEST_F(Chat, InvalidUtf8EndsTheReading) {
    const std::vector<std::string> bad = {
        "\xFF",              // never valid
        "\xC0\xAF",          // overlong '/'
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xE2\x82",          // cut short
        "\x80",              // a lone continuation byte
    };
    for (const std::string& bytes : bad) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        // Inside a valid line, and in a line that is not JSON at all: both stop the reading.
        for (const std::string& line :
             {"{\"content_offset_seconds\": 5, \"m\": \"" + bytes + "\"}", "garbage " + bytes}) {
            Read r = read_json(
                file("u.json", offset_line(100) + "\n" + line + "\n" + offset_line(200) + "\n"));
            EXPECT_EQ(r.times, (std::vector<double>{100}));
            ASSERT_EQ(r.out.size(), 1u);
            EXPECT_TRUE(starts_with(r.out[0], "Error parsing chat JSON: ")) << r.out[0];
            EXPECT_NE(r.out[0].find("line 2"), std::string::npos) << r.out[0];
        }
    }
    // The same bytes at the very end of the file, without a final line break.
    Read r = read_json(file("u.json", offset_line(100) + "\n" + offset_line(200) + "\xE2\x82"));
    EXPECT_EQ(r.times, (std::vector<double>{100}));
    EXPECT_EQ(r.out.size(), 1u);
}

TEST_F(Chat, LineBreaks) {
    // LF, CR LF and lone CR all end lines; a lone CR splits what would be one line.
    Read r =
        read_json(file("n.json", offset_line(1) + "\r\n" + offset_line(2) + "\r" + offset_line(3) +
                                     "\n\r\n\r" + offset_line(4) + "\r\r" + offset_line(5) + "\r"));
    EXPECT_EQ(r.times, (std::vector<double>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(r.out.empty());
    // A CR inside a text ends the line, so neither half is valid JSON.
    Read split = read_json(
        file("s.json", "{\"content_offset_seconds\": 6, \"m\": \"a\rb\"}\n" + offset_line(7)));
    EXPECT_EQ(split.times, (std::vector<double>{7}));
    // Line numbers in the error line count every kind of line break.
    Read numbered = read_json(file("e.json", offset_line(1) + "\r\n\r\n\r" + "[]\rnull\n"));
    ASSERT_EQ(numbered.out.size(), 1u);
    EXPECT_NE(numbered.out[0].find("line 5"), std::string::npos) << numbered.out[0];
}

TEST_F(Chat, LinesAcrossReadBlocksAndLongLines) {
    // Lines of many sizes, CR LF ends, one line of 3 MB: every line must arrive whole, also
    // where a block boundary falls inside it or between its CR and LF.
    std::string content;
    std::vector<double> expected;
    for (int i = 0; i < 30000; ++i) {
        std::string pad(static_cast<std::size_t>((i * 37) % 200), 'x');
        content +=
            "{\"m\": \"" + pad + "\", \"content_offset_seconds\": " + std::to_string(i) + "}\r\n";
        expected.push_back(i);
        if (i == 20000) {
            content +=
                "{\"m\": \"" + std::string(3 << 20, 'y') + "\", \"content_offset_seconds\": 0.5}\r";
            expected.push_back(0.5);
        }
    }
    std::sort(expected.begin(), expected.end());
    Read r = read_json(file("big.json", content));
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.times, expected);
}

TEST_F(Chat, LineBreakSplitByTheReadBlock) {
    // The file is read in blocks of 1 MiB. A CR as the last byte of the first block is either
    // half of a CR LF (one line break, not two) or a lone CR; the line numbers in the error
    // line show which way it was read.
    constexpr std::size_t kBlock = 1 << 20;
    for (const std::string after_cr : {"\n", ""}) {
        SCOPED_TRACE(after_cr.empty() ? "lone CR" : "CR LF");
        std::string content;
        int n = 0;
        while (content.size() < kBlock - 400) content += offset_line(n++) + "\r\n";
        const std::string head = "{\"m\": \"", tail = "\", \"content_offset_seconds\": 0.5}";
        content += head +
                   std::string(kBlock - 1 - content.size() - head.size() - tail.size(), 'x') +
                   tail + "\r" + after_cr;
        ASSERT_EQ(content[kBlock - 1], '\r');
        content += offset_line(n) + "\n7\n";
        Read r = read_json(file("b.json", content));
        EXPECT_EQ(r.times.size(), static_cast<std::size_t>(n) + 2);
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_NE(r.out[0].find("line " + std::to_string(n + 3) + ":"), std::string::npos)
            << r.out[0];
    }
}

TEST_F(Chat, ByteOrderMarkCostsTheFirstLine) {
    Read r = read_json(file("bom.json", "\xEF\xBB\xBF" + replay({1, 2, 3})));
    EXPECT_EQ(r.times, (std::vector<double>{2, 3}));
    EXPECT_TRUE(r.out.empty());
}

TEST_F(Chat, WholeArrayOnOneLineHasNoMessages) {
    Analysis a = analyze(
        file("arr.json", R"([{"content_offset_seconds": 1}, {"content_offset_seconds": 2}])"));
    EXPECT_EQ(a.out.back(), "No chat messages found.");
    EXPECT_TRUE(a.windows.empty());
}

// ---------------------------------------------------------------------------------------------
// Lines of a file: the length bound and what is not a regular file

std::vector<std::pair<std::size_t, std::string>> all_lines(LineReader& reader) {
    std::vector<std::pair<std::size_t, std::string>> lines;
    std::string_view line;
    while (reader.next(line)) lines.emplace_back(reader.line_number(), std::string(line));
    return lines;
}

TEST_F(Chat, LinesLongerThanTheBoundArePassedOverAndCounted) {
    using Numbered = std::vector<std::pair<std::size_t, std::string>>;
    const std::string longer(5000, 'x');  // well past the bound and past one UTF-8 check
    // Long lines ended by LF, CR LF, a lone CR, and by the end of the file; the one at exactly
    // the bound is still returned.
    LineReader reader(file("l.txt", "a\n" + longer + "\nb\r\n" + longer + "\r\n" +
                                        std::string(64, 'y') + "\r" + longer + "\rc\n" + longer),
                      true, 64);
    EXPECT_EQ(all_lines(reader),
              (Numbered{{1, "a"}, {3, "b"}, {5, std::string(64, 'y')}, {7, "c"}}));
    EXPECT_EQ(reader.line_number(), 8u);

    // Their UTF-8 is still checked, a sequence cut by the end of a read block included.
    const std::string euro = "\xE2\x82\xAC";
    std::string good_long;
    while (good_long.size() < 3 << 20) good_long += euro + "abc";
    LineReader fine(file("g.txt", "a\n" + good_long + "\nb\n"), false, 1000);
    EXPECT_EQ(all_lines(fine), (Numbered{{1, "a"}, {3, "b"}}));
    for (const std::string& bad : {std::string("\xED\xB0\x80"), std::string("\xE2\x82")}) {
        LineReader reader2(file("u.txt", "a\n" + longer + bad + longer + "\nb\n"), false, 64);
        std::string_view line;
        EXPECT_TRUE(reader2.next(line));
        try {
            reader2.next(line);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("in line 2"), std::string::npos) << e.what();
        }
    }
}

TEST_F(Chat, AnOverLongJsonLineIsSkippedLikeInvalidJson) {
    // A message line longer than the bound (16 MiB) is skipped; the lines around it count.
    std::string huge = "{\"content_offset_seconds\": 3, \"m\": \"" +
                       std::string(LineReader::kDefaultMaxLine, 'z') + "\"}";
    Read r = read_json(file("h.json", offset_line(1) + "\n" + huge + "\n" + offset_line(2) + "\n"));
    EXPECT_EQ(r.times, (std::vector<double>{1, 2}));
    EXPECT_TRUE(r.out.empty());
}

TEST_F(Chat, WhatIsNotARegularFileIsRefusedAtOnce) {
    // A FIFO without a writer would block the reader for good; a device never ends.
    const std::string fifo = (dir / "chat.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        Read r = read_json(path);
        EXPECT_TRUE(r.times.empty());
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(r.out[0],
                  "Error parsing chat JSON: cannot read '" + path + "': not a regular file");
    }
    Read vtt = read_vtt(fifo);
    ASSERT_EQ(vtt.out.size(), 1u);
    EXPECT_TRUE(starts_with(vtt.out[0], "Error parsing VTT: ")) << vtt.out[0];
}

// ---------------------------------------------------------------------------------------------
// Chat exports: one JSON document holding a "comments" array

TEST_F(Chat, ChatExportDocumentsReadAsChat) {
    // Laid out on many lines, one of which ("1") stops the JSON-lines reader; the comments
    // hold both spellings of the time, a repeated one, none, an escaped name and an item that
    // is not an object.
    const std::string doc = R"({
    "FileInfo": {"Version": {"Major": 1, "Minor": 10}},
    "streamer": {"name": "someone", "id": 5},
    "emotes": [
        1
    ],
    "comments": [
        {"_id": "a", "content_offset_seconds": 12.5, "message": {"body": "hi \" ] } \u00e9"}},
        {"_id": "b", "contentOffsetSeconds": 3},
        {"_id": "c", "content_offset_seconds": 40, "contentOffsetSeconds": 1},
        {"_id": "d", "message": {"body": "no time", "fragments": [{"text": "x"}, []]}},
        "not an object", 17, null,
        {"_id": "e", "content\u005foffset_seconds": 7, "content_offset_seconds": 8},
        {"_id": "f", "content_offset_seconds": 1e1, "commenter": {"display_name": "Zo\u00e9"}}
    ],
    "embeddedData": null
})";
    const std::vector<double> expected = {3, 8, 10, 12.5, 40};
    Read r = read_json(file("export.json", doc));
    EXPECT_EQ(r.times, expected);
    EXPECT_TRUE(r.out.empty()) << r.out[0];

    // The same document on one line.
    std::string one_line = doc;
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    Read single = read_json(file("export1.json", one_line));
    EXPECT_EQ(single.times, expected);
    EXPECT_TRUE(single.out.empty());
}

struct ExportCase {
    const char* name;
    std::string doc;
    std::vector<double> times;
    bool error_line;
};

void PrintTo(const ExportCase& c, std::ostream* os) {
    *os << c.name;
}

class ChatExport : public Chat, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ChatExport, WhatIsAnExportAndWhereItBreaks) {
    const ExportCase& c = GetParam();
    Read r = read_json(file("e.json", c.doc));
    EXPECT_EQ(r.times, c.times);
    if (c.error_line) {
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_TRUE(starts_with(r.out[0], "Error parsing chat JSON: ")) << r.out[0];
    } else {
        EXPECT_TRUE(r.out.empty()) << r.out[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ChatExport,
    ::testing::Values(
        // Not exports: nothing is read from them, as before.
        ExportCase{"BareArrayOnOneLine", R"([{"content_offset_seconds": 1}])", {}, false},
        ExportCase{
            "NoCommentsMember", R"({"messages": [{"content_offset_seconds": 1}]})", {}, false},
        ExportCase{
            "CommentsNotAnArray", R"({"comments": {"content_offset_seconds": 1}})", {}, false},
        ExportCase{"NestedComments",
                   R"({"video": {"comments": [{"content_offset_seconds": 1}]}})",
                   {},
                   false},
        ExportCase{"BrokenBeforeTheComments",
                   "{\"video\": [1,\n\"comments\": [{\"content_offset_seconds\": 1}]}",
                   {},
                   false},
        ExportCase{"EmptyComments", R"({"comments": []})", {}, false},
        // Exports that break: the times before the break, and one error line.
        ExportCase{
            "Truncated",
            R"({"comments": [{"content_offset_seconds": 1}, {"content_offset_seconds": 2}, {"content_off)",
            {1, 2},
            true},
        ExportCase{
            "ExtraDataAfter", R"({"comments": [{"content_offset_seconds": 1}]} x)", {1}, true},
        ExportCase{"InvalidUtf8InAComment",
                   "{\"comments\": [{\"content_offset_seconds\": 1}, {\"m\": \"\xED\xB0\x80\"}, "
                   "{\"content_offset_seconds\": 2}]}",
                   {1},
                   true},
        // The last "comments" array is the member's value.
        ExportCase{
            "RepeatedComments",
            R"({"comments": [{"content_offset_seconds": 1}], "comments": [{"contentOffsetSeconds": 2}]})",
            {2},
            false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Chat, AnExportTimeOfAnotherKindFailsTheAnalysis) {
    std::string path =
        file("k.json",
             R"({"comments": [{"content_offset_seconds": 1}, {"contentOffsetSeconds": "5"}]})");
    testing::internal::CaptureStdout();
    EXPECT_THROW(parse_chat_json(path), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Chat, LargeExportsAreStreamed) {
    // One line longer than the JSON-lines bound (a 17 MiB embedded string first), then many
    // comments whose strings, escapes and UTF-8 sequences fall across every read block.
    std::string doc = "{\"embeddedData\": \"" + std::string(17 << 20, 'e') + "\", \"comments\": [";
    std::vector<double> expected;
    for (int i = 0; i < 40000; ++i) {
        std::string pad(static_cast<std::size_t>((i * 31) % 97), 'p');
        if (i) doc += ", ";
        doc += "{\"message\": {\"body\": \"" + pad + "\\u00e9\xE2\x82\xAC\\\"\"}, " +
               (i % 2 ? "\"contentOffsetSeconds\": " : "\"content_offset_seconds\": ") +
               std::to_string(i) + ".5}";
        expected.push_back(i + 0.5);
    }
    doc += "]}";
    Read r = read_json(file("big_export.json", doc));
    EXPECT_TRUE(r.out.empty()) << r.out[0];
    EXPECT_EQ(r.times, expected);
}

// ---------------------------------------------------------------------------------------------
// WebVTT reader

TEST_F(Chat, VttTimes) {
    std::string vtt =
        "WEBVTT\r\n\r\n"
        "00:00:01.000 --> 00:00:04.000\r\n"
        "first message\r\n\r\n"
        "01:02:03.456 --> 01:02:05.000\n"
        "someone wrote 00:00:09.250 in chat\n"  // a full timestamp in a cue counts too
        "02:03.500 --> 02:04.000\n"             // no hours: not found
        "x123:45:67.890y\n"                     // the leftmost match: 23:45:67.890
        "1:2:3.4\r"
        "99:99:99.999 and 00:00:00.001\n";  // fields are not range-checked
    Read r = read_vtt(file("c.vtt", vtt));
    std::vector<double> expected = {1.0, 3723.0 + 0.456, 9.25, 23 * 3600 + 45 * 60 + 67 + 0.89,
                                    99 * 3600 + 99 * 60 + 99 + 0.999};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(r.times, expected);
    EXPECT_TRUE(r.out.empty());
}

TEST_F(Chat, VttStopsAtInvalidUtf8AndUnreadableFiles) {
    Read r = read_vtt(file("u.vtt",
                           "00:00:05.000 --> 00:00:06.000\n\xC3\x28 00:00:07.000\n"
                           "00:00:08.000\n"));
    EXPECT_EQ(r.times, (std::vector<double>{5.0}));
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_TRUE(starts_with(r.out[0], "Error parsing VTT: ")) << r.out[0];

    Read missing = read_vtt((dir / "none.vtt").string());
    EXPECT_TRUE(missing.times.empty());
    ASSERT_EQ(missing.out.size(), 1u);
    EXPECT_TRUE(starts_with(missing.out[0], "Error parsing VTT: "));
}

}  // namespace
