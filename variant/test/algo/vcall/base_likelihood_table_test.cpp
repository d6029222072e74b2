// The pileup caller's base likelihood rows against the formulas computed
// here from first principles: single rows with and without library error,
// the joint rows of two mates, the genotype order and its index.
#include "algo/vcall/base_likelihood_table.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// P(read reports b | molecule base k) at quality q.
double obs(int q, int b, int k)
{
    const double e = std::pow(10.0, -q / 10.0);
    return b == k ? 1 - e : e / 3;
}
// P(molecule base k | allele j), with the diploid library error.
double lib(int j, int k, bool error) { return error ? (j == k ? 1 - 1e-4 : 1e-4 / 3) : (j == k ? 1.0 : 0.0); }

TEST(BaseLikelihoodTable, ShapeAndGenotypeOrder)
{
    const int lengths[] = {0, 4, 10, 20, 36};
    for (int p = 1; p <= 4; ++p) {
        BaseLikelihoodTable t;
        t.init(p, 17);
        EXPECT_EQ(t.rowLength, lengths[p]) << p;
        ASSERT_EQ((int)t.genotypeCounts.size(), BaseLikelihoodTable::genotypeCount(p));
        for (size_t g = 0; g < t.genotypeCounts.size(); ++g) {
            const auto& c = t.genotypeCounts[g];
            EXPECT_EQ(c[0] + c[1] + c[2] + c[3], p);
            EXPECT_EQ(t.genotypeIndex(c), (int)g) << "ploidy " << p << " genotype " << g;
        }
        EXPECT_EQ(t.hasPairs(), p == 2);
    }
    // Ploidy 2 is the VCF order AA, AC, CC, AG, CG, GG, AT, CT, GT, TT:
    // bases j <= k at k(k+1)/2 + j.
    BaseLikelihoodTable t;
    t.init(2, 17);
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j <= k; ++j) {
            std::array<int, 4> c = {0, 0, 0, 0};
            ++c[(size_t)j];
            ++c[(size_t)k];
            EXPECT_EQ(t.genotypeCounts[(size_t)(k * (k + 1) / 2 + j)], c);
        }
    EXPECT_EQ(kBaseCode[(unsigned char)'A'], 0);
    EXPECT_EQ(kBaseCode[(unsigned char)'T'], 3);
    EXPECT_EQ(kBaseCode[(unsigned char)'a'], 4);
    EXPECT_EQ(kBaseCode[(unsigned char)'N'], 4);
    EXPECT_EQ(kBaseCode[(unsigned char)'R'], 4);
}

TEST(BaseLikelihoodTable, SingleRows)
{
    for (int p : {1, 2, 3}) {
        BaseLikelihoodTable t;
        t.init(p, 17);
        for (int q : {0, 5, 17, 30, 41, 60, 255})
            for (int b = 0; b < 4; ++b) {
                const double* row = t.single(q, b);
                for (int g = 0; g < t.genotypes; ++g) {
                    double s = 0;
                    for (int j = 0; j < 4; ++j) {
                        double pj = 0;
                        for (int k = 0; k < 4; ++k) pj += lib(j, k, p == 2) * obs(q, b, k);
                        s += t.genotypeCounts[(size_t)g][(size_t)j] * pj;
                    }
                    const double want = std::log10(s) - std::log10((double)p);
                    if (std::isinf(want))
                        EXPECT_TRUE(std::isinf(row[g]) && row[g] < 0);
                    else
                        EXPECT_NEAR(row[g], want, 1e-12) << "ploidy " << p << " q " << q << " b " << b << " g " << g;
                }
                for (int g = t.genotypes; g < t.rowLength; ++g) EXPECT_EQ(row[g], 0.0);
            }
    }
    // The worked numbers: ploidy 2, quality 30, base A.
    BaseLikelihoodTable t;
    t.init(2, 17);
    const double pAA = 0.9999 * 0.999 + 3 * (1e-4 / 3) * (1e-3 / 3);
    const double pAC = (1e-4 / 3) * 0.999 + (0.9999 + 2e-4 / 3) * (1e-3 / 3);
    EXPECT_NEAR(t.single(30, 0)[0], std::log10(pAA), 1e-12);
    EXPECT_NEAR(t.single(30, 0)[1], std::log10((pAA + pAC) / 2), 1e-12);
    EXPECT_NEAR(t.single(30, 0)[2], std::log10(pAC), 1e-12);
    // Ploidy 1 has no library error: the rows are log10 P(b | j).
    BaseLikelihoodTable h;
    h.init(1, 17);
    EXPECT_NEAR(h.single(30, 2)[2], std::log10(1 - 1e-3), 1e-12);
    EXPECT_NEAR(h.single(30, 2)[0], std::log10(1e-3 / 3), 1e-12);
}

TEST(BaseLikelihoodTable, PairRows)
{
    BaseLikelihoodTable t;
    t.init(2, 17);
    for (int q1 : {0, 10, 30})
        for (int q2 : {0, 20, 40})
            for (int b1 = 0; b1 < 4; ++b1)
                for (int b2 = 0; b2 < 4; ++b2) {
                    const double* row = t.pair(q1, q2, b1, b2);
                    for (int g = 0; g < 10; ++g) {
                        double s = 0;
                        for (int h = 0; h < 4; ++h) {
                            double ph = 0;
                            for (int k = 0; k < 4; ++k)
                                ph += lib(h, k, true) * (q1 ? obs(q1, b1, k) : 1) * (q2 ? obs(q2, b2, k) : 1);
                            s += t.genotypeCounts[(size_t)g][(size_t)h] * ph;
                        }
                        EXPECT_NEAR(row[g], std::log10(s) - std::log10(2.0), 1e-12);
                    }
                }
    // A mate of quality 0 adds nothing: the pair row is the other's single
    // row; two mates of quality 0 add zeros.
    for (int g = 0; g < 10; ++g) {
        EXPECT_NEAR(t.pair(0, 30, 1, 2)[g], t.single(30, 2)[g], 1e-12);
        EXPECT_NEAR(t.pair(0, 0, 3, 1)[g], 0.0, 1e-12);
    }
    // Two mates reading A at Q30 weigh less than two independent reads.
    const double pairHet = t.pair(30, 30, 0, 0)[1] - t.pair(30, 30, 0, 0)[0];
    const double twoHet = 2 * (t.single(30, 0)[1] - t.single(30, 0)[0]);
    EXPECT_GT(pairHet, twoHet);
}

} // namespace
