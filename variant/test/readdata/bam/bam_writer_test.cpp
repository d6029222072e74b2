// BAM writer: copies read back by samtools and Picard, its .bai against the
// scanning build and against samtools index, part files and their index
// data, asynchronous compression, options and formats.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_index_builder.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/io/bgzf_handle.h"

#include "support/example_input.h"
#include "support/test_util.h"

using namespace testutil;

namespace {

const std::string& kInput = kExampleBam;

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Copies every record of the example input through `w` (already open).
void copyRecords(ReadWriter* w)
{
    ExampleInput in;
    bam1_t* b = bam1_init();
    int rc;
    while ((rc = in.handle->bam_read1(b)) > 0) ASSERT_EQ(w->write(b), 0) << w->statusText();
    bam1_destroy(b);
    ASSERT_EQ(rc, 0);
}

void copyStandalone(const std::string& dst, const WriterOptions& opts, thread_coop* pool)
{
    ExampleInput in;
    std::unique_ptr<ReadWriter> w(createReadWriter(dst, nullptr, opts, "bam"));
    w->open(nullptr, in.header(), 1, 1);
    if (pool) w->setAsync(pool);
    copyRecords(w.get());
    ASSERT_EQ(w->doneBam(), 0) << w->statusText();
}

const char* const kRegions[] = {
    "chrA",     "chrA:1-1000", "chrA:16380-16390", "chrA:50000-50100", "chrA:119000-120000", "chrB:30000-40000",
    "chrB:1-1", "chrM",        "chrM:4990-5000"};

// What every copy of the example input must satisfy, checked by samtools
// through the index we wrote.
void expectFaithfulCopy(const std::string& out)
{
    EXPECT_EQ(run("samtools quickcheck '" + out + "'"), 0);
    EXPECT_EQ(output("samtools view '" + out + "'"), output("samtools view '" + kInput + "'"));
    EXPECT_EQ(output("samtools idxstats '" + out + "'"), output("samtools idxstats '" + kInput + "'"));
    for (const char* r : kRegions)
        EXPECT_EQ(output("samtools view -c '" + out + "' " + r), output("samtools view -c '" + kInput + "' " + r)) << r;
    // The index equals the one built by scanning the written file.
    BAMIndex written(out.c_str(), 0, "0");
    written.load(out.c_str());
    BAMIndex scanned("unused", 0, 0, 0);
    ASSERT_EQ(BAMIndex::build(&scanned, out.c_str()), 0);
    std::ostringstream diff;
    EXPECT_TRUE(written.compare(scanned, diff)) << diff.str();
    for (int r = 0; r < written.n_ref; ++r) {
        EXPECT_EQ(written.imap[r], scanned.imap[r]) << r;
        EXPECT_EQ(written.lmap[r], scanned.lmap[r]) << r;
    }
    EXPECT_EQ(written.no_coor, 90u); // the "*" line of idxstats
}

// Picard's ValidateSamFile finds no errors in out.  Without Picard the test
// is reported skipped (its other checks still run): the check did not happen.
void expectPicardValid(const std::string& out)
{
    if (!testutil::haveTool("PicardCommandLine"))
        GTEST_SKIP() << "PicardCommandLine not installed: " << out << " not validated";
    std::string text;
    EXPECT_EQ(run("PicardCommandLine ValidateSamFile -I '" + out + "' -MODE SUMMARY 2>&1", &text), 0) << text;
    EXPECT_NE(text.find("No errors found"), std::string::npos) << text;
}

TEST(BAMWriter, PlainCopyReadsBackThroughItsIndex)
{
    TempDir tmp;
    copyStandalone(tmp / "plain.bam", {}, nullptr);
    expectFaithfulCopy(tmp / "plain.bam");
    expectPicardValid(tmp / "plain.bam");
}

TEST(BAMWriter, PoolCompressedCopyIsIdenticalToPlain)
{
    TempDir tmp;
    thread_coop pool(nullptr);
    pool.start(3);
    copyStandalone(tmp / "async.bam", {{"bam_compression", "1"}}, &pool);
    // A byte budget of 1 MiB lets 16 blocks be in flight.
    copyStandalone(tmp / "async2.bam", {{"bam_compression", "1"}, {"async_pool_mem", "1M"}}, &pool);
    pool.stop();
    copyStandalone(tmp / "sync.bam", {{"bam_compression", "1"}}, nullptr);
    expectFaithfulCopy(tmp / "async.bam");
    EXPECT_EQ(output("cmp '" + (tmp / "async.bam") + "' '" + (tmp / "sync.bam") + "' && echo same"), "same\n");
    EXPECT_EQ(output("cmp '" + (tmp / "async.bam.bai") + "' '" + (tmp / "sync.bam.bai") + "' && echo same"), "same\n");
    EXPECT_EQ(output("cmp '" + (tmp / "async2.bam") + "' '" + (tmp / "sync.bam") + "' && echo same"), "same\n");
    expectPicardValid(tmp / "async.bam");
}

// Our .bai against the one samtools index makes for the same file.  The
// files may differ in three ways, none of which changes a query's records:
// samtools writes the bins in hash-table order where we write them by bin
// number; it moves the chunks of a leaf bin spanning less than 64 KiB of
// compressed data into the parent bin; and it fills the linear windows
// before a reference's first record with that record's offset where we
// write 0 (no lower bound).  What must agree is: per reference the
// pseudo-bin and the linear entries from the first record on, the count of
// records without a reference, and the records every region query returns.
TEST(BAMWriter, IndexAgreesWithSamtoolsIndex)
{
    TempDir tmp;
    copyStandalone(tmp / "ours.bam", {}, nullptr);
    ASSERT_EQ(run("cp '" + (tmp / "ours.bam") + "' '" + (tmp / "theirs.bam") + "' && samtools index '" +
                  (tmp / "theirs.bam") + "'"),
              0);
    BAMIndex ours((tmp / "ours.bam").c_str(), 0, "0");
    ours.load((tmp / "ours.bam").c_str());
    BAMIndex theirs((tmp / "theirs.bam").c_str(), 0, "0");
    theirs.load((tmp / "theirs.bam").c_str());
    ASSERT_EQ(ours.n_ref, theirs.n_ref);
    EXPECT_EQ(ours.no_coor, theirs.no_coor);
    for (int r = 0; r < ours.n_ref; ++r) {
        EXPECT_EQ(ours.imap[r].at(kBamPseudoBin), theirs.imap[r].at(kBamPseudoBin)) << r;
        const BAMLinearIndex& a = ours.lmap[r];
        const BAMLinearIndex& b = theirs.lmap[r];
        ASSERT_EQ(a.size(), b.size()) << r;
        size_t first = 0;
        while (first < a.size() && a[first] == 0) ++first;
        for (size_t i = first; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << r << " window " << i;
        // Every chunk samtools lists lies inside the union of ours.
        BAMChunkList q;
        ours.query(r, 0, 1u << 29, q);
        for (const auto& [bin, list] : theirs.imap[r]) {
            if (bin == kBamPseudoBin) continue;
            for (const BAMChunk& c : list) {
                bool covered = false;
                for (const BAMChunk& o : q) covered |= o.first <= c.first && c.second <= o.second;
                EXPECT_TRUE(covered) << r << " bin " << bin;
            }
        }
    }
    // Random regions return the same records through either index.
    std::mt19937 rng(7);
    const char* names[] = {"chrA", "chrB", "chrM"};
    const uint32_t lens[] = {120000, 60000, 5000};
    std::string regions;
    for (int i = 0; i < 60; ++i) {
        int c = int(rng() % 3);
        uint32_t beg = 1 + rng() % lens[c];
        uint32_t end = std::min(lens[c], beg + uint32_t(rng() % (i % 2 ? 300 : 20000)));
        regions += std::string(" ") + names[c] + ":" + std::to_string(beg) + "-" + std::to_string(end);
    }
    std::string a = output("for r in" + regions + "; do samtools view '" + (tmp / "ours.bam") + "' $r | md5sum; done");
    std::string b =
        output("for r in" + regions + "; do samtools view '" + (tmp / "theirs.bam") + "' $r | md5sum; done");
    EXPECT_EQ(a, b);
}

TEST(BAMWriter, IndexWithoutPseudoBin)
{
    TempDir tmp;
    bool saved = BAMIndexHelper::maxBinDisabled();
    BAMIndexHelper::setMaxBinDisabled(true);
    copyStandalone(tmp / "nobin.bam", {}, nullptr);
    BAMIndexHelper::setMaxBinDisabled(saved);
    BAMIndex idx((tmp / "nobin.bam").c_str(), 0, "0");
    idx.load((tmp / "nobin.bam").c_str());
    for (int r = 0; r < idx.n_ref; ++r) EXPECT_EQ(idx.imap[r].count(kBamPseudoBin), 0u) << r;
    EXPECT_EQ(output("samtools view -c '" + (tmp / "nobin.bam") + "' chrB:30000-40000"),
              output("samtools view -c '" + kInput + "' chrB:30000-40000"));
}

// The environment switch is read once at start-up: a run of the driver with
// it set writes indexes without pseudo-bins that samtools still queries.
TEST(BAMWriter, DriverRunWithoutPseudoBin)
{
    ASSERT_TRUE(exists(RAVELITH_DRIVER)) << "the driver is not built";
    TempDir tmp;
    const std::string out = tmp / "d.bam";
    ASSERT_EQ(run("cd '" + tmp.path + "' && disable_bam_max_bin=1 '" RAVELITH_DRIVER "' -t 2 -i '" + kInput +
                  "' --algo ReadWriter '" + out + "' >/dev/null 2>&1"),
              0);
    BAMIndex idx(out.c_str(), 0, "0");
    idx.load(out.c_str());
    for (int r = 0; r < idx.n_ref; ++r) EXPECT_EQ(idx.imap[r].count(kBamPseudoBin), 0u) << r;
    EXPECT_EQ(run("samtools quickcheck '" + out + "'"), 0);
    for (const char* r : kRegions)
        EXPECT_EQ(output("samtools view -c '" + out + "' " + r), output("samtools view -c '" + kInput + "' " + r)) << r;
}

TEST(BAMWriter, IndexFileOptionAndStandardOutput)
{
    TempDir tmp;
    copyStandalone(tmp / "x.bam", {{"output_index_file", tmp / "elsewhere.bai"}}, nullptr);
    EXPECT_TRUE(exists(tmp / "elsewhere.bai"));
    EXPECT_FALSE(exists(tmp / "x.bam.bai"));
    EXPECT_EQ(output("samtools view -c -X '" + (tmp / "x.bam") + "' '" + (tmp / "elsewhere.bai") + "' chrM"),
              output("samtools view -c '" + kInput + "' chrM"));

    // "-" writes the stream to standard output.
    fflush(stdout);
    int saved = dup(1);
    FILE* f = fopen((tmp / "stdout.bam").c_str(), "w");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), 1);
    {
        ExampleInput in;
        std::unique_ptr<ReadWriter> w(createReadWriter("-", nullptr, {}, "bam"));
        w->open(nullptr, in.header(), 1, 0);
        copyRecords(w.get());
        EXPECT_EQ(w->doneBam(), 0);
    }
    dup2(saved, 1);
    close(saved);
    fclose(f);
    EXPECT_EQ(run("samtools quickcheck '" + (tmp / "stdout.bam") + "'"), 0);
    EXPECT_EQ(output("samtools view -c '" + (tmp / "stdout.bam") + "'"), "27870\n");
}

