// BGZF stream: round trips with Debian's bgzip, virtual-offset seeks, the
// error texts of damaged files, copy, and asynchronous writing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "readdata/io/bgzf_handle.h"
#include "support/test_util.h"

namespace {

using BgzfTest = testutil::TempDirTest;

// Text lines mixed with poorly compressible bytes, so that blocks of very
// different compressed sizes occur.
std::string makeData(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        // About one step in four appends up to 2999 random bytes. The other steps append a
        // tab-separated text line, which compresses well.
        if (rng() % 4 == 0) {
            size_t k = rng() % 3000;
            for (size_t i = 0; i < k; ++i) s.push_back((char)(rng() & 0xff));
        } else {
            s += "chr" + std::to_string(rng() % 22 + 1) + "\t" + std::to_string(rng() % 100000000) +
                 "\t.\tACGT\tTTGA\t" + std::to_string(rng() % 1000) + "\tPASS\tDP=" + std::to_string(rng() % 100) +
                 "\n";
        }
    }
    // The last step overshoots n, so the string is cut back to exactly n bytes.
    s.resize(n);
    return s;
}

// Writes data through a BGZF writer in chunks of irregular size.
void writeBgzf(const std::string& p, const std::string& data, int level = -1)
{
    BGZFHandle h(IOHandle::open(p.c_str(), "w"), level);
    size_t off = 0;
    std::mt19937 rng(7);
    while (off < data.size()) {
        // The chunk sizes range from 1 to 100000 and come from a fixed seed. Every call therefore
        // splits data the same way, crossing block boundaries at uneven points.
        size_t k = std::min<size_t>(data.size() - off, rng() % 100000 + 1);
        ASSERT_EQ(h.write(data.data() + off, k), (ssize_t)k);
        off += k;
    }
    ASSERT_EQ(h.close(), 0) << h.strerror();
}

// The virtual offset and the data offset at the start of every window-sized
// read of h to its end; total gets the number of bytes read.
void readMarks(BGZFHandle& h, size_t window, std::vector<std::pair<int64_t, size_t>>& marks, size_t& total)
{
    std::vector<char> buf(window);
    for (;;) {
        // A seek of 0 from SEEK_CUR returns the virtual offset before the read, which is then
        // paired with the data offset of that read's first byte.
        int64_t v = h.seek(0, SEEK_CUR);
        ssize_t n = h.read(buf.data(), buf.size());
        ASSERT_GE(n, 0);
        if (n == 0) break;
        marks.push_back({v, total});
        total += (size_t)n;
    }
}

// Reads a whole BGZF file through our reader; fails the test on error.
std::string readBgzf(const std::string& p, size_t chunk = 12345)
{
    IOHandle* in = IOHandle::open(p.c_str(), "r");
    EXPECT_NE(in, nullptr);
    if (!in) return {};
    BGZFHandle h(in);
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t n = h.read(buf.data(), buf.size());
        EXPECT_GE(n, 0) << p << ": " << h.strerror();
        // n == 0 is the end of the stream and n < 0 an error. Both stop the loop, and the error
        // has already been reported above.
        if (n <= 0) break;
        out.append(buf.data(), (size_t)n);
    }
    // close returns 0 only when no error has been recorded on the handle.
    EXPECT_EQ(h.close(), 0) << h.strerror();
    return out;
}

// Reads a file through our reader and returns the error text, or "" when it
// reads without error.
std::string readError(const std::string& p)
{
    IOHandle* in = IOHandle::open(p.c_str(), "r");
    if (!in) return "open failed";
    BGZFHandle h(in);
    char buf[4096];
    for (;;) {
        ssize_t n = h.read(buf, sizeof(buf));
        // The first failed read decides the text, taken from the handle's strerror.
        if (n < 0) return h.strerror();
        if (n == 0) return "";
    }
}

// Lists the files larger than 27 bytes under the installed htslib test tree, keeping those whose
// first 16 bytes show BGZF. That means the gzip magic 31,139, the FEXTRA bit (4) in the flag byte
// 3, and the subfield id "BC" at bytes 12-13.
std::vector<std::string> bgzfFilesOfHtslibTest()
{
    std::vector<std::string> out;
    const char* dir = "/usr/share/htslib-test/test";
    for (const std::string& f :
         testutil::lines(testutil::capture("find " + std::string(dir) + " -type f -size +27c 2>/dev/null"))) {
        FILE* fp = fopen(f.c_str(), "rb");
        if (!fp) continue;
        unsigned char h[16];
        bool bgzf = fread(h, 1, 16, fp) == 16 && h[0] == 31 && h[1] == 139 && h[3] & 4 && h[12] == 'B' && h[13] == 'C';
        fclose(fp);
        if (bgzf) out.push_back(f);
    }
    return out;
}

