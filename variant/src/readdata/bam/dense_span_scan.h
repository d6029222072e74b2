// Read-dense stretches of an indexed BAM input.
//
// A locus with hundreds of thousands of reads stacked on it lies inside one
// 16 KiB window of the .bai linear index, so an index query for any position
// in it starts reading at the window's first record.  The scan finds the
// windows whose data (by the linear index) exceeds a byte limit, reads them
// once (blocks decompressed on the pool, records walked in order) and adds
// to the input's index where the records of each start position begin
// (BAMIndex::addStartOffsets), so that a reader can start at any position in
// them without reading what lies before.  It also returns how many record
// bytes start at each position, for cutting such a stretch into pieces of
// similar work.  Everything depends on the file only, never on the thread
// count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class BAMHandle;
struct thread_coop;

struct DenseStretch {
    int32_t tid = -1;  // reference index of the input
    uint32_t from = 0; // first position of the stretch
    uint32_t to = 0;   // end of the stretch (exclusive)
    // By increasing position: the compressed bytes of the records starting
    // there (their record bytes scaled by the stretch's compression).
    std::vector<std::pair<uint32_t, uint64_t>> bytes;
};

// How the data of one input spreads over its references.
struct ReadDensity {
    // Per reference of the input: (window start, compressed bytes) of its
    // 16 KiB windows with records, by the linear index; the windows of
    // dense stretches are left out.
    std::vector<std::vector<std::pair<uint32_t, uint64_t>>> windows;
    std::vector<DenseStretch> stretches;
};

// Scans the windows of `input` (a BAM reader with its .bai loaded; other
// inputs give nothing) holding more than `denseBytes` compressed bytes and
// adds their record offsets to its index.  Adjacent dense windows form one
// stretch.  A stretch whose records turn out not to be sorted, or that
// cannot be read, is left out (and its reading fails later where it always
// did).  `pool` may be null.
ReadDensity scanReadDensity(BAMHandle* input, int64_t denseBytes, thread_coop* pool);
// The same reading at most `aheadBlocks` BGZF blocks ahead of the record
// walk (at least one pool task's worth); the plain form reads 64 ahead.
ReadDensity scanReadDensity(BAMHandle* input, int64_t denseBytes, thread_coop* pool, size_t aheadBlocks);
