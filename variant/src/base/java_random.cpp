/*
 * Reproduces java.util.Random's 48-bit recurrence, so the same seed gives the same values as Java.
 * setSeed and setState set the state and drop any spare normal deviate. Every draw advances the
 * state through next(). nextDouble, nextLong, nextInt and nextGaussian each build their results
 * from one or more calls to next(). nextGaussian shares the spare fields between alternate calls.
 */
#include "base/java_random.h"

#include <cmath>

namespace JavaUtil {

namespace {
constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kMask = (1ULL << 48) - 1;
} // namespace

void Random::setSeed(int64_t seed)
{
    state = (static_cast<uint64_t>(seed) ^ kMultiplier) & kMask;
    hasSpareGaussian = false;
}

void Random::setState(int64_t s)
{
    state = static_cast<uint64_t>(s) & kMask;
    hasSpareGaussian = false;
}

int32_t Random::next(int bits)
{
    state = (state * kMultiplier + 0xB) & kMask;
    // For 32 bits this takes state >> 16, the top 32 of the 48 bits. Going through uint32_t makes
    // the top bit the sign.
    return static_cast<int32_t>(static_cast<uint32_t>(state >> (48 - bits)));
}

double Random::nextDouble()
{
    // A 26-bit value shifted by 27, plus a 27-bit value, is a 53-bit integer; times 2^-53 it lies
    // in [0, 1).
    const int64_t hi = static_cast<int64_t>(next(26)) << 27;
    return static_cast<double>(hi + next(27)) * 0x1.0p-53;
}

int64_t Random::nextLong()
{
    const int64_t hi = static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(next(32))) << 32);
    // The low half is added signed, so a negative next(32) lowers the high half, as Java does.
    return hi + static_cast<int64_t>(next(32));
}

int32_t Random::nextInt(int32_t n)
{
    // For a power of two, the product keeps the top bits: n = 8 gives the top 3 of the 31.
    if ((n & -n) == n) return static_cast<int32_t>((static_cast<int64_t>(n) * next(31)) >> 31);
    int32_t bits, value;
    do {
        bits = next(31);
        value = bits % n;
    } while (static_cast<int32_t>(static_cast<uint32_t>(bits) - static_cast<uint32_t>(value) +
                                  static_cast<uint32_t>(n - 1)) < 0);
    return value;
}

double Random::nextGaussian()
{
    if (hasSpareGaussian) {
        hasSpareGaussian = false;
        return spareGaussian;
    }
    double a, b, s;
    do {
        a = 2 * nextDouble() - 1;
        b = 2 * nextDouble() - 1;
        s = a * a + b * b;
    } while (s >= 1 || s == 0);
    const double multiplier = std::sqrt(-2 * std::log(s) / s);
    spareGaussian = b * multiplier;
    hasSpareGaussian = true;
    return a * multiplier;
}

} // namespace JavaUtil
