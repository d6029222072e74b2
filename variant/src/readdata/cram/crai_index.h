// The .crai index of a CRAM file (one gzip text line per slice:
// reference id, 1-based start, span, container offset, slice offset, slice
// size) in its in-memory form, a per-reference containment tree of slice
// entries; its query, which turns the slices overlapping a region into
// chunks of CRAM virtual offsets (container offset x 65536 + slice ordinal);
// the builder that indexes an existing file; and positioning of an open file
// at a container and slice.
//
// Conventions of the file layer: 0 (or more) on success, -1 or null on
// failure with the reason in the file's error bits; nothing throws.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "readdata/cram/cram_io.h"

struct CraiEntry {
    int32_t nslice; // nested entries
    int32_t nalloc;
    CraiEntry* e;
    int32_t refid;
    int32_t start;   // 1-based
    int32_t end;     // 1-based, inclusive
    int32_t slice;   // slice offset (landmark)
    int32_t len;     // slice size
    int64_t offset;  // container offset
    int32_t ordinal; // slice number inside its container
};

// slot r + 1 is the root of reference r; slot 0 holds the unplaced slices.
typedef std::vector<std::pair<uint64_t, uint64_t>> CraiChunks;

// Loads path + ".crai" into an empty table (a table already present is
// kept); 0, or -1 when the file cannot be read or is malformed.
int cram_index_load(CraiEntry*& table, int32_t& count, const char* path);
void cram_index_free(CraiEntry*& table, int32_t& count);
// The top-level entry of refid from which a region starting at the 1-based
// pos is scanned, or null.
CraiEntry* cram_index_query(CraiEntry* table, int32_t count, int refid, int pos);
// The merged chunks of [beg, end) (0-based, end exclusive) of tid (-1: the
// unplaced reads, one chunk to the end of the file); their number.
int craiChunks(CraiEntry* table, int32_t count, int tid, int64_t beg, int64_t end, CraiEntry* from, CraiChunks& chunks);
// Attaches a table (not owned) to a file for its range seeks.
void cram_index_attach(cram_file* fd, CraiEntry* table, int32_t count);
// Positions the file at the first container of the range's start through
// the attached table; 0 or -1.
int cram_index_seek(cram_file* fd, int refid, int start, int end);
// Writes the .crai of the file open for reading to the file `index`;
// 0 success, 1 when a compression header block cannot be read, -1 on failure
// (error bits set).  A slice that cannot be decoded fails the build.
int cram_index_build(cram_file* fd, const char* index);

// The .crai fields of slice j of a container being written (encoded, not
// yet written): reference id, 1-based start and span, slice offset and slice
// size.  A slice of one reference gives them from its slice header (result
// 0).  An unplaced or multi-reference slice gives one run of consecutive
// records with the same reference id from *cursor on, and moves *cursor
// past it: 1 when records remain after the run, else 0.  -1 when j is not a
// slice of c or no record is left.
int cram_index_slice_entry(cram_container_rec* c, int j, int32_t* refid, int32_t* start, int32_t* span,
                           int32_t* sliceOffset, int32_t* sliceSize, int32_t* cursor);

// Positions the file at the container at byte `pos` and its slice `slice`
// (a slice index from 0, or with flags bit 0 a slice offset) and decodes
// that slice; 0 (also at the end of the data), or -1.
int cram_seek_to_slice(cram_file* fd, int64_t pos, int slice, int flags);
// When the current slice has no record left, moves to the next slice of its
// container through the slice positioning (so that the finished slice is
// kept for a seek back to it); 0, or -1 on failure.
int cram_next_slice(cram_file* fd);
// Slices started in the current container and whether the current slice
// still holds records to read: for tell.
int64_t cram_tell_voffset(cram_file* fd);
// Steps the current slice's record cursor back by one (the record just read
// is read again); 0, or -1 when there is none.
int cram_unread_record(cram_file* fd);
// Whether a container with records starts at byte pos, holds slice `slice`
// (an index, or with byOffset a landmark value) and belongs to reference
// refid (or several; -3: any); 0 or -1.  The reading position and state are
// kept.
int cram_probe_slice(cram_file* fd, int64_t pos, int slice, int byOffset, int refid);
