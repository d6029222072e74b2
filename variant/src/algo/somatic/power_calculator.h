// Detection power of the somatic callers, and the median / median absolute
// deviation of read-position statistics.
//
// PowerCalculator answers "how likely would an allele of fraction f have been
// called at depth n": for every depth it precomputes the smallest alternate
// read count whose LOD (alternative fraction k/n against the null fraction
// `contamination`) reaches the threshold, then sums the binomial tail of the
// alternate count from there, smoothing the step between depths with a share
// of the count just below.  TumorPowerTable stores those powers for one fixed
// fraction; NormalPowerTable the power to recognise a homozygous-reference
// normal against the heterozygous alternative.  Depths below the table length
// are lookups; longer depths are computed on the fly with the same formulas.
//
// All logarithms are base 10.
#pragma once

#include <cstdint>
#include <vector>

class PowerCalculator {
public:
    // errorWeight 1: reference reads misread as the alternate count towards
    // detection (p = f(1-e) + (1-f)e); 0: they do not (p = f(1-e)).
    void init(int32_t count, double errorRate, double contamination, double lodThreshold, double errorWeight);

    // Smallest k in 0..n whose LOD reaches threshold (k = -1 when none; then
    // fraction is left alone) and the interpolation weight of count k - 1.
    static void minAltCount(uint64_t n, int32_t* k, double* fraction, double errorRate, double contamination,
                            double threshold);

    // Power to detect an allele of fraction f at depth n (n >= 0).
    double power(int32_t n, double f) const;

    double errorRate = 0;
    double contamination = 0;
    double lodThreshold = 0;
    double errorWeight = 0;
    std::vector<int32_t> minAltCounts;
    std::vector<double> fractions;
};

// P(at least k of n reads show the allele) plus fraction x P(exactly k - 1),
// each read showing it with probability f(1-e) + s(1-f)e.
double binomialTailPower(int32_t n, int32_t k, double errorRate, double f, double fraction, double errorWeight);

class TumorPowerTable {
public:
    void init(int32_t count, double errorRate, double contamination, double lodThreshold, double alleleFraction,
              double errorWeight);
    double power(int32_t n) const;

    double errorRate = 0;
    double contamination = 0;
    double lodThreshold = 0;
    double alleleFraction = 0;
    bool errorWeight = false;
    std::vector<double> powers;

private:
    double compute(int32_t n) const;
};

// Power to call a truly homozygous-reference normal of depth n as such, with
// threshold on the LOD of hom-ref against het.
double normalPower(int32_t n, double errorRate, double threshold);

class NormalPowerTable {
public:
    void init(int32_t count, double errorRate, double lodThreshold);
    double power(int32_t n) const;

    std::vector<double> powers;
    double errorRate = 0;
    double lodThreshold = 0;
};

// Sorts values; median and MAD (-1 and -1 for none).  An even count's median
// is the mean of the two middle values, halved in single precision.
void computeMedianMad(std::vector<uint64_t>& values, double& median, double& mad);
