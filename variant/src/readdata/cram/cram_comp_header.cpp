// Reading compression headers (preservation map, data-series and tag
// encoding maps) and slice headers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_byte_cursor.h"

namespace {

// The version is stored as major * 256 + minor, so shifting right by 8 leaves the major number;
// for example 0x0301 gives 3.
inline int major(const cram_file* fd) { return fd->version >> 8; }

// Links a two-character data-series key to its slot in h->codecs and to the value kind its decoder
// is built with.
struct SeriesInfo {
    const char* key;
    int number;
    int kind;
};

// The kind decides how each decoder delivers values: RN is appended to a block, IN, SC, BB and QQ
// go into a caller's buffer, and FC, BA, BS, QS and TC come out as single bytes.
const SeriesInfo kSeries[] = {
    {"BF", DS_BF, KIND_INT},
    {"CF", DS_CF, KIND_INT},
    {"RI", DS_RI, KIND_INT},
    {"RL", DS_RL, KIND_INT},
    {"AP", DS_AP, KIND_INT},
    {"RG", DS_RG, KIND_INT},
    {"RN", DS_RN, KIND_BYTE_ARRAY_BLOCK},
    {"MF", DS_MF, KIND_INT},
    {"NS", DS_NS, KIND_INT},
    {"NP", DS_NP, KIND_INT},
    {"TS", DS_TS, KIND_INT},
    {"NF", DS_NF, KIND_INT},
    {"TL", DS_TL, KIND_INT},
    {"FN", DS_FN, KIND_INT},
    {"FC", DS_FC, KIND_BYTE},
    {"FP", DS_FP, KIND_INT},
    {"DL", DS_DL, KIND_INT},
    {"BA", DS_BA, KIND_BYTE},
    {"BS", DS_BS, KIND_BYTE},
    {"IN", DS_IN, KIND_BYTE_ARRAY},
    {"SC", DS_SC, KIND_BYTE_ARRAY},
    {"RS", DS_RS, KIND_INT},
    {"PD", DS_PD, KIND_INT},
    {"HC", DS_HC, KIND_INT},
    {"BB", DS_BB, KIND_BYTE_ARRAY},
    {"QQ", DS_QQ, KIND_BYTE_ARRAY},
    {"QS", DS_QS, KIND_BYTE},
    {"MQ", DS_MQ, KIND_INT},
    {"TC", DS_TC, KIND_BYTE},
    {"TN", DS_TN, KIND_INT},
};

// Linear scan of kSeries; returns null for any key not listed, such as TM or TV.
const SeriesInfo* findSeries(int c1, int c2)
{
    for (const SeriesInfo& s : kSeries)
        if (s.key[0] == c1 && s.key[1] == c2) return &s;
    return nullptr;
}

// Hashes a two-character key into one of the 32 chains that both encoding maps use; for example
// 'B' (66) and 'F' (70) give 3*66+70 = 268, and 268 & 31 = 12. Keys that share a bucket share a
// chain, so lookups still compare the full key.
inline int bucket(int c1, int c2) { return (3 * c1 + c2) & 31; }

// Row r lists, in order, the four bases other than the r-th of A, C, G, T, N; the header keeps
// this matrix unless the preservation map has an SM key.
void setDefaultMatrix(cram_comp_header* h)
{
    static const char* const rows[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
    for (int r = 0; r < 5; r++)
        for (int k = 0; k < 4; k++) h->subst_matrix[r][k] = (unsigned char)rows[r][k];
}

} // namespace

// calloc leaves every map chain and codec slot null; ap_delta starts at 1 so it has that value
// when the preservation map has no AP key.
cram_comp_header* cram_comp_header_create()
{
    cram_comp_header* h = (cram_comp_header*)calloc(1, sizeof(cram_comp_header));
    if (!h) return nullptr;
    h->ap_delta = 1;
    setDefaultMatrix(h);
    return h;
}

// Accepts null. Data-series map entries hold only offsets, so only the entries are freed; tag
// entries own their coder; the per-series coders are freed last.
void cram_free_comp_header(cram_comp_header* h)
{
    if (!h) return;
    free(h->landmark);
    free(h->tag_dict.data);
    free(h->tag_dict.entries);
    free(h->tag_dict.lengths);
    for (int i = 0; i < 32; i++) {
        for (cram_map_entry* e = h->rec_encoding_map[i]; e;) {
            cram_map_entry* n = e->next;
            free(e);
            e = n;
        }
        for (cram_map_entry* e = h->tag_encoding_map[i]; e;) {
            cram_map_entry* n = e->next;
            cram_coder_free(e->codec);
            free(e);
            e = n;
        }
    }
    for (cram_coder* c : h->codecs) cram_coder_free(c);
    free(h);
}

cram_coder* cram_comp_header_tag_coder(const cram_comp_header* h, int c1, int c2, int type)
{
    // Packs the key the same way cram_read_comp_header stores it. Entries are pushed at the chain
    // head, so a duplicated key returns the one read last; the result is null when the key is
    // absent.
    int32_t key = (c1 << 16) | (c2 << 8) | type;
    for (cram_map_entry* e = h->tag_encoding_map[bucket(c1, c2)]; e; e = e->next)
        if (e->key == key) return e->codec;
    return nullptr;
}

int cram_read_tag_dictionary(const unsigned char* data, const unsigned char* end, cram_comp_header* h)
{
    CramByteCursor r{data, end};
    // The dictionary is an itf8 byte count n followed by n bytes of NUL-separated entries.
    int32_t n = r.itf8();
    if (!r.ok || n < 0 || !r.has(n)) return -1;
    // Counts the length prefix plus the body, so the caller can advance past both.
    const int consumed = (int)(r.p - data) + n;
    free(h->tag_dict.data);
    free(h->tag_dict.entries);
    free(h->tag_dict.lengths);
    // Clearing first means a second TD key replaces the earlier dictionary.
    h->tag_dict = cram_tag_dict{};
    if (n == 0) return consumed;
    // The extra byte leaves room to append a terminator when the last byte is not NUL.
    unsigned char* d = (unsigned char*)malloc((size_t)n + 1);
    if (!d) return -1;
    memcpy(d, r.p, (size_t)n);
    int size = n;
    // Makes every entry end in NUL; for example "XYZ\0AB" (6 bytes) becomes 7 bytes holding 2
    // entries.
    if (d[size - 1] != 0) d[size++] = 0;
    int entries = 0;
    for (int i = 0; i < size; i++)
        if (d[i] == 0) entries++;
    h->tag_dict.data = d;
    h->tag_dict.size = size;
    h->tag_dict.entries = (unsigned char**)malloc(sizeof(unsigned char*) * (size_t)entries);
    h->tag_dict.lengths = (int32_t*)malloc(sizeof(int32_t) * (size_t)entries);
    // On this failure d is already owned by h, so cram_free_comp_header releases it.
    if (!h->tag_dict.entries || !h->tag_dict.lengths) return -1;
    int start = 0, k = 0;
    for (int i = 0; i < size; i++) {
        if (d[i] != 0) continue;
        h->tag_dict.entries[k] = d + start;
        // Each entry points into d rather than holding a copy, and its length excludes the
        // terminator; two adjacent NULs yield a zero-length entry.
        h->tag_dict.lengths[k] = i - start;
        k++;
        start = i + 1;
    }
    h->tag_dict.nentries = entries;
    return consumed;
}

cram_comp_header* cram_read_comp_header(cram_file* fd, cram_block_rec* b)
{
    if (cram_uncompress_block(b) < 0) {
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    cram_comp_header* h = cram_comp_header_create();
    if (!h) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    // Map entries record offsets into b->data, so b must outlive h.
    h->block = b;
    // Frees all partly built state and flags an I/O error; every malformed field exits through it.
    auto reject = [&]() -> cram_comp_header* {
        cram_free_comp_header(h);
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    };
    const int version = fd->version;
    // A non-positive uncomp_size gives an empty range, so the first read clears r.ok.
    CramByteCursor r{b->data, b->data + (b->uncomp_size > 0 ? b->uncomp_size : 0)};
    // Major version 1 carries the container's reference, record and landmark fields inside this
    // header.
    if (major(fd) == 1) {
        h->ref_seq_id = r.itf8();
        h->ref_seq_start = r.itf8();
        h->ref_seq_span = r.itf8();
        h->num_records = r.itf8();
        h->num_landmarks = r.itf8();
        if (!r.ok || h->num_landmarks < 0 || !r.has(h->num_landmarks)) return reject();
        // Allocates at least one element so that a zero landmark count does not call malloc(0).
        h->landmark = (int32_t*)malloc(sizeof(int32_t) * (size_t)(h->num_landmarks ? h->num_landmarks : 1));
        if (!h->landmark) return reject();
        for (int i = 0; i < h->num_landmarks; i++) h->landmark[i] = r.itf8();
        if (!r.ok) return reject();
    }

    // Preservation map.
    int32_t size = r.itf8();
    // Each of the three maps is an itf8 byte size, then an entry count; the size must fit in the
    // block.
    if (!r.ok || !r.has(size)) return reject();
    const unsigned char* mapEnd = r.p + size;
    int32_t count = r.itf8();
    // Stops at count entries or at mapEnd, whichever comes first; the check after the loop then
    // requires landing exactly on mapEnd, which also catches an entry that overran.
    for (int i = 0; r.ok && i < count && r.p < mapEnd; i++) {
        if (!r.has(2)) return reject();
        int c1 = r.p[0], c2 = r.p[1];
        r.p += 2;
        if ((c1 == 'R' && c2 == 'N') || (c1 == 'A' && c2 == 'P') || (c1 == 'M' && c2 == 'I') ||
            (c1 == 'U' && c2 == 'I') || (c1 == 'P' && c2 == 'I')) {
            int v = r.byte();
            if (c1 == 'R')
                h->read_names_kept = v;
            else if (c1 == 'A')
                h->ap_delta = v;
            else if (c1 == 'M')
                h->mi_flag = v;
            else if (c1 == 'U')
                h->ui_flag = v;
            else
                h->pi_flag = v;
        } else if (c1 == 'R' && c2 == 'R') {
            // An RR byte of 0 sets no_ref.
            fd->no_ref = !r.byte();
        } else if (c1 == 'S' && c2 == 'M') {
            // Each of the five bytes packs four 2-bit column indices for that row's other bases;
            // for example 0x1B (00 01 10 11) puts C, G, T, N in columns 0 to 3, which matches the
            // default row.
            if (!r.has(5)) return reject();
            static const char* const others[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
            for (int row = 0; row < 5; row++) {
                int v = r.p[row];
                for (int k = 0; k < 4; k++)
                    h->subst_matrix[row][(v >> (6 - 2 * k)) & 3] = (unsigned char)others[row][k];
            }
            r.p += 5;
        } else if (c1 == 'T' && c2 == 'D') {
            // The dictionary reader is bounded by the block end rather than mapEnd, and returns
            // the bytes it consumed.
            int n = cram_read_tag_dictionary(r.p, r.end, h);
            if (n < 0) return reject();
            r.p += n;
        } else {
            // Unknown keys are assumed to carry a one-byte value.
            fprintf(stderr, "Unrecognised preservation map key %c%c\n", c1, c2);
            r.byte();
        }
    }
    if (!r.ok || r.p != mapEnd) return reject();

    // Data-series encoding map.
    size = r.itf8();
    if (!r.ok || !r.has(size)) return reject();
    mapEnd = r.p + size;
    count = r.itf8();
    for (int i = 0; r.ok && i < count && r.p < mapEnd; i++) {
        if (!r.has(2)) return reject();
        int c1 = r.p[0], c2 = r.p[1];
        r.p += 2;
        int32_t enc = r.itf8();
        int32_t len = r.itf8();
        if (!r.ok || !r.has(len)) return reject();
        cram_map_entry* e = (cram_map_entry*)calloc(1, sizeof(cram_map_entry));
        if (!e) {
            fd->err |= CRAM_ERR_MEMORY;
            return reject();
        }
        // The raw parameter bytes are kept by offset and size within b->data.
        e->key = (c1 << 8) | c2;
        e->encoding = enc;
        e->offset = (int32_t)(r.p - b->data);
        e->size = len;
        e->next = h->rec_encoding_map[bucket(c1, c2)];
        h->rec_encoding_map[bucket(c1, c2)] = e;
        // Decoders are built only for series in kSeries; E_NULL leaves the slot empty.
        if (const SeriesInfo* si = findSeries(c1, c2)) {
            if (enc != E_NULL) {
                cram_coder* c = cram_decoder_create(enc, r.p, len, si->kind, version);
                if (!c) return reject();
                // A repeated series key replaces the earlier decoder.
                cram_coder_free(h->codecs[si->number]);
                h->codecs[si->number] = c;
            }
        } else if (!((c1 == 'T' && c2 == 'M') || (c1 == 'T' && c2 == 'V'))) {
            fprintf(stderr, "Unrecognised key: %c%c\n", c1, c2);
        }
        // Skips the parameter bytes whether or not a decoder was built.
        r.p += len;
    }
    if (!r.ok || r.p != mapEnd) return reject();

    // Tag encoding map.
    size = r.itf8();
    if (!r.ok || !r.has(size)) return reject();
    mapEnd = r.p + size;
    count = r.itf8();
    for (int i = 0; r.ok && i < count && r.p < mapEnd; i++) {
        int32_t key = r.itf8();
        int32_t enc = r.itf8();
        int32_t len = r.itf8();
        if (!r.ok || !r.has(len)) return reject();
        // The itf8 key holds the two tag characters and the type character, one per byte.
        int c1 = (key >> 16) & 0xff, c2 = (key >> 8) & 0xff, type = key & 0xff;
        cram_map_entry* e = (cram_map_entry*)calloc(1, sizeof(cram_map_entry));
        if (!e) {
            fd->err |= CRAM_ERR_MEMORY;
            return reject();
        }
        e->key = (c1 << 16) | (c2 << 8) | type;
        e->encoding = enc;
        e->offset = (int32_t)(r.p - b->data);
        e->size = len;
        e->next = h->tag_encoding_map[bucket(c1, c2)];
        h->tag_encoding_map[bucket(c1, c2)] = e;
        // Every tag value is decoded as bytes appended to a block; a tag with no buildable decoder
        // rejects the whole header.
        e->codec = cram_decoder_create(enc, r.p, len, KIND_BYTE_ARRAY_BLOCK, version);
        if (!e->codec) return reject();
        r.p += len;
    }
    if (!r.ok || r.p != mapEnd) return reject();
    return h;
}

cram_slice_header* cram_read_slice_header(cram_file* fd, cram_block_rec* b)
{
    cram_slice_header* h = cram_decode_slice_header(fd, b);
    if (!h) fd->err |= CRAM_ERR_IO;
    return h;
}

namespace {

// How many times the coder (and its sub-coders) read the external block id.
int blockReaders(const cram_coder* c, int32_t id)
{
    // Recurses through BYTE_ARRAY_LEN, so a LEN coder whose length and value sub-coders are both
    // EXTERNAL on id 5 counts 2 for id 5; other encodings count 0.
    if (!c) return 0;
    switch (c->codec) {
    case E_EXTERNAL:
        return c->external.content_id == id;
    case E_BYTE_ARRAY_STOP:
        return c->byte_array_stop.content_id == id;
    case E_BYTE_ARRAY_LEN:
        return blockReaders(c->byte_array_len.len_codec, id) + blockReaders(c->byte_array_len.val_codec, id);
    default:
        return 0;
    }
}

} // namespace

// True only when the series is an EXTERNAL int decoder that is the sole reader of its block across
// all series and tag coders. It counts itself, so readers == 1 means no other reader; if RN also
// read the same block, readers would be 2 and the result false.
bool cram_series_read_ahead(const cram_comp_header* h, int series)
{
    // A series number outside 0..DS_END-1 yields false.
    const cram_coder* c = series >= 0 && series < DS_END ? h->codecs[series] : nullptr;
    if (!c || c->codec != E_EXTERNAL || c->kind != KIND_INT) return false;
    const int32_t id = c->external.content_id;
    int readers = 0;
    for (const cram_coder* other : h->codecs) readers += blockReaders(other, id);
    for (const cram_map_entry* bucketHead : h->tag_encoding_map)
        for (const cram_map_entry* e = bucketHead; e; e = e->next) readers += blockReaders(e->codec, id);
    return readers == 1;
}
