/*
 * Reads JSON text into Json values and writes them back out. It also parses numbers typed as text
 * and formats doubles. Parser is a recursive descent over a byte range: it uses the json_lex
 * scanners for strings and numbers and reports errors as JsonError with a line and column. Beyond
 * RFC 8259 it accepts NaN, Infinity and -Infinity. For a repeated key it keeps the first position
 * and the last value. The writer indents by four spaces and escapes every non-ASCII character, so
 * its output is ASCII. format_double always writes a point or an exponent, so a double reads back
 * as a double.
 */
#include "core/json_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/json_lex.h"

namespace zazava {

// Expects text that scan_json_string accepted, so every backslash has a valid escape after it and
// p[1] is in range. decode_u_escape reports how many bytes it consumed, and the loop skips exactly
// that many.
void decode_json_string(std::string_view raw, std::string& out) {
    // Each escape decodes to fewer bytes than it occupies, so one reservation of raw's size covers
    // the whole result.
    out.reserve(out.size() + raw.size());
    const char* p = raw.data();
    const char* end = p + raw.size();
    while (p < end) {
        const char* plain = p;
        while (p < end && *p != '\\') ++p;
        out.append(plain, static_cast<std::size_t>(p - plain));
        if (p >= end) break;
        char e = p[1];
        switch (e) {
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
                std::uint32_t cp = 0;
                std::size_t used = decode_u_escape(p, end, cp);
                append_utf8(out, cp);
                p += used;
                continue;
            }
            default:
                out += e;  // '"', '\\', '/'
                break;
        }
        p += 2;
    }
}