TEST(BAMWriter, PartFilesLeaveTheirIndexData)
{
    TempDir tmp;
    ExampleInput in;
    BAMWriter w(tmp / "out.bam", {});
    // A part with records of chrB only.
    w.open((tmp / "part1").c_str(), in.header(), 0, 1);
    EXPECT_EQ(w.file, tmp / "part1");
    bam1_t* b = bam1_init();
    size_t n = 0;
    while (in.handle->bam_read1(b) > 0) {
        if (b->core.tid != 1) continue;
        ASSERT_EQ(w.write(b), 0);
        ++n;
        // Entries wait in batches of 1024.
        if (n == 1023) {
            EXPECT_EQ(w.indexData.entries.size(), 1023u);
        } else if (n == 1024) {
            EXPECT_EQ(w.indexData.entries.size(), 0u);
            ASSERT_NE(w.indexData.builder, nullptr);
            EXPECT_EQ(w.indexData.builder->tid_base, 1);
        }
    }
    bam1_destroy(b);
    ASSERT_EQ(w.doneBam(), 0);
    std::unique_ptr<WriterDataImpl> data(w.data);
    w.data = nullptr;
    BAMIndexData* d = dynamic_cast<BAMIndexData*>(data.get());
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->builder, nullptr);
    EXPECT_TRUE(d->entries.empty());
    // The part has no header: it starts with a record's block.
    std::string head;
    run("bgzip -dc '" + (tmp / "part1") + "' | head -c 4", &head);
    EXPECT_NE(head, "BAM\1");
    // Its builder covers chrB from the part's first byte; the pseudo-bin
    // counts all its records.
    const BAMChunkList& pseudo = d->builder->imap[0].at(kBamPseudoBin);
    EXPECT_EQ(pseudo[0].first, 0u);
    EXPECT_EQ(pseudo[1].first + pseudo[1].second, uint64_t(n));
    EXPECT_FALSE(exists(tmp / "part1.bai"));

    // An empty part: neither entries nor builder.
    w.open((tmp / "part2").c_str(), in.header(), 0, 1);
    ASSERT_EQ(w.doneBam(), 0);
    std::unique_ptr<WriterDataImpl> empty(w.data);
    w.data = nullptr;
    d = dynamic_cast<BAMIndexData*>(empty.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->builder, nullptr);
    EXPECT_TRUE(d->entries.empty());
}

