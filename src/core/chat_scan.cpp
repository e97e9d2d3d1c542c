#include "core/chat_scan.h"

#include <cstring>
#include <stdexcept>

#include "core/json_lex.h"
#include "core/json_text.h"

namespace zazava {

namespace {

constexpr std::string_view kOffsetKey = "content_offset_seconds";
constexpr std::string_view kOffsetsKey = "offsets";
constexpr std::string_view kVideoKey = "video";

// A validating scanner for one line of JSON (RFC 8259: no NaN or Infinity, no comments, no
// raw control characters in texts). It decodes only what the reader needs: member names and
// texts that are compared with the two keys, and the numbers that are message times. Every
// other value is checked and passed over. Nesting is followed with an explicit stack, so a
// deeply nested line cannot exhaust the call stack.

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

[[gnu::always_inline]] inline void skip_ws(const char*& p, const char* end) {
    // Every white space character is at most ' ': one test for the usual case.
    while (p < end && static_cast<unsigned char>(*p) <= ' ' && is_ws(*p)) ++p;
}

bool scan_literal(const char*& p, const char* end) {
    for (std::string_view word :
         {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
        if (static_cast<std::size_t>(end - p) >= word.size() &&
            std::memcmp(p, word.data(), word.size()) == 0) {
            p += word.size();
            return true;
        }
    }
    return false;
}

bool skip_nested_value(const char*& p, const char* end);

// Checks one complete value at `p` (after white space) and moves past it.
inline bool skip_value(const char*& p, const char* end) {
    if (p < end) {
        // Most values are texts and numbers: no need for the container machinery.
        char c = *p;
        if (c == '"') {
            ++p;
            bool escaped;
            return scan_json_string(p, end, escaped);
        }
        if (c == '-' || is_ascii_digit(c)) {
            bool fraction;
            return scan_json_number(p, end, fraction);
        }
    }
    return skip_nested_value(p, end);
}

bool skip_nested_value(const char*& p, const char* end) {
    std::string open;  // the containers entered and not yet closed: '{' or '['
    for (;;) {
        // A value is expected here.
        skip_ws(p, end);
        if (p >= end) return false;
        char c = *p;
        bool entered = false;
        if (c == '{' || c == '[') {
            ++p;
            skip_ws(p, end);
            char close = c == '{' ? '}' : ']';
            if (p < end && *p == close) {
                ++p;
            } else {
                open += c;
                entered = true;
            }
        } else if (c == '"') {
            ++p;
            bool escaped;
            if (!scan_json_string(p, end, escaped)) return false;
        } else if (c == '-' || is_ascii_digit(c)) {
            bool fraction;
            if (!scan_json_number(p, end, fraction)) return false;
        } else if (!scan_literal(p, end)) {
            return false;
        }
        // After a value, or just inside a container that is not empty.
        for (;;) {
            if (open.empty()) return true;
            if (entered) {
                entered = false;
                if (open.back() == '[') break;  // its first element follows
            } else {
                skip_ws(p, end);
                if (p >= end) return false;
                char close = open.back() == '{' ? '}' : ']';
                if (*p == close) {
                    ++p;
                    open.pop_back();
                    continue;
                }
                if (*p != ',') return false;
                ++p;
                if (open.back() == '[') break;
            }
            // A member of an object: its name and the colon, then its value.
            skip_ws(p, end);
            if (p >= end || *p != '"') return false;
            ++p;
            bool escaped;
            if (!scan_json_string(p, end, escaped)) return false;
            skip_ws(p, end);
            if (p >= end || *p != ':') return false;
            ++p;
            break;
        }
    }
}

const char* kind_name(ChatKind k) {
    switch (k) {
        case ChatKind::Object:
            return "an object";
        case ChatKind::Array:
            return "an array";
        case ChatKind::Text:
            return "a text";
        case ChatKind::Number:
            return "a number";
        case ChatKind::True:
            return "true";
        case ChatKind::False:
            return "false";
        case ChatKind::Null:
            return "null";
    }
    return "a value";
}

ChatKind kind_at(char c) {
    switch (c) {
        case '{':
            return ChatKind::Object;
        case '[':
            return ChatKind::Array;
        case '"':
            return ChatKind::Text;
        case 't':
            return ChatKind::True;
        case 'f':
            return ChatKind::False;
        case 'n':
            return ChatKind::Null;
        default:
            return ChatKind::Number;
    }
}

bool read_time_value(const char*& p, const char* end, ChatTime& out) {
    const char* start = p;
    out.kind = kind_at(*p);
    if (out.kind == ChatKind::Number) {
        bool fraction;
        if (!scan_json_number(p, end, fraction)) return false;
        out.number =
            json_number_value(std::string_view(start, static_cast<std::size_t>(p - start)));
    } else if (!skip_value(p, end)) {
        return false;
    }
    out.raw = std::string_view(start, static_cast<std::size_t>(p - start));
    return true;
}

// Walks the members of an object at `p` ('{'), calling member(name, p) with `p` at each
// value; member must move `p` past the value.
template <typename OnMember>
bool walk_object(const char*& p, const char* end, std::string& storage, OnMember member) {
    ++p;
    skip_ws(p, end);
    if (p < end && *p == '}') {
        ++p;
        return true;
    }
    for (;;) {
        skip_ws(p, end);
        if (p >= end || *p != '"') return false;
        std::string_view name;
        if (!read_json_string(p, end, storage, name)) return false;
        skip_ws(p, end);
        if (p >= end || *p != ':') return false;
        ++p;
        skip_ws(p, end);
        if (p >= end || !member(name, p)) return false;
        skip_ws(p, end);
        if (p >= end) return false;
        if (*p == '}') {
            ++p;
            return true;
        }
        if (*p != ',') return false;
        ++p;
    }
}

// Walks the elements of an array at `p` ('['), calling element(p) with `p` at each one.
template <typename OnElement>
bool walk_array(const char*& p, const char* end, OnElement element) {
    ++p;
    skip_ws(p, end);
    if (p < end && *p == ']') {
        ++p;
        return true;
    }
    for (;;) {
        skip_ws(p, end);
        if (p >= end || !element(p)) return false;
        skip_ws(p, end);
        if (p >= end) return false;
        if (*p == ']') {
            ++p;
            return true;
        }
        if (*p != ',') return false;
        ++p;
    }
}

// The value of "offsets": is "video" a name of it, and which value has its last member.
bool read_offsets(const char*& p, const char* end, ChatLine& line) {
    line.offsets_kind = kind_at(*p);
    line.offsets_has_video = false;
    std::string storage;
    switch (line.offsets_kind) {
        case ChatKind::Object:
            return walk_object(p, end, storage, [&](std::string_view name, const char*& q) {
                if (name != kVideoKey) return skip_value(q, end);
                line.offsets_has_video = true;
                return read_time_value(q, end, line.video);
            });
        case ChatKind::Array:
            return walk_array(p, end, [&](const char*& q) {
                if (*q != '"') return skip_value(q, end);
                std::string_view text;
                if (!read_json_string(q, end, storage, text)) return false;
                if (text == kVideoKey) line.offsets_has_video = true;
                return true;
            });
        case ChatKind::Text: {
            std::string_view text;
            if (!read_json_string(p, end, storage, text)) return false;
            line.offsets_has_video = text.find(kVideoKey) != std::string_view::npos;
            return true;
        }
        default:
            return skip_value(p, end);
    }
}

// Parses one line; false when it is not exactly one valid JSON value.
bool is_scalar(ChatKind k) {
    return k == ChatKind::Number || k == ChatKind::True || k == ChatKind::False ||
           k == ChatKind::Null;
}

std::string in_quotes(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

}  // namespace

bool scan_chat_line(std::string_view text, ChatLine& line) {
    const char* p = text.data();
    const char* end = p + text.size();
    skip_ws(p, end);
    if (p >= end) return false;
    line.kind = kind_at(*p);
    std::string storage;
    bool ok = true;
    switch (line.kind) {
        case ChatKind::Object:
            ok = walk_object(p, end, storage, [&](std::string_view name, const char*& q) {
                if (name == kOffsetKey) {
                    line.has_offset = true;
                    return read_time_value(q, end, line.offset);  // a later duplicate wins
                }
                if (name == kOffsetsKey) {
                    line.has_offsets = true;
                    return read_offsets(q, end, line);
                }
                return skip_value(q, end);
            });
            break;
        case ChatKind::Array:
            ok = walk_array(p, end, [&](const char*& q) {
                if (*q != '"') return skip_value(q, end);
                std::string_view element;
                if (!read_json_string(q, end, storage, element)) return false;
                if (element == kOffsetKey) line.has_offset = true;
                if (element == kOffsetsKey) line.has_offsets = true;
                return true;
            });
            break;
        case ChatKind::Text: {
            std::string_view value;
            ok = read_json_string(p, end, storage, value);
            if (ok) {
                line.has_offset = value.find(kOffsetKey) != std::string_view::npos;
                line.has_offsets = value.find(kOffsetsKey) != std::string_view::npos;
            }
            break;
        }
        default:
            ok = skip_value(p, end);
            break;
    }
    if (!ok) return false;
    skip_ws(p, end);
    return p == end;
}

// A message time from a member's value. true and false count as 1 and 0, as they do wherever
// this program takes a stored value as a number. Any other kind is recorded in `bad`.
void take_chat_time(const ChatTime& value, std::size_t line_number, std::vector<double>& times,
                    std::optional<std::string>& bad) {
    switch (value.kind) {
        case ChatKind::Number:
            times.push_back(value.number);
            return;
        case ChatKind::True:
            times.push_back(1.0);
            return;
        case ChatKind::False:
            times.push_back(0.0);
            return;
        default:
            if (!bad) {
                std::string raw(value.raw.substr(0, 60));
                if (raw.size() < value.raw.size()) raw += "...";
                bad = "chat message time in line " + std::to_string(line_number) +
                      " is not a number: " + raw;
            }
    }
}

// Applies the two lookups to one parsed line. Throws when a lookup cannot be made.
void take_chat_line(const ChatLine& line, std::size_t n, std::vector<double>& times,
                    std::optional<std::string>& bad) {
    auto where = [n] { return "line " + std::to_string(n) + ": "; };
    if (is_scalar(line.kind))
        throw std::runtime_error(where() + "cannot look for " + in_quotes(kOffsetKey) + " in " +
                                 kind_name(line.kind));
    if (line.has_offset) {
        if (line.kind != ChatKind::Object)
            throw std::runtime_error(where() + "cannot read " + in_quotes(kOffsetKey) + " from " +
                                     kind_name(line.kind));
        take_chat_time(line.offset, n, times, bad);
        return;
    }
    if (!line.has_offsets) return;
    if (line.kind != ChatKind::Object)
        throw std::runtime_error(where() + "cannot read " + in_quotes(kOffsetsKey) + " from " +
                                 kind_name(line.kind));
    if (is_scalar(line.offsets_kind))
        throw std::runtime_error(where() + "cannot look for " + in_quotes(kVideoKey) + " in " +
                                 in_quotes(kOffsetsKey) + ", which is " +
                                 kind_name(line.offsets_kind));
    if (!line.offsets_has_video) return;
    if (line.offsets_kind != ChatKind::Object)
        throw std::runtime_error(where() + "cannot read " + in_quotes(kVideoKey) + " from " +
                                 in_quotes(kOffsetsKey) + ", which is " +
                                 kind_name(line.offsets_kind));
    take_chat_time(line.video, n, times, bad);
}

}  // namespace zazava
