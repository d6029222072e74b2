// Reading CRAM records: compression headers, slice headers, whole-slice
// decoding with read features rebuilt against the reference, and the walk
// that hands out records one by one as bam1_t.
//
// Conventions of the file layer: 0 (or more) on success, -1 or null on
// failure with the reason in the file's error bits; nothing throws.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_io.h"

struct bam1_t;
struct sam_header_model;

// Data series numbers: the index of a series' coder in the compression
// header (and the content id of its external block when writing).
enum cram_data_series : int {
    DS_RN = 11,
    DS_QS = 12,
    DS_IN = 13,
    DS_SC = 14,
    DS_BF = 15,
    DS_CF = 16,
    DS_AP = 17,
    DS_RG = 18,
    DS_MQ = 19,
    DS_NS = 20,
    DS_MF = 21,
    DS_TS = 22,
    DS_NP = 23,
    DS_NF = 24,
    DS_RL = 25,
    DS_FN = 26,
    DS_FC = 27,
    DS_FP = 28,
    DS_DL = 29,
    DS_BA = 30,
    DS_BS = 31,
    DS_TL = 32,
    DS_RI = 33,
    DS_RS = 34,
    DS_PD = 35,
    DS_HC = 36,
    DS_BB = 37,
    DS_QQ = 38,
    DS_TN = 39,
    DS_TC = 44,
    DS_END = 48,
};

// Working byte blocks of a slice (indexes into cram_slice_rec::work).
enum : int {
    CRAM_WORK_SEQ = 0,
    CRAM_WORK_AUX = 1,
    CRAM_WORK_NAME = 2,
    CRAM_WORK_QUAL = 3,
};

// CRAM record flags ("CF").
enum : int32_t {
    CRAM_FLAG_PRESERVE_QUAL = 1,
    CRAM_FLAG_DETACHED = 2,
    CRAM_FLAG_MATE_DOWNSTREAM = 4,
    CRAM_FLAG_NO_SEQ = 8,
};
// Mate flags ("MF").
enum : int32_t {
    CRAM_M_REVERSE = 1,
    CRAM_M_UNMAP = 2,
};

struct cram_map_entry {
    int32_t key; // series: c1 << 8 | c2; tags: c1 << 16 | c2 << 8 | type
    int32_t encoding;
    int32_t offset; // of the parameters in the header block's data
    int32_t size;
    cram_coder* codec; // tags only
    cram_map_entry* next;
};

struct cram_tag_dict {
    unsigned char* data; // the dictionary bytes, NUL-terminated entries
    int32_t size;
    int32_t nentries;
    unsigned char** entries;
    int32_t* lengths; // bytes of each entry (3 per tag)
};

struct cram_comp_header {
    // CRAM 1.x only.
    int32_t ref_seq_id, ref_seq_start, ref_seq_span, num_records, num_landmarks;
    int32_t* landmark;
    // Preservation map.
    int32_t mi_flag, ui_flag, pi_flag;
    int32_t read_names_kept;
    int32_t ap_delta;
    unsigned char subst_matrix[5][4];
    cram_tag_dict tag_dict;
    cram_map_entry* rec_encoding_map[32];
    cram_map_entry* tag_encoding_map[32];
    cram_coder* codecs[DS_END];
    cram_block_rec* block; // the header block (owned when read)
};

struct cram_record_rec {
    int32_t ref_id;
    int32_t flags;
    int32_t cram_flags;
    int32_t len;
    int32_t apos;
    int32_t rg;
    int32_t name;
    int32_t name_len;
    int32_t mate_line;
    int32_t mate_ref_id;
    int32_t mate_pos;
    int32_t tlen;
    int32_t ntags;
    int32_t aux;
    int32_t aux_size;
    int32_t tn;
    int32_t TL;
    int32_t seq;
    int32_t qual;
    int32_t cigar;
    int32_t ncigar;
    int32_t aend;
    int32_t mqual;
    int32_t feature;
    int32_t nfeature;
    int32_t mate_flags;
};

constexpr int32_t CRAM_TLEN_UNSET = INT32_MIN;

cram_comp_header* cram_comp_header_create();
void cram_free_comp_header(cram_comp_header* h);
cram_comp_header* cram_read_comp_header(cram_file* fd, cram_block_rec* b);
int cram_read_tag_dictionary(const unsigned char* data, const unsigned char* end, cram_comp_header* h);
cram_slice_header* cram_read_slice_header(cram_file* fd, cram_block_rec* b);
// The coder of a tag (two name characters and the type), or null.
cram_coder* cram_comp_header_tag_coder(const cram_comp_header* h, int c1, int c2, int type);
// Whether a data series' values may be decoded for a run of records ahead
// of the records: its coder reads integers from an external block that no
// other coder of the header reads (a shared block interleaves the series'
// values, so reading ahead would take the other series' values).
bool cram_series_read_ahead(const cram_comp_header* h, int series);
// Records whose read-ahead series are decoded in one call.
constexpr int kReadAheadRecords = 256;

int cram_decode_slice(cram_file* fd, cram_container_rec* c, cram_slice_rec* s, sam_header_model* hdr);
int cram_decode_features(cram_file* fd, cram_comp_header* ch, cram_slice_rec* s, cram_block_rec* core,
                         cram_record_rec* cr, int cf, char* seq, char* qual);
void cram_free_records(cram_slice_rec* s);

cram_record_rec* cram_next_record(cram_file* fd);
int cram_next_bam(cram_file* fd, bam1_t* b);
int cram_rec_to_bam(cram_file* fd, cram_slice_rec* s, cram_record_rec* cr, int index, bam1_t* b);

// ---- reference access ----
// Bases start..end (1-based, inclusive) of reference id; null when the id is
// not in the file's table or the bases cannot be had.  With whole set the
// bases live in the file's whole-reference buffer and are not given back;
// otherwise give them back with cram_ref_release.
// last, when given, receives the 1-based position of the last base the
// returned bases reach (the reference may be shorter than asked).
char* cram_ref_fetch(cram_file* fd, void* handle, int id, int start, int end, int whole, int* last = nullptr);
void cram_ref_release(cram_file* fd, void* handle, char* seq);
// Installs a reference handle (a CRAMRef) on the file; the file does not own it.
void cram_set_ref_handle(cram_file* fd, void* handle);
