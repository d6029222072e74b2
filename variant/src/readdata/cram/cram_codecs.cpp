// Value codecs of CRAM slices: decoders built from serialised parameters,
// encoders built from value statistics, and their serialisation.
#include "readdata/cram/cram_codecs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "readdata/cram/cram_byte_cursor.h"
#include "readdata/cram/cram_overflow_counts.h"

namespace {

// Indexed by codec id 0..9; messageName and cram_encoding_name guard the range before indexing.
const char* kNames[10] = {"NULL", "EXTERNAL", "GOLOMB",      "HUFFMAN", "BYTE_ARRAY_LEN", "BYTE_ARRAY_STOP",
                          "BETA", "SUBEXP",   "GOLOMB_RICE", "GAMMA"};

const char* messageName(int id) { return id >= 0 && id <= 9 ? kNames[id] : "(unknown)"; }

typedef CramOverflowCounts OverflowMap;

// calloc zeroes every member, so a coder that fails part way through construction can still go to
// cram_coder_free. KIND_LONG series are coded exactly as KIND_INT.
cram_coder* newCoder(int codec, int kind)
{
    cram_coder* c = (cram_coder*)calloc(1, sizeof(cram_coder));
    if (!c) return nullptr;
    c->codec = codec;
    c->kind = kind == KIND_LONG ? KIND_INT : kind;
    c->free = cram_coder_free;
    return c;
}

cram_block_rec* externalBlock(cram_slice_rec* s, int id) { return s ? cram_slice_external_block(s, id) : nullptr; }

// ---- bit reading ----

inline int getBit(cram_block_rec* b)
{
    // Bits are read most significant first: bit counts down from 7 to 0 within data[byte]. A read
    // at or past uncomp_size returns -1 and does not move the cursor.
    if (b->byte >= (size_t)b->uncomp_size) return -1;
    int v = (b->data[b->byte] >> b->bit) & 1;
    if (--b->bit < 0) {
        b->bit = 7;
        b->byte++;
    }
    return v;
}

// ---- EXTERNAL ----

int externalDecodeInt(cram_slice_rec* s, cram_coder* c, cram_block_rec*, void* out, int* count)
{
    // Decodes *count ITF8 values starting at the external block's idx cursor. A null out still
    // consumes the values, and a slice without the block is accepted only when nothing is asked
    // for.
    int n = *count;
    cram_block_rec* b = externalBlock(s, c->external.content_id);
    if (!b) return n == 0 ? 0 : -1;
    const unsigned char* end = b->data + b->uncomp_size;
    int32_t* o = (int32_t*)out;
    for (int i = 0; i < n; i++) {
        if (b->idx < 0 || b->idx >= b->uncomp_size) return -1;
        int32_t v;
        int k = cram_itf8_get(b->data + b->idx, end, &v);
        if (k < 0) return -1;
        b->idx += k;
        if (o) o[i] = v;
    }
    return 0;
}

int externalDecodeBytes(cram_slice_rec* s, cram_coder* c, cram_block_rec*, void* out, int* count)
{
    int n = *count;
    cram_block_rec* b = externalBlock(s, c->external.content_id);
    if (!b) return n == 0 ? 0 : -1;
    // The sum is taken in 64 bits so that idx + n cannot wrap before it is compared with
    // uncomp_size.
    if (n < 0 || b->idx < 0 || (int64_t)b->idx + n > b->uncomp_size) return -1;
    if (out) memcpy(out, b->data + b->idx, (size_t)n);
    b->idx += n;
    return 0;
}

int externalDecodeBlock(cram_slice_rec* s, cram_coder* c, cram_block_rec*, void* out, int* count)
{
    int n = *count;
    cram_block_rec* b = externalBlock(s, c->external.content_id);
    if (!b) return n == 0 ? 0 : -1;
    if (n < 0 || b->idx < 0 || (int64_t)b->idx + n > b->uncomp_size) return -1;
    // For byte blocks, out is a cram_block_rec that receives the bytes by appending.
    if (out && cram_block_append((cram_block_rec*)out, b->data + b->idx, (size_t)n) < 0) return -1;
    b->idx += n;
    return 0;
}

int growOut(cram_block_rec* b, size_t n)
{
    // Keeps 4 spare bytes beyond the n requested and doubles capacity from 1024. For example, byte
    // = 1500, n = 8 and alloc = 1024 need 1512, so capacity becomes 2048.
    if (b->byte + n + 4 <= b->alloc) return 0;
    size_t cap = b->alloc ? b->alloc : 1024;
    while (cap < b->byte + n + 4) cap *= 2;
    unsigned char* d = (unsigned char*)realloc(b->data, cap);
    if (!d) return -1;
    b->data = d;
    b->alloc = cap;
    return 0;
}

int externalEncode(cram_slice_rec*, cram_coder* c, const void* in, int count)
{
    cram_block_rec* b = c->out;
    if (!b) return -1;
    if (c->kind == KIND_INT) {
        const int32_t* v = (const int32_t*)in;
        for (int i = 0; i < count; i++)
            if (cram_block_append_itf8(b, v[i]) < 0) return -1;
        return 0;
    }
    if (c->kind == KIND_BYTE_ARRAY_BLOCK) {
        fprintf(stderr, "EXTERNAL encoding of a byte block is not supported\n");
        return -1;
    }
    return cram_block_append(b, in, (size_t)count);
}

// Writes the prefix, the codec id, the parameter length and the parameters, which here are the
// content id as ITF8 (5 bytes at most), and returns the number of bytes written to b.
int externalStore(cram_coder* c, cram_block_rec* b, const char* prefix, int)
{
    unsigned char par[5];
    int np = cram_itf8_store(par, c->external.content_id);
    int n = 0;
    if (prefix) {
        size_t l = strlen(prefix);
        if (cram_block_append(b, prefix, l) < 0) return -1;
        n += (int)l;
    }
    int k;
    if ((k = cram_block_append_itf8(b, E_EXTERNAL)) < 0) return -1;
    n += k;
    if ((k = cram_block_append_itf8(b, np)) < 0) return -1;
    n += k;
    if (cram_block_append(b, par, (size_t)np) < 0) return -1;
    return n + np;
}

// ---- HUFFMAN ----

int huffmanDecodeOne(cram_coder* c, cram_block_rec* in, int32_t* sym)
{
    // Canonical decoding: read len bits, then use val - base to index the code that the value
    // would be if it had this length. On a mismatch, the length found there is the next length to
    // try. With lengths 1,2,2 (codes 0,10,11; bases 0,1,1), input "10" reads val 1, index 1 (code
    // 2) misses, len becomes 2, val becomes 2, index 2-1 = 1 matches.
    const cram_huffman_code* codes = c->huffman.codes;
    const int n = c->huffman.ncodes;
    int len = codes[0].length;
    int idx = 0;
    int nbits = 0;
    int32_t val = 0;
    for (;;) {
        while (nbits < len) {
            int bit = getBit(in);
            if (bit < 0) return -1;
            val = (val << 1) | bit;
            nbits++;
        }
        idx = val - codes[idx].base;
        if (idx < 0 || idx >= n) return -1;
        if (codes[idx].code == val && codes[idx].length == len) {
            *sym = codes[idx].symbol;
            return 0;
        }
        int nl = codes[idx].length;
        // The next length must be longer than the bits already read, which guarantees progress,
        // and it must fit in 31 bits.
        if (nl <= nbits || nl > 31) return -1;
        len = nl;
    }
}

int huffmanDecodeInt(cram_slice_rec*, cram_coder* c, cram_block_rec* in, void* out, int* count)
{
    int n = *count;
    int32_t* o = (int32_t*)out;
    for (int i = 0; i < n; i++) {
        int32_t v;
        if (huffmanDecodeOne(c, in, &v) < 0) return -1;
        if (o) o[i] = v;
    }
    return 0;
}

int huffmanDecodeBytes(cram_slice_rec*, cram_coder* c, cram_block_rec* in, void* out, int* count)
{
    int n = *count;
    unsigned char* o = (unsigned char*)out;
    for (int i = 0; i < n; i++) {
        int32_t v;
        if (huffmanDecodeOne(c, in, &v) < 0) return -1;
        if (o) o[i] = (unsigned char)v;
    }
    return 0;
}

// A single symbol has a zero-length code, so each value is that symbol and no bits are consumed.
int huffmanDecodeInt0(cram_slice_rec*, cram_coder* c, cram_block_rec*, void* out, int* count)
{
    int32_t* o = (int32_t*)out;
    if (o)
        for (int i = 0; i < *count; i++) o[i] = c->huffman.codes[0].symbol;
    return 0;
}

int huffmanDecodeBytes0(cram_slice_rec*, cram_coder* c, cram_block_rec*, void* out, int* count)
{
    if (out) memset(out, (unsigned char)c->huffman.codes[0].symbol, (size_t)*count);
    return 0;
}

// Chosen for an empty code table: only a request for zero values can succeed.
int noDecode(cram_slice_rec*, cram_coder*, cram_block_rec*, void*, int* count) { return *count == 0 ? 0 : -1; }

// The decoder and the encoder both sort with this order, so both derive the same canonical codes
// from the same lengths.
bool byLengthThenSymbol(const cram_huffman_code& a, const cram_huffman_code& b)
{
    return a.length != b.length ? a.length < b.length : a.symbol < b.symbol;
}

// ---- bit writing ----

int putBits(cram_block_rec* b, uint32_t val, int nbits)
{
    // Writes most significant bit first. A byte is zeroed when its first bit (bit 7) is written,
    // and room is checked again each time the cursor moves to a new byte.
    if (growOut(b, 8) < 0) return -1;
    for (int i = nbits - 1; i >= 0; i--) {
        if (b->bit == 7) b->data[b->byte] = 0;
        if ((val >> i) & 1) b->data[b->byte] |= (unsigned char)(1 << b->bit);
        if (--b->bit < 0) {
            b->bit = 7;
            b->byte++;
            if (growOut(b, 8) < 0) return -1;
        }
    }
    return 0;
}

int huffmanFind(const cram_coder* c, int32_t sym)
{
    // Symbols -1..127 are looked up in symbol_index, offset by one. Other symbols are found by a
    // linear scan of the codes.
    if (sym >= -1 && sym < 128) {
        int i = c->e_huffman.symbol_index[sym + 1];
        return i >= 0 && c->e_huffman.codes[i].symbol == sym ? i : -1;
    }
    for (int i = 0; i < c->e_huffman.nvals; i++)
        if (c->e_huffman.codes[i].symbol == sym) return i;
    return -1;
}

int huffmanEncode(cram_slice_rec*, cram_coder* c, const void* in, int count)
{
    if (!c->out) return -1;
    int r = 0;
    for (int i = 0; i < count; i++) {
        // The input is int32 values for KIND_INT and bytes for every other kind.
        int32_t v = c->kind == KIND_INT ? ((const int32_t*)in)[i] : ((const unsigned char*)in)[i];
        int k = huffmanFind(c, v);
        if (k < 0) return -1;
        if (putBits(c->out, (uint32_t)c->e_huffman.codes[k].code, c->e_huffman.codes[k].length) < 0) r = -1;
    }
    return r;
}

int huffmanEncode0(cram_slice_rec*, cram_coder*, const void*, int) { return 0; }

int huffmanStore(cram_coder* c, cram_block_rec* b, const char* prefix, int)
{
    // Parameters are built in a scratch block first so that their byte length can be written ahead
    // of them.
    cram_block_rec* p = cram_block_create(EXTERNAL, 0);
    if (!p) return -1;
    // Parameter layout: the symbol count, each symbol, the count again, then each code length, all
    // ITF8.
    int ok = cram_block_append_itf8(p, c->e_huffman.nvals) >= 0;
    for (int i = 0; ok && i < c->e_huffman.nvals; i++)
        ok = cram_block_append_itf8(p, c->e_huffman.codes[i].symbol) >= 0;
    ok = ok && cram_block_append_itf8(p, c->e_huffman.nvals) >= 0;
    for (int i = 0; ok && i < c->e_huffman.nvals; i++)
        ok = cram_block_append_itf8(p, c->e_huffman.codes[i].length) >= 0;
    int n = 0;
    if (ok && prefix) {
        size_t l = strlen(prefix);
        ok = cram_block_append(b, prefix, l) >= 0;
        n += (int)l;
    }
    int k1 = ok ? cram_block_append_itf8(b, E_HUFFMAN) : -1;
    int k2 = k1 >= 0 ? cram_block_append_itf8(b, (int32_t)p->byte) : -1;
    ok = k2 >= 0 && cram_block_append(b, p->data, p->byte) >= 0;
    int r = ok ? n + k1 + k2 + (int)p->byte : -1;
    cram_block_destroy(p);
    return r;
}

// ---- BETA ----

int betaDecodeInt(cram_slice_rec*, cram_coder* c, cram_block_rec* in, void* out, int* count)
{
    int32_t* o = (int32_t*)out;
    for (int i = 0; i < *count; i++) {
        int32_t v = 0;
        if (c->beta.nbits && cram_block_get_bits(in, c->beta.nbits, &v) < 0) return -1;
        // Each value is nbits raw bits minus offset. With offset -3 and nbits 3, the bits 111
        // decode to 7 + 3 = 10. With nbits 0, every value is -offset and no bits are read.
        if (o) o[i] = v - c->beta.offset;
    }
    return 0;
}

int betaDecodeBytes(cram_slice_rec*, cram_coder* c, cram_block_rec* in, void* out, int* count)
{
    unsigned char* o = (unsigned char*)out;
    for (int i = 0; i < *count; i++) {
        int32_t v = 0;
        if (c->beta.nbits && cram_block_get_bits(in, c->beta.nbits, &v) < 0) return -1;
        if (o) o[i] = (unsigned char)(v - c->beta.offset);
    }
    return 0;
}

int betaEncode(cram_slice_rec*, cram_coder* c, const void* in, int count)
{
    if (!c->out) return -1;
    int r = 0;
    for (int i = 0; i < count; i++) {
        int32_t v = c->kind == KIND_INT ? ((const int32_t*)in)[i] : ((const unsigned char*)in)[i];
        // Adds offset before writing, the inverse of the decoder's subtraction.
        if (c->beta.nbits && putBits(c->out, (uint32_t)(v + c->beta.offset), c->beta.nbits) < 0) r = -1;
    }
    return r;
}

int betaStore(cram_coder* c, cram_block_rec* b, const char* prefix, int)
{
    // Room for two ITF8 values: the offset and then nbits.
    unsigned char par[10];
    int np = cram_itf8_store(par, c->beta.offset);
    np += cram_itf8_store(par + np, c->beta.nbits);
    int n = 0;
    if (prefix) {
        size_t l = strlen(prefix);
        if (cram_block_append(b, prefix, l) < 0) return -1;
        n += (int)l;
    }
    int k1 = cram_block_append_itf8(b, E_BETA);
    int k2 = k1 >= 0 ? cram_block_append_itf8(b, np) : -1;
    if (k2 < 0 || cram_block_append(b, par, (size_t)np) < 0) return -1;
    return n + k1 + k2 + np;
}

// ---- SUBEXP, GAMMA ----

int subexpDecode(cram_slice_rec*, cram_coder* c, cram_block_rec* in, void* out, int* count)
{
    // A run of u one-bits ends with a zero. If u = 0, the value is k raw bits. Otherwise it is
    // 2^(u+k-1) plus u+k-1 raw bits. With k = 2, "10" then "01" gives u = 1, nb = 2, v = 4 + 1 =
    // 5, and the offset is then subtracted.
    int32_t* o = (int32_t*)out;
    const int k = c->subexp.k;
    for (int i = 0; i < *count; i++) {
        int u = 0, bit;
        while ((bit = getBit(in)) == 1) {
            if (++u > 32) return -1;
        }
        if (bit < 0) return -1;
        int32_t v = 0;
        if (u == 0) {
            if (k && cram_block_get_bits(in, k, &v) < 0) return -1;
        } else {
            int nb = u + k - 1;
            if (nb > 30) return -1;
            if (nb && cram_block_get_bits(in, nb, &v) < 0) return -1;
            v += 1 << nb;
        }
        if (o) o[i] = v - c->subexp.offset;
    }
    return 0;
}

// nz zero-bits, then the terminating one-bit, then nz bits below it: "00", "1", "01" gives 1 | 4 =
// 5 before the offset is subtracted. Runs of more than 30 zeros are refused.
int gammaDecode(cram_slice_rec*, cram_coder* c, cram_block_rec* in, void* out, int* count)
{
    int32_t* o = (int32_t*)out;
    for (int i = 0; i < *count; i++) {
        int nz = 0, bit;
        while ((bit = getBit(in)) == 0) {
            if (++nz > 30) return -1;
        }
        if (bit < 0) return -1;
        int32_t v = 0;
        if (nz && cram_block_get_bits(in, nz, &v) < 0) return -1;
        v |= 1 << nz;
        if (o) o[i] = v - c->gamma.offset;
    }
    return 0;
}

// ---- BYTE_ARRAY_LEN ----

int byteArrayLenDecode(cram_slice_rec* s, cram_coder* c, cram_block_rec* in, void* out, int* count)
{
    cram_coder* lc = c->byte_array_len.len_codec;
    cram_coder* vc = c->byte_array_len.val_codec;
    if (!lc || !vc) return -1;
    int32_t len = 0;
    int one = 1;
    // The length comes first, through the length sub-coder. The value sub-coder is then asked for
    // exactly that many elements, and *count returns the length.
    if (lc->decode(s, lc, in, &len, &one) < 0 || len < 0) return -1;
    // For a caller's buffer, *count is its room.
    if (c->kind == KIND_BYTE_ARRAY && out && len > *count) return -1;
    *count = len;
    return vc->decode(s, vc, in, out, count);
}

int byteArrayLenEncode(cram_slice_rec* s, cram_coder* c, const void* in, int count)
{
    cram_coder* lc = c->byte_array_len.len_codec;
    cram_coder* vc = c->byte_array_len.val_codec;
    if (!lc || !vc) return -1;
    int32_t len = count;
    // Encodes count as the length value and then the bytes themselves. The length is written even
    // when the value encode fails.
    int r = lc->encode(s, lc, &len, 1);
    return vc->encode(s, vc, in, count) < 0 || r < 0 ? -1 : 0;
}

int byteArrayLenStore(cram_coder* c, cram_block_rec* b, const char* prefix, int version)
{
    // Both sub-coders serialise into a scratch block. Their sizes a + v form the parameter length
    // written after E_BYTE_ARRAY_LEN.
    cram_block_rec* p = cram_block_create(EXTERNAL, 0);
    if (!p) return -1;
    cram_coder* lc = c->byte_array_len.len_codec;
    cram_coder* vc = c->byte_array_len.val_codec;
    int a = lc ? lc->store(lc, p, nullptr, version) : -1;
    int v = a >= 0 && vc ? vc->store(vc, p, nullptr, version) : -1;
    int n = 0;
    int r = -1;
    if (v >= 0) {
        bool ok = true;
        if (prefix) {
            size_t l = strlen(prefix);
            ok = cram_block_append(b, prefix, l) >= 0;
            n += (int)l;
        }
        int k1 = ok ? cram_block_append_itf8(b, E_BYTE_ARRAY_LEN) : -1;
        int k2 = k1 >= 0 ? cram_block_append_itf8(b, a + v) : -1;
        if (k2 >= 0 && cram_block_append(b, p->data, p->byte) >= 0) r = n + k1 + k2 + a + v;
    }
    cram_block_destroy(p);
    return r;
}

// ---- BYTE_ARRAY_STOP ----

int byteArrayStopDecodeBytes(cram_slice_rec* s, cram_coder* c, cram_block_rec*, void* out, int* count)
{
    cram_block_rec* b = externalBlock(s, c->byte_array_stop.content_id);
    if (!b) return -1;
    if (b->idx < 0 || b->idx > b->uncomp_size) return -1;
    const unsigned char* start = b->data + b->idx;
    const unsigned char* end = b->data + b->uncomp_size;
    // The value ends at the first stop byte from idx onward. Without a stop byte before the
    // block's end, this byte version fails.
    const unsigned char* stop = (const unsigned char*)memchr(start, c->byte_array_stop.stop, (size_t)(end - start));
    if (!stop) return -1;
    int n = (int)(stop - start);
    // *count is the room of the caller's buffer.
    if (out && n > *count) return -1;
    if (out) memcpy(out, start, (size_t)n);
    *count = n;
    // Also steps over the stop byte so that the next value starts after it.
    b->idx += n + 1;
    return 0;
}

int byteArrayStopDecodeBlock(cram_slice_rec* s, cram_coder* c, cram_block_rec*, void* out, int* count)
{
    cram_block_rec* b = externalBlock(s, c->byte_array_stop.content_id);
    if (!b) return -1;
    if (b->idx < 0 || b->idx > b->uncomp_size) return -1;
    const unsigned char* start = b->data + b->idx;
    const unsigned char* end = b->data + b->uncomp_size;
    const unsigned char* stop = (const unsigned char*)memchr(start, c->byte_array_stop.stop, (size_t)(end - start));
    // The block version accepts a missing stop byte and takes the rest of the block as the value.
    int n = (int)((stop ? stop : end) - start);
    if (out && cram_block_append((cram_block_rec*)out, start, (size_t)n) < 0) return -1;
    *count = n;
    b->idx += n + (stop ? 1 : 0);
    return 0;
}

int byteArrayStopEncode(cram_slice_rec*, cram_coder* c, const void* in, int count)
{
    if (!c->out) return -1;
    if (cram_block_append(c->out, in, (size_t)count) < 0) return -1;
    // The stop byte is appended after each value, matching the decoders' search for it.
    return cram_block_append(c->out, &c->byte_array_stop.stop, 1);
}

int byteArrayStopStore(cram_coder* c, cram_block_rec* b, const char* prefix, int version)
{
    unsigned char par[8];
    int np = 0;
    par[np++] = c->byte_array_stop.stop;
    // For major version 1, the content id is stored as 4 little-endian bytes; for other versions
    // it is stored as ITF8.
    if ((version >> 8) == 1) {
        uint32_t v = (uint32_t)c->byte_array_stop.content_id;
        for (int i = 0; i < 4; i++) par[np++] = (unsigned char)(v >> (8 * i));
    } else {
        np += cram_itf8_store(par + np, c->byte_array_stop.content_id);
    }
    int n = 0;
    if (prefix) {
        size_t l = strlen(prefix);
        if (cram_block_append(b, prefix, l) < 0) return -1;
        n += (int)l;
    }
    int k1 = cram_block_append_itf8(b, E_BYTE_ARRAY_STOP);
    int k2 = k1 >= 0 ? cram_block_append_itf8(b, np) : -1;
    if (k2 < 0 || cram_block_append(b, par, (size_t)np) < 0) return -1;
    return n + k1 + k2 + np;
}

void malformed(const char* what) { fprintf(stderr, "Malformed %s header stream\n", what); }

} // namespace

