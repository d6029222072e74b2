// The SSE4.1 pair-HMM kernels: 4 float or 2 double lanes.  Built with SSE4.1
// and SSSE3 enabled and run only where the processor check passed.
#include <smmintrin.h>

#include "algo/hapcall/pair_hmm_kernel_impl.h"

namespace pairhmm {
namespace {

// The low n bytes of p (n = 2, 4 or 8) in the low bytes of a register.
template <int n>
inline __m128i loadBytes(const char* p)
{
    // The 8-byte load reads exactly n bytes. The 4- and 2-byte paths go through memcpy, so nothing
    // past p+n is read and the unaligned access stays defined. In every case the upper register
    // bytes are zero.
    if constexpr (n == 8) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (n == 4) {
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    } else {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return _mm_cvtsi32_si128(v);
    }
}

// All ones in the bytes that take the match prior against base.
inline __m128i byteMask(__m128i bytes, char base)
{
    // A byte matches when it equals base or is 'N'. The second OR makes every byte match when base
    // itself is 'N'. For example, base 'A' against "ACNG" gives FF 00 FF 00.
    const __m128i eq =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(base)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('N')));
    return _mm_or_si128(eq, _mm_set1_epi8(base == 'N' ? char(-1) : char(0)));
}

// Bytes 0..n-1 reversed.
template <int n>
inline __m128i reverseBytes(__m128i v)
{
    // pshufb zeroes each byte whose index is -1, so only the first n bytes are reversed and the
    // rest are cleared. For example, n=4 with "ACGT" gives "TGCA".
    if constexpr (n == 4)
        return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    else
        return _mm_shuffle_epi8(v, _mm_setr_epi8(1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
}

// The lane operations handed to the shared kernels: four float lanes per register, with unaligned
// loads and stores.
struct SSEFloat {
    using V = __m128;
    static constexpr int L = 4;
    static V set1(float x) { return _mm_set1_ps(x); }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    // blendv picks each lane by the sign bit of mask, so an all-ones lane takes match and a zero
    // lane takes mismatch.
    static V select(V mismatch, V match, V mask) { return _mm_blendv_ps(mismatch, match, mask); }
    // Sign extension turns each 0xFF mask byte into an all-ones 32-bit lane and each 0x00 byte
    // into zero. For example, FF 00 FF 00 becomes lanes -1,0,-1,0, which select match in lanes 0
    // and 2.
    static V widen(__m128i m) { return _mm_castsi128_ps(_mm_cvtepi8_epi32(m)); }
    static V mask(const char* p, char base) { return widen(byteMask(loadBytes<L>(p), base)); }
    // Lane 0 holds p[L-1] and lane L-1 holds p[0].
    static V maskReversed(const char* p, char base) { return widen(byteMask(reverseBytes<L>(loadBytes<L>(p)), base)); }
    static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
};

struct SSEDouble {
    using V = __m128d;
    static constexpr int L = 2;
    static V set1(double x) { return _mm_set1_pd(x); }
    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V select(V mismatch, V match, V mask) { return _mm_blendv_pd(mismatch, match, mask); }
    // Only the low two mask bytes are widened, each to a 64-bit lane.
    static V widen(__m128i m) { return _mm_castsi128_pd(_mm_cvtepi8_epi64(m)); }
    static V mask(const char* p, char base) { return widen(byteMask(loadBytes<L>(p), base)); }
    static V maskReversed(const char* p, char base) { return widen(byteMask(reverseBytes<L>(loadBytes<L>(p)), base)); }
    static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
};

} // namespace

// The four overloads differ in the engine layout (EngineRH goes to rhCompute, EngineHR to
// hrCompute) and in the precision, which picks four float lanes or two double lanes.
double computeSSE(EngineRH<float>& e, int R, const char* read, int H, const char* hap, bool debug)
{
    // ftz is held until the kernel returns, so its setting covers the whole computation.
    FlushToZeroScope ftz;
    return rhCompute<float, SSEFloat>(e, R, read, H, hap, debug);
}

double computeSSE(EngineRH<double>& e, int R, const char* read, int H, const char* hap, bool debug)
{
    FlushToZeroScope ftz;
    return rhCompute<double, SSEDouble>(e, R, read, H, hap, debug);
}

double computeSSE(EngineHR<float>& e, int R, const char* read, int H, const char* hap, bool debug)
{
    FlushToZeroScope ftz;
    return hrCompute<float, SSEFloat>(e, R, read, H, hap, debug);
}

double computeSSE(EngineHR<double>& e, int R, const char* read, int H, const char* hap, bool debug)
{
    FlushToZeroScope ftz;
    return hrCompute<double, SSEDouble>(e, R, read, H, hap, debug);
}

} // namespace pairhmm
