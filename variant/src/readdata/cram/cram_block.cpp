// CRAM blocks: variable-length integers, reading and writing blocks with
// their CRC32, decompression and compression with per-series method trials.
#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/crc32.h"
#include "readdata/cram/compress_scratch.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/rans_static.h"

// Upper limit, 1 GiB, on the compressed and uncompressed sizes a block header may declare;
// cram_block_read checks both sizes against it before it allocates anything.
int64_t cram_max_block_size = (int64_t)1 << 30;

namespace {

// The major format version is the high byte of fd->version, so 0x300 gives 3. Blocks of major
// version 3 and later carry a trailing CRC32.
inline int major(const cram_file* fd) { return fd->version >> 8; }

// Reads exactly n bytes into a new buffer, growing it only as data arrives
// so that a damaged size cannot make a large allocation by itself.  Null on
// a short read (*nomem = false) or when memory runs out (*nomem = true).
unsigned char* readExact(IOHandle* fp, size_t n, bool* nomem)
{
    *nomem = false;
    // The buffer starts at min(n, 1 MiB), and at least 1 byte. It doubles only once full, capped
    // at n. For n = 5 MiB it grows 1, 2, 4, then 5 MiB, so a declared size larger than the data
    // fails at a short read before the full size is allocated.
    size_t cap = std::max<size_t>(1, std::min<size_t>(n, 1 << 20));
    unsigned char* buf = (unsigned char*)malloc(cap);
    if (!buf) {
        *nomem = true;
        return nullptr;
    }
    size_t got = 0;
    while (got < n) {
        if (got == cap) {
            size_t ncap = std::min(n, cap * 2);
            unsigned char* nb = (unsigned char*)realloc(buf, ncap);
            if (!nb) {
                free(buf);
                *nomem = true;
                return nullptr;
            }
            buf = nb;
            cap = ncap;
        }
        // A read returning 0 or less (end of stream or error) frees the buffer and returns null
        // with *nomem still false.
        ssize_t r = fp->read(buf + got, cap - got);
        if (r <= 0) {
            free(buf);
            return nullptr;
        }
        got += (size_t)r;
    }
    return buf;
}

// Reads the bytes of one ITF8 (up to 5) or LTF8 (up to 9) number from the
// stream into buf; its length, or -1 at the end of the stream.
int readVarBytes(IOHandle* fp, unsigned char* buf, bool ltf8)
{
    // The first byte decides how many bytes follow. For ITF8, 0xC5 has two leading one bits, so 2
    // more bytes. For LTF8, each leading one bit adds a byte, up to 8, so 0xFF means 8 more bytes.
    // buf must hold 5 or 9 bytes.
    int c = cram_stream_getc(fp);
    if (c < 0) return -1;
    buf[0] = (unsigned char)c;
    int more;
    if (ltf8) {
        more = 0;
        while (more < 8 && (c & (0x80 >> more))) more++;
    } else {
        more = c < 0x80 ? 0 : c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    }
    if (more && cram_stream_read(fp, buf + 1, 1, (size_t)more) != (size_t)more) return -1;
    return more + 1;
}

// Growable output of the streaming decompressors, limited to max bytes.
struct OutBuf {
    unsigned char* data = nullptr;
    size_t size = 0, cap = 0, max = 0;
    ~OutBuf() { free(data); }
    // Makes room for at least want more bytes (up to max + 1 in total, so
    // that output beyond max can be seen).  False when memory runs out.
    bool reserve(size_t want)
    {
        // Growth is capped at max + 1 so a decoder can write one byte past the expected size,
        // which makes an oversized stream show up. Example: max 100, size 90, want 65536 gives
        // need = 101 and a capacity of 101.
        size_t need = std::min(size + want, max + 1);
        if (need <= cap) return true;
        size_t ncap = std::min(std::max(need, cap * 2), max + 1);
        unsigned char* nd = (unsigned char*)realloc(data, ncap ? ncap : 1);
        if (!nd) return false;
        data = nd;
        cap = ncap;
        return true;
    }
    unsigned char* release()
    {
        unsigned char* d = data;
        data = nullptr;
        return d;
    }
};

// bzip2 data that must inflate to exactly n bytes.
unsigned char* bunzip(const unsigned char* in, size_t in_size, size_t n)
{
    bz_stream s;
    memset(&s, 0, sizeof s);
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return nullptr;
    OutBuf out;
    out.max = n;
    s.next_in = (char*)in;
    s.avail_in = (unsigned)in_size;
    int r = BZ_OK;
    while (r == BZ_OK) {
        // A failed reserve ends the loop. Once size reaches cap (max + 1) the stream has produced
        // more than n bytes; the loop stops and the size check below rejects it.
        if (!out.reserve(std::max<size_t>(in_size * 4, 65536))) break;
        if (out.size >= out.cap) break; // more than n bytes
        s.next_out = (char*)out.data + out.size;
        // avail_out is an unsigned int, so each call is offered at most 1 GiB of output room.
        s.avail_out = (unsigned)std::min<size_t>(out.cap - out.size, 1u << 30);
        unsigned before = s.avail_out;
        r = BZ2_bzDecompress(&s);
        out.size += before - s.avail_out;
        // With no input left and no output produced, bzip2 can make no progress. Stopping here
        // avoids an endless loop; r is still BZ_OK, so the result is null.
        if (r == BZ_OK && s.avail_in == 0 && s.avail_out == before) break; // stuck
    }
    BZ2_bzDecompressEnd(&s);
    // Success needs both a proper end of stream and exactly n bytes. Truncated, overlong and short
    // streams all give null.
    if (r != BZ_STREAM_END || out.size != n) return nullptr;
    return out.release();
}

// Memory limit handed to the lzma decoder; a stream whose decoding needs more makes lzma_code
// return an error, so unxz returns null.
constexpr uint64_t kXzMemLimit = 128ull << 20;

// xz data that must inflate to exactly n bytes.
unsigned char* unxz(const unsigned char* in, size_t in_size, size_t n)
{
    // Room for the 64 MiB dictionary of xz preset 9 (which samtools and our
    // own level-9 writer use); streams asking for more are refused.
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, kXzMemLimit, 0) != LZMA_OK) return nullptr;
    OutBuf out;
    out.max = n;
    s.next_in = in;
    s.avail_in = in_size;
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK) {
        // Room grows by four times the unread input plus 32 KiB, up to the max + 1 cap of OutBuf.
        if (!out.reserve(4 * s.avail_in + 32768)) break;
        if (out.size >= out.cap) break;
        s.next_out = out.data + out.size;
        s.avail_out = out.cap - out.size;
        size_t before = s.avail_out;
        // LZMA_FINISH is passed once all input has been handed over, so the decoder reports the
        // end of the stream or an error instead of waiting for more input.
        r = lzma_code(&s, s.avail_in ? LZMA_RUN : LZMA_FINISH);
        if (r != LZMA_OK && r != LZMA_STREAM_END) fprintf(stderr, "mem=%ldd\n", (long)lzma_memusage(&s));
        out.size += before - s.avail_out;
        // No progress with all input used becomes a buffer error, so a truncated stream ends the
        // loop and yields null.
        if (r == LZMA_OK && s.avail_in == 0 && s.avail_out == before) {
            r = LZMA_BUF_ERROR;
            break;
        }
    }
    if (r != LZMA_OK && r != LZMA_STREAM_END) fprintf(stderr, "r=%d\n", (int)r);
    lzma_end(&s);
    if (r != LZMA_STREAM_END || out.size != n) return nullptr;
    return out.release();
}

