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

#include "core/utf8.h"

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

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid. Three-byte
// surrogates are accepted because the parser itself produces them for lone \ud800 escapes.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    std::uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF) return 0;
    return len;
}

class Parser {
  public:
    explicit Parser(std::string_view text) : s_(text) {}

    Json parse_document() {
        skip_ws();
        Json value = parse_value(0);
        skip_ws();
        if (pos_ != s_.size()) fail("extra data after the JSON value");
        return value;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;

    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        throw ConfigError("invalid JSON: " + what + " (line " + std::to_string(line) + " column " +
                          std::to_string(col) + ")");
    }

    void skip_ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    bool consume_word(std::string_view word) {
        if (s_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    Json parse_value(int depth) {
        if (depth > 512) fail("nesting too deep");
        if (pos_ >= s_.size()) fail("expecting a value");
        char c = s_[pos_];
        switch (c) {
            case '{':
                return parse_object(depth);
            case '[':
                return parse_array(depth);
            case '"':
                return Json(parse_string());
            case 't':
                if (consume_word("true")) return Json(true);
                break;
            case 'f':
                if (consume_word("false")) return Json(false);
                break;
            case 'n':
                if (consume_word("null")) return Json(nullptr);
                break;
            case 'N':
                if (consume_word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
                break;
            case 'I':
                if (consume_word("Infinity")) return Json(std::numeric_limits<double>::infinity());
                break;
            case '-':
                if (consume_word("-Infinity"))
                    return Json(-std::numeric_limits<double>::infinity());
                return parse_number();
            default:
                if (c >= '0' && c <= '9') return parse_number();
        }
        fail("expecting a value");
    }

    Json parse_object(int depth) {
        ++pos_;  // {
        Json obj = Json::object();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return obj;
        }
        while (true) {
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != '"') fail("expecting a property name in quotes");
            std::string key = parse_string();
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') fail("expecting ':'");
            ++pos_;
            skip_ws();
            // operator[] keeps a repeated key at its first place; the last value wins.
            obj[key] = parse_value(depth + 1);
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return obj;
            }
            fail("expecting ',' or '}'");
        }
    }

    Json parse_array(int depth) {
        ++pos_;  // [
        Json arr = Json::array();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return arr;
        }
        while (true) {
            skip_ws();
            arr.push_back(parse_value(depth + 1));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return arr;
            }
            fail("expecting ',' or ']'");
        }
    }

    std::uint32_t parse_hex4() {
        if (pos_ + 4 > s_.size()) fail("invalid \\u escape");
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') {
                v |= h - '0';
            } else if (h >= 'a' && h <= 'f') {
                v |= h - 'a' + 10;
            } else if (h >= 'A' && h <= 'F') {
                v |= h - 'A' + 10;
            } else {
                fail("invalid \\u escape");
            }
        }
        return v;
    }

    std::string parse_string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) fail("unterminated string");
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) fail("invalid control character in string");
            if (c == '\\') {
                ++pos_;
                if (pos_ >= s_.size()) fail("unterminated string");
                char e = s_[pos_++];
                switch (e) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u': {
                        std::uint32_t cp = parse_hex4();
                        if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
                            std::size_t save = pos_;
                            pos_ += 2;
                            std::uint32_t lo = parse_hex4();
                            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            } else {
                                pos_ = save;
                            }
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default:
                        --pos_;
                        fail("invalid escape");
                }
                continue;
            }
            std::uint32_t cp;
            std::size_t len = decode_utf8(s_, pos_, cp);
            if (len == 0) fail("invalid UTF-8 byte");
            out.append(s_.substr(pos_, len));
            pos_ += len;
        }
    }

    Json parse_number() {
        std::size_t start = pos_;
        bool is_double = false;
        if (s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_])))
            fail("expecting a value");
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            is_double = true;
            ++pos_;
            if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_])))
                fail("expecting digits after the decimal point");
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            is_double = true;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_])))
                fail("expecting digits in the exponent");
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        }
        std::string_view num = s_.substr(start, pos_ - start);
        const char* first = num.data();
        const char* last = num.data() + num.size();
        if (!is_double) {
            std::int64_t i;
            auto [p, ec] = std::from_chars(first, last, i);
            if (ec == std::errc() && p == last) return Json(i);
            std::uint64_t u;
            auto [p2, ec2] = std::from_chars(first, last, u);
            if (ec2 == std::errc() && p2 == last) return Json(u);
            // Beyond 64 bits: keep the magnitude as a double.
        }
        return Json(json_number_value(num));
    }
};

// ---------------------------------------------------------------------------------------------
// Writer

void write_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    auto u_escape = [&](std::uint32_t v) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
    };
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            u_escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::uint32_t cp;
        std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {  // not UTF-8: keep the file ASCII all the same
            cp = 0xFFFD;
            len = 1;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            u_escape(0xD800 + (cp >> 10));
            u_escape(0xDC00 + (cp & 0x3FF));
        } else {
            u_escape(cp);
        }
        i += len;
    }
    out += '"';
}

void write_value(std::string& out, const Json& v, int indent) {
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            out += format_double(v.get<double>());
            return;
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case Json::value_t::array:
        case Json::value_t::object: {
            bool is_obj = v.is_object();
            if (v.empty()) {
                out += is_obj ? "{}" : "[]";
                return;
            }
            std::string pad(static_cast<std::size_t>(indent + 4), ' ');
            out += is_obj ? "{\n" : "[\n";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ",\n";
                first = false;
                out += pad;
                if (is_obj) {
                    write_string(out, it.key());
                    out += ": ";
                }
                write_value(out, it.value(), indent + 4);
            }
            out += '\n';
            out += std::string(static_cast<std::size_t>(indent), ' ');
            out += is_obj ? '}' : ']';
            return;
        }
        default:
            out += "null";
            return;  // binary and discarded values never occur here
    }
}

