// The recalibration generator against published values of the Java class
// it reproduces, and its spare-deviate and step-count rules.
#include <gtest/gtest.h>

#include "base/java_random.h"

using JavaUtil::Random;

TEST(JavaRandom, MatchesPublishedStreams)
{
    EXPECT_EQ(Random(0).state, 0x5DEECE66DULL);
    EXPECT_EQ(Random(0).next(32), -1155484576);
    EXPECT_EQ(Random(42).next(32), -1170105035);
    EXPECT_DOUBLE_EQ(Random(0).nextDouble(), 0.730967787376657);
    EXPECT_EQ(Random(0).nextLong(), -4962768465676381896LL);
    EXPECT_TRUE(Random(0).nextBoolean());
    EXPECT_DOUBLE_EQ(Random(0).nextGaussian(), 0.8025330637390305);
    EXPECT_DOUBLE_EQ(Random(42).nextGaussian(), 1.1419053154730547);
    // The stream continues: the second int of seed 0.
    Random r(0);
    r.next(32);
    EXPECT_EQ(r.next(32), -723955400);
    EXPECT_DOUBLE_EQ(Random(42).nextDouble(), 0.7275636800328681);
}

TEST(JavaRandom, StepCountsAndSpareDeviate)
{
    // nextDouble and nextLong take two steps, nextBoolean one.
    Random a(7), b(7);
    a.nextDouble();
    b.next(1);
    b.next(1);
    EXPECT_EQ(a.state, b.state);
    a.nextLong();
    b.nextBoolean();
    b.nextBoolean();
    EXPECT_EQ(a.state, b.state);

    // After an odd number of deviates a spare is held; other draws neither
    // use nor clear it, and a copy continues with it.
    Random g(11);
    g.nextGaussian();
    ASSERT_TRUE(g.hasSpareGaussian);
    const uint64_t before = g.state;
    g.nextDouble();
    Random copy = g;
    EXPECT_NE(g.state, before);
    const double spare = g.nextGaussian();
    EXPECT_EQ(copy.nextGaussian(), spare);
    EXPECT_FALSE(g.hasSpareGaussian);

    // nextInt stays in range, for powers of two and other bounds.
    Random n(3);
    for (int i = 0; i < 1000; ++i) {
        const int32_t v = n.nextInt(10), w = n.nextInt(16);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 10);
        ASSERT_GE(w, 0);
        ASSERT_LT(w, 16);
    }
}
