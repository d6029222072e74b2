// Whole-slice decoding: the reference window and its checksum, every data
// series of every record, tags, read features rebuilt against the reference
// (bases, qualities, CIGAR, MD and NM), and mate linking.
#include "readdata/cram/cram_decode.h"

#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/crai_index.h"
#include "readdata/cram/sam_header.h"
#include "readdata/fasta/cram_ref.h"

namespace {

inline int major(const cram_file* fd) { return fd->version >> 8; }

// Every slice allocates and frees record arrays and working blocks of a few
// hundred kilobytes to megabytes.  With the allocator's defaults each of them
// is a fresh mapping (or a heap trimmed back after it) whose pages fault in
// anew, which cost more than decoding itself; keeping such blocks in the heap
// reuses the same pages slice after slice.  Settings given in the
// allocator's own environment variables are left as they are.
struct HeapSettings {
    HeapSettings()
    {
        if (!getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, 32 << 20);
        if (!getenv("MALLOC_TRIM_THRESHOLD_")) mallopt(M_TRIM_THRESHOLD, 256 << 20);
    }
};
const HeapSettings kHeapSettings;

std::atomic<bool> gBoundaryBefore{false};
std::atomic<bool> gBoundaryAfter{false};

void boundaryMessage(std::atomic<bool>& once)
{
    if (!once.exchange(true)) fprintf(stderr, "Ref pos outside of ref sequence boundary\n");
}

// Bytes that stand for no known base (N and anything outside the IUPAC
// letters): such a reference base matches no read base in MD and NM.
struct UnknownBases {
    bool v[256];
    UnknownBases()
    {
        for (int c = 0; c < 256; c++) v[c] = true;
        for (const char* p = "ACGTMRWSYKVHDBacgtmrwsykvhdb"; *p; p++) v[(unsigned char)*p] = false;
    }
    bool operator[](unsigned char c) const { return v[c]; }
};
const UnknownBases kUnknownBase;

int64_t refLength(const cram_file* fd, int id)
{
    return fd->refs && id >= 0 && id < fd->refs->nref ? fd->refs->ref[id].length : 0;
}

int pushCigar(cram_slice_rec* s, int op, int64_t len)
{
    if (s->ncigar >= s->cigar_alloc) {
        int64_t n = s->cigar_alloc ? s->cigar_alloc * 2 : 1024;
        uint32_t* c = (uint32_t*)realloc(s->cigar, sizeof(uint32_t) * (size_t)n);
        if (!c) return -1;
        s->cigar = c;
        s->cigar_alloc = n;
    }
    s->cigar[s->ncigar++] = (uint32_t)(len << 4) | (uint32_t)op;
    return 0;
}

// Reserves n bytes at the end of a working block; the offset, or -1.
int64_t reserve(cram_block_rec* b, size_t n)
{
    if (cram_block_grow(b, n + 1) < 0) return -1;
    int64_t off = (int64_t)b->byte;
    b->byte += n;
    return off;
}

int appendText(cram_block_rec* b, const char* t, size_t n) { return cram_block_append(b, t, n); }

int appendDecimal(cram_block_rec* b, int64_t v)
{
    char buf[24];
    int n = snprintf(buf, sizeof buf, "%ld", (long)v);
    return cram_block_append(b, buf, (size_t)n);
}

// Decoding context of one mapped record.
struct FeatureDecoder {
    cram_file* fd;
    cram_comp_header* ch;
    cram_slice_rec* s;
    cram_block_rec* core;
    cram_record_rec* cr;
    char* seq;
    char* qual;
    bool perRecord = false; // the window is the record's own (whole contig)
    int64_t rlen = 0;       // reference length
    int pendOp = BAM_CMATCH;
    int64_t pendLen = 0;
    bool md = false;
    int64_t mdDist = 0;
    int64_t nm = 0;
    cram_block_rec* aux = nullptr;
    bool failed = false; // structural failure
    bool memFailed = false;

    bool corrupt()
    {
        fd->err |= CRAM_ERR_IO;
        failed = true;
        return false;
    }

    cram_coder* coder(int series)
    {
        cram_coder* c = ch->codecs[series];
        if (!c) corrupt();
        return c;
    }
    bool decInt(int series, int32_t* v)
    {
        cram_coder* c = coder(series);
        int one = 1;
        return c && c->decode(s, c, core, v, &one) == 0 ? true : corrupt();
    }
    bool decByte(int series, char* v)
    {
        cram_coder* c = coder(series);
        int one = 1;
        return c && c->decode(s, c, core, v, &one) == 0 ? true : corrupt();
    }
    // Decodes a byte string into out (room bytes); n out.  out may be null
    // (values consumed and dropped).
    bool decBytes(int series, char* out, int room, int* n)
    {
        cram_coder* c = coder(series);
        if (!c) return false;
        *n = out ? room : INT_MAX;
        if (c->decode(s, c, core, out, n) != 0 || *n < 0) return corrupt();
        return !out || *n <= room ? true : corrupt();
    }

    void push(int op, int64_t len)
    {
        if (pendLen != 0 && pendOp != op) {
            if (pushCigar(s, pendOp, pendLen) < 0) memFailed = true;
            pendLen = 0;
        }
        pendOp = op;
        pendLen += len;
    }

    // Makes the window hold 0-based reference position r; false when it
    // cannot (only a per-record window is fetched again).
    bool haveRef(int64_t r, int64_t extra)
    {
        if (!s->ref) return false;
        if (r >= s->ref_start - 1 && r <= s->ref_end - 1) return true;
        if (!perRecord || r < s->ref_start - 1 || r >= rlen) return false;
        int64_t end = r + 1 + extra + cr->len;
        if (end > rlen) end = rlen;
        char* p = cram_ref_fetch(fd, nullptr, cr->ref_id, 1, (int)end, 1);
        if (!p || fd->refs->whole_len < r + 1) return false;
        s->ref = p;
        s->ref_start = 1;
        s->ref_end = (int32_t)fd->refs->whole_len;
        return true;
    }
    inline char refAt(int64_t r) const { return s->ref[r - (s->ref_start - 1)]; }

