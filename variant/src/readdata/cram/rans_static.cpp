// rANS order-0 and order-1 codec with run-length coded frequency tables.
#include "readdata/cram/rans_static.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "readdata/cram/compress_scratch.h"
#include "readdata/cram/rans_byte.h"

using namespace rans;

uint32_t rans_max_output = 1u << 30;

namespace {

constexpr uint32_t kHeaderSize = 9;

inline void put32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

inline uint32_t get32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Output buffer size of both compressors; the encoded stream is built
// backwards from the end of the buffer.  Beyond the customary 1.05 n +
// 198147 + 9 it leaves room for the worst case (two renormalisation bytes
// per symbol, the four states and the two bytes the branchless encoder
// writes below its output), so that no input can run the stream into the
// frequency table or past the start of the buffer.
constexpr size_t kMaxTableSize = 257 * 257 * 3;
inline size_t bufferSize(uint32_t n)
{
    const size_t customary = (size_t)(1.05 * n) + 198147 + kHeaderSize;
    const size_t worst = kHeaderSize + kMaxTableSize + 2 * (size_t)n + 16 + 2;
    return customary > worst ? customary : worst;
}

// The encoders build their stream in the thread's compression area
// (compress_scratch.h), for the size above, and hand out an exact-size copy.

// The finished stream: header and table at the scratch buffer's start, the
// coded data (dataSize bytes) at ptr; the copy handed out holds both,
// joined, with the header filled in.
unsigned char* finish(unsigned char* buf, size_t tabSize, const unsigned char* ptr, size_t dataSize, int order,
                      uint32_t in_size, uint32_t* out_size)
{
    const size_t total = tabSize + dataSize;
    unsigned char* out = (unsigned char*)malloc(total);
    if (out) {
        buf[0] = (unsigned char)order;
        put32(buf + 1, (uint32_t)(total - kHeaderSize));
        put32(buf + 5, in_size);
        memcpy(out, buf, tabSize);
        memcpy(out + tabSize, ptr, dataSize);
        *out_size = (uint32_t)total;
    }
    trimCompressScratch();
    return out;
}

inline unsigned char* putFreq(unsigned char* cp, uint32_t f)
{
    if (f < 128) {
        *cp++ = (unsigned char)f;
    } else {
        *cp++ = (unsigned char)(0x80 | (f >> 8));
        *cp++ = (unsigned char)(f & 0xff);
    }
    return cp;
}

// Writes the symbol byte of j with the run-length scheme; *rle carries the
// number of following present symbols whose bytes are left out.  Returns
// the advanced pointer.
template <class Present>
unsigned char* putSymbol(unsigned char* cp, int j, int* rle, Present present)
{
    if (*rle) {
        (*rle)--;
        return cp;
    }
    *cp++ = (unsigned char)j;
    if (j && present(j - 1)) {
        int r = j + 1;
        while (r < 256 && present(r)) r++;
        *rle = r - (j + 1);
        *cp++ = (unsigned char)*rle;
    }
    return cp;
}

// Reads frequency tables and symbol lists in the run-length scheme, never
// past the end of the input.
struct TableReader {
    const unsigned char* cp;
    const unsigned char* end;
    int sym = 0, last = 0, rle = 0;
    bool ok = true;