TEST_F(BgzfTest, OurFilesDecompressWithBgzip)
{
    if (!testutil::haveTool("bgzip")) GTEST_SKIP() << "bgzip not installed";
    // Each level gets its own seed (1 + level), so level 0 writes stored blocks of different data
    // from level -1.
    for (int level : {-1, 0, 1, 9}) {
        std::string data = makeData(700000, 1 + level);
        std::string gz = path("ours.gz");
        writeBgzf(gz, data, level);
        ASSERT_EQ(std::system(("bgzip -d -c '" + gz + "' > '" + path("plain") + "'").c_str()), 0);
        EXPECT_EQ(testutil::slurp(path("plain")), data) << "level " << level;
        EXPECT_EQ(readBgzf(gz), data);
        // The file ends with the end-of-file block.
        std::string raw = testutil::slurp(gz);
        ASSERT_GE(raw.size(), 28u);
        // Whatever the level, the last 28 bytes must be exactly the end-of-file block.
        EXPECT_EQ(memcmp(raw.data() + raw.size() - 28, BGZFHandle::kEOFBlock, 28), 0);
    }
}

TEST_F(BgzfTest, TabixIndexesAndQueriesOurFiles)
{
    if (!testutil::haveTool("tabix")) GTEST_SKIP() << "tabix not installed";
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1>\n##contig=<ID=chr2>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string expect;
    for (const char* ctg : {"chr1", "chr2"}) {
        for (int pos = 1; pos <= 20000; ++pos) {
            std::string line = std::string(ctg) + "\t" + std::to_string(pos * 10) +
                               "\t.\tA\tG\t50\tPASS\tDP=" + std::to_string(pos % 97) + "\n";
            vcf += line;
            // The expected output holds only the chr2 lines whose POS (10 * pos) lies within the
            // query's inclusive range of 123456 to 150000.
            if (!strcmp(ctg, "chr2") && pos * 10 >= 123456 && pos * 10 <= 150000) expect += line;
        }
    }
    writeBgzf(path("calls.vcf.gz"), vcf);
    ASSERT_EQ(std::system(("tabix -p vcf '" + path("calls.vcf.gz") + "'").c_str()), 0);
    ASSERT_EQ(
        std::system(("tabix '" + path("calls.vcf.gz") + "' chr2:123456-150000 > '" + path("q.txt") + "'").c_str()), 0);
    EXPECT_EQ(testutil::slurp(path("q.txt")), expect);
}

TEST_F(BgzfTest, BgzipFilesReadBackSequentiallyAndBySeeks)
{
    if (!testutil::haveTool("bgzip")) GTEST_SKIP() << "bgzip not installed";
    std::string data = makeData(1500000, 42);
    testutil::writeFile(path("in.txt"), data);
    ASSERT_EQ(std::system(("bgzip -c '" + path("in.txt") + "' > '" + path("in.txt.gz") + "'").c_str()), 0);
    // A chunk of 1 picks the read_until path below. The other sizes run from under one block to
    // many blocks per read.
    for (size_t chunk : {1u, 1000u, 70000u, 1u << 20}) {
        if (chunk == 1) {
            // Byte by byte through read_until with a delimiter: line records.
            IOHandle* in = IOHandle::open(path("in.txt.gz").c_str(), "r");
            ASSERT_NE(in, nullptr);
            BGZFHandle h(in);
            std::string out;
            std::vector<char> buf(200);
            ssize_t n;
            while ((n = h.read_until(buf.data(), buf.size(), '\n')) > 0) out.append(buf.data(), n);
            ASSERT_EQ(n, 0) << h.strerror();
            EXPECT_EQ(out, data);
            continue;
        }
        EXPECT_EQ(readBgzf(path("in.txt.gz"), chunk), data) << chunk;
    }

    // Remember the virtual offset of every 997th byte window, then visit them
    // in a shuffled order, with and without the block cache.
    IOHandle* in = IOHandle::open(path("in.txt.gz").c_str(), "r");
    ASSERT_NE(in, nullptr);
    BGZFHandle h(in);
    std::vector<std::pair<int64_t, size_t>> marks; // voffset, data offset
    size_t pos = 0;
    ASSERT_NO_FATAL_FAILURE(readMarks(h, 997, marks, pos));
    ASSERT_EQ(pos, data.size());
    std::mt19937 rng(3);
    std::shuffle(marks.begin(), marks.end(), rng);
    // The same shuffled marks are visited with the block cache off and then on, and each read
    // takes up to 3000 bytes, so reads cross block boundaries. Taking every 7th mark keeps the run
    // short.
    for (bool cache : {false, true}) {
        h.setCache(cache);
        for (size_t i = 0; i < marks.size(); i += 7) {
            ASSERT_EQ(h.seek(marks[i].first, SEEK_SET), marks[i].first) << h.strerror();
            size_t want = std::min<size_t>(3000, data.size() - marks[i].second);
            std::vector<char> got(want);
            ASSERT_EQ(h.read(got.data(), want), (ssize_t)want) << h.strerror();
            ASSERT_EQ(std::string(got.data(), want), data.substr(marks[i].second, want));
        }
    }
    // Duplicates read independently from the start.
    IOHandle* d = h.dup();
    ASSERT_NE(d, nullptr);
    std::vector<char> got(5000);
    ASSERT_EQ(d->read(got.data(), got.size()), 5000);
    EXPECT_EQ(std::string(got.data(), 5000), data.substr(0, 5000));
    delete d;
}

