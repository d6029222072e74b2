// The read cache: merges the reads of all inputs into one position-ordered
// window of Read objects for the contig being traversed.
//
// The driver builds one cache over all input readers (which also builds the
// merged read header); every worker clones it and moves its clone along the
// genome with advance(), while engines take the reads they need with fetch().
// Records pass the raw filters (read-group rewriting first), get their read
// group, become BAMReads with contig indexes of the merged header and pass
// the global read filters before they enter the window.  Unplaced reads are
// read in batches by fetchNoCoor().
//
// Reads handed out stay owned by the cache and remain valid until it purges
// them (their end at or before the window start, when the window moves on or
// a fetch walks past them), clears them (contig change, backward move,
// unplaced pass) or is destroyed.  Purging on every move keeps the cache to
// the window whether or not anything fetches from it.  A clone is used by
// one thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "readdata/bam/bam_handle.h"
#include "readdata/interval/interval.h"

class Read;
class ReadFilter;
class RawReadFilter;
class ReadHeader;
class ReadHeaderModifier;
class FAHandle;
class ReadArena;
struct thread_coop;

class ReadCache {
public:
    // The driver's cache over `inputs` (owned by the caller); `modifiers`
    // are taken over and the vector is left empty.  Builds the merged header
    // (throws RuntimeError when the inputs' headers cannot be merged).
    ReadCache(const std::vector<BAMHandle*>& inputs, std::vector<ReadHeaderModifier*>& modifiers);
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;
    virtual ~ReadCache();

    // A worker's copy: its own input readers (set to `reference` when not
    // null), cloned filters, the shared header, an empty window.
    virtual ReadCache* clone(FAHandle* reference);

    // Deletes the current global filters and takes the given ones over.
    void setFilters(std::vector<ReadFilter*>& filters);
    // Lets pool tasks prepare the memory of a window that keeps growing.
    void setPool(thread_coop* pool);
    // Whether the reads keep room for their decoded bases (the default).
    // Users that never ask a read for its bases turn it off: a pile of
    // reads then costs a read length less per read; bases() still works,
    // decoding into a block of its own.  Clones inherit the setting.
    void setBasesRoom(bool on) { basesRoom = on; }

    // Selects a contig (the same one keeps the window); null, with an empty
    // cache and no contig selected, for a name the header lacks.
    const Contig* setContig(const char* name);
    // Moves the window to [beg, end), reading what is missing; the reads
    // that end at or before beg are deleted.
    void advance(Locus beg, Locus end);
    // Streaming, for users that take each read once, in the step where it
    // starts: streamBegin moves the window to [beg, end) as advance() does
    // but reads nothing yet; each streamNext that returns true has read at
    // most `limit` more records into the window, to be fetched as usual;
    // streamDone then deletes what that batch handed out.  Reads come out in
    // the order and with the window advance() gives.  A read that a filter
    // moved past the records still to come is held back to the batch where
    // it belongs, and one moved past the window stays for the next window.
    //
    // firstStart is the lowest start of a read the users take in this
    // window.  When no filter can move a read's start (keepsStarts), the
    // records that start before it and after the previous window are not
    // read at all, and an input whose index knows where the records starting
    // there begin is read from that record on.
    void streamBegin(Locus beg, Locus end, Locus firstStart = 0);
    // True when no filter of the cache can change where a read starts (it
    // has neither read filters nor raw filters).
    bool keepsStarts() const { return filters.empty() && rawFilters.empty(); }
    bool streamNext(int64_t limit);
    void streamDone();
    // Appends the cached reads overlapping [beg, end) not excluded by the
    // mask (class << 16 | flag) to out; returns out's size, or 0 (out
    // untouched) when the range lies outside the window.
    int fetch(Locus beg, Locus end, int excludeMask, std::list<Read*>& out);
    // The same into a vector (no node per read: for engines that index the
    // reads of large windows).
    int fetch(Locus beg, Locus end, int excludeMask, std::vector<Read*>& out);
    // Appends every cached read not excluded by the mask; returns out's size.
    int fetchAll(int excludeMask, std::list<Read*>& out);
    // Replaces the cache by the next n unplaced reads of all inputs; the
    // number taken, 0 when they are exhausted.
    int fetchNoCoor(int n);
    // Records of all inputs according to their indexes.
    int64_t countReads();
    // The starts [from, to) of the records this cache counts in filter
    // statistics (ReadFilter::countsRead); a worker sets it to the starts
    // its piece owns.  Unplaced records are always counted.
    //
    // With setKeysOutside the same range says which reads are built in full:
    // those that start before it become KeyReads, and so do those that start
    // past it when no filter can move a start (keepsStarts); when a later
    // range owns such a read, the window is read again from the first of
    // them.
    void setCountRange(Locus from, Locus to);
    // Whether the reads that start outside the count range are kept as
    // KeyReads (off by default).  Runs whose users take such reads only as
    // neighbours of the reads they decide (positions, flags, names, cigars,
    // qualities) turn it on: a pile of reads that a piece boundary cuts then
    // costs the neighbouring piece much less.  Clones inherit the setting.
    void setKeysOutside(bool on) { keysOutside = on; }

    // Tuning read once at start-up from MIN_SKIP_DIST (8192) and
    // MIN_FILL_SIZE (0).
    static uint32_t minSkipDist;
    static uint32_t minFillSize;

    int32_t contigIndex = -1;
    uint32_t windowBegin = 0;
    uint32_t windowEnd = 0;
    // The window's reads in position order (a deque: no node per read).
    std::deque<Read*> reads;
    std::vector<std::shared_ptr<BAMHandle::FetchState>> states;
    std::vector<BAMHandle*> ownInputs;
    ReadHeader* header = nullptr;
    bool isClone = false;
    std::vector<ReadFilter*> filters;
    std::vector<RawReadFilter*> rawFilters;
    std::vector<ReadHeaderModifier*> modifiers;
    int64_t readsMade = 0;
    bool basesRoom = true;
    bool keysOutside = false;
    Locus countFrom = 0;
    Locus countTo = UINT32_MAX;

private:
    // The streamed window: its inputs, where its fill started, whether a
    // batch is still to come, and the reads held back for a later batch.
    std::vector<char> streamActive;
    Locus streamStart = 0;
    bool streamPending = false;
    std::deque<Read*> held;
    // Where the reads of the window are built (one thread uses a cache).
    std::unique_ptr<ReadArena> arena;

    ReadCache();
    const std::vector<BAMHandle*>& inputs() const;
    void buildStates();
    void clear();
    // Deletes the reads that end at or before windowBegin.
    void purge();
    void fill(Locus start, Locus end, Locus prevEnd);
    // Positions the inputs on [start, end) after prevEnd; the inputs that
    // hold the contig are marked in `active`.
    void seekInputs(Locus start, Locus end, Locus prevEnd, std::vector<char>& active);
    // Takes records from the positioned states in merge order; `limit` < 0:
    // all of them.  Returns the number of records taken.
    int64_t drain(int64_t limit, bool placed, Locus fillStart, const std::vector<char>& active);
    // Lowest start of a KeyRead made past the count range (UINT64_MAX: none).
    uint64_t keyAheadFrom = UINT64_MAX;
    void makeRead(bam1_t* record, int input);
    bool outsideOwned(int64_t start) const;
    // Contig indexes of the merged header (a selected contig only).
    void placeRead(Read& read, const bam1_t* b, int input);
    void insertRead(Read* read, bool key);
    template <class Out>
    int fetchInto(Locus beg, Locus end, int excludeMask, Out& out);
};
