// The M5 tags of a CRAM output's @SQ lines: the MD5 of each reference
// sequence as 32 lower-case hexadecimal digits, computed from the reference
// through the reference cache before the SAM header is written.  Lines that
// carry M5 already are left as they are.
//
// The references are cut into up to 16 chunks of roughly equal total
// length; each chunk is checksummed on its own thread through its own clone
// of the file's reference handle, and the tags are then set one reference at
// a time in reference order by the calling thread.
//
// Conventions of the file layer: 0 on success, -1 on failure; nothing throws.
#pragma once

#include <cstdint>

struct cram_file;
struct sam_header_model;

// Number of chunk slots (and checksum threads).
constexpr int CRAM_CHECKSUM_CHUNKS = 16;
// Bases fetched and given back at a time.
constexpr int64_t CRAM_CHECKSUM_STEP = 4194304;

// The cut of n references into chunk slots: [first, end) per slot and
// whether the slot reads through a clone of the reference handle.  The
// references after the sixteenth closed chunk (when that many close) are
// in no slot: the final pass checksums them.
struct sq_checksum_bounds {
    int32_t first, end;
    bool clone;
};
void sq_checksum_plan(const int64_t* lengths, int32_t n, sq_checksum_bounds out[CRAM_CHECKSUM_CHUNKS]);

struct sq_checksum_job;
struct sq_checksum_chunk;

// Every @SQ line of hdr gets its M5 tag; 0, or -1 when a reference is not
// in the file's reference table, its @SQ line is gone, its bases cannot be
// fetched, or a tag cannot be set.
int fill_sq_checksums(cram_file* fd, sam_header_model* hdr);
// Completes the @SQ line of one job (computing the checksum now when no
// chunk did); 0 or -1.
int fill_sq_checksum(cram_file* fd, sam_header_model* hdr, sq_checksum_job* job);
// Computes the checksums of a chunk's jobs (runs on a checksum thread).
void checksum_chunk_task(sq_checksum_chunk* chunk);
