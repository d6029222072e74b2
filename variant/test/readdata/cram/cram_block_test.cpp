// CRAM blocks: the variable-length integers, block bytes with and without
// CRC32, every compression method through write and read, size checks of
// decompression, and the schedule of the per-series method trials.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/cram_io.h"
#include "readdata/io/io_handle.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A cram_file over an in-memory stream (writing to a string, or reading it).
struct MemFile {
    // Zeroed by the constructor, so err, ignore_crc32 and verbose start at 0 unless a test sets
    // them.
    cram_file fd;
    // The stream's contents: filled through StringWriteHandle while writing, then read back
    // through MemoryReadHandle.
    std::string buf;
    explicit MemFile(int version)
    {
        memset(&fd, 0, sizeof fd);
        fd.version = version;
        fd.level = 5;
        fd.fp = new StringWriteHandle(&buf);
    }
    // The read handle is made over buf's data and size at the time of the call, so a test that
    // replaces buf must call this again before reading, as the CRC test does in each round.
    void rewindForReading()
    {
        delete fd.fp;
        fd.fp = new MemoryReadHandle(buf.data(), buf.size());
    }
    ~MemFile() { delete fd.fp; }
};

// The defaults EXTERNAL and id 12 are what the tests later expect back from cram_block_read and in
// the verbose message.
cram_block_rec* makeBlock(const Bytes& data, int type = EXTERNAL, int id = 12)
{
    cram_block_rec* b = cram_block_create(type, id);
    cram_block_append(b, data.data(), data.size());
    cram_block_update_size(b);
    return b;
}

// Bytes come from a nine-letter alphabet, so they compress well, and about one in fifty is raised
// by one to a neighbouring character; the same seed and length always give the same bytes, which
// lets tests rebuild the expected data.
Bytes sample(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes d(n);
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)("ACGTTTGGA"[rng() % 9] + (rng() % 50 == 0));
    return d;
}

