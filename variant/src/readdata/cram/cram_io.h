// The CRAM file layer: the open-file record, blocks and their compression,
// the variable-length integers, containers, the file definition, the SAM
// header container, the end-of-file container, slices as stored, and opening,
// options and closing.
//
// Conventions: plain records and functions; results 0 or more on success,
// -1 or null on failure, with the reason kept in the file's error bits
// (CRAM_ERR_*).  Nothing here throws or ends the process.  Every count, size
// and offset read from a file is checked against what remains (or against
// cram_max_block_size) before it is used or allocated.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "readdata/cram/cram_stream.h"

struct sam_header_model;
struct bam1_header_t;

// Error bits of cram_file::err.
enum : uint32_t {
    CRAM_ERR_COMPRESS = 1,
    CRAM_ERR_HEADER = 2,
    CRAM_ERR_IO = 4,
    CRAM_ERR_USAGE = 8,
    CRAM_ERR_MEMORY = 16,
    CRAM_ERR_REFERENCE = 32,
    CRAM_ERR_OTHER = 64,
};

// Block compression methods.  RANS1 and GZIP_RLE are only used while
// choosing a method; they are stored as RANS0 and GZIP.
enum cram_method : int32_t {
    RAW = 0,
    GZIP = 1,
    BZIP2 = 2,
    LZMA = 3,
    RANS0 = 4,
    RANS1 = 10,
    GZIP_RLE = 11,
};
constexpr uint32_t CRAM_METHOD_MASK_ALL =
    (1u << GZIP) | (1u << BZIP2) | (1u << LZMA) | (1u << RANS0) | (1u << RANS1) | (1u << GZIP_RLE);

enum cram_content_type : int32_t {
    FILE_HEADER = 0,
    COMPRESSION_HEADER = 1,
    MAPPED_SLICE = 2,
    UNMAPPED_SLICE = 3,
    EXTERNAL = 4,
    CORE = 5,
};

const char* cram_method_name(int method);
const char* cram_content_type_name(int content_type);

// Number of data series that carry a method trial record.
constexpr int CRAM_TRIAL_SERIES = 47;
// Value statistics a container being written keeps, by data series: 11 to
// 38, and 39 (tag ids) and 44 (tag counts) of 1.x files.
constexpr int CRAM_STATS_SERIES = 45;
// Working EXTERNAL blocks a slice keeps (content ids 0, 1, 11, 12, 13, 14).
constexpr int CRAM_SLICE_WORK_BLOCKS = 6;
// Working block slots of the buffer sizing statistics.
constexpr int CRAM_SIZING_SLOTS = 14;

// Largest block (stored or raw), text or landmark table the reader accepts;
// larger values in a file are taken as damage.  Lowered by the fuzz target.
extern int64_t cram_max_block_size;

struct cram_block_rec {
    int32_t method;
    int32_t orig_method;
    int32_t content_type;
    int32_t content_id;
    int32_t comp_size;
    int32_t uncomp_size;
    uint32_t crc32;
    int32_t idx; // read offset
    unsigned char* data;
    size_t alloc; // capacity
    size_t byte;  // cursor
    int32_t bit;  // bit position, 7 when fresh
};

struct cram_method_trial {
    int32_t trials;     // trial blocks still to run in this cycle
    int32_t next_trial; // countdown to the next cycle
    int32_t sz[6];      // accumulated sizes: GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA
    int32_t method;     // chosen method
    int32_t strat;      // zlib strategy with a chosen GZIP
    int32_t loss[6];
    uint32_t revised_method;
    double extra[6]; // excess ratios
};

struct cram_file_definition {
    char magic[4];
    uint8_t major_version;
    uint8_t minor_version;
    char file_id[20];
};

// The slice header fields as stored (everything the file layer needs to
// find a slice's blocks).
struct cram_slice_header {
    int32_t content_type; // MAPPED_SLICE or UNMAPPED_SLICE
    int32_t ref_seq_id;
    int32_t ref_seq_start;
    int32_t ref_seq_span;
    int32_t num_records;
    int64_t record_counter;
    int32_t num_blocks;
    int32_t num_content_ids;
    int32_t* block_content_ids;
    int32_t ref_base_id; // embedded reference block, -1 when none
    unsigned char md5[16];
    unsigned char* tags; // optional tag bytes of 3.x slice headers
    int32_t tags_size;
};

struct cram_comp_header; // the compression header (its own code)
struct cram_stats;       // value statistics of the encoder
struct cram_record_rec;  // decoded records

