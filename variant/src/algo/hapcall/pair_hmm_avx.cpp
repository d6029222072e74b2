// The AVX pair-HMM kernels: 8 float or 4 double lanes.  Built with AVX
// enabled (no AVX2, no fused multiply-add: the byte work stays in 128-bit
// registers) and run only where the processor check passed.
#include <immintrin.h>

#include "algo/hapcall/pair_hmm_kernel_impl.h"

namespace pairhmm {
namespace {

// Puts n bytes of p into the low bytes of a register and zeroes the rest. Eight bytes use a 64-bit
// load. Four bytes go through an int, so exactly four bytes are read.
template <int n>
inline __m128i loadBytes(const char* p)
{
    if constexpr (n == 8) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else {
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    }
}

// Sets 0xFF in each byte that equals base or is 'N', and 0 elsewhere. A base of 'N' sets every
// byte, so the mask agrees with priorMatches, where 'N' on either side matches. Example: base 'A'
// over "ACNG" gives FF 00 FF 00.
inline __m128i byteMask(__m128i bytes, char base)
{
    const __m128i eq =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(base)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('N')));
    return _mm_or_si128(eq, _mm_set1_epi8(base == 'N' ? char(-1) : char(0)));
}

// Reverses the low n bytes and zeroes the rest, since a shuffle index of -1 writes zero. Lane 0
// then gets the byte at the highest address, as the backward pass walks the haplotype from its
// end.
template <int n>
inline __m128i reverseBytes(__m128i v)
{
    if constexpr (n == 8)
        return _mm_shuffle_epi8(v, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1));
    else
        return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
}

struct AVXFloat {
    using V = __m256;
    static constexpr int L = 8;
    static V set1(float x) { return _mm256_set1_ps(x); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    // blendv takes match in lanes whose mask sign bit is set, and widen guarantees that bit by
    // sign-extending the 0xFF bytes.
    static V select(V mismatch, V match, V mask) { return _mm256_blendv_ps(mismatch, match, mask); }
    // Byte n of the mask to lane n: two 4-lane halves joined.
    static V widen(__m128i m)
    {
        const __m128 lo = _mm_castsi128_ps(_mm_cvtepi8_epi32(m));
        const __m128 hi = _mm_castsi128_ps(_mm_cvtepi8_epi32(_mm_srli_si128(m, 4)));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }
    static V mask(const char* p, char base) { return widen(byteMask(loadBytes<L>(p), base)); }
    static V maskReversed(const char* p, char base) { return widen(byteMask(reverseBytes<L>(loadBytes<L>(p)), base)); }
    static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
};

struct AVXDouble {
    using V = __m256d;
    static constexpr int L = 4;
    static V set1(double x) { return _mm256_set1_pd(x); }
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V select(V mismatch, V match, V mask) { return _mm256_blendv_pd(mismatch, match, mask); }
    static V widen(__m128i m)
    {
        // Bytes 0-1 go to the low pair of 64-bit lanes and bytes 2-3, after a 2-byte shift, to the
        // high pair; sign extension keeps 0xFF as all ones.
        const __m128d lo = _mm_castsi128_pd(_mm_cvtepi8_epi64(m));
        const __m128d hi = _mm_castsi128_pd(_mm_cvtepi8_epi64(_mm_srli_si128(m, 2)));
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
    }
    static V mask(const char* p, char base) { return widen(byteMask(loadBytes<L>(p), base)); }
    static V maskReversed(const char* p, char base) { return widen(byteMask(reverseBytes<L>(loadBytes<L>(p)), base)); }
    static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
};

} // namespace

// Each overload serves one engine orientation and precision. The scope turns flush-to-zero on for
// the kernel and restores the thread's control register when it returns.
double computeAVX(EngineRH<float>& e, int R, const char* read, int H, const char* hap, bool debug)
{
    FlushToZeroScope ftz;
    return rhCompute<float, AVXFloat>(e, R, read, H, hap, debug);
}

double computeAVX(EngineRH<double>& e, int R, const char* read, int H, const char* hap, bool debug)
{
    FlushToZeroScope ftz;
    return rhCompute<double, AVXDouble>(e, R, read, H, hap, debug);
}

double computeAVX(EngineHR<float>& e, int R, const char* read, int H, const char* hap, bool debug)
{
    FlushToZeroScope ftz;
    return hrCompute<float, AVXFloat>(e, R, read, H, hap, debug);
}

double computeAVX(EngineHR<double>& e, int R, const char* read, int H, const char* hap, bool debug)
{
    FlushToZeroScope ftz;
    return hrCompute<double, AVXDouble>(e, R, read, H, hap, debug);
}

} // namespace pairhmm
