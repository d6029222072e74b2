// Read clips: the part of a read the callers score inside a region, with
// the mate links and quality caps of overlapping mates; and utilities that
// move mate pairs out of a list of reads.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/read.h"

struct ReadClip {
    const Read* read = nullptr;
    int32_t soff = 0;  // first query offset
    int32_t eoff = 0;  // query offset after the clip
    uint32_t sloc = 0; // first reference position
    uint32_t eloc = 0; // reference position after the clip
    ReadClip* mate = nullptr;
    int32_t ovlOff = 0; // start of the mate overlap, from soff
    int32_t ovlLen = 0; // query bases in the mate overlap
    uint32_t readPos = 0;
    uint32_t readEnd = 0;
    uint8_t matchCap = 20;
    uint8_t mismatchCap = 0;
    uint8_t indelCap = 255; // above 221: no cap

    // sloc, forward before reverse, name, flag, mapq, mtid, mpos, isize.
    bool operator<(const ReadClip& o) const;

    // Qualities of [soff, eoff): a pointer into the read without a mate,
    // else capped copies written into buf (room for eoff - soff bytes).
    const char* getQuals(char* buf) const;
    // The (capped) quality of query offset i of the read.
    uint8_t getQual(int i) const;
    // BI / BD text of the clip ('N' filled when the read has none), capped
    // in the overlap when indelCap <= 221.
    const char* getInsQuals(char* buf) const;
    const char* getDelQuals(char* buf) const;
};

// flags: 1 keep soft clips out, 2 trim adapter read-through of pairs, 4 no
// shift of reads whose good bases all lie in the leading soft clip.
bool makeReadClip(const Read* read, Locus a, Locus b, uint8_t minQual, ReadClip& out, int flags);
void makeReadClips(Locus a, Locus b, uint8_t minQual, const std::list<Read*>& reads, std::vector<ReadClip>& clips,
                   int flags);
void makeReadClipsWithIndex(Locus a, Locus b, const std::list<Read*>& reads, std::vector<ReadClip>& clips,
                            std::vector<int>& mateIndex);
void linkMateClips(std::vector<ReadClip>& clips, uint8_t matchCap, int mismatchCap, int indelCap);
void selectReadClips(std::vector<ReadClip>& clips, const std::list<Read*>& reads, std::vector<ReadClip>& mateClips,
                     uint8_t matchCap, uint8_t mismatchCap, uint8_t indelCap);

// The window of a read in a pileup step: [from, to) cut to the read and,
// for a short fragment of an inward-facing pair, to the part both mates read
// (no adaptor bases).
void readWindow(const Read& r, Locus from, Locus to, Locus& begin, Locus& end);

// Each moves mate pairs from one list to the end of the other, mates
// adjacent, the earlier one first; unpaired reads stay.
void extractMatePairs(std::list<Read*>& from, std::list<Read*>& to, int excludeMask);
// extractOverlappingPairs: primary mates whose records overlap.
void extractOverlappingPairs(std::list<Read*>& from, std::list<Read*>& to);
void extractOverlappingMates(std::list<Read*>& from, std::list<Read*>& to);
