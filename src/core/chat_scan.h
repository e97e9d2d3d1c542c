// The scanner of one line of a JSON-lines chat replay: checks that the line is exactly one
// JSON value and gathers what the two lookups of a message time need ("content_offset_seconds",
// or "offsets" -> "video"), then applies them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zazava {

// The kinds of JSON value, as far as the reader tells them apart.
enum class ChatKind { Object, Array, Text, Number, True, False, Null };

// A member's value that may be a message time.
struct ChatTime {
    ChatKind kind = ChatKind::Null;
    double number = 0.0;
    std::string_view raw;  // the value's JSON text, for the error about a time of another kind
};

// What one line holds, as far as the two lookups need it.
struct ChatLine {
    ChatKind kind = ChatKind::Null;
    bool has_offset = false;  // "content_offset_seconds" is a name of the value
    bool has_offsets = false;
    ChatTime offset;  // its last member of that name (an object's)
    ChatKind offsets_kind = ChatKind::Null;
    bool offsets_has_video = false;
    ChatTime video;
};

// Scans one line; false when it is not exactly one valid JSON value. Texts are checked as
// UTF-8 on the way; a line that fails may still hold invalid UTF-8 outside them.
bool scan_chat_line(std::string_view text, ChatLine& line);

// A message time from a member's value. true and false count as 1 and 0, as they do wherever
// this program takes a stored value as a number. Any other kind is recorded in `bad` (the
// first one only), for the caller to fail the analysis once the file is read.
void take_chat_time(const ChatTime& value, std::size_t line_number, std::vector<double>& times,
                    std::optional<std::string>& bad);

// Applies the two lookups to one scanned line. Throws std::runtime_error when a lookup cannot
// be made (a name looked for in a number, a member read from an array or a text).
void take_chat_line(const ChatLine& line, std::size_t line_number, std::vector<double>& times,
                    std::optional<std::string>& bad);

}  // namespace zazava
