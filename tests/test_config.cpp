// The settings record: parsing, the written form, the reading rules and the two loaders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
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

// Only twelve keys are assigned, yet fourteen are written. padding and chat_percentile are never
// set, so they keep the values and places fallback_config gave them, fourth and seventh among the
// assigned keys.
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
    // Floats are written with a fraction even when whole (10.0, 2.0), integers without one (95,
    // 1). Indentation is four spaces, and no newline follows the closing brace.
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
    // Equal snapshots alone would not show that number kinds survived the round trip, so the next
    // two checks confirm chat_percentile reads back as an integer and min_duration as a float.
    EXPECT_EQ(again.snapshot(), config.snapshot());
    EXPECT_TRUE(again.get("chat_percentile")->is_number_integer());
    EXPECT_TRUE(again.get("min_duration")->is_number_float());
}

TEST(ConfigRecord, AssigningKeepsPlacesAndAppendsNewKeys) {
    // Starts from a parsed object rather than the fallback, so a key the program does not know
    // ("unknown") must be carried through untouched.
    Config c(parse_json(R"({"unknown": "kept", "max_shorts": 10})"));
    c.set("pre_roll", 1.0);
    // Reassigning max_shorts keeps its second place, and pre_roll, being new, goes last. The
    // written order is therefore unknown, max_shorts, pre_roll, and the assigned 1.0 is written as
    // 1.0, not 1.
    c.set("max_shorts", 3);
    EXPECT_FALSE(c.get("absent").has_value());
    // get_or hands back the default 7 as a Json when the key is missing.
    EXPECT_EQ(c.get_or("absent", 7), Json(7));
    EXPECT_FALSE(c.contains("absent"));  // reading added nothing
    EXPECT_EQ(dump_json(c.snapshot()),
              "{\n    \"unknown\": \"kept\",\n    \"max_shorts\": 3,\n    \"pre_roll\": 1.0\n}");
}

// ---------------------------------------------------------------------------------------------
// Reading rules

