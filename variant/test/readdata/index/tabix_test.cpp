// The .tbi index: bins and windows, merging, saving and loading, and
// agreement with the tabix tool on real files.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/index/tabix.h"
#include "readdata/vcf/vcf_index_build.h"
#include "support/test_util.h"
#include "readdata/vcf_index_test_util.h"

namespace {

using testutil::TempDirTest;

// Chunks are offset pairs; the tests compare whole vectors of them and read a pair's end through
// .second.
typedef std::vector<GenomeIndex::Chunk> Chunks;

// Bins of the binning scheme, without the pseudo-bin of the record counts.
size_t schemeBins(const Tabix::Index& ci)
{
    size_t n = 0;
    // Adds one for each bin whose key is below kMaxBin. The pseudo-bin that holds a contig's
    // offsets and record counts sits at kMaxBin itself and is left out, so a contig that has only
    // the pseudo-bin yields zero.
    for (const auto& kv : ci.bins) n += kv.first < Tabix::kMaxBin;
    return n;
}

// Fixture for tests that go through files. Paths come from the temporary directory of TempDirTest,
// and the helpers read and write the BGZF-compressed .tbi that lies beside a data file.
class TabixTest : public TempDirTest {
protected:
    // Saves idx for the data name, then loads it into a new index.
    std::unique_ptr<Tabix> roundTrip(Tabix& idx, const std::string& dataName, GenomeIndex::Param p = {})
    {
        // The empty data file gives the index a name, and the .tbi is written beside it under that
        // name plus .tbi, which is where writeTbi and tbiBody look too.
        std::string data = path(dataName);
        testutil::writeFile(data, "");
        EXPECT_TRUE(idx.save(data.c_str()));
        // The copy is loaded with its own Param p, so a test can load with settings that differ
        // from the ones the index was built with.
        std::unique_ptr<Tabix> back(new Tabix(p));
        EXPECT_TRUE(back->load(data.c_str()));
        return back;
    }
    // Writes the uncompressed body of a .tbi (compressed with our writer).
    void writeTbi(const std::string& dataPath, const std::string& body)
    {
        // Wraps dataPath.tbi in a BGZF writer, so load sees exactly the bytes of body after
        // decompression; close ends the stream before the file is read again.
        std::unique_ptr<IOHandle> out(new BGZFHandle(IOHandle::open((dataPath + ".tbi").c_str(), "w"), -1));
        out->write(body.data(), body.size());
        out->close();
    }
    std::string tbiBody(const std::string& dataPath)
    {
        // Reads dataPath.tbi back through BGZF in 4096-byte steps until read returns zero or less,
        // giving the uncompressed body in the same form writeTbi takes.
        std::unique_ptr<IOHandle> in(new BGZFHandle(IOHandle::open((dataPath + ".tbi").c_str(), "r"), -1));
        std::string body;
        char buf[4096];
        ssize_t n;
        while ((n = in->read(buf, sizeof buf)) > 0) body.append(buf, n);
        return body;
    }
};

TEST(TabixBins, BinOfRecords)
{
    // The end is exclusive: 100..200 lies in 16 kb window 0 and gets 4681, the first bin of the
    // finest level. 16000..16385 covers windows 0 and 1, but 16000>>17 and 16384>>17 are both 0,
    // so it climbs to 585, the first 128 kb bin.
    EXPECT_EQ(Tabix::binOf(100, 200), 4681u);
    EXPECT_EQ(Tabix::binOf(16000, 16385), 585u);
    EXPECT_EQ(Tabix::binOf(0, 100000000), 0u);
    // A one-base record at 16384 falls in window 16384>>14 = 1, hence 4681 + 1 = 4682.
    EXPECT_EQ(Tabix::binOf(16384, 16385), 4682u);
    // The last base below 2^29 lies in window 32767, the highest bin of the finest level.
    EXPECT_EQ(Tabix::binOf((1u << 29) - 1, 1u << 29), 4681u + ((1u << 29) - 1) / 16384);
}

TEST(TabixIndex, RecordsShareChunksAndWindowsStartLate)
{
    Tabix::Index ci("c");
    // setStart gives the offset where the first record begins, and each add passes a record's end
    // offset, so a record's chunk runs from the previous end to its own.
    ci.setStart(1000);
    ci.add(100, 150, 1100);
    // Same bin and contiguous offsets, so the chunk {1000, 1100} grows to {1000, 1200} instead of
    // a second chunk being added.
    ci.add(120, 200, 1200);
    ASSERT_EQ(ci.bins.size(), 1u);
    EXPECT_EQ(ci.bins[4681], (std::vector<Tabix::Chunk>{{1000, 1200}}));
    ci.add(16000, 16385, 1300); // two windows, bin 585
    // 50000>>14 is window 3. No record begins in window 2, so it is filled with 1300, the begin
    // offset of this record, as the expected linear shows.
    ci.add(50000, 50001, 1400);
    EXPECT_EQ(ci.bins[585], (std::vector<Tabix::Chunk>{{1200, 1300}}));
    EXPECT_EQ(ci.firstWindow, 0);
    EXPECT_EQ(ci.linear, (std::vector<int64_t>{1000, 1200, 1300, 1300}));
    EXPECT_EQ(ci.count, 4);

    Tabix::Index late("d");
    // The contig's only record begins in window 3, so firstWindow is 3 and windows 0 to 2 count as
    // lying before the first.
    late.setStart(500);
    late.add(50000, 50010, 600);
    EXPECT_EQ(late.firstWindow, 3);
    Chunks ch;
    // Windows before the first use linear[0]; beyond the last, the last.
    ASSERT_TRUE(late.query(0, 60000, ch));
    EXPECT_EQ(ch, (Chunks{{500, 600}}));
    ch.clear();
    // Neither 0..100 nor 200000..300000 overlaps the record at 50000, so query returns false.
    EXPECT_FALSE(late.query(0, 100, ch));
    EXPECT_FALSE(late.query(200000, 300000, ch));
}

TEST(TabixIndex, QueryFindsOverlapsAcrossLevelsAndSkipsBelowWindow)
{
    Tabix::Index ci("c");
    ci.setStart(0);
    ci.add(10, 20, 10);       // bin 4681
    // 100..2000000 spans many 16 kb windows, so binOf lifts it to a coarse bin that a query
    // anywhere inside that span visits.
    ci.add(100, 2000000, 20); // a long record in a coarse bin
    ci.add(40000, 40010, 30); // window 2
    ci.add(3000000, 3000001, 40);
    Chunks ch;
    // 40000 is window 2, whose linear offset is 20. The chunk {0, 10} of the record at 10 ends
    // before that and is dropped, while {10, 20} and {20, 30} are adjacent and merge.
    ASSERT_TRUE(ci.query(40000, 40005, ch));
    EXPECT_EQ(ch, (Chunks{{10, 30}})); // the long record and the one at 40000, merged
    ch.clear();
    ASSERT_TRUE(ci.query(0, 15, ch));
    // At window 0 nothing is skipped: the fine bin of the record at 10 and the coarse bin of the
    // long record both cover 0..15, and their chunks {0, 10} and {10, 20} join.
    EXPECT_EQ(ch, (Chunks{{0, 20}}));
    ch.clear();
    // The query lies past every record, so it returns false and ch stays empty.
    EXPECT_FALSE(ci.query(5000000, 6000000, ch));
    EXPECT_TRUE(ch.empty());
}

TEST(TabixIndex, RefusesPositionsBeyondTheBinRangeAndDecreasingStarts)
{
    Tabix::Index ci("chrBig");
    ci.setStart(0);
    // This record ends exactly at 2^29, the largest end the scheme can still bin.
    ci.add((1u << 29) - 2, (1u << 29) - 1, 10);
    try {
        // An end past 2^29 throws RuntimeError, and the message names the limit 536870912, which
        // is 2^29.
        ci.add((1u << 29) - 1, (1u << 29) + 5, 20);
        FAIL() << "a record beyond 2^29 was accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("536870912"), std::string::npos) << e.what();
    }
    EXPECT_THROW(ci.add(1u << 29, (1u << 29) + 1, 20), RuntimeError);
    // A start below the previous start is refused with InvalidArgument instead. Neither refused
    // record raises count.
    EXPECT_THROW(ci.add(5, 6, 20), InvalidArgument);
    EXPECT_EQ(ci.count, 1);
}

TEST(TabixIndex, MergeMovesOffsetsAndSkipHeadTrims)
{
    Tabix::Index piece("c");
    // piece is indexed as if its part of the file began at offset 100, and it is finalized before
    // it is merged.
    piece.setStart(100);
    piece.add(20000, 20010, 150);
    piece.add(20005, 20100, 200);
    piece.finalize();

    Tabix::Index main("c");
    main.setStart(0);
    main.add(10, 20, 5000);
    main.add(10, 30, 5000); // same bin, same chunk
    // With an empty BlockMap the merge is a plain shift that places piece's first offset 100 at
    // main's end of 5000.
    BlockMap empty;
    main.add(piece, empty); // every offset moves by 5000 - 100
    EXPECT_EQ(main.count, 4);
    // {100, 200} plus 4900 gives {5000, 5100}. It lands in bin 4682 because 20000>>14 = 1, and
    // piece's window-1 linear entry 100 becomes 5000.
    EXPECT_EQ(main.end, 5100);
    EXPECT_EQ(main.bins[4681], (std::vector<Tabix::Chunk>{{0, 5000}}));
    EXPECT_EQ(main.bins[4682], (std::vector<Tabix::Chunk>{{5000, 5100}}));
    EXPECT_EQ(main.linear, (std::vector<int64_t>{0, 5000}));

    Tabix::Index other("c");
    // With a map, offsets are translated through it: 100 and 150 become 1<<16 and 3<<16. Going by
    // the expectations, 200 has no entry and becomes 150's new address plus the 50 bytes past it.
    BlockMap map{{100, 1u << 16}, {150, 3u << 16}};
    other.setStart(0);
    other.add(piece, map);
    EXPECT_EQ(other.bins[4682], (std::vector<Tabix::Chunk>{{1 << 16, (3 << 16) + 50}}));
    EXPECT_EQ(other.end, (3 << 16) + 50);

    // Drops the first two records, the two at 10, and makes 5000 the new begin. Bin 4681 empties
    // and every linear entry below 5000 is raised to it.
    main.skipHead(2, 5000);
    EXPECT_EQ(main.count, 2);
    EXPECT_EQ(main.begin, 5000);
    EXPECT_EQ(main.linear, (std::vector<int64_t>{5000, 5000}));
    EXPECT_TRUE(main.bins[4681].empty());
    EXPECT_EQ(main.bins[4682], (std::vector<Tabix::Chunk>{{5000, 5100}}));
}

TEST_F(TabixTest, SaveWritesPresetsAndFillsEarlyWindows)
{
    // Each case pairs a data name, or an explicit format, with the tabix header fields it must
    // produce. Format 2 is the VCF preset, 1 SAM, 0 generic, and 0x10000 the flag for 0-based BED
    // starts; column numbers are 1-based and meta is the comment character.
    struct Case {
        const char* data;
        const char* format;
        int32_t fmt, seq, beg, end, meta;
    };
    const std::vector<Case> cases = {
        {"calls.vcf.gz", "", 2, 1, 2, 2, '#'}, {"calls.bed", "", 0x10000, 1, 2, 3, '#'},
        {"calls", "", 2, 1, 2, 2, '#'},        {"calls.txt.gz", "SAM", 1, 3, 4, 4, '@'},
        {"calls.gff", "", 0, 1, 4, 5, '#'},    {"calls.xyz", "", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        GenomeIndex::Param p;
        p.format = c.format;
        Tabix idx(p);
        // Only c1 gets an index, so the header counts one reference and the reloaded index has no
        // entry for unused.
        idx.setContigs({Contig{"unused", 0, 10}, Contig{"c1", 0, 100000}});
        GenomeIndex::ContigIndex* ci = idx.newContigIndex("c1");
        ci->setStart(7);
        ci->add(50000, 50001, 70);
        ci->finalize();
        idx.addContigIndex(ci);
        auto back = roundTrip(idx, c.data);
        EXPECT_EQ(back->header.format, c.fmt) << c.data;
        EXPECT_EQ(back->header.col_seq, c.seq) << c.data;
        EXPECT_EQ(back->header.col_beg, c.beg) << c.data;
        EXPECT_EQ(back->header.col_end, c.end) << c.data;
        EXPECT_EQ(back->header.meta, c.meta) << c.data;
        EXPECT_EQ(back->header.n_ref, 1) << c.data;
        ASSERT_EQ(back->contigs.size(), 1u);
        auto* t = static_cast<Tabix::Index*>(back->getContigIndex("c1"));
        ASSERT_NE(t, nullptr);
        // The record begins at offset 7 in window 3, since 50000>>14 = 3, and the three windows
        // before it come back as 7 too.
        EXPECT_EQ(t->linear, (std::vector<int64_t>{7, 7, 7, 7})) << c.data;
        EXPECT_EQ(back->getContigIndex("unused"), nullptr);
        EXPECT_EQ(back->noCoor, 0u);
    }
}

TEST_F(TabixTest, SmallBinsMergeUpUnlessSharded)
{
    // Ten records 20000 bases apart, each ending 100 bytes after the last, so each one lies in its
    // own finest bin.
    for (bool sharded : {false, true}) {
        GenomeIndex::Param p;
        p.sharded = sharded;
        Tabix idx(p);
        GenomeIndex::ContigIndex* ci = idx.newContigIndex("c");
        ci->setStart(0);
        for (uint32_t i = 0; i < 10; ++i) ci->add(i * 20000, i * 20000 + 10, (i + 1) * 100);
        ci->finalize();
        idx.addContigIndex(ci);
        auto back = roundTrip(idx, "plain.vcf");
        auto* t = static_cast<Tabix::Index*>(back->getContigIndex("c"));
        // The pseudo-bin: the contig's offsets and its 10 records.
        EXPECT_EQ(t->bins[Tabix::kMaxBin], (std::vector<Tabix::Chunk>{{0, 1000}, {10, 0}}));
        if (sharded) {
            // A sharded save keeps one fine bin per record.
            EXPECT_EQ(schemeBins(*t), 10u);
        } else {
            // Spans of a few hundred bytes climb to bin 0 as one chunk.
            ASSERT_EQ(schemeBins(*t), 1u);
            EXPECT_EQ(t->bins.begin()->first, 0u);
            EXPECT_EQ(t->bins[0], (std::vector<Tabix::Chunk>{{0, 1000}}));
        }
        Chunks ch;
        EXPECT_TRUE(t->query(60000, 60005, ch));
        // The record at 60000 is the fourth and ends at offset 400. A kept fine bin ends the chunk
        // there, while the merged chunk of bin 0 runs on to 1000.
        EXPECT_EQ(ch.back().second, sharded ? 400 : 1000);
    }
}

TEST_F(TabixTest, DamagedFilesAreRefused)
{
    std::string data = path("d.vcf.gz");
    testutil::writeFile(data, "");
    // The contigs are named a and bb, so the names block is a, NUL, bb, NUL: 5 bytes.
    Tabix idx{GenomeIndex::Param()};
    for (const char* name : {"a", "bb"}) {
        GenomeIndex::ContigIndex* ci = idx.newContigIndex(name);
        ci->setStart(0);
        for (uint32_t i = 0; i < 50; ++i) ci->add(i * 17000, i * 17000 + 3, (i + 1) << 16);
        ci->finalize();
        idx.addContigIndex(ci);
    }
    idx.compressThreshold = 0;
    ASSERT_TRUE(idx.save(data.c_str()));
    // body is the decompressed .tbi. The offsets used below follow its layout: 4-byte magic, then
    // int32 header fields with l_nm at byte 32, names from byte 36, then the first contig's n_bin,
    // first bin number and n_chunk.
    const std::string body = tbiBody(data);
    ASSERT_GT(body.size(), 100u);

    // Without the trailer: accepted.
    writeTbi(data, body.substr(0, body.size() - 8));
    {
        Tabix t{GenomeIndex::Param()};
        EXPECT_TRUE(t.load(data.c_str()));
        // total counts the records of both contigs, 2 x 50 = 100.
        EXPECT_EQ(t.total, 100);
    }
    struct Case {
        const char* what;
        std::string body;
    };
    std::string badNames = body;
    // l_nm becomes one larger than the 5-byte names block.
    badNames[32] += 1; // l_nm
    std::string badMagic = body;
    badMagic[0] = 'X';
    std::string negative = body;
    // Four 0xff bytes read as an int32 of -1.
    memset(&negative[4], 0xff, 4); // n_ref -1
    std::string hugeChunks = body;
    const int32_t huge = 0x7fffffff;
    // 36 + 5 name bytes + 4 for n_bin + 4 for the bin number puts n_chunk at byte 49.
    memcpy(&hugeChunks[36 + 5 + 8], &huge, 4); // n_chunk of the first bin
    std::vector<Case> cases = {
        {"huge chunk count", hugeChunks}, {"l_nm differs", badNames},         {"magic", badMagic},
        {"negative n_ref", negative},     {"header cut", body.substr(0, 20)},
    };
    // Cut anywhere inside the records: an error, not lost records.
    for (size_t cut : {size_t(60), body.size() / 2, body.size() - 20})
        cases.push_back({"records cut", body.substr(0, cut)});
    for (const Case& c : cases) {
        writeTbi(data, c.body);
        Tabix t{GenomeIndex::Param()};
        EXPECT_FALSE(t.load(data.c_str())) << c.what << " " << c.body.size();
    }
    // A .tbi whose last BGZF block is cut off (no end-of-file block).
    {
        std::string raw = testutil::slurp(data + ".tbi");
        writeTbi(data, body);
        raw = testutil::slurp(data + ".tbi");
        // The last 28 bytes are the BGZF end-of-file block; removing 5 more cuts into the last
        // data block.
        testutil::writeFile(data + ".tbi", raw.substr(0, raw.size() - 28 - 5));
        Tabix t{GenomeIndex::Param()};
        EXPECT_FALSE(t.load(data.c_str()));
    }
    Tabix missing{GenomeIndex::Param()};
    // No .tbi lies beside this name, so load fails.
    EXPECT_FALSE(missing.load(path("none.vcf.gz").c_str()));
}

// Contig "c" with 20 records 30000 bases apart, each in its own block.
void addSpacedContig(Tabix& idx)
{
    GenomeIndex::ContigIndex* ci = idx.newContigIndex("c");
    ci->setStart(0);
    // Each record ends at a new 64 KiB block address, (i+1)<<16, and records 30000 bases apart
    // each get their own 16 kb window and bin.
    for (uint32_t i = 0; i < 20; ++i) ci->add(i * 30000, i * 30000 + 3, (i + 1) << 16);
    ci->finalize();
    idx.addContigIndex(ci);
}

TEST_F(TabixTest, LazyContigsLoadOnFirstUseAndUnloadAfterLastRelease)
{
    std::string data = path("lazy.vcf.gz");
    testutil::writeFile(data, "");
    {
        Tabix idx{GenomeIndex::Param()};
        addSpacedContig(idx);
        ASSERT_TRUE(idx.save(data.c_str()));
    }
    GenomeIndex::Param p;
    p.lazy = true;
    Tabix idx(p);
    ASSERT_TRUE(idx.load(data.c_str()));
    // contigIndexes is read directly so that no load is triggered. After a lazy load only count is
    // known, with firstWindow -1 and no bins.
    auto* t = static_cast<Tabix::Index*>(idx.contigIndexes["c"]);
    EXPECT_EQ(t->firstWindow, -1);
    EXPECT_TRUE(t->bins.empty());
    EXPECT_GT(t->count, 0);

    // The first getContigIndex loads the bins into the same object. The second finds them already
    // loaded, as the kept marker shows, and raises refcnt to 2.
    GenomeIndex::ContigIndex* a = idx.getContigIndex("c");
    ASSERT_EQ(a, t);
    EXPECT_FALSE(t->bins.empty());
    t->bins[40000].push_back({1, 2}); // a marker: a reload would drop it
    GenomeIndex::ContigIndex* b = idx.getContigIndex("c");
    EXPECT_EQ(t->bins.count(40000), 1u);
    EXPECT_EQ(t->refcnt, 2);
    // The bins stay while one holder remains. The last release clears them and sets firstWindow
    // back to -1.
    idx.releaseContigIndex(a);
    EXPECT_FALSE(t->bins.empty());
    idx.releaseContigIndex(b);
    EXPECT_TRUE(t->bins.empty());
    EXPECT_EQ(t->firstWindow, -1);
    // Fetching again reloads from the file, so the marker bin 40000 is gone and a query answers
    // again.
    GenomeIndex::ContigIndex* c = idx.getContigIndex("c");
    EXPECT_EQ(t->bins.count(40000), 0u);
    Chunks ch;
    EXPECT_TRUE(c->query(30000, 30001, ch));
    idx.releaseContigIndex(c);
    EXPECT_EQ(idx.getContigIndex("nope"), nullptr);
}

TEST_F(TabixTest, LazyGvcfContigsAreCoarsenedOnReload)
{
    std::string data = path("g.g.vcf.gz");
    testutil::writeFile(data, "");
    {
        GenomeIndex::Param p;
        p.sharded = true; // keeps every bin on save
        Tabix idx(p);
        addSpacedContig(idx);
        ASSERT_TRUE(idx.save(data.c_str()));
    }
    // The same saved file is loaded lazily with and without gvcf. With gvcf the 20 saved bins are
    // merged into one on reload, and a query still finds the record at 300000.
    for (bool gvcf : {false, true}) {
        GenomeIndex::Param p;
        p.lazy = true;
        p.gvcf = gvcf;
        Tabix idx(p);
        ASSERT_TRUE(idx.load(data.c_str()));
        auto* t = static_cast<Tabix::Index*>(idx.getContigIndex("c"));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(schemeBins(*t), gvcf ? 1u : 20u);
        Chunks ch;
        EXPECT_TRUE(t->query(300000, 300001, ch));
        idx.releaseContigIndex(t);
    }
}

// .tbi files made by the tabix tool load and answer like the tool.
TEST_F(TabixTest, IndexesMadeByTabixAnswerLikeTabix)
{
    if (!testutil::haveTool("tabix") || !testutil::haveTool("bgzip")) GTEST_SKIP() << "tabix/bgzip not installed";
    std::string vcf = path("sim.vcf");
    std::string text = vcftest::simulatedVcf(7, 2, 2500);
    // A sparse third contig reaching far along (coarse bins).
    text += vcftest::simulatedVcf(8, 3, 400, 400000).substr(vcftest::simulatedVcf(8, 3, 400, 400000).find("chr3\t"));
    testutil::writeFile(vcf, text);
    std::string gz = vcf + ".gz";
    // bgzip compresses the text and tabix -p vcf writes the .tbi beside it, which load then reads.
    ASSERT_EQ(std::system(("bgzip -c '" + vcf + "' > '" + gz + "' && tabix -p vcf '" + gz + "'").c_str()), 0);

    Tabix idx{GenomeIndex::Param()};
    ASSERT_TRUE(idx.load(gz.c_str()));
    EXPECT_EQ(idx.header.format, 2);
    EXPECT_EQ(idx.contigs.size(), 3u);

    std::mt19937 rng(11);
    std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> regions;
    std::string script;
    for (int i = 0; i < 300; ++i) {
        // Seed 11 makes the 300 regions the same on each run. Starts on chr3 are drawn over a far
        // larger range so coarse bins are reached, and every third region is up to 200000 bases
        // long.
        std::string c = "chr" + std::to_string(1 + rng() % 3);
        uint32_t span = c == "chr3" ? 150000000 : 800000;
        uint32_t b = rng() % span, len = 1 + rng() % (i % 3 == 0 ? 200000 : 3000);
        regions.push_back({c, {b, b + len}});
        // tabix regions are 1-based and inclusive, so b+1..b+len covers the same bases as the
        // 0-based half-open [b, b+len) passed to queryLines.
        script +=
            "echo '@@'; tabix '" + gz + "' " + c + ":" + std::to_string(b + 1) + "-" + std::to_string(b + len) + "; ";
    }
    // One shell runs every query. Each answer is preceded by a line @@, and stderr is merged so
    // that an error line would show up as a mismatch.
    std::string all = testutil::capture("sh -c \"" + script + "\" 2>&1");
    std::vector<std::vector<std::string>> expected;
    std::istringstream ss(all);
    std::string line;
    while (std::getline(ss, line)) {
        // The script's first output is always @@, so expected.back() exists before any record line
        // arrives.
        if (line == "@@")
            expected.emplace_back();
        else
            expected.back().push_back(line);
    }
    ASSERT_EQ(expected.size(), regions.size());
    size_t nonEmpty = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
        auto got = vcftest::queryLines(idx, gz, regions[i].first, regions[i].second.first, regions[i].second.second);
        EXPECT_EQ(got, expected[i]) << regions[i].first << ":" << regions[i].second.first;
        nonEmpty += !expected[i].empty();
    }
    // Makes sure the agreement is not reached on empty answers alone.
    EXPECT_GT(nonEmpty, 100u);
}

// The per-contig record counts in the pseudo-bin: an index built in place
// on a file bgzip wrote carries the same pseudo-bins as tabix's own index
// of it, and bcftools index -n and -s answer on our indexes of files our
// writer compressed and of Zuvurerove's calls, whole and merged from pieces.
TEST_F(TabixTest, PseudoBinsCarryRecordCountsAsTabixWritesThem)
{
    for (const char* tool : {"tabix", "bgzip", "bcftools"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " not installed";
    const std::string vcf = path("sim.vcf");
    testutil::writeFile(vcf, vcftest::simulatedVcf(5, 3, 900));
    const std::string theirs = path("theirs.vcf.gz"), ours = path("ours.vcf.gz");
    ASSERT_EQ(testutil::run("bgzip -c '" + vcf + "' > '" + theirs + "' && cp '" + theirs + "' '" + ours +
                            "' && tabix -p vcf '" + theirs + "'"),
              0);
    // ours is a byte copy of theirs, indexed in place by copyAndIndexVcf (null output). Both
    // indexes therefore describe identical compressed data, and their pseudo-bins must agree.
    copyAndIndexVcf("test", nullptr, ours.c_str(), nullptr);
    Tabix want{GenomeIndex::Param()}, got{GenomeIndex::Param()};
    ASSERT_TRUE(want.load(theirs.c_str()));
    ASSERT_TRUE(got.load(ours.c_str()));
    ASSERT_EQ(want.contigs.size(), 3u);
    for (const Contig& c : want.contigs) {
        auto* w = static_cast<Tabix::Index*>(want.getContigIndex(c.name));
        auto* g = static_cast<Tabix::Index*>(got.getContigIndex(c.name));
        ASSERT_TRUE(w && g) << c.name;
        // The tool's index must carry a pseudo-bin for each contig to compare against.
        ASSERT_EQ(w->bins.count(Tabix::kMaxBin), 1u) << c.name;
        EXPECT_EQ(g->bins[Tabix::kMaxBin], w->bins[Tabix::kMaxBin]) << c.name;
    }

    // What bcftools counts from the index against the records it reads.
    auto answers = [](const std::string& gz) {
        const std::string n = testutil::capture("bcftools index -n '" + gz + "' 2>&1");
        const std::string perContig = testutil::capture("bcftools index -s '" + gz + "' 2>&1 | cut -f1,3");
        const std::string records = testutil::capture("bcftools view -H '" + gz + "' | wc -l");
        const std::string counted =
            testutil::capture("bcftools view -H '" + gz + "' | cut -f1 | uniq -c | awk '{print $2\"\\t\"$1}'");
        EXPECT_EQ(n, records) << gz;
        EXPECT_EQ(perContig, counted) << gz;
        return std::stol(records);
    };
    const std::string copied = path("copied.vcf.gz");
    // Here our writer compresses the plain text into copied.vcf.gz and indexes it: 3 contigs of
    // 900 records.
    copyAndIndexVcf("test", nullptr, vcf.c_str(), copied.c_str());
    EXPECT_EQ(answers(copied), 900 * 3);

    const std::string ex = std::string(RAVELITH_SOURCE_DIR) + "/example/";
    // Calls and a gVCF (records on every piece), whole and merged from
    // pieces of 10 kb.
    struct Run {
        std::vector<std::string> pre, algo;
        long atLeast;
    };
    // The second and third runs use four threads and the traverse parameter. The third emits gVCF
    // and must give at least 100 records.
    const Run runs[] = {{{"-t", "1"}, {}, 1},
                        {{"-t", "4", "--traverse_param", "10000/1000"}, {}, 1},
                        {{"-t", "4", "--traverse_param", "10000/1000"}, {"--emit_mode", "gvcf"}, 100}};
    int k = 0;
    for (const Run& run : runs) {
        const std::string out = path("calls" + std::to_string(k++) + ".vcf.gz");
        SCOPED_TRACE(out);
        std::vector<std::string> args = run.pre;
        args.insert(args.end(), {"-r", ex + "ref.fa", "-i", ex + "reads.bam", "--algo", "Zuvurerove"});
        args.insert(args.end(), run.algo.begin(), run.algo.end());
        args.push_back(out);
        // Runs the driver on the example reference and reads; answers then checks the index of its
        // output.
        const testutil::SpawnResult r = testutil::runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_GE(answers(out), run.atLeast);
    }
}

} // namespace
