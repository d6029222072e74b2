#include "algo/cnv/mt_random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// The seeding words computed independently: x1 = 69069 s + 1, then the
// linear congruence mod 2^32 in 64-bit arithmetic; word w is x(52 + w).
std::vector<uint32_t> seeding(int32_t seed)
{
    std::vector<uint32_t> words;
    uint64_t x = (static_cast<uint64_t>(static_cast<uint32_t>(seed)) * 69069 + 1) % (1ull << 32);
    for (int k = 2; k <= 51 + 624; ++k) {
        x = (x * 69069 + 1) % (1ull << 32);
        if (k >= 52) words.push_back(static_cast<uint32_t>(x));
    }
    return words;
}

} // namespace

// With the standard MT19937 seeding loaded into its state, the generator
// draws what std::mt19937 draws, divided by 2^32: the twist and the
// tempering are the standard ones.
TEST(MTRandomTest, TwistAndTemperingMatchTheStandardGenerator)
{
    std::mt19937 reference(5489u);
    MTRandom g(1);
    uint32_t x = 5489u;
    g.state[0] = x;
    for (int i = 1; i < 624; ++i) {
        x = 1812433253u * (x ^ (x >> 30)) + static_cast<uint32_t>(i);
        g.state[i] = x;
    }
    g.index = 624;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t want = static_cast<uint32_t>(reference());
        ASSERT_EQ(g.nextUniform(), MTRandom::toUniform(want)) << "draw " << i;
    }
    EXPECT_EQ(MTRandom(1).temper(0), 0u);
}

TEST(MTRandomTest, SeedingAndReseedKeepTheDrawPosition)
{
    MTRandom g(25);
    const std::vector<uint32_t> words = seeding(25);
    ASSERT_EQ(0, std::memcmp(g.state, words.data(), sizeof g.state));
    EXPECT_EQ(g.index, 624);

    // The first draw twists: it is not the tempered first seeding word.
    const double first = g.nextUniform();
    EXPECT_NE(first, MTRandom::toUniform(MTRandom::temper(words[0])));
    EXPECT_EQ(g.index, 1);

    // Ten draws, then reseed(-1): the next draws are the untwisted, tempered
    // seeding words from index 10 on, up to word 623; then a twist.
    for (int i = 1; i < 10; ++i) g.nextUniform();
    g.reseed(-1);
    for (int w = 10; w < 624; ++w) ASSERT_EQ(g.nextUniform(), MTRandom::toUniform(MTRandom::temper(words[w])));
    EXPECT_NE(g.nextUniform(), MTRandom::toUniform(MTRandom::temper(words[0])));
    EXPECT_EQ(g.index, 1);

    // reseed(7) stores 7; reseed(-1) then seeds with 7 again.
    g.reseed(7);
    g.state[0] = 0;
    g.reseed(-1);
    EXPECT_EQ(g.storedSeed, 7);
    EXPECT_EQ(0, std::memcmp(g.state, seeding(7).data(), sizeof g.state));

    // seed restarts the stream: after any number of draws, seeding again
    // with one seed repeats the same draws, starting with a twist.
    MTRandom fresh(7);
    const double a = fresh.nextUniform(), b = fresh.nextUniform();
    for (int i = 0; i < 37; ++i) g.nextUniform();
    g.seed(-1);
    EXPECT_EQ(g.uniform(), a);
    EXPECT_EQ(g.uniform(), b);
}

TEST(MTRandomTest, DrawsStayStrictlyInsideTheUnitInterval)
{
    // A tempered word of 0 gives the smallest draw, never 0.
    const double tiny = MTRandom::toUniform(0);
    EXPECT_EQ(tiny, 1.1641532185403984e-10);
    EXPECT_GT(tiny, 0.0);
    EXPECT_EQ(MTRandom::toUniform(0xFFFFFFFFu), 4294967295.0 / 4294967296.0);
    // The process-wide instance starts from seed 25.
    EXPECT_EQ(mtRandom().storedSeed, 25);
}