    // The reference base at r for substitutions and MD; 'N' past the end.
    bool refBase(int64_t r, char* b)
    {
        if (r >= rlen) {
            *b = 'N';
            return true;
        }
        if (!haveRef(r, 1)) return corrupt();
        *b = refAt(r);
        return true;
    }

    // Copies n reference bases from r to seq[at..]: the stretch between
    // features.
    bool stretch(int64_t at, int64_t r, int64_t n, std::atomic<bool>& once)
    {
        if (s->ref) {
            for (int64_t i = 0; i < n; i++) {
                int64_t p = r + i;
                if (p >= rlen || p < 0) {
                    // Past the reference: unknown bases, outside MD and NM.
                    boundaryMessage(once);
                    seq[at + i] = 'N';
                    continue;
                }
                if (!(p >= s->ref_start - 1 && p <= s->ref_end - 1) && !haveRef(p, n - i)) return corrupt();
                // Bulk copy of what the window holds from here.
                int64_t avail = (s->ref_end - 1) - p + 1;
                int64_t k = n - i < avail ? n - i : avail;
                if (p + k > rlen) k = rlen - p;
                const char* from = s->ref + (p - (s->ref_start - 1));
                memcpy(seq + at + i, from, (size_t)k);
                if (md) mdStretch(from, k);
                i += k - 1;
            }
        }
        if (pendLen != 0 && pendOp != BAM_CMATCH) push(BAM_CMATCH, 0);
        pendOp = BAM_CMATCH;
        pendLen += n;
        return true;
    }

    // MD bookkeeping for k bases copied from the reference: matches, bar an
    // unknown reference base, which matches nothing (not even the N it puts
    // in the read).
    void mdStretch(const char* ref, int64_t k)
    {
        for (int64_t j = 0; j < k; j++) {
            if (!kUnknownBase[(unsigned char)ref[j]]) {
                mdDist++;
                continue;
            }
            nm++;
            if (appendDecimal(aux, mdDist) < 0 || appendText(aux, ref + j, 1) < 0) memFailed = true;
            mdDist = 0;
        }
    }

    // MD bookkeeping for one aligned base against the reference base at r
    // (bases past the reference's end take no part).
    void mdBase(int64_t r, char refb, char readb)
    {
        if (r < rlen) mdMismatch(refb, readb);
    }
    void mdMismatch(char refb, char readb)
    {
        if ((refb & ~0x20) == (readb & ~0x20) && !kUnknownBase[(unsigned char)refb]) {
            mdDist++;
            return;
        }
        nm++;
        if (appendDecimal(aux, mdDist) < 0 || appendText(aux, &refb, 1) < 0) memFailed = true;
        mdDist = 0;
    }

    // A base or run the features place at read position pos (1-based):
    // inside the read, or corrupt.
    bool inRead(int64_t pos, int64_t n)
    {
        if (pos < 1 || n < 0 || pos - 1 + n > cr->len) return corrupt();
        return true;
    }

    // The steps of run(), in order.  Each returns false when the record
    // cannot be decoded (the file's error set).
    bool fetchRecordWindow();
    void startMd();
    void presetQualities();
    bool decodeFeatures();
    bool stretchTo(int64_t to, std::atomic<bool>& once);
    bool decodeFeature(char code);
    bool finishAlignment();
    bool decodeMappingQualityAndQualities();
    void finishMdAndNm();

    // One read feature each, at read position fpos.
    bool readBase();
    bool substitution();
    bool insertion();
    bool insertedBase();
    bool deletion();
    bool referenceSkip();
    bool padding();
    bool hardClip();
    bool softClip();
    bool qualityScore();
    bool readBases();
    bool qualityScores();

    // Without stored qualities the read has none (0xff first), unless
    // features give some: a feature quality met while the first is still
    // 0xff makes them all 30 before it is written (as samtools decodes them,
    // also when a feature's quality is 0xff itself).
    void someQualities()
    {
        if (!(cf & CRAM_FLAG_PRESERVE_QUAL) && (unsigned char)qual[0] == 0xff) memset(qual, 30, (size_t)cr->len);
    }

    int run(int cramFlags);