TEST(ReadingRules, AsFlag) {
    // Only false, null, numeric zero, and empty strings, arrays and objects read as false. A
    // string's content is not interpreted, so "false" and "0" are true, as are a non-empty
    // container holding zero and NaN.
    const std::pair<const char*, bool> cases[] = {
        {"false", false},    {"null", false}, {"0", false},   {"0.0", false},       {"\"\"", false},
        {"[]", false},       {"{}", false},   {"true", true}, {"1", true},          {"-0.5", true},
        {"\"false\"", true}, {"\"0\"", true}, {"[0]", true},  {"{\"a\": 0}", true}, {"NaN", true},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(as_flag(parse_json(text)), expected) << text;
}

TEST(ReadingRules, ToDouble) {
    // Strings are trimmed of surrounding spaces, tabs and newlines. They may use an exponent, a
    // bare leading or trailing dot, underscores between digits, and any letter case of inf or
    // Infinity with a sign. Booleans give 1 and 0.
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
    // NaN spelled in a string gives NaN, with or without a sign; EXPECT_EQ cannot check it because
    // NaN never equals itself.
    EXPECT_TRUE(std::isnan(to_double(parse_json("\"NaN\""))));
    EXPECT_TRUE(std::isnan(to_double(parse_json("\"-nan\""))));

    // Each must throw ConfigError: null and containers, empty or blank strings, a comma decimal,
    // underscores at an edge or doubled, an exponent with no digits, a lone dot, hexadecimal, a
    // cut-off infinity, two dots and non-ASCII text.
    for (const char* bad :
         {"null", "[]", "{}", "\"\"", "\"  \"", "\"abc\"", "\"1,5\"", "\"1_\"", "\"_1\"",
          "\"1__0\"", "\"1e\"", "\".\"", "\"0x10\"", "\"infinit\"", "\"1.2.3\"", "\"\\u00e9\""}) {
        EXPECT_THROW(to_double(parse_json(bad)), ConfigError) << bad;
    }
}

TEST(ReadingRules, ToInteger) {
    // Numbers are truncated toward zero, so 2.7 gives 2 and -2.7 gives -2. Strings are trimmed and
    // may carry a sign, leading zeros and underscores. A JSON number written 1e3 is accepted as
    // 1000.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"3", 3},       {"2.7", 2},          {"-2.7", -2},   {"true", 1},
        {"false", 0},   {"\" 42 \"", 42},    {"\"-7\"", -7}, {"\"+7\"", 7},
        {"\"007\"", 7}, {"\"1_000\"", 1000}, {"1e3", 1000},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(to_integer(parse_json(text)), expected) << text;

    // A string must hold an integer, so "2.5" and "1e3" are refused as text even though 2.7 and
    // 1e3 are accepted as numbers. Non-finite values, and anything beyond the 64-bit range as a
    // string or as 1e300, also throw.
    for (const char* bad : {"null", "[]", "{}", "\"2.5\"", "\"\"", "\"abc\"", "\"1e3\"", "NaN",
                            "Infinity", "\"99999999999999999999\"", "1e300"}) {
        EXPECT_THROW(to_integer(parse_json(bad)), ConfigError) << bad;
    }
}

// A string is quoted in the message with its JSON quotes, while a container is described by its
// kind rather than by its contents.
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
    // The record that every unusable case below must equal when read through the window's loader.
    const Json fallback = fallback_config().snapshot();

    // Missing file.
    EXPECT_THROW(load_config(path), ConfigError);
    EXPECT_EQ(load_config_or_fallback(path).snapshot(), fallback);

    // Empty and blank text, text that is not JSON, top-level values that are not objects and a
    // truncated object each make the strict loader throw and the window's loader fall back.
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

// An empty object is a usable file: the window keeps it as an empty record instead of substituting
// the fallback, so the fallback replaces only unusable files, never missing keys.
TEST(ConfigLoaders, AnEmptyObjectIsAnEmptyRecord) {
    TempDir dir;
    const std::string path = (dir / "config.json").string();
    write_file(path, " {} \n");
    EXPECT_TRUE(load_config(path).snapshot().empty());
    EXPECT_TRUE(load_config_or_fallback(path).snapshot().empty());
}

// The first message carries the system's text for a missing file; the second says the top level
// was not an object.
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

TEST(ConfigLoaders, InvalidUtf8InTheFileIsUnusable) {
    TempDir dir;
    const std::string path = (dir / "config.json").string();
    // A surrogate's UTF-8 form is not UTF-8; after a lone "\ud800" it used to come back from a
    // save as a different character.
    for (const std::string& bytes :
         {std::string("\\ud800\xED\xB0\x80"), std::string("\xFF"), std::string("\xC0\xAF")}) {
        // Each byte sequence is placed inside the token's string value. The strict loader must
        // name UTF-8 in its error, and the window's loader must fall back.
        write_file(path, "{\"twitch_auth_token\": \"" + bytes + "\"}");
        try {
            load_config(path);
            ADD_FAILURE() << "loaded";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos) << e.what();
        }
        EXPECT_EQ(load_config_or_fallback(path).snapshot(), fallback_config().snapshot());
    }
    // A lone surrogate escape survives a save and a reload as it is.
    write_file(path, R"({"twitch_auth_token": "a\ud800b\udc00"})");
    // Escaped surrogates in the JSON text are accepted. A save writes them back as the same
    // escapes, and reloading gives an equal record.
    Config c = load_config(path);
    write_config(c, path);
    EXPECT_EQ(read_file(path), "{\n    \"twitch_auth_token\": \"a\\ud800b\\udc00\"\n}");
    EXPECT_EQ(load_config(path).snapshot(), c.snapshot());
}

TEST(ConfigLoaders, ManyKeysLoadInOrderWithTheLastValueOfARepeatedKey) {
    // Objects are built through a key index; order and repeated keys behave as with few keys.
    std::string text = "{";
    // Builds keys k0 to k1999 with their index as value, then repeats k7 with "last". The text has
    // 2001 members but only 2000 distinct keys.
    for (int i = 0; i < 2000; ++i)
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    text += "\"k7\": \"last\"}";
    Json j = parse_json(text);
    ASSERT_EQ(j.size(), 2000u);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys[0], "k0");
    EXPECT_EQ(keys[7], "k7");  // the first place of the repeated key
    EXPECT_EQ(keys.back(), "k1999");
    // The repeated key keeps its first place but takes the last value given.
    EXPECT_EQ(j["k7"], Json("last"));
}

// Returns the permission bits of path. The stat result is not checked: a failed stat leaves st
// zeroed and gives 0, which fails any 0600 comparison.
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
    // The file was widened to 0644 between saves. The second save must narrow it back to 0600,
    // since the record holds the token.
    write_config(c, path);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(load_config(path).snapshot(), c.snapshot());
}

// Sets both the access time (times[0]) and the modification time (times[1]) to the given number of
// seconds before now; 3600 makes a planted file an hour old.
void set_age(const std::filesystem::path& path, int seconds) {
    struct timeval times[2] = {};
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - seconds;
    ::utimes(path.c_str(), times);
}

