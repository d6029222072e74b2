// The primer-trimming read transforms over the TrimPrimer engine, the record
// edits they use, and the template entry points that trim all records of a
// template and bring their mate fields back in line.
//
// TrimPrimerReadTransform is a read filter ("--read_filter
// TrimPrimerReadTransform,amplicon_table=panel.bed,clip=soft"): a read is
// matched to an amplicon, tagged with its row id, and its primer bases are
// masked (low_bq, the default), soft-clipped or hard-clipped; unmatched reads
// are dropped unless discard_unmatched=0.  TrimPrimerRawReadTransform does
// the same in place on raw records (soft clipping by default) and unmaps
// unmatched reads instead of dropping them.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/read_filter.h"

class TrimPrimer;
struct Amplicon;

class TrimPrimerReadTransform : public ReadFilter {
public:
    explicit TrimPrimerReadTransform(const char* label);
    ~TrimPrimerReadTransform() override;

    Read* filter(Read* read) override;
    bool configure(const char* params) override;
    bool init(const ReadHeader& header, FAHandle* reference, thread_coop* pool) override;
    ReadFilter* clone(FAHandle* reference) override;
    bool finish() override;
    static void usage(const char* name);

    TrimPrimer* engine;
};

class TrimPrimerRawReadTransform : public RawReadFilter {
public:
    explicit TrimPrimerRawReadTransform(const char* name);
    ~TrimPrimerRawReadTransform() override;

    bam1_t* filter(bam1_t* record, int input) override;
    bool configure(const char* params) override;
    // The reference for the amplicon table's primer bases.
    bool init(FAHandle* reference);
    RawReadFilter* clone() override;
    // The end-of-run statistics report (false: the metrics file failed).
    bool finish();

    TrimPrimer* engine;
};

// Keeps the query bases [qs, qe) aligned; mode 1 soft-clips the rest, mode 2
// hard-clips it (bases, qualities, BI, BD and OQ alike), mode 0 changes
// nothing.  NM is removed.  A record left without aligned bases is unmapped
// (false unless mode 1).  qe < qs throws RuntimeError (an internal error).
bool bam1_trim(bam1_t* b, int qs, int qe, int mode);
// Unmaps in place: mapq 0, proper-pair cleared, unmapped set, no cigar;
// contig, position, bases, qualities and tags stay.
void bam1_unmap(bam1_t* b);

// ---- Template entry points ------------------------------------------------
// A handle is a cell holding the raw transform.  Create one, clone one per
// further worker, trim templates (all records of one template: both mates
// with their secondary and supplementary alignments), delete the clones,
// then call finishTrimPrimerAndFixmate on the first handle for the report,
// and delete its filter.
typedef RawReadFilter* TrimPrimerAndFixmate;

// Fills *handle with a transform named "TrimPrimerAndFixmate"; throws
// RuntimeError when the options or the reference set-up fail (the transform
// then stays in the cell, the caller's to delete).
void createTrimPrimerAndFixmate(TrimPrimerAndFixmate* handle, FAHandle* reference, const char* options);
// A new cell (owned by the caller, as its filter) for one more worker.
TrimPrimerAndFixmate* cloneTrimPrimerAndFixmate(TrimPrimerAndFixmate* handle);
// Trims the n records and fixes their mate fields; dropped[i] gets 1 for a
// record the transform dropped, else 0.  The number of kept records.
int runTrimPrimerAndFixmate(TrimPrimerAndFixmate* handle, bam1_t** records, int n, int* dropped);
// The statistics report of the first handle; false when the metrics file
// cannot be written.
bool finishTrimPrimerAndFixmate(TrimPrimerAndFixmate* handle);