struct cram_slice_rec {
    cram_slice_header* hdr;
    cram_block_rec* hdr_block;
    cram_block_rec** block; // data blocks in file order (hdr->num_blocks)
    int32_t num_blocks;
    cram_block_rec** block_by_id;            // 1024 entries, or null (content ids out of range)
    cram_block_rec* work[CRAM_SIZING_SLOTS]; // the first CRAM_SLICE_WORK_BLOCKS made when read
    cram_record_rec* crecs;
    int32_t max_rec;
    int64_t last_apos;
    int64_t hdr_stored_size;
    int64_t data_stored_size;
    // Record-detail arrays of the decoder and encoder, with their used counts
    // (the buffer sizing statistics read them).
    uint32_t* cigar;
    int64_t cigar_alloc, ncigar;
    void* features; // 16-byte entries
    int64_t afeatures, nfeatures;
    // Reference window of the decoder: ref points at the base at ref_start
    // (1-based); bases ref_start..ref_end of reference ref_id.  ref_free: the
    // window came from the reference cache and is given back after use.
    char* ref;
    int32_t ref_start, ref_end, ref_id;
    int32_t ref_free;
};

struct cram_container_rec {
    int32_t length;
    int32_t ref_seq_id;
    int32_t ref_seq_start;
    int32_t ref_seq_span;
    int64_t record_counter;
    int64_t num_bases;
    int32_t num_records;
    int32_t num_blocks;
    int32_t num_landmarks;
    int32_t* landmark;
    int64_t position; // file offset of the first byte
    int32_t offset;   // header size in bytes
    cram_comp_header* comp_hdr;
    cram_block_rec* comp_hdr_block;
    int64_t comp_hdr_stored_size;
    int32_t max_slice;
    cram_slice_rec** slices;
    int32_t curr_slice;
    cram_slice_rec* slice;
    int32_t curr_rec;
    int32_t max_rec;    // records per slice (writing)
    int32_t max_c_rec;  // record capacity (writing)
    int32_t curr_c_rec; // records in the container (writing)
    int32_t curr_ref;
    int32_t sorted;
    int32_t multi_seq;
    cram_stats** stats;        // CRAM_STATS_SERIES, by data series (encoder)
    cram_method_trial* trials; // CRAM_TRIAL_SERIES records (writing)
    void* tags_used;           // the encoder's working state: record copies,
                               // tag set and dictionary, reference stretch
    uint32_t crc32;
};

// Reference table of a file: one entry per @SQ line of its header.
struct cram_ref_entry {
    char* name;
    int64_t length;
};
struct cram_ref_table {
    void* handle; // the reference cache handle, when installed
    int32_t nref;
    cram_ref_entry* ref;
    int32_t whole_id;  // whole-reference buffer (borrowed from the
    int64_t whole_len; // reference cache, which keeps loaded
    char* whole_seq;   // contigs until it is destroyed)
};

// Operations that live above the file layer (compression-header model,
// encoder, reference checksums, .crai positioning).  Until installed, the
// operations that need them fail with CRAM_ERR_USAGE.
struct cram_layer_hooks {
    cram_comp_header* (*comp_header_create)() = nullptr;
    void (*stats_free)(cram_stats*) = nullptr;
    void (*tags_used_free)(void*) = nullptr;
    int (*prepare_container)(struct cram_file*, cram_container_rec*, int, int) = nullptr;
    int (*encode_container)(struct cram_file*, cram_container_rec*) = nullptr;
    int (*fill_m5)(struct cram_file*, sam_header_model*) = nullptr;
    int (*index_seek)(struct cram_file*, int refid, int start, int end) = nullptr;
    void (*ref_handle_free)(void*) = nullptr;
    void (*ctr_info_free)(void*) = nullptr;
    void (*index_free)(struct cram_file*) = nullptr;
};
cram_layer_hooks& cram_hooks();

// Read statistics counters (cram_file_count).
enum cram_stat_counter {
    CRAM_STAT_READS = 0,
    CRAM_STAT_SKIPPED,
    CRAM_STAT_DROPPED,
    CRAM_STAT_CONTAINERS,
    CRAM_STAT_SLICES,
    CRAM_STAT_REWIND_SLICES,
};

