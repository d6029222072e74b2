// rANS codec: round trips over sizes and data shapes, the exact frequency
// tables the encoders write, the decoders' table limits, and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/rans_static.h"
#include "support/test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Freed {
    unsigned char* p;
    ~Freed() { free(p); }
};

Bytes compress(const Bytes& in, int order)
{
    uint32_t n = 0;
    Freed out{rans_compress_any(in.data(), (uint32_t)in.size(), &n, order)};
    if (!out.p) return {};
    return Bytes(out.p, out.p + n);
}

// Decoded bytes, or false when the decoder refuses the stream.
bool uncompress(const Bytes& in, Bytes* out)
{
    uint32_t n = 0;
    // An exact-size copy, so that reading past the end is an overflow.
    unsigned char* copy = (unsigned char*)malloc(in.size() ? in.size() : 1);
    memcpy(copy, in.data(), in.size());
    Freed res{rans_uncompress_any(copy, (uint32_t)in.size(), &n)};
    free(copy);
    if (!res.p) return false;
    out->assign(res.p, res.p + n);
    return true;
}

Bytes makeData(const std::string& kind, size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes d(n);
    for (size_t i = 0; i < n; i++) {
        if (kind == "random") {
            d[i] = (unsigned char)rng();
        } else if (kind == "skewed") {
            // Geometric: most bytes 0, a long thin tail.
            unsigned v = 0;
            while (v < 255 && (rng() & 3) == 0) v++;
            d[i] = (unsigned char)v;
        } else if (kind == "constant") {
            d[i] = 'Q';
        } else if (kind == "markov") {
            // Each byte mostly determined by the previous one.
            unsigned char prev = i ? d[i - 1] : 'A';
            d[i] = (rng() % 16) ? (unsigned char)("CGTA"[(prev >> 1) & 3]) : (unsigned char)("ACGTN"[rng() % 5]);
        } else if (kind == "rare" || kind == "rarectx") {
            // 200 symbols seen once beside 55 common ones: raising the rare
            // ones to frequency 1 asks more of the total than the largest
            // frequency holds.  "rarectx" puts a context byte before each
            // symbol, so that order 1 sees the same in one context.
            const bool ctx = kind == "rarectx";
            const size_t k = ctx ? i / 2 : i;
            d[i] = (ctx && i % 2 == 0) ? 255 : k < 200 ? (unsigned char)(55 + k) : (unsigned char)(k % 55);
        } else { // "all": every byte value present
            d[i] = (unsigned char)(i * 7 + (rng() % 3));
        }
    }
    return d;
}

Bytes patchSize(Bytes s)
{
    uint32_t c = (uint32_t)s.size() - 9;
    for (int i = 0; i < 4; i++) s[1 + (size_t)i] = (unsigned char)(c >> (8 * i));
    return s;
}

TEST(Rans, RoundTripsSizesAndShapesAtBothOrders)
{
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 100, 1023, 4096, 4099, 65537, 1 << 20};
    const char* kinds[] = {"random", "skewed", "constant", "markov", "all", "rare", "rarectx"};
    for (int order = 0; order < 2; order++) {
        for (size_t n : sizes) {
            for (const char* kind : kinds) {
                SCOPED_TRACE(testing::Message() << "order " << order << " size " << n << " " << kind);
                Bytes in = makeData(kind, n, (uint32_t)(n * 31 + order));
                Bytes z = compress(in, order);
                ASSERT_GE(z.size(), 9u + 16u);
                EXPECT_EQ(z[0], (order && n >= 4) ? 1 : 0);
                Bytes back;
                ASSERT_TRUE(uncompress(z, &back));
                EXPECT_EQ(testutil::firstDifference(back, in), "");
            }
        }
    }
}

TEST(Rans, CompressesSkewedAndContextData)
{
    Bytes skew = makeData("skewed", 100000, 1);
    EXPECT_LT(compress(skew, 0).size(), 35000u); // ~2.4 bits per byte
    Bytes markov = makeData("markov", 100000, 2);
    EXPECT_LT(compress(markov, 1).size(), compress(markov, 0).size() / 2);
}