const char* cram_encoding_name(int id) { return id >= 0 && id <= 9 ? kNames[id] : "?"; }

// Reads n bits (0..31) most significant first into *val. The bits still available are the whole
// bytes from byte onward minus those already used in the current one: with uncomp_size 2, byte 1
// and bit 3, that is 8 - 4 = 4.
int cram_block_get_bits(cram_block_rec* b, int n, int32_t* val)
{
    // Whole-block bound first: the loop then needs no per-bit check.
    int64_t left = ((int64_t)b->uncomp_size - (int64_t)b->byte) * 8 - (7 - b->bit);
    if (n < 0 || n > 31 || left < n) return -1;
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        v = (v << 1) | ((b->data[b->byte] >> b->bit) & 1);
        if (--b->bit < 0) {
            b->bit = 7;
            b->byte++;
        }
    }
    *val = (int32_t)v;
    return 0;
}

void cram_coder_free(cram_coder* c)
{
    // The recursion into the sub-coders ends at their null pointers, which come from calloc when
    // they were never set.
    if (!c) return;
    free(c->huffman.codes);
    free(c->e_huffman.codes);
    cram_coder_free(c->byte_array_len.len_codec);
    cram_coder_free(c->byte_array_len.val_codec);
    free(c);
}

cram_coder* cram_decoder_create(int codec, const unsigned char* data, int size, int kind, int version)
{
    if (size < 0) return nullptr;
    // size has already been checked as non-negative, so the cursor's end is never before data.
    CramByteCursor r{data, data + size};
    cram_coder* c = nullptr;
    switch (codec) {
    case E_EXTERNAL: {
        c = newCoder(codec, kind);
        if (!c) return nullptr;
        c->external.content_id = r.itf8();
        if (!r.done()) {
            malformed("external");
            cram_coder_free(c);
            return nullptr;
        }
        c->decode = c->kind == KIND_INT                ? externalDecodeInt
                    : c->kind == KIND_BYTE_ARRAY_BLOCK ? externalDecodeBlock
                                                       : externalDecodeBytes;
        return c;
    }
    case E_HUFFMAN: {
        if (kind == KIND_BYTE_ARRAY_BLOCK) break;
        c = newCoder(codec, kind);
        if (!c) return nullptr;
        int32_t n = r.itf8();
        // Every symbol and length takes at least one byte.
        if (!r.ok || n < 0 || n > (r.end - r.p)) {
            malformed("huffman");
            cram_coder_free(c);
            return nullptr;
        }
        c->huffman.codes = (cram_huffman_code*)calloc((size_t)(n ? n : 1), sizeof(cram_huffman_code));
        if (!c->huffman.codes) {
            cram_coder_free(c);
            return nullptr;
        }
        c->huffman.ncodes = n;
        for (int i = 0; i < n; i++) c->huffman.codes[i].symbol = r.itf8();
        int32_t n2 = r.itf8();
        int32_t maxLen = 0;
        for (int i = 0; r.ok && n2 == n && i < n; i++) {
            c->huffman.codes[i].length = r.itf8();
            maxLen = std::max(maxLen, c->huffman.codes[i].length);
            if (c->huffman.codes[i].length < 0) r.ok = false;
        }
        // Besides trailing bytes and unequal counts, lengths are refused when one reaches the
        // number of codes (n codes never need n bits) or exceeds 31.
        if (!r.done() || n2 != n || (n > 0 && maxLen >= n) || maxLen > 31) {
            malformed("huffman");
            cram_coder_free(c);
            return nullptr;
        }
        cram_huffman_code* codes = c->huffman.codes;
        std::sort(codes, codes + n, byLengthThenSymbol);
        // Canonical assignment: step the code by one, then shift it by the growth in length.
        // Lengths 1,2,2 give codes 0, 2 (binary 10) and 3 (binary 11), and base = code - i gives
        // 0, 1, 1.
        int32_t code = -1, last = 0;
        for (int i = 0; i < n; i++) {
            code++;
            code <<= codes[i].length - last;
            last = codes[i].length;
            codes[i].code = code;
            codes[i].base = code - i;
        }
        // Choose the decoder: none for an empty table, the no-bit versions when the shortest code
        // has length 0, and bit decoding otherwise.
        if (n == 0)
            c->decode = noDecode;
        else if (codes[0].length == 0)
            c->decode = c->kind == KIND_INT ? huffmanDecodeInt0 : huffmanDecodeBytes0;
        else
            c->decode = c->kind == KIND_INT ? huffmanDecodeInt : huffmanDecodeBytes;
        return c;
    }
    case E_BYTE_ARRAY_LEN: {
        c = newCoder(codec, kind);
        if (!c) return nullptr;
        int32_t lid = r.itf8();
        int32_t llen = r.itf8();
        // The length sub-coder's parameters must lie wholly inside the remaining bytes; the same
        // check is made for the value sub-coder below.
        if (!r.ok || llen < 0 || llen > r.end - r.p) {
            malformed("byte_array_len");
            cram_coder_free(c);
            return nullptr;
        }
        const unsigned char* lp = r.p;
        r.p += llen;
        int32_t vid = r.itf8();
        int32_t vlen = r.itf8();
        if (!r.ok || vlen < 0 || vlen > r.end - r.p) {
            malformed("byte_array_len");
            cram_coder_free(c);
            return nullptr;
        }
        const unsigned char* vp = r.p;
        r.p += vlen;
        if (!r.done()) {
            malformed("byte_array_len");
            cram_coder_free(c);
            return nullptr;
        }
        // The length sub-coder is always built for integers; the value sub-coder takes the kind of
        // this series.
        c->byte_array_len.len_codec = cram_decoder_create(lid, lp, llen, KIND_INT, version);
        c->byte_array_len.val_codec = cram_decoder_create(vid, vp, vlen, kind, version);
        // A failed sub-coder fails its decodes.
        c->decode = byteArrayLenDecode;
        return c;
    }
    case E_BYTE_ARRAY_STOP: {
        c = newCoder(codec, kind);
        if (!c) return nullptr;
        // The first parameter byte is the stop byte. The content id follows in a form that depends
        // on the version, and nothing may follow it.
        bool ok = size >= 1;
        if (ok) {
            c->byte_array_stop.stop = data[0];
            r.p++;
            if ((version >> 8) == 1) {
                // For major version 1, exactly four bytes must remain after the stop byte.
                ok = r.end - r.p == 4;
                if (ok)
                    c->byte_array_stop.content_id = (int32_t)((uint32_t)r.p[0] | ((uint32_t)r.p[1] << 8) |
                                                              ((uint32_t)r.p[2] << 16) | ((uint32_t)r.p[3] << 24));
                r.p = r.end;
            } else {
                c->byte_array_stop.content_id = r.itf8();
                ok = r.done();
            }
        }
        if (!ok) {
            malformed("byte_array_stop");
            cram_coder_free(c);
            return nullptr;
        }
        c->decode = c->kind == KIND_BYTE_ARRAY_BLOCK ? byteArrayStopDecodeBlock : byteArrayStopDecodeBytes;
        return c;
    }
    case E_BETA: {
        if (kind == KIND_BYTE_ARRAY_BLOCK) break;
        c = newCoder(codec, kind);
        if (!c) return nullptr;
        c->beta.offset = r.itf8();
        c->beta.nbits = r.itf8();
        // Refused when nbits is outside 0..31, the range cram_block_get_bits accepts.
        if (!r.done() || c->beta.nbits < 0 || c->beta.nbits > 31) {
            malformed("beta");
            cram_coder_free(c);
            return nullptr;
        }
        c->decode = c->kind == KIND_INT ? betaDecodeInt : betaDecodeBytes;
        return c;
    }
    case E_SUBEXP:
    case E_GAMMA: {
        // These produce integers only: a byte series given one is refused.
        if (kind != KIND_INT && kind != KIND_LONG) break;
        c = newCoder(codec, kind);
        if (!c) return nullptr;
        if (codec == E_SUBEXP) {
            c->subexp.offset = r.itf8();
            c->subexp.k = r.itf8();
            if (!r.done() || c->subexp.k < 0 || c->subexp.k > 30) {
                malformed("subexp");
                cram_coder_free(c);
                return nullptr;
            }
            c->decode = subexpDecode;
        } else {
            c->gamma.offset = r.itf8();
            if (!r.done()) {
                malformed("gamma");
                cram_coder_free(c);
                return nullptr;
            }
            c->decode = gammaDecode;
        }
        return c;
    }
    default:
        fprintf(stderr, "Unimplemented codec of type %s\n", messageName(codec));
        return nullptr;
    }
    fprintf(stderr, "Unimplemented codec of type %s for this data series\n", messageName(codec));
    return nullptr;
}

