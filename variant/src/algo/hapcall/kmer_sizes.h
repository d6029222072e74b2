// The k-mer sizes of the haplotype callers' assemblers (option kmer_sizes).
#pragma once

#include <cstdint>
#include <vector>

// A kmer_sizes option value into sizes (a leading '+' appends); false
// when an item is not a whole number.
bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes);
