// JSON as text: the parser, the written form, the shortest doubles, and the string decoding
// that the settings parser and the chat scanner share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/chat_scan.h"
#include "core/json_lex.h"
#include "core/json_text.h"

using namespace zazava;

namespace {

// Checks parse_json, dump_json and format_double against exact inputs and outputs. It also checks
// that read_json_string and scan_chat_line accept and decode strings just as parse_json does. Most
// tests parse a literal, inspect value kinds through the Json accessors, then compare dump_json's
// output byte for byte, so any change to indentation, separators or number formatting shows up
// here. The tests share only kInf and build their own values. The last test feeds each string case
// to all three readers, then requires the written form to be ASCII and to read back unchanged.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A repeated key keeps the position of its first appearance but takes the later value: "padding"
// is listed second and holds 3, an integer because 3 has no fraction. A fraction or exponent makes
// a float even when the value is whole, so 10.0 and 1e2 are written as 10.0 and 100.0.
TEST(JsonParse, KeepsKindsOrderAndFirstPlaceOfARepeatedKey) {
    Json j = parse_json(R"( {"z": 1, "padding": 1.0, "a": 10.0, "padding": 3, "e": 1e2} )");
    ASSERT_TRUE(j.is_object());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "padding", "a", "e"}));
    EXPECT_TRUE(j["z"].is_number_integer());
    EXPECT_TRUE(j["a"].is_number_float());
    EXPECT_TRUE(j["e"].is_number_float());
    EXPECT_TRUE(j["padding"].is_number_integer());
    EXPECT_EQ(j["padding"].get<int>(), 3);
    EXPECT_EQ(dump_json(j),
              "{\n    \"z\": 1,\n    \"padding\": 3,\n    \"a\": 10.0,\n    \"e\": 100.0\n}");
}

// NaN, Infinity and -Infinity are accepted as bare words, also inside arrays, and written back the
// same way; the lowercase spellings are rejected below.
TEST(JsonParse, AcceptsTheNonFiniteWords) {
    Json j = parse_json(R"({"a": NaN, "b": Infinity, "c": -Infinity, "d": [NaN]})");
    EXPECT_TRUE(std::isnan(j["a"].get<double>()));
    EXPECT_EQ(j["b"].get<double>(), kInf);
    EXPECT_EQ(j["c"].get<double>(), -kInf);
    EXPECT_EQ(dump_json(j),
              "{\n    \"a\": NaN,\n    \"b\": Infinity,\n    \"c\": -Infinity,\n    \"d\": [\n"
              "        NaN\n    ]\n}");
}

TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
    Json j = parse_json(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "caf\u00C9"])");
    EXPECT_EQ(j[0].get<std::string>(), "a\"\\/\b\f\n\r\t");
    EXPECT_EQ(j[1].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(j[2].get<std::string>(), "caf\xC3\x89");
}

TEST(JsonParse, RejectsWhatIsNotJson) {
    // Covers empty or blank text, a missing colon, trailing commas, single quotes, leading zeros,
    // bare signs and dots, trailing text, a raw tab, unknown escapes, a truncated word, a bad
    // exponent and an invalid UTF-8 byte.
    for (const char* bad : {"", "   ", "{", "{\"a\" 1}", "{\"a\": 1,}", "[1,]", "{'a': 1}", "01",
                            "1.", ".5", "+1", "nan", "infinity", "{\"a\": 1} x", "\"tab\there\"",
                            "\"\\x\"", "tru", "{\"a\":\"\xff\"}", "[1e]"}) {
        EXPECT_THROW(parse_json(bad), JsonError) << "input: " << bad;
    }
}

// 18446744073709551615 is the largest 64-bit unsigned value and stays an integer; a longer integer
// falls back to a double, and exponents past the double range give infinity, or zero for tiny
// magnitudes.
TEST(JsonParse, HugeNumbersBecomeDoublesOrInfinity) {
    EXPECT_TRUE(parse_json("18446744073709551615").is_number_unsigned());
    Json big = parse_json("123456789012345678901234567890");
    EXPECT_TRUE(big.is_number_float());
    EXPECT_EQ(parse_json("1e400").get<double>(), kInf);
    EXPECT_EQ(parse_json("-1e400").get<double>(), -kInf);
    EXPECT_EQ(parse_json("1e-400").get<double>(), 0.0);
}

struct DoubleCase {
    double value;
    const char* text;
};

