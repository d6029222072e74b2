// The uniform random generator of the copy-number segmentation: the MT19937
// Mersenne twister with its own seeding and its own mapping to doubles.
//
// One process-wide instance (mtRandom(), seed 25 at start-up) drives every
// permutation test of the segmentation, which seeds it again with its
// stored seed at the start of each segmentation.  reseed refills the state
// but keeps the draw position, so the draws after it continue with the
// untwisted words of the new seeding from where the last draw left off;
// seed also restarts the stream.
// Not thread-safe: segmentations run one at a time.
#pragma once

#include <cstdint>

class MTRandom {
public:
    static constexpr int32_t kStateWords = 624;

    explicit MTRandom(int32_t seed);
    virtual ~MTRandom() = default;

    // Refills the state from seed, or from the stored seed when seed is -1
    // (any other value is stored first); the draw position is kept.
    void reseed(int32_t seed);
    // The same, restarting the stream: the next draw twists the new state,
    // so every seeding with one seed gives the same draws (as the seeding of
    // the common statistics environments does).
    void seed(int32_t s)
    {
        reseed(s);
        index = kStateWords;
    }

    // The next draw, strictly between 0 and 1.
    double nextUniform();
    double uniform() { return nextUniform(); }

    // Maps one tempered output word to (0, 1): word / 2^32, with 0 mapped
    // to 2^-33 (a little above it: the double 0x3DE00000000FFFFF).
    static double toUniform(uint32_t word);
    // The MT19937 tempering of one state word.
    static uint32_t temper(uint32_t y);

    uint32_t twistConstants[2] = {0, 0x9908B0DFu};
    uint32_t state[kStateWords];
    int32_t index = kStateWords;
    int32_t storedSeed = 0;

private:
    void fill();
    void twist();
};

// The process-wide instance, seeded with 25 at start-up.
MTRandom& mtRandom();
