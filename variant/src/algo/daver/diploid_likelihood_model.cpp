/*
 * Builds once per process the base, genotype and per-quality error tables that PileupTables::get()
 * hands out, and turns single read bases into log10 likelihoods. VarAlleleDiploidModel weighs the
 * two alleles of each genotype by the allele fraction and adds one read's ten genotype likelihoods
 * to a caller's array. The cached model fills its table through the same contributions() call.
 */
#include "algo/daver/diploid_likelihood_model.h"

#include <cmath>
#include <cstring>

namespace {

// log10 of 3, used to divide by three in log space: a quality error is spread evenly over the
// three other bases.
constexpr double kLog10Three = 0.47712125471966244;

} // namespace

PileupTables::PileupTables()
{
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x <= y; ++x) {
            genotypeAlleles[genotypeOf(x, y)][0] = baseLetters[x];
            genotypeAlleles[genotypeOf(x, y)][1] = baseLetters[y];
        }
    for (int q = 0; q <= 256; ++q) {
        qualErrorProb[q] = std::pow(10.0, q / -10.0);
        // For example q 20 gives e 0.01 and log10(0.0067), about -2.18.
        otherBaseLogLik[q] = std::log10(2 * qualErrorProb[q] / 3);
        isQ20Qual[q] = q > 19 ? 1 : 0;
    }
    for (int r = 0; r < 4; ++r)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int q = 0; q <= 256; ++q) {
                    // Quality 256 is filled with the quality 0 values.
                    const int qq = q == 256 ? 0 : q;
                    const double e = qualErrorProb[qq];
                    double v;
                    if (b == r)
                        v = std::log10(1 - e);
                    else if (b == a)
                        v = std::log10(e / 3);
                    else
                        v = otherBaseLogLik[qq];
                    refModelLogLik[r][a][b][q] = v;
                }
}

const PileupTables& PileupTables::get()
{
    // A function-local static is built on the first call, and C++ makes that first build happen
    // only once when threads race.
    static const PileupTables tables;
    return tables;
}

double readLogLikelihood(int r, int a, int b, int q, double x)
{
    const PileupTables& t = PileupTables::get();
    const double e = t.qualErrorProb[q];
    // x is the alternate fraction: a reference base comes from an alternate molecule misread (e/3)
    // or a reference molecule read right.
    if (b == r) return std::log10(x * e / 3 + (1 - x) * (1 - e));
    if (b == a) return std::log10(x * (1 - e) + (1 - x) * e / 3);
    return t.otherBaseLogLik[q];
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double f, double d) : errorRate(d)
{
    const double half = std::log10(0.5);
    for (int r = 0; r < 4; ++r)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x <= y; ++x) {
                const int k = genotypeOf(x, y);
                // Only a heterozygous genotype holding the reference leaves the even split. For
                // example, with ref A and genotype AC, A gets log10(1-f) and C gets log10(f).
                double w1 = half, w2 = half;
                if (x != y && x == r) {
                    w1 = std::log10(1 - f);
                    w2 = std::log10(f);
                } else if (x != y && y == r) {
                    w1 = std::log10(f);
                    w2 = std::log10(1 - f);
                }
                firstAlleleWeight[r][k] = w1;
                secondAlleleWeight[r][k] = w2;
            }
}

void VarAlleleDiploidModel::contributions(int r, int b, int q, double* out) const
{
    for (int k = 0; k < 10; ++k) out[k] = 0;
    if (q <= 0) return; // a read of quality 0 carries no information
    const double d = errorRate;
    double L[4];
    for (int t = 0; t < 4; ++t) {
        double p = 0;
        for (int j = 0; j < 4; ++j) {
            // The true allele t shows as base j after errorRate. The quality error then moves it
            // to one of three other bases.
            const double pjt = j == t ? 1 - d : d / 3;
            if (b == j)
                p += pjt * (1 - std::pow(10.0, -q / 10.0));
            else if (pjt > 0)
                p += std::pow(10.0, -q / 10.0 - kLog10Three + std::log10(pjt));
        }
        L[t] = std::log10(p);
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x <= y; ++x) {
            const int k = genotypeOf(x, y);
            // Mixes the two alleles in linear space and returns to log10.
            out[k] = std::log10(std::pow(10.0, L[x] + firstAlleleWeight[r][k]) +
                                std::pow(10.0, L[y] + secondAlleleWeight[r][k]));
        }
}

void VarAlleleDiploidModel::addLikelihoods(int r, int b, int q, double* gl) const
{
    double c[10];
    contributions(r, b, q, c);
    for (int k = 0; k < 10; ++k) gl[k] += c[k];
}

void VarAlleleDiploidModelWithCache::init(double f, double d)
{
    // Only qualities 0 to 255 are filled below, so the rows for quality 256 stay zero.
    memset(cache, 0, sizeof cache);
    const VarAlleleDiploidModel m(f, d);
    for (int r = 0; r < 4; ++r)
        for (int b = 0; b < 4; ++b)
            for (int q = 0; q < 256; ++q) m.contributions(r, b, q, cache[r][b][q]);
}
