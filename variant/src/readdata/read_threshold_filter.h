// Read filters on one number of a read: mapping quality and sequence length
// within a range, and the alignment left after soft clipping; and the
// transform that hard-clips palindromic read-through clips.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/read_filter.h"

class MapQualFilter : public ReadFilter {
public:
    explicit MapQualFilter(const char* label) : ReadFilter(label) {}
    Read* filter(Read* read) override;
    // min_map_qual, max_map_qual: integers in [0, 255].
    bool configure(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void usage(const char* name);

    uint32_t minMapQual = 0;
    uint32_t maxMapQual = 255;
};

class ReadLengthFilter : public ReadFilter {
public:
    explicit ReadLengthFilter(const char* label) : ReadFilter(label) {}
    Read* filter(Read* read) override;
    // min_read_len, max_read_len: unsigned 32-bit integers.
    bool configure(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void usage(const char* name);

    uint32_t minReadLen = 0;
    uint32_t maxReadLen = 4294967295u;
};

// Drops reads whose aligned part (sequence minus the soft clips at both
// ends) is shorter than min_align_len and that are soft-clipped at both ends
// (count_both_ends=true) or at either end (false).
class OverclippingFilter : public ReadFilter {
public:
    explicit OverclippingFilter(const char* label) : ReadFilter(label) {}
    Read* filter(Read* read) override;
    bool configure(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void usage(const char* name);

    int32_t minAlignLen = 30;
    bool countBothEnds = true;
};

// For a properly paired read whose soft clip (or insertion) at the mate's end
// of the fragment reads, backwards and complemented, like the reference just
// inside that end (adapter read-through of a short fragment), returns a copy
// with that clip made a hard clip.
class ClipPalindromeReadTransform : public ReadFilter {
public:
    explicit ClipPalindromeReadTransform(const char* label) : ReadFilter(label) {}
    Read* filter(Read* read) override;
    bool configure(const char* params) override;
    // Needs the reference.
    bool init(const ReadHeader& header, FAHandle* reference, thread_coop* pool) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void usage(const char* name);

    double minMatchFraction = 0.9;
    int32_t minPalindromeSize = 5;

private:
    // The reference bases of [s, e) on a contig, or null.
    const char* referenceBases(const char* contig, int64_t s, int64_t e);

    FAHandle* reference = nullptr;
    // One window of reference bases of this instance.
    const char* cacheContig = nullptr;
    uint32_t cacheContigLength = 0;
    uint32_t cacheStart = 0;
    uint32_t cacheEnd = 0;
    std::vector<char> cacheBases;
};
