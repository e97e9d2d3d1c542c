// The settings record: parsing, the written form, the reading rules and the two loaders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/config.h"
#include "support/test_support.h"

using namespace zazava;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ConfigFile, SavingTheUntouchedFormWritesTheFourteenMembersInOrder) {
    Config config = fallback_config();
    // The window's save assigns its twelve keys; the last four are new and are appended.
    config.set("audio_threshold", 0.05);
    config.set("min_duration", 10.0);
    config.set("max_duration", 60.0);
    config.set("twitch_auth_token", "");
    config.set("use_chat_analysis", true);
    config.set("facecam_position", "None");
    config.set("min_shorts", 1);
    config.set("max_shorts", 10);
    config.set("smart_audio", true);
    config.set("pre_roll", 10.0);
    config.set("post_roll", 5.0);
    config.set("audio_multiplier", 2.5);

    TempDir dir;
    std::string path = (dir / "config.json").string();
    write_config(config, path);
    const std::string expected =
        "{\n"
        "    \"audio_threshold\": 0.05,\n"
        "    \"min_duration\": 10.0,\n"
        "    \"max_duration\": 60.0,\n"
        "    \"padding\": 2.0,\n"
        "    \"twitch_auth_token\": \"\",\n"
        "    \"use_chat_analysis\": true,\n"
        "    \"chat_percentile\": 95,\n"
        "    \"facecam_position\": \"None\",\n"
        "    \"min_shorts\": 1,\n"
        "    \"max_shorts\": 10,\n"
        "    \"smart_audio\": true,\n"
        "    \"pre_roll\": 10.0,\n"
        "    \"post_roll\": 5.0,\n"
        "    \"audio_multiplier\": 2.5\n"
        "}";
    EXPECT_EQ(read_file(path), expected);

    // And it reads back to the same record, kinds included.
    Config again = load_config(path);
    EXPECT_EQ(again.snapshot(), config.snapshot());
    EXPECT_TRUE(again.get("chat_percentile")->is_number_integer());
    EXPECT_TRUE(again.get("min_duration")->is_number_float());
}

TEST(ConfigRecord, AssigningKeepsPlacesAndAppendsNewKeys) {
    Config c(parse_json(R"({"unknown": "kept", "max_shorts": 10})"));
    c.set("pre_roll", 1.0);
    c.set("max_shorts", 3);
    EXPECT_FALSE(c.get("absent").has_value());
    EXPECT_EQ(c.get_or("absent", 7), Json(7));
    EXPECT_FALSE(c.contains("absent"));  // reading added nothing
    EXPECT_EQ(dump_json(c.snapshot()),
              "{\n    \"unknown\": \"kept\",\n    \"max_shorts\": 3,\n    \"pre_roll\": 1.0\n}");
}

// ---------------------------------------------------------------------------------------------
// Reading rules

TEST(ReadingRules, AsFlag) {
    const std::pair<const char*, bool> cases[] = {
        {"false", false},    {"null", false}, {"0", false},   {"0.0", false},       {"\"\"", false},
        {"[]", false},       {"{}", false},   {"true", true}, {"1", true},          {"-0.5", true},
        {"\"false\"", true}, {"\"0\"", true}, {"[0]", true},  {"{\"a\": 0}", true}, {"NaN", true},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(as_flag(parse_json(text)), expected) << text;
}

TEST(ReadingRules, ToDouble) {
    const std::pair<const char*, double> cases[] = {
        {"3", 3.0},
        {"2.5", 2.5},
        {"true", 1.0},
        {"false", 0.0},
        {"\" 2.5 \"", 2.5},
        {"\"1e3\"", 1000.0},
        {"\"-.5\"", -0.5},
        {"\"5.\"", 5.0},
        {"\"1_000.5\"", 1000.5},
        {"\"inf\"", kInf},
        {"\"-Infinity\"", -kInf},
        {"\"+INF\"", kInf},
        {"\"\\t7\\n\"", 7.0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(to_double(parse_json(text)), expected) << text;
    EXPECT_TRUE(std::isnan(to_double(parse_json("\"NaN\""))));
    EXPECT_TRUE(std::isnan(to_double(parse_json("\"-nan\""))));

    for (const char* bad :
         {"null", "[]", "{}", "\"\"", "\"  \"", "\"abc\"", "\"1,5\"", "\"1_\"", "\"_1\"",
          "\"1__0\"", "\"1e\"", "\".\"", "\"0x10\"", "\"infinit\"", "\"1.2.3\"", "\"\\u00e9\""}) {
        EXPECT_THROW(to_double(parse_json(bad)), ConfigError) << bad;
    }
}

TEST(ReadingRules, ToInteger) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"3", 3},       {"2.7", 2},          {"-2.7", -2},   {"true", 1},
        {"false", 0},   {"\" 42 \"", 42},    {"\"-7\"", -7}, {"\"+7\"", 7},
        {"\"007\"", 7}, {"\"1_000\"", 1000}, {"1e3", 1000},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(to_integer(parse_json(text)), expected) << text;

    for (const char* bad : {"null", "[]", "{}", "\"2.5\"", "\"\"", "\"abc\"", "\"1e3\"", "NaN",
                            "Infinity", "\"99999999999999999999\"", "1e300"}) {
        EXPECT_THROW(to_integer(parse_json(bad)), ConfigError) << bad;
    }
}

TEST(ReadingRules, ErrorsDescribeTheOffendingValue) {
    try {
        to_double(Json("abc"));
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("\"abc\""), std::string::npos) << e.what();
    }
    try {
        to_integer(Json::array({1, 2}));
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("array"), std::string::npos) << e.what();
    }
}

