// Record queueing and container encoding of CRAM output.
//
// Records are queued as copies into arena chunks of the file's current
// container; slices are cut while they arrive.  A cut container is encoded
// as a whole, possibly on a pool thread: each record is converted into a
// CRAM record with its read features, qualities, mate fields and tags, the
// value statistics choose a codec per data series, the records are written
// through those codecs into the slice's core and external blocks, the blocks
// are compressed, and the slice headers, the compression header and the
// container's landmarks are built.
#include "readdata/cram/cram_encode.h"

#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/sam_header.h"
#include "readdata/fasta/cram_ref.h"

namespace {

inline int major(const cram_file* f) { return f->version >> 8; }

// Upper-case letters without the locale lookup of toupper (reference bases).
struct UpperTable {
    unsigned char t[256];
    UpperTable()
    {
        for (int i = 0; i < 256; i++) t[i] = (unsigned char)(i >= 'a' && i <= 'z' ? i - 32 : i);
    }
};
const UpperTable kUpper;

// The two base letters of each byte of a packed sequence.
struct PairTable {
    char t[256][2];
    PairTable()
    {
        for (int i = 0; i < 256; i++) {
            t[i][0] = kSeqLetters[i >> 4];
            t[i][1] = kSeqLetters[i & 15];
        }
    }
};
const PairTable kPairs;

// Unpacks n bases of a packed sequence as letters.
void unpackBases(const uint8_t* sq, int n, unsigned char* out)
{
    const int pairs = n >> 1;
    for (int i = 0; i < pairs; i++) memcpy(out + 2 * i, kPairs.t[sq[i]], 2);
    if (n & 1) out[n - 1] = (unsigned char)kSeqLetters[sq[pairs] >> 4];
}

// Length of the leading stretch where the read bases equal the reference
// bytes as they are (an upper-case reference matches wholly; the caller
// goes on byte by byte from the first difference).
int64_t equalPrefix(const unsigned char* a, const char* b, int64_t n)
{
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) break;
    }
    return i;
}

constexpr size_t kArenaChunk = 2097152;

// The record arenas' chunks come from one pool for all threads: a
// container is filled on one thread and encoded (its chunks given back) on
// another, and per-thread heaps would each keep the high-water mark of the
// chunks they once held.  Pooled chunks are pages mapped for themselves,
// outside the heaps, and are kept for the next container once given back;
// a record larger than a chunk gets a heap block of its own.
class ChunkPool {
public:
    char* take()
    {
        {
            std::lock_guard<std::mutex> g(mutex);
            if (!spare.empty()) {
                char* p = spare.back();
                spare.pop_back();
                return p;
            }
        }
        void* p = mmap(nullptr, kArenaChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : (char*)p;
    }
    void give(char* p)
    {
        std::lock_guard<std::mutex> g(mutex);
        try {
            spare.push_back(p);
        } catch (...) {
            munmap(p, kArenaChunk);
        }
    }

private:
    std::mutex mutex;
    std::vector<char*> spare;
};

ChunkPool& chunkPool()
{
    // Never destroyed: pool threads may give chunks back during exit.
    static ChunkPool* pool = new ChunkPool;
    return *pool;
}
constexpr int kSlots = 48; // block slots by content id (0 to 47)

// Working blocks of a slice being written (indexes into cram_slice_rec::work).
enum : int {
    W_BASES = 0, // read bases of all records, each followed by a zero byte
    W_AUX = 1,   // tag block, content id 1
    W_NAME = 2,  // content id 11
    W_QUAL = 3,  // content id 12
    W_IN = 4,    // content id 13
    W_SC = 5,    // content id 14
    W_TAG2 = 6,  // content ids 2 to 9 at W_TAG2 + id - 2
};
static_assert(W_TAG2 + 8 == CRAM_SIZING_SLOTS, "one sizing slot per working block");

struct cram_feature_rec {
    int32_t pos;  // 1-based position in the read
    int32_t code; // the feature's letter
    int32_t v1, v2;
};
static_assert(sizeof(cram_feature_rec) == 16, "the sizing statistics count 16-byte features");

// The encoder's working state of a container (kept in tags_used, freed by
// the tags_used_free hook): the record copies and their arena, the tag set
// and tag dictionary, the reference stretch and the spans the slices need.
struct EncState {
    std::vector<bam1_t*> recs;
    std::vector<char*> chunks; // from chunkPool()
    std::vector<char*> large;  // heap blocks of records larger than a chunk
    char* chunk = nullptr;     // the one being filled
    size_t chunkUsed = 0, chunkCap = 0;
    int32_t sliceRecs = 0; // records in the open slice
    int32_t runStart = 0;  // index in the open slice where the current run began
    int32_t firstBase = 0, lastBase = 0;
    int32_t maxApos = 0;
    std::set<int32_t> tagSet;
    std::vector<int32_t> tagIds; // 1.x: the tag keys of each record in turn
    std::unordered_map<std::string, int32_t> dict;
    std::vector<std::string> lines;
    // Reference stretch: bases refStart..refEnd (1-based) of refId, at ref.
    int32_t refStart = 0, refEnd = 0, refId = -2;
    char* ref = nullptr;
    void* refHandle = nullptr;
    std::unordered_map<std::string, int32_t> rgIndex;
    bool rgIndexed = false;
    // The read group looked up last and its index: records of one read
    // group mostly follow one another.
    std::string lastRg;
    int32_t lastRgId = -2;
    // The tag line of the record converted last and its dictionary index
    // (-1: none yet): neighbouring records mostly share their tag line.
    std::string line, lastLine;
    int32_t lastLineIdx = -1;
};

void releaseStretch(EncState* e)
{
    if (e->ref && e->refHandle) free_ref((RefHandle*)e->refHandle, e->ref);
    e->ref = nullptr;
    e->refHandle = nullptr;
}

void releaseRecords(EncState* e)
{
    for (char* ch : e->chunks) chunkPool().give(ch);
    for (char* ch : e->large) free(ch);
    e->chunks.clear();
    e->large.clear();
    e->chunk = nullptr;
    e->chunkUsed = e->chunkCap = 0;
    e->recs.clear();
    e->recs.shrink_to_fit();
}

void encStateFree(void* p)
{
    EncState* e = (EncState*)p;
    if (!e) return;
    releaseStretch(e);
    releaseRecords(e);
    delete e;
}

void statsFree(cram_stats* st) { cram_stats_release(st); }

EncState* state(cram_container_rec* c)
{
    if (!c->tags_used) c->tags_used = new (std::nothrow) EncState;
    return (EncState*)c->tags_used;
}

struct InstallEncoder {
    InstallEncoder()
    {
        cram_layer_hooks& h = cram_hooks();
        h.comp_header_create = cram_comp_header_create;
        h.stats_free = statsFree;
        h.tags_used_free = encStateFree;
        h.prepare_container = cram_prepare_container;
        h.encode_container = cram_encode_container;
    }
} installEncoder;

// 1-based inclusive end of a record on the reference (its start without
// reference-consuming CIGAR operations).
int64_t recordEnd(const bam1_t* b)
{
    const uint32_t* cig = bam1_cigar(b);
    int64_t len = 0;
    for (int i = 0; i < b->core.n_cigar; i++) {
        uint32_t w = bam1_cigar_word(cig, i);
        if (bam_cigar_ref(bam1_cigar_op(w))) len += bam1_cigar_len(w);
    }
    int64_t start = (int64_t)b->core.pos + 1;
    return len ? start + len - 1 : start;
}

// Bytes of a tag's value at p (type at p[-1]); -1 when unknown or past end.
int64_t tagValueSize(const uint8_t* p, const uint8_t* end, char type)
{
    if (const int n = bam1_fixed_type_size(type)) return n;
    switch (type) {
    case 'Z':
    case 'H': {
        const uint8_t* z = bam1_text_end(p, end);
        return z ? z - p : -1;
    }
    case 'B': {
        if (end - p < 5) return -1;
        // Arrays hold integers or floats, never characters or doubles.
        const int es = p[0] == 'A' ? 0 : bam1_fixed_type_size((char)p[0]);
        if (es != 1 && es != 2 && es != 4) return -1;
        uint32_t n;
        memcpy(&n, p + 1, 4);
        return 5 + (int64_t)es * n;
    }
    default:
        return -1;
    }
}

// Content id of a Z or H tag's values.
int stringTagBlock(const uint8_t* key)
{
    const char a = (char)key[0], b = (char)key[1];
    if (a == 'O' && b == 'Q') return 2;
    if (a == 'B' && b == 'Q') return 3;
    if (a == 'B' && b == 'D') return 4;
    if (a == 'B' && b == 'I') return 5;
    if ((a == 'C' && b == 'Q') || (a == 'Q' && b == 'T') || ((a == 'Q' || a == 'U') && b == '2')) return 7;
    if ((a == 'R' && b == '2') || (a == 'E' && b == '2') || (a == 'C' && b == 'S') || (a == 'B' && b == 'C') ||
        (a == 'R' && b == 'T'))
        return 8;
    return 9;
}

// Content id of the block that holds the values of a Z, H or B tag: in
// 2.x and 3.x string values by tag name (stringTagBlock) and the FZ and ZM
// arrays in block 6; in 1.x the tag block (1) for all.
int tagValueBlock(bool v1, const uint8_t* key, char type)
{
    if (v1) return 1;
    if (type == 'B') return (key[0] == 'F' && key[1] == 'Z') || (key[0] == 'Z' && key[1] == 'M') ? 6 : 1;
    return stringTagBlock(key);
}

cram_block_rec* tagBlock(cram_slice_rec* s, int id) { return id == 1 ? s->work[W_AUX] : s->work[W_TAG2 + id - 2]; }

inline cram_stats* st(cram_container_rec* c, int ds) { return c->stats[ds]; }

} // namespace

// ---- refusal ----