// Whole values keep a trailing .0 so they read back as floats; from 1e16 up and below 1e-4 the
// exponent form is used, with a sign and at least two digits, as in 1e-05.
TEST(JsonWriter, WritesDoublesInShortestRoundTripForm) {
    const DoubleCase cases[] = {
        {0.05, "0.05"},
        {10.0, "10.0"},
        {15.0, "15.0"},
        {0.0001, "0.0001"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {0.00001, "1e-05"},
        {2.5e-07, "2.5e-07"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5e300, "1.5e+300"},
        {-123.456, "-123.456"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1234567.5, "1234567.5"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {kInf, "Infinity"},
        {-kInf, "-Infinity"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.value), c.text);
        // NaN never compares equal to itself, so only the other texts are checked to parse back to
        // the exact same double.
        if (!std::isnan(c.value)) {
            EXPECT_EQ(parse_json(c.text).get<double>(), c.value) << c.text;
        }
    }
}

TEST(JsonWriter, WritesPureAsciiWithLowercaseEscapes) {
    Json j = Json::object();
    j["twitch_auth_token"] = "t\xC3\xA9st\xF0\x9F\x98\x80/\"\\\x01\x7f\t";
    EXPECT_EQ(
        dump_json(j),
        "{\n    \"twitch_auth_token\": \"t\\u00e9st\\ud83d\\ude00/\\\"\\\\\\u0001\\u007f\\t\"\n}");
    // Keys are escaped the same way.
    Json k = Json::object();
    k["cl\xC3\xA9"] = 1;
    EXPECT_EQ(dump_json(k), "{\n    \"cl\\u00e9\": 1\n}");
}

// Empty containers stay on one line; the others put each member on its own line, indented four
// spaces per level, with no trailing comma.
TEST(JsonWriter, LaysOutNestedValuesAndEmptyContainers) {
    Json j =
        parse_json(R"({"a": [], "b": {}, "c": [1, {"d": null, "e": [true, false]}], "f": -7})");
    EXPECT_EQ(dump_json(j),
              "{\n"
              "    \"a\": [],\n"
              "    \"b\": {},\n"
              "    \"c\": [\n"
              "        1,\n"
              "        {\n"
              "            \"d\": null,\n"
              "            \"e\": [\n"
              "                true,\n"
              "                false\n"
              "            ]\n"
              "        }\n"
              "    ],\n"
              "    \"f\": -7\n"
              "}");
    EXPECT_EQ(dump_json(Json::object()), "{}");
}

// The settings parser and the chat scanner read strings with the same pieces; they must agree
// on every input: the same text, or both reject it. Whatever they accept, the writer writes
// in a form that reads back to the same text.
struct StringCase {
    // Only used as the SCOPED_TRACE label, so a failure names its case.
    const char* name;
    std::string raw;                     // between the quotes
    std::optional<std::string> decoded;  // nothing: not a valid JSON string
};

// Escaped lone surrogates are kept as their three-byte encodings, and a high surrogate pairs only
// with a low one directly after it; the same surrogate bytes written raw are rejected, as are
// overlong, out-of-range and truncated UTF-8.
TEST(JsonStrings, SettingsParserAndChatScannerDecodeAlike) {
    const StringCase cases[] = {
        {"plain", "plain", "plain"},
        {"simple escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {"two-byte escape", R"(caf\u00e9)", "caf\xC3\xA9"},
        {"upper-case hex", R"(\u00C9)", "\xC3\x89"},
        {"surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", R"(\ud800)", "\xED\xA0\x80"},
        {"lone low surrogate", R"(\udc00)", "\xED\xB0\x80"},
        {"high then text", R"(\ud800x)", "\xED\xA0\x80x"},
        {"high then non-surrogate escape", R"(\ud800\u0041)",
         "\xED\xA0\x80"
         "A"},
        {"low then high", R"(\udc00\ud800)", "\xED\xB0\x80\xED\xA0\x80"},
        {"high, then a pair", R"(\ud800\ud800\udc00)", "\xED\xA0\x80\xF0\x90\x80\x80"},
        {"raw UTF-8", "Zo\xC3\xA9 \xF0\x9F\x98\x80", "Zo\xC3\xA9 \xF0\x9F\x98\x80"},
        {"raw encoded low surrogate", "\xED\xB0\x80", std::nullopt},
        {"escape then raw low surrogate", "\\ud800\xED\xB0\x80", std::nullopt},
        {"raw encoded high surrogate", "\xED\xA0\x80", std::nullopt},
        {"overlong", "\xC0\xAF", std::nullopt},
        {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"never valid byte", "\xFF", std::nullopt},
        {"cut short", "\xE2\x82", std::nullopt},
        {"lone continuation byte", "\x80", std::nullopt},
        {"bad escape", R"(\x41)", std::nullopt},
        {"short unicode escape", R"(\u12)", std::nullopt},
        {"raw tab", "a\tb", std::nullopt},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string quoted = "\"" + c.raw + "\"";

        std::optional<std::string> settings;
        try {
            // A JsonError leaves settings empty, which stands for rejection.
            settings = parse_json(quoted).get<std::string>();
        } catch (const JsonError&) {
        }

        std::optional<std::string> chat;
        const char* p = quoted.data();
        std::string storage;
        std::string_view text;
        // read_json_string advances p; the case counts as accepted only if it returns true and p
        // stops exactly at the end, past the closing quote.
        if (read_json_string(p, quoted.data() + quoted.size(), storage, text) &&
            p == quoted.data() + quoted.size())
            chat = std::string(text);
        ChatLine line;
        // scan_chat_line is checked only for accepting or rejecting, not for the decoded text.
        EXPECT_EQ(scan_chat_line(quoted, line), c.decoded.has_value());

        EXPECT_EQ(settings, c.decoded);
        EXPECT_EQ(chat, c.decoded);
        if (c.decoded) {
            // Written as pure ASCII, and read back to the same text.
            std::string written = dump_json(Json(*c.decoded));
            // Every byte must be below 0x80, lone surrogates included.
            for (char ch : written) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << written;
            EXPECT_EQ(parse_json(written).get<std::string>(), *c.decoded) << written;
        }
    }
}

}  // namespace