// Writes the records of chrA to a part file through `w`, synchronously or
// with the pool; returns the part's index data.
std::unique_ptr<WriterDataImpl> fillPart(BAMWriter& w, const std::string& path, thread_coop* pool,
                                         std::vector<int64_t>* provisional)
{
    ExampleInput in;
    w.open(path.c_str(), in.header(), 0, 1);
    if (pool) w.setAsync(pool);
    bam1_t* b = bam1_init();
    while (in.handle->bam_read1(b) > 0 && b->core.tid == 0) {
        if (provisional) provisional->push_back(static_cast<BAMImpl*>(w.bam)->getStream()->voffset());
        EXPECT_EQ(w.write(b), 0);
    }
    bam1_destroy(b);
    EXPECT_EQ(w.doneBam(), 0);
    std::unique_ptr<WriterDataImpl> data(w.data);
    w.data = nullptr;
    return data;
}

void expectSameIndexData(const WriterDataImpl* a, const WriterDataImpl* b)
{
    auto* da = dynamic_cast<const BAMIndexData*>(a);
    auto* db = dynamic_cast<const BAMIndexData*>(b);
    ASSERT_TRUE(da && db && da->builder && db->builder);
    EXPECT_EQ(da->builder->imap[0], db->builder->imap[0]);
    EXPECT_EQ(da->builder->lmap[0], db->builder->lmap[0]);
}

