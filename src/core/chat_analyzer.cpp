#include "core/chat_analyzer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/interrupt.h"
#include "core/utf8.h"

namespace zazava {

namespace {

constexpr std::string_view kOffsetKey = "content_offset_seconds";
constexpr std::string_view kOffsetsKey = "offsets";
constexpr std::string_view kVideoKey = "video";

// Beyond this many bins the analysis refuses the file: its latest time is nonsense, and a run
// of that many empty bins would take minutes to walk.
constexpr double kMaxBins = 1e9;

void say(const std::string& line) {
    std::cout << line << std::endl;
}

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

// ---------------------------------------------------------------------------------------------
// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).

// The length of the valid sequence that starts at p[0] (a byte >= 0x80), or 0.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
    unsigned char c = p[0];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (len > avail) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return len;
}

// Index of the first byte of the first invalid sequence, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Chat text is mostly ASCII: skip it sixteen or eight bytes at a time.
#if defined(__SSE2__)
        while (i + 16 <= n) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            if (_mm_movemask_epi8(v) != 0) break;
            i += 16;
        }
#endif
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence_length(p + i, n - i);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Lines of a file, read in blocks. A line ends at LF, CR LF or a lone CR. Every line must be
// valid UTF-8, and the first one that is not ends the reading with an error: checked here, or
// by the caller (check_utf8) when its own scan of the line already covers most of them.

class LineReader {
  public:
    explicit LineReader(const std::string& path, bool check_lines = true)
        : path_(path), buf_(kBlock), check_lines_(check_lines) {
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw std::runtime_error("cannot open '" + path + "': " + errno_text(errno));
    }
    ~LineReader() { ::close(fd_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line break; valid until the next call. False at the end.
    bool next(std::string_view& line) {
        for (;;) {
            std::size_t lf = find(lf_, '\n');
            std::size_t cr = find(cr_, '\r');
            std::size_t stop = std::min(lf, cr);
            if (stop != kNone) {
                if (stop == cr && cr + 1 == end_ && !eof_) {
                    fill();  // a CR at the end of the block may be the first half of CR LF
                    continue;
                }
                line = std::string_view(buf_.data() + begin_, stop - begin_);
                begin_ = stop + 1;
                if (stop == cr && begin_ < end_ && buf_[begin_] == '\n') ++begin_;
                return checked(line);
            }
            if (eof_) {
                if (begin_ == end_) return false;
                line = std::string_view(buf_.data() + begin_, end_ - begin_);
                begin_ = end_;
                return checked(line);
            }
            fill();
        }
    }

    std::size_t line_number() const { return line_number_; }

  private:
    static constexpr std::size_t kBlock = 1 << 20;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Where the next occurrence of a byte lies (pos, or kNone when there is none before
    // `scanned`), so that each byte of the buffer is searched once per terminator kind.
    struct Finder {
        std::size_t pos = kNone;
        std::size_t scanned = 0;
    };

    std::size_t find(Finder& f, char c) {
        if (f.pos != kNone && f.pos >= begin_) return f.pos;
        std::size_t from = f.pos == kNone ? std::max(begin_, f.scanned) : begin_;
        f.pos = kNone;
        if (from < end_) {
            const void* hit = std::memchr(buf_.data() + from, c, end_ - from);
            if (hit) f.pos = static_cast<std::size_t>(static_cast<const char*>(hit) - buf_.data());
        }
        f.scanned = end_;
        return f.pos;
    }

    void fill() {
        check_interrupt();
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            for (Finder* f : {&lf_, &cr_}) {
                if (f->pos != kNone && f->pos >= begin_) {
                    f->pos -= begin_;
                } else if (f->pos != kNone) {
                    *f = Finder{};  // passed: search again from the start of the data
                }
                f->scanned = f->scanned > begin_ ? f->scanned - begin_ : 0;
            }
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // one line longer than a block
        for (;;) {
            ssize_t got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0)
                throw std::runtime_error("cannot read '" + path_ + "': " + errno_text(errno));
            if (got == 0) eof_ = true;
            end_ += static_cast<std::size_t>(got);
            return;
        }
    }

    bool checked(std::string_view line) {
        ++line_number_;
        if (check_lines_) check_utf8(line);
        return true;
    }

  public:
    // Throws when the current line is not valid UTF-8.
    void check_utf8(std::string_view line) const {
        std::size_t bad = invalid_utf8_at(line);
        if (bad == std::string_view::npos) return;
        static const char* hex = "0123456789abcdef";
        auto byte = static_cast<unsigned char>(line[bad]);
        throw std::runtime_error("'" + path_ + "' is not valid UTF-8 text: byte 0x" +
                                 hex[byte >> 4] + hex[byte & 15] + " in line " +
                                 std::to_string(line_number_));
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::vector<char> buf_;
    bool check_lines_;
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    Finder lf_, cr_;
    std::size_t line_number_ = 0;
};

// ---------------------------------------------------------------------------------------------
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

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A mask with the high bit set in each byte of `w` that is '"', '\\', below 0x20 or above 0x7F
// (exact for the lowest such byte, which is all the caller uses).
inline std::uint64_t string_stop_mask(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t q = w ^ (ones * '"');
    std::uint64_t b = w ^ (ones * '\\');
    std::uint64_t has_q = (q - ones) & ~q;
    std::uint64_t has_b = (b - ones) & ~b;
    std::uint64_t has_ctl = (w - ones * 0x20) & ~w;
    return (has_q | has_b | has_ctl | w) & highs;
}

// `p` is just past the opening quote. On success `p` is just past the closing quote and
// `escaped` tells whether the raw content holds escapes. Invalid UTF-8 fails like bad JSON;
// the caller then checks the whole line, which tells the two apart.
[[gnu::always_inline]] inline bool scan_string(const char*& p, const char* end, bool& escaped) {
    escaped = false;
    for (;;) {
        bool stopped = false;
#if defined(__SSE2__)
        {
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i backslash = _mm_set1_epi8('\\');
            const __m128i control = _mm_set1_epi8(0x1F);
            while (end - p >= 16) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                __m128i hit = _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                    _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));  // bytes <= 0x1F
                // The high bit of v itself marks the bytes above 0x7F.
                auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hit, v)));
                if (bits) {
                    p += std::countr_zero(bits);
                    stopped = true;
                    break;
                }
                p += 16;
            }
        }
