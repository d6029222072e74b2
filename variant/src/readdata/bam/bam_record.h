// The raw alignment record in BAM layout and the helpers that inspect and
// edit it.
//
// bam1_t is the one in-memory form of an alignment record: readers decode
// into it, read objects keep a copy of it, writers encode from it.  Records
// and headers live in C-library allocations (malloc/realloc/free); a record's
// data buffer grows to the next power of two and never shrinks.  None of the
// helpers throws except bam1_compare (corrupt BI/BD data).
//
// Layout of data, back to back with no padding: the read name (l_qname bytes,
// NUL-terminated), the cigar (n_cigar little-endian words, length << 4 | op),
// the sequence ((l_qseq + 1) / 2 bytes, two 4-bit codes per byte, first base
// in the high nibble), the qualities (l_qseq raw Phred bytes; a first byte of
// 0xFF means none) and the auxiliary fields (l_aux bytes).  The cigar is not
// necessarily 4-byte aligned; read it with bam1_cigar_op()/memcpy when in doubt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct bam1_core_t {
    int32_t tid;      // reference index; -1 = unplaced
    int32_t pos;      // 0-based leftmost position; -1 = none
    uint16_t bin;     // BAI bin of [pos, end)
    uint8_t mapq;     // mapping quality; 255 = unavailable
    uint8_t l_qname;  // length of the read name including its NUL
    uint16_t flag;    // SAM flag bits
    uint16_t n_cigar; // number of cigar operations
    int32_t l_qseq;   // number of bases
    int32_t mtid;     // mate reference index
    int32_t mpos;     // mate position
    int32_t isize;    // template length
};

struct bam1_t {
    bam1_core_t core;
    int32_t l_aux;     // bytes of auxiliary data
    int32_t data_len;  // bytes used in data
    int32_t m_data;    // bytes allocated for data
    int32_t cachedEnd; // cached exclusive alignment end; 0 = not known
    uint8_t* data;     // owned malloc buffer
};

// The raw header as read from or written to a BAM file.
struct bam1_header_t {
    int32_t n_targets;
    char** target_name;   // n_targets malloc'ed NUL-terminated names
    uint32_t* target_len; // n_targets lengths
    void* reserved0;      // unused, always null
    void* reserved1;
    void* reserved2;
    uint32_t l_text;
    uint32_t n_text;
    char* text; // SAM header text, NUL-terminated
};

// ---- flag bits, cigar codes ----------------------------------------------

enum : uint16_t {
    BAM_FPAIRED = 0x1,
    BAM_FPROPER_PAIR = 0x2,
    BAM_FUNMAP = 0x4,
    BAM_FMUNMAP = 0x8,
    BAM_FREVERSE = 0x10,
    BAM_FMREVERSE = 0x20,
    BAM_FREAD1 = 0x40,
    BAM_FREAD2 = 0x80,
    BAM_FSECONDARY = 0x100,
    BAM_FQCFAIL = 0x200,
    BAM_FDUP = 0x400,
    BAM_FSUPPLEMENTARY = 0x800,
};

enum : int {
    BAM_CMATCH = 0,
    BAM_CINS = 1,
    BAM_CDEL = 2,
    BAM_CREF_SKIP = 3,
    BAM_CSOFT_CLIP = 4,
    BAM_CHARD_CLIP = 5,
    BAM_CPAD = 6,
    BAM_CEQUAL = 7,
    BAM_CDIFF = 8,
    BAM_CBACK = 9,
};

// Read-class byte bits (bam1_read_class); shifted left by 16 they are the
// flag-mask bits 0x10000..0x400000.
enum : uint8_t {
    READ_CLASS_BADMATE = 0x01,
    READ_CLASS_MALFORMED = 0x02,
    READ_CLASS_NOMAPQUAL = 0x04,
    READ_CLASS_ZEROMAPQUAL = 0x08,
    READ_CLASS_BADCIGAR = 0x10,
    READ_CLASS_NCIGAR = 0x20,
    READ_CLASS_ZEROREFLEN = 0x40,
};

// "MIDNSHP=XB"
extern const char kCigarOps[];
// "=ACMGRSVTWYHKDBN" and its complement "=TGKCYWBASRDMHVN"
extern const char kSeqLetters[];
extern const char kSeqComplement[];
// 128-entry type-class table used by the comparison (0 other, 1 integer,
// 2 f, 3 d, 4 A, 5 Z/H).
extern const uint8_t auxTypeClass[128];