unsigned char* bzip(const unsigned char* in, size_t n, size_t* out_size, int level)
{
    // 1% plus 600 bytes of room over the input size. bzip2 replaces cap with the real output size.
    // The block size is the level clamped to 1..9, so level 0 uses 1 and level 12 uses 9;
    // verbosity is 0 and the work factor 30.
    unsigned int cap = (unsigned)(n * 1.01 + 600);
    char* out = (char*)malloc(cap);
    if (!out) return nullptr;
    int bs = std::min(9, std::max(1, level));
    if (BZ2_bzBuffToBuffCompress(out, &cap, (char*)in, (unsigned)n, bs, 0, 30) != BZ_OK) {
        free(out);
        return nullptr;
    }
    *out_size = cap;
    return (unsigned char*)out;
}

unsigned char* xz(const unsigned char* in, size_t n, size_t* out_size, int level)
{
    // lzma_stream_buffer_bound gives the worst-case output size. The preset is the level clamped
    // to 0..9, the integrity check is CRC32, and pos ends as the number of bytes written.
    size_t cap = lzma_stream_buffer_bound(n);
    unsigned char* out = (unsigned char*)malloc(cap ? cap : 1);
    if (!out) return nullptr;
    size_t pos = 0;
    uint32_t preset = (uint32_t)std::min(9, std::max(0, level));
    if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC32, nullptr, in, n, out, &pos, cap) != LZMA_OK) {
        free(out);
        return nullptr;
    }
    *out_size = pos;
    return out;
}

// Runs one method (GZIP with the given strategy) over n bytes.
unsigned char* compressWith(int method, const unsigned char* in, size_t n, size_t* out_size, int level, int strategy)
{
    // GZIP_RLE ignores both level and strategy and always deflates at level 1 with Z_RLE. The two
    // RANS cases differ only in the order flag (method == RANS1). Their input is refused above
    // UINT32_MAX / 2 bytes.
    switch (method) {
    case GZIP:
        return cram_deflate_buffer(in, n, out_size, level, strategy);
    case GZIP_RLE:
        return cram_deflate_buffer(in, n, out_size, 1, Z_RLE);
    case BZIP2:
        return bzip(in, n, out_size, level);
    case LZMA:
        return xz(in, n, out_size, level);
    case RANS0:
    case RANS1: {
        if (n > UINT32_MAX / 2) return nullptr;
        uint32_t sz = 0;
        unsigned char* r = rans_compress_any(in, (uint32_t)n, &sz, method == RANS1);
        *out_size = sz;
        return r;
    }
    default:
        return nullptr;
    }
}

// Method order of the trial records.
constexpr int kTrialMethods[6] = {GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA};

} // namespace

const char* cram_method_name(int method)
{
    // Name used in verbose messages; any unlisted method value gives "?".
    switch (method) {
    case RAW:
        return "RAW";
    case GZIP:
        return "GZIP";
    case BZIP2:
        return "BZIP2";
    case LZMA:
        return "LZMA";
    case RANS0:
        return "RANS0";
    case RANS1:
        return "RANS1";
    case GZIP_RLE:
        return "GZIP_RLE";
    default:
        return "?";
    }
}

const char* cram_content_type_name(int t)
{
    static const char* const names[] = {"FILE_HEADER",    "COMPRESSION_HEADER", "MAPPED_SLICE",
                                        "UNMAPPED_SLICE", "EXTERNAL",           "CORE"};
    // Content types 0 to 5 have names; anything else gives "?".
    return t >= 0 && t <= 5 ? names[t] : "?";
}

