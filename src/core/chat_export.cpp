#include "core/chat_export.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/chat_lines.h"
#include "core/interrupt.h"
#include "core/json_lex.h"
#include "core/json_text.h"

namespace zazava {

namespace {

constexpr std::string_view kCommentsKey = "comments";
constexpr std::string_view kOffsetKey = "content_offset_seconds";
constexpr std::string_view kOffsetCamelKey = "contentOffsetSeconds";

// A member name longer than this (as raw text) cannot be one of the names looked for, even
// written with escapes; it is passed over rather than kept.
constexpr std::size_t kMaxName = 256;
// Numbers are kept whole to be converted; nothing sensible is longer.
constexpr std::size_t kMaxNumber = 4096;

struct Broken {
    std::string what;
};

// A streaming reader of one JSON document from a file, block by block: only member names,
// numbers and a short view of a value are ever held, so memory does not follow the size of
// the document or of any value in it.
class JsonStream {
  public:
    JsonStream(const std::string& path) : fd_(open_chat_file(path)), buf_(kBlock) {}
    ~JsonStream() { ::close(fd_); }
    JsonStream(const JsonStream&) = delete;
    JsonStream& operator=(const JsonStream&) = delete;

    // The next byte, or -1 at the end of the file.
    int peek() {
        if (pos_ == end_ && !more()) return -1;
        return static_cast<unsigned char>(buf_[pos_]);
    }

    void skip_ws() {
        for (;;) {
            while (pos_ < end_ && (buf_[pos_] == ' ' || buf_[pos_] == '\t' || buf_[pos_] == '\n' ||
                                   buf_[pos_] == '\r'))
                ++pos_;
            if (pos_ < end_ || !more()) return;
        }
    }

    void expect(char c, const char* what) {
        skip_ws();
        if (peek() != static_cast<unsigned char>(c)) fail(std::string("expecting ") + what);
        ++pos_;
    }

    bool at(char c) {
        skip_ws();
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++pos_;
        return true;
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw Broken{what + " at byte " + std::to_string(dropped_ + pos_ + 1)};
    }

    // A string at its opening quote: its text when it is a short one, else nothing.
    std::optional<std::string> read_name() {
        for (;;) {
            const char* start = buf_.data() + pos_ + 1;
            const char* end = buf_.data() + end_;
            const char* p = start;
            bool escaped;
            if (scan_json_string(p, end, escaped)) {
                std::string text;
                std::string_view raw(start, static_cast<std::size_t>(p - 1 - start));
                if (escaped) {
                    decode_json_string(raw, text);
                } else {
                    text = raw;
                }
                pos_ = static_cast<std::size_t>(p - buf_.data());
                return text;
            }
            // Stopped near the end of the data: an escape or a UTF-8 sequence may be cut.
            bool cut = end - p < 12 && !eof_;
            if (!cut) {
                pos_ = static_cast<std::size_t>(p - buf_.data());
                fail("invalid string");
            }
            if (static_cast<std::size_t>(end - start) > kMaxName) {
                skip_string();
                return std::nullopt;
            }
            more();
        }
    }

    void skip_string() {
        ++pos_;  // the opening quote
        for (;;) {
            const char* p = buf_.data() + pos_;
            const char* end = buf_.data() + end_;
            skip_plain_string_bytes(p, end);
            pos_ = static_cast<std::size_t>(p - buf_.data());
            if (pos_ == end_) {
                if (!more()) fail("unterminated string");
                continue;
            }
            auto c = static_cast<unsigned char>(buf_[pos_]);
            if (c == '"') {
                ++pos_;
                return;
            }
            if (c == '\\') {
                ensure(6);
                char e = pos_ + 1 < end_ ? buf_[pos_ + 1] : '\0';
                if (e == 'u' && end_ - pos_ >= 6 && hex4_value(buf_.data() + pos_ + 2) >= 0) {
                    pos_ += 6;
                } else if (is_simple_json_escape(e)) {
                    pos_ += 2;
                } else {
                    fail("invalid escape");
                }
                continue;
            }
            if (c < 0x20) fail("control character in a string");
            ensure(4);
            std::size_t len = utf8_sequence_length(
                reinterpret_cast<const unsigned char*>(buf_.data() + pos_), end_ - pos_);
            if (len == 0) fail("invalid UTF-8");
            pos_ += len;
        }
    }

    // A number's text, checked.
    std::string read_number() {
        std::string text;
        for (;;) {
            while (pos_ < end_) {
                char c = buf_[pos_];
                if (!(is_ascii_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' ||
                      c == 'E'))
                    break;
                text += c;
                ++pos_;
            }
            if (text.size() > kMaxNumber) fail("number too long");
            if (pos_ < end_ || !more()) break;
        }
        const char* p = text.data();
        bool fraction;
        if (!scan_json_number(p, text.data() + text.size(), fraction) ||
            p != text.data() + text.size())
            fail("invalid number");
        return text;
    }

    void skip_literal() {
        ensure(5);
        for (std::string_view word : {"true", "false", "null"}) {
            if (end_ - pos_ >= word.size() &&
                std::memcmp(buf_.data() + pos_, word.data(), word.size()) == 0) {
                pos_ += word.size();
                return;
            }
        }
        fail("expecting a value");
    }

