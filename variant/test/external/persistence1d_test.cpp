// Persistence pairing of the local minima of a sequence.
#include <gtest/gtest.h>

#include <vector>

#include "external/persistence1d.h"

namespace {

struct Case {
    const char* what;
    std::vector<float> values;
    int32_t globalMin;
    std::vector<p1d::PairedExtrema> pairs; // ascending by persistence
};

TEST(Persistence1D, PairsMinimaWithTheMaximaWhereTheyMeet)
{
    const Case cases[] = {
        {"two valleys", {3, 1, 2, 0, 4}, 3, {{1, 2, 1.0f}}},
        {"increasing", {1, 2, 3, 4}, 0, {}},
        {"constant", {2, 2, 2}, 0, {}},
        {"one value", {5}, 0, {}},
        {"no value", {}, -1, {}},
        // Three valleys: the shallow one (index 3) dies first, at 4; the
        // one at 1 dies at 2, against the deepest at 5.
        {"three valleys", {5, 0, 4, 2, 3, -1, 6}, 5, {{3, 4, 1.0f}, {1, 2, 4.0f}}},
        // Equal persistence: the smaller minimum index first; of two equal
        // minima meeting, the later-made one dies (index 3, at 2).
        {"equal persistence", {2, 0, 1, 0, 1, -1, 2}, 5, {{1, 4, 1.0f}, {3, 2, 1.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p1d::Persistence1D p;
        p.run(c.values);
        EXPECT_EQ(p.GetGlobalMinimumIndex(false), c.globalMin);
        if (c.globalMin >= 0) {
            EXPECT_EQ(p.GetGlobalMinimumIndex(true), c.globalMin + 1);
        }
        ASSERT_EQ(p.pairs().size(), c.pairs.size());
        for (size_t i = 0; i < c.pairs.size(); ++i) {
            EXPECT_EQ(p.pairs()[i].minIndex, c.pairs[i].minIndex) << i;
            EXPECT_EQ(p.pairs()[i].maxIndex, c.pairs[i].maxIndex) << i;
            EXPECT_FLOAT_EQ(p.pairs()[i].persistence, c.pairs[i].persistence) << i;
        }
    }
}

// A run forgets the previous one.
TEST(Persistence1D, RunsAgainFromScratch)
{
    p1d::Persistence1D p;
    p.run({3, 1, 2, 0, 4});
    p.run({0, 1, 2});
    EXPECT_TRUE(p.pairs().empty());
    EXPECT_EQ(p.GetGlobalMinimumIndex(false), 0);
}

} // namespace
