// Log10 base likelihoods of the haplotype callers' activity scan and
// reference confidence, by base quality and number of non-reference copies.
//
// Row q (0..255) holds ploidy + 1 entries: entry j is the log10 probability
// of observing a reference base when j of the ploidy copies carry another
// base (error e = 10^(-q/10), spread over three other bases).  Row 256 is
// the same for a fixed error of 10^-4.5 without the division by three (the
// cap of reference confidence).  Rows 257 + q repeat rows q, except for a
// haploid sample, where they are diploid rows of three entries: the activity
// scan always scores at least two copies.
#pragma once

#include <cstddef>
#include <vector>

class PloidyLikelihoodTable {
public:
    PloidyLikelihoodTable() = default;
    PloidyLikelihoodTable(const PloidyLikelihoodTable&) = delete;
    PloidyLikelihoodTable& operator=(const PloidyLikelihoodTable&) = delete;

    void build(int ploidy);
    const double* row(int i) const { return buffer_.data() + offsets_[(size_t)i]; }
    int ploidy() const { return ploidy_; }

    static constexpr int kRows = 513;

private:
    std::vector<double> buffer_;
    std::vector<size_t> offsets_;
    int ploidy_ = 0;
};