// Strips ASCII white space around a text.
std::string_view trim(std::string_view s) {
    auto is_ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Removes single underscores that stand between two digits; nothing when an underscore
// stands anywhere else.
std::optional<std::string> strip_digit_underscores(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            bool ok = i > 0 && i + 1 < s.size() &&
                      std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                      std::isdigit(static_cast<unsigned char>(s[i + 1]));
            if (!ok) return std::nullopt;
            continue;
        }
        r += s[i];
    }
    return r;
}

std::string kind_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "an integer";
        case Json::value_t::number_float:
            return "a double";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        default:
            return "a value";
    }
}

std::string describe(const Json& v) {
    std::string shown;
    write_value(shown, v, 0);
    if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
    for (auto& c : shown)
        if (c == '\n') c = ' ';
    if (v.is_null()) return "null";
    return kind_name(v) + " (" + shown + ")";
}

}  // namespace

// The double nearest to a valid JSON number; magnitudes beyond the double range become an
// infinity or a zero of the number's sign, as a decimal-to-double conversion rounds them.
double json_number_value(std::string_view text) {
    double v = 0.0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec == std::errc()) return v;
    bool negative = text.front() == '-';
    // Out of range: the decimal exponent of the first significant digit tells which way.
    long exponent = 0;
    std::size_t e = text.find_first_of("eE");
    std::string_view mantissa =
        text.substr(negative ? 1 : 0,
                    e == std::string_view::npos ? std::string_view::npos : e - (negative ? 1 : 0));
    if (e != std::string_view::npos) {
        std::string_view exp_text = text.substr(e + 1);
        bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
        if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+'))
            exp_text.remove_prefix(1);
        for (char c : exp_text) {
            exponent = std::min<long>(exponent * 10 + (c - '0'), 1'000'000'000L);
        }
        if (exp_negative) exponent = -exponent;
    }
    std::size_t dot = mantissa.find('.');
    std::size_t int_digits = dot == std::string_view::npos ? mantissa.size() : dot;
    std::size_t first = mantissa.find_first_of("123456789");
    long lead = first == std::string_view::npos ? 0
                : first < int_digits            ? static_cast<long>(int_digits - first)
                                                : -static_cast<long>(first - int_digits - 1);
    bool huge = first != std::string_view::npos && exponent + lead > 0;
    double magnitude = huge ? HUGE_VAL : 0.0;
    return negative ? -magnitude : magnitude;
}

Json parse_json(std::string_view text) {
    return Parser(text).parse_document();
}

std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // e.g. -1.2345e+03
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    std::size_t e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    int exp10 = std::stoi(sci.substr(e + 1));
    std::string out = negative ? "-" : "";
    if (exp10 >= -4 && exp10 <= 15) {
        if (exp10 >= 0) {
            std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            out += "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exp10 < 0 ? "e-" : "e+";
        int a = exp10 < 0 ? -exp10 : exp10;
        if (a < 10) out += '0';
        out += std::to_string(a);
    }
    return out;
}

std::string format_fixed(double value, int digits) {
    if (std::isnan(value)) return "nan";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    return buf;
}

std::string dump_json(const Json& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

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
    } catch (const ConfigError& e) {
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
        throw ConfigError("'" + path + "' must hold a JSON object, not " + kind_name(value));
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

std::optional<double> parse_double_text(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    std::string_view body = t;
    bool negative = false;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    std::string word = lower(body);
    if (word == "inf" || word == "infinity")
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
    auto cleaned = strip_digit_underscores(body);
    if (!cleaned || cleaned->empty()) return std::nullopt;
    const std::string& b = *cleaned;
    // Grammar: digits with at most one point somewhere, at least one digit, then an exponent.
    std::size_t i = 0, ndigits = 0;
    bool seen_dot = false;
    for (; i < b.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(b[i]))) {
            ++ndigits;
        } else if (b[i] == '.' && !seen_dot) {
            seen_dot = true;
        } else {
            break;
        }
    }
    if (ndigits == 0) return std::nullopt;
    if (i < b.size()) {
        if (b[i] != 'e' && b[i] != 'E') return std::nullopt;
        std::size_t j = i + 1;
        if (j < b.size() && (b[j] == '+' || b[j] == '-')) ++j;
        if (j >= b.size()) return std::nullopt;
        for (; j < b.size(); ++j)
            if (!std::isdigit(static_cast<unsigned char>(b[j]))) return std::nullopt;
    }
    std::string num = (negative ? "-" : "") + b;
    if (num.find('.') == 0 || num.rfind("-.", 0) == 0) num.insert(num[0] == '-' ? 1 : 0, "0");
    return [&] {
        // from_chars does not take "5." or "5.e3"; those read as 5.0 and 5000.0.
        std::string fixed;
        for (std::size_t k = 0; k < num.size(); ++k) {
            fixed += num[k];
            if (num[k] == '.' &&
                (k + 1 == num.size() || !std::isdigit(static_cast<unsigned char>(num[k + 1]))))
                fixed += '0';
        }
        return json_number_value(fixed);
    }();
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    bool negative = false;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    auto cleaned = strip_digit_underscores(t);
    if (!cleaned || cleaned->empty()) return std::nullopt;
    for (char c : *cleaned)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    std::string num = (negative ? "-" : "") + *cleaned;
    std::int64_t v;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
    return v;
}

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

std::string display_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    std::string out;
    if (value.is_array() || value.is_object()) {
        // One line: the compact form of nlohmann, but with our doubles and escapes.
        out = value.dump(-1, ' ', true, Json::error_handler_t::replace);
        return out;
    }
    write_value(out, value, 0);
    return out;
}

}  // namespace zazava