#endif
        if constexpr (std::endian::native == std::endian::little) {
            while (!stopped && end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                std::uint64_t m = string_stop_mask(w);
                if (m) {
                    p += std::countr_zero(m) / 8;
                    break;
                }
                p += 8;
            }
        }
        if (p >= end) return false;
        auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            ++p;
            return true;
        }
        if (c == '\\') {
            escaped = true;
            if (end - p < 2) return false;
            char e = p[1];
            if (e == 'u') {
                if (end - p < 6) return false;
                for (int k = 2; k < 6; ++k)
                    if (hex_value(p[k]) < 0) return false;
                p += 6;
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                       e == 'r' || e == 't') {
                p += 2;
            } else {
                return false;
            }
            continue;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            std::size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                   static_cast<std::size_t>(end - p));
            if (len == 0) return false;
            p += len;
            continue;
        }
        ++p;
    }
}

// The text of an already validated string content (between its quotes).
std::string decode_string(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = raw[++i];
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
                auto hex4 = [&](std::size_t at) {
                    std::uint32_t v = 0;
                    for (std::size_t k = 0; k < 4; ++k)
                        v = v * 16 + static_cast<std::uint32_t>(hex_value(raw[at + k]));
                    return v;
                };
                std::uint32_t cp = hex4(i + 1);
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < raw.size() && raw[i + 1] == '\\' &&
                    raw[i + 2] == 'u') {
                    std::uint32_t low = hex4(i + 3);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                // A lone surrogate cannot take part in a match with an ASCII name.
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                append_utf8(out, cp);
                break;
            }
            default:
                out += e;
                break;  // '"', '\\', '/'
        }
    }
    return out;
}

