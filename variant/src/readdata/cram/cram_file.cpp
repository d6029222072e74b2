// Opening, options, flushing and closing of CRAM files, the tables the
// record codec shares, and the read and buffer-sizing statistics.
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/bam/bam_record.h"
#include "base/env.h"
#include "base/startup_check.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"

// One hook table shared by every file of the process, built on first call; each use in this file
// tests a hook for null before calling it, so an unset hook simply skips index, container-info or
// reference-handle work.
cram_layer_hooks& cram_hooks()
{
    static cram_layer_hooks hooks;
    return hooks;
}

namespace {

// The major version sits in the high byte of version: 3.0 is stored as 3<<8 = 768, and 768>>8
// gives 3.
inline int major(const cram_file* fd) { return fd->version >> 8; }

// Fills the base lookup tables, the flag translation tables and the substitution matrix from
// fd->version; it is rerun when the version option changes, so it overwrites every entry it relies
// on.
void fillTables(cram_file* fd)
{
    // L1 maps A, C, G, T in either case to 0..3 and every other byte to 4; L2 does the same but
    // gives N (either case) 4 and every other byte 5.
    for (int i = 0; i < 256; i++) {
        fd->L1[i] = 4;
        fd->L2[i] = 5;
    }
    const char* bases = "ACGT";
    for (int k = 0; k < 4; k++) {
        fd->L1[(unsigned char)bases[k]] = fd->L1[(unsigned char)tolower(bases[k])] = (uint8_t)k;
        fd->L2[(unsigned char)bases[k]] = fd->L2[(unsigned char)tolower(bases[k])] = (uint8_t)k;
    }
    fd->L2['N'] = fd->L2['n'] = 4;

    memset(fd->cram_flag_swap, 0, sizeof fd->cram_flag_swap);
    memset(fd->bam_flag_swap, 0, sizeof fd->bam_flag_swap);
    // Version 1 reverses the order of the nine low flag bits between stored and BAM form: stored 3
    // (bits 1 and 2) becomes BAM 1024|512 = 1536, and bam_flag_swap[1536] gives 3 back. Other
    // versions map each value in 0..4095 to itself.
    if (major(fd) == 1) {
        // Stored 1.x flags <-> BAM flags.
        static const uint32_t cramBit[9] = {1, 2, 4, 8, 16, 32, 64, 128, 256};
        static const uint32_t bamBit[9] = {1024, 512, 256, 128, 64, 16, 4, 2, 1};
        for (uint32_t i = 0; i < 512; i++) {
            uint32_t f = 0;
            for (int k = 0; k < 9; k++)
                if (i & cramBit[k]) f |= bamBit[k];
            fd->cram_flag_swap[i] = f;
        }
        for (uint32_t i = 0; i < 4096; i++) {
            uint32_t f = 0;
            for (int k = 0; k < 9; k++)
                if (i & bamBit[k]) f |= cramBit[k];
            fd->bam_flag_swap[i] = f;
        }
    } else {
        for (uint32_t i = 0; i < 4096; i++) fd->cram_flag_swap[i] = fd->bam_flag_swap[i] = i;
    }

    // cram_sub_matrix is indexed by reference base & 31, then read base & 31. Each row first holds
    // 4 except columns A, C, G, T, N (0..4). The rows of A, C, G, T, N are then rebuilt: columns
    // 0..19 become 3 and the four bases other than the reference get 0..3 in the order of others.
    // Example: reference C, read G uses "AGTN", giving 1; a read base equal to the reference keeps
    // 3 (T's column, 20, already held 3 from the first pass).
    for (int r = 0; r < 32; r++) {
        for (int c = 0; c < 32; c++) fd->cram_sub_matrix[r][c] = 4;
        fd->cram_sub_matrix[r]['A' & 31] = 0;
        fd->cram_sub_matrix[r]['C' & 31] = 1;
        fd->cram_sub_matrix[r]['G' & 31] = 2;
        fd->cram_sub_matrix[r]['T' & 31] = 3;
        fd->cram_sub_matrix[r]['N' & 31] = 4;
    }
    static const char* const others[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
    const char* refs = "ACGTN";
    for (int k = 0; k < 5; k++) {
        uint8_t* row = fd->cram_sub_matrix[refs[k] & 31];
        for (int c = 0; c < 20; c++) row[c] = 3;
        for (int j = 0; j < 4; j++) row[others[k][j] & 31] = (uint8_t)j;
    }
}

// Releases everything the file owns except fp; the stream is left to the caller, which is why the
// error paths clear fd->fp first.
void freeFile(cram_file* fd)
{
    if (!fd) return;
    free(fd->file_def);
    if (fd->header) sam_header_release(fd->header);
    free(fd->prefix);
    free(fd->trials);
    // ctr and last_ctr may be the same container; clearing last_ctr first stops it being destroyed
    // twice.
    if (fd->last_ctr == fd->ctr) fd->last_ctr = nullptr;
    cram_container_destroy(fd->ctr);
    cram_container_destroy(fd->last_ctr);
    cram_ref_table_free(fd->refs);
    if (fd->index && cram_hooks().index_free) cram_hooks().index_free(fd);
    if (fd->ctr_info && cram_hooks().ctr_info_free) cram_hooks().ctr_info_free(fd->ctr_info);
    free(fd->path);
    free(fd->err_detail);
    free(fd);
}

// cram_dumpstat: the counts of each CRAM input printed when it closes.
bool cramDumpStat()
{
    // Read once and cached; a nonzero setting prints the read statistics when an input file closes
    // without a stats_target.
    static const bool on = envWhole("CRAM_DUMPSTAT", "cram_dumpstat", INT32_MIN, INT32_MAX, 0) != 0;
    return on;
}

const StartupCheck dumpStatCheck("readdata: cram_dumpstat", [] { cramDumpStat(); });

} // namespace

void cram_ref_table_free(cram_ref_table* r)
{
    if (!r) return;
    for (int i = 0; i < r->nref; i++) free(r->ref[i].name);
    free(r->ref);
    // whole_seq belongs to the reference cache (a loaded contig).
    if (r->handle && cram_hooks().ref_handle_free) cram_hooks().ref_handle_free(r->handle);
    free(r);
}

// Replaces fd->refs with a table of name and length per header reference (empty for a null
// header). The old table's handle is moved to the new one before the old table is freed, so an
// installed reference handle survives a header change.
int cram_refs_from_header(cram_file* fd, sam_header_model* hdr)
{
    cram_ref_table* r = (cram_ref_table*)calloc(1, sizeof(cram_ref_table));
    if (!r) return -1;
    r->whole_id = -1;
    int n = hdr ? sam_header_nref(hdr) : 0;
    if (n) {
        r->ref = (cram_ref_entry*)calloc((size_t)n, sizeof(cram_ref_entry));
        if (!r->ref) {
            free(r);
            return -1;
        }
    }
    for (int i = 0; i < n; i++) {
        sq_entry* e = sam_header_ref(hdr, i);
        r->ref[i].name = strdup(e->name ? e->name : "");
        r->ref[i].length = e->len;
        // nref grows as each name is copied, so after a failed strdup the free below releases only
        // the names already made.
        r->nref = i + 1;
        if (!r->ref[i].name) {
            cram_ref_table_free(r);
            return -1;
        }
    }
    if (fd->refs) {
        // Keep the reference handle installed on the file.
        r->handle = fd->refs->handle;
        fd->refs->handle = nullptr;
        cram_ref_table_free(fd->refs);
    }
    fd->refs = r;
    return 0;
}

cram_file* cram_file_open(const char* path, const char* mode)
{
    if (!path || !mode || !mode[0]) return nullptr;
    // Only the first mode letter reaches the stream, with 'b' added when the second is b or c:
    // "wc9" opens the stream as "wb".
    char smode[3] = {mode[0], 0, 0};
    if (mode[1] == 'b' || mode[1] == 'c') smode[1] = 'b';
    IOHandle* fp = cram_stream_open(path, smode);
    if (!fp) return nullptr;
    cram_file* fd = cram_file_open_stream(fp, path, mode);
    // cram_file_open_stream does not close the stream it was given when it fails, so it is closed
    // here.
    if (!fd) cram_stream_close(fp);
    return fd;
}

cram_file* cram_file_open_stream(IOHandle* fp, const char* path, const char* mode)
{
    // Clears this thread's open detail so a message left by an earlier open is not reported for
    // this one.
    cram_file_set_open_detail(nullptr);
    if (!fp || !mode || !mode[0]) return nullptr;
    if (!path) path = "";
    cram_file* fd = (cram_file*)calloc(1, sizeof(cram_file));
    if (!fd) return nullptr;
    fd->level = 5;
    // The first digit anywhere in mode is the compression level: "wb9" gives 9; with no digit, 5.
    for (const char* p = mode; *p; p++) {
        if (isdigit((unsigned char)*p)) {
            fd->level = *p - '0';
            break;
        }
    }
    fd->mode = mode[0];
    fd->path = strdup(path);
    if (!fd->path) {
        free(fd);
        return nullptr;
    }
    if (fd->mode == 'r') {
        fd->fp = fp;
        // Reading needs the file definition and then the SAM header, in that order; data_start
        // records where container data begins after them.
        fd->file_def = cram_file_definition_read(fd);
        if (!fd->file_def) {
            fd->fp = nullptr;
            freeFile(fd);
            return nullptr;
        }
        fd->header = cram_sam_header_read(fd);
        if (!fd->header) {
            fd->fp = nullptr;
            freeFile(fd);
            return nullptr;
        }
        fd->data_start = cram_stream_tell(fp);
    } else {
        fd->file_def = (cram_file_definition*)calloc(1, sizeof(cram_file_definition));
        fd->trials = (cram_method_trial*)malloc(sizeof(cram_method_trial) * CRAM_TRIAL_SERIES);
        if (!fd->file_def || !fd->trials) {
            freeFile(fd);
            return nullptr;
        }
        memcpy(fd->file_def->magic, "CRAM", 4);
        strncpy(fd->file_def->file_id, path, 20);
        for (int i = 0; i < CRAM_TRIAL_SERIES; i++) cram_method_trial_init(&fd->trials[i]);
        // New files are written as version 3.0 (768) unless the version option changes it.
        fd->version = 3 << 8;
    }
    fillTables(fd);

    const char* slash = strrchr(path, '/');
    // prefix is the last path component: "/data/x.cram" gives "x.cram".
    fd->prefix = strdup(slash ? slash + 1 : path);
    if (!fd->prefix) {
        fd->fp = nullptr;
        freeFile(fd);
        return nullptr;
    }
    fd->decode_md = 1;
    fd->seqs_per_slice = 10000;
    fd->slices_per_container = 1;
    fd->use_rans = major(fd) >= 3;
    fd->multi_seq = -1;
    fd->required_fields = 2147483647;
    fd->range.refid = -2;
    fd->ref_id = -2;
    fd->eof = 1;
    fd->size_headroom = 0.25;
    // Write mode starts from an empty reference table; read mode builds its table from the header
    // just read.
    if (cram_refs_from_header(fd, fd->mode == 'r' ? fd->header : nullptr) < 0) {
        fd->fp = nullptr;
        freeFile(fd);
        return nullptr;
    }
    // Attached only on success; every failure path above leaves the stream to the caller.
    fd->fp = fp;
    return fd;
}

int cram_file_set_option(cram_file* fd, int code, ...)
{
    va_list ap;
    va_start(ap, code);
    int r = cram_file_set_voption(fd, code, ap);
    va_end(ap);
    return r;
}

// Each code consumes its own arguments from args in a fixed order; an unknown code prints a
// message and returns -1 without touching fd.
int cram_file_set_voption(cram_file* fd, int code, va_list args)
{
    if (!fd) return -1;
    switch (code) {
    case CRAM_OPT_DECODE_MD:
        fd->decode_md = va_arg(args, int);
        break;
    case CRAM_OPT_PREFIX: {
        const char* p = va_arg(args, const char*);
        char* copy = strdup(p ? p : "");
        if (!copy) return -1;
        free(fd->prefix);
        fd->prefix = copy;
        break;
    }
    case CRAM_OPT_VERBOSITY:
        fd->verbose = va_arg(args, int);
        break;
    case CRAM_OPT_SEQS_PER_SLICE:
        fd->seqs_per_slice = va_arg(args, int);
        break;
    case CRAM_OPT_SLICES_PER_CONTAINER:
        fd->slices_per_container = va_arg(args, int);
        break;
    // The range is stored even when no index_seek hook is installed, in which case the call fails
    // with CRAM_ERR_USAGE; otherwise the hook's result is returned.
    case CRAM_OPT_RANGE: {
        int refid = va_arg(args, int);
        int start = va_arg(args, int);
        int end = va_arg(args, int);
        fd->range.refid = refid;
        fd->range.start = start;
        fd->range.end = end;
        if (!cram_hooks().index_seek) {
            fd->err |= CRAM_ERR_USAGE;
            return -1;
        }
        return cram_hooks().index_seek(fd, refid, start, end);
    }
    case CRAM_OPT_VERSION: {
        const char* s = va_arg(args, const char*);
        int maj, min;
        char extra;
        // sscanf returns 2 only when nothing follows the minor number, so "3.0" passes while
        // "3.0a" (3 conversions) and "3" (1) are refused.
        if (!s || sscanf(s, "%d.%d%c", &maj, &min, &extra) != 2) {
            fprintf(stderr, "Malformed version string %s\n", s ? s : "(null)");
            return -1;
        }
        if (!((maj == 1 && min == 0) || (maj == 2 && (min == 0 || min == 1)) || (maj == 3 && min == 0))) {
            fprintf(stderr, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n");
            return -1;
        }
        // Stored as major*256+minor: "2.1" gives 513. rANS is turned on for 3.x only, and the
        // tables are rebuilt because 1.x uses its own flag mapping.
        fd->version = maj * 256 + min;
        fd->use_rans = maj >= 3;
        // 1.x stores its own flag bits.
        fillTables(fd);
        break;
    }
    case CRAM_OPT_EMBED_REF:
        fd->embed_ref = va_arg(args, int);
        break;
    case CRAM_OPT_IGNORE_MD5:
        fd->ignore_md5 = va_arg(args, int);
        break;
    case CRAM_OPT_MULTI_SEQ_PER_SLICE:
        fd->multi_seq = va_arg(args, int);
        break;
    case CRAM_OPT_NO_REF:
        fd->no_ref = va_arg(args, int);
        break;
    case CRAM_OPT_USE_BZIP2:
        fd->use_bzip2 = va_arg(args, int);
        break;
    case CRAM_OPT_SHARED_REF: {
        // The file takes ownership of r and frees the table it held; passing the table already
        // installed does nothing, so it is not freed from under the file.
        cram_ref_table* r = va_arg(args, cram_ref_table*);
        if (r != fd->refs) {
            cram_ref_table_free(fd->refs);
            fd->refs = r;
        }
        break;
    }
    case CRAM_OPT_USE_LZMA:
        fd->use_lzma = va_arg(args, int);
        break;
    case CRAM_OPT_USE_RANS:
        fd->use_rans = va_arg(args, int);
        break;
    case CRAM_OPT_REQUIRED_FIELDS:
        fd->required_fields = va_arg(args, int);
        break;
    case CRAM_OPT_IGNORE_CRC32:
        fd->ignore_crc32 = va_arg(args, int);
        break;
    case CRAM_OPT_COMPRESSION_LEVEL:
        fd->level = va_arg(args, int);
        break;
    default:
        fprintf(stderr, "Unknown CRAM option code %d\n", code);
        return -1;
    }
    return 0;
}

// Read-mode files have nothing to flush. In write mode the pending container is written; when it
// holds a slice, curr_slice is advanced past it first.
int cram_file_flush(cram_file* fd)
{
    if (!fd) return -1;
    if (fd->mode == 'r') return 0;
    if (fd->ctr) {
        if (fd->ctr->slice) fd->ctr->curr_slice++;
        if (cram_container_flush(fd, fd->ctr) < 0) return -1;
    }
    return 0;
}

int cram_file_close(cram_file* fd)
{
    if (!fd) return -1;
    int r = 0;
    // A failed flush or end-of-file write still closes and frees the file.
    if (fd->mode != 'r') {
        // The end-of-file container is written only after a successful flush, and only for 2.x and
        // later.
        if (cram_file_flush(fd) < 0) r = -1;
        // 1.x has no end-of-file container: the 2.x bytes would not parse
        // as a 1.x container.
        else if (major(fd) >= 2 && cram_write_eof_container(fd) < 0)
            r = -1;
    }
    if (fd->fp && cram_stream_close(fd->fp) < 0) r = -1;
    fd->fp = nullptr;
    if (fd->mode == 'r') {
        // With a stats_target the six counters are added atomically into it, so files closing on
        // different threads can share one total; otherwise they are printed only when
        // cram_dumpstat is on.
        if (fd->stats_target) {
            for (int i = 0; i < 6; i++) __atomic_fetch_add(&fd->stats_target[i], fd->stats[i], __ATOMIC_RELAXED);
        } else if (cramDumpStat()) {
            fprintf(stderr,
                    "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld reads/skipped/dropped "
                    "%s\n",
                    (long)fd->stats[CRAM_STAT_CONTAINERS], (long)fd->stats[CRAM_STAT_SLICES],
                    (long)fd->stats[CRAM_STAT_REWIND_SLICES], (long)fd->stats[CRAM_STAT_READS],
                    (long)fd->stats[CRAM_STAT_SKIPPED], (long)fd->stats[CRAM_STAT_DROPPED], fd->path);
        }
    }
    freeFile(fd);
    return r;
}

int cram_file_eof(cram_file* fd) { return fd ? fd->eof : -1; }

void cram_file_set_detail(cram_file* fd, const char* fmt, ...)
{
    if (!fd) return;
    va_list args;
    va_start(args, fmt);
    char* text = nullptr;
    // A negative return from vasprintf leaves err_detail null instead of pointing at undefined
    // text.
    const int n = vasprintf(&text, fmt, args);
    va_end(args);
    free(fd->err_detail);
    fd->err_detail = n >= 0 ? text : nullptr;
}

namespace {
// Per thread, so the detail of a failed open is read on the thread that opened; an empty string
// means no detail and is returned as null.
thread_local std::string tOpenDetail;
} // namespace

void cram_file_set_open_detail(const char* text) { tOpenDetail = text ? text : ""; }

const char* cram_file_open_detail() { return tOpenDetail.empty() ? nullptr : tOpenDetail.c_str(); }

void cram_file_count(cram_file* fd, int counter, int64_t amount)
{
    // Counter numbers outside 0..5 are ignored.
    if (fd && counter >= 0 && counter < 6) fd->stats[counter] += amount;
}

// Adds the slice's record, CIGAR, feature and work-block byte counts into the file's running
// totals, which cram_slice_presize scales from.
void cram_slice_note_sizes(cram_file* fd, cram_slice_rec* s)
{
    if (!fd || !s || !s->hdr) return;
    // Concurrent encodings of one file add here: the totals only size
    // buffers, but each addition must stay whole.
    __atomic_fetch_add(&fd->size_records, (int64_t)s->hdr->num_records, __ATOMIC_RELAXED);
    __atomic_fetch_add(&fd->size_cigar, (int64_t)s->ncigar, __ATOMIC_RELAXED);
    __atomic_fetch_add(&fd->size_features, (int64_t)s->nfeatures, __ATOMIC_RELAXED);
    for (int i = 0; i < CRAM_SIZING_SLOTS; i++)
        if (s->work[i]) __atomic_fetch_add(&fd->size_blocks[i], (int64_t)s->work[i]->byte, __ATOMIC_RELAXED);
}

// Pre-sizes a slice's buffers from the file totals, scaled by the slice's share of all records so
// far plus size_headroom. Example: totals of 20000 records and 60000 CIGAR entries, a 10000-record
// slice, headroom 0.25: x = 10000/20000*1.25 = 0.625, so 37500 CIGAR entries are allocated.
void cram_slice_presize(cram_file* fd, cram_slice_rec* s)
{
    if (!fd || !s || !s->hdr) return;
    const int64_t records = __atomic_load_n(&fd->size_records, __ATOMIC_RELAXED);
    if (records <= 0 || s->hdr->num_records <= 0) return;
    double x = (double)s->hdr->num_records / (double)records * (1 + fd->size_headroom);
    // Buffers already present are kept; a failed allocation is not an error, the array stays null
    // and its count unchanged.
    if (!s->cigar) {
        long n = (long)(__atomic_load_n(&fd->size_cigar, __ATOMIC_RELAXED) * x);
        if (n > 0 && (s->cigar = (uint32_t*)malloc(sizeof(uint32_t) * (size_t)n))) s->cigar_alloc = n;
    }
    if (!s->features) {
        long n = (long)(__atomic_load_n(&fd->size_features, __ATOMIC_RELAXED) * x);
        // Features are sized at 16 bytes each.
        if (n > 0 && (s->features = malloc(16 * (size_t)n))) s->afeatures = n;
    }
    for (int i = 0; i < CRAM_SIZING_SLOTS; i++) {
        cram_block_rec* b = s->work[i];
        long n = (long)(__atomic_load_n(&fd->size_blocks[i], __ATOMIC_RELAXED) * x);
        // Work blocks are only grown, never shrunk, and a failed realloc keeps the old buffer.
        if (!b || n <= 0 || (size_t)n <= b->alloc) continue;
        unsigned char* d = (unsigned char*)realloc(b->data, (size_t)n);
        if (!d) continue;
        b->data = d;
        b->alloc = (size_t)n;
    }
}

// Builds a BAM header from the model: a NUL-terminated copy of the text plus a name and length per
// reference. The arrays get at least one slot so calloc is never asked for zero elements.
bam1_header_t* cram_header_to_bam(sam_header_model* hdr)
{
    if (!hdr) return nullptr;
    bam1_header_t* h = (bam1_header_t*)calloc(1, sizeof(bam1_header_t));
    if (!h) return nullptr;
    size_t len = sam_header_text_length(hdr);
    h->l_text = (uint32_t)len;
    h->text = (char*)malloc(len + 1);
    int n = sam_header_nref(hdr);
    h->target_name = (char**)calloc((size_t)(n ? n : 1), sizeof(char*));
    h->target_len = (uint32_t*)calloc((size_t)(n ? n : 1), sizeof(uint32_t));
    if (!h->text || !h->target_name || !h->target_len) {
        bam1_header_destroy(h);
        free(h);
        return nullptr;
    }
    memcpy(h->text, sam_header_text(hdr), len);
    h->text[len] = 0;
    for (int i = 0; i < n; i++) {
        sq_entry* e = sam_header_ref(hdr, i);
        h->target_name[i] = strdup(e->name ? e->name : "");
        h->target_len[i] = (uint32_t)e->len;
        // Kept in step with the filled names so bam1_header_destroy frees only those after a
        // failed strdup.
        h->n_targets = i + 1;
        if (!h->target_name[i]) {
            bam1_header_destroy(h);
            free(h);
            return nullptr;
        }
    }
    h->n_targets = n;
    return h;
}

sam_header_model* cram_header_from_bam(const bam1_header_t* h)
{
    if (!h) return nullptr;
    // Empty text gives a new empty model instead of parsing zero bytes.
    if (h->l_text == 0) return sam_header_new();
    return sam_header_parse(h->text, h->l_text);
}