TEST_F(BgzfTest, DupsReadInParallel)
{
    std::string data = makeData(1200000, 17);
    writeBgzf(path("p.gz"), data);
    BGZFHandle src(IOHandle::open(path("p.gz").c_str(), "r"));
    // The cache is turned on before the dups are made. Each of the four threads then reads its own
    // dup with a different buffer size.
    src.setCache(true);
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        IOHandle* d = src.dup();
        ASSERT_NE(d, nullptr);
        threads.emplace_back([d, t, &got] {
            std::vector<char> buf(3000 + 1000 * t);
            ssize_t n;
            while ((n = d->read(buf.data(), buf.size())) > 0) got[t].append(buf.data(), (size_t)n);
            // On error a thread stores the handle's error text in place of its data, so the
            // comparison below shows that text.
            if (n < 0) got[t] = d->strerror();
            delete d;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(testutil::firstDifference(got[t], data), "") << t;
}

TEST_F(BgzfTest, HtslibTestFilesReadBackIdentical)
{
    if (!testutil::haveTool("bgzip")) GTEST_SKIP() << "bgzip not installed";
    std::vector<std::string> files = bgzfFilesOfHtslibTest();
    if (files.empty()) GTEST_SKIP() << "htslib-test not installed";
    for (const auto& f : files) {
        std::string plain = path("ref.out");
        // bgzip's output is the reference for each file, and our reader must match it byte for
        // byte.
        ASSERT_EQ(std::system(("bgzip -d -c '" + f + "' > '" + plain + "' 2>/dev/null").c_str()), 0) << f;
        std::string expect = testutil::slurp(plain);
        EXPECT_EQ(readBgzf(f), expect) << f;

        // Seeks: every block start from the sequential pass, visited backwards.
        IOHandle* in = IOHandle::open(f.c_str(), "r");
        ASSERT_NE(in, nullptr);
        BGZFHandle h(in);
        std::vector<std::pair<int64_t, size_t>> marks;
        std::vector<char> buf(100);
        size_t pos = 0;
        for (;;) {
            int64_t v = h.seek(0, SEEK_CUR);
            ssize_t n = h.read(buf.data(), buf.size());
            ASSERT_GE(n, 0) << f << ": " << h.strerror();
            if (n == 0) break;
            marks.push_back({v, pos});
            pos += (size_t)n;
        }
        // Visiting the 100-byte windows backwards makes every seek go to a block that was already
        // read, rather than move forward.
        for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
            ASSERT_EQ(h.seek(it->first, SEEK_SET), it->first);
            size_t want = std::min<size_t>(100, expect.size() - it->second);
            ASSERT_EQ(h.read(buf.data(), want), (ssize_t)want) << f;
            ASSERT_EQ(std::string(buf.data(), want), expect.substr(it->second, want)) << f;
        }
    }
}

TEST_F(BgzfTest, BlockBoundariesAndOffsets)
{
    std::string data = makeData(70000, 5);
    {
        BGZFHandle h(IOHandle::open(path("a.gz").c_str(), "w"));
        // 65280 bytes is the payload of one block. voffset() counts blocks in its upper bits, not
        // file bytes, so one full block gives 1 << 16.
        ASSERT_EQ(h.write(data.data(), 65280), 65280);
        EXPECT_EQ(h.voffset(), 1 << 16); // one full block handed over at once
        ASSERT_EQ(h.write(data.data() + 65280, 1), 1);
        EXPECT_EQ(h.voffset(), (1 << 16) | 1); // one byte pending
        ASSERT_EQ(h.write(data.data() + 65281, 70000 - 65281), 70000 - 65281);
        // 70000 - 65280 = 4720 bytes are pending in block 1.
        EXPECT_EQ(h.voffset(), (1 << 16) | 4720);
        // A seek of 0 from SEEK_CUR gives the file virtual offset instead: the first block's
        // compressed length in the upper bits, with the same 4720 below.
        int64_t tell = h.seek(0, SEEK_CUR);
        EXPECT_EQ(tell & 0xffff, 4720);
        int64_t firstBlockSize = tell >> 16;
        // Block 0 must be larger than its 18-byte header.
        EXPECT_GT(firstBlockSize, 18);
        ASSERT_EQ(h.close(), 0);
        // The first block's size is its BSIZE + 1.
        std::string raw = testutil::slurp(path("a.gz"));
        // Bytes 16-17 hold BSIZE, little-endian, which is the block's total length minus one.
        EXPECT_EQ(((unsigned char)raw[16] | (unsigned char)raw[17] << 8) + 1, firstBlockSize);
    }
    EXPECT_EQ(readBgzf(path("a.gz")), data);

    // A writer that wrote nothing writes only the end-of-file block.
    {
        BGZFHandle h(IOHandle::open(path("empty.gz").c_str(), "w"));
        ASSERT_EQ(h.close(), 0);
    }
    std::string raw = testutil::slurp(path("empty.gz"));
    ASSERT_EQ(raw.size(), 28u);
    EXPECT_EQ(memcmp(raw.data(), BGZFHandle::kEOFBlock, 28), 0);
    EXPECT_EQ(readBgzf(path("empty.gz")), "");

    // An empty block in the middle is skipped; reserve() keeps a record whole.
    {
        BGZFHandle h(IOHandle::open(path("mid.gz").c_str(), "w"));
        ASSERT_EQ(h.write("abc", 3), 3);
        ASSERT_EQ(h.flush(), 0);
        // After the flush, a raw end-of-file block is written straight to the inner handle, so
        // that an empty block sits mid-stream.
        ASSERT_EQ(h.inner()->write(BGZFHandle::kEOFBlock, 28), 28);
        ASSERT_EQ(h.write("defg", 4), 4);
        // 4 pending bytes + 65276 = 65280 still fits in one block, so nothing is flushed.
        EXPECT_EQ(h.reserve(65280 - 4), 0);
        EXPECT_EQ(h.voffset() & 0xffff, 4);
        // 4 + 65277 would exceed 65280, so the pending block is written first and the offset in
        // the block drops to 0.
        EXPECT_EQ(h.reserve(65280 - 3), 0);
        EXPECT_EQ(h.voffset() & 0xffff, 0); // flushed first
        ASSERT_EQ(h.close(), 0);
    }
    EXPECT_EQ(readBgzf(path("mid.gz")), "abcdefg");
}

TEST_F(BgzfTest, DamagedFilesGiveTheirErrors)
{
    std::string data = makeData(200000, 9);
    writeBgzf(path("good.gz"), data);
    std::string good = testutil::slurp(path("good.gz"));
    // bsize0 is the total length of the first block, so the second block starts at that file
    // offset.
    int bsize0 = ((unsigned char)good[16] | (unsigned char)good[17] << 8) + 1;

    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    std::vector<Case> cases;
    cases.push_back({"empty file", "", "truncated file"});
    cases.push_back({"no end-of-file block", good.substr(0, good.size() - 28), "truncated file"});
    // Cutting 100 bytes into the second block leaves its 18-byte header whole but its data short.
    // Cutting only 10 bytes in breaks the header itself.
    cases.push_back({"cut inside a block", good.substr(0, bsize0 + 100), "truncated file"});
    cases.push_back({"cut inside a header", good.substr(0, bsize0 + 10), "corrupted or invalid header"});
    std::string badHeader = good;
    badHeader[bsize0 + 12] = 'X'; // "BC" of the second block
    cases.push_back({"bad extra subfield", badHeader, "corrupted or invalid header"});
    std::string notGzip = "plain text, not compressed at all, long enough for a header\n";
    cases.push_back({"not gzip", notGzip, "corrupted or invalid header"});
    std::string badCrc = good;
    // A block ends with the CRC-32 and then ISIZE, 4 bytes each, so bsize0-8 is the first CRC byte
    // and bsize0-4 the first ISIZE byte of block 0.
    badCrc[bsize0 - 8] ^= 0x01;
    cases.push_back({"crc flipped", badCrc, "CRC-32 checksum mismatch"});
    std::string badIsize = good;
    badIsize[bsize0 - 4] ^= 0x01;
    cases.push_back({"isize flipped", badIsize, "zlib error"});
    for (const auto& c : cases) {
        testutil::writeFile(path("bad.gz"), c.bytes);
        EXPECT_EQ(readError(path("bad.gz")), c.error) << c.name;
    }

    // A flipped byte anywhere in a small two-block file (the first block
    // ended by a flush): either a clean error or, where the byte carries no
    // data (modification time, extra flags, OS), the same contents.  Never
    // silently different data.
    {
        std::string small;
        for (int i = 0; small.size() < 3000; ++i)
            small += "chr" + std::to_string(i % 7) + "\t" + std::to_string(i * 37) + "\tA\tC\n";
        {
            BGZFHandle w(IOHandle::open(path("small.gz").c_str(), "w"));
            const size_t half = small.size() / 2;
            // The flush at half makes exactly two data blocks out of this 3000-byte text, as
            // checked below.
            ASSERT_EQ(w.write(small.data(), half), (ssize_t)half);
            ASSERT_EQ(w.flush(), 0) << w.strerror();
            ASSERT_EQ(w.write(small.data() + half, small.size() - half), (ssize_t)(small.size() - half));
            ASSERT_EQ(w.close(), 0) << w.strerror();
        }
        std::string raw = testutil::slurp(path("small.gz"));
        // Two data blocks and the end-of-file block.
        int blocks = 0;
        // The blocks are walked by BSIZE + 1, stopping when fewer than 18 header bytes remain.
        for (size_t at = 0; at + 18 <= raw.size(); ++blocks)
            at += 1 + ((size_t)(uint8_t)raw[at + 16] | (size_t)(uint8_t)raw[at + 17] << 8);
        ASSERT_EQ(blocks, 3);
        int errors = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            std::string bad = raw;
            // One bit is flipped per file, and its position in the byte cycles with i % 8 so that
            // all eight bit positions are tried.
            bad[i] ^= (char)(1 << (i % 8));
            testutil::writeFile(path("bad.gz"), bad);
            IOHandle* in = IOHandle::open(path("bad.gz").c_str(), "r");
            ASSERT_NE(in, nullptr);
            BGZFHandle h(in);
            std::string out;
            std::vector<char> buf(100000);
            ssize_t n;
            while ((n = h.read(buf.data(), buf.size())) > 0) out.append(buf.data(), (size_t)n);
            if (n < 0) {
                ++errors;
                std::string e = h.strerror();
                EXPECT_TRUE(e == "zlib error" || e == "CRC-32 checksum mismatch" ||
                            e == "corrupted or invalid header" || e == "truncated file")
                    << i << ": " << e;
            } else {
                EXPECT_EQ(out, small) << "byte " << i << " flipped gave other data";
            }
        }
        // Only the flag byte, modification time, extra flags and OS byte of
        // the three blocks (two data blocks and the end-of-file block), and
        // the padding bits after a final deflate code, may change without
        // changing the contents.
        EXPECT_GE(errors, (int)raw.size() - 3 * 8);
    }
    // Errors are sticky and close reports them.
    testutil::writeFile(path("bad.gz"), badCrc);
    // badCrc makes the first read fail with a CRC error. The reads, write and close after it check
    // that the error stays set.
    BGZFHandle h(IOHandle::open(path("bad.gz").c_str(), "r"));
    char buf[100];
    EXPECT_EQ(h.read(buf, sizeof(buf)), -1);
    EXPECT_EQ(h.read(buf, sizeof(buf)), -1);
    EXPECT_EQ(h.error() & BGZFHandle::ERR_CRC, BGZFHandle::ERR_CRC);
    EXPECT_EQ(h.write("x", 1), -1); // a stray write does not clear the error
    EXPECT_EQ(h.read(buf, sizeof(buf)), -1);
    EXPECT_EQ(h.close(), -1);
}