const char* cram_record_refusal(const bam1_t* b)
{
    if (!b || !b->data) return "record without data";
    const bam1_core_t& k = b->core;
    if (k.l_qname < 1 || (int)k.l_qname > b->data_len) return "read name is missing";
    const char* name = bam1_qname(b);
    const char* nul = (const char*)memchr(name, 0, k.l_qname);
    if (!nul) return "read name is not terminated";
    if (nul - name > 254) return "read name longer than 254 characters";
    if (k.l_qseq < 0) return "negative sequence length";
    int64_t fixed = (int64_t)k.l_qname + 4 * (int64_t)k.n_cigar + ((int64_t)k.l_qseq + 1) / 2 + k.l_qseq;
    if (fixed > b->data_len) return "record data shorter than its fields";
    const uint32_t* cig = bam1_cigar(b);
    int64_t qlen = 0, rlen = 0;
    for (int i = 0; i < k.n_cigar; i++) {
        uint32_t w = bam1_cigar_word(cig, i);
        int op = bam1_cigar_op(w);
        if (op > BAM_CDIFF) return "CIGAR operation the format cannot hold";
        if (bam_cigar_query(op)) qlen += bam1_cigar_len(w);
        if (bam_cigar_ref(op)) rlen += bam1_cigar_len(w);
    }
    if (k.n_cigar && !(k.flag & BAM_FUNMAP)) {
        if (k.l_qseq && qlen != k.l_qseq) return "CIGAR and query sequence are of different length";
        if ((int64_t)k.pos + rlen + 1 > INT32_MAX) return "CIGAR reaches beyond the largest position";
    }
    // Tags: every type must be one the encoder stores.
    const uint8_t* p = bam1_aux(b);
    const uint8_t* end = b->data + b->data_len;
    while (p < end) {
        if (end - p < 3) return "tag data is damaged";
        char type = (char)p[2];
        if (type == 'd') return "tag of type 'd' cannot be stored in CRAM";
        int64_t n = tagValueSize(p + 3, end, type);
        if (n < 0 || n > end - p - 3) return "tag of an unknown type or damaged tag data";
        if (p[0] == 'N' && p[1] == 'M' && (type == 'Z' || type == 'H' || type == 'B' || type == 'A'))
            return "NM tag of a non-numeric type";
        p += 3 + n;
    }
    return nullptr;
}

// ---- queueing ----

namespace {

// Value statistics of data series 11 to 38, and of the tag ids and tag
// counts of 1.x; false when memory runs out.
bool makeStats(cram_file* f, cram_container_rec* c)
{
    auto make = [&](int i) { return c->stats[i] || (c->stats[i] = (cram_stats*)calloc(1, sizeof(cram_stats))); };
    for (int i = 11; i < 39; i++)
        if (!make(i)) return false;
    return major(f) != 1 || (make(DS_TN) && make(DS_TC));
}

int newContainer(cram_file* f)
{
    cram_container_rec* c = cram_container_create(f->seqs_per_slice, f->slices_per_container);
    if (!c) return -1;
    if (!makeStats(f, c) || !state(c)) {
        cram_container_destroy(c);
        return -1;
    }
    c->record_counter = f->record_counter;
    f->ctr = c;
    return 0;
}

// Why the file's version cannot hold b, or null.
const char* versionRefusal(const cram_file* f, const bam1_t* b)
{
    const bam1_core_t& k = b->core;
    // Before 3.0 no flag tells a missing sequence: readers would give the
    // reference bases.
    if (major(f) < 3 && k.l_qseq == 0 && k.n_cigar && !(k.flag & BAM_FUNMAP)) return "mapped record without bases";
    if (major(f) == 1) {
        // 1.x flags have no supplementary bit, and its read features no
        // reference skip, hard clip or padding.  Readers decode every 1.x
        // record through read features, so an unmapped one would come back
        // with a CIGAR.
        if (k.flag & BAM_FSUPPLEMENTARY) return "supplementary record";
        if ((k.flag & BAM_FUNMAP) || !k.n_cigar) return "unmapped record";
        const uint32_t* cig = bam1_cigar(b);
        for (int i = 0; i < k.n_cigar; i++) {
            const int op = bam1_cigar_op(bam1_cigar_word(cig, i));
            if (op == BAM_CREF_SKIP || op == BAM_CHARD_CLIP || op == BAM_CPAD)
                return "CIGAR with a reference skip, hard clip or padding";
        }
        // The tag count is one byte (cram_record_refusal has checked the
        // tag data).
        int tags = 0;
        const uint8_t* end = b->data + b->data_len;
        for (const uint8_t* p = bam1_aux(b); end - p >= 3; p += 3 + tagValueSize(p + 3, end, (char)p[2])) tags++;
        if (tags > 255) return "more than 255 tags";
    }
    return nullptr;
}

void dropContainer(cram_file* f)
{
    cram_container_destroy(f->ctr);
    f->ctr = nullptr;
}

} // namespace

int cram_queue_record(cram_file* f, bam1_t* b)
{
    if (!f || !b) return -1;
    if (const char* why = cram_record_refusal(b)) {
        cram_file_set_detail(f, "Cannot write record %.*s as CRAM: %s", b->core.l_qname > 0 ? (int)b->core.l_qname : 0,
                             b->data ? (const char*)b->data : "", why);
        f->err |= CRAM_ERR_USAGE;
        return -1;
    }
    return cram_queue_checked_record(f, b);
}