TEST(CramBlock, Itf8AndLtf8Bytes)
{
    struct Itf8Case {
        int32_t v;
        Bytes bytes;
    };
    // A worked case: 128 takes the two-byte form, whose first byte has the top bit set and holds
    // the upper six of 14 bits, so it becomes 0x80 0x80. Negative values take five bytes, the last
    // holding the low four bits, as -1 ends in 0x0f.
    const Itf8Case itf8[] = {
        {0, {0x00}},
        {127, {0x7f}},
        {128, {0x80, 0x80}},
        {0x3fff, {0xbf, 0xff}},
        {0x4000, {0xc0, 0x40, 0x00}},
        {0x1fffff, {0xdf, 0xff, 0xff}},
        {0x200000, {0xe0, 0x20, 0x00, 0x00}},
        {0x0fffffff, {0xef, 0xff, 0xff, 0xff}},
        {0x10000000, {0xf1, 0x00, 0x00, 0x00, 0x00}},
        {INT32_MAX, {0xf7, 0xff, 0xff, 0xff, 0x0f}},
        {-1, {0xff, 0xff, 0xff, 0xff, 0x0f}},
        {-2, {0xff, 0xff, 0xff, 0xff, 0x0e}},
        {INT32_MIN, {0xf8, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Itf8Case& c : itf8) {
        SCOPED_TRACE(c.v);
        unsigned char buf[5];
        int n = cram_itf8_store(buf, c.v);
        EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
        int32_t back = 0;
        // The end pointer bounds the read, and the result is the number of bytes consumed, which
        // must match what cram_itf8_store wrote.
        EXPECT_EQ(cram_itf8_get(buf, buf + n, &back), n);
        EXPECT_EQ(back, c.v);
        // One byte short: refused, never read beyond.
        EXPECT_EQ(cram_itf8_get(buf, buf + n - 1, &back), -1);
        // Through a stream, with the CRC continued over the bytes.
        MemFile mf(0x300);
        cram_itf8_write(&mf.fd, c.v);
        mf.rewindForReading();
        uint32_t crc = 0;
        // The CRC starts at 0 and is continued over the value's bytes, so it cannot stay 0 after
        // any of these values.
        EXPECT_EQ(cram_itf8_read_crc(&mf.fd, &back, &crc), n);
        EXPECT_EQ(back, c.v);
        EXPECT_NE(crc, 0u);
        // The stream held only the one value, so a further read finds nothing and returns -1.
        EXPECT_EQ(cram_itf8_read(&mf.fd, &back), -1);
    }
    // The values sit on both sides of each length boundary: for example, (1 << 14) - 1 still fits
    // in two bytes while 1 << 14 needs three. Negative values take the full nine bytes, like
    // INT64_MAX.
    const int64_t ltf8[] = {0,
                            127,
                            128,
                            (1ll << 14) - 1,
                            1ll << 14,
                            (1ll << 21),
                            (1ll << 28) - 1,
                            1ll << 28,
                            (1ll << 35) + 5,
                            (1ll << 42) + 7,
                            (1ll << 49) - 1,
                            1ll << 49,
                            (1ll << 56) - 1,
                            1ll << 56,
                            INT64_MAX,
                            -1,
                            -2};
    // Parallel to ltf8: both arrays must keep the same count, 17.
    const int lengths[] = {1, 1, 2, 2, 3, 4, 4, 5, 6, 7, 7, 8, 8, 9, 9, 9, 9};
    for (size_t i = 0; i < sizeof ltf8 / sizeof ltf8[0]; i++) {
        SCOPED_TRACE(ltf8[i]);
        unsigned char buf[9];
        int n = cram_ltf8_store(buf, ltf8[i]);
        EXPECT_EQ(n, lengths[i]);
        int64_t back = 0;
        // cram_ltf8_load takes no end bound; the bounded cram_ltf8_get below must refuse a buffer
        // one byte short.
        EXPECT_EQ(cram_ltf8_load(buf, &back), n);
        EXPECT_EQ(back, ltf8[i]);
        EXPECT_EQ(cram_ltf8_get(buf, buf + n - 1, &back), -1);
    }
    unsigned char b8[9];
    cram_ltf8_store(b8, (1ll << 56) - 1);
    // 0xfe as the first byte marks the eight-byte form, and 0xff marks the nine-byte form used for
    // -1.
    EXPECT_EQ(b8[0], 0xfe);
    cram_ltf8_store(b8, -1);
    EXPECT_EQ(b8[0], 0xff);
}

TEST(CramBlock, EveryMethodRoundTripsThroughTheFile)
{
    const Bytes data = sample(300000, 3);
    const int methods[] = {RAW, GZIP, BZIP2, LZMA, RANS0, RANS1, GZIP_RLE};
    // Both the 3.0 and the 2.1 block layouts are written and read back.
    for (int version : {0x300, 0x201}) {
        for (int m : methods) {
            SCOPED_TRACE(testing::Message() << "version " << version << " " << cram_method_name(m));
            MemFile mf(version);
            cram_block_rec* b = makeBlock(data);
            // RAW is asked for with an empty mask; every other method is asked for by its own bit.
            ASSERT_EQ(cram_block_compress(&mf.fd, b, nullptr, m == RAW ? 0 : 1u << m, 5), 0);
            if (m != RAW) {
                // Without a trial record the method is gzip whatever the mask.
                EXPECT_EQ(b->method, GZIP);
                cram_block_destroy(b);
                b = makeBlock(data);
                cram_method_trial t;
                cram_method_trial_init(&t);
                ASSERT_EQ(cram_block_compress(&mf.fd, b, &t, 1u << m, 5), 0);
                // RANS1 is stored under the RANS0 code and GZIP_RLE under GZIP, so the block's
                // method field holds only base codes; for rANS, the order is in the first data
                // byte, checked next.
                int stored = m == RANS1 ? RANS0 : m == GZIP_RLE ? GZIP : m;
                EXPECT_EQ(b->method, stored);
                EXPECT_LT(b->comp_size, b->uncomp_size);
                if (m == RANS0 || m == RANS1) {
                    EXPECT_EQ(b->data[0], m == RANS1 ? 1 : 0);
                }
            }
            ASSERT_EQ(cram_write_block(&mf.fd, b), 0);
            // cram_block_size must predict exactly the bytes cram_write_block produced.
            EXPECT_EQ((int64_t)mf.buf.size(), cram_block_size(&mf.fd, b));
            cram_block_destroy(b);
            mf.rewindForReading();
            cram_block_rec* r = cram_block_read(&mf.fd);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->content_type, EXTERNAL);
            EXPECT_EQ(r->content_id, 12);
            EXPECT_EQ(r->bit, 7);
            ASSERT_EQ(cram_uncompress_block(r), 0);
            // Decompression leaves the block marked RAW, with uncomp_size bytes of data.
            EXPECT_EQ(r->method, RAW);
            EXPECT_EQ(Bytes(r->data, r->data + r->uncomp_size), data);
            cram_block_destroy(r);
        }
    }
}

TEST(CramBlock, SmallAndEmptyBlocks)
{
    MemFile mf(0x300);
    cram_method_trial t;
    cram_method_trial_init(&t);
    // Empty: never compressed, written RAW with sizes 0.
    cram_block_rec* e = makeBlock({});
    // Even with every method allowed and level 9, an empty block stays RAW.
    ASSERT_EQ(cram_block_compress(&mf.fd, e, &t, CRAM_METHOD_MASK_ALL, 9), 0);
    EXPECT_EQ(e->method, RAW);
    EXPECT_EQ(e->comp_size, 0);
    ASSERT_EQ(cram_write_block(&mf.fd, e), 0);
    // Five header bytes: method RAW, content type 4, id 12, and compressed and uncompressed sizes
    // of 0 as one-byte itf8 values. Version 3 adds a four-byte CRC32, which makes 9.
    EXPECT_EQ(mf.buf.substr(0, 5), std::string("\x00\x04\x0c\x00\x00", 5));
    EXPECT_EQ(mf.buf.size(), 9u);
    cram_block_destroy(e);
    // Level 0 leaves blocks raw; a compressed block is left alone.
    cram_block_rec* b = makeBlock(sample(1000, 1));
    ASSERT_EQ(cram_block_compress(&mf.fd, b, &t, CRAM_METHOD_MASK_ALL, 0), 0);
    EXPECT_EQ(b->method, RAW);
    EXPECT_EQ(b->comp_size, 1000);
    // The mask 2 allows GZIP, and with no trial record the method is gzip; compressing again at
    // level 9 must leave the already compressed block and its size unchanged.
    ASSERT_EQ(cram_block_compress(&mf.fd, b, nullptr, 2, 5), 0);
    int32_t size = b->comp_size;
    EXPECT_EQ(b->method, GZIP);
    ASSERT_EQ(cram_block_compress(&mf.fd, b, nullptr, 2, 9), 0);
    EXPECT_EQ(b->comp_size, size);
    // Tiny inputs through every method decode back.
    for (size_t n = 1; n <= 5; n++) {
        for (int m : {BZIP2, LZMA, RANS0, RANS1, GZIP_RLE}) {
            cram_block_rec* s = makeBlock(sample(n, (uint32_t)n));
            cram_method_trial tt;
            cram_method_trial_init(&tt);
            ASSERT_EQ(cram_block_compress(&mf.fd, s, &tt, 1u << m, 5), 0);
            ASSERT_EQ(cram_uncompress_block(s), 0) << cram_method_name(m) << " " << n;
            // The same seed rebuilds the original bytes to compare against.
            EXPECT_EQ(Bytes(s->data, s->data + n), sample(n, (uint32_t)n));
            cram_block_destroy(s);
        }
    }
    cram_block_destroy(b);
}

TEST(CramBlock, DecompressionNeedsTheRecordedSize)
{
    MemFile mf(0x300);
    const Bytes data = sample(50000, 9);
    for (int m : {GZIP, BZIP2, LZMA, RANS0}) {
        // The recorded size is made one too small, one too large and far too large; each must make
        // decompression fail.
        for (int delta : {-1, 1, 1000}) {
            SCOPED_TRACE(testing::Message() << cram_method_name(m) << " " << delta);
            cram_block_rec* b = makeBlock(data);
            cram_method_trial t;
            cram_method_trial_init(&t);
            ASSERT_EQ(cram_block_compress(&mf.fd, b, &t, 1u << m, 5), 0);
            b->uncomp_size += delta;
            Bytes before(b->data, b->data + b->comp_size);
            EXPECT_EQ(cram_uncompress_block(b), -1);
            // Still compressed, untouched.
            EXPECT_EQ(b->method, m);
            EXPECT_EQ(Bytes(b->data, b->data + b->comp_size), before);
            // With the size restored, decompression succeeds, so the failed attempt left the block
            // usable.
            b->uncomp_size -= delta;
            EXPECT_EQ(cram_uncompress_block(b), 0);
            cram_block_destroy(b);
        }
    }
    // Unknown method codes are not decoded; corrupt payloads fail.
    cram_block_rec* b = makeBlock(data);
    b->method = 5;
    EXPECT_EQ(cram_uncompress_block(b), -1);
    for (int m : {GZIP, BZIP2, LZMA, RANS0}) {
        b->method = m;
        // The block still holds raw sample bytes, which are no valid stream of these methods.
        b->comp_size = 1000;
        EXPECT_EQ(cram_uncompress_block(b), -1) << cram_method_name(m);
    }
    cram_block_destroy(b);
}

TEST(CramBlock, CrcAndDamagedBlockBytes)
{
    const Bytes data = sample(2000, 4);
    for (int version : {0x300, 0x201}) {
        SCOPED_TRACE(version);
        MemFile mf(version);
        cram_block_rec* b = makeBlock(data);
        ASSERT_EQ(cram_block_compress(&mf.fd, b, nullptr, 2, 5), 0);
        ASSERT_EQ(cram_write_block(&mf.fd, b), 0);
        cram_block_destroy(b);
        // Kept so that each later round can rebuild the stream from the intact block.
        std::string good = mf.buf;
        // One flipped data byte: a CRC failure in 3.x (unless ignored); 2.1
        // blocks have no CRC and are read (decompression then notices).
        mf.buf[good.size() / 2] ^= 0x08;
        mf.rewindForReading();
        testing::internal::CaptureStderr();
        cram_block_rec* r = cram_block_read(&mf.fd);
        std::string err = testing::internal::GetCapturedStderr();
        if (version >= 0x300) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(err, "Block CRC32 failure\n");
            EXPECT_TRUE(mf.fd.err & CRAM_ERR_IO);
            // With ignore_crc32 set, the same damaged 3.x block is returned instead of refused.
            mf.fd.ignore_crc32 = 1;
            mf.rewindForReading();
            r = cram_block_read(&mf.fd);
            EXPECT_NE(r, nullptr);
        } else {
            EXPECT_NE(r, nullptr);
        }
        cram_block_destroy(r);
        mf.fd.ignore_crc32 = 0;
        // Every cut of the block fails to read.
        for (size_t cut = 0; cut < good.size(); cut += (cut < 10 ? 1 : 97)) {
            mf.buf = good.substr(0, cut);
            mf.rewindForReading();
            // err is cleared each round so that the flag checked below comes from this read alone.
            mf.fd.err = 0;
            EXPECT_EQ(cram_block_read(&mf.fd), nullptr) << cut;
            EXPECT_TRUE(mf.fd.err & CRAM_ERR_IO);
        }
        // Sizes that are negative or above the limit are refused before
        // anything is allocated for them.
        for (const std::string& hdr : {std::string("\x00\x04\x01\xff\xff\xff\xff\x0f\x05", 9),
                                       std::string("\x01\x04\x01\xf7\xff\xff\xff\x0f\x05", 9),
                                       std::string("\x01\x04\x01\x05\xf7\xff\xff\xff\x0f", 9)}) {
            mf.buf = hdr + "abcde";
            mf.rewindForReading();
            mf.fd.err = 0;
            EXPECT_EQ(cram_block_read(&mf.fd), nullptr);
            EXPECT_TRUE(mf.fd.err & CRAM_ERR_IO);
        }
    }
}

