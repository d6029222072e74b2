// Writing CRAM records: records are queued into the file's current
// container as copies (cram_queue_record), and a cut container is later
// converted and encoded as a whole (cram_encode_container), which may run
// on a pool thread.  The value statistics of each data series choose its
// codec.
//
// Conventions of the file layer: 0 (or more) on success, -1 or null on
// failure with the reason in the file's error bits; nothing throws.
#pragma once
#include <cstdint>

#include "readdata/cram/cram_io.h"

struct bam1_t;

// Queues a copy of b into the file's current container (made when there is
// none); 0, or -1 when memory runs out or a container cut here cannot be
// written.
int cram_queue_record(cram_file* f, bam1_t* b);
// The same for a record the caller has already passed through
// cram_record_refusal.
int cram_queue_checked_record(cram_file* f, bam1_t* b);

// Fetches the reference stretch of the run of records starting at record
// `first` when the container holds none, or always with renew (the held
// stretch is released first); 0 or -1.
int cram_prepare_container(cram_file* f, cram_container_rec* c, int first, int renew);

// Converts and encodes every slice of c and builds its compression header,
// landmarks, length and block count; 0 or -1.
int cram_encode_container(cram_file* f, cram_container_rec* c);

// The slice header block of s (content type MAPPED_SLICE), or null.
cram_block_rec* cram_encode_slice_header(cram_file* f, cram_slice_rec* s);

// Value statistics: one more occurrence of v, and one taken back.  The
// encoding id the statistics choose (EXTERNAL, HUFFMAN or BETA); it also
// sets st->nvals.
void cram_stats_del(cram_stats* st, int32_t v);
int cram_stats_encoding(cram_file* f, cram_stats* st);

// Why b cannot be written as a CRAM record (a read name or CIGAR the format
// cannot hold), or null when it can.
const char* cram_record_refusal(const bam1_t* b);

// Prints the counts of st to standard error (diagnostics).
void cram_stats_print(const cram_stats* st);
