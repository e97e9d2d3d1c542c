// JSON as text: the parser and the writer of the settings file's form, the shortest and the
// fixed formatting of doubles, the text grammars of numbers, and a value's display text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zazava {

// Integers and doubles stay distinct kinds; objects keep insertion order.
using Json = nlohmann::ordered_json;

// Text that is not valid JSON. The message says what is wrong and where.
class JsonError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Standard JSON plus the bare words NaN, Infinity and -Infinity (as doubles). A key that
// appears twice keeps its first place and its last value. Text must be valid UTF-8; a
// surrogate escape without its other half is kept (see decode_json_string). Throws JsonError.
Json parse_json(std::string_view text);

// The written form of config.json: four-space indent, ASCII only, no final line break.
std::string dump_json(const Json& value);

// The double nearest to the text of a valid JSON number; magnitudes beyond the double range
// become an infinity or a zero of the number's sign.
double json_number_value(std::string_view text);

// Shortest round-trip text of a double in the written form (0.05, 10.0, 1e-05, 1e+16, NaN).
std::string format_double(double value);

// printf-style fixed notation with `digits` after the point, rounded from the double's exact
// value ("nan" and "inf" as they are).
std::string format_fixed(double value, int digits);

// The text grammars of numbers: surrounding white space ignored, an optional sign, digits
// with single underscores allowed between two digits; doubles also take a decimal point, an
// exponent and the words inf, infinity and nan in any case. Nothing when the text is not one.
std::optional<double> parse_double_text(std::string_view text);
std::optional<std::int64_t> parse_integer_text(std::string_view text);

// A value as it reads in a log line: a string's own text, anything else in written form
// (compact, on one line).
std::string display_text(const Json& value);

// "an integer", "a string", ...: the kind of a value, for error messages.
const char* json_kind_name(const Json& value);

}  // namespace zazava