int cram_queue_checked_record(cram_file* f, bam1_t* b)
{
    if (!f || !b) return -1;
    if (const char* why = versionRefusal(f, b)) {
        cram_file_set_detail(f, "Cannot write record %s as CRAM %d.%d: %s", bam1_qname(b), major(f), f->version & 0xff,
                             why);
        f->err |= CRAM_ERR_USAGE;
        return -1;
    }
    if (!f->ctr && newContainer(f) < 0) {
        f->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    cram_container_rec* c = f->ctr;
    EncState* e = (EncState*)c->tags_used;
    const int32_t tid = b->core.tid;

    if (!c->slice || e->sliceRecs == c->max_rec || (tid != c->curr_ref && tid >= -1)) {
        const int n = e->sliceRecs;
        // 1.x records carry no reference id: every slice holds one reference.
        const bool v1 = major(f) == 1;
        bool multi = f->multi_seq == 1 && !v1;
        if (f->multi_seq == -1 && !v1 && c->slice && tid != c->curr_ref) {
            // A reference change after short runs: several references
            // share slices from now on.
            const int t = f->seqs_per_slice / 4 + 9;
            if (n <= t && f->last_run_len > 0 && f->last_run_len <= t && !f->embed_ref) {
                multi = true;
                if (f->verbose && !c->multi_seq) fprintf(stderr, "Multi-ref enabled for this container\n");
            }
        }
        const int32_t runBefore = n - e->runStart;
        int newRun = 0;
        if (c->slice && n != c->max_rec && f->multi_seq == 1 && !v1) {
            newRun = n;
        } else {
            if (c->curr_ref == -2) c->curr_ref = tid;
            if (c->slice) {
                cram_slice_header* h = c->slice->hdr;
                if (c->multi_seq) {
                    h->ref_seq_id = -2;
                    h->ref_seq_start = 0;
                    h->ref_seq_span = 0;
                } else {
                    h->ref_seq_id = c->curr_ref;
                    h->ref_seq_start = e->firstBase;
                    h->ref_seq_span = e->lastBase - e->firstBase + 1;
                }
                h->num_records = n;
                if (c->curr_slice == 0) {
                    c->ref_seq_id = h->ref_seq_id;
                    c->ref_seq_start = e->firstBase;
                }
                c->curr_slice++;
                c->slice = nullptr;
            }
            if (c->curr_slice == c->max_slice || (tid != c->curr_ref && !c->multi_seq)) {
                if (f->verbose)
                    fprintf(stderr, "Flush container %d/%d..%d\n", c->ref_seq_id, c->ref_seq_start, e->lastBase);
                if (cram_container_flush(f, c) < 0) {
                    dropContainer(f);
                    return -1;
                }
                dropContainer(f);
                if (newContainer(f) < 0) {
                    f->err |= CRAM_ERR_MEMORY;
                    return -1;
                }
                c = f->ctr;
                e = (EncState*)c->tags_used;
                c->curr_ref = tid;
            }
            cram_slice_rec* s = cram_slice_create(MAPPED_SLICE, c->max_rec);
            if (!s) {
                dropContainer(f);
                f->err |= CRAM_ERR_MEMORY;
                return -1;
            }
            c->slices[c->curr_slice] = s;
            c->slice = s;
            e->firstBase = e->lastBase = b->core.pos + 1;
            if (!c->multi_seq) {
                s->hdr->ref_seq_id = tid;
                s->hdr->ref_seq_start = b->core.pos + 1;
                s->last_apos = b->core.pos + 1;
            } else {
                s->hdr->ref_seq_id = -2;
                s->hdr->ref_seq_start = 0;
                s->last_apos = 1;
            }
            e->sliceRecs = 0;
            newRun = 0;
        }
        if (multi) {
            f->multi_seq = 1;
            c->multi_seq = 1;
            c->sorted = 0;
        }
        f->last_run_len = runBefore;
        e->runStart = newRun;
        c->curr_ref = tid;
    }

    // Copy the record into the arena.
    const size_t need = sizeof(bam1_t) + (size_t)b->data_len;
    if (!e->chunk || e->chunkUsed + need > e->chunkCap) {
        const bool large = need > kArenaChunk;
        char* ch = large ? (char*)malloc(need) : chunkPool().take();
        if (!ch) {
            f->err |= CRAM_ERR_MEMORY;
            return -1;
        }
        try {
            (large ? e->large : e->chunks).push_back(ch);
        } catch (...) {
            large ? free(ch) : chunkPool().give(ch);
            f->err |= CRAM_ERR_MEMORY;
            return -1;
        }
        e->chunk = ch;
        e->chunkUsed = 0;
        e->chunkCap = large ? need : kArenaChunk;
    }
    char* at = e->chunk + e->chunkUsed;
    // Keep copies 8-byte aligned.
    e->chunkUsed += (need + 7) & ~(size_t)7;
    if (e->chunkUsed > e->chunkCap) e->chunkUsed = e->chunkCap;
    bam1_t* copy = (bam1_t*)at;
    memcpy(copy, b, sizeof(bam1_t));
    copy->data = (uint8_t*)(at + sizeof(bam1_t));
    if (b->data_len) memcpy(copy->data, b->data, (size_t)b->data_len);
    copy->m_data = b->data_len;
    try {
        e->recs.push_back(copy);
    } catch (...) {
        f->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    c->curr_c_rec++;
    e->sliceRecs++;
    c->curr_rec = e->sliceRecs;
    f->record_counter++;
    return 0;
}

// ---- reference stretch ----

namespace {

int fetchRunReference(cram_file* f, cram_container_rec* c, int first)
{
    EncState* e = state(c);
    if (!e) return -1;
    const int n = (int)e->recs.size();
    if (first >= n) return 0;
    const int32_t t = e->recs[(size_t)first]->core.tid;
    c->curr_ref = t;
    e->refId = t;
    int64_t lo = INT32_MAX, hi = INT32_MIN;
    if (t >= 0) {
        for (int i = first; i < n && e->recs[(size_t)i]->core.tid == t; i++) {
            const bam1_t* b = e->recs[(size_t)i];
            int64_t s = (int64_t)b->core.pos + 1;
            int64_t en = recordEnd(b);
            lo = std::min(lo, s);
            hi = std::max(hi, en);
        }
        if (lo < 1) lo = 1;
        if (f->refs && t < f->refs->nref && f->refs->ref[t].length > 0 && hi > f->refs->ref[t].length)
            hi = f->refs->ref[t].length;
        if (hi < lo) hi = lo;
    }
    e->refStart = (int32_t)lo;
    e->refEnd = (int32_t)hi;
    if (f->no_ref || t < 0) return 0;
    void* handle = f->refs ? f->refs->handle : nullptr;
    int last = 0;
    char* p = handle ? cram_ref_fetch(f, handle, t, e->refStart, e->refEnd, 0, &last) : nullptr;
    if (!p) {
        fprintf(stderr, "Failed to fetch the reference bases of %s:%d-%d\n",
                f->refs && t < f->refs->nref && f->refs->ref[t].name ? f->refs->ref[t].name : "?", e->refStart,
                e->refEnd);
        f->err |= CRAM_ERR_REFERENCE;
        return -1;
    }
    if (last > 0 && last < e->refEnd) e->refEnd = std::max(last, e->refStart - 1);
    e->ref = p;
    e->refHandle = handle;
    return 0;
}

} // namespace

int cram_prepare_container(cram_file* f, cram_container_rec* c, int first, int renew)
{
    EncState* e = state(c);
    if (!e) {
        f->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    if (renew) releaseStretch(e);
    if (e->ref && !renew) return 0;
    return fetchRunReference(f, c, first);
}

// ---- record conversion ----

namespace {

// The first record of a slice under each name, for mate pairing: open
// addressing over record indexes (no allocation per record), the names read
// from the record copies themselves.  Sized on first use for every record
// of the slice, so it never fills past half.
class NameTable {
public:
    NameTable(EncState* e, int base, int records) : e(e), base(base), records(records) {}
    // The index stored under k's name (which the caller may replace), or
    // k after storing it there (*added set).
    int32_t& findOrAdd(int32_t k, bool* added)
    {
        if (slots.empty()) {
            size_t cap = 16;
            while (cap < 2 * (size_t)records) cap <<= 1;
            slots.assign(cap, Slot{0, -1});
        }
        const std::string_view name = nameOf(k);
        const uint64_t h = std::hash<std::string_view>{}(name);
        const size_t mask = slots.size() - 1;
        for (size_t i = (size_t)h & mask;; i = (i + 1) & mask) {
            Slot& x = slots[i];
            if (x.index < 0) {
                x = Slot{(uint32_t)(h >> 32), k};
                *added = true;
                return x.index;
            }
            if (x.hash == (uint32_t)(h >> 32) && nameOf(x.index) == name) {
                *added = false;
                return x.index;
            }
        }
    }

private:
    struct Slot {
        uint32_t hash;
        int32_t index;
    };
    std::string_view nameOf(int32_t k) const { return bam1_qname(e->recs[(size_t)(base + k)]); }
    EncState* e;
    int base, records;
    std::vector<Slot> slots;
};

struct Converter {
    cram_file* f;
    cram_container_rec* c;
    cram_slice_rec* s;
    EncState* e;
    int base; // index of the slice's first record among the container's copies
    // Slice-local mate pairing, by the names of the container's record
    // copies (which outlive the slice's encoding).
    NameTable names[2];              // primary and secondary records
    std::vector<uint8_t> downstream; // record is the downstream mate of an earlier one
    std::vector<int32_t> trueEnd;    // CIGAR end (not clamped to the reference)

    int appendFeature(cram_record_rec* r, const cram_feature_rec& ft)
    {
        if (s->nfeatures >= s->afeatures) {
            int64_t n = s->afeatures ? s->afeatures * 2 : 1024;
            void* p = realloc(s->features, (size_t)n * sizeof(cram_feature_rec));
            if (!p) {
                f->err |= CRAM_ERR_MEMORY;
                return -1;
            }
            s->features = p;
            s->afeatures = n;
        }
        cram_feature_rec* fa = (cram_feature_rec*)s->features;
        if (r->nfeature == 0) {
            r->feature = (int32_t)s->nfeatures;
            cram_stats_count_value(st(c, DS_FP), ft.pos);
        } else {
            cram_stats_count_value(st(c, DS_FP), ft.pos - fa[s->nfeatures - 1].pos);
        }
        cram_stats_count_value(st(c, DS_FC), ft.code);
        fa[s->nfeatures++] = ft;
        r->nfeature++;
        return 0;
    }
    int qualityFeature(cram_record_rec* r, int pos, int q)
    {
        cram_stats_count_value(st(c, DS_QS), q);
        unsigned char qb = (unsigned char)q;
        if (cram_block_append(s->work[W_QUAL], &qb, 1) < 0) return -1;
        return appendFeature(r, {pos, 'Q', q, 0});
    }
    int baseFeature(cram_record_rec* r, int pos, int base, int q)
    {
        cram_stats_count_value(st(c, DS_BA), base);
        cram_stats_count_value(st(c, DS_QS), q);
        unsigned char qb = (unsigned char)q;
        if (cram_block_append(s->work[W_QUAL], &qb, 1) < 0) return -1;
        return appendFeature(r, {pos, 'B', base, q});
    }

    // An 'I' or 'S' feature at read position p: its len bases (or as many
    // 'N's when bases is null) and a zero byte go to blk.
    int stretchFeature(cram_record_rec* r, int code, cram_block_rec* blk, int64_t p, int64_t len,
                       const unsigned char* bases)
    {
        const int32_t off = (int32_t)blk->byte;
        if (cram_block_grow(blk, (size_t)len + 1) < 0) return -1;
        if (bases)
            memcpy(blk->data + blk->byte, bases + p, (size_t)len);
        else
            memset(blk->data + blk->byte, 'N', (size_t)len);
        blk->data[blk->byte + (size_t)len] = 0;
        blk->byte += (size_t)len + 1;
        return appendFeature(r, {(int32_t)(p + 1), code, (int32_t)len, off});
    }
    // 'Q' features for read positions p to p + len - 1 (quality 255 when
    // qual is null).
    int qualityFeatures(cram_record_rec* r, int64_t p, int64_t len, const uint8_t* qual)
    {
        for (int64_t i = 0; i < len; i++)
            if (qualityFeature(r, (int32_t)(p + i + 1), qual ? qual[p + i] : 255) < 0) return -1;
        return 0;
    }

    const char* encodeAux(const bam1_t* b, cram_record_rec* r, bool* fail);
    int processOneRead(cram_record_rec* r, const bam1_t* b, int k);
};

int32_t readGroupId(cram_file* f, EncState* e, const char* name)
{
    if (!f->header) return -1;
    if (!e->rgIndexed) {
        int n = sam_header_nrg(f->header);
        for (int i = 0; i < n; i++) {
            rg_entry* g = sam_header_rg(f->header, i);
            if (g && g->name) e->rgIndex.emplace(std::string(g->name), i);
        }
        e->rgIndexed = true;
    }
    if (e->lastRgId != -2 && strcmp(e->lastRg.c_str(), name) == 0) return e->lastRgId;
    auto it = e->rgIndex.find(name);
    e->lastRg = name;
    e->lastRgId = it == e->rgIndex.end() ? -1 : it->second;
    return e->lastRgId;
}

// Tags of a record.  Returns the read group value that goes to the RG data
// series (null when none); every other tag is stored whole.  2.x and 3.x
// name the record's tags by a line of the tag dictionary and spread string
// and some array values over blocks 2 to 9; 1.x lists the tag keys of each
// record (TC, TN) and keeps every value in the tag block.  The tag encoding
// map (encodeCompHeader) names the same blocks.
const char* Converter::encodeAux(const bam1_t* b, cram_record_rec* r, bool* fail)
{
    const bool v1 = major(f) == 1;
    const uint8_t* p = bam1_aux(b);
    const uint8_t* end = b->data + b->data_len;
    cram_block_rec* aux = s->work[W_AUX];
    if (cram_block_grow(aux, (size_t)((end - p) * 1.34 + 1)) < 0) {
        *fail = true;
        return nullptr;
    }
    r->aux = (int32_t)aux->byte;
    r->ntags = 0;
    r->tn = (int32_t)e->tagIds.size();
    const char* rg = nullptr;
    std::string& line = e->line;
    line.clear();
    while (end - p >= 3) {
        const uint8_t* key = p;
        const char type = (char)p[2];
        const uint8_t* v = p + 3;
        int64_t n = tagValueSize(v, end, type);
        if (n < 0 || n > end - v) {
            // The refusal check rules this out for queued records; the
            // container fails rather than store a cut tag list.
            fprintf(stderr, "Unknown aux type '%c'\n", type);
            f->err |= CRAM_ERR_IO;
            *fail = true;
            return nullptr;
        }
        p = v + n;
        if (key[0] == 'R' && key[1] == 'G' && type == 'Z' && !rg) {
            // A read group the header names goes to the RG series; one it
            // does not name (or the 1.x placeholder "UNKNOWN", which readers
            // drop from the series) stays a tag.
            int32_t id = readGroupId(f, e, (const char*)v);
            if (id >= 0 && strcmp((const char*)v, "UNKNOWN") != 0) {
                rg = (const char*)v;
                r->rg = id;
                continue;
            }
        }
        // MD and NM are left for readers to rebuild from the reference; with
        // no reference behind the file they are kept as stored tags.
        if (!f->no_ref && key[0] == 'M' && key[1] == 'D' && type == 'Z') continue;
        if (!f->no_ref && key[0] == 'N' && key[1] == 'M' && n <= 4 && type != 'A' && type != 'Z' && type != 'H')
            continue;
        if (v1) {
            const int32_t tagKey = (int32_t)key[0] << 16 | (int32_t)key[1] << 8 | (int32_t)(uint8_t)type;
            e->tagSet.insert(tagKey);
            try {
                e->tagIds.push_back(tagKey);
            } catch (...) {
                *fail = true;
                return nullptr;
            }
            r->ntags++;
            cram_stats_count_value(st(c, DS_TN), tagKey);
        } else {
            line.append((const char*)key, 3);
        }
        int ok = 0;
        switch (type) {
        case 'Z':
        case 'H': {
            cram_block_rec* tb = tagBlock(s, tagValueBlock(v1, key, type));
            static const unsigned char tab = 9;
            ok = cram_block_append(tb, v, (size_t)n) | cram_block_append(tb, &tab, 1);
            break;
        }
        case 'B': {
            cram_block_rec* tb = tagBlock(s, tagValueBlock(v1, key, type));
            ok = cram_block_append_itf8(tb, (int32_t)n) < 0 ? -1 : cram_block_append(tb, v, (size_t)n);
            break;
        }
        default:
            ok = cram_block_append(aux, v, (size_t)n);
            break;
        }
        if (ok < 0) {
            *fail = true;
            return nullptr;
        }
    }
    r->aux_size = (int32_t)(aux->byte - (size_t)r->aux);
    if (v1) {
        cram_stats_count_value(st(c, DS_TC), r->ntags);
        return rg;
    }
    int32_t idx;
    if (e->lastLineIdx >= 0 && line == e->lastLine) {
        idx = e->lastLineIdx;
    } else {
        // The tag keys of the line (name and type) join the container's set.
        for (size_t i = 0; i + 3 <= line.size(); i += 3)
            e->tagSet.insert((int32_t)(uint8_t)line[i] << 16 | (int32_t)(uint8_t)line[i + 1] << 8 |
                             (int32_t)(uint8_t)line[i + 2]);
        auto it = e->dict.find(line);
        if (it == e->dict.end()) {
            idx = (int32_t)e->lines.size();
            e->dict.emplace(line, idx);
            e->lines.push_back(line);
        } else {
            idx = it->second;
        }
        e->lastLine = line;
        e->lastLineIdx = idx;
    }
    r->TL = idx;
    cram_stats_count_value(st(c, DS_TL), idx);
    return rg;
}

int Converter::processOneRead(cram_record_rec* r, const bam1_t* b, int k)
{
    const bam1_core_t& core = b->core;
    const bool v3 = major(f) >= 3, v1 = major(f) == 1;
    int32_t rlen = core.l_qseq;
    r->rg = -1;
    bool fail = false;
    const char* rg = encodeAux(b, r, &fail);
    if (fail) {
        if (!(f->err & CRAM_ERR_IO)) f->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    // 1.x has no value for "no read group": such records take the
    // placeholder group the header of a 1.x file ends with.
    if (!rg && v1) r->rg = readGroupId(f, e, "UNKNOWN");
    cram_stats_count_value(st(c, DS_RG), r->rg);

    r->ref_id = core.tid;
    // 1.x slices hold one reference and store no reference ids.
    if (!v1) cram_stats_count_value(st(c, DS_RI), r->ref_id);
    r->flags = core.flag;
    if (core.n_cigar == 0) r->flags |= BAM_FUNMAP;
    cram_stats_count_value(st(c, DS_BF), (int32_t)f->bam_flag_swap[r->flags & 0xfff]);

    // Without a reference, 2.x records carry their qualities in the base
    // and quality features; a record without qualities keeps the array so
    // that readers give it back as absent.
    r->cram_flags = (f->no_ref && !v3 && rlen > 0 && bam1_qual(b)[0] != 0xff) ? 0 : CRAM_FLAG_PRESERVE_QUAL;
    if (v3 && rlen == 0) r->cram_flags |= CRAM_FLAG_NO_SEQ;
    c->num_bases += rlen;

    const int32_t a = core.pos + 1;
    r->apos = a;
    if (c->sorted) {
        if (a < s->last_apos) {
            c->sorted = 0;
        } else {
            cram_stats_count_value(st(c, DS_AP), (int32_t)(a - s->last_apos));
            s->last_apos = a;
        }
    }
    e->maxApos = std::max(e->maxApos, a);

    // Name.
    cram_block_rec* nameBlock = s->work[W_NAME];
    r->name = (int32_t)nameBlock->byte;
    r->name_len = core.l_qname;
    cram_stats_count_value(st(c, DS_RN), core.l_qname);
    if (cram_block_append(nameBlock, bam1_qname(b), core.l_qname) < 0) return -1;

    // Bases.
    cram_block_rec* bases = s->work[W_BASES];
    if (cram_block_grow(bases, (size_t)rlen + 1) < 0) return -1;
    r->seq = (int32_t)bases->byte;
    r->qual = (int32_t)s->work[W_QUAL]->byte;
    {
        unsigned char* out = bases->data + bases->byte;
        unpackBases(bam1_seq(b), rlen, out);
        out[rlen] = 0;
        bases->byte += (size_t)rlen + 1;
    }
    const unsigned char* seq = bases->data + r->seq;
    const uint8_t* qual = bam1_qual(b);
    r->nfeature = 0;
    r->feature = (int32_t)s->nfeatures;
    int64_t p = 0;
    int64_t x = a - 1;

    if (r->flags & BAM_FUNMAP) {
        r->aend = a;
        r->cram_flags |= CRAM_FLAG_PRESERVE_QUAL;
        for (int i = 0; i < rlen; i++) cram_stats_count_value(st(c, DS_BA), seq[i]);
        trueEnd[(size_t)k] = a;
    } else {
        const uint32_t* cig = bam1_cigar(b);
        const bool haveSeq = rlen > 0;
        const char* ref = (e->ref && e->refId == core.tid) ? e->ref : nullptr;
        const int64_t refEnd = e->refEnd;
        for (int ci = 0; ci < core.n_cigar; ci++) {
            uint32_t w = bam1_cigar_word(cig, ci);
            const int op = bam1_cigar_op(w);
            const int64_t len = bam1_cigar_len(w);
            switch (op) {
            case BAM_CMATCH:
            case BAM_CEQUAL:
            case BAM_CDIFF: {
                if (!haveSeq) {
                    p += len;
                    x += len;
                    break;
                }
                int64_t m = 0;
                if (ref && !f->no_ref) {
                    m = std::min(len, refEnd - x);
                    if (m < 0) m = 0;
                    if (rlen - p < m) {
                        fprintf(stderr, "CIGAR and query sequence are of different length\n");
                        f->err |= CRAM_ERR_IO;
                        return -1;
                    }
                    const char* rp = ref + (x + 1 - e->refStart);
                    // Whole words of equal bytes are passed over; from a
                    // word holding a difference on, byte by byte to the end
                    // of that word.
                    int64_t wordEnd = 0;
                    for (int64_t i = 0; i < m; i++) {
                        if (i >= wordEnd) {
                            i += equalPrefix(seq + p + i, rp + i, m - i);
                            if (i >= m) break;
                            wordEnd = i + 8;
                        }
                        const unsigned char B = seq[p + i];
                        const unsigned char R = kUpper.t[(unsigned char)rp[i]];
                        if (B == R) continue;
                        if (!B) break;
                        const int bc = f->L2[B];
                        if (bc < 4 || (bc == 4 && f->L1[R] < 4)) {
                            int code = f->cram_sub_matrix[R & 31][B & 31];
                            cram_stats_count_value(st(c, DS_BS), code);
                            if (appendFeature(r, {(int32_t)(p + i + 1), 'X', code, 0}) < 0) return -1;
                        } else if (baseFeature(r, (int32_t)(p + i + 1), B, qual[p + i]) < 0) {
                            return -1;
                        }
                    }
                }
                const int64_t rest = len - m;
                if (rest > 0) {
                    const int64_t at = p + m;
                    const int64_t avail = std::max<int64_t>(0, std::min<int64_t>(rest, rlen - at));
                    if (v3 && f->no_ref) {
                        if (avail > 0) {
                            if (appendFeature(r, {(int32_t)(at + 1), 'b', (int32_t)(r->seq + at), (int32_t)avail}) < 0)
                                return -1;
                        }
                    } else {
                        for (int64_t i = 0; i < avail; i++)
                            if (baseFeature(r, (int32_t)(at + i + 1), seq[at + i], qual[at + i]) < 0) return -1;
                    }
                }
                p += len;
                x += len;
                break;
            }
            case BAM_CINS: {
                if (len == 1) {
                    int base = haveSeq ? seq[p] : 'N';
                    cram_stats_count_value(st(c, DS_BA), base);
                    if (appendFeature(r, {(int32_t)(p + 1), 'i', base, 0}) < 0) return -1;
                } else if (stretchFeature(r, 'I', s->work[W_IN], p, len, haveSeq ? seq : nullptr) < 0) {
                    return -1;
                }
                if (f->no_ref && haveSeq && !(r->cram_flags & CRAM_FLAG_PRESERVE_QUAL) &&
                    qualityFeatures(r, p, len, qual) < 0)
                    return -1;
                p += len;
                break;
            }
            case BAM_CDEL:
            case BAM_CREF_SKIP:
                cram_stats_count_value(st(c, op == BAM_CDEL ? DS_DL : DS_RS), (int32_t)len);
                if (appendFeature(r, {(int32_t)(p + 1), op == BAM_CDEL ? 'D' : 'N', (int32_t)len, 0}) < 0) return -1;
                x += len;
                break;
            case BAM_CSOFT_CLIP:
                // 1.x keeps soft-clipped bases with the inserted ones.
                if (stretchFeature(r, 'S', s->work[v1 ? W_IN : W_SC], p, len, haveSeq ? seq : nullptr) < 0) return -1;
                if (f->no_ref && !(r->cram_flags & CRAM_FLAG_PRESERVE_QUAL) &&
                    qualityFeatures(r, p, len, haveSeq ? qual : nullptr) < 0)
                    return -1;
                p += len;
                break;
            case BAM_CHARD_CLIP:
            case BAM_CPAD:
                cram_stats_count_value(st(c, op == BAM_CHARD_CLIP ? DS_HC : DS_PD), (int32_t)len);
                if (appendFeature(r, {(int32_t)(p + 1), op == BAM_CHARD_CLIP ? 'H' : 'P', (int32_t)len, 0}) < 0)
                    return -1;
                break;
            default:
                break;
            }
        }
        if (rlen && rlen != p) {
            fprintf(stderr, "CIGAR and query sequence are of different length\n");
            f->err |= CRAM_ERR_IO;
            return -1;
        }
        trueEnd[(size_t)k] = (int32_t)std::max<int64_t>(x, a);
        r->aend = (int32_t)std::min<int64_t>(x, refEnd > 0 ? refEnd : x);
        if (r->aend < a - 1) r->aend = a - 1;
        cram_stats_count_value(st(c, DS_FN), r->nfeature);
    }

    // Qualities.
    cram_block_rec* qb = s->work[W_QUAL];
    if (r->cram_flags & CRAM_FLAG_PRESERVE_QUAL) {
        if (rlen == 0) {
            rlen = (int32_t)p;
            if (cram_block_grow(qb, (size_t)rlen) < 0) return -1;
            memset(qb->data + qb->byte, 255, (size_t)rlen);
            qb->byte += (size_t)rlen;
        } else if (cram_block_append(qb, qual, (size_t)rlen) < 0) {
            return -1;
        }
    } else if (rlen == 0) {
        rlen = p >= 0 ? (int32_t)p : r->aend - a + 1;
    }
    r->len = rlen;
    cram_stats_count_value(st(c, DS_RL), rlen);

    // Mates.
    r->mate_line = 0;
    r->mate_flags = 0;
    bool attached = false;
    if (core.flag & BAM_FPAIRED) {
        bool first = false;
        int32_t& it = names[(core.flag & BAM_FSECONDARY) ? 1 : 0].findOrAdd(k, &first);
        if (!first) {
            const int mi = it;
            cram_record_rec* m = &s->crecs[mi];
            const bam1_t* mb = e->recs[(size_t)(base + mi)];
            // Attach only when a reader rebuilds both records' mate fields
            // and template lengths exactly as they are.
            bool ok = !downstream[(size_t)mi] && (m->cram_flags & CRAM_FLAG_DETACHED) &&
                      !((core.flag | mb->core.flag) & (BAM_FSUPPLEMENTARY | BAM_FSECONDARY | BAM_FUNMAP)) &&
                      !((r->flags | m->flags) & BAM_FUNMAP) && core.tid == mb->core.tid && core.tid >= 0 &&
                      core.mtid == mb->core.tid && mb->core.mtid == core.tid && core.mpos == mb->core.pos &&
                      mb->core.mpos == core.pos && !!(core.flag & BAM_FMREVERSE) == !!(mb->core.flag & BAM_FREVERSE) &&
                      !!(mb->core.flag & BAM_FMREVERSE) == !!(core.flag & BAM_FREVERSE) && !(core.flag & BAM_FMUNMAP) &&
                      !(mb->core.flag & BAM_FMUNMAP);
            if (ok) {
                // The template spans the leftmost start to the rightmost
                // end; the leftmost record gets the positive length, and on
                // equal starts the first read of the pair.
                int64_t left = std::min<int64_t>(a, m->apos);
                int64_t right = std::max<int64_t>(trueEnd[(size_t)k], trueEnd[(size_t)mi]);
                int64_t t = right - left + 1;
                int64_t tb, tm;
                if (a != m->apos) {
                    tb = a < m->apos ? t : -t;
                } else {
                    const bool b1 = core.flag & BAM_FREAD1, b2 = core.flag & BAM_FREAD2;
                    const bool m1 = mb->core.flag & BAM_FREAD1, m2 = mb->core.flag & BAM_FREAD2;
                    if (b1 && !b2 && m2 && !m1)
                        tb = t;
                    else if (m1 && !m2 && b2 && !b1)
                        tb = -t;
                    else
                        tb = INT64_MAX; // no rule both readers share
                }
                tm = -tb;
                ok = tb != INT64_MAX && t <= INT32_MAX && core.isize == tb && mb->core.isize == tm;
            }
            if (ok) {
                attached = true;
                r->mate_pos = m->apos;
                r->tlen = core.isize;
                r->mate_flags =
                    ((m->flags & BAM_FUNMAP) ? CRAM_M_UNMAP : 0) | ((m->flags & BAM_FREVERSE) ? CRAM_M_REVERSE : 0);
                cram_stats_del(st(c, DS_NP), m->mate_pos);
                cram_stats_del(st(c, DS_MF), m->mate_flags);
                cram_stats_del(st(c, DS_TS), m->tlen);
                cram_stats_del(st(c, DS_NS), m->mate_ref_id);
                cram_stats_count_value(st(c, DS_CF), r->cram_flags);
                cram_stats_del(st(c, DS_CF), m->cram_flags);
                m->cram_flags = (m->cram_flags & ~CRAM_FLAG_DETACHED) | CRAM_FLAG_MATE_DOWNSTREAM;
                cram_stats_count_value(st(c, DS_CF), m->cram_flags);
                m->mate_line = k - mi - 1;
                cram_stats_count_value(st(c, DS_NF), m->mate_line);
                downstream[(size_t)k] = 1;
                it = k;
            }
        }
    }
    if (!attached) {
        r->mate_flags =
            ((core.flag & BAM_FMUNMAP) ? CRAM_M_UNMAP : 0) | ((core.flag & BAM_FMREVERSE) ? CRAM_M_REVERSE : 0);
        cram_stats_count_value(st(c, DS_MF), r->mate_flags);
        r->mate_pos = core.mpos >= 0 ? core.mpos + 1 : 0;
        cram_stats_count_value(st(c, DS_NP), r->mate_pos);
        r->tlen = core.isize;
        cram_stats_count_value(st(c, DS_TS), r->tlen);
        r->cram_flags |= CRAM_FLAG_DETACHED;
        cram_stats_count_value(st(c, DS_CF), r->cram_flags);
        r->mate_ref_id = core.mtid;
        cram_stats_count_value(st(c, DS_NS), r->mate_ref_id);
    }
    r->mqual = core.mapq;
    cram_stats_count_value(st(c, DS_MQ), r->mqual);
    r->mate_ref_id = core.mtid;
    if (!(r->flags & BAM_FUNMAP)) {
        e->firstBase = std::min(e->firstBase, a);
        e->lastBase = std::max(e->lastBase, r->aend);
    }
    return 0;
}

// ---- writing the records through the coders ----

// One value of a data series through its coder; a missing coder or a value
// its statistics never saw fails with the series named.
int put(cram_slice_rec* s, cram_coder** cds, int ds, int32_t v)
{
    cram_coder* cd = cds[ds];
    if (cd && cd->encode(s, cd, &v, 1) == 0) return 0;
    fprintf(stderr, "Failed to encode value %d of data series %d\n", v, ds);
    return -1;
}
int putByte(cram_slice_rec* s, cram_coder** cds, int ds, int v)
{
    cram_coder* cd = cds[ds];
    unsigned char b = (unsigned char)v;
    if (cd && cd->encode(s, cd, &b, 1) == 0) return 0;
    fprintf(stderr, "Failed to encode value %d of data series %d\n", v, ds);
    return -1;
}

int writeRecords(cram_file* f, cram_container_rec* c, cram_slice_rec* s)
{
    cram_comp_header* h = c->comp_hdr;
    cram_coder** cd = h->codecs;
    const bool multi = s->hdr->ref_seq_id == -2;
    int32_t prev = s->hdr->ref_seq_start;
    const cram_feature_rec* fa = (const cram_feature_rec*)s->features;
    const unsigned char* bases = s->work[W_BASES] ? s->work[W_BASES]->data : nullptr;
    const std::vector<int32_t>& tagIds = ((EncState*)c->tags_used)->tagIds;
    const bool v1 = major(f) == 1;
    int r = 0;
    for (int i = 0; i < s->hdr->num_records && r == 0; i++) {
        cram_record_rec* cr = &s->crecs[i];
        r |= put(s, cd, DS_BF, (int32_t)f->bam_flag_swap[cr->flags & 0xfff]);
        r |= put(s, cd, DS_CF, cr->cram_flags);
        if (multi) r |= put(s, cd, DS_RI, cr->ref_id);
        r |= put(s, cd, DS_RL, cr->len);
        if (c->sorted) {
            r |= put(s, cd, DS_AP, cr->apos - prev);
            prev = cr->apos;
        } else {
            r |= put(s, cd, DS_AP, cr->apos);
        }
        r |= put(s, cd, DS_RG, cr->rg);
        if (cr->cram_flags & CRAM_FLAG_DETACHED) {
            r |= put(s, cd, DS_MF, cr->mate_flags);
            r |= put(s, cd, DS_NS, cr->mate_ref_id);
            r |= put(s, cd, DS_NP, cr->mate_pos);
            r |= put(s, cd, DS_TS, cr->tlen);
        } else if (cr->cram_flags & CRAM_FLAG_MATE_DOWNSTREAM) {
            r |= put(s, cd, DS_NF, cr->mate_line);
        }
        if (v1) {
            r |= putByte(s, cd, DS_TC, cr->ntags);
            for (int j = 0; j < cr->ntags; j++) r |= put(s, cd, DS_TN, tagIds[(size_t)(cr->tn + j)]);
        } else {
            r |= put(s, cd, DS_TL, cr->TL);
        }
        if (cr->flags & BAM_FUNMAP) {
            if (cr->len > 0 && !(cr->cram_flags & CRAM_FLAG_NO_SEQ)) {
                if (!cd[DS_BA]) return -1;
                r |= cd[DS_BA]->encode(s, cd[DS_BA], bases + cr->seq, cr->len);
            }
            continue;
        }
        r |= put(s, cd, DS_FN, cr->nfeature);
        int32_t last = 0;
        for (int j = 0; j < cr->nfeature && r == 0; j++) {
            const cram_feature_rec& ft = fa[cr->feature + j];
            r |= putByte(s, cd, DS_FC, ft.code);
            r |= put(s, cd, DS_FP, ft.pos - last);
            last = ft.pos;
            switch (ft.code) {
            case 'B':
            case 'i':
                r |= putByte(s, cd, DS_BA, ft.v1);
                break;
            case 'I':
            case 'S':
            case 'Q':
                break;
            case 'D':
                r |= put(s, cd, DS_DL, ft.v1);
                break;
            case 'H':
                r |= put(s, cd, DS_HC, ft.v1);
                break;
            case 'N':
                r |= put(s, cd, DS_RS, ft.v1);
                break;
            case 'P':
                r |= put(s, cd, DS_PD, ft.v1);
                break;
            case 'X':
                r |= putByte(s, cd, DS_BS, ft.v1);
                break;
            case 'b':
                if (!cd[DS_BB]) return -1;
                r |= cd[DS_BB]->encode(s, cd[DS_BB], bases + ft.v1, ft.v2);
                break;
            default:
                fprintf(stderr, "unhandled feature code %c\n", ft.code);
                return -1;
            }
        }
        r |= put(s, cd, DS_MQ, cr->mqual);
    }
    return r ? -1 : 0;
}

int storedSize(cram_file* f, cram_block_rec* b) { return (int)cram_block_size(f, b); }

void md5Of(const char* bases, int64_t n, unsigned char out[16])
{
    std::vector<char> up((size_t)n);
    for (int64_t i = 0; i < n; i++) up[(size_t)i] = (char)kUpper.t[(unsigned char)bases[i]];
    unsigned int dl = 0;
    EVP_Digest(up.data(), (size_t)n, out, &dl, EVP_md5(), nullptr);
}

// Codec of a series chosen by its statistics.
cram_coder* byStats(cram_file* f, cram_container_rec* c, int ds, int kind)
{
    cram_stats* s = c->stats[ds];
    int enc = cram_stats_encoding(f, s);
    cram_encoder_params p;
    p.content_id = ds;
    return cram_encoder_create(enc, s, kind, &p, f->version);
}

} // namespace

cram_block_rec* cram_encode_slice_header(cram_file* f, cram_slice_rec* s)
{
    cram_slice_header* h = s->hdr;
    std::vector<unsigned char> buf(5 * (size_t)(h->num_blocks > 0 ? h->num_blocks : 0) + 56 +
                                   5 * (size_t)h->num_content_ids);
    unsigned char* cp = buf.data();
    cp += cram_itf8_store(cp, h->ref_seq_id);
    cp += cram_itf8_store(cp, h->ref_seq_start);
    cp += cram_itf8_store(cp, h->ref_seq_span);
    cp += cram_itf8_store(cp, h->num_records);
    if (major(f) == 2)
        cp += cram_itf8_store(cp, (int32_t)h->record_counter);
    else if (major(f) >= 3)
        cp += cram_ltf8_store(cp, h->record_counter);
    cp += cram_itf8_store(cp, h->num_blocks);
    cp += cram_itf8_store(cp, h->num_content_ids);
    for (int i = 0; i < h->num_content_ids; i++) cp += cram_itf8_store(cp, h->block_content_ids[i]);
    if (h->content_type == MAPPED_SLICE) cp += cram_itf8_store(cp, h->ref_base_id);
    if (major(f) >= 2) {
        memcpy(cp, h->md5, 16);
        cp += 16;
    }
    cram_block_rec* b = cram_block_create(MAPPED_SLICE, 0);
    if (!b || cram_block_append(b, buf.data(), (size_t)(cp - buf.data())) < 0) {
        cram_block_destroy(b);
        f->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    cram_block_update_size(b);
    b->comp_size = b->uncomp_size;
    return b;
}

namespace {

cram_block_rec* encodeCompHeader(cram_file* f, cram_container_rec* c, cram_comp_header* h)
{
    EncState* e = (EncState*)c->tags_used;
    cram_block_rec* b = cram_block_create(COMPRESSION_HEADER, 0);
    cram_block_rec* t = cram_block_create(EXTERNAL, 0);
    if (!b || !t || cram_block_grow(b, 4096) < 0) {
        cram_block_destroy(b);
        cram_block_destroy(t);
        return nullptr;
    }
    bool ok = true;
    auto app = [&](cram_block_rec* x, const void* d, size_t n) { ok = ok && cram_block_append(x, d, n) >= 0; };
    auto itf = [&](cram_block_rec* x, int32_t v) { ok = ok && cram_block_append_itf8(x, v) >= 0; };
    auto section = [&]() {
        itf(b, (int32_t)t->byte);
        app(b, t->data, t->byte);
        t->byte = 0;
    };

    const bool v1 = major(f) == 1;
    // 1.x: the container's place and size, and no landmarks.
    if (v1)
        for (int32_t x : {c->ref_seq_id, c->ref_seq_start, c->ref_seq_span, c->num_records, 0}) itf(b, x);

    // Preservation map.
    {
        int n = 0;
        cram_block_rec* body = cram_block_create(EXTERNAL, 0);
        unsigned char one = 1, zero = 0;
        auto flag = [&](const char* key, unsigned char* value) {
            app(body, key, 2);
            app(body, value, 1);
            n++;
        };
        if (!body)
            ok = false;
        else if (v1) {
            flag("RN", &one);
            flag("PI", &zero);
            flag("UI", &one);
            flag("MI", &one);
            // Readers take positions as deltas unless told otherwise.
            if (!c->sorted) flag("AP", &zero);
        } else {
            flag("RN", &one);
            flag("AP", c->sorted ? &one : &zero);
            if (f->embed_ref || f->no_ref) flag("RR", &zero);
            app(body, "SM", 2);
            unsigned char sm[5] = {0x1b, 0x1b, 0x1b, 0x1b, 0x1b};
            app(body, sm, 5);
            n++;
            app(body, "TD", 2);
            std::string td;
            for (const std::string& l : e->lines) {
                td += l;
                td.push_back('\0');
            }
            itf(body, (int32_t)td.size());
            app(body, td.data(), td.size());
            n++;
        }
        if (body) {
            itf(t, n);
            app(t, body->data, body->byte);
            cram_block_destroy(body);
            section();
        }
    }

    // Data series map.
    {
        static const struct {
            const char* key;
            int ds;
        } order[] = {{"BF", DS_BF}, {"CF", DS_CF}, {"RL", DS_RL}, {"AP", DS_AP}, {"RG", DS_RG}, {"MF", DS_MF},
                     {"NS", DS_NS}, {"NP", DS_NP}, {"TS", DS_TS}, {"NF", DS_NF}, {"TC", DS_TC}, {"TN", DS_TN},
                     {"TL", DS_TL}, {"FN", DS_FN}, {"FC", DS_FC}, {"FP", DS_FP}, {"BS", DS_BS}, {"IN", DS_IN},
                     {"DL", DS_DL}, {"BA", DS_BA}, {"BB", DS_BB}, {"MQ", DS_MQ}, {"RN", DS_RN}, {"QS", DS_QS},
                     {"QQ", DS_QQ}, {"RI", DS_RI}, {"SC", DS_SC}, {"RS", DS_RS}, {"PD", DS_PD}, {"HC", DS_HC}};
        cram_block_rec* body = cram_block_create(EXTERNAL, 0);
        if (!body) ok = false;
        int n = 0;
        for (const auto& o : order) {
            cram_coder* cd = h->codecs[o.ds];
            if (!cd || !body) continue;
            if (cd->store(cd, body, o.key, f->version) < 0) ok = false;
            n++;
        }
        if (body) {
            itf(t, n);
            app(t, body->data, body->byte);
            cram_block_destroy(body);
            section();
        }
    }

    // Tag encoding map.
    {
        cram_block_rec* body = cram_block_create(EXTERNAL, 0);
        if (!body) ok = false;
        int n = 0;
        for (int32_t key : e->tagSet) {
            if (!body) break;
            const int c1 = (key >> 16) & 0xff, c2 = (key >> 8) & 0xff, type = key & 0xff;
            unsigned char rec[16];
            int len = 0;
            auto fixed = [&](int sz) {
                const unsigned char r[11] = {0x04, 0x09, 0x03, 0x04, 0x01, (unsigned char)sz,
                                             0x01, 0x00, 0x01, 0x01, 0x01};
                memcpy(rec, r, 11);
                len = 11;
            };
            switch (type) {
            case 'B': {
                const uint8_t k2[2] = {(uint8_t)c1, (uint8_t)c2};
                unsigned char id = (unsigned char)tagValueBlock(v1, k2, 'B');
                const unsigned char r[8] = {0x04, 0x06, 0x01, 0x01, id, 0x01, 0x01, id};
                memcpy(rec, r, 8);
                len = 8;
                break;
            }
            case 'Z':
            case 'H': {
                // 1.x gives the content id as a 4-byte integer.
                const uint8_t k2[2] = {(uint8_t)c1, (uint8_t)c2};
                const unsigned char id = (unsigned char)tagValueBlock(v1, k2, (char)type);
                const unsigned char r1[7] = {0x05, 0x05, 0x09, id, 0x00, 0x00, 0x00};
                const unsigned char r[4] = {0x05, 0x02, 0x09, id};
                memcpy(rec, v1 ? r1 : r, v1 ? 7 : 4);
                len = v1 ? 7 : 4;
                break;
            }
            default: {
                // Doubles are no CRAM tag type.
                const int size = bam1_fixed_type_size((char)type);
                if (size < 1 || size > 4) {
                    fprintf(stderr, "Unsupported SAM aux type '%c'\n", type);
                    continue;
                }
                fixed(size);
                break;
            }
            }
            itf(body, key);
            app(body, rec, (size_t)len);
            n++;
        }
        if (body) {
            itf(t, n);
            app(t, body->data, body->byte);
            cram_block_destroy(body);
            section();
        }
    }
    cram_block_destroy(t);
    if (!ok) {
        cram_block_destroy(b);
        return nullptr;
    }
    cram_block_update_size(b);
    b->comp_size = b->uncomp_size;
    if (f->verbose) fprintf(stderr, "Wrote compression block header in %d bytes\n", b->uncomp_size);
    return b;
}

int encodeSliceBlocks(cram_file* f, cram_container_rec* c, cram_slice_rec* s, int idx, int64_t* counter)
{
    EncState* e = (EncState*)c->tags_used;
    cram_comp_header* h = c->comp_hdr;
    if (f->verbose) fprintf(stderr, "Encode slice %d\n", idx);
    cram_block_rec* slot[kSlots] = {};
    auto fail = [&]() {
        for (int i = 1; i < kSlots; i++) {
            bool work = false;
            for (cram_block_rec* w : s->work)
                if (w == slot[i]) work = true;
            if (!work) cram_block_destroy(slot[i]);
        }
        cram_block_destroy(slot[0]);
        if (!f->err) f->err = CRAM_ERR_OTHER;
        return -1;
    };
    slot[0] = cram_block_create(CORE, 0);
    if (!slot[0]) return fail();

    // a. Embedded reference.
    s->hdr->ref_base_id = -1;
    if (f->embed_ref && s->hdr->ref_seq_id >= 0 && e->ref && s->hdr->ref_seq_span > 0) {
        cram_block_rec* rb = cram_block_create(EXTERNAL, 10);
        int64_t off = (int64_t)s->hdr->ref_seq_start - e->refStart;
        int64_t n = s->hdr->ref_seq_span;
        if (!rb || off < 0 || off + n > (int64_t)e->refEnd - e->refStart + 1 || cram_block_grow(rb, (size_t)n) < 0) {
            cram_block_destroy(rb);
            return fail();
        }
        for (int64_t i = 0; i < n; i++) rb->data[i] = kUpper.t[(unsigned char)e->ref[off + i]];
        rb->byte = (size_t)n;
        slot[10] = rb;
        s->hdr->ref_base_id = 10;
    }
    // b. Record counter.
    s->hdr->record_counter = c->record_counter + *counter;
    *counter += s->hdr->num_records;
    c->num_records += s->hdr->num_records;

    // d. Blocks of the data series (15 to 38; the tag ids and tag counts of
    // 1.x).
    static const int kSeries[] = {DS_BF, DS_CF, DS_AP, DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP,
                                  DS_NF, DS_RL, DS_FN, DS_FC, DS_FP, DS_DL, DS_BA, DS_BS, DS_TL,
                                  DS_RI, DS_RS, DS_PD, DS_HC, DS_BB, DS_QQ, DS_TN, DS_TC};
    for (int ds : kSeries) {
        cram_coder* cd = h->codecs[ds];
        if (!cd) continue;
        switch (cd->codec) {
        case E_EXTERNAL:
        case E_BYTE_ARRAY_STOP:
            if (!slot[ds] && !(slot[ds] = cram_block_create(EXTERNAL, ds))) return fail();
            if (cd->codec == E_EXTERNAL)
                cd->external.content_id = ds;
            else
                cd->byte_array_stop.content_id = ds;
            cd->out = slot[ds];
            break;
        case E_BYTE_ARRAY_LEN: {
            cram_coder* sub[2] = {cd->byte_array_len.len_codec, cd->byte_array_len.val_codec};
            for (cram_coder* sc : sub) {
                if (sc->codec == E_EXTERNAL) {
                    int id = sc->external.content_id;
                    if (id < 0 || id >= kSlots) return fail();
                    if (!slot[id] && !(slot[id] = cram_block_create(EXTERNAL, id))) return fail();
                    sc->out = slot[id];
                } else {
                    sc->out = slot[0];
                }
            }
            cd->out = slot[0];
            break;
        }
        default:
            cd->out = slot[0];
            break;
        }
    }
    // e. The records.
    if (writeRecords(f, c, s) < 0) return fail();

    // f. Sizes; the working blocks take their slots.
    cram_block_rec* core = slot[0];
    core->uncomp_size = core->comp_size = (int32_t)(core->byte + (core->bit != 7 ? 1 : 0));
    const int workSlot[CRAM_SIZING_SLOTS] = {-1, 1, DS_RN, DS_QS, DS_IN, DS_SC, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int w = 1; w < CRAM_SIZING_SLOTS; w++) {
        int id = workSlot[w];
        if (!s->work[w]) continue;
        if (slot[id]) {
            // A series coder made its own (empty) block: the working one wins.
            cram_block_destroy(slot[id]);
        }
        slot[id] = s->work[w];
        slot[id]->content_type = EXTERNAL;
        slot[id]->content_id = id;
        s->work[w] = nullptr;
    }
    for (int i = 1; i < kSlots; i++)
        if (slot[i]) {
            slot[i]->uncomp_size = slot[i]->comp_size = (int32_t)slot[i]->byte;
        }

    // g. Compression.
    const int L = f->level;
    uint32_t M = CRAM_METHOD_MASK_ALL;
    if (!f->use_bzip2) M &= ~(1u << BZIP2);
    if (!f->use_rans) M &= ~((1u << RANS0) | (1u << RANS1));
    if (!f->use_lzma) M &= ~(1u << LZMA);
    const uint32_t J = L < 6 ? M & ~((1u << GZIP) | (1u << BZIP2) | (1u << LZMA)) : M;
    cram_method_trial* tr = c->trials;
    auto comp = [&](int id, uint32_t mask, int level) {
        if (!slot[id]) return 0;
        return cram_block_compress(f, slot[id], tr ? &tr[id] : nullptr, mask, level);
    };
    if (L > 5 && core->uncomp_size > 500) cram_block_compress(f, core, nullptr, 1u << GZIP, 1);
    if (comp(DS_IN, M, L) < 0) return fail();
    if (L == 1) {
        if (comp(DS_QS, J, 1) < 0) return fail();
        for (int id = 1; id <= 9; id++)
            if (comp(id, M, 1) < 0) return fail();
    } else if (L == 2) {
        if (comp(DS_QS, M, 1) < 0 || comp(DS_BA, M, 1) < 0 || comp(DS_BB, M, 1) < 0) return fail();
        for (int id = 1; id <= 9; id++)
            if (comp(id, M, 2) < 0) return fail();
    } else if (L >= 3) {
        if (comp(DS_QS, M, L) < 0 || comp(DS_BA, M, L) < 0 || comp(DS_BB, M, L) < 0) return fail();
        for (int id = 1; id <= 9; id++)
            if (comp(id, M, L) < 0) return fail();
    }
    if (comp(DS_RN, M & ~((1u << RANS0) | (1u << GZIP_RLE)), std::min(L, 9)) < 0) return fail();
    if (comp(DS_NS, M, L) < 0) return fail();
    for (int i = 1; i < kSlots; i++)
        if (slot[i] && slot[i]->method == RAW) {
            unsigned saved = f->err;
            if (cram_block_compress(f, slot[i], tr && i < CRAM_TRIAL_SERIES ? &tr[i] : nullptr, J, L) < 0)
                f->err = saved;
        }

    // h. Keep the core block and every other block that holds data.
    std::vector<cram_block_rec*> kept{core};
    std::vector<int32_t> ids;
    for (int i = 1; i < kSlots; i++) {
        if (!slot[i]) continue;
        if (slot[i]->uncomp_size > 0) {
            kept.push_back(slot[i]);
            ids.push_back(i);
        } else {
            cram_block_destroy(slot[i]);
        }
        slot[i] = nullptr;
    }
    cram_slice_release_data(s); // working leftovers: base buffer, features
    s->block = (cram_block_rec**)malloc(sizeof(cram_block_rec*) * kept.size());
    s->hdr->block_content_ids = (int32_t*)malloc(sizeof(int32_t) * (ids.size() + 1));
    if (!s->block || !s->hdr->block_content_ids) {
        for (cram_block_rec* k : kept) cram_block_destroy(k);
        f->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    for (size_t i = 0; i < kept.size(); i++) s->block[i] = kept[i];
    s->num_blocks = (int32_t)kept.size();
    for (size_t i = 0; i < ids.size(); i++) s->hdr->block_content_ids[i] = ids[i];
    s->hdr->num_blocks = (int32_t)kept.size();
    s->hdr->num_content_ids = (int32_t)ids.size();

    // i. Slice header.
    cram_block_destroy(s->hdr_block);
    s->hdr_block = cram_encode_slice_header(f, s);
    return s->hdr_block ? 0 : -1;
}

} // namespace

int cram_encode_container(cram_file* f, cram_container_rec* c)
{
    EncState* e = state(c);
    if (!e) {
        f->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    const bool v1 = major(f) == 1;
    const int nrec = (int)e->recs.size();
    if (!e->ref && !f->no_ref && nrec > 0 && cram_prepare_container(f, c, 0, 0) < 0) return -1;
    if (!makeStats(f, c)) {
        f->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    e->tagIds.clear();
    if (!c->comp_hdr && !(c->comp_hdr = cram_comp_header_create())) {
        f->err |= CRAM_ERR_MEMORY;
        return -1;
    }

    // 2. Convert the records slice by slice.
    const int perSlice = c->max_rec > 0 ? c->max_rec : (nrec ? nrec : 1);
    const int nslices = (nrec + perSlice - 1) / perSlice;
    if (nslices > c->max_slice) {
        fprintf(stderr, "Container holds more slices than it was made for\n");
        f->err |= CRAM_ERR_OTHER;
        return -1;
    }
    int base = 0;
    std::vector<int32_t> sliceMax((size_t)nslices, INT32_MIN);
    for (int si = 0; si < nslices; si++) {
        cram_slice_rec* s = c->slices[si];
        if (!s) {
            s = c->slices[si] = cram_slice_create(MAPPED_SLICE, perSlice);
            if (!s) {
                f->err |= CRAM_ERR_MEMORY;
                return -1;
            }
            s->last_apos = e->recs[(size_t)base]->core.pos + 1;
        }
        if (s == c->slice) c->slice = nullptr;
        const int n = std::min(perSlice, nrec - base);
        s->hdr->num_records = n;
        if (!c->multi_seq) s->last_apos = e->recs[(size_t)base]->core.pos + 1;
        const int32_t sliceStart = (int32_t)s->last_apos;
        cram_free_records(s);
        s->crecs = (cram_record_rec*)calloc((size_t)(n ? n : 1), sizeof(cram_record_rec));
        static const int ids[CRAM_SIZING_SLOTS] = {0, 1, DS_RN, DS_QS, DS_IN, DS_SC, 2, 3, 4, 5, 6, 7, 8, 9};
        for (int w = 0; w < CRAM_SIZING_SLOTS; w++)
            if (!s->work[w]) s->work[w] = cram_block_create(EXTERNAL, ids[w]);
        bool okAlloc = s->crecs != nullptr;
        for (cram_block_rec* w : s->work) okAlloc = okAlloc && w;
        if (!okAlloc) {
            f->err |= CRAM_ERR_MEMORY;
            return -1;
        }
        s->max_rec = n;
        cram_slice_presize(f, s);
        if (!s->features) {
            s->features = malloc(1024 * sizeof(cram_feature_rec));
            s->afeatures = s->features ? 1024 : 0;
        }
        s->nfeatures = 0;
        Converter cv{f,
                     c,
                     s,
                     e,
                     base,
                     {NameTable(e, base, n), NameTable(e, base, n)},
                     std::vector<uint8_t>((size_t)n, 0),
                     std::vector<int32_t>((size_t)n, 0)};
        int32_t minStart = INT32_MAX, maxEnd = INT32_MIN;
        for (int k = 0; k < n; k++) {
            const bam1_t* b = e->recs[(size_t)(base + k)];
            if (c->multi_seq && !f->no_ref && b->core.tid >= 0 && b->core.tid != e->refId) {
                releaseStretch(e);
                if (fetchRunReference(f, c, base + k) < 0) return -1;
            }
            if (cv.processOneRead(&s->crecs[k], b, k) < 0) return -1;
            minStart = std::min(minStart, s->crecs[k].apos);
            maxEnd = std::max(maxEnd, s->crecs[k].aend);
        }
        cram_slice_header* h = s->hdr;
        if (c->multi_seq) {
            h->ref_seq_id = -2;
            h->ref_seq_start = 0;
            h->ref_seq_span = 0;
        } else {
            h->ref_seq_id = e->refId;
            if (e->refId < 0) {
                // Unplaced reads start at 0 and end there: span 1, as
                // samtools writes them (and indexes them as "-1 0 1").
                h->ref_seq_start = c->sorted ? sliceStart : 0;
                h->ref_seq_span = 1;
            } else {
                h->ref_seq_start = c->sorted ? sliceStart : minStart;
                h->ref_seq_span = n ? std::max(0, maxEnd - minStart + 1) : 0;
            }
        }
        s->ncigar = 0;
        cram_slice_note_sizes(f, s);
        base += n;
    }
    c->curr_slice = nslices;
    c->curr_c_rec = nrec;

    // 3. The record copies are no longer needed.
    releaseRecords(e);

    // 4. Several references in the container (records of one slice layout
    // per reference run never mix references otherwise).
    if (c->multi_seq && f->verbose) fprintf(stderr, "Multi-ref container\n");

    // 5. MD5 of each slice's reference bases.
    for (int si = 0; si < nslices; si++) {
        cram_slice_header* h = c->slices[si]->hdr;
        memset(h->md5, 0, 16);
        // 1.x slice headers hold no checksum.
        if (v1 || h->ref_seq_id < 0 || c->multi_seq || f->no_ref || !e->ref || h->ref_seq_span <= 0) continue;
        int64_t off = (int64_t)h->ref_seq_start - e->refStart;
        if (off < 0 || off + h->ref_seq_span > (int64_t)e->refEnd - e->refStart + 1) {
            fprintf(stderr, "Slice reaches beyond the reference bases fetched\n");
            f->err |= CRAM_ERR_REFERENCE;
            return -1;
        }
        md5Of(e->ref + off, h->ref_seq_span, h->md5);
    }

    // 6, 7. Codecs.
    c->num_records = 0;
    c->num_blocks = 0;
    c->length = 0;
    cram_comp_header* ch = c->comp_hdr;
    for (cram_coder*& cd : ch->codecs) {
        cram_coder_free(cd);
        cd = nullptr;
    }
    const int v = f->version;
    for (int ds : {DS_BF, DS_CF, DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP, DS_NF, DS_RL, DS_FN, DS_FP, DS_DL})
        ch->codecs[ds] = byStats(f, c, ds, KIND_INT);
    for (int ds : {DS_FC, DS_BA, DS_BS}) ch->codecs[ds] = byStats(f, c, ds, KIND_BYTE);
    if (v1) {
        // Tag counts and tag keys per record in place of tag lines.
        ch->codecs[DS_TC] = byStats(f, c, DS_TC, KIND_BYTE);
        ch->codecs[DS_TN] = byStats(f, c, DS_TN, KIND_INT);
    } else {
        for (int ds : {DS_TL, DS_RI, DS_RS, DS_PD, DS_HC}) ch->codecs[ds] = byStats(f, c, ds, KIND_INT);
    }
    if (c->sorted) {
        ch->codecs[DS_AP] = byStats(f, c, DS_AP, KIND_INT);
    } else {
        cram_stats_encoding(f, c->stats[DS_AP]);
        cram_encoder_params p;
        p.min = 0;
        p.max = e->maxApos;
        // The bounds are given: the statistics may hold no value at all
        // (sorting was off from the first record).
        ch->codecs[DS_AP] = cram_encoder_create(E_BETA, nullptr, KIND_INT, &p, v);
    }
    {
        cram_encoder_params p;
        p.stop = 0;
        p.content_id = DS_IN;
        ch->codecs[DS_IN] = cram_encoder_create(E_BYTE_ARRAY_STOP, nullptr, KIND_BYTE_ARRAY, &p, v);
        if (!v1) {
            p.content_id = DS_SC;
            ch->codecs[DS_SC] = cram_encoder_create(E_BYTE_ARRAY_STOP, nullptr, KIND_BYTE_ARRAY, &p, v);
        }
        p.content_id = DS_RN;
        ch->codecs[DS_RN] = cram_encoder_create(E_BYTE_ARRAY_STOP, nullptr, KIND_BYTE_ARRAY, &p, v);
        cram_encoder_params q;
        q.content_id = DS_QS;
        ch->codecs[DS_QS] = cram_encoder_create(E_EXTERNAL, nullptr, KIND_BYTE, &q, v);
        if (major(f) >= 3) {
            cram_encoder_params lp, vp, bp;
            lp.content_id = 42;
            vp.content_id = DS_BB;
            bp.len_codec = E_EXTERNAL;
            bp.val_codec = E_EXTERNAL;
            bp.len_params = &lp;
            bp.val_params = &vp;
            ch->codecs[DS_BB] = cram_encoder_create(E_BYTE_ARRAY_LEN, nullptr, KIND_BYTE_ARRAY, &bp, v);
        }
    }
    // Every series a record writes must have a coder.
    for (int ds = DS_BF; ds < CRAM_STATS_SERIES; ds++)
        if (ds != DS_BB && ds != DS_QQ && c->stats[ds] && c->stats[ds]->nsamp > 0 && !ch->codecs[ds]) {
            fprintf(stderr, "No codec for data series %d\n", ds);
            f->err |= CRAM_ERR_OTHER;
            return -1;
        }

    // 8. Slices.
    int64_t counter = 0;
    for (int si = 0; si < nslices; si++)
        if (encodeSliceBlocks(f, c, c->slices[si], si, &counter) < 0) return -1;
    std::vector<int32_t>().swap(e->tagIds);

    // The container's place: that of its first slice, spanning them all
    // (1.x repeats it in the compression header).
    if (c->multi_seq || nslices == 0) {
        c->ref_seq_id = c->multi_seq ? -2 : -1;
        c->ref_seq_start = 0;
        c->ref_seq_span = 0;
    } else {
        int64_t spanEnd = INT64_MIN;
        for (int si = 0; si < nslices; si++) {
            const cram_slice_header* h = c->slices[si]->hdr;
            spanEnd = std::max<int64_t>(spanEnd, (int64_t)h->ref_seq_start + h->ref_seq_span);
        }
        c->ref_seq_id = c->slices[0]->hdr->ref_seq_id;
        c->ref_seq_start = c->slices[0]->hdr->ref_seq_start;
        c->ref_seq_span = (int32_t)(spanEnd - c->ref_seq_start);
    }

    // 9. Compression header.
    cram_block_destroy(c->comp_hdr_block);
    c->comp_hdr_block = encodeCompHeader(f, c, ch);
    if (!c->comp_hdr_block) {
        f->err |= CRAM_ERR_MEMORY;
        return -1;
    }

    // 10. Landmarks and sizes.
    free(c->landmark);
    c->landmark = (int32_t*)malloc(sizeof(int32_t) * (size_t)(nslices ? nslices : 1));
    if (!c->landmark) {
        f->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    c->num_landmarks = nslices;
    int64_t pos = storedSize(f, c->comp_hdr_block);
    c->num_blocks = 1;
    for (int si = 0; si < nslices; si++) {
        cram_slice_rec* s = c->slices[si];
        c->landmark[si] = (int32_t)pos;
        pos += storedSize(f, s->hdr_block);
        for (int j = 0; j < s->num_blocks; j++) pos += storedSize(f, s->block[j]);
        c->num_blocks += s->num_blocks + 1;
    }
    if (pos > INT32_MAX) {
        fprintf(stderr, "Container larger than 2 GiB\n");
        f->err |= CRAM_ERR_OTHER;
        return -1;
    }
    c->length = (int32_t)pos;

    // 11. The stretch is given back.  The converted records are kept only
    // where the index needs their runs (slices without one reference):
    // containers held for a later merge would otherwise keep them all.
    releaseStretch(e);
    for (int si = 0; si < nslices; si++)
        if (c->slices[si]->hdr->ref_seq_id >= 0) cram_free_records(c->slices[si]);
    return 0;
}