TEST_F(BgzfTest, UsageErrors)
{
    writeBgzf(path("a.gz"), "hello world\n");
    BGZFHandle r(IOHandle::open(path("a.gz").c_str(), "r"));
    // Seeking from the end is refused on a reader. So is a write, and both leave "usage error".
    EXPECT_EQ(r.seek(0, SEEK_END), -1);
    EXPECT_STREQ(r.strerror(), "usage error");
    EXPECT_EQ(r.write("x", 1), -1);
    EXPECT_STREQ(r.strerror(), "usage error");
    char buf[32];
    // The usage flag is cleared by the next call.
    EXPECT_EQ(r.read(buf, sizeof(buf)), 12);
    // Virtual offset 6 is block 0 with 6 bytes in, so the read that follows gives "world".
    EXPECT_EQ(r.seek(6, SEEK_SET), 6); // inside the current block: no input
    EXPECT_EQ(r.read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    // An offset beyond the block's 12 bytes is refused, not read elsewhere.
    EXPECT_EQ(r.seek(13, SEEK_SET), -1);
    EXPECT_STREQ(r.strerror(), "usage error");
    // An offset equal to the block's length is allowed and reads as the end of the file.
    EXPECT_EQ(r.seek(12, SEEK_SET), 12);
    EXPECT_EQ(r.read(buf, 5), 0);

    BGZFHandle w(IOHandle::open(path("b.gz").c_str(), "w"));
    // A writer refuses an absolute seek and cannot be duplicated, but still reports its position,
    // 0, through a SEEK_CUR seek.
    EXPECT_EQ(w.seek(0, SEEK_SET), -1);
    EXPECT_STREQ(w.strerror(), "usage error");
    EXPECT_EQ(w.dup(), nullptr);
    EXPECT_EQ(w.seek(0, SEEK_CUR), 0);
    EXPECT_EQ(w.close(), 0);
}

TEST_F(BgzfTest, LevelFromMode)
{
    struct {
        const char* mode;
        int level;
    } cases[] = {{"w", -1}, {"wu", 0}, {"w1", 1}, {"w9u", 0}, {"w12", 12}, {"r", -1}, {"wb6", 6}};
    for (auto& c : cases) EXPECT_EQ(bgzfLevelFromMode(c.mode), c.level) << c.mode;
    // Level 12 from a mode is above 9: a writer then uses the default.
    BGZFHandle w(IOHandle::open(path("a.gz").c_str(), "w"), bgzfLevelFromMode("w12"));
    EXPECT_EQ(w.level(), -1);
    BGZFHandle u(IOHandle::open(path("u.gz").c_str(), "w"), bgzfLevelFromMode("wu"));
    EXPECT_EQ(u.level(), 0);
    std::string data(65280, 'A');
    // One full block is written at level 0.
    ASSERT_EQ(u.write(data.data(), data.size()), (ssize_t)data.size());
    ASSERT_EQ(u.close(), 0);
    // Stored blocks: the file is larger than its contents.
    EXPECT_GT(testutil::slurp(path("u.gz")).size(), data.size());
    EXPECT_EQ(readBgzf(path("u.gz")), data);
}

TEST_F(BgzfTest, OpenCompressedWrapsGzNames)
{
    // A name ending in ".gz" opened for writing is wrapped in a BGZFHandle.
    IOHandle* h = IOHandle::openCompressed(path("out.vcf.gz").c_str(), "w9");
    ASSERT_NE(h, nullptr);
    auto* b = dynamic_cast<BGZFHandle*>(h);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->level(), -1);
    // printf returns the byte count of "chr1\t100\n", which is 9.
    ASSERT_EQ(h->printf("%s\t%d\n", "chr1", 100), 9);
    ASSERT_EQ(h->close(), 0);
    delete h;
    EXPECT_EQ(readBgzf(path("out.vcf.gz")), "chr1\t100\n");

    h = IOHandle::openCompressed(path("out.vcf").c_str(), "w");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(dynamic_cast<BGZFHandle*>(h), nullptr);
    delete h;

    // A plain gzip file named .gz is not BGZF: it is read as a gzip stream,
    // while a BGZF reader given it directly refuses its header.
    if (testutil::haveTool("gzip")) {
        testutil::writeFile(path("plain.txt"), "some text\n");
        ASSERT_EQ(std::system(("gzip -c '" + path("plain.txt") + "' > '" + path("plain.gz") + "'").c_str()), 0);
        h = IOHandle::openCompressed(path("plain.gz").c_str(), "r");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(h), nullptr);
        char buf[16];
        // "some text\n" is 10 bytes, read through the plain gzip path.
        EXPECT_EQ(h->read(buf, sizeof(buf)), 10);
        EXPECT_EQ(std::string(buf, 10), "some text\n");
        delete h;
        h = new BGZFHandle(IOHandle::open(path("plain.gz").c_str(), "r"));
        EXPECT_EQ(h->read(buf, sizeof(buf)), -1);
        EXPECT_STREQ(h->strerror(), "corrupted or invalid header");
        delete h;
    }
}

