// The merged read header: one header for all inputs of a run.
//
// ReadHeader merges the SAM headers of all inputs: the union of their
// contigs with a translation table per input, the read groups and samples,
// the @SQ attributes, and the @PG, @CO and other lines, checked for
// consistency.  Construction lists every problem of every input on standard
// error and then throws one RuntimeError ("Invalid input BAM files").  Built
// once on the main thread; afterwards read concurrently without locks (only
// the start-up contig checks renumber the contigs).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/interval/interval.h"

struct bam1_t;
class BAMHandle;
class ReadHeader;
class RawReadFilter;

typedef std::map<std::string, std::string> HeaderAttributes;

// One read group of the merged header.  The text pointers point into
// `attributes` (re-bound on copy) or at header-owned sample names.
struct ReadGroup {
    const char* id = nullptr;
    HeaderAttributes attributes;
    const char* sample = nullptr;
    const char* platform = nullptr;
    const char* center = nullptr;
    const char* library = nullptr;
    const char* platformUnit = nullptr;
    int32_t index = 0;
    int32_t sampleIdx = -1;
    ReadHeader* header = nullptr;

    ReadGroup() = default;
    ReadGroup(const ReadGroup& o) { *this = o; }
    ReadGroup& operator=(const ReadGroup& o);
    // Points id, platform, center, library and platformUnit into attributes.
    void bindAttributes();
};
typedef ReadGroup ReadGroupInfo;

// The SM names of the read groups, each once, in header order, quoted and
// joined by ", " ("none" without any): what a message about a sample that
// is not there offers instead.
std::string sampleNamesOf(const std::vector<ReadGroup>& groups);

// The hook through which the replace_rg option changes header lines.
class ReadHeaderModifier {
public:
    virtual ~ReadHeaderModifier() = default;
    // Nonzero when it changed the map.
    virtual int modify(const char* tag, HeaderAttributes& attributes, int input) = 0;
    // The record transform the read cache applies, or null.
    virtual RawReadFilter* makeTransform() { return nullptr; }
};

class ReadHeader {
public:
    // strict != 0: one read group table for all inputs, a read group ID must
    // carry the same attributes everywhere, every input needs an @RG line.
    // strict == 0: read groups per input; a reappearing ID with other
    // attributes is renamed ID-dup-N.  Readers without a header are asked to
    // read it.  Throws RuntimeError.
    ReadHeader(const std::vector<BAMHandle*>& readers, const std::vector<ReadHeaderModifier*>* modifiers, int strict);
    ReadHeader(const ReadHeader&) = delete;
    ReadHeader& operator=(const ReadHeader&) = delete;
    ~ReadHeader() = default;

    // "@" tag, then the ID entry first, then every other entry in key order,
    // each as "\t" key ":" value.
    static std::string formatHeaderLine(const char* tag, const HeaderAttributes& attributes);

    // The read group of a record of input `input` (by its RG tag); throws
    // RuntimeError when the record has none or the header lacks it.  *pos
    // receives its position in readGroups.
    const ReadGroup* findReadGroup(const bam1_t* b, int input, int* pos = nullptr) const;

    // Reorders the merged contigs into one order consistent with every
    // input: 0, or -1 (header unchanged) when the inputs contradict.
    int orderContigs();

    // Renumbers contigIndex and contigToInput after contigs was reordered.
    void renumberContigs();

    std::vector<BAMHandle*> inputs;
    // Per input, indexed by merged contig index: the input's target id or -1.
    std::vector<std::vector<int32_t>> contigToInput;
    // Per input, indexed by its target id: the merged name (key of contigIndex).
    std::vector<std::vector<const char*>> inputContigNames;
    std::map<std::string, int32_t> contigIndex;
    std::vector<Contig> contigs;
    std::map<std::string, std::string> sequenceChecksums;
    std::map<std::string, std::pair<std::string, HeaderAttributes>> sequences;
    // Transparent comparison: looked up per record without building a string.
    std::map<std::string, int32_t, std::less<>> readGroupIndex;
    std::vector<ReadGroup> readGroups;
    std::vector<std::string> readGroupLines;
    std::vector<std::string> programLines;
    std::vector<std::string> commentLines;
    std::vector<std::string> otherLines;
    std::vector<std::pair<std::string, int32_t>> programSources;
    std::map<std::string, int32_t> sampleIndex;
    std::vector<const char*> samples;
    std::vector<std::map<std::string, std::string>> readGroupRenames;

    const char* inputPath(int input) const;

private:
    void merge(const std::vector<ReadHeaderModifier*>* modifiers, int strict);
};