TEST(BAMWriter, AsynchronousEntriesGetFileOffsets)
{
    TempDir tmp;
    const WriterOptions level0 = {{"bam_compression", "0"}};
    thread_coop pool(nullptr);
    pool.start(2);
    std::vector<int64_t> provisional;
    BAMWriter w(tmp / "out.bam", level0);
    auto a = fillPart(w, tmp / "async", &pool, &provisional);
    // Reopened without setAsync, the writer compresses the next part itself.
    auto again = fillPart(w, tmp / "again", nullptr, nullptr);
    pool.stop();
    BAMWriter ws(tmp / "out.bam", level0);
    auto s = fillPart(ws, tmp / "sync", nullptr, nullptr);
    EXPECT_EQ(output("cmp '" + (tmp / "async") + "' '" + (tmp / "sync") + "' && echo same"), "same\n");
    EXPECT_EQ(output("cmp '" + (tmp / "again") + "' '" + (tmp / "sync") + "' && echo same"), "same\n");
    // Offsets handed out while writing count blocks, not bytes...
    ASSERT_GT(provisional.size(), 1000u);
    EXPECT_LT(uint64_t(provisional.back()) >> 16, 200u);
    // ...and the index holds the file offsets, exactly as when writing
    // synchronously.
    expectSameIndexData(a.get(), s.get());
    expectSameIndexData(again.get(), s.get());
    auto* ds = dynamic_cast<BAMIndexData*>(s.get());
    EXPECT_GT(ds->builder->lmap[0].back() >> 16, 65536u); // real addresses beyond the first block
}

// ---- records copied as stored ----------------------------------------------

// The blocks of a BGZF file, whole.
std::vector<std::string> blocksOf(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> blocks;
    for (size_t at = 0; at + 18 <= data.size();) {
        const size_t size = (uint8_t(data[at + 16]) | uint8_t(data[at + 17]) << 8) + 1;
        blocks.push_back(data.substr(at, size));
        at += size;
    }
    return blocks;
}

