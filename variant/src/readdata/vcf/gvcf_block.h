// gVCF reference blocks.
//
// A GQBlock gathers a run of reference-confident positions whose GQ lies in
// one band.  A closed block becomes one "<NON_REF>" record
// (makeGQBlockRecord).  A block that may still continue in a neighbouring
// piece or file is stored by the gVCF writer as one "#FGQB" line, a private
// text line of its intermediate files:
//
//   #FGQB <len> <minGQ> <maxGQ> <contig> <start+1> <refRuns> <DPruns> <GQruns> <minPL>
//
// (tab separated; refRuns: byte plus repeat count - 1 when longer than one;
// DP/GQ runs: "v" or "vxN" joined by '+'; minPL comma separated).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IOHandle;
class VCFRecord;

struct GQBlock {
    int32_t minGQ = -1; // band lower bound (inclusive), -1 when empty
    int32_t maxGQ = -1; // band upper bound (exclusive), -1 when empty
    int32_t start = 0;  // 0-based first position
    int32_t end = 0;    // 0-based position after the last one
    std::vector<int32_t> minPL;
    std::vector<int32_t> GQs;
    std::vector<int32_t> DPs;
    std::vector<char> refBases;

    bool empty() const { return start >= end; }
    int32_t length() const { return end - start; }
    // Empty at position at: start = end = at, bounds -1, lists cleared.
    void clear(int32_t at);
    // Empty at the old end.
    void clear() { clear(end); }
    void swap(GQBlock& o);

    // Appends the block's "#FGQB" line; true when out reports no error.
    bool write(IOHandle* out, const char* contig) const;
    // Reads one "#FGQB" line at in's position into the block and the contig
    // name into name (n bytes).  When no such line stands there, in is left
    // where it was, the block is emptied, name is "" and the result is true.
    // False on a malformed line (in then stands where reading stopped).
    bool read(IOHandle* in, char* name, int n);
};

// Fills rec with the record of a closed, non-empty block: REF = the first
// reference base (pointing into block.refBases: the block must outlive the
// record's writing), ALT <NON_REF>, INFO END, FORMAT GT:DP:GQ:MIN_DP:PL of
// sample.
void makeGQBlockRecord(VCFRecord& rec, const GQBlock& block, const char* contig, const std::string& sample);
