// One site of variant recalibration: its annotation values as the mixture
// models see them (Datum) and its labels from the resources (VariantDatum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class MultivariateGaussian;

class Datum {
public:
    virtual ~Datum() = default;
    // x to n values (new ones 0), missing to n flags (new ones false).
    virtual void resize(size_t n)
    {
        x.resize(n, 0.0);
        missing.resize(n, false);
    }

    double prior = 2.0;                         // Phred prior while collecting, then log10 odds
    double lod = 0;                             // good-model log10 likelihood, finally the VQSLOD
    MultivariateGaussian* assignment = nullptr; // k-means working field
    int32_t culprit = -1;                       // worst annotation, -1 none
    std::vector<double> x;                      // NaN: missing (until filled)
    std::vector<bool> missing;
};

class VariantDatum : public Datum {
public:
    bool known = false;
    bool truth = false;
    bool training = false;
    bool bad = false;
    bool ti = false;  // snp and a transition
    bool snp = false; // one ALT, a single-base substitution
    bool outlier = false;
    bool aggre = false;       // from an aggregate VCF
    uint16_t alleleTypes = 0; // 1 SNP, 2 length change, 4 MNP
    uint16_t altCount = 0;
    int32_t pos = 0; // 0-based
    int32_t refLength = 0;
    int32_t contig = -1;
};
