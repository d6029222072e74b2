// Incremental building of .bai indexes.
//
// BAMIndexHelper turns records presented in file order, each with the
// virtual offset at which it starts, into the bins, chunks, pseudo-bins and
// linear index of a BAMIndex.  It comes in three forms:
//  - whole-file: works directly on the arrays of a target BAMIndex (the
//    writer of a final output, BAMIndex::build);
//  - part: owns the arrays of one reference (a part file written by one
//    worker); its offsets count from the part's first byte;
//  - temporary: owns a copy of one reference of another builder (merge).
// Part builders are merged into a whole-file builder with their offsets
// shifted by the part's place in the merged file (merge_one), so a final
// index is assembled without reading the written data again.
//
// A builder is used by one thread at a time.  The environment variable
// disable_bam_max_bin (read once at start-up) leaves out the pseudo-bin
// 37450; bam_index_dump prints every added record to standard error.
#pragma once

#include <cstdint>

#include "readdata/bam/bam_index.h"

// Abstract base of the index builders (BAM and CRAM).
class BAMIndexBaseHelper {
public:
    BAMIndexBaseHelper() = default;
    BAMIndexBaseHelper(const BAMIndexBaseHelper&) = delete;
    BAMIndexBaseHelper& operator=(const BAMIndexBaseHelper&) = delete;
    virtual ~BAMIndexBaseHelper() = default;

    // Adds the reference tid of `part` (or, for a negative tid, its count of
    // records without a reference) with every offset increased by shift.
    // raw_linear: the part's linear index still holds all-ones holes.
    // Throws RuntimeError when the part does not follow in sorted order.
    virtual void merge_one(BAMIndexBaseHelper* part, int32_t tid, uint64_t shift, int32_t raw_linear) = 0;
    // merge_one of every reference of `other` that has bins, then its records
    // without a reference.
    virtual void merge(BAMIndexBaseHelper* other, uint64_t shift) = 0;
    // Completes the index (nothing for BAM).
    virtual void finalize() = 0;
};

class BAMIndexHelper : public BAMIndexBaseHelper {
public:
    static constexpr uint64_t kUnset = ~uint64_t(0);
    static constexpr int32_t kMaxBin = 37449;

    // Whole-file form over the arrays of `index` (borrowed).  start is the
    // virtual offset of the first record.  With countNoCoor the builder
    // starts from the index's no_coor and stores its count back there when
    // destroyed (writers); without, it counts from 0 and stores nothing
    // (BAMIndex::build counts by itself).
    BAMIndexHelper(BAMIndex* index, uint64_t start, bool countNoCoor = true);
    // Part form: one reference (tid_base), owned arrays, offsets from 0;
    // linear_base is the position of linear window 0 (a multiple of 16384).
    BAMIndexHelper(int32_t tid_base, int32_t linear_base);
    // Temporary form: owning copies of one reference's map and vector.
    BAMIndexHelper(int32_t tid, const BAMBinMap& bins, const BAMLinearIndex& linear, int32_t prev_pos);
    ~BAMIndexHelper() override;

    void merge_one(BAMIndexBaseHelper* part, int32_t tid, uint64_t shift, int32_t raw_linear) override;
    void merge(BAMIndexBaseHelper* other, uint64_t shift) override;
    void finalize() override {}

    // Closes the open chunk and pseudo-bin at `end` (a virtual offset; all
    // ones with keep_raw 0 skips that); unless keep_raw, joins chunks that
    // meet inside one compressed block and fills the holes of the linear
    // index.
    virtual void finish(uint64_t end, int32_t keep_raw);
    // Adds one record [beg, end) of reference tid starting at virtual offset
    // voff.  0 added; -1 a record without a reference that changed the bin;
    // -2 beyond the positions a .bai can address (reported on standard
    // error, nothing else changes).  Throws RuntimeError on unsorted input.
    virtual int bi_add(int32_t tid, uint32_t beg, uint32_t end, uint16_t flag, uint64_t voff, const char* name);

    // The bin of [beg, end) by the standard binning, reduced to 16 bits.
    static int32_t binOf(uint32_t beg, uint32_t end);
    // Whether the pseudo-bin is left out (environment disable_bam_max_bin,
    // read at start-up); tests may switch it.
    static bool maxBinDisabled();
    static void setMaxBinDisabled(bool disabled);

    int32_t tid_base = 0;
    int32_t n_ref = 0;
    int32_t prev_bin = -1;
    int32_t chunk_bin = -1;
    int32_t first_bin = -1;
    int32_t prev_pos = -1;
    int32_t prev_tid = -1;
    int32_t chunk_tid = -1;
    uint64_t chunk_start = 0;
    uint64_t prev_offset = 0;
    uint64_t n_mapped = 0;
    uint64_t n_unmapped = 0;
    uint64_t ref_beg = 0;
    uint64_t ref_end = 0;
    uint64_t n_no_coor = 0;
    uint64_t no_coor_offset = kUnset;
    int32_t linear_base = 0;
    uint64_t* n_no_coor_out = nullptr;
    BAMBinMap* imap = nullptr;
    BAMLinearIndex* lmap = nullptr;
    int32_t owns_maps = 0;

private:
    void initStart(uint64_t start);
    // Array slot of reference tid; throws when the builder does not cover it.
    int32_t slot(int32_t tid, const char* name) const;
};

// Adds a writer's per-part index data to `target`, every offset increased by
// shift: the part's builder through merge_one, else its queued entries
// through bi_add.  Nothing for null data.  Throws RuntimeError.
void mergeIndexData(BAMIndexHelper* target, BAMIndexData* data, int64_t shift);