// ---- variable-length integers ----

int cram_itf8_store(unsigned char* cp, int32_t val)
{
    // Values are taken as unsigned 32-bit, so negative numbers always take 5 bytes. For example
    // 300 = 0x12C is below 0x4000 and is stored as 0x81 0x2C. The caller's buffer needs 5 bytes.
    uint32_t v = (uint32_t)val;
    if (v < 0x80) {
        cp[0] = (unsigned char)v;
        return 1;
    }
    if (v < 0x4000) {
        cp[0] = (unsigned char)((v >> 8) | 0x80);
        cp[1] = (unsigned char)v;
        return 2;
    }
    if (v < 0x200000) {
        cp[0] = (unsigned char)((v >> 16) | 0xc0);
        cp[1] = (unsigned char)(v >> 8);
        cp[2] = (unsigned char)v;
        return 3;
    }
    if (v < 0x10000000) {
        cp[0] = (unsigned char)((v >> 24) | 0xe0);
        cp[1] = (unsigned char)(v >> 16);
        cp[2] = (unsigned char)(v >> 8);
        cp[3] = (unsigned char)v;
        return 4;
    }
    // Five-byte form: 4 bits in the first byte, 8 bits in each of the next three, and the low 4
    // bits in the last byte. For -1 this gives FF FF FF FF 0F.
    cp[0] = (unsigned char)(0xf0 | ((v >> 28) & 0x0f));
    cp[1] = (unsigned char)(v >> 20);
    cp[2] = (unsigned char)(v >> 12);
    cp[3] = (unsigned char)(v >> 4);
    cp[4] = (unsigned char)(v & 0x0f);
    return 5;
}

int cram_ltf8_store(unsigned char* cp, int64_t val)
{
    // n is the number of bytes after the first, chosen by 7-bit groups. Negative values fall
    // through to n = 8, nine bytes in all.
    uint64_t v = (uint64_t)val;
    int n;
    if (v < (1ull << 7))
        n = 0;
    else if (v < (1ull << 14))
        n = 1;
    else if (v < (1ull << 21))
        n = 2;
    else if (v < (1ull << 28))
        n = 3;
    else if (v < (1ull << 35))
        n = 4;
    else if (v < (1ull << 42))
        n = 5;
    else if (v < (1ull << 49))
        n = 6;
    else if (v < (1ull << 56))
        n = 7;
    else
        n = 8;
    // n following bytes; the first byte has n leading one bits and, below 7,
    // the top bits of the value.
    unsigned char lead = (unsigned char)(0xff00 >> n);
    if (n >= 7) {
        cp[0] = lead;
    } else {
        // Example: 20000 = 0x4E20 is at least 1 << 14 and below 1 << 21, so n = 2. The lead byte
        // is 0xC0 (0xff00 >> 2 truncated), and 20000 >> 16 adds nothing, giving C0 4E 20. For n of
        // 7 or 8 the first byte holds only the marker bits (0xFE, 0xFF).
        cp[0] = (unsigned char)(lead | (v >> (8 * n)));
    }
    // The following bytes are big-endian, most significant first.
    for (int i = 1; i <= n; i++) cp[i] = (unsigned char)(v >> (8 * (n - i)));
    return n + 1;
}

int cram_itf8_get(const unsigned char* cp, const unsigned char* end, int32_t* val)
{
    // The length implied by the first byte is checked against end before any further byte is read.
    // A first byte of 0xE0 needs 4 readable bytes, or the result is -1.
    if (cp >= end) return -1;
    unsigned c = cp[0];
    int more = c < 0x80 ? 0 : c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (end - cp < more + 1) return -1;
    uint32_t v;
    switch (more) {
    case 0:
        v = c;
        break;
    case 1:
        v = ((c & 0x3f) << 8) | cp[1];
        break;
    case 2:
        v = ((c & 0x1f) << 16) | ((uint32_t)cp[1] << 8) | cp[2];
        break;
    case 3:
        v = ((c & 0x0f) << 24) | ((uint32_t)cp[1] << 16) | ((uint32_t)cp[2] << 8) | cp[3];
        break;
    default:
        // The five-byte form keeps only the low nibble of the last byte, matching cram_itf8_store.
        v = ((c & 0x0f) << 28) | ((uint32_t)cp[1] << 20) | ((uint32_t)cp[2] << 12) | ((uint32_t)cp[3] << 4) |
            (cp[4] & 0x0f);
    }
    *val = (int32_t)v;
    return more + 1;
}

int cram_ltf8_get(const unsigned char* cp, const unsigned char* end, int64_t* val)
{
    if (cp >= end) return -1;
    unsigned c = cp[0];
    int n = 0;
    while (n < 8 && (c & (0x80 >> n))) n++;
    if (end - cp < n + 1) return -1;
    // For n up to 6 the first byte's bits below its marker (0xff >> (n + 1)) are the top bits of
    // the value. For n of 7 or 8 the first byte adds no value bits.
    uint64_t v = n >= 7 ? 0 : (c & (0xffu >> (n + 1)));
    for (int i = 1; i <= n; i++) v = (v << 8) | cp[i];
    *val = (int64_t)v;
    return n + 1;
}

// Declares 9 readable bytes at cp, the longest LTF8, so the caller must guarantee that many.
int cram_ltf8_load(const unsigned char* cp, int64_t* val) { return cram_ltf8_get(cp, cp + 9, val); }

