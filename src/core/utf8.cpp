/*
 * Checks how much of a byte string is valid UTF-8 and reports where that stops. Runs of ASCII are
 * skipped in blocks of 16 bytes (with SSE2) or 8 bytes. Each other lead byte is checked with
 * utf8_sequence_length from the header. When a check fails, the code tells a truly bad sequence
 * apart from one that the end of the text merely cut short. invalid_utf8_at is the same scan, with
 * only its end position kept.
 */
#include "core/utf8.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zazava {

Utf8Prefix valid_utf8_prefix(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Chat text is mostly ASCII: skip it sixteen or eight bytes at a time.
#if defined(__SSE2__)
        while (i + 16 <= n) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            // A nonzero mask means at least one of the 16 bytes has its top bit set. The 8-byte
            // loop below then finds the exact position.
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
        if (len == 0) {
            // Wrong whatever follows, or only cut short by the end of the text?
            unsigned char lead = p[i];
            // The length the lead byte asks for, by the same lead ranges as utf8_sequence_length.
            // 0 means a lead that no valid sequence can have (0x80..0xC1 or 0xF5..0xFF). Such a
            // lead fails the test below and is reported as invalid.
            std::size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
            std::size_t have = n - i;
            if (need > have) {
                if (have == 1) return {i, false};  // some second byte always fits
                // The bytes that are present are kept and the missing tail is filled with 0x80, a
                // continuation byte that any third or fourth position accepts. For example, E2 82
                // at the end becomes E2 82 80, which is valid, so the sequence is only cut short.
                // E2 41 fails on its own second byte and is reported invalid.
                unsigned char padded[4] = {0x80, 0x80, 0x80, 0x80};
                std::memcpy(padded, p + i, have);
                if (utf8_sequence_length(padded, need) == need) return {i, false};
            }
            return {i, true};
        }
        i += len;
    }
    return {n, false};
}

std::size_t invalid_utf8_at(std::string_view s) {
    Utf8Prefix prefix = valid_utf8_prefix(s);
    return prefix.end == s.size() ? std::string_view::npos : prefix.end;
}

}  // namespace zazava