TEST(Rans, OrderZeroTableBytes)
{
    // Counts 3 and 1 scale to 3072 and 1024; 'a' absorbs the difference to
    // 4095; 'b' follows 'a' and so carries a run length of 0.
    Bytes z = compress(Bytes{'a', 'a', 'a', 'b'}, 0);
    ASSERT_GE(z.size(), 17u);
    const unsigned char table[] = {0x61, 0x8B, 0xFF, 0x62, 0x00, 0x84, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(z.data() + 9, table, sizeof table));
    EXPECT_EQ(z[5], 4); // uncompressed size

    // One distinct value: frequency 4095.
    Bytes one = compress(Bytes(50, 'x'), 0);
    const unsigned char t1[] = {'x', 0x8F, 0xFF, 0x00};
    EXPECT_EQ(0, memcmp(one.data() + 9, t1, sizeof t1));

    // Runs of consecutive symbols: the second of a run carries the number
    // of further symbols, which are then left out.
    Bytes run = compress(Bytes{1, 2, 3, 4, 1, 2, 3, 4}, 0);
    const unsigned char t2[] = {1, 0x83, 0xFF, 2, 2, 0x84, 0x00, 0x84, 0x00, 0x84, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(run.data() + 9, t2, sizeof t2));

    // A rare symbol scaled to 0 gets 1 and the most frequent symbol ('b')
    // absorbs the excess: 2048 + 2048 + 1 becomes 2048 + 2046 + 1.
    Bytes rare(100000, 'b');
    std::fill(rare.begin(), rare.begin() + 50000, 'a');
    rare[7] = 'c';
    Bytes zr = compress(rare, 0);
    const unsigned char t3[] = {'a', 0x88, 0x00, 'b', 1, 0x87, 0xFE, 0x01, 0x00};
    EXPECT_EQ(0, memcmp(zr.data() + 9, t3, sizeof t3));
    // Equal largest counts: the lowest byte value takes the adjustment.
    Bytes ze = compress(Bytes{'b', 'a'}, 0);
    const unsigned char t4[] = {'a', 0x87, 0xFF, 'b', 0, 0x88, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(ze.data() + 9, t4, sizeof t4));
}

// A plain encoder written straight from the stream format: exact division,
// a renormalisation loop, the same frequency scaling.  The fast encoders
// (reciprocal multiply, branchless renormalisation, split counting) must
// give exactly its bytes.
struct PlainEncoder {
    Bytes out;  // table, built forwards
    Bytes data; // renormalisation bytes and states, built backwards (reversed at the end)

    void symbolByte(int j, int* rle, const std::function<bool(int)>& present)
    {
        if (*rle) {
            (*rle)--;
            return;
        }
        out.push_back((unsigned char)j);
        if (j && present(j - 1)) {
            int r = j + 1;
            while (r < 256 && present(r)) r++;
            *rle = r - (j + 1);
            out.push_back((unsigned char)*rle);
        }
    }
    void freq(uint32_t f)
    {
        if (f < 128) {
            out.push_back((unsigned char)f);
        } else {
            out.push_back((unsigned char)(0x80 | (f >> 8)));
            out.push_back((unsigned char)(f & 0xff));
        }
    }
    static void scale(std::vector<uint64_t>& c, bool order1)
    {
        uint64_t n = 0;
        for (uint64_t v : c) n += v;
        uint64_t maxc = 0, m = 0;
        int64_t sum = 0;
        for (size_t j = 0; j < 256; j++) {
            if (!c[j]) continue;
            if (c[j] > maxc) maxc = c[j], m = j;
            uint64_t f = order1 ? (uint64_t)((double)c[j] * (4096.0 / (double)n))
                                : (c[j] * (((uint64_t)1 << 43) / n + ((uint64_t)1 << 30) / n)) >> 31;
            c[j] = f ? f : 1;
            sum += (int64_t)c[j];
        }
        if ((int64_t)c[m] + 4095 - sum >= 1) {
            c[m] = (uint64_t)((int64_t)c[m] + 4095 - sum);
            return;
        }
        // Too many rare symbols raised to 1: take the excess from the
        // largest frequency, the lowest symbol first among equals.
        for (; sum > 4095; sum--) --*std::max_element(c.begin(), c.end());
    }
    void put(uint32_t& x, uint32_t start, uint32_t f)
    {
        while (x >= (f << 19)) {
            data.push_back((unsigned char)x);
            x >>= 8;
        }
        x = (x / f) * 4096 + x % f + start;
    }
    void flush(uint32_t x)
    {
        for (int b = 3; b >= 0; b--) data.push_back((unsigned char)(x >> (8 * b)));
    }
    Bytes finish(int order, size_t n)
    {
        Bytes r{(unsigned char)order, 0, 0, 0, 0};
        for (int i = 0; i < 4; i++) r.push_back((unsigned char)(n >> (8 * i)));
        r.insert(r.end(), out.begin(), out.end());
        r.insert(r.end(), data.rbegin(), data.rend());
        return patchSize(r);
    }
};