// Reads the encoded bytes from the stream first, then decodes them from the local copy. The result
// is the number of bytes used, or -1.
int cram_itf8_read(cram_file* fd, int32_t* val)
{
    unsigned char b[5];
    int n = readVarBytes(fd->fp, b, false);
    if (n < 0) return -1;
    return cram_itf8_get(b, b + n, val);
}

int cram_itf8_read_crc(cram_file* fd, int32_t* val, uint32_t* crc)
{
    unsigned char b[5];
    int n = readVarBytes(fd->fp, b, false);
    if (n < 0) return -1;
    *crc = crc32Fast(*crc, b, (size_t)n);
    return cram_itf8_get(b, b + n, val);
}

int cram_ltf8_read(cram_file* fd, int64_t* val)
{
    unsigned char b[9];
    int n = readVarBytes(fd->fp, b, true);
    if (n < 0) return -1;
    return cram_ltf8_get(b, b + n, val);
}

int cram_ltf8_read_crc(cram_file* fd, int64_t* val, uint32_t* crc)
{
    unsigned char b[9];
    int n = readVarBytes(fd->fp, b, true);
    if (n < 0) return -1;
    *crc = crc32Fast(*crc, b, (size_t)n);
    return cram_ltf8_get(b, b + n, val);
}

int cram_itf8_write(cram_file* fd, int32_t val)
{
    unsigned char b[5];
    int n = cram_itf8_store(b, val);
    return cram_stream_write(fd->fp, b, 1, (size_t)n) == (size_t)n ? 0 : -1;
}

int cram_int32_read(cram_file* fd, int32_t* val)
{
    unsigned char b[4];
    // Four bytes, little-endian; returns 4, or -1 on a short read.
    if (cram_stream_read(fd->fp, b, 1, 4) != 4) return -1;
    *val = (int32_t)((uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24));
    return 4;
}

int cram_int32_write(cram_file* fd, int32_t val)
{
    unsigned char b[4];
    uint32_t v = (uint32_t)val;
    for (int i = 0; i < 4; i++) b[i] = (unsigned char)(v >> (8 * i));
    return cram_stream_write(fd->fp, b, 1, 4) == 4 ? 4 : -1;
}

// ---- blocks ----

cram_block_rec* cram_block_create(int content_type, int content_id)
{
    // calloc leaves the sizes, cursors and data zero and null. The bit cursor starts at 7, the
    // same value cram_block_read resets it to.
    cram_block_rec* b = (cram_block_rec*)calloc(1, sizeof(cram_block_rec));
    if (!b) return nullptr;
    b->method = b->orig_method = RAW;
    b->content_type = content_type;
    b->content_id = content_id;
    b->bit = 7;
    return b;
}

void cram_block_destroy(cram_block_rec* b)
{
    if (!b) return;
    free(b->data);
    free(b);
}

int cram_block_grow(cram_block_rec* b, size_t n)
{
    size_t need = b->byte + n;
    // Keeps alloc strictly above byte + n, so need equal to alloc still grows. Example: alloc
    // 131072, byte 131000, n 72 gives need 131072, and the capacity doubles to 262144.
    if (need < b->alloc) return 0;
    size_t cap;
    if (!b->data) {
        // A first allocation starts at 128 KiB and doubles past need; need 200000 gives 262144.
        cap = 131072;
        while (cap <= need) cap *= 2;
    } else {
        cap = b->alloc ? b->alloc : 1;
        while (cap < need) cap *= 2;
        if (cap == need && cap == b->alloc) cap *= 2;
    }
    unsigned char* d = (unsigned char*)realloc(b->data, cap);
    if (!d) return -1;
    b->data = d;
    b->alloc = cap;
    return 0;
}

int cram_block_append(cram_block_rec* b, const void* data, size_t n)
{
    // A zero-length append does nothing, even when data is null.
    if (n == 0) return 0;
    if (cram_block_grow(b, n) < 0) return -1;
    memcpy(b->data + b->byte, data, n);
    b->byte += n;
    return 0;
}

int cram_block_append_itf8(cram_block_rec* b, int32_t val)
{
    unsigned char buf[5];
    int n = cram_itf8_store(buf, val);
    // Returns the encoded length (1 to 5), unlike cram_block_append, which returns 0.
    return cram_block_append(b, buf, (size_t)n) < 0 ? -1 : n;
}

int cram_block_append_int32(cram_block_rec* b, int32_t val)
{
    unsigned char buf[4];
    uint32_t v = (uint32_t)val;
    for (int i = 0; i < 4; i++) buf[i] = (unsigned char)(v >> (8 * i));
    return cram_block_append(b, buf, 4);
}

int cram_block_get_int32(cram_block_rec* b, int32_t* val)
{
    // Reads only within uncomp_size, advancing the byte cursor by 4. Returns -1 when fewer than 4
    // bytes remain or the size is negative.
    if (b->uncomp_size < 0 || b->byte + 4 > (size_t)b->uncomp_size) return -1;
    const unsigned char* p = b->data + b->byte;
    *val = (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24));
    b->byte += 4;
    return 4;
}

void cram_block_update_size(cram_block_rec* b)
{
    // The uncompressed size becomes the number of bytes appended so far. comp_size follows it only
    // for RAW blocks; cram_block_compress sets it otherwise.
    b->uncomp_size = (int32_t)b->byte;
    if (b->method == RAW) b->comp_size = b->uncomp_size;
}

