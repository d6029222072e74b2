// Per-base probability tables and diploid genotype likelihood models of the
// pileup-based somatic caller.
//
// Bases are coded A 0, C 1, G 2, T 3 (anything else 4); genotypes are the ten
// unordered pairs in VCF order AA, AC, CC, AG, CG, GG, AT, CT, GT, TT, so the
// genotype of letters x <= y is y(y+1)/2 + x.  Logarithms are base 10.
//
// PileupTables holds the tables that depend on nothing (built once, read by
// every thread); the minimum-quality table, which depends on an algo's
// options, lives with that algo.
#pragma once

#include <cstdint>

#include "base/nucleotide.h"

struct PileupTables {
    static const PileupTables& get();

    char baseLetters[5] = {'A', 'C', 'G', 'T', 0};
    // A 0, C 1, G 2, T 3, anything else (lower case too) 4.
    static constexpr const BaseCodeTable& baseIndex = kBaseCode;
    char genotypeAlleles[10][2];
    double qualErrorProb[257];   // 10^(-q/10)
    double otherBaseLogLik[257]; // log10(2 e_q / 3)
    // [ref][alt][base][q]: log10 likelihood of a base under the reference-only
    // hypothesis at a site with that candidate alternate.
    double refModelLogLik[4][4][4][257];
    int32_t isQ20Qual[257];

private:
    PileupTables();
};

inline int genotypeOf(int x, int y)
{
    if (x > y) {
        const int t = x;
        x = y;
        y = t;
    }
    return y * (y + 1) / 2 + x;
}

// log10 probability of one read base when the fraction x of the molecules
// carry the alternate allele.
double readLogLikelihood(int refIndex, int altIndex, int baseIndex, int qual, double x);

class DiploidLikelihoodModel {
public:
    virtual void addLikelihoods(int refIndex, int baseIndex, int qual, double* gl) const = 0;
    virtual ~DiploidLikelihoodModel() = default;
};

// Heterozygous genotypes that contain the reference carry the other allele
// at fraction f (0.5: the ordinary diploid model); errorRate is a second
// per-base error applied to the true allele before the quality's error.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
public:
    VarAlleleDiploidModel(double alleleFraction, double errorRate);
    void addLikelihoods(int refIndex, int baseIndex, int qual, double* gl) const override;
    // The ten contributions of one read (zeros for quality 0).
    void contributions(int refIndex, int baseIndex, int qual, double* out) const;

    double firstAlleleWeight[4][10];
    double secondAlleleWeight[4][10];
    double errorRate;
};

// The same with every (ref, base, quality) contribution precomputed.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
public:
    void init(double alleleFraction, double errorRate);
    void addLikelihoods(int refIndex, int baseIndex, int qual, double* gl) const override
    {
        const double* c = cache[refIndex][baseIndex][qual];
        for (int k = 0; k < 10; ++k) gl[k] += c[k];
    }

    double cache[4][4][257][10] = {};
};
