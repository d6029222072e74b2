// Cutting RNA reads at their splice junctions (N operations of the cigar).
//
// Every piece is a complete record: it keeps the source read's name, flag,
// reference, mapping quality, mate fields, insert size and aux data; only its
// position, cigar, bases and qualities are its own.  The parts of the source
// that a piece does not hold become hard clips whose lengths are reference
// distances, chosen so that for every piece position minus its leading H and
// S lengths equals the source's position minus its leading soft clip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class Read;
class BAMRead;
class OverhangFixer;

// One piece of work of the splitting algo, copied by value through its
// queues.  Coordinates are reference positions including the soft clips.
struct SplitPiece {
    Read* read = nullptr;
    int32_t softStart = 0; // position minus the leading soft clip
    int32_t softEnd = 0;   // end plus the trailing soft clip
    int32_t clipStart = 0; // first position to keep
    int32_t clipEnd = 0;   // end of the range to keep (exclusive)
    int32_t owned = 0;     // 1: the piece owns read and deletes it
    int32_t readLength = 0;

    void set(Read* r, int lo, int hi, bool own);
    bool whole() const;
    // The read cut to [clipStart, clipEnd) as a new record; read itself when
    // the piece is whole or the range is empty; null without a read.
    Read* clippedRead() const;
    // Replaces read by clippedRead() (deleting an owned old read).
    void applyClip();
};

// A splice junction: the reference span [start, end) of one N operation.
struct Junction {
    int32_t start;
    int32_t end;
    bool operator<(const Junction& o) const { return start != o.start ? start < o.start : end < o.end; }
    bool operator==(const Junction& o) const { return start == o.start && end == o.end; }
};

// Leading and trailing soft-clip lengths of a cigar (hard clips passed
// over); the trailing one is 0 for a cigar of clips only.
int32_t leadingSoftClip(const uint32_t* cigar, int n);
int32_t trailingSoftClip(const uint32_t* cigar, int n);

// Merges the D and N operations next to a leading or trailing H into that H;
// returns the length merged into the leading one.
int normalizeEndHardClips(std::vector<uint32_t>& cigar);

// The pieces of read that meet the open window (winStart, winEnd), handed to
// fixer (with the junctions) or, without one, appended to out.  A read
// without N gives one piece that is the read itself (not owned).  Returns
// the number of pieces in out.
size_t splitAtJunctions(Read* read, std::deque<SplitPiece>& out, int winStart, int winEnd, OverhangFixer* fixer);
// A new read of cigar operations [first, last) of read.
BAMRead* makePiece(const Read& read, int first, int last);
// A new read at pos with the given cigar and the query bases [queryStart,
// queryStart + queryLength) of read; every other field copied.
BAMRead* makePieceRead(const Read& read, int pos, const uint32_t* cigar, int nCigar, int queryStart, int queryLength);
// Whether a cigar aligns at least one base to the reference (M, = or X): a
// piece cut down to clips, skips or insertions alone is no valid record.
bool alignsBases(const Read& read);