int64_t cram_block_size(const cram_file* fd, const cram_block_rec* b)
{
    unsigned char tmp[5];
    // Encoded length: 2 bytes of method and content type, three ITF8 numbers, the payload, and
    // from major version 3 a 4-byte CRC. A RAW block with id 1 and 300 bytes gives 2 + 1 + 2 + 2 +
    // 300 + 4 = 311.
    int64_t n = 2 + cram_itf8_store(tmp, b->content_id) + cram_itf8_store(tmp, b->comp_size) +
                cram_itf8_store(tmp, b->uncomp_size);
    n += b->method == RAW ? b->uncomp_size : b->comp_size;
    if (major(fd) >= 3) n += 4;
    return n;
}

cram_block_rec* cram_block_read(cram_file* fd)
{
    cram_block_rec* b = (cram_block_rec*)calloc(1, sizeof(cram_block_rec));
    if (!b) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    uint32_t crc = 0;
    unsigned char hd[2];
    // Every failure sets the given error bit and frees the partly read block.
    auto fail = [&](uint32_t bit) -> cram_block_rec* {
        fd->err |= bit;
        cram_block_destroy(b);
        return nullptr;
    };
    if (cram_stream_read(fd->fp, hd, 1, 2) != 2) return fail(CRAM_ERR_IO);
    // The CRC runs over each header byte as read and later over the payload; it must match the
    // stored value that follows.
    crc = crc32Fast(crc, hd, 2);
    b->method = b->orig_method = hd[0];
    b->content_type = hd[1];
    if (cram_itf8_read_crc(fd, &b->content_id, &crc) < 0 || cram_itf8_read_crc(fd, &b->comp_size, &crc) < 0 ||
        cram_itf8_read_crc(fd, &b->uncomp_size, &crc) < 0)
        return fail(CRAM_ERR_IO);
    // Sizes are checked before anything is allocated for them.
    if (b->comp_size < 0 || b->uncomp_size < 0 || b->comp_size > cram_max_block_size ||
        b->uncomp_size > cram_max_block_size)
        return fail(CRAM_ERR_IO);
    // RAW blocks store uncomp_size bytes and others comp_size. With n of 0, data stays null.
    size_t n = (size_t)(b->method == RAW ? b->uncomp_size : b->comp_size);
    if (n) {
        bool nomem;
        b->data = readExact(fd->fp, n, &nomem);
        if (!b->data) return fail(nomem ? CRAM_ERR_MEMORY : CRAM_ERR_IO);
        b->alloc = n;
    }
    if (major(fd) >= 3) {
        int32_t stored;
        if (cram_int32_read(fd, &stored) < 0) return fail(CRAM_ERR_IO);
        b->crc32 = (uint32_t)stored;
        // With ignore_crc32 the stored CRC is still read, so the stream stays at the next block,
        // but it is not compared.
        if (!fd->ignore_crc32) {
            crc = crc32Fast(crc, b->data, n);
            if (crc != b->crc32) {
                fprintf(stderr, "Block CRC32 failure\n");
                return fail(CRAM_ERR_IO);
            }
        }
    }
    // Cursors restart at the first byte for the readers of the payload.
    b->idx = 0;
    b->byte = 0;
    b->bit = 7;
    return b;
}

int cram_write_block(cram_file* fd, cram_block_rec* b)
{
    // The largest header is 2 bytes plus three 5-byte ITF8 numbers, 17 bytes.
    unsigned char hd[17];
    hd[0] = (unsigned char)b->method;
    hd[1] = (unsigned char)b->content_type;
    size_t k = 2;
    k += (size_t)cram_itf8_store(hd + k, b->content_id);
    k += (size_t)cram_itf8_store(hd + k, b->comp_size);
    k += (size_t)cram_itf8_store(hd + k, b->uncomp_size);
    size_t n = (size_t)(b->method == RAW ? b->uncomp_size : b->comp_size);
    auto fail = [&]() {
        fd->err |= CRAM_ERR_IO;
        fd->sys_err = errno;
        return -1;
    };
    if (cram_stream_write(fd->fp, hd, 1, k) != k) return fail();
    if (n && cram_stream_write(fd->fp, b->data, 1, n) != n) return fail();
    if (major(fd) >= 3) {
        // The CRC covers the header bytes and the payload just written. It is kept in b->crc32 and
        // written little-endian after them.
        uint32_t crc = crc32Fast(0, hd, k);
        crc = crc32Fast(crc, b->data, n);
        b->crc32 = crc;
        if (cram_int32_write(fd, (int32_t)crc) < 0) return fail();
    }
    return 0;
}

int cram_uncompress_block(cram_block_rec* b)
{
    // An empty block becomes RAW without running any decoder.
    if (b->uncomp_size == 0) {
        b->method = RAW;
        return 0;
    }
    if (b->method == RAW) return 0;
    if (b->method > RANS0 || b->method < 0) return -1;
    if (b->uncomp_size < 0 || b->comp_size < 0) return -1;
    size_t n = (size_t)b->uncomp_size;
    unsigned char* out = nullptr;
    switch (b->method) {
    case GZIP: {
        size_t got = 0;
        // Allowing n + 1 bytes makes an overlong stream show as got != n, which is rejected like a
        // short one.
        out = cram_inflate_buffer(b->data, (size_t)b->comp_size, &got, n + 1);
        if (out && got != n) {
            free(out);
            out = nullptr;
        }
        break;
    }
    case BZIP2:
        out = bunzip(b->data, (size_t)b->comp_size, n);
        break;
    case LZMA:
        out = unxz(b->data, (size_t)b->comp_size, n);
        break;
    case RANS0: {
        uint32_t got = 0;
        out = rans_uncompress_any(b->data, (uint32_t)b->comp_size, &got);
        if (out && got != n) {
            free(out);
            out = nullptr;
        }
        break;
    }
    }
    // On failure the block is left as it was. On success data holds exactly n bytes, method
    // becomes RAW, and orig_method keeps the stored method.
    if (!out) return -1;
    free(b->data);
    b->data = out;
    b->alloc = n;
    b->method = RAW;
    return 0;
}

