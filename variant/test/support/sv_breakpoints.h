// Breakpoint fixtures of the structural-variant tests: random bases and
// packed breakpoints as the evidence loader makes them.  Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "algo/sv/breakpoint.h"

namespace testutil {

// n bases drawn from "ACGT" by a generator seeded with seed.
inline std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[g() % 4];
    return s;
}

// A breakpoint of `support` reads of the given mean mapping quality, its
// end at pos + 2 (as the loader sets it), packed into pool; with K > 0 its
// K-base keys are filled.  A sequence the packer refuses fails the test.
inline PointMtStruct makeBreakpoint(PackPool& pool, char side, uint32_t pos, const std::string& clip,
                                    const std::string& anchor, uint32_t support = 5, double meanMapq = 60,
                                    unsigned K = 0)
{
    PointMtStruct r;
    r.side = side;
    r.pos = pos;
    r.end = int32_t(pos + 2);
    r.support = support;
    r.mapqSum = uint32_t(support * meanMapq);
    EXPECT_TRUE(packBreakpoint(r, clip, anchor, pool));
    if (K > 0) fillKeys(r, K);
    return r;
}

} // namespace testutil
