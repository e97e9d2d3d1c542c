// UTF-8 for every JSON reader and writer of the program: validating a sequence, finding the
// first invalid byte of a text, decoding a \u escape (surrogate pairs included) and appending a
// code point. The hot pieces are inline: the chat scanner calls them for every byte above 0x7F.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zazava {

// Appends the UTF-8 form of a code point. Lone surrogates get their three-byte form, so that a
// "\ud800" escape read from a file survives being written back.
inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The length of the valid UTF-8 sequence (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF) that starts at p[0], a byte >= 0x80; 0 when it is not one or is cut short.
// `surrogates` also admits the three-byte forms of U+D800..U+DFFF, which only texts that this
// program decoded itself can hold (append_utf8 above).
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail,
                                        bool surrogates = false) {
    unsigned char c = p[0];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED && !surrogates) hi = 0x9F;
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

// The code point of a sequence that utf8_sequence_length found to be `len` bytes long.
inline std::uint32_t utf8_code_point(const unsigned char* p, std::size_t len) {
    if (len == 1) return p[0];
    std::uint32_t cp = p[0] & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    return cp;
}

// Index of the first byte of the first invalid sequence in `s`, or npos.
std::size_t invalid_utf8_at(std::string_view s);

// Where a byte stream stops being valid UTF-8. `end` is how far it is valid; `invalid` tells
// whether a bad sequence starts there, or only a sequence cut short by the end of `s`, which
// the next bytes of the stream may complete.
struct Utf8Prefix {
    std::size_t end;
    bool invalid;
};
Utf8Prefix valid_utf8_prefix(std::string_view s);

inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of four hexadecimal digits at p, or -1.
inline std::int32_t hex4_value(const char* p) {
    std::int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        int d = hex_digit_value(p[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Decodes the \u escape at p (its backslash), with the low half of a surrogate pair when one
// follows at once. Returns the bytes used (6 or 12), 0 when p holds no valid \u escape. A
// surrogate without its other half stays a code point of its own.
inline std::size_t decode_u_escape(const char* p, const char* end, std::uint32_t& cp) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return 0;
    std::int32_t v = hex4_value(p + 2);
    if (v < 0) return 0;
    cp = static_cast<std::uint32_t>(v);
    if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
        std::int32_t low = hex4_value(p + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            return 12;
        }
    }
    return 6;
}

}  // namespace zazava