Bytes plainO0(const Bytes& in)
{
    PlainEncoder e;
    std::vector<uint64_t> f(256, 0);
    for (unsigned char c : in) f[c]++;
    PlainEncoder::scale(f, false);
    std::vector<uint32_t> start(256, 0);
    int rle = 0;
    uint32_t x = 0;
    for (int j = 0; j < 256; j++) {
        if (!f[(size_t)j]) continue;
        e.symbolByte(j, &rle, [&](int s) { return f[(size_t)s] != 0; });
        e.freq((uint32_t)f[(size_t)j]);
        start[(size_t)j] = x;
        x += (uint32_t)f[(size_t)j];
    }
    e.out.push_back(0);
    uint32_t R[4] = {1u << 23, 1u << 23, 1u << 23, 1u << 23};
    const size_t n = in.size();
    for (size_t i = n; i-- > 0;) {
        const int k = i >= (n & ~(size_t)3) ? (int)(i - (n & ~(size_t)3)) : (int)(i & 3);
        e.put(R[k], start[in[i]], (uint32_t)f[in[i]]);
    }
    for (int k = 3; k >= 0; k--) e.flush(R[k]);
    return e.finish(0, n);
}

Bytes plainO1(const Bytes& in)
{
    PlainEncoder e;
    const size_t n = in.size(), q = n >> 2;
    std::vector<std::vector<uint64_t>> f(256, std::vector<uint64_t>(256, 0));
    unsigned char prev = 0;
    for (unsigned char c : in) f[prev][c]++, prev = c;
    for (size_t k = 1; k < 4; k++) f[0][in[k * q]]++;
    auto used = [&](int i) {
        for (uint64_t v : f[(size_t)i])
            if (v) return true;
        return false;
    };
    std::vector<bool> present(256);
    for (int i = 0; i < 256; i++) present[(size_t)i] = used(i);
    std::vector<std::vector<uint32_t>> start(256, std::vector<uint32_t>(256, 0));
    int rleI = 0;
    for (int i = 0; i < 256; i++) {
        if (!present[(size_t)i]) continue;
        PlainEncoder::scale(f[(size_t)i], true);
        e.symbolByte(i, &rleI, [&](int s) { return present[(size_t)s]; });
        int rleJ = 0;
        uint32_t x = 0;
        for (int j = 0; j < 256; j++) {
            if (!f[(size_t)i][(size_t)j]) continue;
            e.symbolByte(j, &rleJ, [&](int s) { return f[(size_t)i][(size_t)s] != 0; });
            e.freq((uint32_t)f[(size_t)i][(size_t)j]);
            start[(size_t)i][(size_t)j] = x;
            x += (uint32_t)f[(size_t)i][(size_t)j];
        }
        e.out.push_back(0);
    }
    e.out.push_back(0);
    uint32_t R[4] = {1u << 23, 1u << 23, 1u << 23, 1u << 23};
    auto put = [&](int k, size_t i) {
        const unsigned char c = in[i], p = (i % q == 0 && i < 4 * q) ? 0 : in[i - 1];
        e.put(R[k], start[p][c], (uint32_t)f[p][c]);
    };
    for (size_t i = n; i-- > 4 * q;) put(3, i);
    for (size_t i = q; i-- > 1;)
        for (int k = 3; k >= 0; k--) put(k, (size_t)k * q + i);
    for (int k = 3; k >= 0; k--) put(k, (size_t)k * q);
    for (int k = 3; k >= 0; k--) e.flush(R[k]);
    return e.finish(1, n);
}