    int byte()
    {
        if (cp == end) {
            ok = false;
            return 0;
        }
        return *cp++;
    }
    void first()
    {
        sym = last = byte();
        rle = 0;
    }
    // Moves to the next listed symbol; false at the end of the list.
    bool next()
    {
        if (rle > 0) {
            rle--;
            sym++;
            if (sym > 255) {
                ok = false;
                return false;
            }
        } else {
            sym = byte();
            if (sym == last + 1) rle = byte();
        }
        last = sym;
        return ok && sym != 0;
    }
    uint32_t freq()
    {
        uint32_t f = (uint32_t)byte();
        if (f >= 128) f = ((f & 0x7f) << 8) | (uint32_t)byte();
        return f;
    }
};

// Checks the 9-byte header; the uncompressed size, or -1.
int64_t checkHeader(const unsigned char* in, uint32_t in_size, int order)
{
    if (in_size < kHeaderSize || in[0] != order) return -1;
    if (get32(in + 1) != in_size - kHeaderSize) return -1;
    int32_t n = (int32_t)get32(in + 5);
    if (n < 0 || (uint32_t)n > rans_max_output) return -1;
    return n;
}

// Brings a table's total to 4095: the most frequent symbol takes up the
// rounding.  When many rare symbols were raised to 1, that can ask for more
// than the largest frequency holds, and a wrapped frequency would write a
// table no reader can decode; then the excess is taken, one at a time, from
// whichever frequency is largest, so every symbol keeps at least 1.
void settleTotal(uint32_t* F, uint32_t M, int64_t fsum)
{
    const int64_t adjusted = (int64_t)F[M] + 4095 - fsum;
    if (adjusted >= 1) {
        F[M] = (uint32_t)adjusted;
        return;
    }
    for (int64_t excess = fsum - 4095; excess > 0; excess--) {
        int top = 0;
        for (int j = 1; j < 256; j++)
            if (F[j] > F[top]) top = j;
        F[top]--;
    }
}

// Order-0 frequencies of counts c[] over n bytes (totalling 4095).
void scaleO0(const uint32_t* c, uint32_t n, uint32_t* F)
{
    uint64_t tr = ((uint64_t)1 << 43) / n + ((uint64_t)1 << 30) / n;
    uint32_t maxc = 0, M = 0;
    int64_t fsum = 0;
    for (int j = 0; j < 256; j++) {
        F[j] = 0;
        if (!c[j]) continue;
        if (c[j] > maxc) {
            maxc = c[j];
            M = (uint32_t)j;
        }
        uint64_t f = ((uint64_t)c[j] * tr) >> 31;
        F[j] = f ? (uint32_t)f : 1;
        fsum += F[j];
    }
    settleTotal(F, M, fsum);
}

} // namespace

unsigned char* rans_compress_O0(const unsigned char* in, uint32_t in_size, uint32_t* out_size)
{
    size_t bound = bufferSize(in_size);
    unsigned char* out = compressScratch(bound);
    if (!out) return nullptr;

    uint32_t C[256] = {0}, F[256];
    for (uint32_t i = 0; i < in_size; i++) C[in[i]]++;
    if (in_size) {
        scaleO0(C, in_size, F);
    } else {
        // Nothing to code: a table listing symbol 0 keeps the stream
        // well-formed (the block layer stores empty blocks raw anyway).
        memset(F, 0, sizeof F);
        F[0] = 4095;
    }

    RansEncSymbol syms[256];
    unsigned char* cp = out + kHeaderSize;
    int rle = 0;
    uint32_t x = 0;
    for (int j = 0; j < 256; j++) {
        if (!F[j]) continue;
        cp = putSymbol(cp, j, &rle, [&](int s) { return F[s] != 0; });
        cp = putFreq(cp, F[j]);
        RansEncSymbolInit(&syms[j], x, F[j]);
        x += F[j];
    }
    *cp++ = 0;
    size_t tabSize = (size_t)(cp - out);

    RansState R[4];
    for (auto& r : R) RansEncInit(&r);
    unsigned char* ptr = out + bound;
    uint32_t tail = in_size & 3;
    for (int k = (int)tail - 1; k >= 0; k--) RansEncPutSymbol(&R[k], &ptr, &syms[in[in_size - tail + (uint32_t)k]]);
    {
        uint32_t r0 = R[0], r1 = R[1], r2 = R[2], r3 = R[3];
        for (int64_t i = (int64_t)(in_size & ~3u) - 4; i >= 0; i -= 4) {
            r3 = RansEncPutBranchless(r3, ptr, syms[in[i + 3]]);
            r2 = RansEncPutBranchless(r2, ptr, syms[in[i + 2]]);
            r1 = RansEncPutBranchless(r1, ptr, syms[in[i + 1]]);
            r0 = RansEncPutBranchless(r0, ptr, syms[in[i]]);
        }
        R[0] = r0, R[1] = r1, R[2] = r2, R[3] = r3;
    }
    for (int k = 3; k >= 0; k--) RansEncFlush(&R[k], &ptr);

    return finish(out, tabSize, ptr, (size_t)(out + bound - ptr), 0, in_size, out_size);
}

