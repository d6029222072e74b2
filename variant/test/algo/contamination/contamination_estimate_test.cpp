// The statistics of the contamination estimate: population entries,
// genotypes, the grid, trimming and the 95% interval.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/contamination/contamination_estimate.h"
#include "base/error.h"

using namespace contamination;

TEST(ContaminationEstimate, PopulationEntries)
{
    struct Case {
        const char* info;
        bool ok;
        char minor, major;
        double maf;
    };
    const Case cases[] = {
        {"CEU={G=0.3,A=0.7}", true, 'G', 'A', 0.3},
        {"CEU={G=0.7,A=0.3}", true, 'A', 'G', 1 - 0.7},
        {"CEU={G=0.5,A=0.5}", true, 'G', 'A', 0.5},
        {"AF=0.1;YRI={C=0.1,T=0.9};CEU={T=0.2,C=0.8}", true, 'T', 'C', 0.2},
        // The brace must follow the name after exactly one character.
        {"CEU{G=0.3,A=0.7}", false, 0, 0, 0},
        {"CEU=={G=0.3,A=0.7}", false, 0, 0, 0},
        {"CEU==x;CEU={G=0.3,A=0.7}", false, 0, 0, 0}, // the search goes on after the first '{' only
        {"XCEU={G=0.3,A=0.7}", true, 'G', 'A', 0.3},  // a plain text search
        {"CEU={G=0.3}", false, 0, 0, 0},              // no second allele
        {"CEU={G,A}", false, 0, 0, 0},                // no frequency
        {"CEU={G=0.3,A=0.7", false, 0, 0, 0},         // no closing brace
        // A frequency that is no fraction makes the site unusable.
        {"CEU={G=abc,A=0.7}", false, 0, 0, 0},
        {"CEU={G=0.3x,A=0.7}", false, 0, 0, 0},
        {"CEU={G=nan,A=0.7}", false, 0, 0, 0},
        {"CEU={G=-0.3,A=1.3}", false, 0, 0, 0},
        {"CEU={G=1.5,A=0.7}", false, 0, 0, 0},
        {"YRI={G=0.3,A=0.7}", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        PopulationAlleles a;
        EXPECT_EQ(parsePopulationFrequencies(c.info, "CEU", a), c.ok) << c.info;
        if (!c.ok) continue;
        EXPECT_EQ(a.minor, c.minor) << c.info;
        EXPECT_EQ(a.major, c.major) << c.info;
        EXPECT_DOUBLE_EQ(a.maf, c.maf) << c.info;
    }
}

TEST(ContaminationEstimate, HomozygousVariantGenotypes)
{
    struct Case {
        const char* format;
        const char* samples;
        int sample;
        bool hom;
    };
    const Case cases[] = {
        {"GT", "1/1", 0, true},       {"GT", "1|1", 0, true}, // phased counts the same
        {"GT:DP", "1/1:30", 0, true}, {"DP:GT", "30:1/1", 0, true}, {"GT", "0/1", 0, false}, {"GT", "./.", 0, false},
        {"GT", "1/2", 0, false},      {"GT", "0/0\t1/1", 0, false}, // only the first sample column
        {"GT", "0/0\t1/1", 1, true},  {"GT", "1/1", -1, true},      // negative reads as 0
        {"DP", "1/1", 0, false},                                    // no GT
        {"GT:DP", "", 0, false},      {"GT", "1/1", 1, false},      // missing column
    };
    for (const Case& c : cases)
        EXPECT_EQ(isHomozygousVariant(c.format, c.samples, c.sample), c.hom) << c.format << " " << c.samples;
}

TEST(ContaminationEstimate, GridAndLikelihood)
{
    EXPECT_EQ(gridSize(0.1), 1001);
    EXPECT_EQ(gridSize(1), 101);
    EXPECT_EQ(gridSize(0.3), 335); // ceil(333.33...) + 1

    // Only minor-allele bases: the likelihood rises toward the smallest
    // fraction, the last grid point.
    const int n = 1001;
    SiteEvidence ev;
    for (int i = 0; i < 30; ++i) ev.add(30, true);
    ev.seal();
    std::vector<double> L(n, 0.0);
    addSiteLikelihood(ev.classes, 0.2, n, L.data());
    const Estimate e = estimateFromLikelihoods(L, false);
    EXPECT_EQ(e.maxIndex, size_t(n - 1));
    char text[32];
    std::snprintf(text, sizeof text, "%3.3f", e.contamination);
    EXPECT_STREQ(text, "0.100");

    // Grouping by quality gives the per-base sum: each base of quality q
    // showing the major allele adds ln(((1-e)(1-maf) + maf e/3) f + e/3 (1-f)).
    SiteEvidence mixed;
    mixed.add(20, false);
    mixed.add(30, true);
    mixed.add(20, false);
    mixed.seal();
    ASSERT_EQ(mixed.classes.size(), 2u);
    std::vector<double> M(n, 0.0);
    addSiteLikelihood(mixed.classes, 0.3, n, M.data());
    const double f = 1 - 500.0 / n, e20 = 0.01, e30 = 0.001, maf = 0.3;
    const double expect = 2 * std::log(((1 - e20) * (1 - maf) + maf * e20 / 3) * f + e20 / 3 * (1 - f)) +
                          std::log((e30 / 3 * (1 - maf) + maf * (1 - e30)) * f + (1 - e30) * (1 - f));
    EXPECT_NEAR(M[500], expect, 1e-12);

    // Reused evidence starts empty after clear.
    mixed.clear();
    mixed.add(10, true);
    mixed.seal();
    ASSERT_EQ(mixed.classes.size(), 1u);
    EXPECT_EQ(mixed.classes[0].count, 1u);
}

TEST(ContaminationEstimate, IntervalEdges)
{
    // One bin holding everything: one grid step from the estimate upward,
    // or from one step below 100% to 100% at the first point.
    std::vector<double> L(11, -100.0);
    L[4] = 0;
    Estimate e = estimateFromLikelihoods(L, false);
    EXPECT_EQ(e.maxIndex, 4u);
    EXPECT_EQ(e.lo, 3u);
    EXPECT_EQ(e.hi, 4u);
    EXPECT_NEAR(e.contamination, 7 * 100.0 / 11, 1e-9);
    EXPECT_NEAR(e.low, e.contamination, 1e-9);
    EXPECT_NEAR(e.high, e.contamination + 100.0 / 11, 1e-9);

    L.assign(11, -100.0);
    L[0] = 0;
    e = estimateFromLikelihoods(L, false);
    EXPECT_EQ(e.lo, 0u);
    EXPECT_EQ(e.hi, 1u);
    EXPECT_NEAR(e.high, 100.0, 1e-9);
    EXPECT_NEAR(e.low, 10 * 100.0 / 11, 1e-9);

    // A flat posterior spreads over the grid; the interval holds 95% of it.
    std::vector<double> flat(101, 0.0);
    e = estimateFromLikelihoods(flat, false);
    EXPECT_EQ(e.maxIndex, 0u);
    EXPECT_GE(e.hi - e.lo + 1, 96u);
    EXPECT_NEAR(e.width, e.high - e.low, 1e-12);
}

namespace {

CategorySites sitesWithP(const std::vector<double>& ps, double threshold, int n)
{
    CategorySites c;
    SiteEvidence ev;
    ev.add(30, true);
    ev.seal();
    for (size_t i = 0; i < ps.size(); ++i) {
        SiteRecord s;
        s.contig = "chr1";
        s.position = static_cast<int32_t>(i);
        s.basesMatching = 1;
        s.p = ps[i];
        c.add(s, 0.2, ev.classes, n, threshold);
    }
    return c;
}

} // namespace

TEST(ContaminationEstimate, Trimming)
{
    EstimateOptions o;
    o.n = 101;
    o.trimFraction = 0.01;
    o.trimThreshold = 0.95;
    // 99 sites: floor(0.99) trims nothing; 100 sites: at most one, the
    // highest p at or above the threshold (a p equal to it qualifies).
    std::vector<double> ps(99, 0.1);
    ps[10] = 0.99;
    EXPECT_EQ(estimate(sitesWithP(ps, o.trimThreshold, o.n), o).sites, 99);
    ps.push_back(0.2);
    EXPECT_EQ(estimate(sitesWithP(ps, o.trimThreshold, o.n), o).sites, 99);
    std::vector<double> equal(100, 0.1);
    equal[3] = 0.95;
    EXPECT_EQ(estimate(sitesWithP(equal, o.trimThreshold, o.n), o).sites, 99);
    std::vector<double> below(100, 0.1);
    below[3] = 0.9499;
    EXPECT_EQ(estimate(sitesWithP(below, o.trimThreshold, o.n), o).sites, 100);

    // A trimmed site leaves the sum; a kept candidate enters it: the result
    // is the sum over the kept sites whichever way the sites arrived.
    std::vector<double> two(200, 0.1);
    two[5] = 0.99;
    two[6] = 0.97;
    two[7] = 0.98; // h = 2: 0.99 and 0.98 go, 0.97 stays
    CategorySites all = sitesWithP(two, o.trimThreshold, o.n);
    std::vector<double> firstHalf(two.begin(), two.begin() + 100), secondHalf(two.begin() + 100, two.end());
    CategorySites a = sitesWithP(firstHalf, o.trimThreshold, o.n);
    CategorySites b = sitesWithP(secondHalf, o.trimThreshold, o.n);
    a.append(std::move(b));
    const Estimate whole = estimate(all, o), merged = estimate(a, o);
    EXPECT_EQ(whole.sites, 198);
    EXPECT_EQ(merged.sites, 198);
    EXPECT_EQ(whole.maxIndex, merged.maxIndex);
    EXPECT_EQ(whole.lo, merged.lo);
    EXPECT_EQ(whole.hi, merged.hi);

    // The site records hold no grid: memory grows with the sites' counts,
    // not with sites times grid points.
    std::vector<double> many(10000, 0.1);
    EstimateOptions fine;
    fine.n = gridSize(0.1);
    const CategorySites big = sitesWithP(many, fine.trimThreshold, fine.n);
    EXPECT_LT(big.memory(), 10000u * 100u);
}

TEST(ContaminationEstimate, BetaTail)
{
    EXPECT_DOUBLE_EQ(probabilityAtLeastHalf(0, 0), 0.5);
    // Beta(1, 1) is uniform; Beta(2, 1) has P(X >= 0.5) = 0.75.
    EXPECT_NEAR(probabilityAtLeastHalf(1, 0), 0.75, 1e-12);
    EXPECT_NEAR(probabilityAtLeastHalf(0, 1), 0.25, 1e-12);
    EXPECT_LT(probabilityAtLeastHalf(0, 40), 1e-10);
    EXPECT_GT(probabilityAtLeastHalf(40, 0), 1 - 1e-10);
}
