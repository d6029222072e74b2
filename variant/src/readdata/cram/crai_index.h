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

// Seeks the file's stream (clearing its end-of-stream flag); a forward
// relative seek that the stream refuses reads and discards the bytes
// instead.  0, or -1 (a short read sets the I/O error bit).
int cram_file_seek(cram_file* fd, int64_t offset, int whence);

// What a region walk needs of a container it has met: kept per file by the
// container's position, so that passing over it again costs one seek.
struct cram_container_info {
    int64_t position;
    int32_t refid; // -1 unplaced, -2 several references
    int32_t start;
    int32_t end;   // start + span - 1
    int32_t total; // header size + length
    int32_t length;
};
cram_container_info cram_container_info_from(const cram_container_rec* c);
// Inserts or replaces; beyond 262143 entries the lower half of the cached
// position span is dropped first.
void cram_container_info_put(cram_file* fd, const cram_container_info& info);
const cram_container_info* cram_container_info_get(cram_file* fd, int64_t position);

// The container at byte *pos when it overlaps the file's range, reading only
// its header (the compression header follows at the stream position), or
// null: *status -1 when it lies before the range (*pos and the stream move
// past it), 1 when it lies after the range (the stream stays at its first
// byte), 0 on failure or at the end of the data.  The file's last container
// is taken back when it sits at *pos (its headers already decoded; the
// stream stands at its first slice).
cram_container_rec* cram_next_container_in_range(cram_file* fd, int64_t* pos, int* status);
// The next container to decode from the stream position, passing over the
// containers before the range; null with *status 0 when the range is over,
// 1 on failure or at the end of the data.
cram_container_rec* cram_container_next(cram_file* fd, int* status);
// The range becomes (refid, pos, to the end of the reference); when the
// current slice covers pos (1-based) its records are read again from the
// first: 1, else 0.
int cram_reuse_current_slice(cram_file* fd, int refid, int pos);
// Keeps c as the file's last container (the one kept before is released).
void cram_file_keep_container(cram_file* fd, cram_container_rec* c);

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

// The header of the container at byte pos, read with the reading position
// and state kept: 1 (out filled), 0 when the data ends at pos, -1 when no
// container header can be read there.
struct cram_container_peek {
    int64_t position;
    int64_t end; // first byte after the container
    int32_t records;
    int32_t slices;
    int32_t eof; // the end-of-file container
};
int cram_peek_container(cram_file* fd, int64_t pos, cram_container_peek* out);
