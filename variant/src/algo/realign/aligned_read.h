// A read of a realignment target together with the alignment the consensus
// search proposes for it.  The wrapped read is never changed: the new start,
// cigar and mapping quality live here until toBam() builds the rewritten
// record (with OC, OP and a recomputed NM) for the mate fixer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

class Read;
struct bam1_t;

class AlignedRead {
public:
    // softStart / softEnd: the read's soft-clipped bases at each end
    // (Read::getSoftClips).
    AlignedRead(Read* read, int softStart, int softEnd);
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;
    virtual ~AlignedRead();

    // newCigar = the read's cigar without the clip operations at both ends.
    void setUnclippedCigar();
    // newCigar = cigar of the unclipped bases, with the read's clips put
    // back when it has soft clips.
    void setCigar(const std::vector<uint32_t>& cigar);
    // Whether the new alignment replaces the old one: it must differ from
    // the read's cigar, account for every base of the read, and start at
    // most maxMove bases from the read's start.  Frees a record built before.
    bool finalizeUpdate(int maxMove);
    // Edit distance of the new alignment against ref (its first base at
    // refStart, 0-based); leading and trailing deletions are not counted.
    void computeNM(const char* ref, int refLength, int refStart);
    // The rewritten record, built once; with release the caller owns it.
    bam1_t* toBam(bool release);

    // Number of read bases without the soft clips.
    int unclippedLength() const;
    // The alignment start the new cigar applies to.
    int alignStart() const;

    Read* read;
    int32_t softStart;
    int32_t softEnd;
    bam1_t* realignedRecord = nullptr;
    int32_t nm = 0;
    int32_t newStart = -1;
    std::vector<uint32_t> newCigar;
    int32_t realignedMappingQual;
    int32_t mismatchScore = 0;
    int32_t alignedScore = 0;
};

// "*" for an empty cigar, else "%d%c" per operation.
void printCigar(FILE* out, int count, const uint32_t* cigar);
// The debug line of a wrapper (newline included).
void printAlignedRead(FILE* out, const AlignedRead& r);
// The record of a read as a borrowed pointer when the read keeps one (a
// BAMRead), else null.
const bam1_t* readRecord(const Read* read);