// ---- statistics (the part the encoders read) ----

int cram_stats_other_count(const cram_stats* st)
{
    return st->overflow ? (int)((const OverflowMap*)st->overflow)->size() : 0;
}

void cram_stats_other_values(const cram_stats* st, int32_t* vals, int32_t* counts)
{
    if (st->overflow) ((const OverflowMap*)st->overflow)->list(vals, counts);
}

void cram_stats_count_overflow(cram_stats* st, int32_t v)
{
    if (!st->overflow) st->overflow = new OverflowMap;
    ((OverflowMap*)st->overflow)->add(v);
}

void cram_stats_release(cram_stats* st)
{
    if (!st) return;
    delete (OverflowMap*)st->overflow;
    free(st);
}

// ---- encoders ----

cram_coder* cram_beta_encode_init(cram_stats* st, int kind, const cram_encoder_params* params, int)
{
    int32_t minV, maxV;
    // Explicit bounds take precedence when max >= min. Otherwise the range is taken from the
    // values counted in the 0..1023 table and from the overflow values with a non-zero count.
    if (params && params->max >= params->min) {
        minV = params->min;
        maxV = params->max;
    } else {
        if (!st) return nullptr;
        minV = INT32_MAX;
        maxV = INT32_MIN;
        for (int i = 0; i < 1024; i++)
            if (st->freqs[i]) {
                minV = std::min(minV, i);
                maxV = std::max(maxV, i);
            }
        int n = cram_stats_other_count(st);
        std::vector<int32_t> vals((size_t)n), counts((size_t)n);
        cram_stats_other_values(st, vals.data(), counts.data());
        for (int i = 0; i < n; i++)
            if (counts[(size_t)i]) {
                minV = std::min(minV, vals[(size_t)i]);
                maxV = std::max(maxV, vals[(size_t)i]);
            }
        if (maxV < minV) return nullptr;
    }
    cram_coder* c = newCoder(E_BETA, kind);
    if (!c) return nullptr;
    c->beta.offset = -minV;
    // nbits is the bit length of max - min: for min 3 and max 10, the span 7 needs 3 bits, and the
    // offset -3 moves 3..10 onto 0..7.
    uint32_t span = (uint32_t)((int64_t)maxV - minV);
    int bits = 0;
    while (span) {
        bits++;
        span >>= 1;
    }
    c->beta.nbits = bits;
    c->encode = betaEncode;
    c->store = betaStore;
    return c;
}