// Writes the records of the BAM file `in` through a standalone writer: every
// 1499th record (from the 5th) is left out and every 2011th (from the 7th)
// written as a record; with `copy` the others are copied as stored.
void copyThrough(const std::string& in, const std::string& out, thread_coop* pool, bool copy)
{
    std::unique_ptr<BAMHandle> h(openBAMHandle(in.c_str(), nullptr, false));
    ASSERT_GE(h->readHeader(), 0);
    BAMWriter w(out, {});
    w.setCopySources({in});
    w.open(nullptr, h->header, 1, 1);
    if (pool) w.setAsync(pool);
    bam1_t* b = bam1_init();
    for (int i = 0;; ++i) {
        const int64_t begin = h->tell();
        const int rc = h->bam_read1(b);
        ASSERT_GE(rc, 0);
        if (rc == 0) break;
        if (i % 1499 == 5) continue;
        if (!copy || i % 2011 == 7) {
            ASSERT_EQ(w.write(b), 0) << w.statusText();
            continue;
        }
        ASSERT_EQ(w.copyRecord(0, begin, h->tell(), b, b->cachedEnd), 1) << w.statusText();
    }
    bam1_destroy(b);
    ASSERT_EQ(w.doneBam(), 0) << w.statusText();
}

// The file's records, the index statistics and a few region queries, as
// samtools reads them, through the file's index.
std::string samtoolsView(const std::string& bam)
{
    return output("f='" + bam +
                  "'; samtools quickcheck $f && samtools view $f | md5sum && samtools idxstats $f && for r in "
                  "chrA:16380-16390 chrB:30000-40000; do samtools view $f $r | md5sum; done");
}

// samtoolsView through the index samtools builds for a copy of the file.
std::string samtoolsViewOwnIndex(const std::string& bam)
{
    const std::string copy = bam + ".st.bam";
    EXPECT_EQ(run("cp '" + bam + "' '" + copy + "' && samtools index '" + copy + "'"), 0);
    return samtoolsView(copy);
}

// Of the blocks of `out` (end-of-file blocks aside): how many are blocks of
// `in` as they are, and how many hold stored (uncompressed) data.
std::pair<size_t, size_t> sharedAndStoredBlocks(const std::string& in, const std::string& out)
{
    const std::vector<std::string> inBlocks = blocksOf(in);
    size_t shared = 0, stored = 0;
    for (const std::string& b : blocksOf(out)) {
        if (b.size() <= 28) continue;
        shared += std::find(inBlocks.begin(), inBlocks.end(), b) != inBlocks.end();
        stored += ((uint8_t(b[18]) >> 1) & 3) == 0;
    }
    return {shared, stored};
}

// The file's index equals the one built by scanning the file.
void expectScannedIndex(const std::string& bam)
{
    BAMIndex written(bam.c_str(), 0, "0");
    written.load(bam.c_str());
    BAMIndex scanned("unused", 0, 0, 0);
    ASSERT_EQ(BAMIndex::build(&scanned, bam.c_str()), 0);
    std::ostringstream diff;
    EXPECT_TRUE(written.compare(scanned, diff)) << diff.str();
}