TEST_F(BgzfTest, CopyMovesRangesAndMapsOffsets)
{
    std::string data = makeData(300000, 11);
    writeBgzf(path("src.gz"), data);
    // Virtual offsets of a few data positions.
    BGZFHandle src(IOHandle::open(path("src.gz").c_str(), "r"));
    std::vector<std::pair<int64_t, size_t>> marks;
    size_t pos = 0;
    // The marks are taken every 1000 data bytes, so each block holds about 65 of them.
    ASSERT_NO_FATAL_FAILURE(readMarks(src, 1000, marks, pos));
    ASSERT_GE(marks.size(), 250u);

    // A range inside one block: only those bytes, one map entry.
    {
        BGZFHandle dst(IOHandle::open(path("d1.gz").c_str(), "w"));
        ASSERT_EQ(dst.write("head", 4), 4);
        IOHandle::OffsetMap map;
        ASSERT_EQ(marks[2].first >> 16, marks[3].first >> 16);
        // When both ends lie in one block, only those 1000 bytes are copied after the pending
        // "head". The single map entry sends the start to the destination's block 0 at offset 4.
        ASSERT_EQ(dst.copy(&src, marks[2].first, marks[3].first, &map), 0);
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map.begin()->first, marks[2].first);
        EXPECT_EQ(map.begin()->second, 4);
        ASSERT_EQ(dst.close(), 0);
        EXPECT_EQ(readBgzf(path("d1.gz")), "head" + data.substr(marks[2].second, 1000));
    }
    // A range across several blocks: whole blocks move unchanged.
    for (auto [a, b] : {std::pair<size_t, size_t>{5, 230}, {0, 100}, {66, 66}}) {
        BGZFHandle dst(IOHandle::open(path("d2.gz").c_str(), "w"));
        ASSERT_EQ(dst.write("head", 4), 4);
        IOHandle::OffsetMap map;
        ASSERT_EQ(dst.copy(&src, marks[a].first, marks[b].first, &map), 0) << dst.strerror();
        ASSERT_EQ(dst.write("tail", 4), 4);
        ASSERT_EQ(dst.close(), 0);
        std::string got = readBgzf(path("d2.gz"));
        EXPECT_EQ(got, "head" + data.substr(marks[a].second, marks[b].second - marks[a].second) + "tail");
        // Every mapped destination offset holds the source byte.
        BGZFHandle chk(IOHandle::open(path("d2.gz").c_str(), "r"));
        for (auto& [s, d] : map) {
            // Entries at or past the range's end point at nothing that was copied, so they are
            // skipped. A source read that hits the end is skipped as well.
            if (s >= marks[b].first) continue; // nothing of the range lands there
            ASSERT_EQ(src.seek((off_t)s, SEEK_SET), (off_t)s);
            char c1, c2;
            if (src.read(&c1, 1) != 1) continue;
            ASSERT_EQ(chk.seek((off_t)d, SEEK_SET), (off_t)d);
            ASSERT_EQ(chk.read(&c2, 1), 1);
            EXPECT_EQ(c1, c2);
        }
    }
    // A source that is not BGZF.
    BGZFHandle dst(IOHandle::open(path("d3.gz").c_str(), "w"));
    IOHandle* plain = IOHandle::open(path("src.gz").c_str(), "r");
    // The plain handle is not BGZF, so copy refuses it. The writer still closes without error.
    EXPECT_EQ(dst.copy(plain, 0, 10, nullptr), -1);
    delete plain;
    EXPECT_EQ(dst.close(), 0);
}