cram_coder* cram_huffman_encode_init(cram_stats* st, int kind, int)
{
    if (!st) return nullptr;
    std::vector<int32_t> syms, freqs;
    // Symbols 0..1023 come from the frequency table, and other values come from the overflow
    // counts. Only counts above zero become symbols, so every initial count is positive.
    for (int i = 0; i < 1024; i++)
        if (st->freqs[i]) {
            syms.push_back(i);
            freqs.push_back(st->freqs[i]);
        }
    int no = cram_stats_other_count(st);
    std::vector<int32_t> ov((size_t)no), oc((size_t)no);
    cram_stats_other_values(st, ov.data(), oc.data());
    for (int i = 0; i < no; i++)
        if (oc[(size_t)i] > 0) {
            syms.push_back(ov[(size_t)i]);
            freqs.push_back(oc[(size_t)i]);
        }
    const int nvals = (int)syms.size();
    if (nvals == 0) return nullptr;
    // Huffman's merge over a node array; ties go to the lower index.
    std::vector<int64_t> cnt(2 * (size_t)nvals);
    std::vector<int32_t> parent(2 * (size_t)nvals, 0);
    for (int i = 0; i < nvals; i++) cnt[(size_t)i] = freqs[(size_t)i];
    int nnodes = nvals;
    for (;;) {
        int lo1 = -1, lo2 = -1;
        for (int i = 0; i < nnodes; i++) {
            if (cnt[(size_t)i] < 0) continue;
            if (lo1 < 0 || cnt[(size_t)i] < cnt[(size_t)lo1]) {
                lo2 = lo1;
                lo1 = i;
            } else if (lo2 < 0 || cnt[(size_t)i] < cnt[(size_t)lo2]) {
                lo2 = i;
            }
        }
        if (lo2 < 0) break;
        cnt[(size_t)nnodes] = cnt[(size_t)lo1] + cnt[(size_t)lo2];
        parent[(size_t)lo1] = parent[(size_t)lo2] = nnodes;
        cnt[(size_t)lo1] = -cnt[(size_t)lo1];
        cnt[(size_t)lo2] = -cnt[(size_t)lo2];
        nnodes++;
    }
    cram_coder* c = newCoder(E_HUFFMAN, kind);
    if (!c) return nullptr;
    c->e_huffman.codes = (cram_huffman_code*)calloc((size_t)nvals, sizeof(cram_huffman_code));
    if (!c->e_huffman.codes) {
        cram_coder_free(c);
        return nullptr;
    }
    cram_huffman_code* codes = c->e_huffman.codes;
    for (int i = 0; i < nvals; i++) {
        int len = 0;
        // A code's length is the number of parent links from its leaf to the root. A lone symbol
        // gets length 0.
        for (int k = i; k != nnodes - 1 && nvals > 1; k = parent[(size_t)k]) len++;
        codes[i].symbol = syms[(size_t)i];
        codes[i].length = len;
    }
    std::sort(codes, codes + nvals, byLengthThenSymbol);
    // Assigns the same canonical codes that cram_decoder_create rebuilds from the stored lengths,
    // starting from 0 for the shortest code.
    int32_t code = 0;
    for (int i = 0; i < nvals; i++) {
        if (i > 0) {
            code++;
            code <<= codes[i].length - codes[i - 1].length;
        }
        codes[i].code = code;
    }
    c->e_huffman.nvals = nvals;
    // The 129 slots cover symbols -1..127; -1 marks a symbol with no code.
    for (int i = 0; i < 129; i++) c->e_huffman.symbol_index[i] = -1;
    for (int i = 0; i < nvals; i++)
        if (codes[i].symbol >= -1 && codes[i].symbol < 128) c->e_huffman.symbol_index[codes[i].symbol + 1] = i;
    // With a zero-length code, encoding writes nothing, just as the no-bit decoders read nothing.
    c->encode = codes[0].length == 0 ? huffmanEncode0 : huffmanEncode;
    c->store = huffmanStore;
    return c;
}

