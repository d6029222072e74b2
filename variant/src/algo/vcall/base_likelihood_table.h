// Precomputed log10 likelihoods of the genotypes over the four bases A, C,
// G, T given one observed base (or, for diploid samples, the two bases that
// two overlapping mates of one fragment read at one position).
//
// A row holds one value per genotype of the ploidy, in the genotype order
// (all copies on A first: for ploidy 2 AA, AC, CC, AG, CG, GG, AT, CT, GT,
// TT, the VCF order), padded to an even length.  Single rows are indexed by
// the quality (0..255, the smaller of mapping and base quality) and the base
// code; pair rows (ploidy 2 only) by both qualities and both base codes.
// For ploidy 2 a molecule carries another base than its allele with
// probability 1e-4 (library error), which two mates share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The rows are indexed by kBaseCode (A 0, C 1, G 2, T 3, capitals only).
#include "base/nucleotide.h"

class BaseLikelihoodTable {
public:
    BaseLikelihoodTable() = default;
    BaseLikelihoodTable(const BaseLikelihoodTable&) = delete;
    BaseLikelihoodTable& operator=(const BaseLikelihoodTable&) = delete;
    ~BaseLikelihoodTable();

    // Computes every row for the ploidy (frees a previous table).  Throws
    // std::bad_alloc when the rows cannot be allocated.
    void init(int ploidy, int minBaseQual);

    const double* single(int q, int b) const { return buffer + ((size_t)q * 4 + (size_t)b) * (size_t)rowLength; }
    const double* pair(int q1, int q2, int b1, int b2) const
    {
        return buffer + (1024 + (size_t)q1 * 4096 + (size_t)q2 * 16 + (size_t)b1 * 4 + (size_t)b2) * (size_t)rowLength;
    }
    bool hasPairs() const { return ploidy == 2; }

    // The number of genotypes of a ploidy over four bases.
    static int genotypeCount(int ploidy) { return (ploidy + 3) * (ploidy + 2) * (ploidy + 1) / 6; }
    // The genotype after counts in the genotype order; false after the last.
    static bool nextGenotype(std::array<int, 4>& counts);
    // The index of a genotype of the table's ploidy.
    int genotypeIndex(const std::array<int, 4>& counts) const;

    int ploidy = 0;
    int rowLength = 0; // genotypes, rounded up to even
    int genotypes = 0;
    int minBaseQual = 0;
    double* buffer = nullptr;
    std::vector<std::array<int, 4>> genotypeCounts; // counts of each genotype
};
