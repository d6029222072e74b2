// Read-dense stretches: the scan of a BAM input's dense index windows, the
// record offsets it leaves in the index, and region reads that start there.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/coop.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/dense_span_scan.h"
#include "support/test_util.h"

namespace {

// A sorted, indexed BAM with two contigs of 100 kb: a read every 50 bases
// on both, and `pile` reads starting on the 300 bases from `hot` of
// contig `hotContig` (0 or 1).  Written as SAM, packed by samtools.
std::string writeHotBam(const testutil::TempDir& dir, const std::string& name, int hotContig, uint32_t hot, int pile)
{
    std::mt19937 rng(93);
    const char* bases = "ACGT";
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:100000\n";
    std::multimap<uint32_t, std::string> recs[2];
    int serial = 0;
    auto add = [&](int contig, uint32_t pos) {
        std::string seq, qual;
        for (int i = 0; i < 60; ++i) {
            seq += bases[rng() % 4];
            qual += char(33 + 2 + rng() % 39);
        }
        char line[512];
        std::snprintf(line, sizeof line, "r%d\t0\tc%d\t%u\t60\t60M\t*\t0\t0\t%s\t%s\n", ++serial, contig + 1, pos + 1,
                      seq.c_str(), qual.c_str());
        recs[contig].emplace(pos, line);
    };
    for (int c = 0; c < 2; ++c)
        for (uint32_t p = 0; p + 60 < 100000; p += 50) add(c, p);
    for (int i = 0; i < pile; ++i) add(hotContig, hot + rng() % 300);
    for (const auto& r : recs)
        for (const auto& [pos, line] : r) sam += line;
    const std::string samPath = dir.write(name + ".sam", sam);
    const std::string bam = dir / (name + ".bam");
    if (testutil::run("samtools view -b -o " + bam + " " + samPath + " && samtools index " + bam) != 0) return "";
    return bam;
}

// (tid, pos, virtual offset) of every record, read in file order.
struct Rec {
    int32_t tid, pos;
    uint64_t offset;
};
std::vector<Rec> allRecords(const std::string& bam)
{
    std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, false));
    std::vector<Rec> out;
    if (h->readHeader() < 0) return out;
    bam1_t* b = nullptr;
    for (;;) {
        const uint64_t at = uint64_t(h->tell());
        if (h->bam_read1(b) <= 0) break;
        out.push_back({b->core.tid, b->core.pos, at});
    }
    bam1_destroy(b);
    return out;
}

// Names of the records a region read hands out.
std::vector<std::string> regionNames(BAMHandle* h, int tid, uint32_t beg, uint32_t end, uint32_t minPos)
{
    std::unique_ptr<BAMHandle::FetchState> s(h->newFetchState());
    s->seek(tid, beg, end, minPos);
    std::vector<std::string> names;
    for (; s->current != nullptr; s->next()) names.push_back(bam1_qname(s->current));
    return names;
}

} // namespace