// Runs of copied records: from the example as written (records inside
// blocks), re-blocked by bgzip (records span blocks, the header shares a
// block with them) and stored by bgzip -l 0 (never copied: compressed
// anew), with the pool and without.  Each output decompresses to what
// writing every record gives and its index is the one a scan builds;
// samtools finds through it what it finds through its own.
TEST(BAMWriter, CopiedRunsKeepTheInputsCompressedBlocks)
{
    TempDir tmp;
    const std::string split = tmp / "split.bam", stored = tmp / "stored.bam", ref = tmp / "ref.bam";
    ASSERT_EQ(run("bgzip -dc '" + kInput + "' | bgzip -c > '" + split + "' && bgzip -dc '" + kInput +
                  "' | bgzip -l 0 -c > '" + stored + "'"),
              0);
    copyThrough(kInput, ref, nullptr, false);
    const std::string refData = output("bgzip -dc '" + ref + "' | md5sum");
    thread_coop pool(nullptr);
    pool.start(3);
    struct Case {
        const char* name;
        std::string input;
        bool pool;
        bool keepsBlocks;
    } cases[] = {
        {"written", kInput, false, true},
        {"split", split, true, true},
        {"stored", stored, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = tmp / ("out_" + std::string(c.name) + ".bam");
        copyThrough(c.input, out, c.pool ? &pool : nullptr, true);
        EXPECT_EQ(output("samtools quickcheck '" + out + "' && bgzip -dc '" + out + "' | md5sum"), refData);
        const auto [shared, storedOut] = sharedAndStoredBlocks(c.input, out);
        if (c.keepsBlocks) {
            EXPECT_GT(shared, blocksOf(c.input).size() / 2);
        } else {
            EXPECT_EQ(shared, 0u);
        }
        EXPECT_EQ(storedOut, 0u);
        expectScannedIndex(out);
        if (c.input == split) {
            EXPECT_EQ(samtoolsView(out), samtoolsViewOwnIndex(out));
        }
    }
    pool.stop();

    ExampleInput in;
    bam1_t* b = bam1_init();
    const int64_t begin = in.handle->tell();
    ASSERT_GT(in.handle->bam_read1(b), 0);
    const int64_t end = in.handle->tell();
    // A source that is no regular file is not copied from.
    BAMWriter w(tmp / "none.bam", {});
    w.setCopySources({"", "/dev/null"});
    w.open(nullptr, in.header(), 1, 1);
    for (int input = 0; input < 3; ++input) EXPECT_EQ(w.copyRecord(input, begin, end, b, b->cachedEnd), 0);
    EXPECT_EQ(w.doneBam(), 0);
    // A record that does not fill its place in the input is refused.
    BAMWriter bad(tmp / "bad.bam", {});
    bad.setCopySources({kInput});
    bad.open(nullptr, in.header(), 1, 1);
    b->data_len -= 4;
    EXPECT_EQ(bad.copyRecord(0, begin, end, b, b->cachedEnd), 1);
    EXPECT_EQ(bad.doneBam(), -1);
    EXPECT_NE(std::string(bad.statusText()).find("do not match"), std::string::npos) << bad.statusText();
    b->data_len += 4;
    bam1_destroy(b);
}

// The driver's ReadWriter copies the records nothing changes; with
// bam_compression given it compresses them all anew.  The records and what
// the index finds are the same either way, also with two inputs merged
// (whose records alternate: runs of a record or two).
TEST(BAMWriter, DriverCopiesRecordsUnlessCompressionIsGiven)
{
    TempDir tmp;
    const std::string second = std::string(RAVELITH_SOURCE_DIR) + "/example/reads2.bam";
    const std::string inputs[] = {"-i '" + kInput + "'", "-i '" + kInput + "' -i '" + second + "'"};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const std::string copied = tmp / ("copied" + std::to_string(k) + ".bam");
        const std::string level6 = tmp / ("level6" + std::to_string(k) + ".bam");
        ASSERT_EQ(run("'" RAVELITH_DRIVER "' -t 3 " + inputs[k] + " --algo ReadWriter '" + copied +
                      "' >/dev/null 2>&1 && '" RAVELITH_DRIVER "' -t 3 " + inputs[k] +
                      " --algo ReadWriter --bam_compression 6 '" + level6 + "' >/dev/null 2>&1"),
                  0);
        if (k == 0) {
            const std::string view = samtoolsView(copied);
            EXPECT_EQ(view, samtoolsView(level6));
            EXPECT_EQ(view, samtoolsViewOwnIndex(copied));
            EXPECT_GT(sharedAndStoredBlocks(kInput, copied).first, blocksOf(kInput).size() / 2);
        } else {
            EXPECT_EQ(output("samtools quickcheck '" + copied + "' && samtools view '" + copied + "' | md5sum"),
                      output("samtools view '" + level6 + "' | md5sum"));
            expectScannedIndex(copied);
        }
        EXPECT_EQ(sharedAndStoredBlocks(kInput, level6).first, 0u);
    }
}

