// The lexical pieces of JSON (RFC 8259) that both JSON readers share, the settings parser and
// the chat scanner: scanning and decoding a string, scanning a number. They are inline because
// the chat scanner runs them over every byte of a replay.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/utf8.h"

namespace zazava {

// A mask with the high bit set in each byte of `w` that is '"', '\\', below 0x20 or above 0x7F
// (exact for the lowest such byte, which is all the caller uses).
inline std::uint64_t json_string_stop_mask(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t q = w ^ (ones * '"');
    std::uint64_t b = w ^ (ones * '\\');
    std::uint64_t has_q = (q - ones) & ~q;
    std::uint64_t has_b = (b - ones) & ~b;
    std::uint64_t has_ctl = (w - ones * 0x20) & ~w;
    return (has_q | has_b | has_ctl | w) & highs;
}

// Moves `p` to the first byte in [p, end) that is '"', '\\', a control character or above
// 0x7F, or to `end`.
[[gnu::always_inline]] inline void skip_plain_string_bytes(const char*& p, const char* end) {
#if defined(__SSE2__)
    {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i control = _mm_set1_epi8(0x1F);
        while (end - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));  // bytes <= 0x1F
            // The high bit of v itself marks the bytes above 0x7F.
            auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hit, v)));
            if (bits) {
                p += std::countr_zero(bits);
                return;
            }
            p += 16;
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            std::uint64_t m = json_string_stop_mask(w);
            if (m) {
                p += std::countr_zero(m) / 8;
                return;
            }
            p += 8;
        }
    }
    while (p < end) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
        ++p;
    }
}

inline bool is_simple_json_escape(char e) {
    return e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
           e == 't';
}

// Scans the content of a string: `p` is just past the opening quote. On success `p` is just
// past the closing quote and `escaped` tells whether the content holds escapes. On failure
// `p` is at the offending byte: the end of the text (unterminated), a control character, the
// backslash of a bad escape, or the first byte of invalid UTF-8.
[[gnu::always_inline]] inline bool scan_json_string(const char*& p, const char* end,
                                                    bool& escaped) {
    escaped = false;
    for (;;) {
        skip_plain_string_bytes(p, end);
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
                if (end - p < 6 || hex4_value(p + 2) < 0) return false;
                p += 6;
            } else if (is_simple_json_escape(e)) {
                p += 2;
            } else {
                return false;
            }
            continue;
        }
        if (c < 0x20) return false;
        std::size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                               static_cast<std::size_t>(end - p));
        if (len == 0) return false;
        p += len;
    }
}

// The text of a string content that scan_json_string accepted (between its quotes), appended
// to `out`. A surrogate escape without its other half keeps its three-byte form, which the
// settings writer writes back as the same escape.
void decode_json_string(std::string_view raw, std::string& out);

// Scans a string at `p` (its opening quote) and gives its text: the raw content when it holds
// no escapes, else the decoded text kept in `storage`.
inline bool read_json_string(const char*& p, const char* end, std::string& storage,
                             std::string_view& text) {
    const char* start = ++p;
    bool escaped;
    if (!scan_json_string(p, end, escaped)) return false;
    std::string_view raw(start, static_cast<std::size_t>(p - 1 - start));
    if (!escaped) {
        text = raw;
    } else {
        storage.clear();
        decode_json_string(raw, storage);
        text = storage;
    }
    return true;
}

inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Scans a number at `p`. On success `p` is past it and `fraction` tells whether it has a
// fraction or an exponent (a double) or not (an integer). On failure `p` is where the grammar
// broke.
inline bool scan_json_number(const char*& p, const char* end, bool& fraction) {
    fraction = false;
    if (p < end && *p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && is_ascii_digit(*p)) ++p;
    } else {
        return false;
    }
    if (p < end && *p == '.') {
        fraction = true;
        ++p;
        if (p >= end || !is_ascii_digit(*p)) return false;
        while (p < end && is_ascii_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        fraction = true;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !is_ascii_digit(*p)) return false;
        while (p < end && is_ascii_digit(*p)) ++p;
    }
    return true;
}

}  // namespace zazava