unsigned char* cram_inflate_buffer(const unsigned char* data, size_t size, size_t* out_size, size_t max_out)
{
    z_stream s;
    memset(&s, 0, sizeof s);
    s.next_in = (Bytef*)data;
    s.avail_in = (uInt)size;
    // Window bits 15 + 32 let zlib detect a zlib or gzip header by itself.
    int err = inflateInit2(&s, 15 + 32);
    if (err != Z_OK) {
        fprintf(stderr, "zlib inflateInit error: %s\n", s.msg ? s.msg : "?");
        return nullptr;
    }
    // The first guess is 1.2 times the input plus 100 bytes, capped at max_out and never 0.
    size_t cap = std::min<size_t>((size_t)(size * 1.2 + 100), max_out);
    if (cap == 0) cap = 1;
    unsigned char* out = (unsigned char*)malloc(cap);
    if (!out) {
        inflateEnd(&s);
        return nullptr;
    }
    size_t got = 0;
    for (;;) {
        s.next_out = out + got;
        s.avail_out = (uInt)std::min<size_t>(cap - got, 1u << 30);
        size_t before = s.avail_out;
        err = inflate(&s, Z_NO_FLUSH);
        got += before - s.avail_out;
        if (err == Z_STREAM_END) break;
        // Returns whatever was produced even after an error, so callers must check *out_size
        // against the size they expect.
        if (err != Z_OK && err != Z_BUF_ERROR) {
            fprintf(stderr, "zlib inflate error: %s\n", s.msg ? s.msg : "?");
            break;
        }
        // Input used up while output room remains means the stream is truncated; the loop ends
        // without Z_STREAM_END.
        if (s.avail_in == 0 && got < cap) break; // input used up before the end of the stream
        if (got >= max_out) break;
        if (got == cap) {
            size_t used = size - s.avail_in;
            // The remaining output is estimated from the ratio so far. With size 1000, 400 bytes
            // used and got 2000, grow = 600 / 400 × 2000 + 100 = 3100.
            size_t grow = (size_t)((double)s.avail_in / (used ? used : 1) * (double)got + 100);
            size_t ncap = std::min(cap + grow, max_out);
            unsigned char* no = (unsigned char*)realloc(out, ncap);
            if (!no) break;
            out = no;
            cap = ncap;
        } else if (err == Z_BUF_ERROR) {
            break;
        }
    }
    inflateEnd(&s);
    *out_size = got;
    return out;
}

namespace {

// Deflate streams kept per thread and per (level, strategy), reset between
// buffers instead of set up anew: a reset stream gives exactly the bytes of
// a new one, without its allocations.
struct DeflateStreams {
    struct Entry {
        z_stream s;
        int level = -2, strategy = -1;
        bool live = false;
    };
    // Four slots are reused round-robin. A slot's old stream is ended before the slot gets new
    // settings.
    Entry e[4];
    int next = 0;
    ~DeflateStreams()
    {
        for (Entry& x : e)
            if (x.live) deflateEnd(&x.s);
    }
    // A stream ready for a new buffer, or null (the reason printed).
    z_stream* get(int level, int strategy)
    {
        for (Entry& x : e)
            if (x.live && x.level == level && x.strategy == strategy) {
                // A stream whose reset fails is ended and dropped. A fresh stream then takes the
                // next round-robin slot.
                if (deflateReset(&x.s) == Z_OK) return &x.s;
                drop(&x.s);
                break;
            }
        Entry& x = e[next];
        next = (next + 1) % 4;
        if (x.live) deflateEnd(&x.s);
        x.live = false;
        memset(&x.s, 0, sizeof x.s);
        // Window bits 31 (15 + 16) make zlib write a gzip wrapper; the memory level is 9.
        int err = deflateInit2(&x.s, level, Z_DEFLATED, 31, 9, strategy);
        if (err != Z_OK) {
            fprintf(stderr, "zlib deflateInit2 error: %s\n", x.s.msg ? x.s.msg : "?");
            return nullptr;
        }
        x.live = true;
        x.level = level;
        x.strategy = strategy;
        return &x.s;
    }
    // Ends a stream left in an unknown state by a failure.
    void drop(z_stream* s)
    {
        for (Entry& x : e)
            if (&x.s == s && x.live) {
                deflateEnd(&x.s);
                x.live = false;
            }
    }
};

// libdeflate compressors kept per thread, one per level.
struct DeflateCompressors {
    // Indexed by level; cram_deflate_buffer only asks for levels 1 to 9. Compressors are created
    // on first use and freed when the thread ends.
    libdeflate_compressor* c[10] = {};
    ~DeflateCompressors()
    {
        for (libdeflate_compressor* x : c)
            if (x) libdeflate_free_compressor(x);
    }
    libdeflate_compressor* get(int level)
    {
        if (!c[level]) c[level] = libdeflate_alloc_compressor(level);
        return c[level];
    }
};

// Compresses into out (cap bytes) with zlib; the compressed size, or 0 on
// failure (the reason printed).
size_t zlibDeflate(const unsigned char* data, size_t size, unsigned char* out, size_t cap, int level, int strategy)
{
    thread_local DeflateStreams streams;
    // Errors drop the stream so it is never reset in an unknown state. Returning total_out is
    // valid because a reset or newly initialised stream counts from 0.
    z_stream* sp = streams.get(level, strategy);
    if (!sp) return 0;
    z_stream& s = *sp;
    int err = Z_OK;
    s.next_in = (Bytef*)data;
    s.avail_in = (uInt)size;
    s.next_out = out;
    s.avail_out = (uInt)cap;
    // Running out of output room while input remains counts as failure, since the caller's area is
    // the only room there is.
    while (s.avail_in) {
        if (s.avail_out == 0) {
            fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
            streams.drop(sp);
            return 0;
        }
        err = deflate(&s, Z_NO_FLUSH);
        if (err != Z_OK) {
            fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : "?");
            streams.drop(sp);
            return 0;
        }
    }
    if ((err = deflate(&s, Z_FINISH)) != Z_STREAM_END) {
        fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : "?");
        streams.drop(sp);
        return 0;
    }
    return s.total_out;
}

} // namespace