TEST(BAMWriter, OptionsAndFormatsAreChecked)
{
    TempDir tmp;
    const std::string out = tmp / "o.bam";
    struct Case {
        WriterOptions options;
        std::string format;
        const char* message; // null: accepted
    } cases[] = {
        {{}, "bam", nullptr},
        {{}, "BAM", nullptr},
        {{}, "Bam", nullptr},
        {{{"bam_compression", "0"}}, "bam", nullptr},
        {{{"bam_compression", "9"}}, "bam", nullptr},
        {{{"async_pool_mem", "268435456"}}, "bam", nullptr},
        {{{"async_pool_mem", "64M"}}, "bam", nullptr},
        {{}, "sam", "Unknown output format 'sam'"},
        {{}, "", "Unknown output format ''"},
        {{}, "cram", nullptr},
        {{}, "CRAM", nullptr},
        {{{"bam_compression", "fast"}}, "bam", "Invalid value 'fast' for bam_compression"},
        {{{"bam_compression", "12"}}, "bam", "Invalid value '12' for bam_compression"},
        {{{"async_pool_mem", "lots"}}, "bam", "Invalid value 'lots' for async_pool_mem"},
        {{{"async_pool_mem", "-5"}}, "bam", "Invalid value '-5' for async_pool_mem"},
        {{{"async_pool_mem", "99999999999999999999"}}, "bam", "for async_pool_mem"},
        {{{"output_index_file", ""}}, "bam", "output_index_file needs a file name"},
    };
    for (const Case& c : cases) {
        for (int parallel = 0; parallel < 2; ++parallel) {
            try {
                if (parallel)
                    delete createParallelReadWriter(out, nullptr, c.options, c.format);
                else
                    delete createReadWriter(out, nullptr, c.options, c.format);
                EXPECT_EQ(c.message, nullptr) << c.format << " parallel " << parallel;
            } catch (const InvalidArgument& e) {
                ASSERT_NE(c.message, nullptr) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
    }
    std::unique_ptr<ReadWriter> w(createReadWriter(out, nullptr, {{"bam_compression", " 3 "}}, "bam"));
    EXPECT_EQ(w->level, 3);
    EXPECT_NE(dynamic_cast<BAMWriter*>(w.get()), nullptr);
}

TEST(BAMWriter, UnfinishedOutputIsNotCompleted)
{
    TempDir tmp;
    thread_coop pool(nullptr);
    pool.start(2);
    for (int async = 0; async < 2; ++async) {
        const std::string out = tmp / ("lost" + std::to_string(async) + ".bam");
        {
            ExampleInput in;
            BAMWriter w(out, {});
            w.open(nullptr, in.header(), 1, 1);
            if (async) w.setAsync(&pool);
            bam1_t* b = bam1_init();
            for (int i = 0; i < 5000 && in.handle->bam_read1(b) > 0; ++i) ASSERT_EQ(w.write(b), 0);
            bam1_destroy(b);
        } // destroyed without doneBam()
        EXPECT_NE(run("samtools quickcheck '" + out + "' 2>/dev/null"), 0) << out;
        EXPECT_FALSE(exists(out + ".bai"));
    }
    pool.stop();
}

TEST(BAMWriter, FailuresAreReported)
{
    TempDir tmp;
    ExampleInput in;
    BAMWriter w(tmp / "o.bam", {});
    EXPECT_THROW(w.open((tmp / "no/such/dir.bam").c_str(), in.header(), 1, 1), RuntimeError);
    EXPECT_THROW(w.open(nullptr, nullptr, 1, 1), InvalidArgument);
    // An empty read name is refused by the stream.
    w.open(nullptr, in.header(), 1, 1);
    bam1_t* b = bam1_init();
    ASSERT_GT(in.handle->bam_read1(b), 0);
    b->core.l_qname = 1;
    EXPECT_EQ(w.write(b), -1);
    EXPECT_EQ(w.status(), BAMHandle::ERR_EMPTY_NAME);
    EXPECT_STREQ(w.statusText(), "output empty query name");
    bam1_destroy(b);
    // A record beyond the positions of a .bai stops the writer.
    bam1_header_t* h = bam1_header_dup(in.header());
    h->target_len[0] = 0x1FFFFFFF;
    BAMWriter big(tmp / "big.bam", {});
    big.open(nullptr, h, 1, 1);
    bam1_t* r = bam1_init();
    ASSERT_GT(in.handle->bam_read1(r), 0);
    r->core.tid = 0;
    r->core.pos = (1 << 29) + 16384;
    r->cachedEnd = r->core.pos + 10;
    EXPECT_EQ(big.write(r), 0);
    testing::internal::CaptureStderr();
    try {
        big.doneBam();
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Failed to add read to bam index");
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("out of range for bam index"), std::string::npos);
    EXPECT_FALSE(exists(tmp / "big.bam.bai"));
    bam1_destroy(r);
    bam1_header_destroy(h);
    free(h);
}

} // namespace