    // State of the record being decoded.
    int cf = 0;
    bool wantMd = false, wantNm = false;
    size_t mdStart = 0;
    int64_t readPos = 1; // next read position (1-based) not yet placed
    int64_t refPos = 0;  // reference position (0-based) of readPos
    int64_t fpos = 0;    // the current feature's read position
    bool keep = false;   // a read without bases drops feature bases
};

int FeatureDecoder::run(int cramFlags)
{
    cf = cramFlags;
    rlen = refLength(fd, cr->ref_id);
    if (!fetchRecordWindow()) return -1;
    aux = s->work[CRAM_WORK_AUX];
    startMd();
    presetQualities();
    if (!decodeFeatures() || !finishAlignment() || !decodeMappingQualityAndQualities()) return -1;
    if (cf & CRAM_FLAG_NO_SEQ) cr->len = 0;
    finishMdAndNm();
    if (perRecord) s->ref = nullptr;
    if (memFailed) {
        fd->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    return 0;
}

// A multi-reference slice has no window: the record fetches its own.  A
// record that starts before the window is refused.
bool FeatureDecoder::fetchRecordWindow()
{
    const int32_t len = cr->len;
    if (!s->ref && !fd->no_ref) {
        if (cr->ref_id < 0 || cr->ref_id >= (fd->refs ? fd->refs->nref : 0)) return corrupt();
        int64_t end = (int64_t)cr->apos + 2 * (int64_t)len;
        if (end > rlen) end = rlen;
        if (end < 1) end = 1;
        char* p = cram_ref_fetch(fd, nullptr, cr->ref_id, 1, (int)end, 1);
        if (!p) {
            fprintf(stderr, "Unable to fetch reference #%d %d..%ld\n", cr->ref_id, cr->apos, (long)end);
            return corrupt();
        }
        s->ref = p;
        s->ref_start = 1;
        s->ref_end = (int32_t)fd->refs->whole_len;
        s->ref_id = cr->ref_id;
        s->ref_free = 0;
        perRecord = true;
    }
    if (s->ref && cr->apos < s->ref_start) {
        fprintf(stderr, "Failed to decode read %.*s at %s:%d\n", cr->name_len,
                (const char*)s->work[CRAM_WORK_NAME]->data + cr->name,
                fd->refs && cr->ref_id >= 0 && cr->ref_id < fd->refs->nref ? fd->refs->ref[cr->ref_id].name : "?",
                cr->apos);
        corrupt();
        if (perRecord) s->ref = nullptr;
        return false;
    }
    return true;
}

// MD and NM are made for a record with bases and a reference; a record that
// carries its own MD or NM keeps it, and only missing ones are made.
void FeatureDecoder::startMd()
{
    md = fd->decode_md && s->ref && !(cf & CRAM_FLAG_NO_SEQ);
    wantMd = md;
    wantNm = md;
    if (md) {
        const unsigned char* a = aux->data + cr->aux;
        const unsigned char* e = a + cr->aux_size;
        while (a && a + 3 <= e) {
            if (a[0] == 'M' && a[1] == 'D') wantMd = false;
            if (a[0] == 'N' && a[1] == 'M') wantNm = false;
            a = bam1_aux_skip(a, e);
        }
    }
    if (!wantMd && !wantNm) md = false;
    mdStart = aux->byte;
    if (wantMd && appendText(aux, "MDZ", 3) < 0) memFailed = true;
}

void FeatureDecoder::presetQualities()
{
    if (!(cf & CRAM_FLAG_PRESERVE_QUAL)) memset(qual, 0xff, (size_t)cr->len);
}

// The features in read order, with the reference copied into the stretches
// between them.
bool FeatureDecoder::decodeFeatures()
{
    const int32_t len = cr->len;
    readPos = 1;
    refPos = (int64_t)cr->apos - 1;
    fpos = 0;
    cr->cigar = (int32_t)s->ncigar;
    int32_t fn = 0;
    if (!decInt(DS_FN, &fn)) return false;
    if (fn < 0 || (int64_t)fn > 4 * (int64_t)len + 65536) return corrupt();
    for (int32_t f = 0; f < fn && !failed; f++) {
        char code = 0;
        int32_t delta = 0;
        if (!decByte(DS_FC, &code) || !decInt(DS_FP, &delta)) return false;
        fpos += delta;
        if (readPos < fpos) {
            if (fpos > (int64_t)len + 1) return corrupt();
            if (!stretchTo(fpos, gBoundaryBefore)) return false;
        }
        keep = len != 0;
        if (!decodeFeature(code)) return false;
        if (memFailed) break;
    }
    return !failed;
}

// Copies the reference from readPos up to read position `to` (exclusive).
bool FeatureDecoder::stretchTo(int64_t to, std::atomic<bool>& once)
{
    if (!stretch(readPos - 1, refPos, to - readPos, once)) return false;
    refPos += to - readPos;
    readPos = to;
    return true;
}

bool FeatureDecoder::decodeFeature(char code)
{
    switch (code) {
    case 'B':
        return readBase();
    case 'X':
        return substitution();
    case 'I':
        return insertion();
    case 'i':
        return insertedBase();
    case 'D':
        return deletion();
    case 'N':
        return referenceSkip();
    case 'P':
        return padding();
    case 'H':
        return hardClip();
    case 'S':
        return softClip();
    case 'Q':
        return qualityScore();
    case 'b':
        return readBases();
    case 'q':
        return qualityScores();
    default:
        return corrupt();
    }
}

bool FeatureDecoder::readBase()
{
    char base = 0, q = 0;
    if (!decByte(DS_BA, &base) || !decByte(DS_QS, &q)) return false;
    if (keep) {
        if (!inRead(fpos, 1)) return false;
        someQualities();
        seq[fpos - 1] = base;
        qual[fpos - 1] = q;
    }
    if (md) {
        char rb;
        if (!refBase(refPos, &rb)) return false;
        mdBase(refPos, rb, base);
    }
    push(BAM_CMATCH, 1);
    readPos++;
    refPos++;
    return true;
}

bool FeatureDecoder::substitution()
{
    char sub = 0;
    if (!decByte(DS_BS, &sub)) return false;
    if ((unsigned char)sub > 3) return corrupt();
    char rb = 'N';
    if (s->ref && refPos < rlen) {
        if (!haveRef(refPos, 1)) return corrupt();
        rb = refAt(refPos);
    }
    char base = (char)ch->subst_matrix[fd->L1[(unsigned char)rb]][(int)sub];
    if (keep) {
        if (!inRead(fpos, 1)) return false;
        seq[fpos - 1] = base;
    }
    // Past the reference's end there is nothing to differ from.
    if (md && refPos < rlen) {
        nm++;
        if (appendDecimal(aux, mdDist) < 0 || appendText(aux, &rb, 1) < 0) memFailed = true;
        mdDist = 0;
    }
    push(BAM_CMATCH, 1);
    readPos++;
    refPos++;
    return true;
}

bool FeatureDecoder::insertion()
{
    int n = 0;
    if (keep) {
        if (!inRead(fpos, 0)) return false;
        if (!decBytes(DS_IN, seq + fpos - 1, (int)(cr->len - (fpos - 1)), &n)) return false;
    } else if (!decBytes(DS_IN, nullptr, 0, &n)) {
        return false;
    }
    push(BAM_CINS, n);
    readPos += n;
    nm += n;
    return true;
}

bool FeatureDecoder::insertedBase()
{
    char base = 0;
    if (!decByte(DS_BA, &base)) return false;
    if (keep) {
        if (!inRead(fpos, 1)) return false;
        seq[fpos - 1] = base;
    }
    push(BAM_CINS, 1);
    readPos++;
    nm++;
    return true;
}

bool FeatureDecoder::deletion()
{
    int32_t n = 0;
    if (!decInt(DS_DL, &n)) return false;
    if (n < 0) return corrupt();
    if (md) {
        if (appendDecimal(aux, mdDist) < 0 || appendText(aux, "^", 1) < 0) memFailed = true;
        for (int32_t k = 0; k < n; k++) {
            char rb;
            if (!refBase(refPos + k, &rb)) return false;
            if (appendText(aux, &rb, 1) < 0) memFailed = true;
        }
        mdDist = 0;
    }
    push(BAM_CDEL, n);
    refPos += n;
    nm += n;
    return true;
}

bool FeatureDecoder::referenceSkip()
{
    int32_t n = 0;
    if (!decInt(DS_RS, &n)) return false;
    if (n < 0) return corrupt();
    push(BAM_CREF_SKIP, n);
    refPos += n;
    return true;
}

bool FeatureDecoder::padding()
{
    int32_t n = 0;
    if (!decInt(DS_PD, &n)) return false;
    if (n < 0) return corrupt();
    push(BAM_CPAD, n);
    return true;
}

bool FeatureDecoder::hardClip()
{
    int32_t n = 0;
    if (!decInt(DS_HC, &n)) return false;
    if (n < 0) return corrupt();
    push(BAM_CHARD_CLIP, n);
    return true;
}

bool FeatureDecoder::softClip()
{
    int series = major(fd) == 1 ? DS_IN : DS_SC;
    int n = 0;
    if (!ch->codecs[series]) {
        // Without a coder the clip is a single unknown base.
        n = 1;
        if (keep) {
            if (!inRead(fpos, 1)) return false;
            seq[fpos - 1] = 'N';
        }
    } else if (keep) {
        if (!inRead(fpos, 0)) return false;
        if (!decBytes(series, seq + fpos - 1, (int)(cr->len - (fpos - 1)), &n)) return false;
    } else if (!decBytes(series, nullptr, 0, &n)) {
        return false;
    }
    if (pendLen != 0 && pushCigar(s, pendOp, pendLen) < 0) memFailed = true;
    pendLen = 0;
    pendOp = BAM_CMATCH;
    if (pushCigar(s, BAM_CSOFT_CLIP, n) < 0) memFailed = true;
    readPos += n;
    return true;
}

bool FeatureDecoder::qualityScore()
{
    char q = 0;
    if (!decByte(DS_QS, &q)) return false;
    if (keep) {
        if (!inRead(fpos, 1)) return false;
        someQualities();
        qual[fpos - 1] = q;
    }
    return true;
}

bool FeatureDecoder::readBases()
{
    int n = 0;
    char* at = nullptr;
    if (keep) {
        if (!inRead(fpos, 0)) return false;
        at = seq + fpos - 1;
        if (!decBytes(DS_BB, at, (int)(cr->len - (fpos - 1)), &n)) return false;
    } else if (!decBytes(DS_BB, nullptr, 0, &n)) {
        return false;
    }
    if (md && at) {
        for (int k = 0; k < n; k++) {
            char rb;
            if (!refBase(refPos + k, &rb)) return false;
            mdBase(refPos + k, rb, at[k]);
        }
    }
    push(BAM_CMATCH, n);
    readPos += n;
    refPos += n;
    return true;
}

// Qualities over bases placed by other features or the reference: nothing
// advances.
bool FeatureDecoder::qualityScores()
{
    int n = 0;
    if (keep) {
        if (!inRead(fpos, 0)) return false;
        someQualities();
        if (!decBytes(DS_QQ, qual + fpos - 1, (int)(cr->len - (fpos - 1)), &n)) return false;
    } else if (!decBytes(DS_QQ, nullptr, 0, &n)) {
        return false;
    }
    return true;
}

// The reference after the last feature, the CIGAR and the alignment end.
bool FeatureDecoder::finishAlignment()
{
    const int32_t len = cr->len;
    if (readPos <= len && !stretchTo((int64_t)len + 1, gBoundaryAfter)) return false;
    if (pendLen != 0 && pushCigar(s, pendOp, pendLen) < 0) memFailed = true;
    cr->ncigar = (int32_t)(s->ncigar - cr->cigar);
    if (refPos > INT32_MAX) return corrupt();
    cr->aend = (int32_t)refPos;
    return true;
}

bool FeatureDecoder::decodeMappingQualityAndQualities()
{
    int32_t mq = 0;
    if (!decInt(DS_MQ, &mq)) return false;
    cr->mqual = mq;
    if (cf & CRAM_FLAG_PRESERVE_QUAL) {
        cram_coder* c = coder(DS_QS);
        int n = cr->len;
        if (!c || c->decode(s, c, core, qual, &n) != 0) return corrupt();
    }
    return true;
}

// Ends the MD text and adds NM, or takes back what was begun.
void FeatureDecoder::finishMdAndNm()
{
    if (!md) {
        aux->byte = mdStart;
        return;
    }
    if (wantMd) {
        if (appendDecimal(aux, mdDist) < 0 || cram_block_append(aux, "", 1) < 0) memFailed = true;
    } else {
        aux->byte = mdStart; // the record keeps its own MD
    }
    if (wantNm) {
        unsigned char t[7] = {'N', 'M', 'I', 0, 0, 0, 0};
        uint32_t v = (uint32_t)nm;
        for (int k = 0; k < 4; k++) t[3 + k] = (unsigned char)(v >> (8 * k));
        if (cram_block_append(aux, t, 7) < 0) memFailed = true;
    }
    cr->aux_size += (int32_t)(aux->byte - mdStart);
}

void md5Hex(const unsigned char* d, char* out)
{
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    out[32] = 0;
}

} // namespace

// ---- reference access ----

char* cram_ref_fetch(cram_file* fd, void* handle, int id, int start, int end, int whole, int* last)
{
    cram_ref_table* t = fd->refs;
    if (!t || id < 0 || id >= t->nref) return nullptr;
    if (!handle) handle = t->handle;
    if (!handle) return nullptr;
    if (whole) {
        if (!t->whole_seq || t->whole_id != id || t->whole_len < end) {
            int len = 0;
            char* p = get_ref((RefHandle*)handle, t->ref[id].name, 1, end, 1, &len);
            if (!p) return nullptr;
            t->whole_seq = p;
            t->whole_id = id;
            t->whole_len = len;
        }
        if (start < 1 || start > t->whole_len) return nullptr;
        if (last) *last = (int)t->whole_len;
        return t->whole_seq + (start - 1);
    }
    int len = 0;
    char* p = get_ref((RefHandle*)handle, t->ref[id].name, start, end, 0, &len);
    if (last) *last = len;
    return p;
}

void cram_ref_release(cram_file* fd, void* handle, char* seq)
{
    if (!handle && fd->refs) handle = fd->refs->handle;
    if (handle && seq) free_ref((RefHandle*)handle, seq);
}

void cram_set_ref_handle(cram_file* fd, void* handle)
{
    if (!fd->refs && cram_refs_from_header(fd, fd->header) < 0) return;
    fd->refs->handle = handle;
    fd->refs->whole_id = -1;
    fd->refs->whole_seq = nullptr;
    fd->refs->whole_len = 0;
}

int cram_decode_features(cram_file* fd, cram_comp_header* ch, cram_slice_rec* s, cram_block_rec* core,
                         cram_record_rec* cr, int cf, char* seq, char* qual)
{
    FeatureDecoder d{fd, ch, s, core, cr, seq, qual};
    return d.run(cf);
}

void cram_free_records(cram_slice_rec* s)
{
    free(s->crecs);
    s->crecs = nullptr;
}

namespace {

// The steps of decoding one slice.  A step that fails for good returns
// false with the file's error set (run() then releases the reference
// window); a value a decoder could not give is remembered in soft, the
// slice is decoded to its end and reported as failed.
class SliceDecoder {
public:
    SliceDecoder(cram_file* fd, cram_container_rec* c, cram_slice_rec* s, sam_header_model* hdr)
        : fd(fd), c(c), s(s), hdr(hdr), ch(c->comp_hdr), sh(s->hdr), v1(major(fd) == 1),
          multiRef(sh && sh->ref_seq_id == -2)
    {}
    int run();

private:
    // The per-record integers of an external block of their own are read
    // ahead for runs of records, one decoder call per run.
    struct ReadAhead {
        int series;
        bool on;
        int32_t v[kReadAheadRecords];
    };