namespace {

// One output area per thread, reused by every cram_deflate_buffer call on that thread.
struct CompressArea {
    unsigned char* p = nullptr;
    size_t cap = 0;
    ~CompressArea() { free(p); }
};

thread_local CompressArea compressArea;

} // namespace

unsigned char* compressScratch(size_t n)
{
    CompressArea& a = compressArea;
    // The area grows by replacement without copying, since its contents are scratch. A failed
    // malloc leaves cap 0 and returns null.
    if (n > a.cap) {
        free(a.p);
        a.p = (unsigned char*)malloc(n);
        a.cap = a.p ? n : 0;
    }
    return a.p;
}

void trimCompressScratch()
{
    CompressArea& a = compressArea;
    // Above 16 MiB the area is released after use, so one large block does not keep that memory
    // for the rest of the thread's life.
    if (a.cap > ((size_t)16 << 20)) {
        free(a.p);
        a.p = nullptr;
        a.cap = 0;
    }
}

// GZIP blocks are gzip streams of the block's level, compressed into a
// per-thread area; the block keeps an exact-size copy.  The filtered and
// default strategies go through libdeflate, which at the same level takes
// a fraction of zlib's time and makes smaller streams; the run-length
// strategy, which libdeflate lacks, stays with zlib (memory level 9).
unsigned char* cram_deflate_buffer(const unsigned char* data, size_t size, size_t* out_size, int level, int strategy)
{
    // Room is 1.3 times the input, at least 4096 bytes; 10000 bytes get 13000. Neither compressor
    // writes past cap; both report 0 when the output does not fit.
    const size_t cap = std::max<size_t>((size_t)(size * 1.3), 4096);
    unsigned char* buf = compressScratch(cap);
    if (!buf) return nullptr;
    size_t n = 0;
    thread_local DeflateCompressors compressors;
    // Z_RLE, and levels outside 1 to 9, go to zlib.
    libdeflate_compressor* c = strategy != Z_RLE && level >= 1 && level <= 9 ? compressors.get(level) : nullptr;
    if (c) {
        n = libdeflate_gzip_compress(c, data, size, buf, cap);
        if (n == 0) fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
    } else {
        n = zlibDeflate(data, size, buf, cap, level, strategy);
    }
    // The exact-size copy is made before trimming, since buf belongs to the per-thread area.
    // *out_size is set only on success.
    unsigned char* out = n ? (unsigned char*)malloc(n) : nullptr;
    if (out) {
        memcpy(out, buf, n);
        *out_size = n;
    }
    trimCompressScratch();
    return out;
}

void cram_method_trial_init(cram_method_trial* t)
{
    memset(t, 0, sizeof *t);
    // trials = 1 makes the first block compressed with this state run a trial; next_trial counts
    // the blocks until the next round.
    t->trials = 1;
    t->next_trial = 50;
}

cram_method_trial* cram_method_trial_create()
{
    cram_method_trial* t = (cram_method_trial*)malloc(sizeof(cram_method_trial));
    if (t) cram_method_trial_init(t);
    return t;
}

