// Detection power, median/MAD and the diploid likelihood models of the
// somatic pileup caller.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/daver/daver.h"
#include "algo/daver/diploid_likelihood_model.h"
#include "algo/somatic/power_calculator.h"

namespace {
// Every table and direct call below uses this same error rate, so stored entries and values
// computed on the fly can be compared exactly.
constexpr double kError = 0.0010000000474974513; // 0.001 in single precision
}

TEST(PowerCalculator, DepthZeroAndUnreachableThresholds)
{
    // k and fraction start at sentinel values so the checks can see which outputs minAltCount
    // writes.
    int32_t k = 7;
    double fraction = 0.25;
    PowerCalculator::minAltCount(0, &k, &fraction, kError, 0.02, 6.3);
    EXPECT_EQ(k, -1);
    EXPECT_EQ(fraction, 0.25); // untouched when no count qualifies

    // A null fraction of 1 explains every count: no LOD above 0.
    PowerCalculator::minAltCount(50, &k, &fraction, kError, 1.0, 0.5);
    EXPECT_EQ(k, -1);
    // Two reads cannot reach LOD 6.3 whatever they show.
    PowerCalculator::minAltCount(2, &k, &fraction, kError, 0.02, 6.3);
    EXPECT_EQ(k, -1);

    PowerCalculator pc;
    // The first init argument bounds the precomputed depths; TableAndDirectComputationAgree shows
    // that depths past it are still answered, by direct computation.
    pc.init(64, kError, 0.02, 6.3, 1);
    EXPECT_EQ(pc.power(0, 0.3), 0.0);
    EXPECT_EQ(pc.power(2, 0.3), 0.0);
    TumorPowerTable t;
    t.init(64, kError, 0.02, 6.3, 0.3, 1);
    EXPECT_EQ(t.power(0), 0.0);
    EXPECT_EQ(t.power(2), 0.0);

    // At depth 0 the expected power is 0 for the positive threshold 2.2, and 1 for the thresholds
    // 0 and -1.
    EXPECT_EQ(normalPower(0, kError, 2.2), 0.0);
    EXPECT_EQ(normalPower(0, kError, 0.0), 1.0);
    EXPECT_EQ(normalPower(0, kError, -1.0), 1.0);
}

TEST(PowerCalculator, MinimumCountIsTheFirstReachingTheThreshold)
{
    // The LOD of k alternate reads out of n, against the null fraction c.
    auto lod = [](int n, int k, double c, double e) {
        const double f = (double)k / n;
        if (f <= c) return 0.0;
        auto l = [&](double x) {
            return (n - k) * std::log10(x * e + (1 - x) * (1 - e)) + k * std::log10(x * (1 - e) + (1 - x) * e);
        };
        return l(f) - l(c);
    };
    for (int n : {5, 10, 30, 60, 200}) {
        int32_t k;
        double fraction = -1;
        PowerCalculator::minAltCount((uint64_t)n, &k, &fraction, kError, 0.02, 6.3);
        ASSERT_GT(k, 0) << n;
        // These two checks pin k as the smallest count that meets 6.3: k passes and k-1 fails.
        EXPECT_GE(lod(n, k, 0.02, kError), 6.3) << n;
        EXPECT_LT(lod(n, k - 1, 0.02, kError), 6.3) << n;
        EXPECT_GE(fraction, 0.0);
        EXPECT_LE(fraction, 1.0);
    }
}

TEST(PowerCalculator, PowerGrowsWithDepthAndFraction)
{
    TumorPowerTable t;
    t.init(1024, kError, 0.02, 6.3, 0.3, 1);
    double last = 0;
    for (int n = 0; n < 200; ++n) {
        const double p = t.power(n);
        EXPECT_GE(p, 0.0);
        EXPECT_LE(p, 1.0 + 1e-12);
        // The interpolation keeps the curve from dropping much when the
        // minimum count steps up.
        EXPECT_GE(p, last - 0.2) << n;
        // last is the running maximum, so each point is measured against the highest value so far,
        // not just the previous point.
        last = std::max(last, p);
    }
    EXPECT_GT(t.power(100), 0.99);
    EXPECT_LT(t.power(10), t.power(40));

    PowerCalculator pc;
    // Null fraction 0 and threshold 2.0 here, so power should rise with the true fraction at a
    // fixed depth of 30.
    pc.init(1024, kError, 0.0, 2.0, 1);
    EXPECT_LT(pc.power(30, 0.05), pc.power(30, 0.2));
    EXPECT_LT(pc.power(30, 0.2), pc.power(30, 0.5));

    // Every depth gets at least the probability of its minimum count or more.
    EXPECT_NEAR(binomialTailPower(20, 0, kError, 0.3, 0.0, 1), 1.0, 1e-12);
    // No error weight and fraction 0: no read shows the allele.
    EXPECT_EQ(binomialTailPower(20, 1, kError, 0.0, 0.0, 0), 0.0);
    EXPECT_EQ(binomialTailPower(20, 1, kError, 0.0, 0.5, 0), 0.5); // half of P(no read)
}

