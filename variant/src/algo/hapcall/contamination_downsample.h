// Contamination downsampling of a somatic site: a sample's estimated
// contamination fraction of its informative reads is removed, taken from
// the alleles whose removal leaves counts closest to one allele alone or
// two equally supported alleles.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct ReadClip;

// The allele list of a site: display text and likelihood column.
typedef std::vector<std::pair<std::string, int>> SiteAlleleList;

// Downsamples the eligible clips of one sample role (status has all bits of
// mask, and the read is of sample tumorIndex exactly when tumor): clips
// that stay get 0x08 in their status.  likelihoods: one row of nAllele
// log10 values per clip.  mode 0 drops the first reads of an allele, any
// other mode a pseudo-random choice.  trace: where the diagnostic lines go,
// or null.  A clip's allele is its best column (a later column must beat an
// earlier one by more than tolerance), when it beats the second by more
// than 0.2.
void contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<uint32_t>& status, uint32_t mask,
                             bool tumor, int tumorIndex, double frac, int mode, const std::vector<double>& likelihoods,
                             size_t nAllele, const SiteAlleleList& alleles, FILE* trace, const std::string& sample,
                             double tolerance);