// Bit 0: consumes query; bit 1: consumes reference (0x3C1A7 packed by code).
inline int bam_cigar_type(int op) { return (0x3C1A7 >> (op << 1)) & 3; }
inline bool bam_cigar_query(int op) { return (bam_cigar_type(op) & 1) != 0; }
inline bool bam_cigar_ref(int op) { return (bam_cigar_type(op) & 2) != 0; }

// ---- accessors -------------------------------------------------------------

inline char* bam1_qname(const bam1_t* b) { return reinterpret_cast<char*>(b->data); }
inline uint32_t* bam1_cigar(const bam1_t* b) { return reinterpret_cast<uint32_t*>(b->data + b->core.l_qname); }
// The i-th cigar word read without alignment assumptions.
inline uint32_t bam1_cigar_word(const uint32_t* cigar, int i)
{
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const uint8_t*>(cigar) + 4 * i, 4);
    return w;
}
inline int bam1_cigar_op(uint32_t w) { return w & 0xf; }
inline uint32_t bam1_cigar_len(uint32_t w) { return w >> 4; }
inline uint8_t* bam1_seq(const bam1_t* b) { return b->data + b->core.l_qname + 4 * b->core.n_cigar; }
inline uint8_t* bam1_qual(const bam1_t* b) { return bam1_seq(b) + ((b->core.l_qseq + 1) >> 1); }
inline uint8_t* bam1_aux(const bam1_t* b) { return bam1_qual(b) + b->core.l_qseq; }
// 4-bit code of base i of a packed sequence.
inline int bam1_seqi(const uint8_t* s, int i) { return (s[i >> 1] >> ((~i & 1) << 2)) & 0xf; }

// ---- allocation --------------------------------------------------------------

// A zeroed record (calloc); free with bam1_destroy.
bam1_t* bam1_init();
// Frees the data buffer and the record.
void bam1_destroy(bam1_t* b);
// Makes data hold at least n bytes by the growth rule (next power of two).
// False when realloc fails; the record is then unchanged.
bool bam1_grow(bam1_t* b, int64_t n);
// n rounded up to the next power of two (n itself when it is one).
uint32_t bam1_roundup_pow2(uint32_t n);

// BAI bin of [beg, end) (end exclusive), the reg2bin rule of the SAM format.
int bam_reg2bin(int64_t beg, int64_t end);

// ---- cigar -------------------------------------------------------------------

// Exclusive reference end, honouring back operations; pos for an empty cigar.
int32_t bam1_calc_end(const bam1_t* b, const uint32_t* cigar);
// pos + 1 without cigar, else bam1_calc_end: the end readers cache.
int32_t bam1_end(const bam1_t* b);
uint32_t bam1_query_length(const bam1_t* b, const uint32_t* cigar);
uint32_t bam1_ref_length(const bam1_t* b, const uint32_t* cigar);
// 1 bad code or query length != l_qseq; 2 malformed shape; 4 has N; 8 no
// reference-consuming operation.
int bam1_cigar_check(const bam1_t* b, const uint32_t* cigar);
uint8_t bam1_read_class(const bam1_t* b);

// ---- flags ---------------------------------------------------------------------

// 12 characters (bits 11..0) when mask < 0x10000, else 23 (bits 22..0), then
// NUL: out needs 24 bytes.
void read_flag_string(uint32_t mask, char* out);
void print_read_flag_table(bool all);
// Makes two mates' flag words agree (mate-unmapped and mate-reverse bits).
void bam1_sync_mate_flags(uint32_t& a, uint32_t& b);

// ---- auxiliary fields ------------------------------------------------------------

