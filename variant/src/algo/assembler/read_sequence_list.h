// The sequences a k-mer assembler threads into its graphs: the reference
// haplotype of the region, given-allele sequences, and the usable stretches
// of the reads (split at 'N' and at bases of low quality).
#pragma once

#include <cstdint>
#include <vector>

class Read;

namespace GRAPH {

// One sequence to thread; coordinates are relative to `bases`.
struct ReadSequence {
    const char* name = nullptr;  // "ref", "activeAllele" or the read's name (borrowed)
    const char* bases = nullptr; // borrowed
    int start = 0;               // first usable position
    int stop = 0;                // one past the last usable position
    int count = 1;               // added to every edge the sequence walks
    bool isRef = false;
};

class ReadSequenceList {
public:
    // The sample of the reference and given-allele sequences.  Samples are
    // told apart by the identity of their name strings, so this one pointer
    // must be used for them.
    static const char* const kUnnamedSample; // "XXX_UNNAMED_XXX"
    // The sample of reads without a read group or sample name.
    static const char* const kNoSample;

    ReadSequenceList(int minLength, char minBaseQuality) : minLength(minLength), minBaseQuality(minBaseQuality) {}

    // Appends one entry as given (the statistics stay as they are).
    void add(const char* name, const char* sample, const char* bases, int start, int stop, int count, bool isRef);
    // Appends the stretches of the read's query range [from, to) that hold
    // no 'N' and no quality below minBaseQuality and are at least minLength
    // long; quals are indexed like the read's bases.
    void addRead(const Read& read, int from, int to, const char* quals);

    struct Entry {
        const char* sample; // borrowed; compared by identity
        ReadSequence sequence;
    };

    int minLength;
    char minBaseQuality; // compared as a signed 8-bit value
    int maxLength = 0;   // longest stretch addRead added
    int64_t totalLength = 0;
    int count = 0; // stretches addRead added
    std::vector<Entry> sequences;
};

} // namespace GRAPH

// Where k-mers occur: a sequence and the position of the k-mer's first base
// in that sequence's coordinates.
struct KmerThreadingInfo {
    struct Occurrence {
        const GRAPH::ReadSequence* readSequence;
        int offset;
    };
    int kmerSize = 0;
    std::vector<Occurrence> occurrences;
};