// Scans a string at `p` (its opening quote) and gives its text, decoded only when it holds
// escapes; `storage` keeps a decoded text alive.
inline bool read_text(const char*& p, const char* end, std::string& storage,
                      std::string_view& text) {
    const char* start = ++p;
    bool escaped;
    if (!scan_string(p, end, escaped)) return false;
    std::string_view raw(start, static_cast<std::size_t>(p - 1 - start));
    if (!escaped) {
        text = raw;
    } else {
        storage = decode_string(raw);
        text = storage;
    }
    return true;
}

bool scan_number(const char*& p, const char* end) {
    if (p < end && *p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && is_digit(*p)) ++p;
    } else {
        return false;
    }
    if (p < end && *p == '.') {
        ++p;
        if (p >= end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
    }
    return true;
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
            return scan_string(p, end, escaped);
        }
        if (c == '-' || is_digit(c)) return scan_number(p, end);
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
            if (!scan_string(p, end, escaped)) return false;
        } else if (c == '-' || is_digit(c)) {
            if (!scan_number(p, end)) return false;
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
            if (!scan_string(p, end, escaped)) return false;
            skip_ws(p, end);
            if (p >= end || *p != ':') return false;
            ++p;
            break;
        }
    }
}

// The kinds of JSON value, as far as the reader tells them apart.
enum class Kind { Object, Array, Text, Number, True, False, Null };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Object:
            return "an object";
        case Kind::Array:
            return "an array";
        case Kind::Text:
            return "a text";
        case Kind::Number:
            return "a number";
        case Kind::True:
            return "true";
        case Kind::False:
            return "false";
        case Kind::Null:
            return "null";
    }
    return "a value";
}

Kind kind_at(char c) {
    switch (c) {
        case '{':
            return Kind::Object;
        case '[':
            return Kind::Array;
        case '"':
            return Kind::Text;
        case 't':
            return Kind::True;
        case 'f':
            return Kind::False;
        case 'n':
            return Kind::Null;
        default:
            return Kind::Number;
    }
}

// A member's value that may be a message time.
struct TimeValue {
    Kind kind = Kind::Null;
    double number = 0.0;
    std::string_view raw;  // the value's JSON text, for the error about a time of another kind
};

bool read_time_value(const char*& p, const char* end, TimeValue& out) {
    const char* start = p;
    out.kind = kind_at(*p);
    if (out.kind == Kind::Number) {
        if (!scan_number(p, end)) return false;
        out.number =
            json_number_value(std::string_view(start, static_cast<std::size_t>(p - start)));
    } else if (!skip_value(p, end)) {
        return false;
    }
    out.raw = std::string_view(start, static_cast<std::size_t>(p - start));
    return true;
}

// What one line of a JSON-lines file holds, as far as the two lookups need it.
struct LineValue {
    Kind kind = Kind::Null;
    bool has_offset = false;  // "content_offset_seconds" is a name of the value
    bool has_offsets = false;
    TimeValue offset;  // its last member of that name (an object's)
    Kind offsets_kind = Kind::Null;
    bool offsets_has_video = false;
    TimeValue video;
};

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
        if (!read_text(p, end, storage, name)) return false;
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
bool read_offsets(const char*& p, const char* end, LineValue& line) {
    line.offsets_kind = kind_at(*p);
    line.offsets_has_video = false;
    std::string storage;
    switch (line.offsets_kind) {
        case Kind::Object:
            return walk_object(p, end, storage, [&](std::string_view name, const char*& q) {
                if (name != kVideoKey) return skip_value(q, end);
                line.offsets_has_video = true;
                return read_time_value(q, end, line.video);
            });
        case Kind::Array:
            return walk_array(p, end, [&](const char*& q) {
                if (*q != '"') return skip_value(q, end);
                std::string_view text;
                if (!read_text(q, end, storage, text)) return false;
                if (text == kVideoKey) line.offsets_has_video = true;
                return true;
            });
        case Kind::Text: {
            std::string_view text;
            if (!read_text(p, end, storage, text)) return false;
            line.offsets_has_video = text.find(kVideoKey) != std::string_view::npos;
            return true;
        }
        default:
            return skip_value(p, end);
    }
}

