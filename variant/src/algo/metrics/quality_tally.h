// Tallies of a run of base qualities, sixteen at a time: the per-read loops
// of the quality metrics.  A value of 128 or more is no quality: it adds to
// nothing.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace metrics {

struct QualityTally {
    int64_t sum = 0;       // of the qualities
    int64_t atLeast20 = 0; // qualities of 20 or more
    int64_t atLeast30 = 0; // qualities of 30 or more
};

inline QualityTally tallyQualities(const uint8_t* q, int n)
{
    QualityTally t;
    int i = 0;
    // As signed bytes the values from 128 are negative: below 0, 20 and 30.
    const __m128i zero = _mm_setzero_si128(), minus1 = _mm_set1_epi8(-1), q19 = _mm_set1_epi8(19),
                  q29 = _mm_set1_epi8(29);
    // Counts of 20 and 30 up kept per byte lane (a compare gives -1), taken
    // out before a lane can overflow.
    __m128i sums = zero, wide20 = zero, wide30 = zero, c20 = zero, c30 = zero;
    int blocks = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        const __m128i valid = _mm_cmpgt_epi8(v, minus1);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(v, valid), zero));
        c20 = _mm_sub_epi8(c20, _mm_cmpgt_epi8(v, q19));
        c30 = _mm_sub_epi8(c30, _mm_cmpgt_epi8(v, q29));
        if (++blocks == 255) {
            wide20 = _mm_add_epi64(wide20, _mm_sad_epu8(c20, zero));
            wide30 = _mm_add_epi64(wide30, _mm_sad_epu8(c30, zero));
            c20 = c30 = zero;
            blocks = 0;
        }
    }
    wide20 = _mm_add_epi64(wide20, _mm_sad_epu8(c20, zero));
    wide30 = _mm_add_epi64(wide30, _mm_sad_epu8(c30, zero));
    auto total = [](__m128i x) {
        alignas(16) int64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), x);
        return lanes[0] + lanes[1];
    };
    t.sum = total(sums);
    t.atLeast20 = total(wide20);
    t.atLeast30 = total(wide30);
    for (; i < n; ++i) {
        const uint8_t v = q[i];
        if (v >= 128) continue;
        t.sum += v;
        t.atLeast20 += v >= 20;
        t.atLeast30 += v >= 30;
    }
    return t;
}

} // namespace metrics