TEST(Rans, EncodersGiveThePlainEncodersBytes)
{
    // Sizes around the order-1 encoder's switch to split counting (65536)
    // and its quarter boundaries; shapes with rare symbols (frequency 1, two
    // renormalisation bytes), long runs of one pair, and every byte value.
    const size_t sizes[] = {1, 4, 5, 7, 100, 4099, 65535, 65536, 65537, 65539, 300001};
    const char* kinds[] = {"random", "skewed", "constant", "markov", "all", "rare", "rarectx"};
    for (size_t n : sizes) {
        for (const char* kind : kinds) {
            SCOPED_TRACE(testing::Message() << "size " << n << " " << kind);
            Bytes in = makeData(kind, n, (uint32_t)n);
            EXPECT_TRUE(compress(in, 0) == plainO0(in));
            if (n >= 4) {
                EXPECT_TRUE(compress(in, 1) == plainO1(in));
            }
        }
    }
}

TEST(Rans, DecoderTableLimits)
{
    const unsigned char state[4] = {0x00, 0x00, 0x80, 0x00}; // 2^23
    auto stream = [&](int order, Bytes table, uint32_t n) {
        Bytes s{(unsigned char)order, 0, 0, 0, 0, (unsigned char)n, 0, 0, 0};
        s.insert(s.end(), table.begin(), table.end());
        for (int k = 0; k < 4; k++) s.insert(s.end(), state, state + 4);
        return patchSize(s);
    };
    Bytes out;
    // Order 0 accepts totals up to 4095 only.
    EXPECT_FALSE(uncompress(stream(0, {'A', 0x90, 0x00, 0x00}, 10), &out));
    EXPECT_FALSE(uncompress(stream(0, {'A', 0x88, 0x00, 'B', 0, 0x88, 0x00, 0x00}, 10), &out));
    // Order 1: frequency 0 stands for 4096, and a context totalling 4096
    // decodes (x stays at its value, no renormalisation byte needed).
    ASSERT_TRUE(uncompress(stream(1, {0x00, 'A', 0x00, 0x00, 'A', 'A', 0x00, 0x00, 0x00}, 10), &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "AAAAAAAAAA");
    ASSERT_TRUE(uncompress(stream(1, {0x00, 'A', 0x90, 0x00, 0x00, 'A', 'A', 0x90, 0x00, 0x00, 0x00}, 7), &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "AAAAAAA");
    // A context whose running total passes 4096 is refused.
    EXPECT_FALSE(uncompress(stream(1, {0x00, 'A', 0x90, 0x00, 'B', 0, 0x81, 0x00, 0x00, 0x00}, 7), &out));
}

TEST(Rans, DamagedStreamsAreRefused)
{
    Bytes in = makeData("markov", 20000, 7);
    for (int order = 0; order < 2; order++) {
        SCOPED_TRACE(order);
        Bytes z = compress(in, order);
        Bytes out;
        // Header checks: order byte, compressed-size field, negative size.
        Bytes bad = z;
        bad[0] = order ? 2 : 1;
        if (order) {
            EXPECT_FALSE(uncompress(bad, &out));
        }
        bad = z;
        bad[1] ^= 1;
        EXPECT_FALSE(uncompress(bad, &out));
        bad = z;
        bad[8] = 0x80;
        EXPECT_FALSE(uncompress(bad, &out));
        EXPECT_FALSE(uncompress(Bytes(z.begin(), z.begin() + 5), &out));
        // Cut streams whose size field was made to match: the decoder runs
        // out of input and must stop there, never read beyond it.
        for (size_t cut : {1ul, 2ul, 17ul, z.size() / 2, z.size() - 12}) {
            Bytes t = patchSize(Bytes(z.begin(), z.end() - (long)cut));
            EXPECT_FALSE(uncompress(t, &out)) << "cut " << cut;
        }
        // Flipped bytes anywhere: a refusal or some output, never a crash.
        std::mt19937 rng(order);
        for (int i = 0; i < 300; i++) {
            Bytes f = z;
            f[9 + rng() % (f.size() - 9)] ^= (unsigned char)(1 + rng() % 255);
            if (uncompress(f, &out)) {
                EXPECT_EQ(out.size(), in.size());
            }
        }
    }
}

} // namespace