int cram_block_compress(cram_file* fd, cram_block_rec* b, cram_method_trial* t, uint32_t mask, int level)
{
    // Blocks already compressed are left unchanged. With no allowed method, level 0 or an empty
    // payload, the block stays RAW with comp_size equal to uncomp_size.
    if (b->method != RAW) return 0;
    if (mask == 0 || level == 0 || b->uncomp_size == 0) {
        b->comp_size = b->uncomp_size;
        return 0;
    }
    const unsigned char* in = b->data;
    size_t n = (size_t)b->uncomp_size;
    // Puts the compressed output in place of the payload and records its size and method.
    auto take = [&](unsigned char* out, size_t sz, int method) {
        free(b->data);
        b->data = out;
        b->alloc = sz;
        b->comp_size = (int32_t)sz;
        b->method = method;
    };

    // Without trial state, every block is deflated at the given level with the filtered strategy.
    if (!t) {
        size_t sz = 0;
        unsigned char* out = cram_deflate_buffer(in, n, &sz, level, Z_FILTERED);
        if (!out) {
            fprintf(stderr, "Compression failed!\n");
            fd->err |= CRAM_ERR_COMPRESS;
            return -1;
        }
        take(out, sz, GZIP);
    } else {
        // Example from the start: block 1 is a trial and picks a method. Blocks 2 to 50 count
        // next_trial down from 49 to 1 and use that method. Block 51 finds next_trial at 0 and
        // starts a new two-block round (blocks 51 and 52).
        bool trial = t->trials > 0;
        if (!trial) {
            t->next_trial--;
            if (t->next_trial >= 1) {
                int m = t->method;
                // Only the winner methods are accepted; GZIP_RLE runs as GZIP with the strategy
                // stored in t->strat.
                if (m != GZIP && m != BZIP2 && m != LZMA && m != RANS0 && m != RANS1) {
                    fd->err |= CRAM_ERR_COMPRESS;
                    return -1;
                }
                size_t sz = 0;
                unsigned char* out = compressWith(m, in, n, &sz, level, t->strat);
                if (!out) {
                    fd->err |= CRAM_ERR_COMPRESS;
                    return -1;
                }
                take(out, sz, m);
            } else {
                trial = true;
            }
        }
        if (trial) {
            // A revised mask of 0 means no method has been dropped yet, so the trial starts from
            // the caller's mask.
            if (t->revised_method == 0) t->revised_method = mask;
            uint32_t M = t->revised_method;
            if (t->next_trial == 0) {
                t->next_trial = 50;
                t->trials = 2;
                // At the start of each later round the sums are halved, so earlier rounds count
                // half as much as the new ones.
                for (int& s : t->sz) s /= 2;
            }
            int64_t sizes[6] = {0, 0, 0, 0, 0, 0};
            unsigned char* best = nullptr;
            size_t bestSize = 0;
            int bestMethod = -1;
            for (int k = 0; k < 6; k++) {
                int m = kTrialMethods[k];
                if (!(M & (1u << m))) continue;
                size_t sz = 0;
                unsigned char* out = compressWith(m, in, n, &sz, level, Z_FILTERED);
                if (!out) {
                    // A failed method is given 2n + 1000 bytes, so it cannot win yet still adds to
                    // its sum.
                    sizes[k] = (int64_t)n * 2 + 1000;
                    continue;
                }
                if (m == GZIP_RLE && sz > 2147483646u) {
                    free(out);
                    sizes[k] = (int64_t)n * 2 + 1000;
                    continue;
                }
                sizes[k] = (int64_t)sz;
                if (!best || sz < bestSize) {
                    free(best);
                    best = out;
                    bestSize = sz;
                    bestMethod = m;
                } else {
                    free(out);
                }
            }
            if (!best) {
                fd->err |= CRAM_ERR_COMPRESS;
                return -1;
            }
            // GZIP_RLE output is a gzip stream, so the block is labelled GZIP.
            take(best, bestSize, bestMethod == GZIP_RLE ? GZIP : bestMethod);
            // Sums saturate at INT32_MAX instead of wrapping.
            for (int k = 0; k < 6; k++) t->sz[k] = (int32_t)std::min<int64_t>((int64_t)t->sz[k] + sizes[k], INT32_MAX);
            t->trials--;

            if (t->trials <= 0) {
                // Weight the sums by the file's level and pick the winner.
                static const double w[3][6] = {
                    {1, 1.04, 1, 1.02, 1.08, 1.1}, {1, 1.02, 1, 1.01, 1.03, 1.05}, {1, 1, 1, 1, 1, 1}};
                // Levels up to 3 raise the sums of GZIP, RANS1, BZIP2 and LZMA by up to 10%,
                // levels up to 6 by up to 5%, higher levels leave them as they are. At level 1 an
                // LZMA sum of 1000 counts as 1100 and loses to a GZIP_RLE sum of 1050.
                const double* wt = fd->level <= 3 ? w[0] : fd->level <= 6 ? w[1] : w[2];
                for (int k = 0; k < 6; k++) t->sz[k] = (int32_t)(t->sz[k] * wt[k]);
                int win = -1;
                for (int k = 0; k < 6; k++) {
                    if (!(M & (1u << kTrialMethods[k]))) continue;
                    // A GZIP_RLE sum stuck at INT32_MAX cannot win.
                    if (k == 0 && t->sz[k] == INT32_MAX) continue;
                    if (win < 0 || t->sz[k] < t->sz[win]) win = k;
                }
                if (win >= 0) {
                    int wm = kTrialMethods[win];
                    t->method = wm == GZIP_RLE ? GZIP : wm;
                    t->strat = wm == GZIP_RLE ? Z_RLE : Z_FILTERED;
                    t->loss[win] = 0;
                    t->extra[win] = 0;
                    for (int k = 0; k < 6; k++) {
                        if (k == win || t->sz[k] <= t->sz[win]) continue;
                        // Slots ahead of the winner are skipped. From its fourth loss on, a method
                        // adds its relative excess over the winner to extra. At 1100 against 1000
                        // that is 0.1 a round, so two such rounds remove it from the mask. Only
                        // winning clears loss and extra.
                        if (++t->loss[k] >= 4) {
                            t->extra[k] += (double)t->sz[k] / (t->sz[win] ? t->sz[win] : 1) - 1;
                            if (t->extra[k] >= 0.2) M &= ~(1u << kTrialMethods[k]);
                        }
                    }
                }
                // The pruned mask is kept, so methods removed here are not tried in later rounds.
                t->revised_method = M;
            }
        }
    }
    if (fd->verbose)
        fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id, b->uncomp_size,
                b->comp_size, cram_method_name(b->method));
    // A block compressed with RANS1 is labelled with the RANS0 method value, the one
    // cram_uncompress_block decodes through rans_uncompress_any. The verbose message above still
    // shows RANS1.
    if (b->method == RANS1) b->method = RANS0;
    return 0;
}