// A pile in the middle of a contig and one at the very end of the file: the
// scan finds just their windows, records where every start position's
// records begin, counts their bytes, and a region read from any position
// of the stretch hands out what the plain index query does -- with one
// pool thread or several, or none, and with the default read-ahead or one
// of a few blocks, so that blocks wrap around it within a task.
TEST(DenseSpanScan, OffsetsOfEveryStartInTheDenseWindows)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
    testutil::TempDir dir("dense_scan");
    struct Case {
        const char* name;
        int contig;
        uint32_t hot;
        int threads;
        size_t ahead; // blocks read ahead; 0 for the default
    } cases[] = {{"middle", 0, 40000, 3, 0},
                 {"file_end", 1, 99500, 0, 0},
                 {"window_edge", 0, 16300, 1, 0},
                 {"ahead_5", 0, 40000, 2, 5},
                 {"ahead_9_file_end", 1, 99500, 3, 9}};
    std::map<std::pair<int, uint32_t>, std::string> bams;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases on the same pile share its file.
        std::string& bam = bams[{c.contig, c.hot}];
        if (bam.empty()) bam = writeHotBam(dir, c.name, c.contig, c.hot, 3000);
        ASSERT_FALSE(bam.empty());
        const std::vector<Rec> recs = allRecords(bam);
        ASSERT_EQ(recs.size(), 2 * 1999u + 3000u);

        std::unique_ptr<BAMHandle> plain(openBAMHandle(bam.c_str(), nullptr, true));
        std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, true));
        thread_coop pool(nullptr);
        if (c.threads > 0) pool.start(c.threads);
        thread_coop* p = c.threads > 0 ? &pool : nullptr;
        const ReadDensity d =
            c.ahead > 0 ? scanReadDensity(h.get(), 100000, p, c.ahead) : scanReadDensity(h.get(), 100000, p);
        if (c.threads > 0) pool.stop();

        // The pile's window(s) only; the other windows by the linear index.
        ASSERT_GE(d.stretches.size(), 1u);
        for (const DenseStretch& s : d.stretches) {
            EXPECT_EQ(s.tid, c.contig);
            EXPECT_LT(s.from, c.hot + 300);
            EXPECT_GT(s.to, c.hot);
            EXPECT_LE(s.to - s.from, 2u << 14);
        }
        ASSERT_EQ(d.windows.size(), 2u);
        EXPECT_FALSE(d.windows[1 - c.contig].empty());
        auto* index = dynamic_cast<BAMIndex*>(h->index);
        ASSERT_NE(index, nullptr);

        for (const DenseStretch& s : d.stretches) {
            // Every start of the stretch has bytes, in order.
            std::vector<uint32_t> starts;
            for (const Rec& r : recs)
                if (r.tid == s.tid && uint32_t(r.pos) >= s.from && uint32_t(r.pos) < s.to &&
                    (starts.empty() || starts.back() != uint32_t(r.pos)))
                    starts.push_back(uint32_t(r.pos));
            ASSERT_EQ(s.bytes.size(), starts.size());
            for (size_t i = 0; i < starts.size(); ++i) {
                EXPECT_EQ(s.bytes[i].first, starts[i]);
                EXPECT_GT(s.bytes[i].second, 0u);
            }
            // The offset of the first record starting at or after each
            // position, up to the stretch's end; none outside it.
            for (uint32_t p = s.from; p <= s.to; ++p) {
                uint64_t want = ~uint64_t(0);
                for (const Rec& r : recs)
                    if (r.tid > s.tid || (r.tid == s.tid && uint32_t(r.pos) >= p)) {
                        want = r.offset;
                        break;
                    }
                if (want == ~uint64_t(0)) {
                    // Past the last record: where the end-of-file block lies.
                    EXPECT_EQ(index->firstRecordFrom(s.tid, p) & 0xffff, 0u) << p;
                    continue;
                }
                ASSERT_EQ(index->firstRecordFrom(s.tid, p), want) << p;
            }
            EXPECT_EQ(index->firstRecordFrom(s.tid, s.to + 1), ~uint64_t(0));
            if (s.from > 0) {
                EXPECT_EQ(index->firstRecordFrom(s.tid, s.from - 1), ~uint64_t(0));
            }
            EXPECT_EQ(index->firstRecordFrom(1 - s.tid, s.from), ~uint64_t(0));

            // Region reads that skip earlier starts begin at the offset and
            // give what the index query gives.
            for (uint32_t p : {s.from, c.hot, c.hot + 7, c.hot + 150, c.hot + 299, c.hot + 300, s.to - 1})
                for (uint32_t len : {1u, 40u, 5000u})
                    EXPECT_EQ(regionNames(h.get(), s.tid, p, p + len, p),
                              regionNames(plain.get(), s.tid, p, p + len, p))
                        << p << "+" << len;
        }
    }
}

// Inputs without a BAM index, and data without a dense window, give nothing.
TEST(DenseSpanScan, NothingWithoutDenseWindowsOrIndex)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
    testutil::TempDir dir("dense_scan");
    const std::string bam = writeHotBam(dir, "flat", 0, 5000, 0);
    ASSERT_FALSE(bam.empty());
    std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, true));
    const ReadDensity d = scanReadDensity(h.get(), 100000, nullptr);
    EXPECT_TRUE(d.stretches.empty());
    ASSERT_EQ(d.windows.size(), 2u);
    // The windows account for the records' share of the file.
    uint64_t sum = 0;
    for (const auto& ref : d.windows)
        for (const auto& w : ref) sum += w.second;
    const uint64_t size = uint64_t(testutil::slurp(bam).size());
    EXPECT_GT(sum, size / 2);
    EXPECT_LE(sum, size);
    std::unique_ptr<BAMHandle> unindexed(openBAMHandle(bam.c_str(), nullptr, false));
    const ReadDensity none = scanReadDensity(unindexed.get(), 0, nullptr);
    EXPECT_TRUE(none.stretches.empty());
    EXPECT_TRUE(none.windows.empty());
}