TEST(CramBlock, BufferGrowthAndInt32Reads)
{
    cram_block_rec* b = cram_block_create(CORE, 0);
    // A new block allocates nothing until the first append.
    EXPECT_EQ(b->alloc, 0u);
    cram_block_append_int32(b, -5);
    EXPECT_EQ(b->alloc, 131072u);
    Bytes big(200000, 1);
    cram_block_append(b, big.data(), big.size());
    // 4 + 200000 = 200004 bytes exceed 131072, so the allocation doubles to 262144.
    EXPECT_EQ(b->alloc, 262144u);
    // -1 takes the five-byte itf8 form.
    EXPECT_EQ(cram_block_append_itf8(b, -1), 5);
    cram_block_update_size(b);
    // The read cursor is reset so the int32 written first is read back.
    b->byte = 0;
    int32_t v = 0;
    EXPECT_EQ(cram_block_get_int32(b, &v), 4);
    EXPECT_EQ(v, -5);
    // Only three bytes remain and an int32 needs four, so the read returns -1.
    b->byte = (size_t)b->uncomp_size - 3;
    EXPECT_EQ(cram_block_get_int32(b, &v), -1);
    cram_block_destroy(b);
    // A null block is accepted.
    cram_block_destroy(nullptr);
}

TEST(CramBlock, MethodTrialSchedule)
{
    MemFile mf(0x300);
    mf.fd.level = 5;
    cram_method_trial t;
    cram_method_trial_init(&t);
    const Bytes data = sample(20000, 5);
    // A block is a trial exactly when the accumulated sizes change.
    std::vector<int> trials;
    for (int i = 1; i <= 104; i++) {
        // The six accumulated sizes are copied before each block; a change afterwards marks that
        // block as a trial.
        int32_t before[6];
        memcpy(before, t.sz, sizeof before);
        cram_block_rec* b = makeBlock(data);
        ASSERT_EQ(cram_block_compress(&mf.fd, b, &t, CRAM_METHOD_MASK_ALL, 5), 0);
        if (memcmp(before, t.sz, sizeof before) != 0) trials.push_back(i);
        // The method field never holds RAW or the derived codes RANS1 and GZIP_RLE, which are
        // stored under their base codes.
        EXPECT_NE(b->method, RAW);
        EXPECT_NE(b->method, RANS1);
        EXPECT_NE(b->method, GZIP_RLE);
        ASSERT_EQ(cram_uncompress_block(b), 0);
        cram_block_destroy(b);
    }
    // The test expects trials at the first block and then at pairs 51 and 52 and 102 and 103,
    // fifty blocks apart.
    EXPECT_EQ(trials, (std::vector<int>{1, 51, 52, 102, 103}));
    EXPECT_NE(t.revised_method, 0u);

    // The winner of a trial is used for the following blocks: an order-1
    // friendly series (RANS0 and RANS1 only) is stored with method byte 4 and
    // an order-1 stream.
    cram_method_trial r;
    cram_method_trial_init(&r);
    Bytes markov(30000);
    // Each byte is fixed by the low two bits of the byte before, so an order-1 model predicts it
    // exactly.
    for (size_t i = 0; i < markov.size(); i++) markov[i] = (unsigned char)(i ? "CGTA"[markov[i - 1] & 3] : 'A');
    for (int i = 0; i < 3; i++) {
        cram_block_rec* b = makeBlock(markov);
        ASSERT_EQ(cram_block_compress(&mf.fd, b, &r, (1u << RANS0) | (1u << RANS1), 5), 0);
        EXPECT_EQ(b->method, RANS0);
        // The method field says RANS0, but the first data byte of 1 marks the order-1 stream.
        EXPECT_EQ(b->data[0], 1);
        cram_block_destroy(b);
    }
    // The trial records RANS1 as the winner, while each block carries only the base code.
    EXPECT_EQ(r.method, RANS1);
    // A run-length gzip winner is stored as gzip with the run-length strategy.
    cram_method_trial g;
    cram_method_trial_init(&g);
    cram_block_rec* b = makeBlock(Bytes(5000, 'A'));
    ASSERT_EQ(cram_block_compress(&mf.fd, b, &g, 1u << GZIP_RLE, 5), 0);
    EXPECT_EQ(b->method, GZIP);
    EXPECT_EQ(g.method, GZIP);
    EXPECT_EQ(g.strat, 3);
    cram_block_destroy(b);
    // A verbose file names the method of each compressed block.
    mf.fd.verbose = 1;
    b = makeBlock(markov);
    testing::internal::CaptureStderr();
    cram_method_trial v;
    cram_method_trial_init(&v);
    ASSERT_EQ(cram_block_compress(&mf.fd, b, &v, 1u << RANS1, 5), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Compressed block ID 12 from 30000 to " + std::to_string(b->comp_size) + " by method RANS1\n");
    EXPECT_EQ(b->method, RANS0);
    cram_block_destroy(b);
}

} // namespace