namespace {

// Walks begin_..end_ with p_ as the cursor; storage_ holds the decoded text of the latest escaped
// string.
class Parser {
  public:
    explicit Parser(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // Whitespace may surround the value, but nothing else may follow it.
    Json parse_document() {
        skip_ws();
        Json value = parse_value(0);
        skip_ws();
        if (p_ != end_) fail("extra data after the JSON value");
        return value;
    }

  private:
    const char* begin_;
    const char* p_;
    const char* end_;
    std::string storage_;

    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1, col = 1;
        for (const char* q = begin_; q < p_ && q < end_; ++q) {
            if (*q == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        throw JsonError("invalid JSON: " + what + " (line " + std::to_string(line) + " column " +
                        std::to_string(col) + ")");
    }

    // Only the four JSON whitespace bytes; \f and \v are errors here.
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool at(char c) const { return p_ < end_ && *p_ == c; }

    // Does not look at the next byte: "trueX" consumes "true", and the parse then fails at "X".
    bool consume_word(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
            std::memcmp(p_, word.data(), word.size()) == 0) {
            p_ += word.size();
            return true;
        }
        return false;
    }

    Json parse_value(int depth) {
        // Each nested object or array adds one level, which bounds the recursion depth.
        if (depth > 512) fail("nesting too deep");
        if (p_ >= end_) fail("expecting a value");
        char c = *p_;
        switch (c) {
            case '{':
                return parse_object(depth);
            case '[':
                return parse_array(depth);
            case '"':
                // Copies the text because parse_string's view may point into storage_, which the
                // next string overwrites.
                return Json(std::string(parse_string()));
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
                // A '-' is first tried as -Infinity and otherwise read as a number.
                if (consume_word("-Infinity"))
                    return Json(-std::numeric_limits<double>::infinity());
                return parse_number();
            default:
                if (is_ascii_digit(c)) return parse_number();
        }
        // Reached by any other start byte or an incomplete word; p_ has not moved, so the column
        // points at the value's first byte.
        fail("expecting a value");
    }

    Json parse_object(int depth) {
        ++p_;  // {
        Json obj = Json::object();
        skip_ws();
        if (at('}')) {
            ++p_;
            return obj;
        }
        // Members go straight into the ordered map's vector; a key seen before keeps its
        // first place and takes the last value. The index makes that check constant-time, so
        // an object of many members loads in linear time.
        auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
        // Maps each key to its index in members. For {"a":1,"b":2,"a":3} the result is a:3 then
        // b:2.
        std::unordered_map<std::string, std::size_t> index;
        while (true) {
            skip_ws();
            if (!at('"')) fail("expecting a property name in quotes");
            std::string key(parse_string());
            skip_ws();
            if (!at(':')) fail("expecting ':'");
            ++p_;
            skip_ws();
            Json value = parse_value(depth + 1);
            auto [it, inserted] = index.try_emplace(key, members.size());
            if (inserted) {
                members.emplace_back(std::move(key), std::move(value));
            } else {
                members[it->second].second = std::move(value);
            }
            skip_ws();
            if (at(',')) {
                ++p_;
                continue;
            }
            if (at('}')) {
                ++p_;
                return obj;
            }
            fail("expecting ',' or '}'");
        }
    }

    Json parse_array(int depth) {
        ++p_;  // [
        Json arr = Json::array();
        skip_ws();
        if (at(']')) {
            ++p_;
            return arr;
        }
        while (true) {
            skip_ws();
            // A trailing comma, as in "[1,]", fails here with "expecting a value".
            arr.push_back(parse_value(depth + 1));
            skip_ws();
            if (at(',')) {
                ++p_;
                continue;
            }
            if (at(']')) {
                ++p_;
                return arr;
            }
            fail("expecting ',' or ']'");
        }
    }

    // The text of the string at the opening quote; valid until the next call.
    std::string_view parse_string() {
        std::string_view text;
        // On failure p_ stays at the byte where the scan stopped; the checks below classify that
        // byte.
        if (read_json_string(p_, end_, storage_, text)) return text;
        // The scan stopped at the offending byte: say what it is.
        if (p_ >= end_) fail("unterminated string");
        auto c = static_cast<unsigned char>(*p_);
        if (c == '\\') {
            if (end_ - p_ >= 2 && p_[1] == 'u') fail("invalid \\u escape");
            if (end_ - p_ < 2) fail("unterminated string");
            fail("invalid escape");
        }
        if (c < 0x20) fail("invalid control character in string");
        // The only failure left after the cases above is a byte that starts no valid UTF-8
        // sequence.
        fail("invalid UTF-8 byte");
    }

    Json parse_number() {
        const char* start = p_;
        bool fraction;
        if (!scan_json_number(p_, end_, fraction)) {
            // The byte before the stop tells what was missing. "1." stops after the point, and
            // "1e" or "1e+" stop after the exponent mark or sign. A lone "-x" has p_ - start of 1
            // and falls through to "expecting a value".
            if (p_ > start && (p_[-1] == '.')) fail("expecting digits after the decimal point");
            if (p_ > start && (p_[-1] == 'e' || p_[-1] == 'E' || p_[-1] == '+' || p_[-1] == '-') &&
                p_ - start > 1)
                fail("expecting digits in the exponent");
            fail("expecting a value");
        }
        std::string_view num(start, static_cast<std::size_t>(p_ - start));
        const char* first = num.data();
        const char* last = num.data() + num.size();
        // Integers try int64 first and then uint64. 18446744073709551615 fits only uint64;
        // -9223372036854775809 fits neither and becomes a double.
        if (!fraction) {
            std::int64_t i;
            auto [q, ec] = std::from_chars(first, last, i);
            if (ec == std::errc() && q == last) return Json(i);
            std::uint64_t u;
            auto [q2, ec2] = std::from_chars(first, last, u);
            if (ec2 == std::errc() && q2 == last) return Json(u);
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
        const auto* bytes = reinterpret_cast<const unsigned char*>(s.data()) + i;
        // Our own decoder keeps a lone surrogate escape in its three-byte form: write it back
        // as the same escape.
        std::size_t len = utf8_sequence_length(bytes, s.size() - i, true);
        std::uint32_t cp = len ? utf8_code_point(bytes, len) : 0xFFFD;
        if (len == 0) len = 1;  // not UTF-8: keep the file ASCII all the same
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

// Indents by four spaces per level and writes empty containers inline. {"a":[1]} becomes five
// lines, with "a" at four spaces and 1 at eight. Integers go through to_string and doubles through
// format_double.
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
    // The cast to unsigned char keeps bytes above 0x7F out of tolower's negative-argument range.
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
            // "1_000" becomes "1000". "1__0" fails, because the first '_' has another '_' after
            // it, and "_1" fails too.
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

}  // namespace

// Gives an article phrase for messages; signed and unsigned integers both read "an integer".
const char* json_kind_name(const Json& v) {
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

// The double nearest to a valid JSON number; magnitudes beyond the double range become an
// infinity or a zero of the number's sign, as a decimal-to-double conversion rounds them.
double json_number_value(std::string_view text) {
    double v = 0.0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec == std::errc()) return v;
    // Reached only when from_chars reports the value out of range. The text is assumed to be a
    // valid, non-empty JSON number.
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
            // The clamp keeps a very long exponent from overflowing long.
            exponent = std::min<long>(exponent * 10 + (c - '0'), 1'000'000'000L);
        }
        if (exp_negative) exponent = -exponent;
    }
    std::size_t dot = mantissa.find('.');
    std::size_t int_digits = dot == std::string_view::npos ? mantissa.size() : dot;
    std::size_t first = mantissa.find_first_of("123456789");
    // The power of ten just above the first nonzero digit. "123.4" gives 3, and "0.001" (first at
    // 4, point at 1) gives -2.
    long lead = first == std::string_view::npos ? 0
                : first < int_digits            ? static_cast<long>(int_digits - first)
                                                : -static_cast<long>(first - int_digits - 1);
    // "1e400" gives 1 + 400 > 0, which is an infinity. "0.001e-400" gives -2 - 400, which is a
    // zero.
    bool huge = first != std::string_view::npos && exponent + lead > 0;
    double magnitude = huge ? HUGE_VAL : 0.0;
    return negative ? -magnitude : magnitude;
}

Json parse_json(std::string_view text) {
    return Parser(text).parse_document();
}

// to_chars in scientific form gives the shortest digits that read back to the same double, and
// these are laid out again. Exponents -4 to 15 are written in fixed form with at least one
// fraction digit: 1234.5 stays "1234.5", 100 becomes "100.0" and 0.00012 stays "0.00012". Other
// exponents use at least two exponent digits: 1e16 gives "1e+16" and 1.5e-7 gives "1.5e-07".
std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Zero is written separately so that -0.0 keeps its sign.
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
    // NaN is written in lowercase here, unlike format_double's "NaN".
    if (std::isnan(value)) return "nan";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    return buf;
}

std::string dump_json(const Json& value) {
    std::string out;
    // Indented output with no trailing newline.
    write_value(out, value, 0);
    return out;
}

// Accepts trimmed text with an optional sign, inf/infinity/nan in any case, and underscores
// between digits. " -1_000.5 " gives -1000.5. The sign of nan is ignored.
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
    // At least one digit is required, so "." and ".e5" are rejected.
    if (ndigits == 0) return std::nullopt;
    if (i < b.size()) {
        if (b[i] != 'e' && b[i] != 'E') return std::nullopt;
        std::size_t j = i + 1;
        if (j < b.size() && (b[j] == '+' || b[j] == '-')) ++j;
        // An exponent mark or sign must be followed by digits: "1e" and "1e+" are rejected.
        if (j >= b.size()) return std::nullopt;
        for (; j < b.size(); ++j)
            if (!std::isdigit(static_cast<unsigned char>(b[j]))) return std::nullopt;
    }
    std::string num = (negative ? "-" : "") + b;
    // Adds a zero before a leading point: ".5" becomes "0.5" and "-.5e3" becomes "-0.5e3".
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
        // Goes through json_number_value, so "1e999" gives an infinity instead of failing.
        return json_number_value(fixed);
    }();
}

// Same trimming, sign and underscore rules as parse_double_text, but digits only. A value outside
// int64 gives nullopt: "9223372036854775808" fails, while "-9_223_372_036_854_775_808" gives the
// minimum.
std::optional<std::int64_t> parse_integer_text(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    bool negative = false;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    auto cleaned = strip_digit_underscores(t);
    // A lone sign or an empty text leaves nothing to parse.
    if (!cleaned || cleaned->empty()) return std::nullopt;
    for (char c : *cleaned)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    std::string num = (negative ? "-" : "") + *cleaned;
    std::int64_t v;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
    return v;
}

std::string display_text(const Json& value) {
    // Strings are returned as their raw text, without quotes or escapes.
    if (value.is_string()) return value.get<std::string>();
    std::string out;
    if (value.is_array() || value.is_object()) {
        // One line: the compact form of nlohmann, but with our doubles and escapes.
        out = value.dump(-1, ' ', true, Json::error_handler_t::replace);
        return out;
    }
    // Numbers, booleans and null go through write_value, so doubles read as format_double writes
    // them.
    write_value(out, value, 0);
    return out;
}

}  // namespace zazava
