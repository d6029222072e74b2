// Site quality of the caller engines: coalescent priors, the choice of the
// allele-count model, QUAL and the emit decisions per emit mode.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/callbase/allele_count_model.h"
#include "algo/callbase/variant_call_algo.h"
#include "base/error.h"

namespace {

// Tests the site-quality path of the caller engine through a minimal algorithm and engine that
// traverse nothing. BareCaller creates no engines and BareEngine's exec just returns its end
// locus, so only the inherited coalescentPriors and calcQual do real work. Each test builds
// likelihoods with gl and calls calcQual with an emit mode and two thresholds. It then checks the
// return code, the QUAL written, any alternate whose length is set to 0 and the engine's
// alleleCountResult. The fixture must declare ctx and argv before algo and engine, because members
// are built in declaration order and those constructors use them.
struct BareCaller : VariantCallAlgo {
    BareCaller(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argc, argv) {}
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext&, int) override { return nullptr; }
};

struct BareEngine : VariantCallAlgo::Engine {
    BareEngine(const AlgoContext& c, VariantCallAlgo* a) : VariantCallAlgo::Engine(c, a) {}
    Locus exec(Locus, Locus to) override { return to; }
};

struct SiteQuality : ::testing::Test {
    SiteQuality() : algo(ctx, 1, argv), engine(ctx, &algo) {}
    AlgoContext ctx;
    char name[16] = "Bare";
    char* argv[2] = {name, nullptr};
    BareCaller algo;
    BareEngine engine;
    const char refBase[2] = "A";
    const char altBase[2] = "G";
    Allele ref{refBase, 1};
};

// Likelihoods of one sample with the given ploidy; an empty vector stands for a sample without
// data.
GenotypeLikelihoods gl(std::vector<double> v, int ploidy = 2)
{
    GenotypeLikelihoods g;
    g.ploidy = ploidy;
    g.values = std::move(v);
    return g;
}

TEST_F(SiteQuality, CoalescentPriorsForTwoChromosomes)
{
    // Two chromosomes give three allele counts. The asserts give heterozygosity 0.001 at count 1
    // (p[1] = -3) and 0.001 / 2 at count 2 (p[2] = log10(0.0005) = -3.30103). The rest goes to
    // count 0: p[0] = log10(1 - 0.0015) = log10(0.9985).
    const std::vector<double>& p = engine.coalescentPriors(2, true);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_NEAR(p[0], std::log10(0.9985), 1e-12);
    EXPECT_NEAR(p[0], -0.000652, 1e-6);
    EXPECT_NEAR(p[1], -3.0, 1e-12);
    EXPECT_NEAR(p[2], -3.30103, 1e-5);
    // Cached: the same vector again.
    EXPECT_EQ(&engine.coalescentPriors(2, true), &p);
    // The indel priors are a separate cached vector, with 0.000125 at count 1.
    const std::vector<double>& indel = engine.coalescentPriors(2, false);
    EXPECT_NEAR(indel[1], std::log10(0.000125), 1e-12);
}