TEST(PowerCalculator, TableAndDirectComputationAgree)
{
    TumorPowerTable small, large;
    small.init(1024, kError, 0.02, 6.3, 0.3, 1);
    large.init(1100, kError, 0.02, 6.3, 0.3, 1);
    // The larger table stores entries up to 1100, so its values are the reference for the smaller
    // table's entries near and past its 1024 bound.
    EXPECT_DOUBLE_EQ(small.power(1023), large.powers[1023]);
    EXPECT_DOUBLE_EQ(small.power(1024), large.powers[1024]); // computed on the fly
    EXPECT_DOUBLE_EQ(small.power(1050), large.powers[1050]);

    NormalPowerTable ns, nl;
    ns.init(1024, kError, 2.2);
    nl.init(1100, kError, 2.2);
    EXPECT_DOUBLE_EQ(ns.power(1024), nl.powers[1024]);
    EXPECT_GT(ns.power(8), 0.9);

    PowerCalculator ps, pl;
    ps.init(1024, kError, 0, 2.0, 1);
    pl.init(1100, kError, 0, 2.0, 1);
    // Depth 1030 is past ps's bound but inside pl's, so the direct and tabled paths must give the
    // same value.
    EXPECT_DOUBLE_EQ(ps.power(1030, 0.1), pl.power(1030, 0.1));
}

TEST(MedianMad, Cases)
{
    struct Case {
        std::vector<uint64_t> values;
        double median, mad;
    };
    // Worked case: {7,1,100} has median 7 and deviations 6, 0 and 93, whose median is 6. {2,1} has
    // median 1.5 and deviations 0.5 and 0.5. An empty input yields -1 for both.
    const Case cases[] = {
        {{}, -1.0, -1.0},          {{5}, 5.0, 0.0},    {{1, 2, 3, 10}, 2.5, 1.0}, // deviations 0.5, 0.5, 1.5, 7.5
        {{10, 3, 2, 1}, 2.5, 1.0},                                                // sorted first
        {{7, 1, 100}, 7.0, 6.0},   {{2, 1}, 1.5, 0.5},
    };
    for (const Case& c : cases) {
        // The values are copied because computeMedianMad takes a non-const vector, and the
        // unsorted case shows it does not rely on input order.
        std::vector<uint64_t> v = c.values;
        double median = 0, mad = 0;
        computeMedianMad(v, median, mad);
        EXPECT_DOUBLE_EQ(median, c.median) << c.values.size();
        EXPECT_DOUBLE_EQ(mad, c.mad) << c.values.size();
    }
}

TEST(DiploidLikelihoodModel, EachGenotypeIsADistributionOverTheBases)
{
    VarAlleleDiploidModelWithCache het, minor;
    het.init(0.5, 0);
    minor.init(0.1, 0);
    VarAlleleDiploidModel withError(0.5, 0.01);
    for (const DiploidLikelihoodModel* m : {(const DiploidLikelihoodModel*)&het, (const DiploidLikelihoodModel*)&minor,
                                            (const DiploidLikelihoodModel*)&withError})
        for (int r = 0; r < 4; ++r)
            for (int q : {1, 10, 30, 60}) {
                // gl starts at zero, so after the call it holds log10 P(base | genotype); over the
                // four bases these must sum to 1 for every genotype, reference and quality.
                double sum[10] = {};
                for (int b = 0; b < 4; ++b) {
                    double gl[10] = {};
                    m->addLikelihoods(r, b, q, gl);
                    for (int g = 0; g < 10; ++g) sum[g] += std::pow(10.0, gl[g]);
                }
                for (int g = 0; g < 10; ++g) EXPECT_NEAR(sum[g], 1.0, 1e-9) << r << " " << q << " " << g;
            }
}