unsigned char* rans_compress_O1(const unsigned char* in, uint32_t in_size, uint32_t* out_size)
{
    if (in_size < 4) return rans_compress_O0(in, in_size, out_size);
    size_t bound = bufferSize(in_size);
    unsigned char* out = compressScratch(bound);
    if (!out) return nullptr;

    // Per-thread work tables, reused across calls: the pair counts (four
    // tables, cleared here; large inputs count four stretches into separate
    // tables, so that runs of one pair do not wait on the same counter) and
    // the encoder records, 256 per context, only the present ones filled in.
    thread_local std::unique_ptr<uint32_t[]> counts;
    thread_local std::unique_ptr<RansEncSymbol[]> symTable;
    if (!counts) counts.reset(new (std::nothrow) uint32_t[4 * 65536]);
    if (!symTable) symTable.reset(new (std::nothrow) RansEncSymbol[65536]);
    if (!counts || !symTable) return nullptr;
    uint32_t* C = counts.get();
    RansEncSymbol* syms = symTable.get();
    // The first byte counts under context 0.
    if (in_size < (1u << 16)) {
        memset(C, 0, 65536 * sizeof(uint32_t));
        C[in[0]]++;
        for (uint32_t i = 1; i < in_size; i++) C[in[i - 1] * 256u + in[i]]++;
    } else {
        memset(C, 0, 4 * 65536 * sizeof(uint32_t));
        C[in[0]]++;
        uint32_t* C1 = C + 65536;
        uint32_t* C2 = C + 2 * 65536;
        uint32_t* C3 = C + 3 * 65536;
        const uint32_t s = (in_size - 1) / 4;
        // Stretch k counts the pairs ending at bytes 1 + k s to (k + 1) s.
        const unsigned char* p0 = in;
        const unsigned char* p1 = p0 + s;
        const unsigned char* p2 = p1 + s;
        const unsigned char* p3 = p2 + s;
        for (uint32_t i = 0; i < s; i++) {
            C[p0[i] * 256u + p0[i + 1]]++;
            C1[p1[i] * 256u + p1[i + 1]]++;
            C2[p2[i] * 256u + p2[i + 1]]++;
            C3[p3[i] * 256u + p3[i + 1]]++;
        }
        for (uint32_t i = 1 + 4 * s; i < in_size; i++) C3[in[i - 1] * 256u + in[i]]++;
        for (uint32_t j = 0; j < 65536; j++) C[j] += C1[j] + C2[j] + C3[j];
    }
    uint32_t Q = in_size >> 2;
    C[in[Q]]++;
    C[in[2 * Q]]++;
    C[in[3 * Q]]++;
    // Context totals: every count of row i was made with i as the previous
    // byte (the three quarter starts count under context 0).
    uint32_t T[256];
    for (int i = 0; i < 256; i++) {
        uint32_t t = 0;
        const uint32_t* row = &C[i * 256];
        for (int j = 0; j < 256; j++) t += row[j];
        T[i] = t;
    }

    unsigned char* cp = out + kHeaderSize;
    int rleI = 0;
    for (int i = 0; i < 256; i++) {
        if (!T[i]) continue;
        uint32_t* F = &C[i * 256];
        double p = 4096.0 / T[i];
        uint32_t maxc = 0, M = 0;
        int64_t fsum = 0;
        for (int j = 0; j < 256; j++) {
            if (!F[j]) continue;
            if (F[j] > maxc) {
                maxc = F[j];
                M = (uint32_t)j;
            }
            uint32_t f = (uint32_t)(F[j] * p);
            F[j] = f ? f : 1;
            fsum += F[j];
        }
        settleTotal(F, M, fsum);

        cp = putSymbol(cp, i, &rleI, [&](int s) { return T[s] != 0; });
        int rleJ = 0;
        uint32_t x = 0;
        for (int j = 0; j < 256; j++) {
            if (!F[j]) continue;
            cp = putSymbol(cp, j, &rleJ, [&](int s) { return F[s] != 0; });
            cp = putFreq(cp, F[j]);
            RansEncSymbolInit(&syms[i * 256 + j], x, F[j]);
            x += F[j];
        }
        *cp++ = 0;
    }
    *cp++ = 0;
    size_t tabSize = (size_t)(cp - out);

    RansState R[4];
    for (auto& r : R) RansEncInit(&r);
    unsigned char* ptr = out + bound;
    for (uint32_t i = in_size - 1; i > 4 * Q - 1; i--) RansEncPutSymbol(&R[3], &ptr, &syms[in[i - 1] * 256u + in[i]]);
    {
        // The four streams start at 0, Q, 2Q and 3Q; each symbol's record is
        // chosen by the byte before it.
        uint32_t r0 = R[0], r1 = R[1], r2 = R[2], r3 = R[3];
        const unsigned char* in0 = in;
        const unsigned char* in1 = in + Q;
        const unsigned char* in2 = in + 2 * (size_t)Q;
        const unsigned char* in3 = in + 3 * (size_t)Q;
        for (uint32_t i = Q - 1; i > 0; i--) {
            r3 = RansEncPutBranchless(r3, ptr, syms[in3[i - 1] * 256u + in3[i]]);
            r2 = RansEncPutBranchless(r2, ptr, syms[in2[i - 1] * 256u + in2[i]]);
            r1 = RansEncPutBranchless(r1, ptr, syms[in1[i - 1] * 256u + in1[i]]);
            r0 = RansEncPutBranchless(r0, ptr, syms[in0[i - 1] * 256u + in0[i]]);
        }
        R[0] = r0, R[1] = r1, R[2] = r2, R[3] = r3;
    }
    for (int k = 3; k >= 0; k--) RansEncPutSymbol(&R[k], &ptr, &syms[in[(uint32_t)k * Q]]);
    for (int k = 3; k >= 0; k--) RansEncFlush(&R[k], &ptr);

    return finish(out, tabSize, ptr, (size_t)(out + bound - ptr), 1, in_size, out_size);
}

