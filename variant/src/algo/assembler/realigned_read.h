// A read cut down to the part a caller scored (its clip), optionally
// realigned to a haplotype at a new position with a new cigar; written with
// its read group as an RG tag.  Name, bases and qualities are borrowed from
// the clip's read, which must outlive this one.
#pragma once

#include <vector>

#include "readdata/read.h"

class Cigar;
struct ReadClip;

class RealignedRead : public Read {
public:
    // The clip's read cut to the clip: soft clips that the clip reaches
    // into become aligned, operations outside the clip are dropped, hard
    // clips never appear.  With convertEdgeInsertions an insertion at
    // either end becomes a soft clip.
    RealignedRead(ReadClip clip, bool convertEdgeInsertions);
    // The clip's bases aligned at position with cigar (leading deletions
    // move the start), realigned to candidate hapIndex; the clip is
    // rewritten to describe the new read, which the caller then makes it
    // refer to.
    RealignedRead(ReadClip& clip, int position, const Cigar& cigar, int hapIndex, bool convertEdgeInsertions);
    RealignedRead(const RealignedRead&) = delete;
    RealignedRead& operator=(const RealignedRead&) = delete;
    ~RealignedRead() override;

    // The record with the read group's ID as RG:Z.
    void toBam(bam1_t* out) const override;

    int32_t hapIndex = -1;

private:
    void copyFrom(const Read& r);
    void convertEdges();
    void cutToClip(const Read& r, int32_t soff, int32_t eoff);
    // Appends an operation, adding to the last one when its code matches.
    void append(int op, uint32_t length);

    std::vector<uint32_t> ownCigar;
};