struct cram_file {
    IOHandle* fp;
    char mode;
    int32_t version;
    cram_file_definition* file_def;
    sam_header_model* header;
    char* prefix;
    int64_t record_counter;
    uint32_t err;
    int32_t sys_err;
    cram_container_rec* ctr;
    cram_container_rec* last_ctr;
    cram_ref_table* refs;
    int32_t ref_id;
    void* ctr_info;
    int32_t level;
    cram_method_trial* trials; // CRAM_TRIAL_SERIES records, writing only
    int32_t decode_md;
    int32_t verbose;
    int32_t seqs_per_slice;
    int32_t slices_per_container;
    int32_t embed_ref;
    int32_t no_ref;
    int32_t ignore_md5;
    int32_t use_bzip2;
    int32_t use_rans;
    int32_t use_lzma;
    int32_t required_fields;
    struct {
        int32_t refid, start, end;
    } range;
    uint32_t cram_flag_swap[4096]; // CRAM flags -> BAM flags
    uint32_t bam_flag_swap[4096];  // BAM flags -> CRAM flags
    uint8_t L1[256];               // reference base codes
    uint8_t L2[256];               // read base codes
    uint8_t cram_sub_matrix[32][32];
    void* index;
    int32_t index_sz;
    int64_t first_container; // bytes read by the file definition (and 1.x header)
    int64_t data_start;      // reading: offset of the first container after the SAM header
    int32_t eof;
    int32_t multi_seq;
    int32_t last_container_eof;
    int32_t eos;
    int32_t ignore_crc32;
    // Buffer sizing statistics.
    int64_t size_records;
    int64_t size_cigar;
    int64_t size_features;
    int64_t size_blocks[CRAM_SIZING_SLOTS];
    double size_headroom;
    // Writing: records of the last single-reference run of a slice (the
    // automatic multi-reference mode looks at it).
    int32_t last_run_len;
    // Read statistics and their aggregate target.
    int64_t stats[6];
    int64_t* stats_target;
    char* path;
    // What went wrong, in words, where the error bits alone would not say
    // (a reference that does not match the file, for one); or null.
    char* err_detail;
};

// ---- variable-length integers ----
int cram_itf8_store(unsigned char* buf, int32_t val);
int cram_ltf8_store(unsigned char* buf, int64_t val);
// Decoding from memory, never past end: bytes consumed, or -1 when the
// buffer ends inside the number.
int cram_itf8_get(const unsigned char* buf, const unsigned char* end, int32_t* val);
int cram_ltf8_get(const unsigned char* buf, const unsigned char* end, int64_t* val);
// Decoding a buffer known to hold the whole number (up to 9 bytes).
int cram_ltf8_load(const unsigned char* buf, int64_t* val);
// From the stream: bytes consumed, or -1 at the end of the stream.
int cram_itf8_read(cram_file* fd, int32_t* val);
int cram_itf8_read_crc(cram_file* fd, int32_t* val, uint32_t* crc);
int cram_ltf8_read(cram_file* fd, int64_t* val);
int cram_ltf8_read_crc(cram_file* fd, int64_t* val, uint32_t* crc);
int cram_itf8_write(cram_file* fd, int32_t val);
int cram_int32_read(cram_file* fd, int32_t* val);
int cram_int32_write(cram_file* fd, int32_t val);

// ---- blocks ----
cram_block_rec* cram_block_create(int content_type, int content_id);
void cram_block_destroy(cram_block_rec* b);
// Grows the buffer for n more bytes at the cursor; 0 or -1.
int cram_block_grow(cram_block_rec* b, size_t n);
int cram_block_append(cram_block_rec* b, const void* data, size_t n);
int cram_block_append_itf8(cram_block_rec* b, int32_t val);
int cram_block_append_int32(cram_block_rec* b, int32_t val);
// Value and 4, or -1 when fewer than 4 bytes remain before uncomp_size.
int cram_block_get_int32(cram_block_rec* b, int32_t* val);
// Sets uncomp_size (and comp_size of a RAW block) to the cursor.
void cram_block_update_size(cram_block_rec* b);
// Bytes the block takes in the file (header, data and 3.x CRC32).
int64_t cram_block_size(const cram_file* fd, const cram_block_rec* b);

cram_block_rec* cram_block_read(cram_file* fd);
int cram_write_block(cram_file* fd, cram_block_rec* b);
int cram_uncompress_block(cram_block_rec* b);
int cram_block_compress(cram_file* fd, cram_block_rec* b, cram_method_trial* trial, uint32_t method_mask, int level);
void cram_method_trial_init(cram_method_trial* t);
cram_method_trial* cram_method_trial_create();