unsigned char* rans_uncompress_O0(const unsigned char* in, uint32_t in_size, uint32_t* out_size)
{
    int64_t n = checkHeader(in, in_size, 0);
    if (n < 0) return nullptr;

    RansDecSymbol syms[256];
    memset(syms, 0, sizeof syms);
    unsigned char slot[kTotFreq];
    memset(slot, 0, sizeof slot);
    TableReader tr{in + kHeaderSize, in + in_size};
    uint32_t x = 0;
    tr.first();
    do {
        uint32_t f = tr.freq();
        if (!tr.ok || x + f > kTotFreq - 1) return nullptr;
        RansDecSymbolInit(&syms[tr.sym], x, f);
        memset(slot + x, tr.sym, f);
        x += f;
    } while (tr.next());
    if (!tr.ok) return nullptr;

    const unsigned char* cp = tr.cp;
    const unsigned char* end = in + in_size;
    RansState R[4];
    for (auto& r : R)
        if (!RansDecInit(&r, &cp, end)) return nullptr;

    unsigned char* out = (unsigned char*)malloc(n ? (size_t)n : 1);
    if (!out) return nullptr;
    uint32_t out_end = (uint32_t)n & ~3u;
    for (uint32_t i = 0; i < out_end; i += 4) {
        for (int k = 0; k < 4; k++) {
            unsigned char c = slot[RansDecGet(&R[k])];
            out[i + (uint32_t)k] = c;
            if (!RansDecAdvance(&R[k], &cp, end, syms[c].start, syms[c].freq)) {
                free(out);
                return nullptr;
            }
        }
    }
    for (uint32_t k = 0; k < ((uint32_t)n & 3); k++) {
        unsigned char c = slot[RansDecGet(&R[k])];
        out[out_end + k] = c;
        if (!RansDecAdvance(&R[k], &cp, end, syms[c].start, syms[c].freq)) {
            free(out);
            return nullptr;
        }
    }
    *out_size = (uint32_t)n;
    return out;
}

