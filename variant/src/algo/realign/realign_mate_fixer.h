// The last stage of the Realigner: every read of a piece passes through one
// RealignMateFixer, which buffers the reads in coordinate order, pairs each
// read with its mate when both come within maxInsertSize of each other,
// rewrites their mate position, insert size and MC/MQ tags from the mates'
// final alignments (placing an unmapped mate at its partner's position), and
// writes the reads that lie in the piece to the engine's part file.  Reads of
// the widened window outside the piece only lend their mate information.
//
// No read of the piece is ever lost here: a read that would have to be
// written behind output already written fails the run instead.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

struct AlgoContext;
class ReadWriter;
struct bam1_t;

struct MateFixRead {
    // record is borrowed unless owned.
    MateFixRead(bam1_t* record, bool owned, bool modified);
    ~MateFixRead();
    MateFixRead(const MateFixRead&) = delete;
    MateFixRead& operator=(const MateFixRead&) = delete;

    bool isModified() const { return state & 1; }
    bool ownsRecord() const { return state & 2; }
    bool noMateMapq() const { return fix & 1; }
    bool mateFixed() const { return fix & 2; }
    const char* name() const;

    bam1_t* record;
    int32_t pos;
    // The read's position in the input (before realignment moved it).
    int32_t inputPos;
    int32_t matePos;
    int32_t insertSize;
    uint16_t bin;
    uint8_t mateMapq = 0;
    uint8_t fix = 0; // 1 noMateMapq, 2 mateFixed
    std::string mateCigar;
    uint8_t state = 0; // 1 isModified, 2 ownsRecord, 4 in the output buffer
};

// Output order of the buffer: contig (unsigned), position, strand, name,
// flag, mapping quality, mate contig (unsigned), mate position, insert size,
// bin, then cigar, bases and qualities.
struct MateFixReadLess {
    bool operator()(const MateFixRead* a, const MateFixRead* b) const;
};

// The text of a record (or, given an entry, with the entry's fields) as
// the trace lines print it, without newline.
void printBamRecord(FILE* out, const bam1_t* record);
void printMateFixRead(FILE* out, const MateFixRead* e);

class RealignMateFixer {
public:
    RealignMateFixer(const AlgoContext* ctx, ReadWriter* writer, int maxInsertSize, int maxMove, int maxBuffered);
    virtual ~RealignMateFixer();
    RealignMateFixer(const RealignMateFixer&) = delete;
    RealignMateFixer& operator=(const RealignMateFixer&) = delete;

    // Frees everything held; the next piece's window starts at windowStart.
    void reset(int windowStart);
    // Takes e over.
    void addRead(MateFixRead* e, bool canFlush);
    // Writes everything buffered (at the end of a piece).
    void flushAtShardEnd();
    void writeOut(MateFixRead* x);
    void fixMate(MateFixRead* a, MateFixRead* b);

    const AlgoContext* context;
    int32_t lastForcedFlushPos = -1;
    int32_t maxInsertSize;
    int32_t maxMove;
    int32_t maxBuffered;
    FILE* debugFile = nullptr;
    std::multiset<MateFixRead*, MateFixReadLess> bamOutputBuff;
    // Reads waiting for their mates, by name; a name may be shared by
    // several pairs (an input that reuses read names).
    std::unordered_multimap<std::string, MateFixRead*> forMateMatching;
    std::unordered_set<MateFixRead*> flushedAwaitingMate;
    uint32_t lastMateFixLoc = 0;
    int32_t addCount = 0;
    ReadWriter* writer;
    // Reads written since reset, and the position of the last one.
    int64_t written = 0;
    int64_t lastWrittenPos = -1;

private:
    // Unbuffered mode (maxInsertSize 0): reads in arrival order, held only
    // long enough for a read moved left by realignment to sort in.
    void addUnbuffered(MateFixRead* e);
    // Writes and empties both buffers; the position of the last entry, or -1.
    int32_t writeBuffered();
    bool isPairCandidate(const bam1_t* rec) const;
    // Whether rec's mate lies within maxInsertSize: by its insert size, or
    // by the mate's position when the insert size is 0 (not available).
    bool mateWithinLimit(const bam1_t* rec) const;
    // The waiting entry of x's name that fits best as x's mate (mateFit),
    // or end().
    std::unordered_multimap<std::string, MateFixRead*>::iterator findMate(const MateFixRead* x);
    void dropUnmodifiedMates();
    void freeEntry(MateFixRead* e);
    void emit(MateFixRead* x);

    struct PosLess {
        bool operator()(const MateFixRead* a, const MateFixRead* b) const { return a->pos < b->pos; }
    };
    std::multiset<MateFixRead*, PosLess> arrivalBuff;
    bam1_t* scratch = nullptr;
};