    // Checks one complete value and moves past it; nesting followed with an explicit stack.
    void skip_value() {
        std::string open;  // the containers entered and not yet closed: '{' or '['
        for (;;) {
            skip_ws();
            int c = peek();
            bool entered = false;
            if (c == '{' || c == '[') {
                ++pos_;
                if (at(c == '{' ? '}' : ']')) {
                    // empty
                } else {
                    open += static_cast<char>(c);
                    entered = true;
                }
            } else if (c == '"') {
                skip_string();
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                read_number();
            } else {
                skip_literal();
            }
            // After a value, or just inside a container that is not empty.
            for (;;) {
                if (open.empty()) return;
                if (entered) {
                    entered = false;
                    if (open.back() == '[') break;  // its first element follows
                } else {
                    if (at(open.back() == '{' ? '}' : ']')) {
                        open.pop_back();
                        continue;
                    }
                    expect(',', "',' or the end of a container");
                    if (open.back() == '[') break;
                }
                skip_ws();
                if (peek() != '"') fail("expecting a name in quotes");
                skip_string();
                expect(':', "':'");
                break;
            }
        }
    }

    // Up to `n` bytes of what follows, for a message.
    std::string preview(std::size_t n) {
        ensure(n);
        return std::string(buf_.data() + pos_, std::min(n, end_ - pos_));
    }

  private:
    static constexpr std::size_t kBlock = std::size_t{1} << 20;

    // At least `n` bytes from pos_, unless the file ends first.
    void ensure(std::size_t n) {
        while (end_ - pos_ < n && more()) {
        }
    }

    // Reads one more block; false at the end of the file. The console interrupt is checked
    // before each.
    bool more() {
        if (eof_) return false;
        check_interrupt();
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            dropped_ += pos_;
            end_ -= pos_;
            pos_ = 0;
        }
        if (end_ == buf_.size()) buf_.resize(buf_.size() + kBlock);  // never beyond a few blocks
        for (;;) {
            ssize_t got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail("cannot read: " + std::generic_category().message(errno));
            if (got == 0) {
                eof_ = true;
                return false;
            }
            end_ += static_cast<std::size_t>(got);
            return true;
        }
    }

    int fd_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, end_ = 0, dropped_ = 0;
    bool eof_ = false;
};

// The time of one comment: its value, or nothing.
struct CommentTime {
    bool present = false;
    bool number = false;
    double value = 0.0;
    std::string shown;  // the start of a value of another kind
};

void read_time(JsonStream& in, CommentTime& time) {
    time = CommentTime{};
    time.present = true;
    in.skip_ws();
    int c = in.peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        time.number = true;
        time.value = json_number_value(in.read_number());
        return;
    }
    if (c == 't' || c == 'f') {  // true and false count as 1 and 0, as in JSON lines
        time.number = true;
        time.value = c == 't' ? 1.0 : 0.0;
        in.skip_literal();
        return;
    }
    time.shown = in.preview(61);
    if (time.shown.size() > 60) time.shown = time.shown.substr(0, 60) + "...";
    in.skip_value();
}

// The members of an object, at its '{': `on_member` gets each name (none when it is not valid
// text) with the stream after its ':', and reads or skips the value.
template <typename OnMember>
void read_members(JsonStream& in, OnMember&& on_member) {
    in.expect('{', "'{'");
    if (in.at('}')) return;
    do {
        in.skip_ws();
        if (in.peek() != '"') in.fail("expecting a name in quotes");
        std::optional<std::string> name = in.read_name();
        in.expect(':', "':'");
        on_member(name);
    } while (in.at(','));
    in.expect('}', "',' or '}'");
}

// One item of the array, at its first byte.
void read_comment(JsonStream& in, std::size_t index, std::vector<double>& times,
                  std::optional<std::string>& bad) {
    if (in.peek() != '{') {
        in.skip_value();
        return;
    }
    CommentTime snake, camel;
    read_members(in, [&](const std::optional<std::string>& name) {
        if (name == kOffsetKey) {
            read_time(in, snake);  // a later duplicate wins
        } else if (name == kOffsetCamelKey) {
            read_time(in, camel);
        } else {
            in.skip_value();
        }
    });
    const CommentTime& time = snake.present ? snake : camel;
    if (!time.present) return;
    if (time.number) {
        times.push_back(time.value);
    } else if (!bad) {
        bad = "chat message time of comment " + std::to_string(index + 1) +
              " is not a number: " + time.shown;
    }
}

}  // namespace

ChatExportResult read_chat_export(const std::string& path, std::vector<double>& times) {
    ChatExportResult result;
    JsonStream in(path);
    const std::size_t first_time = times.size();
    try {
        in.skip_ws();
        if (in.peek() != '{') return result;
        read_members(in, [&](const std::optional<std::string>& name) {
            in.skip_ws();
            if (name == kCommentsKey && in.peek() == '[') {
                // The last "comments" array is the member's value.
                result.is_export = true;
                times.resize(first_time);
                result.bad_time.reset();
                in.expect('[', "'['");
                std::size_t index = 0;
                if (!in.at(']')) {
                    do {
                        in.skip_ws();
                        read_comment(in, index++, times, result.bad_time);
                    } while (in.at(','));
                    in.expect(']', "',' or ']'");
                }
            } else {
                in.skip_value();
            }
        });
        in.skip_ws();
        if (in.peek() != -1) in.fail("extra data after the document");
    } catch (const Broken& broken) {
        if (!result.is_export) {
            times.resize(first_time);
            result.bad_time.reset();
        } else {
            result.error = "'" + path + "' is not a valid chat export: " + broken.what;
        }
    }
    return result;
}

}  // namespace zazava