TEST_F(SiteQuality, HeterozygosityTooHighFails)
{
    engine.priors.snpHeterozygosity = 0.5;
    // Two chromosomes still pass: S = 0.75.
    EXPECT_NO_THROW(engine.coalescentPriors(2, true));
    testing::internal::CaptureStderr();
    try {
        // Four chromosomes add 0.5/3 and 0.5/4, so the sum reaches about 1.04. The call throws
        // after printing the limit 0.48, which is 1 / (1 + 1/2 + 1/3 + 1/4) = 1 / 2.083.
        engine.coalescentPriors(4, true);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid sum of priors"), std::string::npos);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "The heterozygosity value is set too high, please reduce it to below 0.48\n");
}

TEST_F(SiteQuality, NoDataLeavesQualAlone)
{
    // Both samples have empty likelihoods, so the site has no data: the result is 0 and the
    // sentinel QUAL 123 must stay as it was.
    std::vector<GenotypeLikelihoods> g = {gl({}), gl({})};
    std::vector<Allele> alts = {Allele(altBase, 1)};
    double qual = 123;
    EXPECT_EQ(engine.calcQual(ref, alts, g, &qual, EMIT_VARIANT, 30, 30, false, true), 0);
    EXPECT_EQ(qual, 123);
}

TEST_F(SiteQuality, EmitModes)
{
    // A clear reference site.
    std::vector<GenotypeLikelihoods> homRef = {gl({0, -3, -8})};
    std::vector<Allele> alts = {Allele(altBase, 1)};
    double qual = 0;
    // The return codes seen here are 1 for a called variant, -1 for a reference site that is still
    // written and 0 for a site not written. An uncalled alternate gets length 0, which is why alts
    // is rebuilt before each later call.
    EXPECT_EQ(engine.calcQual(ref, alts, homRef, &qual, EMIT_ALL, 30, 30, false, true), -1);
    EXPECT_NEAR(qual, -10 * engine.alleleCountResult.log10PosteriorAlt, 1e-9);
    EXPECT_GT(qual, 0);
    EXPECT_EQ(alts[0].length, 0); // not called
    alts = {Allele(altBase, 1)};
    // With thresholds of 0.1 the clear reference site is confident enough to be written under
    // EMIT_CONFIDENT, but not under EMIT_VARIANT.
    EXPECT_EQ(engine.calcQual(ref, alts, homRef, &qual, EMIT_CONFIDENT, 0.1, 0.1, false, true), -1);
    alts = {Allele(altBase, 1)};
    EXPECT_EQ(engine.calcQual(ref, alts, homRef, &qual, EMIT_VARIANT, 0.1, 0.1, false, true), 0);
    // gVCF keeps the uncalled alternates and does not write the site.
    alts = {Allele(altBase, 1), NON_REF_ALLELE};
    std::vector<GenotypeLikelihoods> homRef3 = {gl({0, -3, -8, -3, -8, -8})};
    EXPECT_EQ(engine.calcQual(ref, alts, homRef3, &qual, EMIT_GVCF, 30, 30, false, true), 0);
    EXPECT_EQ(alts[0].length, 1);
    EXPECT_EQ(alts[1].length, 1);

    // A heterozygous site: the quality q decides between LowQual and
    // suppression.
    std::vector<GenotypeLikelihoods> het = {gl({-4, 0, -4})};
    alts = {Allele(altBase, 1)};
    // With both thresholds at 0 the het site is called, and its QUAL comes from the reference
    // posterior, not the alternate one.
    EXPECT_EQ(engine.calcQual(ref, alts, het, &qual, EMIT_VARIANT, 0, 0, false, true), 1);
    const double q = qual;
    EXPECT_NEAR(q, -10 * engine.alleleCountResult.log10PosteriorRef, 1e-9);
    // QUAL q sits below the first threshold (q + 10) but at or above the second (q - 10), and the
    // site is still called. When it is below both (q + 5), EMIT_VARIANT drops it while EMIT_ALL
    // keeps it.
    EXPECT_EQ(engine.calcQual(ref, alts, het, &qual, EMIT_VARIANT, q + 10, q - 10, false, true), 1);
    EXPECT_EQ(engine.calcQual(ref, alts, het, &qual, EMIT_VARIANT, q + 10, q + 5, false, true), 0);
    EXPECT_EQ(engine.calcQual(ref, alts, het, &qual, EMIT_ALL, q + 10, q + 5, false, true), 1);
}

TEST_F(SiteQuality, MixedPloidiesUseTheAnyPloidyModel)
{
    // A diploid and a haploid sample make three chromosomes; the result must match
    // BiAllelicACModel run directly with the three-chromosome priors.
    std::vector<GenotypeLikelihoods> g = {gl({-4, 0, -4}), gl({-3, 0}, 1)};
    std::vector<Allele> alts = {Allele(altBase, 1)};
    double qual = 0;
    EXPECT_EQ(engine.calcQual(ref, alts, g, &qual, EMIT_VARIANT, 10, 10, false, true), 1);
    AlleleCountResult want;
    BiAllelicACModel::compute(1, g, engine.coalescentPriors(3, true), want);
    EXPECT_DOUBLE_EQ(engine.alleleCountResult.log10PosteriorRef, want.log10PosteriorRef);
    EXPECT_EQ(engine.alleleCountResult.mleCounts, want.mleCounts);
}

TEST_F(SiteQuality, MultinomialModelUsesThePseudoCounts)
{
    engine.priors.refPseudoCount = 10;
    engine.priors.snpPseudoCount = 0.01;
    engine.priors.indelPseudoCount = 0.00125;
    // Both diploid samples favour the third genotype, so the maximum-likelihood count is 4 of 4
    // chromosomes. The eighth argument, true, selects the pseudo-count model named in the test.
    std::vector<GenotypeLikelihoods> g = {gl({-20, -8, 0}), gl({-20, -8, 0})};
    std::vector<Allele> alts = {Allele(altBase, 1)};
    double qual = 0;
    EXPECT_EQ(engine.calcQual(ref, alts, g, &qual, EMIT_VARIANT, 30, 30, true, true), 1);
    EXPECT_EQ(engine.alleleCountResult.mleCounts, std::vector<int>{4});
    EXPECT_GT(qual, 30);
}

} // namespace