// gzip (deflate with a gzip wrapper); malloc'ed result or null.
unsigned char* cram_deflate_buffer(const unsigned char* data, size_t size, size_t* out_size, int level, int strategy);
// Inflates gzip or zlib data; stops after max_out bytes (then *truncated).
unsigned char* cram_inflate_buffer(const unsigned char* data, size_t size, size_t* out_size,
                                   size_t max_out = (size_t)-1);

// ---- file definition, containers, slices, SAM header container ----
cram_file_definition* cram_file_definition_read(cram_file* fd);
int cram_file_definition_write(cram_file* fd, const cram_file_definition* def);

cram_container_rec* cram_container_create(int records_per_slice, int slices_per_container);
void cram_container_destroy(cram_container_rec* c);
int cram_container_write_header(cram_file* fd, cram_container_rec* c);
cram_container_rec* cram_container_read_header(cram_file* fd);
int cram_container_write(cram_file* fd, cram_container_rec* c);
int cram_container_flush(cram_file* fd, cram_container_rec* c);
int cram_container_write_body(cram_file* fd, cram_container_rec* c);
int cram_container_write_assembled(cram_file* fd, cram_container_rec* c, IOHandle* src);
// Writes the end-of-file container of the file's version.
int cram_write_eof_container(cram_file* fd);

cram_slice_rec* cram_slice_create(int content_type, int records);
void cram_slice_destroy(cram_slice_rec* s);
void cram_slice_release_data(cram_slice_rec* s);
cram_slice_rec* cram_slice_read(cram_file* fd);
// Decodes a slice header block (decompressing it first); null on damage.
cram_slice_header* cram_decode_slice_header(cram_file* fd, cram_block_rec* b);
void cram_free_slice_header(cram_slice_header* h);
// The block of a slice carrying an EXTERNAL content id, or null.
cram_block_rec* cram_slice_external_block(cram_slice_rec* s, int content_id);

sam_header_model* cram_sam_header_read(cram_file* fd);
int cram_sam_header_write(cram_file* fd, sam_header_model* hdr);

// ---- opening, options, closing ----
enum cram_option {
    CRAM_OPT_DECODE_MD = 0,
    CRAM_OPT_PREFIX = 1,
    CRAM_OPT_VERBOSITY = 2,
    CRAM_OPT_SEQS_PER_SLICE = 3,
    CRAM_OPT_SLICES_PER_CONTAINER = 4,
    CRAM_OPT_RANGE = 5,
    CRAM_OPT_VERSION = 6,
    CRAM_OPT_EMBED_REF = 7,
    CRAM_OPT_IGNORE_MD5 = 8,
    CRAM_OPT_MULTI_SEQ_PER_SLICE = 10,
    CRAM_OPT_NO_REF = 11,
    CRAM_OPT_USE_BZIP2 = 12,
    CRAM_OPT_SHARED_REF = 13,
    CRAM_OPT_USE_LZMA = 16,
    CRAM_OPT_USE_RANS = 17,
    CRAM_OPT_REQUIRED_FIELDS = 18,
    CRAM_OPT_IGNORE_CRC32 = 101,
    CRAM_OPT_COMPRESSION_LEVEL = 102,
};

cram_file* cram_file_open(const char* path, const char* mode);
cram_file* cram_file_open_stream(IOHandle* fp, const char* path, const char* mode);
// Values: int for the flags, const char* for prefix and version, three ints
// (reference id, start, end) for the range, cram_ref_table* for code 13.
int cram_file_set_option(cram_file* fd, int code, ...);
int cram_file_set_voption(cram_file* fd, int code, va_list args);
int cram_file_flush(cram_file* fd);
int cram_file_close(cram_file* fd);
int cram_file_eof(cram_file* fd);
// Sets the file's error detail (replacing one set before).
void cram_file_set_detail(cram_file* fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Why the last cram_file_open or cram_file_open_stream of this thread failed,
// when the file told more than errno does (a version not read, for one), or
// null.
const char* cram_file_open_detail();
void cram_file_set_open_detail(const char* text);
void cram_file_count(cram_file* fd, int counter, int64_t amount);
void cram_slice_note_sizes(cram_file* fd, cram_slice_rec* s);
void cram_slice_presize(cram_file* fd, cram_slice_rec* s);
// Replaces the file's reference table by one built from the header's @SQ
// lines; 0 or -1.
int cram_refs_from_header(cram_file* fd, sam_header_model* hdr);
void cram_ref_table_free(cram_ref_table* r);

bam1_header_t* cram_header_to_bam(sam_header_model* hdr);
sam_header_model* cram_header_from_bam(const bam1_header_t* h);
