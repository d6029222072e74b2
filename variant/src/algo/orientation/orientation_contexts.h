// The vocabulary of the read orientation artefact model: trinucleotide
// reference contexts and their reverse-complement representatives, the alt
// keys (context, alternate base, pair orientation), the per-position counts
// of a site, the depth histograms per key and the alt table of sites with two
// or more alternate reads.
//
// A context and its reverse complement describe one artefact seen from the
// two strands: a site on the minus strand is the mirrored site on the plus
// strand with its pair orientations swapped, so the model is fitted over the
// 32 representatives only (the context that sorts first of the two).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/nucleotide.h"

namespace orientation {

// 'A'/'a' 0, 'C' 1, 'G' 2, 'T' 3, 'N' 4, 'D' 5, anything else 78.
uint8_t contextBaseIndex(char b);

// The 64 contexts AAA, AAC, ..., TTT.
const std::vector<std::string>& allContexts();
// The 32 contexts that sort before their reverse complement, in the same order.
const std::vector<std::string>& representativeContexts();
// Context -> its representative (itself or its reverse complement).
const std::map<std::string, std::string>& contextRepresentative();
// "<context>_<alt>_F1R2" and "..._F2R1" for every context and each base other
// than its middle one: 384 keys; over the representatives: 192.
const std::vector<std::string>& allAltKeys();
const std::vector<std::string>& representativeAltKeys();

// The orientation counts of one reference position.
struct SiteStats {
    std::string context; // reference bases before, at and after the position
    int32_t baseCounts[4] = {0, 0, 0, 0};
    int32_t f1r2Counts[4] = {0, 0, 0, 0};
    int32_t refCount = 0;
    int32_t altCount = 0;
    int32_t refF1R2 = 0;
    int32_t altF1R2 = 0;
    int32_t depth = 0; // the four base counts together
    int32_t indelCount = 0;
    int32_t medianMapQual = 0;
    std::vector<int32_t> mapQuals; // one per read that gave a counted base or deletion
    char alt = 'N';

    // Fills the reference and alternate counts, the depth and the median
    // mapping quality from the counted bases (a context with N, or whose
    // middle base is no A, C, G or T, stays at depth 0).  Empties mapQuals.
    void summarize();
};

// Folds a site onto its representative context: the alternate base is
// complemented and the F1R2 counts become the F2R1 counts.
void toRepresentative(SiteStats& site);

// Integer bins over [minimum, maximum).  The bin index is 32 bits wide; the
// algo limits the number of bins (maxDepthBins) so that the histograms and
// the fit stay small.
struct DepthBins {
    int32_t minimum = 1;
    int32_t maximum = 201;
    int32_t binCount = 200;
    std::vector<int32_t> boundaries; // first value of each bin
    std::vector<int32_t> binIndex;   // bin of each value from 0 to the last boundary

    // Linear bins from minimum, maximum and binCount.
    void build();
    // 0 below the minimum, the last bin at or above the last boundary.
    int32_t binOf(int32_t value) const;
};

// The largest max_depth the algo accepts (one bin per depth).
constexpr int32_t maxDepthBins = 32767;

struct DepthHistogram {
    std::vector<int64_t> counts;
    int64_t total = 0;
    const DepthBins* bins = nullptr;

    void add(int32_t depth, int64_t n);
    // Adds another histogram bin by bin.
    void merge(const DepthHistogram& other);
};

struct HistogramSet {
    std::vector<std::string> keys; // the column order of the written table
    const DepthBins* bins = nullptr;
    std::map<std::string, DepthHistogram> histograms;

    void init(const std::vector<std::string>& keyList, const DepthBins* depthBins);
    // The table: "depth" and one column per key, one line per bin.  Returns
    // false when a write failed.
    bool write(FILE* out) const;
};

// Writes a histogram file (the metrics header with the sample, then the
// table).  Throws InvalidArgument when the file cannot be opened and
// RuntimeError when writing or closing it fails.
void writeHistogramFile(const HistogramSet& set, const std::string& path, const std::string& sample,
                        const std::string& who);

// Reads an alt table into lists per representative context (each of the 32
// present, possibly empty).  Throws InvalidArgument when it cannot be opened.
std::map<std::string, std::vector<SiteStats>> readAltTable(const std::string& who, const std::string& path);

// Moves the reverse-complement keys' counts onto the representatives; the key
// lists become the representatives'.
void foldRefHistograms(HistogramSet& ref);
void foldAltHistograms(HistogramSet& alt);

} // namespace orientation
