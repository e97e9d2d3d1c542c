#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace zazava {

// ---------------------------------------------------------------------------------------------
// Config record

Config::Config() : data_(Json::object()) {}

Config::Config(Json object) : data_(std::move(object)) {
    if (!data_.is_object()) throw ConfigError("settings must be a JSON object");
}

Config::Config(const Config& other) : data_(other.snapshot()) {}

Config& Config::operator=(const Config& other) {
    if (this != &other) {
        Json copy = other.snapshot();
        std::lock_guard lock(mutex_);
        data_ = std::move(copy);
    }
    return *this;
}

std::optional<Json> Config::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

Json Config::get_or(std::string_view key, const Json& fallback) const {
    auto value = get(key);
    return value ? std::move(*value) : fallback;
}

bool Config::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return data_.contains(key);
}

void Config::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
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
    j["chat_percentile"] = 95;
    j["facecam_position"] = "None";
    j["min_shorts"] = 1;
    j["max_shorts"] = 10;
    return Config(std::move(j));
}

namespace {

std::string describe(const Json& v) {
    std::string shown = dump_json(v);
    if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
    for (auto& c : shown)
        if (c == '\n') c = ' ';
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
    if (in.bad()) throw ConfigError("cannot read '" + path + "'");
    Json value;
    try {
        value = parse_json(ss.str());
    } catch (const JsonError& e) {
        throw ConfigError("'" + path + "' is not valid JSON: " +
                          std::string(e.what()).substr(std::strlen("invalid JSON: ")));
    }
    return value;
}

}  // namespace

Config load_config(const std::string& path) {
    std::error_code ec;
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
        return fallback_config();
    }
}

void write_config(const Config& config, const std::string& path) {
    std::string text = dump_json(config.snapshot());
    namespace fs = std::filesystem;
    fs::path target(path);
    fs::path folder = target.parent_path();
    std::string tmpl = (folder.empty() ? fs::path(".") : folder) / (".config.json.XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    auto fail = [&](const std::string& what, int err) -> void {
        throw ConfigError("cannot write '" + path + "': " + what + std::strerror(err));
    };
    int fd = ::mkstemp(name.data());  // created 0600: the file holds the user's token
    if (fd < 0) fail("", errno);
    std::string tmp_path(name.data());
    auto cleanup = [&]() { ::unlink(tmp_path.c_str()); };
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            cleanup();
            fail("", err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        cleanup();
        fail("", err);
    }
    if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
        int err = errno;
        cleanup();
        fail("", err);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading rules

bool as_flag(const Json& value) {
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
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw ConfigError("cannot read " + describe(value) +
                                  " as a whole number: too large");
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            double d = value.get<double>();
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
                throw ConfigError("cannot read " + describe(value) + " as a whole number");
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