cram_coder* cram_encoder_create(int codec, cram_stats* st, int kind, const cram_encoder_params* params, int version)
{
    // Statistics that counted no values give no encoder.
    if (st && st->nvals == 0) return nullptr;
    cram_coder* c = nullptr;
    switch (codec) {
    case E_EXTERNAL:
        c = newCoder(codec, kind);
        if (c) {
            c->external.content_id = params ? params->content_id : 0;
            c->encode = externalEncode;
            c->store = externalStore;
        }
        break;
    case E_HUFFMAN:
        c = cram_huffman_encode_init(st, kind, version);
        break;
    case E_BETA:
        c = cram_beta_encode_init(st, kind, params, version);
        break;
    case E_BYTE_ARRAY_STOP:
        c = newCoder(codec, kind);
        if (c) {
            c->byte_array_stop.stop = params ? params->stop : 0;
            c->byte_array_stop.content_id = params ? params->content_id : 0;
            c->encode = byteArrayStopEncode;
            c->store = byteArrayStopStore;
        }
        break;
    case E_BYTE_ARRAY_LEN:
        // Both sub-coders need parameters. They are built without statistics, so they must be
        // EXTERNAL, BYTE_ARRAY_STOP or BETA with explicit bounds.
        if (!params || !params->len_params || !params->val_params) return nullptr;
        c = newCoder(codec, kind);
        if (c) {
            c->byte_array_len.len_codec =
                cram_encoder_create(params->len_codec, nullptr, KIND_INT, params->len_params, version);
            c->byte_array_len.val_codec =
                cram_encoder_create(params->val_codec, nullptr, KIND_BYTE_ARRAY, params->val_params, version);
            if (!c->byte_array_len.len_codec || !c->byte_array_len.val_codec) {
                cram_coder_free(c);
                return nullptr;
            }
            c->encode = byteArrayLenEncode;
            c->store = byteArrayLenStore;
        }
        break;
    default:
        fprintf(stderr, "Unimplemented codec of type %s\n", messageName(codec));
        return nullptr;
    }
    // The output block is left unset here. Each encoder returns -1 until the caller sets out.
    if (c) c->out = nullptr;
    return c;
}