// Parses one line; false when it is not exactly one valid JSON value.
bool read_line_value(std::string_view text, LineValue& line) {
    const char* p = text.data();
    const char* end = p + text.size();
    skip_ws(p, end);
    if (p >= end) return false;
    line.kind = kind_at(*p);
    std::string storage;
    bool ok = true;
    switch (line.kind) {
        case Kind::Object:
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
        case Kind::Array:
            ok = walk_array(p, end, [&](const char*& q) {
                if (*q != '"') return skip_value(q, end);
                std::string_view element;
                if (!read_text(q, end, storage, element)) return false;
                if (element == kOffsetKey) line.has_offset = true;
                if (element == kOffsetsKey) line.has_offsets = true;
                return true;
            });
            break;
        case Kind::Text: {
            std::string_view value;
            ok = read_text(p, end, storage, value);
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

bool is_scalar(Kind k) {
    return k == Kind::Number || k == Kind::True || k == Kind::False || k == Kind::Null;
}

std::string in_quotes(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// A message time from a member's value. true and false count as 1 and 0, as they do wherever
// this program takes a stored value as a number. Any other kind is recorded in `bad`.
void take_time(const TimeValue& value, std::size_t line_number, std::vector<double>& times,
               std::optional<std::string>& bad) {
    switch (value.kind) {
        case Kind::Number:
            times.push_back(value.number);
            return;
        case Kind::True:
            times.push_back(1.0);
            return;
        case Kind::False:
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
void take_line(const LineValue& line, std::size_t n, std::vector<double>& times,
               std::optional<std::string>& bad) {
    auto where = [n] { return "line " + std::to_string(n) + ": "; };
    if (is_scalar(line.kind))
        throw std::runtime_error(where() + "cannot look for " + in_quotes(kOffsetKey) + " in " +
                                 kind_name(line.kind));
    if (line.has_offset) {
        if (line.kind != Kind::Object)
            throw std::runtime_error(where() + "cannot read " + in_quotes(kOffsetKey) + " from " +
                                     kind_name(line.kind));
        take_time(line.offset, n, times, bad);
        return;
    }
    if (!line.has_offsets) return;
    if (line.kind != Kind::Object)
        throw std::runtime_error(where() + "cannot read " + in_quotes(kOffsetsKey) + " from " +
                                 kind_name(line.kind));
    if (is_scalar(line.offsets_kind))
        throw std::runtime_error(where() + "cannot look for " + in_quotes(kVideoKey) + " in " +
                                 in_quotes(kOffsetsKey) + ", which is " +
                                 kind_name(line.offsets_kind));
    if (!line.offsets_has_video) return;
    if (line.offsets_kind != Kind::Object)
        throw std::runtime_error(where() + "cannot read " + in_quotes(kVideoKey) + " from " +
                                 in_quotes(kOffsetsKey) + ", which is " +
                                 kind_name(line.offsets_kind));
    take_time(line.video, n, times, bad);
}

void sort_times(std::vector<double>& times) {
    // A replay is written in time order, so the sort is usually a check.
    if (!std::is_sorted(times.begin(), times.end())) std::sort(times.begin(), times.end());
}

// hh:mm:ss.mmm anywhere in the line: the leftmost one, in seconds.
std::optional<double> first_timestamp(std::string_view line) {
    auto digit = [&](std::size_t i) { return is_digit(line[i]); };
    auto num = [&](std::size_t i, std::size_t len) {
        int v = 0;
        for (std::size_t k = 0; k < len; ++k) v = v * 10 + (line[i + k] - '0');
        return v;
    };
    std::size_t from = 0;
    while (from < line.size()) {
        // Every match has a ':' at its third place; try the colons from left to right.
        const void* hit = std::memchr(line.data() + from, ':', line.size() - from);
        if (!hit) break;
        std::size_t colon = static_cast<std::size_t>(static_cast<const char*>(hit) - line.data());
        from = colon + 1;
        if (colon < 2 || colon - 2 + 12 > line.size()) continue;
        std::size_t s = colon - 2;
        if (digit(s) && digit(s + 1) && digit(s + 3) && digit(s + 4) && line[s + 5] == ':' &&
            digit(s + 6) && digit(s + 7) && line[s + 8] == '.' && digit(s + 9) && digit(s + 10) &&
            digit(s + 11)) {
            int whole = (num(s, 2) * 3600 + num(s + 3, 2) * 60) + num(s + 6, 2);
            return static_cast<double>(whole) + num(s + 9, 3) / 1000.0;
        }
    }
    return std::nullopt;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
}

// The stored percentile as a number from 0 to 100.
double percentile_value(const Json& percentile) {
    std::optional<double> q;
    if (percentile.is_boolean()) q = percentile.get<bool>() ? 1.0 : 0.0;
    if (percentile.is_number()) q = percentile.get<double>();
    if (!q) {
        throw std::runtime_error("chat percentile must be a number from 0 to 100, not " +
                                 (percentile.is_string()
                                      ? "the text " + in_quotes(percentile.get<std::string>())
                                      : display_text(percentile)));
    }
    if (!(*q >= 0.0 && *q <= 100.0))
        throw std::runtime_error("chat percentile must be from 0 to 100, not " +
                                 display_text(percentile));
    return *q;
}

}  // namespace

std::vector<double> parse_chat_json(const std::string& json_path) {
    std::vector<double> times;
    std::optional<std::string> bad_time;
    try {
        // A line that parses as JSON had its texts checked as UTF-8 by the scan, and valid
        // JSON holds nothing but ASCII outside its texts; only the other lines need a check.
        LineReader reader(json_path, false);
        std::string_view text;
        while (reader.next(text)) {
            LineValue line;
            if (!read_line_value(text, line)) {
                reader.check_utf8(text);
                continue;  // blank, or not one JSON value
            }
            take_line(line, reader.line_number(), times, bad_time);
        }
    } catch (const std::exception& e) {
        say(std::string("Error parsing chat JSON: ") + e.what());
    }
    // A time of the wrong kind is bad data rather than a bad file: the analysis fails.
    if (bad_time) throw std::runtime_error(*bad_time);
    sort_times(times);
    return times;
}

std::vector<double> parse_vtt(const std::string& vtt_path) {
    std::vector<double> times;
    try {
        LineReader reader(vtt_path);
        std::string_view line;
        while (reader.next(line)) {
            if (auto t = first_timestamp(line)) times.push_back(*t);
        }
    } catch (const std::exception& e) {
        say(std::string("Error parsing VTT: ") + e.what());
    }
    sort_times(times);
    return times;
}

ChatSegments analyze_chat(const std::string& chat_path, double bin_size, const Json& percentile) {
    if (chat_path.empty()) return {};
    say("Analyzing chat log: " + chat_path);

    std::vector<double> times;
    if (ends_with(chat_path, ".json")) {
        times = parse_chat_json(chat_path);
    } else if (ends_with(chat_path, ".vtt")) {
        times = parse_vtt(chat_path);
    } else {
        say("Unknown chat format.");
        return {};
    }
    if (times.empty()) {
        say("No chat messages found.");
        return {};
    }

    const double b = bin_size;
    if (!(std::isfinite(b) && b > 0.0))
        throw std::runtime_error("chat bin size must be a positive number of seconds, not " +
                                 format_double(b));

    // Edges e_k = k * b for k = 0 .. L-1; bins [e_j, e_j+1), the last one closed.
    const double t_last = times.back();
    const double edge_count = std::ceil((t_last + b) / b);
    if (!(edge_count >= 2.0))
        throw std::runtime_error("chat messages leave no time bins: the latest is at " +
                                 format_double(t_last) + " s");
    if (edge_count - 1.0 > kMaxBins)
        throw std::runtime_error("chat messages span too long a time: the latest is at " +
                                 format_double(t_last) + " s");
    const auto bins = static_cast<std::int64_t>(edge_count) - 1;
    auto edge = [b](std::int64_t k) { return static_cast<double>(k) * b; };

    // Only the bins that hold messages are stored, so memory follows the messages.
    std::vector<std::pair<std::int64_t, std::int64_t>> filled;  // (bin, count), bin ascending
    const double last_edge = edge(bins);
    for (double t : times) {
        if (t < 0.0 || t > last_edge) continue;
        auto j = static_cast<std::int64_t>(std::floor(t / b));
        j = std::clamp<std::int64_t>(j, 0, bins - 1);
        while (j > 0 && edge(j) > t) --j;
        while (j < bins - 1 && edge(j + 1) <= t) ++j;
        if (!filled.empty() && filled.back().first == j) {
            ++filled.back().second;
        } else {
            filled.emplace_back(j, 1);
        }
    }

    // The percentile of all counts, empty bins included, by linear interpolation.
    const double q = percentile_value(percentile);
    std::vector<std::int64_t> sorted_counts;
    sorted_counts.reserve(filled.size());
    for (const auto& bin : filled) sorted_counts.push_back(bin.second);
    std::sort(sorted_counts.begin(), sorted_counts.end());
    const std::int64_t zeros = bins - static_cast<std::int64_t>(sorted_counts.size());
    auto ranked = [&](std::int64_t k) {
        return k < zeros ? 0.0
                         : static_cast<double>(sorted_counts[static_cast<std::size_t>(k - zeros)]);
    };
    const std::int64_t n = bins;
    const double p = q / 100.0;
    const double v = static_cast<double>(n - 1) * p;
    double threshold;
    if (v >= static_cast<double>(n - 1)) {
        threshold = ranked(n - 1);
    } else {
        auto i = static_cast<std::int64_t>(std::floor(v));
        double g = v - static_cast<double>(i);
        double lo = ranked(i), hi = ranked(i + 1);
        // Interpolate from the nearer rank: exact at both ends, and 2 and 9 at the 95th
        // percentile give 8.65 rather than 8.649999999999999.
        threshold = g < 0.5 ? lo + (hi - lo) * g : hi - (hi - lo) * (1.0 - g);
    }
    say("Chat Activity Threshold: " + format_double(threshold) + " msgs per " + format_double(b) +
        "s");

    // Runs of consecutive active bins become windows; the end grows by one bin at a time.
    ChatSegments windows;
    auto add_run = [&](std::int64_t first, std::int64_t last) {
        double start = edge(first);
        double end = start + b;
        for (std::int64_t k = first + 1; k <= last; ++k) {
            if ((k & 0xFFFFF) == 0) check_interrupt();
            end += b;
        }
        windows.push_back({start, end});
    };
    if (threshold <= 0.0) {
        add_run(0, bins - 1);  // every bin reaches a threshold of zero, empty ones too
        return windows;
    }
    std::int64_t run_first = -1, run_last = -1;
    for (const auto& [bin, count] : filled) {
        if (static_cast<double>(count) < threshold) continue;
        if (run_first >= 0 && bin == run_last + 1) {
            run_last = bin;
            continue;
        }
        if (run_first >= 0) add_run(run_first, run_last);
        run_first = run_last = bin;
    }
    if (run_first >= 0) add_run(run_first, run_last);
    return windows;
}

}  // namespace zazava