// ---------------------------------------------------------------------------------------------
// Loaders and the writer

TEST(ConfigLoaders, UnusableFilesFailStrictlyAndFallBackInTheWindow) {
    TempDir dir;
    const std::string path = (dir / "config.json").string();
    const Json fallback = fallback_config().snapshot();

    // Missing file.
    EXPECT_THROW(load_config(path), ConfigError);
    EXPECT_EQ(load_config_or_fallback(path).snapshot(), fallback);

    for (const char* content : {"", "   ", "not json", "[]", "\"text\"", "42", "null", "true",
                                "{\"a\": 1", "\xEF\xBB\xBF{}"}) {
        write_file(path, content);
        EXPECT_THROW(load_config(path), ConfigError) << content;
        EXPECT_EQ(load_config_or_fallback(path).snapshot(), fallback) << content;
    }

    // A folder in place of the file.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_THROW(load_config(path), ConfigError);
    EXPECT_EQ(load_config_or_fallback(path).snapshot(), fallback);
}

TEST(ConfigLoaders, AnEmptyObjectIsAnEmptyRecord) {
    TempDir dir;
    const std::string path = (dir / "config.json").string();
    write_file(path, " {} \n");
    EXPECT_TRUE(load_config(path).snapshot().empty());
    EXPECT_TRUE(load_config_or_fallback(path).snapshot().empty());
}

TEST(ConfigLoaders, TheLoadErrorNamesTheProblem) {
    TempDir dir;
    const std::string path = (dir / "config.json").string();
    try {
        load_config(path);
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
    write_file(path, "[]");
    try {
        load_config(path);
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("object"), std::string::npos) << e.what();
    }
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(ConfigWriter, TheFileIsOwnerOnlyAfterEverySave) {
    TempDir dir;
    const std::string path = (dir / "config.json").string();
    Config c = fallback_config();
    c.set("twitch_auth_token", "secret");
    write_config(c, path);
    EXPECT_EQ(mode_of(path), 0600u);

    ::chmod(path.c_str(), 0644);
    write_config(c, path);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(load_config(path).snapshot(), c.snapshot());
}

TEST(ConfigWriter, AFailedSaveLeavesTheOldFileAndNoLeftovers) {
    if (::geteuid() == 0) {
        // root writes into read-only folders; use a path whose folder does not exist instead.
        TempDir dir;
        EXPECT_THROW(write_config(fallback_config(), (dir / "missing" / "config.json").string()),
                     ConfigError);
        return;
    }
    TempDir dir;
    const std::string path = (dir / "config.json").string();
    write_file(path, "{\"old\": 1}");
    ::chmod(dir.str().c_str(), 0500);
    EXPECT_THROW(write_config(fallback_config(), path), ConfigError);
    ::chmod(dir.str().c_str(), 0700);
    EXPECT_EQ(read_file(path), "{\"old\": 1}");
}

TEST(ConfigWriter, AFailedRenameLeavesTheOldFolderEntryAndNoTemporaryFile) {
    TempDir dir;
    // A non-empty folder named config.json cannot be replaced by a file.
    const std::filesystem::path path = dir / "config.json";
    std::filesystem::create_directory(path);
    write_file(path / "keep", "x");
    EXPECT_THROW(write_config(fallback_config(), path.string()), ConfigError);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);  // only the folder: the temporary file was removed
    EXPECT_EQ(read_file(path / "keep"), "x");
}

}  // namespace
