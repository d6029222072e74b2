/*
 * Implements the generator declared in the header. fill seeds the 624 state words from the stored
 * seed with a wrapping linear recurrence; twist rewrites the whole block when the draw position
 * reaches its end; each draw tempers the next word and maps it into (0, 1). reseed and fill touch
 * only the state, and twist alone resets the position. The process-wide instance is a
 * function-local static, so it is constructed on the first call to mtRandom.
 */
#include "algo/cnv/mt_random.h"

#include <cstring>

MTRandom::MTRandom(int32_t seed) : storedSeed(seed) { fill(); }

void MTRandom::reseed(int32_t seed)
{
    // With -1 the stored seed is kept. The position is not reset, so later draws read the freshly
    // filled words, untwisted, until the index reaches 624.
    if (seed != -1) storedSeed = seed;
    fill();
}

// x1 = 69069 seed + 1, x(k+1) = 69069 x(k) + 1 (wrapping); word w of the
// state is x(52 + w): the first 51 values are passed over.
void MTRandom::fill()
{
    uint32_t x = static_cast<uint32_t>(storedSeed) * 69069u + 1u;
    for (int i = 0; i < 50; ++i) x = x * 69069u + 1u;
    for (int w = 0; w < kStateWords; ++w) {
        x = x * 69069u + 1u;
        state[w] = x;
    }
}

void MTRandom::twist()
{
    constexpr int kMiddle = 397;
    constexpr uint32_t kUpper = 0x80000000u, kLower = 0x7FFFFFFFu;
    int k = 0;
    // For k below 227 (624 - 397), the word 397 ahead has not yet been rewritten in this pass. The
    // second loop reads k - 227 instead, a word already rewritten.
    for (; k < kStateWords - kMiddle; ++k) {
        const uint32_t y = (state[k] & kUpper) | (state[k + 1] & kLower);
        state[k] = state[k + kMiddle] ^ (y >> 1) ^ twistConstants[y & 1u];
    }
    for (; k < kStateWords - 1; ++k) {
        const uint32_t y = (state[k] & kUpper) | (state[k + 1] & kLower);
        state[k] = state[k + (kMiddle - kStateWords)] ^ (y >> 1) ^ twistConstants[y & 1u];
    }
    const uint32_t y = (state[kStateWords - 1] & kUpper) | (state[0] & kLower);
    // The last word wraps around to state[0], which is already new.
    state[kStateWords - 1] = state[kMiddle - 1] ^ (y >> 1) ^ twistConstants[y & 1u];
    index = 0;
}

uint32_t MTRandom::temper(uint32_t y)
{
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

double MTRandom::toUniform(uint32_t word)
{
    const double u = static_cast<double>(word) * 2.3283064365386963e-10; // 2^-32
    // Word 0 would give exactly 0, so it is replaced to keep draws strictly above 0.
    if (u <= 0) {
        const uint64_t bits = 0x3DE00000000FFFFFull;
        double tiny;
        std::memcpy(&tiny, &bits, sizeof tiny);
        return tiny;
    }
    if (u >= 1) return 0.9999999998835847; // 1 - 2^-33
    return u;
}

double MTRandom::nextUniform()
{
    // The index starts at 624, so the first draw after construction twists before reading.
    if (index >= kStateWords) twist();
    return toUniform(temper(state[index++]));
}

MTRandom& mtRandom()
{
    static MTRandom instance(25);
    return instance;
}
