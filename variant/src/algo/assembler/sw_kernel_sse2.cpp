// The row kernel with SSE2 only (the x86-64 baseline), and the checks that
// decide whether the 16-bit kernels are exact for a call.
#include "algo/assembler/sw_kernel_impl.h"

namespace SMITHWATERMAN {

namespace {

struct Sse2Ops {
    // Lanes moved up by one, the carry in lane 0.
    static __m128i shiftIn1(__m128i v, int16_t carry) { return _mm_insert_epi16(_mm_slli_si128(v, 2), carry, 0); }
    // Lanes moved up by n, the vacated lanes at the lowest value.
    static __m128i shiftLow1(__m128i v) { return _mm_or_si128(_mm_slli_si128(v, 2), _mm_setr_epi16(-32768, 0, 0, 0, 0, 0, 0, 0)); }
    static __m128i shiftLow2(__m128i v)
    {
        return _mm_or_si128(_mm_slli_si128(v, 4), _mm_setr_epi16(-32768, -32768, 0, 0, 0, 0, 0, 0));
    }
    static __m128i shiftLow4(__m128i v)
    {
        return _mm_or_si128(_mm_slli_si128(v, 8), _mm_setr_epi16(-32768, -32768, -32768, -32768, 0, 0, 0, 0));
    }
    static __m128i broadcast(int16_t x)
    {
        const __m128i v = _mm_cvtsi32_si128(uint16_t(x));
        return _mm_shuffle_epi32(_mm_shufflelo_epi16(v, 0), 0);
    }
};

} // namespace

bool vectorFillExact(const FillInput& in, const int32_t* profile)
{
    // The prefix maximum equals the recurrence when opening costs at least
    // as much as extending; the values stay within 16 bits of their block
    // base when every score is small against the 16-bit range.
    if (!(in.open <= in.extend && in.extend <= 0)) return false;
    int64_t s = -int64_t(in.open);
    for (size_t k = 0, n = size_t(in.letters) * size_t(in.innerLen); k < n; ++k) {
        const int64_t v = profile[k] < 0 ? -int64_t(profile[k]) : int64_t(profile[k]);
        if (v > s) s = v;
    }
    const int64_t e = -int64_t(in.extend);
    const int64_t c = in.c0 < 0 ? -int64_t(in.c0) : int64_t(in.c0);
    return 48 * s + 64 * e + c <= 30000;
}

size_t vectorScratchBytes(const FillInput& in)
{
    const size_t nb = (size_t(in.innerLen) + 7) / 8;
    return 15 + (2 + size_t(in.letters)) * nb * 16 + (nb + 1) * 4 + 15 + nb * 16;
}

void vectorFillSse2(const FillInput& in, const int32_t* profile, uint8_t* scratch, FillOutput& out)
{
    kernel_detail::vectorFill<Sse2Ops>(in, profile, scratch, out);
}

} // namespace SMITHWATERMAN
