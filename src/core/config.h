// The settings record and its file, config.json: an ordered map of JSON values, the two
// loaders, the writer and the four ways a reader takes a value.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace zazava {

inline constexpr const char* kConfigFile = "config.json";

// A failure to load, parse or write the settings, or to convert one value.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The settings record. Every single-key read or write holds one lock, so the window may save
// into the record while a run reads it on the worker thread.
class Config {
  public:
    Config();
    explicit Config(Json object);  // must be an object
    Config(const Config& other);
    Config& operator=(const Config& other);

    // The stored value, or nothing when the key is absent. Reading never adds the key.
    std::optional<Json> get(std::string_view key) const;
    // The stored value, or the reader's own default.
    Json get_or(std::string_view key, const Json& fallback) const;
    bool contains(std::string_view key) const;
    // Assigning keeps a present key in its place and appends an absent one.
    void set(const std::string& key, Json value);
    // A copy of the whole record, taken under the lock.
    Json snapshot() const;

  private:
    mutable std::mutex mutex_;
    Json data_;
};

// The window's fallback set of ten settings.
Config fallback_config();

// The command line's loader: any problem is a ConfigError that describes it.
Config load_config(const std::string& path = kConfigFile);

// The window's loader: never fails, falls back to fallback_config().
Config load_config_or_fallback(const std::string& path = kConfigFile);

// Writes the record through an owner-only temporary file in the same folder, renamed over
// `path`, so a failed save never leaves a damaged file. Throws ConfigError.
void write_config(const Config& config, const std::string& path = kConfigFile);

// The reading rules. Each conversion throws ConfigError describing the offending value.
bool as_flag(const Json& value);
double to_double(const Json& value);
std::int64_t to_integer(const Json& value);

}  // namespace zazava
