// The reproducible generator of the variant recalibration, the copy-number
// Markov chains and the contamination subsample: the 48-bit linear
// congruential generator s -> (s 0x5DEECE66D + 0xB) mod 2^48 of
// java.util.Random, value for value (seed scrambling, doubles, booleans,
// longs, bounded ints and polar-method normal deviates), so that a run is
// repeatable from its seed.
#pragma once

#include <cstdint>

namespace JavaUtil {

class Random {
public:
    Random() = default;
    explicit Random(int64_t seed) { setSeed(seed); }

    // state = (seed XOR 0x5DEECE66D) mod 2^48 (seed 42 gives 0x5DEECE647);
    // a spare deviate is dropped.
    void setSeed(int64_t seed);
    // The state itself, mod 2^48.
    void setState(int64_t s);

    // The top `bits` (1 to 32) of the next state, as a signed 32-bit value.
    int32_t next(int bits);
    // [0, 1) in steps of 2^-53 (two steps of the recurrence).
    double nextDouble();
    bool nextBoolean() { return next(1) != 0; }
    int64_t nextLong();
    // [0, n) for n >= 1.
    int32_t nextInt(int32_t n);
    // Standard normal deviate; every second call returns the spare of the
    // previous polar draw.
    double nextGaussian();

    uint64_t state = 0; // low 48 bits
    bool hasSpareGaussian = false;
    double spareGaussian = 0;
};

} // namespace JavaUtil
