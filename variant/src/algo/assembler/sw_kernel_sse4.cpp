// The row kernel with SSSE3 byte-align shifts and byte-shuffle broadcasts;
// compiled for SSE4.1 and SSSE3 and run only where the processor has both.
#include <tmmintrin.h>

#include "algo/assembler/sw_kernel_impl.h"

namespace SMITHWATERMAN {

namespace {

struct SSE4Ops {
    static __m128i broadcast(int16_t x)
    {
        return _mm_shuffle_epi8(_mm_cvtsi32_si128(uint16_t(x)), _mm_set1_epi16(0x0100));
    }
    // Lanes moved up by one with the carry pulled into lane 0.
    static __m128i shiftIn1(__m128i v, int16_t carry) { return _mm_alignr_epi8(v, broadcast(carry), 14); }
    static __m128i shiftLow1(__m128i v) { return _mm_alignr_epi8(v, _mm_set1_epi16(-32768), 14); }
    static __m128i shiftLow2(__m128i v) { return _mm_alignr_epi8(v, _mm_set1_epi16(-32768), 12); }
    static __m128i shiftLow4(__m128i v) { return _mm_alignr_epi8(v, _mm_set1_epi16(-32768), 8); }
};

} // namespace

void vectorFillSse4(const FillInput& in, const int32_t* profile, uint8_t* scratch, FillOutput& out)
{
    kernel_detail::vectorFill<SSE4Ops>(in, profile, scratch, out);
}

void vectorRowsSse4(const FillInput& in, const uint8_t* prof16, int first, int last, uint8_t* states, size_t stride,
                    uint8_t* dir, size_t dirStride, int32_t* edge, int32_t* wEdge, bool moves)
{
    if (moves)
        kernel_detail::vectorRows<SSE4Ops, true>(in, prof16, first, last, states, stride, dir, dirStride, edge, wEdge);
    else
        kernel_detail::vectorRows<SSE4Ops, false>(in, prof16, first, last, states, stride, dir, dirStride, edge, wEdge);
}

} // namespace SMITHWATERMAN