    bool fail(int err)
    {
        fd->err |= err;
        return false;
    }
    bool uncompressBlocks();
    bool allocateRecords();
    void findUnknownReadGroup();
    bool fetchReferenceWindow();
    void releaseWindow();
    bool checkReferenceMd5();
    bool decodeRecords();
    void readAhead(int i);
    bool decodePlacement(cram_record_rec* cr, int i);
    bool decodeName(cram_record_rec* cr);
    bool decodeMate(cram_record_rec* cr, int i);
    bool decodeTags(cram_record_rec* cr);
    bool decodeBasesAndQualities(cram_record_rec* cr);
    void linkMates();
    void placeSingleReferenceSlice();

    int decInt(int series, int32_t* v)
    {
        cram_coder* cd = ch->codecs[series];
        int one = 1;
        return cd->decode(s, cd, core, v, &one);
    }
    int seriesInt(ReadAhead& a, int i, int32_t* v)
    {
        if (!a.on) return decInt(a.series, v);
        *v = a.v[i % kReadAheadRecords];
        return 0;
    }
    cram_coder* coder(int series) const { return ch->codecs[series]; }

    cram_file* fd;
    cram_container_rec* c;
    cram_slice_rec* s;
    sam_header_model* hdr;
    cram_comp_header* ch;
    cram_slice_header* sh;
    cram_block_rec* core = nullptr;
    int nrec = 0;
    const bool v1;
    const bool multiRef;
    int unknownRg = -1;
    int soft = 0;
    ReadAhead ahead[6] = {{DS_BF, false, {}}, {DS_CF, false, {}}, {DS_RI, false, {}},
                          {DS_RL, false, {}}, {DS_AP, false, {}}, {DS_RG, false, {}}};
};

int SliceDecoder::run()
{
    if (!ch || !sh) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    if (!uncompressBlocks() || !allocateRecords()) return -1;
    findUnknownReadGroup();
    if (!fetchReferenceWindow()) return -1;
    if (!checkReferenceMd5() || !decodeRecords()) {
        releaseWindow();
        return -1;
    }
    linkMates();
    releaseWindow();
    placeSingleReferenceSlice();
    cram_slice_note_sizes(fd, s);
    cram_file_count(fd, CRAM_STAT_SLICES, 1);
    cram_file_count(fd, CRAM_STAT_READS, nrec);
    return soft < 0 ? -1 : 0;
}

bool SliceDecoder::uncompressBlocks()
{
    for (int i = 0; i < s->num_blocks; i++) {
        cram_block_rec* b = s->block[i];
        if (b->method > RANS0 && b->method != RANS1 && b->method != GZIP_RLE) {
            if (b->method >= 5 && b->method <= 8)
                fprintf(stderr, "Unsupported CRAM block compression method %d (a CRAM 3.1 codec)\n", b->method);
            else
                fprintf(stderr, "Unknown CRAM block compression method %d\n", b->method);
            return fail(CRAM_ERR_IO);
        }
        if (cram_uncompress_block(b) < 0) return fail(CRAM_ERR_IO);
        b->idx = 0;
    }
    if (s->num_blocks < 1 || s->block[0]->content_type != CORE) return fail(CRAM_ERR_IO);
    core = s->block[0];
    core->bit = 7;
    core->byte = 0;
    return true;
}

bool SliceDecoder::allocateRecords()
{
    nrec = sh->num_records;
    // Every record takes at least one byte somewhere in the slice, bar
    // constant codes: a generous bound keeps a damaged count from allocating.
    if (nrec < 0 || nrec > (1 << 24)) return fail(CRAM_ERR_IO);
    free(s->crecs);
    s->crecs = (cram_record_rec*)calloc((size_t)(nrec ? nrec : 1), sizeof(cram_record_rec));
    if (!s->crecs) return fail(CRAM_ERR_MEMORY);
    s->max_rec = nrec;
    s->ncigar = 0;
    for (int w = 0; w < CRAM_SLICE_WORK_BLOCKS; w++)
        if (s->work[w]) s->work[w]->byte = 0;
    cram_slice_presize(fd, s);
    return true;
}

// A 1.x header always ends with a placeholder read group "UNKNOWN" for
// records without one; later versions name real read groups only.
void SliceDecoder::findUnknownReadGroup()
{
    if (!hdr || !v1) return;
    int nrg = sam_header_nrg(hdr);
    if (nrg > 0) {
        rg_entry* e = sam_header_rg(hdr, nrg - 1);
        if (e && e->name && strcmp(e->name, "UNKNOWN") == 0) unknownRg = nrg - 1;
    }
}

// The reference bases the slice's records are rebuilt against: an embedded
// reference block, or the reference file's window.  On failure the window
// is empty.
bool SliceDecoder::fetchReferenceWindow()
{
    s->ref = nullptr;
    s->ref_free = 0;
    s->ref_id = sh->ref_seq_id;
    const int64_t span = sh->ref_seq_span;
    if (sh->ref_seq_id < 0) return true;
    int32_t start = sh->ref_seq_start;
    int64_t end = (int64_t)start + span - 1;
    if (sh->ref_base_id >= 0) {
        cram_block_rec* b = cram_slice_external_block(s, sh->ref_base_id);
        if (!b) return fail(CRAM_ERR_IO);
        s->ref = (char*)b->data;
        s->ref_start = start;
        if (end - start + 1 > b->uncomp_size) end = (int64_t)start + b->uncomp_size - 1;
        s->ref_end = (int32_t)end;
    } else if (!fd->no_ref) {
        int64_t rl = refLength(fd, sh->ref_seq_id);
        int fs = start;
        if (fs < 1) {
            fprintf(stderr, "Slice starts before base 1.\n");
            fs = 1;
        }
        int64_t fe = end < rl ? end : rl;
        int last = 0;
        char* p = fe >= fs ? cram_ref_fetch(fd, nullptr, sh->ref_seq_id, fs, (int)fe, 0, &last) : nullptr;
        if (p) {
            s->ref = p;
            s->ref_free = 1;
            s->ref_start = fs;
            s->ref_end = (int32_t)(fe < last ? fe : last);
        } else if (span > 0 || start > rl) {
            fprintf(stderr, "Unable to fetch reference #%d %d..%ld\n", sh->ref_seq_id, start, (long)end);
            return fail(CRAM_ERR_IO);
        }
    }
    return true;
}

void SliceDecoder::releaseWindow()
{
    if (s->ref && s->ref_free) cram_ref_release(fd, nullptr, s->ref);
    s->ref = nullptr;
    s->ref_free = 0;
}

// The slice's MD5 of its reference span against the bases fetched.
bool SliceDecoder::checkReferenceMd5()
{
    static const unsigned char zero[16] = {0};
    if (major(fd) < 2 || sh->ref_seq_id < 0 || fd->ignore_md5 || memcmp(sh->md5, zero, 16) == 0) return true;
    const int64_t span = sh->ref_seq_span;
    unsigned char digest[16];
    bool have = false;
    if (s->ref) {
        int64_t off = (int64_t)sh->ref_seq_start - s->ref_start;
        if (off < 0) {
            fprintf(stderr, "Slice starts before base 1.\n");
            off = 0;
        }
        int64_t wsize = (int64_t)s->ref_end - s->ref_start + 1;
        int64_t n = span;
        if (n > wsize) {
            fprintf(stderr, "Slice ends beyond reference end.\n");
            n = wsize;
        }
        if (n > wsize - off) n = wsize - off;
        if (n < 0) n = 0;
        unsigned int dl = 0;
        have = EVP_Digest(s->ref + off, (size_t)n, digest, &dl, EVP_md5(), nullptr) == 1;
    }
    if (!s->ref && span <= 0) {
        // An empty slice span hashes no bases.
        unsigned int dl = 0;
        have = EVP_Digest("", 0, digest, &dl, EVP_md5(), nullptr) == 1;
    }
    if (have && memcmp(digest, sh->md5, 16) == 0) return true;
    char a[33], b[33];
    md5Hex(sh->md5, a);
    if (have) md5Hex(digest, b);
    const char* contig = fd->refs && sh->ref_seq_id < fd->refs->nref && fd->refs->ref[sh->ref_seq_id].name
                             ? fd->refs->ref[sh->ref_seq_id].name
                             : "?";
    cram_file_set_detail(fd,
                         "the reference does not match the CRAM file: the MD5 of contig %s (reference id %d), "
                         "bases %d-%lld, is %s in the file and %s in the reference; give the reference the file "
                         "was written with",
                         contig, sh->ref_seq_id, sh->ref_seq_start, (long long)sh->ref_seq_start + span - 1, a,
                         have ? b : "none (no bases)");
    return fail(CRAM_ERR_IO);
}

bool SliceDecoder::decodeRecords()
{
    for (ReadAhead& a : ahead) a.on = cram_series_read_ahead(ch, a.series) && (a.series != DS_RI || (!v1 && multiRef));
    s->last_apos = sh->ref_seq_start;
    for (int i = 0; i < nrec; i++) {
        cram_record_rec* cr = &s->crecs[i];
        if (i % kReadAheadRecords == 0) readAhead(i);
        if (!decodePlacement(cr, i) || !decodeName(cr) || !decodeMate(cr, i) || !decodeTags(cr) ||
            !decodeBasesAndQualities(cr))
            return false;
        if (fd->err & CRAM_ERR_MEMORY) return false;
    }
    return true;
}

void SliceDecoder::readAhead(int i)
{
    for (ReadAhead& a : ahead) {
        if (!a.on) continue;
        int n = std::min(kReadAheadRecords, nrec - i);
        cram_coder* cd = ch->codecs[a.series];
        if (cd->decode(s, cd, core, a.v, &n) < 0) {
            // The slice is given up; the records still get values.
            soft = -1;
            std::fill(std::begin(a.v), std::end(a.v), 0);
        }
    }
}

// Flags, reference, length, position and read group.
bool SliceDecoder::decodePlacement(cram_record_rec* cr, int i)
{
    int32_t v = 0;
    if (!coder(DS_BF)) return fail(CRAM_ERR_IO);
    soft |= seriesInt(ahead[0], i, &v);
    if (v < 0 || v > 4095) return fail(CRAM_ERR_IO);
    cr->flags = (int32_t)fd->cram_flag_swap[v];
    if (!coder(DS_CF)) return fail(CRAM_ERR_IO);
    soft |= seriesInt(ahead[1], i, &v);
    cr->cram_flags = v1 ? (v & 0xff) : v;
    if (v1 || !multiRef) {
        cr->ref_id = sh->ref_seq_id;
    } else {
        if (!coder(DS_RI)) return fail(CRAM_ERR_IO);
        soft |= seriesInt(ahead[2], i, &cr->ref_id);
    }
    if (!coder(DS_RL)) return fail(CRAM_ERR_IO);
    soft |= seriesInt(ahead[3], i, &cr->len);
    // Reads run to a few megabases; a length beyond 256M is damage.
    if (cr->len < 0 || cr->len > (1 << 28)) return fail(CRAM_ERR_IO);
    if (!coder(DS_AP)) return fail(CRAM_ERR_IO);
    soft |= seriesInt(ahead[4], i, &v);
    if (ch->ap_delta) {
        s->last_apos += v;
        cr->apos = (int32_t)s->last_apos;
    } else {
        cr->apos = v;
        s->last_apos = v;
    }
    if (!coder(DS_RG)) return fail(CRAM_ERR_IO);
    soft |= seriesInt(ahead[5], i, &cr->rg);
    if (cr->rg == unknownRg) cr->rg = -1;
    cr->name = (int32_t)s->work[CRAM_WORK_NAME]->byte;
    cr->name_len = 0;
    return true;
}

// The read name where names are kept with every record.
bool SliceDecoder::decodeName(cram_record_rec* cr)
{
    if (!ch->read_names_kept) return true;
    cram_coder* cd = coder(DS_RN);
    if (!cd) return fail(CRAM_ERR_IO);
    int n = 0;
    soft |= cd->decode(s, cd, core, s->work[CRAM_WORK_NAME], &n);
    cr->name_len = n;
    return true;
}

// A detached record's mate fields (and its name when names are kept only
// for them), or the distance to a mate further down the slice.
bool SliceDecoder::decodeMate(cram_record_rec* cr, int i)
{
    int32_t v = 0;
    cr->mate_line = -1;
    cr->mate_ref_id = -1;
    cr->mate_pos = 0;
    cr->mate_flags = 0;
    cr->tlen = CRAM_TLEN_UNSET;
    if (cr->cram_flags & CRAM_FLAG_DETACHED) {
        if (!coder(DS_MF)) return fail(CRAM_ERR_IO);
        soft |= decInt(DS_MF, &v);
        cr->mate_flags = v1 ? (v & 0xff) : v;
        if (!ch->read_names_kept) {
            cram_coder* cd = coder(DS_RN);
            if (!cd) return fail(CRAM_ERR_IO);
            int n = 0;
            soft |= cd->decode(s, cd, core, s->work[CRAM_WORK_NAME], &n);
            cr->name_len = n;
        }
        if (!coder(DS_NS) || !coder(DS_NP) || !coder(DS_TS)) return fail(CRAM_ERR_IO);
        soft |= decInt(DS_NS, &cr->mate_ref_id);
        soft |= decInt(DS_NP, &cr->mate_pos);
        soft |= decInt(DS_TS, &cr->tlen);
    } else if (cr->cram_flags & CRAM_FLAG_MATE_DOWNSTREAM) {
        if (!coder(DS_NF)) return fail(CRAM_ERR_IO);
        soft |= decInt(DS_NF, &v);
        cr->mate_line = (int32_t)((int64_t)i + v + 1 > INT32_MAX ? INT32_MAX : i + v + 1);
        if ((int64_t)i + v + 1 < 0) cr->mate_line = INT32_MAX;
    }
    return true;
}

// The tags, each appended to the auxiliary block with its key and type.
bool SliceDecoder::decodeTags(cram_record_rec* cr)
{
    cram_block_rec* aux = s->work[CRAM_WORK_AUX];
    cr->aux = (int32_t)aux->byte;
    cr->aux_size = 0;
    cr->ntags = 0;
    auto decodeTag = [&](int c1, int c2, int type) -> int {
        cram_coder* cd = cram_comp_header_tag_coder(ch, c1, c2, type);
        if (!cd) return -1;
        unsigned char t[3] = {(unsigned char)c1, (unsigned char)c2, (unsigned char)type};
        if (cram_block_append(aux, t, 3) < 0) return -1;
        int n = 0;
        if (cd->decode(s, cd, core, aux, &n) < 0) return -1;
        cr->aux_size += n + 3;
        return 0;
    };
    if (!v1) {
        if (!coder(DS_TL)) return fail(CRAM_ERR_IO);
        soft |= decInt(DS_TL, &cr->TL);
        if (cr->TL < 0 || cr->TL >= ch->tag_dict.nentries) {
            soft = -1;
        } else {
            const unsigned char* e = ch->tag_dict.entries[cr->TL];
            int n = ch->tag_dict.lengths[cr->TL] / 3;
            cr->ntags = n;
            for (int k = 0; k < n; k++) soft |= decodeTag(e[3 * k], e[3 * k + 1], e[3 * k + 2]);
        }
        return true;
    }
    char tc = 0;
    cram_coder* cd = coder(DS_TC);
    if (!cd) return fail(CRAM_ERR_IO);
    int one = 1;
    soft |= cd->decode(s, cd, core, &tc, &one);
    cr->ntags = (unsigned char)tc;
    for (int k = 0; k < cr->ntags; k++) {
        int32_t tn = 0;
        if (!coder(DS_TN)) return fail(CRAM_ERR_IO);
        soft |= decInt(DS_TN, &tn);
        soft |= decodeTag((tn >> 16) & 0xff, (tn >> 8) & 0xff, tn & 0xff);
    }
    return true;
}

// Bases and qualities: rebuilt from the read features against the
// reference, or read whole for an unmapped record.
bool SliceDecoder::decodeBasesAndQualities(cram_record_rec* cr)
{
    cram_block_rec* seqs = s->work[CRAM_WORK_SEQ];
    cram_block_rec* quals = s->work[CRAM_WORK_QUAL];
    int64_t so = reserve(seqs, (size_t)cr->len);
    int64_t qo = reserve(quals, (size_t)cr->len);
    if (so < 0 || qo < 0 || so > INT32_MAX || qo > INT32_MAX) return fail(CRAM_ERR_MEMORY);
    cr->seq = (int32_t)so;
    cr->qual = (int32_t)qo;
    char* seq = (char*)seqs->data + so;
    char* qual = (char*)quals->data + qo;
    if (!s->ref) memset(seq, '=', (size_t)cr->len);
    // 1.x codes every record, unmapped ones too, with read features.
    if (!(cr->flags & BAM_FUNMAP) || v1) {
        // A record whose features cannot be rebuilt leaves nothing sound
        // to decode after it.
        if (cram_decode_features(fd, ch, s, core, cr, cr->cram_flags, seq, qual) < 0) return fail(CRAM_ERR_IO);
        return true;
    }
    cr->cigar = (int32_t)s->ncigar;
    cr->ncigar = 0;
    cr->mqual = 0;
    cr->aend = cr->apos;
    if (cr->len) {
        cram_coder* cd = coder(DS_BA);
        if (!cd) return fail(CRAM_ERR_IO);
        int n = cr->len;
        soft |= cd->decode(s, cd, core, seq, &n);
    }
    if (cr->cram_flags & CRAM_FLAG_PRESERVE_QUAL) {
        cram_coder* cd = coder(DS_QS);
        if (!cd) return fail(CRAM_ERR_IO);
        int n = cr->len;
        soft |= cd->decode(s, cd, core, qual, &n);
    } else {
        memset(qual, 0xff, (size_t)cr->len);
    }
    if (cr->cram_flags & CRAM_FLAG_NO_SEQ) cr->len = 0;
    return true;
}

// Mate fields of the records whose mate lies in the slice, and template
// lengths where the file left them to the reader.
void SliceDecoder::linkMates()
{
    for (int i = 0; i < nrec; i++) {
        cram_record_rec* cr = &s->crecs[i];
        if (cr->mate_line < 0) {
            if (cr->mate_flags & CRAM_M_REVERSE) cr->flags |= BAM_FPAIRED | BAM_FMREVERSE;
            if (cr->mate_flags & CRAM_M_UNMAP) cr->flags |= BAM_FMUNMAP;
            if (!(cr->flags & BAM_FPAIRED)) cr->mate_ref_id = -1;
            if (cr->tlen == CRAM_TLEN_UNSET) cr->tlen = 0;
            continue;
        }
        if (cr->mate_line >= nrec) {
            fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", cr->mate_line, nrec - 1);
            cr->mate_line = -1;
            if (cr->tlen == CRAM_TLEN_UNSET) cr->tlen = 0;
            continue;
        }
        cram_record_rec* m = &s->crecs[cr->mate_line];
        if (cr->tlen == CRAM_TLEN_UNSET) {
            if (m->mate_line == -1) m->mate_line = i;
            cram_record_rec* a = (cr->flags & BAM_FREAD2) ? m : cr;
            cram_record_rec* b = a == cr ? m : cr;
            // The template runs from the leftmost start to the rightmost end;
            // the leftmost read gets the positive length (the first read on
            // a tie).
            if (((a->flags | b->flags) & BAM_FUNMAP) || a->ref_id != b->ref_id) {
                a->tlen = b->tlen = 0;
            } else {
                int64_t left = a->apos < b->apos ? a->apos : b->apos;
                int64_t right = a->aend > b->aend ? a->aend : b->aend;
                int64_t t = right - left + 1;
                if (t > INT32_MAX) t = INT32_MAX;
                a->tlen = (int32_t)(a->apos <= b->apos ? t : -t);
                b->tlen = -a->tlen;
            }
        }
        cr->mate_pos = m->apos;
        cr->mate_ref_id = m->ref_id;
        cr->flags |= BAM_FPAIRED;
        if (m->flags & BAM_FUNMAP) {
            cr->tlen = 0;
            cr->flags |= BAM_FMUNMAP;
        }
        if (cr->flags & BAM_FUNMAP) cr->tlen = 0;
        if (m->flags & BAM_FREVERSE) cr->flags |= BAM_FMREVERSE;
        if (cr->tlen == CRAM_TLEN_UNSET) cr->tlen = 0;
    }
}

// A multi-reference slice under a region whose records all lie on one
// reference takes that reference's placement.
void SliceDecoder::placeSingleReferenceSlice()
{
    if (fd->range.refid == -2 || sh->ref_seq_id != -2 || c->max_slice != 1 || nrec <= 0) return;
    int id = s->crecs[0].ref_id;
    bool same = true;
    int32_t aend = s->crecs[0].aend;
    for (int i = 1; i < nrec && same; i++) {
        same = s->crecs[i].ref_id == id;
        if (s->crecs[i].aend > aend) aend = s->crecs[i].aend;
    }
    if (!same) return;
    sh->ref_seq_id = c->ref_seq_id = id;
    sh->ref_seq_start = c->ref_seq_start = s->crecs[0].apos;
    sh->ref_seq_span = c->ref_seq_span = aend - s->crecs[0].apos + 1;
    cram_container_info_put(fd, cram_container_info_from(c));
}

} // namespace

int cram_decode_slice(cram_file* fd, cram_container_rec* c, cram_slice_rec* s, sam_header_model* hdr)
{
    SliceDecoder d{fd, c, s, hdr};
    return d.run();
}
