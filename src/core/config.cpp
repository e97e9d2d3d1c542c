/*
 * Holds the settings as one JSON object behind a mutex, loads and saves it as a file, and converts
 * stored values into flags, numbers and whole numbers. Loading first sweeps leftover temporaries
 * of unfinished saves, then reads, parses and requires an object. Saving dumps a snapshot, sweeps,
 * and writes atomically to the entry that the path's symbolic links lead to. The converters throw
 * ConfigError with a shortened dump of the offending value.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/files.h"

namespace zazava {

// ---------------------------------------------------------------------------------------------
// Config record

Config::Config() : data_(Json::object()) {}

Config::Config(Json object) : data_(std::move(object)) {
    if (!data_.is_object()) throw ConfigError("settings must be a JSON object");
}

// The mutex cannot be copied, so only the data is taken, through a snapshot under the other
// record's lock; the new record gets a fresh mutex.
Config::Config(const Config& other) : data_(other.snapshot()) {}

Config& Config::operator=(const Config& other) {
    if (this != &other) {
        // The copy is taken before this record's lock, so at most one of the two records' locks is
        // held at any moment.
        Json copy = other.snapshot();
        std::lock_guard lock(mutex_);
        data_ = std::move(copy);
    }
    return *this;
}

std::optional<Json> Config::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    // find, unlike operator[], never inserts, so a read leaves the record unchanged.
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

Json Config::get_or(std::string_view key, const Json& fallback) const {
    // Going through get makes the lookup and the copy happen under a single lock.
    auto value = get(key);
    return value ? std::move(*value) : fallback;
}

bool Config::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return data_.contains(key);
}

void Config::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    // operator[] inserts an absent key before assigning.
    data_[key] = std::move(value);
}

Json Config::snapshot() const {
    std::lock_guard lock(mutex_);
    return data_;
}

Config fallback_config() {
    Json j = Json::object();
    j["audio_threshold"] = 0.05;
    j["min_duration"] = 10.0;
    j["max_duration"] = 60.0;
    j["padding"] = 2.0;
    j["twitch_auth_token"] = "";
    j["use_chat_analysis"] = true;
    // chat_percentile, min_shorts and max_shorts are stored as integers, the durations and
    // threshold as floating numbers.
    j["chat_percentile"] = 95;
    j["facecam_position"] = "None";
    j["min_shorts"] = 1;
    j["max_shorts"] = 10;
    return Config(std::move(j));
}

namespace {

std::string describe(const Json& v) {
    std::string shown = dump_json(v);
    // Dumps longer than 80 characters keep 77 of them plus "...", so 80 in all; line breaks become
    // spaces so the message stays on one line.
    if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
    for (auto& c : shown)
        if (c == '\n') c = ' ';
    // null is named alone, without a dump in parentheses.
    if (v.is_null()) return "null";
    return std::string(json_kind_name(v)) + " (" + shown + ")";
}

}  // namespace

namespace {

Json read_config_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ConfigError("cannot open '" + path + "': " + std::strerror(errno));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // bad() marks a read error; a short or empty file is left for the parser to judge.
    if (in.bad()) throw ConfigError("cannot read '" + path + "'");
    Json value;
    try {
        value = parse_json(ss.str());
    } catch (const JsonError& e) {
        // The JSON error's leading "invalid JSON: " is cut so its detail reads straight after the
        // path.
        throw ConfigError("'" + path + "' is not valid JSON: " +
                          std::string(e.what()).substr(std::strlen("invalid JSON: ")));
    }
    return value;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The entry that `path` names once every symbolic link on it is followed (the last one may
// dangle). A save goes to that entry, so a linked config.json keeps being a link.
fs::path follow_links(const fs::path& path) {
    fs::path current = path;
    // At most 40 hops, so a cycle of links ends at whatever entry the last hop reached.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
        fs::path target = fs::read_symlink(current, ec);
        // A link that cannot be read stops the walk there.
        if (ec) return current;
        // A relative target is resolved against the folder holding the link, as the system does.
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return current;
}

// A temporary file of a save that never finished (the process was killed between creating
// and renaming it) holds the whole record, the token included. Ours are named
// ".{name}.XXXXXX" beside the file, with six letters or digits from mkstemp; one that has not
// been touched for a while is no save in progress any more.
void remove_stale_temporaries(const fs::path& file) {
    constexpr auto kStaleAfter = std::chrono::seconds(10);
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const std::string prefix = "." + file.filename().string() + ".";
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // Any listing error ends the sweep quietly; it never blocks a load or save.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // For config.json the prefix ".config.json." has 13 characters, so a candidate must have
        // exactly 19, the last six letters or digits.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            continue;
        struct stat st {};
        // lstat does not follow links, so only regular files owned by this effective user are
        // removed.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
        // A file touched within the last ten seconds may belong to a save still running, so it
        // stays.
        if (std::chrono::system_clock::now() - modified < kStaleAfter) continue;
        ::unlink(it->path().c_str());
    }
}

void remove_stale_temporaries_of(const std::string& path) {
    const fs::path target = follow_links(path);
    remove_stale_temporaries(target);
    // The link's own folder is swept too when it differs from the target's folder.
    if (target != fs::path(path)) remove_stale_temporaries(path);  // saves from before links
}

}  // namespace

Config load_config(const std::string& path) {
    remove_stale_temporaries_of(path);
    std::error_code ec;
    // Checked before opening, so a directory gets a clear message rather than a read or parse
    // error.
    if (std::filesystem::is_directory(path, ec))
        throw ConfigError("cannot read '" + path + "': Is a directory");
    Json value = read_config_file(path);
    if (!value.is_object())
        throw ConfigError("'" + path + "' must hold a JSON object, not " + json_kind_name(value));
    return Config(std::move(value));
}

Config load_config_or_fallback(const std::string& path) {
    try {
        return load_config(path);
    } catch (const std::exception&) {
        // Any failure, missing file, bad JSON or non-object, yields the fallback settings.
        return fallback_config();
    }
}

void write_config(const Config& config, const std::string& path) {
    // The text is taken first, so the record's lock is not held during the file work.
    const std::string text = dump_json(config.snapshot());
    remove_stale_temporaries_of(path);
    try {
        // Owner-only: the file holds the user's token.
        write_file_atomically(follow_links(path).string(), text, 0600);
    } catch (const fs::filesystem_error& e) {
        // Filesystem errors from the atomic write reach the caller as ConfigError.
        throw ConfigError("cannot write '" + path + "': " + e.code().message());
    }
}

// ---------------------------------------------------------------------------------------------
// Reading rules

bool as_flag(const Json& value) {
    // null is false, numbers are true when nonzero, and strings, arrays and objects are true when
    // they hold something.
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
        case Json::value_t::array:
        case Json::value_t::object:
            // Json::empty() is false for any string, so a string's own emptiness is checked
            // separately.
            return !value.empty() &&
                   !(value.is_string() && value.get_ref<const std::string&>().empty());
        default:
            return false;
    }
}

double to_double(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer:
            return static_cast<double>(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return static_cast<double>(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::string:
            // A string must parse as a number; otherwise it throws like null, arrays and objects.
            if (auto d = parse_double_text(value.get_ref<const std::string&>())) return *d;
            throw ConfigError("cannot read " + describe(value) + " as a number");
        default:
            throw ConfigError("cannot read " + describe(value) + " as a number");
    }
}

std::int64_t to_integer(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            // Unsigned values above the largest int64 cannot be represented and are refused.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw ConfigError("cannot read " + describe(value) +
                                  " as a whole number: too large");
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            double d = value.get<double>();
            // 9.2e18 lies just below 2^63 (about 9.223e18), so the cast stays in range.
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
                throw ConfigError("cannot read " + describe(value) + " as a whole number");
            // Truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
            return static_cast<std::int64_t>(std::trunc(d));
        }
        case Json::value_t::string:
            if (auto i = parse_integer_text(value.get_ref<const std::string&>())) return *i;
            throw ConfigError("cannot read " + describe(value) + " as a whole number");
        default:
            throw ConfigError("cannot read " + describe(value) + " as a whole number");
    }
}

}  // namespace zazava