TEST_F(BgzfTest, WriteFailuresAreReportedAtClose)
{
    // /dev/full accepts the open and fails every write with ENOSPC.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    BGZFHandle h(IOHandle::open("/dev/full", "w"));
    // The one byte is only buffered, so the write succeeds. Writing to the device happens at
    // close, which fails with ENOSPC.
    ASSERT_EQ(h.write("x", 1), 1);
    EXPECT_EQ(h.close(), -1);
    EXPECT_NE(h.error() & BGZFHandle::ERR_IO, 0);
    EXPECT_STREQ(h.strerror(), strerror(ENOSPC));
}

} // namespace

#include "base/coop.h"

namespace {

// Collects the (index voffset, file voffset) pairs passed to the async callback.
struct Pairs {
    std::vector<std::pair<uint64_t, uint64_t>> v;
};
void recordPair(void* data, uint64_t iv, uint64_t fv) { ((Pairs*)data)->v.push_back({iv, fv}); }
// Budget callback: it returns the int64_t that data points to and ignores the int argument.
int64_t budgetOf(void* data, int) { return *(int64_t*)data; }

// File addresses of every block of a BGZF file.
std::vector<uint64_t> blockAddresses(const std::string& raw)
{
    std::vector<uint64_t> out;
    size_t p = 0;
    // Walks the blocks by their BSIZE + 1 until fewer than 18 header bytes remain, as the
    // flipped-bit test does.
    while (p + 18 <= raw.size()) {
        out.push_back(p);
        p += ((unsigned char)raw[p + 16] | (unsigned char)raw[p + 17] << 8) + 1;
    }
    return out;
}

class BgzfAsyncTest : public BgzfTest {};

TEST_F(BgzfAsyncTest, PoolOutputIsByteIdenticalToSynchronous)
{
    thread_coop pool(nullptr);
    pool.start(4);
    std::string data = makeData(3000000, 21);
    // Each level must produce the same bytes whether blocks are compressed on the pool or inline.
    for (int level : {-1, 1, 0}) {
        writeBgzf(path("sync.gz"), data, level);
        Pairs pairs;
        {
            BGZFHandle h(IOHandle::open(path("async.gz").c_str(), "w"), level);
            ASSERT_EQ(h.setAsync(&pool, recordPair, &pairs, nullptr), 1);
            EXPECT_EQ(h.asyncSlots(), 4);
            size_t off = 0;
            std::mt19937 rng(7);
            while (off < data.size()) {
                size_t k = std::min<size_t>(data.size() - off, rng() % 100000 + 1);
                ASSERT_EQ(h.write(data.data() + off, k), (ssize_t)k);
                off += k;
                // Index virtual offsets need no waiting.
                EXPECT_EQ((uint64_t)h.voffset(), ((off / 65280) << 16) | (off % 65280));
            }
            ASSERT_EQ(h.close(), 0) << h.strerror();
        }
        std::string sync = testutil::slurp(path("sync.gz")), async = testutil::slurp(path("async.gz"));
        ASSERT_EQ(async.size(), sync.size()) << level;
        EXPECT_EQ(testutil::firstDifference(async, sync), "") << level;

        // The callback told every block's file address, in order.
        std::vector<uint64_t> addr = blockAddresses(sync);
        // Rounding up, 3000000 bytes make 46 blocks. The callback may report more pairs than that,
        // so only the first nblocks pairs are checked.
        size_t nblocks = (data.size() + 65279) / 65280;
        ASSERT_GE(pairs.v.size(), nblocks);
        for (size_t i = 0; i < nblocks; ++i) {
            // For each block, first >> 16 is its ordinal and second >> 16 its file address, and
            // the offsets within the block agree.
            EXPECT_EQ(pairs.v[i].first >> 16, i);
            EXPECT_EQ(pairs.v[i].second >> 16, addr[i]);
            EXPECT_EQ(pairs.v[i].first & 0xffff, pairs.v[i].second & 0xffff);
        }
    }
    pool.stop();
}

TEST_F(BgzfAsyncTest, BudgetTellAndCopyInAsyncMode)
{
    thread_coop pool(nullptr);
    pool.start(4);
    {
        BGZFHandle h(IOHandle::open(path("a.gz").c_str(), "w"));
        struct {
            int64_t budget;
            int slots;
        } cases[] = {{1 << 20, 16}, {64 << 10, 4}, {int64_t(8) << 30, 4}, {0, 4}};
        for (auto& c : cases) {
            int64_t b = c.budget;
            ASSERT_EQ(h.setAsync(&pool, nullptr, &b, budgetOf), 1);
            EXPECT_EQ(h.asyncSlots(), c.slots) << c.budget;
        }
        // tell drains and gives the file virtual offset, as synchronously.
        std::string data = makeData(200000, 8);
        ASSERT_EQ(h.write(data.data(), data.size()), (ssize_t)data.size());
        // The seek drains the pending blocks and gives the real file offset. 200000 % 65280 = 4160
        // bytes into block 3, whose file address is addr[3].
        int64_t tell = h.seek(0, SEEK_CUR);
        EXPECT_EQ(tell & 0xffff, 200000 % 65280);
        // Passing null for everything returns the handle to synchronous writing with no slots.
        EXPECT_EQ(h.setAsync(nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(h.asyncSlots(), 0);
        ASSERT_EQ(h.close(), 0);
        writeBgzf(path("s.gz"), data);
        EXPECT_EQ(testutil::slurp(path("a.gz")), testutil::slurp(path("s.gz")));
        std::vector<uint64_t> addr = blockAddresses(testutil::slurp(path("s.gz")));
        EXPECT_EQ((uint64_t)(tell >> 16), addr[3]);
    }
    // copy between asynchronous blocks keeps the order.
    {
        std::string data = makeData(400000, 12);
        writeBgzf(path("src.gz"), data);
        BGZFHandle src(IOHandle::open(path("src.gz").c_str(), "r"));
        BGZFHandle h(IOHandle::open(path("c.gz").c_str(), "w"));
        ASSERT_EQ(h.setAsync(&pool, nullptr, nullptr, nullptr), 1);
        std::string head = makeData(150000, 13);
        ASSERT_EQ(h.write(head.data(), head.size()), (ssize_t)head.size());
        std::vector<uint64_t> addr = blockAddresses(testutil::slurp(path("src.gz")));
        // Because writeBgzf fills each block with 65280 bytes, the range from block 1 at offset
        // 100 to block 4 at offset 7 is data[65380, 4*65280 + 7).
        ASSERT_EQ(h.copy(&src, (off_t)(addr[1] << 16) | 100, (off_t)(addr[4] << 16) | 7), 0);
        ASSERT_EQ(h.write(head.data(), head.size()), (ssize_t)head.size());
        ASSERT_EQ(h.close(), 0);
        EXPECT_EQ(readBgzf(path("c.gz")), head + data.substr(65280 + 100, 3 * 65280 - 100 + 7) + head);
    }
    pool.stop();
}

TEST_F(BgzfAsyncTest, ProducerInsideAPoolTask)
{
    // The only pool thread is the producer: it must run its own blocks.
    thread_coop pool(nullptr);
    pool.start(1);
    std::string data = makeData(1000000, 31);
    // rc starts at -9, so an early return inside the task fails the check below.
    int rc = -9;
    std::future<void> f = pool.async([&] {
        BGZFHandle h(IOHandle::open(path("p.gz").c_str(), "w"));
        if (h.setAsync(&pool, nullptr, nullptr, nullptr) != 1) return;
        if (h.write(data.data(), data.size()) != (ssize_t)data.size()) return;
        rc = h.close();
    });
    // get waits for the task, so rc and the file are complete before the pool stops.
    f.get();
    pool.stop();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readBgzf(path("p.gz")), data);
}

TEST_F(BgzfAsyncTest, WriteFailureSurfaces)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    thread_coop pool(nullptr);
    pool.start(3);
    {
        BGZFHandle h(IOHandle::open("/dev/full", "w"));
        ASSERT_EQ(h.setAsync(&pool, nullptr, nullptr, nullptr), 1);
        std::string data = makeData(2000000, 1);
        // Either a later flush or close reports the failure.
        ssize_t w = h.write(data.data(), data.size());
        int c = h.close();
        EXPECT_TRUE(w < 0 || c < 0);
        EXPECT_EQ(c, -1);
        EXPECT_NE(h.error() & BGZFHandle::ERR_IO, 0);
    }
    pool.stop();
}

} // namespace