// Size of an aux value of the given type, or -1 for a type without one.
// The byte after the NUL that ends the text starting at p (a Z or H
// value), or null when none comes before end.  Most values (MD, RG, MC) are
// short, so the first bytes are looked at here before memchr.
inline const uint8_t* bam1_text_end(const uint8_t* p, const uint8_t* end)
{
    const uint8_t* stop = end - p > 16 ? p + 16 : end;
    for (; p < stop; ++p)
        if (*p == 0) return p + 1;
    if (p >= end) return nullptr;
    const void* z = std::memchr(p, 0, static_cast<size_t>(end - p));
    return z ? static_cast<const uint8_t*>(z) + 1 : nullptr;
}
// Bytes of a tag value of a fixed-size type by the letter the format gives
// it (A c C s S i I f d); 0 for any other letter.
int bam1_fixed_type_size(char type);
// The same for a letter in either case, as records are read; -1 for any
// other letter.  B arrays and Z/H text are sized by bam1_aux_skip.
int bam1_aux_type_size(char type);
// Given a field start (its tag) and the end of the aux block, the start of
// the next field; null when the field is of an unknown type or runs past
// end (corrupt data ends the walk).
const uint8_t* bam1_aux_skip(const uint8_t* field, const uint8_t* end);
// The first field with that tag: pointer to its type character, or null.
uint8_t* bam1_aux_get(const bam1_t* b, const char* tag);
void bam1_aux_append(bam1_t* b, const char* tag, char type, int len, const uint8_t* value);
void bam1_aux_update(bam1_t* b, const char* tag, char type, int len, const uint8_t* value);
// Removes the field whose type character s points at (as bam1_aux_get gives).
void bam1_aux_del(bam1_t* b, uint8_t* s);
void bam1_strip_pg(bam1_t* b);
int32_t bam1_aux_int(const uint8_t* s);
double bam1_aux_float(const uint8_t* s);
double bam1_aux_double(const uint8_t* s);
char bam1_aux_char(const uint8_t* s);
const char* bam1_aux_string(const uint8_t* s);
// SAM-like text of one field (field points at its tag); snprintf style.
int bam1_aux_format(char* buf, size_t size, const uint8_t* field);
int bam1_aux_sprint(char* buf, const uint8_t* field);
// Clears v and appends the start (tag) of every aux field in record order.
void bam1_aux_list(const bam1_t* b, std::vector<const uint8_t*>& v);
// Copy of an aux block with the BI/BD texts clipped by front and back; the
// original block when it has neither (then *newLen is untouched).  A new
// block is malloc'ed and owned by the caller.
uint8_t* bam1_aux_clip_bibd(uint8_t* aux, int len, int* newLen, int front, int back);
// memcmp of the two tag bytes < 0.
bool auxTagLess(const uint8_t* a, const uint8_t* b);

// ---- sequence --------------------------------------------------------------------

// Writes l_qseq letters (no NUL); reverse complement when strandAware and
// the record is reverse.
void bam1_get_seq(const bam1_t* b, char* out, bool strandAware);
void bam1_set_seq(bam1_t* b, const char* text, bool strandAware);

// ---- whole records -------------------------------------------------------------

// Byte-order conversion of a data block in place (big-endian hosts).
void bam1_swap(bam1_t* b, int data_len, uint8_t* data);
bam1_t* bam1_dup(const bam1_t* b);
bam1_t* bam1_copy(bam1_t* dst, const bam1_t* src);
// Rebuilds the record; -1 (record untouched) when the buffer cannot grow.
int bam1_build(bam1_t* b, const char* name, int name_len, uint16_t flag, int32_t tid, int32_t pos, int32_t end,
               uint8_t mapq, int n_cigar, const uint32_t* cigar, int32_t mtid, int32_t mpos, int32_t isize, int l_qseq,
               const char* bases, const uint8_t* quals, int l_aux, const uint8_t* aux);
int32_t calc_isize(int32_t tid1, uint32_t flag1, int32_t pos1, int32_t end1, int32_t tid2, uint32_t flag2, int32_t pos2,
                   int32_t end2);
int32_t bam1_calc_isize(const bam1_t* a, const bam1_t* b);
int bam1_core_compare(const bam1_t* a, const bam1_t* b, bool ignoreTid = false, uint32_t flagMask = 0);
int bam1_compare(const bam1_t* a, const bam1_t* b, int level, const std::vector<std::string>* tags = nullptr,
                 int* coreResult = nullptr, bool ignoreTid = false, uint32_t flagMask = 0);

// ---- text ----------------------------------------------------------------------

const char* bam1_tid_name(const char* const* names, int count, int tid);
int bam1_format(const bam1_t* b, char* buf, size_t size, int mode, const char* const* names, int count);
void bam1_format_columns(bool samLike, char* out);

// ---- headers ---------------------------------------------------------------------

bam1_header_t* bam1_header_dup(const bam1_header_t* h);
// Frees the contents; the caller frees the struct.
void bam1_header_destroy(bam1_header_t* h);
int bam1_header_compare(const bam1_header_t* a, const bam1_header_t* b);
