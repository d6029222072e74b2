// Slab storage for the reads of one read cache.
//
// A window of reads is filled in position order and, apart from the odd long
// read, emptied in the same order, so its reads are carved one after another
// from large slabs (a huge page each, where the kernel grants it) instead of
// coming from malloc one at a time: a pile of reads costs a few hundred
// mappings rather than a page fault and an arena extension every few reads.
// A slab counts the blocks that live in it and goes back to the arena (kept
// for reuse, or unmapped) when its last block is released.
//
// With a pool, a window that keeps growing past kAheadAfter slabs has its
// next slabs mapped and their pages faulted in by pool tasks, ahead of the
// thread that fills it.
//
// An arena and its blocks belong to one thread: allocate and release are not
// synchronised.  Blocks may outlive the arena; their slabs are unmapped when
// the last of them is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct thread_coop;

class ReadArena {
public:
    // Bytes of one slab (also its alignment).
    static constexpr size_t kSlabSize = size_t(2) << 20;
    // Larger blocks are not carved from slabs: allocate returns null.
    static constexpr size_t kMaxBlock = kSlabSize / 8;
    // Empty slabs kept for reuse.
    static constexpr size_t kSpareSlabs = 8;
    // Slabs one pool task prepares, and at most prepared or in preparation;
    // only once this many slabs are mapped (a window far larger than usual:
    // an ordinary window never has memory prepared for it).
    static constexpr size_t kAheadBatch = 4;
    static constexpr size_t kAheadSlabs = 16;
    static constexpr size_t kAheadAfter = 16;

    ReadArena() = default;
    ReadArena(const ReadArena&) = delete;
    ReadArena& operator=(const ReadArena&) = delete;
    ~ReadArena();

    // Prepares slabs ahead on the pool (null: never).
    void setPool(thread_coop* p) { pool = p; }
    // A block of n bytes, 16-byte aligned, or null when n exceeds kMaxBlock
    // (the caller then uses the heap).  Throws std::bad_alloc when no slab
    // can be mapped.
    void* allocate(size_t n);
    // Releases a block of any arena.
    static void release(void* block);

    // Slabs mapped now for blocks, and at most at once (for tests and
    // statistics; slabs prepared ahead count once taken).
    size_t slabsMapped() const { return mapped; }
    size_t peakSlabs() const { return peak; }

    struct Slab;

private:
    struct Ahead;
    Slab* current = nullptr;
    Slab* retired = nullptr; // slabs still in use that are no longer current
    std::vector<Slab*> spare;
    size_t mapped = 0;
    size_t peak = 0;
    thread_coop* pool = nullptr;
    std::shared_ptr<Ahead> ahead; // shared with the pool tasks

    Slab* newSlab();
    // Queues pool tasks until kAheadSlabs are prepared or in preparation.
    void prepareAhead();
    // The current slab is full: it joins the retired ones, or is reused at
    // once when nothing lives in it.
    void retireCurrent();
    // A retired slab whose last block went: kept as spare or unmapped.
    void recycle(Slab* s);
    static void unmap(Slab* s);
};