TEST(DiploidLikelihoodModel, QualityZeroWeightsAndCache)
{
    VarAlleleDiploidModelWithCache cached;
    cached.init(0.5, 0);
    // gl is pre-filled with 1 to 10 so the check below shows that quality 0 adds nothing, for both
    // the cached and the plain model.
    double gl[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    cached.addLikelihoods(2, 1, 0, gl);
    VarAlleleDiploidModel plain(0.5, 0);
    plain.addLikelihoods(2, 1, 0, gl);
    for (int g = 0; g < 10; ++g) EXPECT_EQ(gl[g], g + 1.0);

    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < 10; ++g) {
            // -0.30103 is log10 0.5: at fraction 0.5 each allele of every genotype weighs half,
            // whichever base is the reference.
            EXPECT_DOUBLE_EQ(plain.firstAlleleWeight[r][g], -0.3010299956639812);
            EXPECT_DOUBLE_EQ(plain.secondAlleleWeight[r][g], -0.3010299956639812);
        }
    // At fraction 0.1 the allele equal to the reference gets 0.9 and the other allele 0.1; a
    // genotype with no reference allele keeps 0.5 for each allele.
    VarAlleleDiploidModel minor(0.1, 0);
    EXPECT_DOUBLE_EQ(minor.firstAlleleWeight[0][genotypeOf(0, 2)], std::log10(0.9)); // AG at reference A
    EXPECT_DOUBLE_EQ(minor.secondAlleleWeight[0][genotypeOf(0, 2)], std::log10(0.1));
    EXPECT_DOUBLE_EQ(minor.firstAlleleWeight[2][genotypeOf(0, 2)], std::log10(0.1)); // AG at reference G
    EXPECT_DOUBLE_EQ(minor.firstAlleleWeight[1][genotypeOf(0, 2)], std::log10(0.5)); // neither is the reference

    VarAlleleDiploidModelWithCache minorCached;
    minorCached.init(0.1, 0);
    // The cached model must equal the plain one at reference C for every base across several
    // qualities.
    for (int b = 0; b < 4; ++b)
        for (int q : {3, 20, 41}) {
            double a[10] = {}, c[10] = {};
            minor.addLikelihoods(1, b, q, a);
            minorCached.addLikelihoods(1, b, q, c);
            for (int g = 0; g < 10; ++g) EXPECT_DOUBLE_EQ(a[g], c[g]);
        }
}

TEST(DiploidLikelihoodModel, PileupsPickTheirGenotype)
{
    VarAlleleDiploidModelWithCache het;
    het.init(0.5, 0);
    // Sums quality-30 likelihoods of A and T reads at reference A and returns the best genotype
    // index; because the comparison is a strict >, a tie goes to the lower index.
    auto best = [&](int refs, int alts) {
        double gl[10] = {};
        for (int i = 0; i < refs; ++i) het.addLikelihoods(0, 0, 30, gl);
        for (int i = 0; i < alts; ++i) het.addLikelihoods(0, 3, 30, gl);
        int b = 0;
        for (int g = 1; g < 10; ++g)
            if (gl[g] > gl[b]) b = g;
        return b;
    };
    EXPECT_EQ(best(20, 0), genotypeOf(0, 0));
    EXPECT_EQ(best(10, 10), genotypeOf(0, 3));
    EXPECT_EQ(best(0, 20), genotypeOf(3, 3));
    const PileupTables& t = PileupTables::get();
    // genotypeAlleles holds two characters per genotype, without a terminator, hence the explicit
    // length 2.
    EXPECT_EQ(std::string(t.genotypeAlleles[genotypeOf(1, 3)], 2), "CT");
    EXPECT_EQ(std::string(t.genotypeAlleles[9], 2), "TT");
    // Lowercase 'a' maps to 4, not to the index of uppercase A.
    EXPECT_EQ(t.baseIndex[(uint8_t)'a'], 4);
    EXPECT_EQ(t.refModelLogLik[0][1][2][256], t.refModelLogLik[0][1][2][0]);
}

TEST(PileupTumorLod, SumsTheSelectedEntries)
{
    std::vector<PileupElement> pile;
    // An empty pileup gives LOD 0.
    EXPECT_EQ(pileupTumorLod(pile, VIEW_FINAL, 0, 1, 0.3), 0.0);
    PileupElement alt{VIEW_FINAL, 0.001, nullptr, 1, 30};
    PileupElement ref{VIEW_FINAL, 0.001, nullptr, 0, 30};
    PileupElement filtered{VIEW_QUAL_FILTERED, 0.001, nullptr, 1, 30};
    // The quality-filtered entry is outside VIEW_FINAL, so the expected value counts only the six
    // final entries.
    pile = {alt, alt, alt, ref, ref, ref, filtered};
    const double lod = pileupTumorLod(pile, VIEW_FINAL, 0, 1, 0.5);
    const double e = 0.001;
    // Each alt read adds log10 of the 0.5 mixture over e/3, and each ref read adds log10 of the
    // mixture over 1-e. With e=0.001 these terms are about 3.176 and -0.301, so the total is 3 x
    // 2.875, about 8.63.
    const double expected = 3 * (std::log10(0.5 * (1 - e) + 0.5 * e / 3) - std::log10(e / 3)) +
                            3 * (std::log10(0.5 * e / 3 + 0.5 * (1 - e)) - std::log10(1 - e));
    EXPECT_NEAR(lod, expected, 1e-9);
    EXPECT_GT(lod, 6.3);
    // At fraction 0 the alternative is the reference-only model.
    EXPECT_NEAR(pileupTumorLod(pile, VIEW_FINAL, 0, 1, 0.0), 0.0, 1e-9);
}
