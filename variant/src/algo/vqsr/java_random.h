// The reproducible generator of variant recalibration: the 48-bit linear
// congruential generator of java.util.Random, value for value (seed
// scrambling, doubles, booleans, longs and polar-method normal deviates), so
// that a recalibration run is repeatable from its seed.
#pragma once

#include <cstdint>

namespace JavaUtil {

class Random {
public:
    explicit Random(int64_t seed);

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
