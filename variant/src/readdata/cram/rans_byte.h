// Byte-wise range asymmetric numeral system primitives: 32-bit states with
// lower bound 2^23, 12-bit frequency scale, one output byte per
// renormalisation step.  The encoder writes backwards (towards lower
// addresses); the decoder reads forwards and never past its end pointer.
#pragma once

#include <cstdint>

namespace rans {

constexpr uint32_t kScaleBits = 12;
constexpr uint32_t kTotFreq = 1u << kScaleBits;
constexpr uint32_t kLowerBound = 1u << 23;

using RansState = uint32_t;

// Encoder record of one symbol: the division by its frequency replaced by a
// multiply and shift with the exact result.
struct RansEncSymbol {
    uint32_t x_max;    // renormalise while x >= x_max
    uint32_t rcp_freq; // reciprocal of the frequency
    uint32_t bias;
    uint16_t cmpl_freq; // kTotFreq - freq
    uint16_t rcp_shift;
};

// Decoder record of one symbol.
struct RansDecSymbol {
    uint16_t start;
    uint16_t freq;
};

inline void RansEncSymbolInit(RansEncSymbol* s, uint32_t start, uint32_t freq)
{
    s->x_max = ((kLowerBound >> kScaleBits) << 8) * freq;
    s->cmpl_freq = (uint16_t)(kTotFreq - freq);
    if (freq < 2) {
        // x / 1 = x: rcp_freq ~0 with shift 0 gives x - 1 (for x > 0), and the
        // bias makes up for the missing one.
        s->rcp_freq = ~0u;
        s->rcp_shift = 0;
        s->bias = start + kTotFreq - 1;
    } else {
        uint32_t shift = 0;
        while (freq > (1u << shift)) shift++;
        s->rcp_freq = (uint32_t)(((1ull << (shift + 31)) + freq - 1) / freq);
        s->rcp_shift = (uint16_t)(shift - 1);
        s->bias = start;
    }
}

inline void RansDecSymbolInit(RansDecSymbol* s, uint32_t start, uint32_t freq)
{
    s->start = (uint16_t)start;
    s->freq = (uint16_t)freq;
}

inline void RansEncInit(RansState* r) { *r = kLowerBound; }

// Emits the symbol; *pptr moves down by the renormalisation bytes written.
inline void RansEncPutSymbol(RansState* r, uint8_t** pptr, const RansEncSymbol* sym)
{
    uint32_t x = *r;
    if (x >= sym->x_max) {
        uint8_t* ptr = *pptr;
        do {
            *--ptr = (uint8_t)(x & 0xff);
            x >>= 8;
        } while (x >= sym->x_max);
        *pptr = ptr;
    }
    uint32_t q = (uint32_t)(((uint64_t)x * sym->rcp_freq) >> 32) >> sym->rcp_shift;
    *r = x + sym->bias + q * sym->cmpl_freq;
}

// RansEncPutSymbol on a state held in a local variable, without the branch
// of the renormalisation loop, which data such as qualities make
// unpredictable: returns the new state, so that the hot loops keep their
// states and output pointer in registers.  A state is below 2^31 and x_max at
// least 2^19, so at most two bytes go out: both are stored and the pointer
// moves down by the number that count.  It writes up to two bytes below the
// new pointer, which later output overwrites, so the caller keeps two bytes
// of room below everything it encodes.
inline uint32_t RansEncPutBranchless(uint32_t x, uint8_t*& ptr, const RansEncSymbol& sym)
{
    const uint32_t xmax = sym.x_max;
    const uint32_t n = (uint32_t)(x >= xmax) + (uint32_t)((uint64_t)x >= ((uint64_t)xmax << 8));
    ptr[-1] = (uint8_t)x;
    ptr[-2] = (uint8_t)(x >> 8);
    ptr -= n;
    x >>= 8 * n;
    const uint32_t q = (uint32_t)(((uint64_t)x * sym.rcp_freq) >> 32) >> sym.rcp_shift;
    return x + sym.bias + q * sym.cmpl_freq;
}

// Writes the state as 4 little-endian bytes below *pptr.
inline void RansEncFlush(RansState* r, uint8_t** pptr)
{
    uint32_t x = *r;
    uint8_t* ptr = *pptr - 4;
    ptr[0] = (uint8_t)x;
    ptr[1] = (uint8_t)(x >> 8);
    ptr[2] = (uint8_t)(x >> 16);
    ptr[3] = (uint8_t)(x >> 24);
    *pptr = ptr;
}

// Loads a state from 4 little-endian bytes; false when fewer remain.
inline bool RansDecInit(RansState* r, const uint8_t** pptr, const uint8_t* end)
{
    const uint8_t* p = *pptr;
    if (end - p < 4) return false;
    *r = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    *pptr = p + 4;
    return true;
}

inline uint32_t RansDecGet(const RansState* r) { return *r & (kTotFreq - 1); }

// Advances past a decoded symbol (start, freq) and renormalises; false when
// the input ends before the state is back above the lower bound.
inline bool RansDecAdvance(RansState* r, const uint8_t** pptr, const uint8_t* end, uint32_t start, uint32_t freq)
{
    uint32_t x = *r;
    x = freq * (x >> kScaleBits) + (x & (kTotFreq - 1)) - start;
    if (x < kLowerBound) {
        const uint8_t* p = *pptr;
        do {
            if (p == end) return false;
            x = (x << 8) | *p++;
        } while (x < kLowerBound);
        *pptr = p;
    }
    *r = x;
    return true;
}

} // namespace rans