// Removed entries are a dot, the config file's name, a dot and exactly six letters or digits, and
// only when old enough. .config.json.fresh1 fits the pattern but has a current time, so it
// survives as a save under way.
TEST(ConfigWriter, StaleTemporaryFilesOfASaveAreRemovedOnTheNextLoadOrSave) {
    TempDir dir;
    const std::string path = (dir / "config.json").string();
    // Left by a save killed before its rename (they hold the token), and look-alikes.
    const std::vector<std::pair<std::string, bool>> entries = {
        {".config.json.a1B2c3", true},    // ours, stale
        {".config.json.Zz9Yy8", true},    // ours, stale
        {".config.json.abc12", false},    // five characters: not our pattern
        {".config.json.abc1234", false},  // seven
        {".config.json.ab-123", false},   // not a letter or digit
        {"x.config.json.abc123", false},  // another name
        {".other.json.abc123", false},    // another file's
    };
    auto plant = [&] {
        for (const auto& [name, stale] : entries) {
            write_file(dir / name, "{\"twitch_auth_token\": \"secret\"}");
            set_age(dir / name, 3600);
        }
        write_file(dir / ".config.json.fresh1", "in progress");  // a save under way: kept
    };
    auto left = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // What must remain: the fresh file and every look-alike.
    std::vector<std::string> expected = {".config.json.fresh1"};
    for (const auto& [name, stale] : entries)
        if (!stale) expected.push_back(name);

    // way 0 uses the window's loader and way 1 the strict loader failing on a missing file. way 2
    // is a save, which also leaves config.json. Each starts from an emptied folder and a fresh
    // planting.
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            std::filesystem::remove(e.path());
        plant();
        std::vector<std::string> want = expected;
        if (way == 0) {
            load_config_or_fallback(path);
        } else if (way == 1) {
            EXPECT_THROW(load_config(path), ConfigError);  // no config.json
        } else {
            write_config(fallback_config(), path);
            want.push_back("config.json");
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(left(), want);
    }
}

// The link text is relative to the link's own folder. After the save the link must still hold that
// text, and the target must hold the content with mode 0600, though it was 0644.
TEST(ConfigWriter, ALinkedFileIsSavedThroughToItsTarget) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    const std::filesystem::path target = dir / "real" / "settings.json";
    write_file(target, "{\"old\": 1}");
    ::chmod(target.c_str(), 0644);
    const std::filesystem::path link = dir / "config.json";
    std::filesystem::create_symlink("real/settings.json", link);  // relative to the link

    Config c = load_config(link.string());
    c.set("twitch_auth_token", "secret");
    write_config(c, link.string());

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "real/settings.json");
    EXPECT_EQ(read_file(target), dump_json(c.snapshot()));
    EXPECT_EQ(mode_of(target.string()), 0600u);
    // No temporary file is left in either folder.
    for (const auto& folder : {dir.path(), dir / "real"}) {
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "config.json" || name == "real" || name == "settings.json") << name;
        }
    }

    // A dangling link: the save creates its target.
    std::filesystem::remove(target);
    // With its target removed the link dangles; the save still writes through it, creating the
    // target file with mode 0600.
    write_config(c, link.string());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), dump_json(c.snapshot()));
    EXPECT_EQ(mode_of(target.string()), 0600u);
}

TEST(ConfigWriter, AFailedSaveLeavesTheOldFileAndNoLeftovers) {
    // A process running as root ignores a folder's missing write permission, so the
    // read-only-folder case cannot fail for it.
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
    // The folder is searchable but not writable (0500), so no temporary file can be created beside
    // config.json and the save must throw. The mode is restored next so the old file can be read
    // and TempDir can clean up.
    EXPECT_THROW(write_config(fallback_config(), path), ConfigError);
    ::chmod(dir.str().c_str(), 0700);
    // The failed save left the old content in place.
    EXPECT_EQ(read_file(path), "{\"old\": 1}");
}

TEST(ConfigWriter, AFailedRenameLeavesTheOldFolderEntryAndNoTemporaryFile) {
    TempDir dir;
    // A non-empty folder named config.json cannot be replaced by a file.
    const std::filesystem::path path = dir / "config.json";
    // A non-empty directory at the target path makes the final rename fail after the temporary
    // file has been written.
    std::filesystem::create_directory(path);
    write_file(path / "keep", "x");
    EXPECT_THROW(write_config(fallback_config(), path.string()), ConfigError);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);  // only the folder: the temporary file was removed
    // The folder and its content are untouched.
    EXPECT_EQ(read_file(path / "keep"), "x");
}

}  // namespace
