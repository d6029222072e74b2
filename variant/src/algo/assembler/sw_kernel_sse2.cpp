// The row kernel with SSE2 only (the x86-64 baseline), and the checks that
// decide whether the 16-bit kernels are exact for a call.
#include "algo/assembler/sw_kernel_impl.h"

namespace SMITHWATERMAN {

namespace {

struct SSE2Ops {
    // Lanes moved up by one, the carry in lane 0.
    static __m128i shiftIn1(__m128i v, int16_t carry) { return _mm_insert_epi16(_mm_slli_si128(v, 2), carry, 0); }
    // Lanes moved up by n, the vacated lanes at the lowest value.
    static __m128i shiftLow1(__m128i v)
    {
        return _mm_or_si128(_mm_slli_si128(v, 2), _mm_setr_epi16(-32768, 0, 0, 0, 0, 0, 0, 0));
    }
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

size_t vectorStateBytes(const FillInput& in)
{
    const size_t nb = (size_t(in.innerLen) + 7) / 8;
    return 32 * nb + (((nb + 1) * 4 + 15) & ~size_t(15));
}

size_t vectorProfileBytes(const FillInput& in) { return size_t(in.letters) * ((size_t(in.innerLen) + 7) / 8) * 16; }

size_t vectorScratchBytes(const FillInput& in)
{
    const size_t nb = (size_t(in.innerLen) + 7) / 8;
    return 15 + vectorStateBytes(in) + vectorProfileBytes(in) + nb * 16;
}

void vectorPrepare(const FillInput& in, const int32_t* profile, uint8_t* prof16, uint8_t* state0, int32_t topC0,
                   int32_t topE0)
{
    const int nN = in.innerLen, nb = (nN + 7) / 8;
    // Profile in 16 bits, padding lanes 0.
    for (int l = 0; l < in.letters; ++l) {
        int16_t* row = reinterpret_cast<int16_t*>(prof16) + size_t(l) * size_t(nb) * 8;
        const int32_t* src = profile + size_t(l) * size_t(nN);
        for (int j = 0; j < nb * 8; ++j) row[j] = j < nN ? int16_t(src[j]) : int16_t(0);
    }
    // Row above the first: H(-1, j) = topC0 + j topE0, V(0, j) = H(-1, j) +
    // open, each lane relative to its block's base topC0 + 8b topE0.
    const kernel_detail::RowState s(state0, nb);
    for (int b = 0; b < nb; ++b) {
        alignas(16) int16_t h[8], v[8];
        for (int k = 0; k < 8; ++k) {
            h[k] = int16_t(k * topE0);
            v[k] = int16_t(k * topE0 + in.open);
        }
        s.H[b] = _mm_load_si128(reinterpret_cast<const __m128i*>(h));
        s.V[b] = _mm_load_si128(reinterpret_cast<const __m128i*>(v));
        s.B[b] = topC0 + 8 * b * topE0;
    }
    s.B[nb] = s.B[nb - 1];
}

void vectorReadRow(const FillInput& in, const uint8_t* state, int32_t* h, int32_t* v)
{
    const int nN = in.innerLen, nb = (nN + 7) / 8;
    for (int j = 0; j < nN; ++j) h[j] = stateH(state, nb, j);
    if (v != nullptr)
        for (int j = 0; j < nN; ++j) v[j] = stateV(state, nb, j);
}

void vectorRowsSse2(const FillInput& in, const uint8_t* prof16, int first, int last, uint8_t* states, size_t stride,
                    uint8_t* dir, size_t dirStride, int32_t* edge, int32_t* wEdge, bool moves)
{
    if (moves)
        kernel_detail::vectorRows<SSE2Ops, true>(in, prof16, first, last, states, stride, dir, dirStride, edge, wEdge);
    else
        kernel_detail::vectorRows<SSE2Ops, false>(in, prof16, first, last, states, stride, dir, dirStride, edge, wEdge);
}

void vectorFillSse2(const FillInput& in, const int32_t* profile, uint8_t* scratch, FillOutput& out)
{
    kernel_detail::vectorFill<SSE2Ops>(in, profile, scratch, out);
}

} // namespace SMITHWATERMAN