unsigned char* rans_uncompress_O1(const unsigned char* in, uint32_t in_size, uint32_t* out_size)
{
    int64_t n = checkHeader(in, in_size, 1);
    if (n < 0) return nullptr;

    // Start/frequency records of every context, kept per thread and cleared
    // at each call; slot tables only for the contexts the stream lists.
    static thread_local RansDecSymbol syms[256][256];
    memset(syms, 0, sizeof syms);
    std::unique_ptr<unsigned char[]> slots[256];
    unsigned char zeroSlots[kTotFreq] = {0};

    TableReader ctx{in + kHeaderSize, in + in_size};
    ctx.first();
    do {
        if (!ctx.ok) return nullptr;
        int i = ctx.sym;
        if (slots[i]) return nullptr; // context listed twice
        slots[i].reset(new (std::nothrow) unsigned char[kTotFreq]);
        if (!slots[i]) return nullptr;
        memset(slots[i].get(), 0, kTotFreq);
        TableReader tr{ctx.cp, ctx.end};
        uint32_t x = 0;
        tr.first();
        do {
            uint32_t f = tr.freq();
            if (f == 0) f = kTotFreq;
            if (!tr.ok || x + f > kTotFreq) return nullptr;
            RansDecSymbolInit(&syms[i][tr.sym], x, f);
            memset(slots[i].get() + x, tr.sym, f);
            x += f;
        } while (tr.next());
        if (!tr.ok) return nullptr;
        ctx.cp = tr.cp;
    } while (ctx.next());
    if (!ctx.ok) return nullptr;

    const unsigned char* cp = ctx.cp;
    const unsigned char* end = in + in_size;
    RansState R[4];
    for (auto& r : R)
        if (!RansDecInit(&r, &cp, end)) return nullptr;

    unsigned char* out = (unsigned char*)malloc(n ? (size_t)n : 1);
    if (!out) return nullptr;
    auto step = [&](int k, unsigned char prev, unsigned char* dst) {
        const unsigned char* st = slots[prev] ? slots[prev].get() : zeroSlots;
        unsigned char c = st[RansDecGet(&R[k])];
        *dst = c;
        // A slot outside every listed symbol decodes to a symbol of frequency
        // 0 here; the stream is then damaged, caught by running out of input
        // or by the block layer's size check.
        return RansDecAdvance(&R[k], &cp, end, syms[prev][c].start, syms[prev][c].freq);
    };
    uint32_t Q = (uint32_t)n >> 2;
    unsigned char last[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < Q; i++) {
        for (int k = 0; k < 4; k++) {
            unsigned char* dst = out + (uint32_t)k * Q + i;
            if (!step(k, last[k], dst)) {
                free(out);
                return nullptr;
            }
            last[k] = *dst;
        }
    }
    for (uint32_t i = 4 * Q; i < (uint32_t)n; i++) {
        if (!step(3, last[3], out + i)) {
            free(out);
            return nullptr;
        }
        last[3] = out[i];
    }
    *out_size = (uint32_t)n;
    return out;
}

unsigned char* rans_compress_any(const unsigned char* in, uint32_t in_size, uint32_t* out_size, int order)
{
    return order ? rans_compress_O1(in, in_size, out_size) : rans_compress_O0(in, in_size, out_size);
}

unsigned char* rans_uncompress_any(const unsigned char* in, uint32_t in_size, uint32_t* out_size)
{
    if (in_size < 1) return nullptr;
    return in[0] == 0 ? rans_uncompress_O0(in, in_size, out_size) : rans_uncompress_O1(in, in_size, out_size);
}
