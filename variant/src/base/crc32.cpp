#include "base/crc32.h"

#include <zlib.h>

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define RV_CRC_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace crc32detail {

namespace {
std::atomic<CRCFunction> gChosen{nullptr};
std::atomic<ProcessorProbe> gProbe{nullptr};
} // namespace

uint32_t crc32Library(uint32_t crc, const void* data, size_t len)
{
    return uint32_t(crc32_z(crc, static_cast<const Bytef*>(data), len));
}

bool processorHasFolding()
{
#ifdef RV_CRC_X86
    if (__get_cpuid_max(0, nullptr) == 0) return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const unsigned need = (1u << 9) | (1u << 1) | (1u << 19); // SSSE3, PCLMULQDQ, SSE4.1
    return (c & need) == need;
#else
    return false;
#endif
}

#ifdef RV_CRC_X86

namespace {

// Folding constants of the reflected CRC-32 polynomial: x^(4*128+32) and
// x^(4*128-32) mod P for the four-way fold, x^(128+32) and x^(128-32) for
// the one-way fold, x^64 mod P for 64 -> 32, then P' and mu for Barrett.
alignas(16) const uint64_t kK1K2[2] = {0x0154442bd4ull, 0x01c6e41596ull};
alignas(16) const uint64_t kK3K4[2] = {0x01751997d0ull, 0x00ccaa009eull};
alignas(16) const uint64_t kK5K0[2] = {0x0163cd6124ull, 0x0000000000ull};
alignas(16) const uint64_t kPoly[2] = {0x01db710641ull, 0x01f7011641ull};

// Byte-shuffle masks: 16 bytes of 0x80 (zero), the identity 0..15, then 16
// more of 0x80.  Loading at 16-s shifts a register up by s bytes, at 16+s
// down by s bytes.
alignas(16) const uint8_t kShuffle[48] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                          0x80, 0x80, 0x80, 0x80, 0,    1,    2,    3,    4,    5,    6,    7,
                                          8,    9,    10,   11,   12,   13,   14,   15,   0x80, 0x80, 0x80, 0x80,
                                          0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

#define RV_CRC_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))

RV_CRC_TARGET inline __m128i fold(__m128i acc, __m128i k, __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// CRC register (already complemented) over len >= 16 bytes; returns the
// register before the final complement.
RV_CRC_TARGET uint32_t foldRegister(uint32_t reg, const uint8_t* buf, size_t len)
{
    __m128i x1 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), _mm_cvtsi32_si128(int(reg)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kK3K4));
    if (len >= 64) {
        __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16));
        __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 32));
        __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 48));
        buf += 64;
        len -= 64;
        const __m128i k12 = _mm_load_si128(reinterpret_cast<const __m128i*>(kK1K2));
        while (len >= 64) {
            x1 = fold(x1, k12, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)));
            x2 = fold(x2, k12, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16)));
            x3 = fold(x3, k12, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 32)));
            x4 = fold(x4, k12, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 48)));
            buf += 64;
            len -= 64;
        }
        x1 = fold(x1, k, x2);
        x1 = fold(x1, k, x3);
        x1 = fold(x1, k, x4);
    } else {
        buf += 16;
        len -= 16;
    }
    while (len >= 16) {
        x1 = fold(x1, k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)));
        buf += 16;
        len -= 16;
    }
    if (len > 0) {
        // Final partial block: the stream is x1 (16 bytes) then len bytes.
        // The first len bytes of x1, shifted to the top of a zero-padded
        // block, are folded onto the last 16 bytes of the stream.
        alignas(16) uint8_t tail[16] = {};
        std::memcpy(tail + (16 - len), buf, len);
        __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
        __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShuffle + 16 - (16 - len)));
        __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShuffle + 16 + len));
        __m128i head = _mm_shuffle_epi8(x1, up);   // x1[0..len) at the top
        __m128i rest = _mm_shuffle_epi8(x1, down); // x1[len..16) at the bottom
        x1 = fold(head, k, _mm_or_si128(rest, t));
    }

    // 128 -> 64 bits.
    __m128i x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    // 64 -> 32 bits.
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kK5K0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    // Barrett reduction.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kPoly));
    x2 = _mm_and_si128(x1, mask32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x10);
    x2 = _mm_and_si128(x2, mask32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return uint32_t(_mm_extract_epi32(x1, 1));
}

} // namespace

uint32_t crc32Folding(uint32_t crc, const void* data, size_t len)
{
    // A running checksum, or data too short for one block, goes through zlib.
    if (crc != 0 || len < 16) return crc32Library(crc, data, len);
    return ~foldRegister(0xffffffffu, static_cast<const uint8_t*>(data), len);
}

#else

uint32_t crc32Folding(uint32_t crc, const void* data, size_t len) { return crc32Library(crc, data, len); }

#endif

void setProcessorProbe(ProcessorProbe probe)
{
    gProbe.store(probe);
    gChosen.store(nullptr);
}

CRCFunction chosenFunction() { return gChosen.load(std::memory_order_acquire); }

namespace {
CRCFunction choose()
{
    ProcessorProbe probe = gProbe.load();
    if (!probe) probe = processorHasFolding;
    CRCFunction f = probe() ? crc32Folding : crc32Library;
    gChosen.store(f, std::memory_order_release);
    return f;
}
} // namespace

} // namespace crc32detail

uint32_t crc32Fast(uint32_t crc, const void* data, size_t len)
{
    if (len == 0) return crc;
    crc32detail::CRCFunction f = crc32detail::gChosen.load(std::memory_order_acquire);
    if (!f) f = crc32detail::choose();
    return f(crc, data, len);
}
