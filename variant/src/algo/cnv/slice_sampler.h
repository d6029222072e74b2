// Univariate slice sampling (stepping out and shrinkage) with the random
// generator of the copy-number Markov chains.
//
// Every draw of the chains comes from a JavaUtil::Random set to a fixed
// state before each chain, and the functions below consume draws in a fixed
// order, so a run repeats bit for bit.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace JavaUtil {

// The 48-bit linear congruential generator s -> (s 0x5DEECE66D + 0xB)
// mod 2^48, with the usual ways of turning its state into numbers.
class Random {
public:
    static constexpr int64_t kMultiplier = 0x5DEECE66DLL;
    static constexpr int64_t kMask = (1LL << 48) - 1;

    Random() = default;
    explicit Random(int64_t seed) { setSeed(seed); }

    // state = (seed XOR 0x5DEECE66D) mod 2^48 (seed 42 gives 0x5DEECE647).
    void setSeed(int64_t seed)
    {
        state = (seed ^ kMultiplier) & kMask;
        haveNextGaussian = false;
    }
    void setState(int64_t s)
    {
        state = s & kMask;
        haveNextGaussian = false;
    }
    // One step; the top `bits` bits of the new state.
    int32_t next(int bits)
    {
        state = (state * kMultiplier + 0xBLL) & kMask;
        return static_cast<int32_t>(static_cast<uint64_t>(state) >> (48 - bits));
    }
    // (next(26) 2^27 + next(27)) 2^-53: two steps, a value in [0, 1).
    double nextDouble()
    {
        const int64_t hi = next(26);
        const int64_t lo = next(27);
        return static_cast<double>((hi << 27) + lo) * 0x1.0p-53;
    }
    // One step; bit 47 of the new state.
    bool nextBoolean() { return next(1) != 0; }

    int64_t state = 0;
    bool haveNextGaussian = false; // kept for the state's layout; unused
};

} // namespace JavaUtil

// An unnormalised log density (minus infinity allowed).
using LogDensity = std::function<double(double)>;

// One exponential variate of the given mean (Ahrens and Dieter's algorithm
// SA: one nextDouble, plus more only in its tail).
double sampleExponential(double mean, JavaUtil::Random& rng);

// One slice-sampling update of x within the open interval (xMin, xMax),
// xMin < xMax, from a bracket of the given width: the start is first moved
// 1e-10 inside the bounds, the bracket steps out at most 16 times and at
// most 100 proposals are tested (the 101st is taken as it is).  The result
// lies in [xMin + 1e-10, xMax - 1e-10] (a NaN start gives NaN).
double sliceSample(JavaUtil::Random& rng, const LogDensity& logDensity, double xMin, double xMax, double x,
                   double width);

// A bracket width for a parameter at x from the curvature of the log density
// there: sqrt(-1 / f''(x)) where f'' < 0, else |x| / 10.
double estimateSliceWidth(const LogDensity& logDensity, double x);

// The table of sampleExponential: entry k - 1 is the sum over j = 1..k of
// (ln 2)^j / j!, up to the first entry that reaches 1 (16 entries).
const std::vector<double>& exponentialTable();
