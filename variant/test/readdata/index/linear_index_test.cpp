// The .idx index: linear bins, interval groups, coarsening, the file
// format, staleness checks, and reading by Picard.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/io/bin_io.h"
#include "readdata/index/linear_index.h"
#include "readdata/index/tabix.h"
#include "readdata/vcf/vcf_index_build.h"
#include "support/test_util.h"
#include "readdata/vcf_index_test_util.h"

namespace {

using testutil::TempDirTest;
// Pairs of (begin, end) byte offsets returned by queries.
typedef std::vector<GenomeIndex::Chunk> Chunks;

// Fixture giving each test its own temporary directory through path().
class LinearIndexTest : public TempDirTest {
protected:
    // Indexes a plain VCF file through the writer-side interface.
    void indexPlainFile(LinearIndex& idx, const std::string& data)
    {
        // Record offsets handed to the index are byte offsets into this text, which is the whole
        // plain file.
        std::string text = testutil::slurp(data);
        GenomeIndex::ContigIndex* ci = nullptr;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            std::string line = text.substr(at, nl - at);
            size_t next = nl + 1;
            // Lines starting with '#' are header lines and give no record.
            if (line[0] != '#') {
                std::string chrom;
                uint32_t s, e;
                ASSERT_TRUE(vcftest::lineExtent(line, chrom, s, e));
                // A change of chromosome closes the current contig index and opens a new one, so
                // each contig's records must lie together in the file; a contig seen twice would
                // get a second contig index, which addContigIndex refuses.
                if (!ci || ci->name != chrom) {
                    if (ci) {
                        ci->finalize();
                        idx.addContigIndex(ci);
                    }
                    ci = idx.newContigIndex(chrom.c_str());
                    // The contig's start offset is where its first record line begins.
                    ci->setStart(at);
                }
                // Each record's offset is the byte just past its line, so a chunk between two
                // offsets covers whole lines.
                ci->add(s, e, next);
            }
            at = next;
        }
        if (ci) {
            ci->finalize();
            idx.addContigIndex(ci);
        }
        // save writes data + ".idx", which the other tests read back.
        ASSERT_TRUE(idx.save(data.c_str()));
    }
};

// With bin width 8000 a record goes into bin start / 8000, the first bin used becomes lead, and
// finalize appends the end offset.
TEST(LinearChrIndexTest, BinsLeadAndQueries)
{
    LinearChrIndex ci("c", 8000);
    ci.setStart(1000);
    // 50000 / 8000 = 6.
    ci.add(50000, 50010, 1100); // bin 6
    EXPECT_EQ(ci.lead, 6u);
    ci.add(50005, 50025, 1200);
    ci.add(74000, 74001, 1300); // bin 9: bins 7 to 9 take where it begins
    ci.finalize();
    // One offset for each of bins 6 to 9, then the end: bin 6 starts at the contig start 1000, and
    // bins 7, 8 and 9 all take 1200, where the third record begins.
    EXPECT_EQ(ci.offsets, (std::vector<int64_t>{1000, 1200, 1200, 1200, 1300}));
    // longest is the widest record, 50025 - 50005.
    EXPECT_EQ(ci.longest, 20);
    Chunks ch;
    // The chunk runs to the end offset 1300.
    ASSERT_TRUE(ci.query(0, 10, ch)); // before the first bin: the first offset
    EXPECT_EQ(ch, (Chunks{{1000, 1300}}));
    ch.clear();
    // The query start is moved back by longest so a record that begins in an earlier bin but
    // reaches the query is still covered.
    ASSERT_TRUE(ci.query(64010, 64011, ch)); // (64010 - 20) / 8000 = bin 7
    EXPECT_EQ(ch, (Chunks{{1200, 1300}}));
    ch.clear();
    EXPECT_FALSE(ci.query(8000 * 12, 8000 * 13, ch)); // bin 11 is past the end entry
    EXPECT_TRUE(ch.empty());
    // This add comes after finalize and lies before earlier records; it is refused with
    // InvalidArgument.
    EXPECT_THROW(ci.add(10, 20, 2000), InvalidArgument);

    LinearChrIndex two("d", 8000);
    two.setStart(0);
    two.add(100, 101, 10);
    two.add(32000, 32001, 20);
    two.finalize();
    // Records in bins 0 and 4, lead 0: bin 0 gets the start 0, bins 1 to 4 get 10, where the
    // second record begins, then the end 20.
    EXPECT_EQ(two.offsets, (std::vector<int64_t>{0, 10, 10, 10, 10, 20}));
}

TEST(LinearChrIndexTest, MergeMovesOffsetsAndRefusesMismatches)
{
    LinearChrIndex piece("c", 8000);
    piece.setStart(100);
    piece.add(20000, 20001, 150); // bin 2
    piece.add(40000, 40001, 200); // bin 5
    piece.finalize();             // lead 2, offsets: 100 150 150 150 200

    LinearChrIndex main("c", 8000);
    main.setStart(0);
    main.add(10, 11, 5000); // bin 0
    BlockMap empty;
    // piece's offsets are moved by main's end 5000 minus piece's begin 100, that is 4900.
    main.add(piece, empty); // shift 4900
    EXPECT_EQ(main.count, 3);
    EXPECT_EQ(main.end, 5100);
    // Bin 0 is main's own, bin 1 is filled with main's end 5000, and bins 2 to 5 are piece's 100,
    // 150, 150, 150 plus 4900; piece's end 200 + 4900 becomes main's end and is appended only by
    // finalize.
    EXPECT_EQ(main.offsets, (std::vector<int64_t>{0, 5000, 5000, 5050, 5050, 5050}));
    main.finalize();
    EXPECT_EQ(main.offsets.back(), 5100);

    LinearChrIndex wide("c", 16000);
    wide.setStart(0);
    wide.add(1, 2, 3);
    // Bin widths must match: 16000 against 8000 is refused.
    EXPECT_THROW(wide.add(piece, empty), InvalidArgument);
    IntervalTreeChrIndex tree("c");
    // Linear and interval-tree contig indexes cannot be merged in either direction.
    EXPECT_THROW(main.add(tree, empty), InvalidArgument);
    EXPECT_THROW(tree.add(piece, empty), InvalidArgument);

    // Drops the first record and makes 5000 the new first offset and begin.
    main.skipHead(1, 5000);
    EXPECT_EQ(main.offsets.front(), 5000);
    EXPECT_EQ(main.begin, 5000);
    EXPECT_EQ(main.count, 2);
}

TEST(LinearChrIndexTest, CoarseningOnlyForOrdinaryIndexes)
{
    // Builds 64 bins of the given width with one record each; each record ends 100 bytes after the
    // previous one, so the offsets are 0, 100, ..., 6400 in 65 entries.
    auto make = [](uint32_t width) {
        auto ci = std::make_unique<LinearChrIndex>("c", width);
        ci->setStart(0);
        // 64 bins, one 100-byte record each.
        for (uint32_t i = 0; i < 64; ++i) ci->add(i * width + 1, i * width + 2, (i + 1) * 100);
        ci->finalize();
        return ci;
    };
    auto ordinary = make(8000);
    // The bin width grows by the same factor: 8000 * 100.
    ordinary->optimize(100);
    // f = floor(100 * 6400 / (100 * 64)) = 100 bins in one: a single bin.
    EXPECT_EQ(ordinary->binWidth, 800000u);
    EXPECT_EQ(ordinary->offsets, (std::vector<int64_t>{0, 6400}));
    auto gvcf = make(128000);
    gvcf->optimize(100);
    // With bin width 128000 nothing is coarsened: 64 bins plus the end.
    EXPECT_EQ(gvcf->offsets.size(), 65u);
    auto sharded = make(8000);
    sharded->optimize(0);
    // optimize(0) leaves the bins as they are.
    EXPECT_EQ(sharded->offsets.size(), 65u);
    auto partial = make(8000);
    partial->optimize(3); // f = 3: bins 0, 3, 6, ...
    EXPECT_EQ(partial->binWidth, 24000u);
    // Every third bin is kept, 22 bins (0, 3, ..., 63) plus the end; offsets[1] is old bin 3's
    // 300.
    ASSERT_EQ(partial->offsets.size(), 23u);
    EXPECT_EQ(partial->offsets[1], 300);
    EXPECT_EQ(partial->offsets.back(), 6400);
}

// The interval-tree contig index puts records in groups of up to 600; each node holds its count,
// start and begin and end offsets.
TEST(IntervalTreeChrIndexTest, GroupsOf600)
{
    // 1200 fills exactly two groups; 1201 spills one record into a third.
    for (int n : {1200, 1201}) {
        IntervalTreeChrIndex ci("c");
        ci.setStart(0);
        for (int i = 0; i < n; ++i) ci.add(i * 10, i * 10 + 5, (i + 1) * 10);
        ci.finalize();
        ASSERT_EQ(ci.nodes.size(), 3u) << n;
        EXPECT_EQ(ci.nodes[0].count, 600);
        EXPECT_EQ(ci.nodes[1].count, 600);
        if (n == 1200) {
            // With exactly 1200 records finalize still leaves a third node, empty, with equal
            // offsets and the second node's start.
            EXPECT_EQ(ci.nodes[2].count, 0);
            EXPECT_EQ(ci.nodes[2].beginOffset, ci.nodes[2].endOffset);
            EXPECT_EQ(ci.nodes[2].start, ci.nodes[1].start);
        } else {
            EXPECT_EQ(ci.nodes[2].count, 1);
            // Record 1200 starts at 1200 * 10.
            EXPECT_EQ(ci.nodes[2].start, 12000u);
        }
        Chunks ch;
        // Position 6003 falls in record 600, in the second group (records 600 to 1199), whose
        // chunk runs from the end of record 599 (6000) to the end of record 1199 (12000).
        ASSERT_TRUE(ci.query(6003, 6004, ch)); // in the second group
        EXPECT_EQ(ch, (Chunks{{6000, 12000}}));
        ch.clear();
        // Past every group: nothing appended, false returned.
        EXPECT_FALSE(ci.query(100000, 100010, ch));
        EXPECT_TRUE(ch.empty());
    }
}

// Both kinds are saved and loaded back; the header records the data file's path and size.
TEST_F(LinearIndexTest, FileRoundTripForBothKinds)
{
    std::string data = path("a.vcf");
    // Only the size of the data file matters here: 5000 bytes.
    testutil::writeFile(data, std::string(5000, 'x'));
    for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
        LinearIndex idx{GenomeIndex::Param()};
        idx.header.type = type;
        // The DICT:old entry is replaced on save by DICT entries built from the contig list,
        // placed after the other properties.
        idx.header.properties.push_back({"DICT:old", "5"});
        idx.header.properties.push_back({"keep", "me"});
        idx.setContigs({Contig{"c1", 0, 1000}, Contig{"c2", 0, 2000}, Contig{"c3", 0, 3000}});
        // Contig indexes are added c3 first, yet the loaded contig list keeps the order of
        // setContigs.
        for (const char* name : {"c3", "c1"}) {
            GenomeIndex::ContigIndex* ci = idx.newContigIndex(name);
            ci->setStart(name[1] == '1' ? 0 : 2000);
            // 700 records 100 apart, each ending one byte past the last; c1 starts at offset 0 and
            // c3 at 2000.
            for (uint32_t i = 0; i < 700; ++i) ci->add(i * 100, i * 100 + 3, (name[1] == '1' ? 0 : 2000) + i + 1);
            ci->finalize();
            idx.addContigIndex(ci);
        }
        ASSERT_TRUE(idx.save(data.c_str()));
        LinearIndex back{GenomeIndex::Param()};
        ASSERT_TRUE(back.load(data.c_str()));
        EXPECT_EQ(back.header.type, type);
        EXPECT_EQ(back.header.path, data);
        EXPECT_EQ(back.header.fileSize, 5000);
        EXPECT_EQ(back.header.properties,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"keep", "me"}, {"DICT:c1", "1000"}, {"DICT:c2", "2000"}, {"DICT:c3", "3000"}}));
        ASSERT_EQ(back.contigs.size(), 3u);
        EXPECT_STREQ(back.contigs[0].name, "c1");
        // c2 is listed but never indexed, so it has no contig index after loading.
        EXPECT_EQ(back.getContigIndex("c2"), nullptr);
        ASSERT_NE(back.getContigIndex("c3"), nullptr);
        Chunks ch;
        ASSERT_TRUE(back.getContigIndex("c3")->query(30000, 30010, ch));
        // Record 300 starts at 30000 and ends at offset 2301; the chunks must cover it.
        EXPECT_LE(ch.front().first, 2301);
        EXPECT_GE(ch.back().second, 2301);
        // Linear: 700 records per contig. Interval tree: 4, which equals two groups (600 and 100)
        // per contig.
        EXPECT_EQ(back.total, type == LinearIndex::kLinear ? 1400 : 4);
    }
}

// Loading checks the data file's modification time and size against those recorded in the index.
TEST_F(LinearIndexTest, StalenessAndDamage)
{
    std::string data = path("s.vcf");
    testutil::writeFile(data, "12345");
    LinearIndex idx{GenomeIndex::Param()};
    GenomeIndex::ContigIndex* ci = idx.newContigIndex("c");
    ci->setStart(0);
    ci->add(1, 2, 5);
    ci->finalize();
    idx.addContigIndex(ci);
    ASSERT_TRUE(idx.save(data.c_str()));
    struct stat st;
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    // Sets the data file's access and modification time, loads into a fresh index, and hands back
    // the result with what went to stderr.
    auto loadWith = [&](time_t mtime, std::string& err) {
        struct utimbuf t {
            mtime, mtime
        };
        utime(data.c_str(), &t);
        LinearIndex l{GenomeIndex::Param()};
        testing::internal::CaptureStderr();
        bool ok = l.load(data.c_str());
        err = testing::internal::GetCapturedStderr();
        return ok;
    };
    std::string err;
    // The data file changed after the index: a warning.
    EXPECT_TRUE(loadWith(st.st_mtime + 100, err));
    EXPECT_NE(err.find("Warning: outdated index file"), std::string::npos) << err;
    // Older than recorded: no warning.
    EXPECT_TRUE(loadWith(st.st_mtime - 100, err));
    EXPECT_EQ(err, "");
    // Another size: refused.
    testutil::writeFile(data, "123456");
    // The recorded size is 5 bytes; a 6-byte file is refused.
    EXPECT_FALSE(loadWith(st.st_mtime, err));
    EXPECT_NE(err.find("File size mismatch in index header"), std::string::npos) << err;
    // Restores the size so the damaged indexes below are judged on their contents.
    testutil::writeFile(data, "12345");

    std::string good = testutil::slurp(data + ".idx");
    // Each damaged copy must fail to load and print something on stderr.
    std::vector<std::pair<const char*, std::string>> bad = {
        {"truncated header", good.substr(0, 10)},
        {"truncated record", good.substr(0, good.size() - 4)},
        {"not an index", "XXXX" + good.substr(4)},
    };
    std::string zeroWidth = good;
    // The record: name "c\0", then the bin width.
    size_t rec = zeroWidth.size() - (2 + 5 * 4 + 2 * 8);
    memset(&zeroWidth[rec + 2], 0, 4);
    bad.push_back({"bin width 0", zeroWidth});
    for (const auto& b : bad) {
        testutil::writeFile(data + ".idx", b.second);
        LinearIndex l{GenomeIndex::Param()};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(l.load(data.c_str())) << b.first;
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << b.first;
    }
}

// An interval-tree offset of 3000000000 does not fit in 32 bits: save fails, names the 2 GiB limit
// on stderr, and leaves no .idx file.
TEST_F(LinearIndexTest, IntervalsBeyond32BitSizesAreRefused)
{
    std::string data = path("big.vcf");
    testutil::writeFile(data, "");
    LinearIndex idx{GenomeIndex::Param()};
    idx.header.type = LinearIndex::kIntervalTree;
    GenomeIndex::ContigIndex* ci = idx.newContigIndex("c");
    ci->setStart(0);
    ci->add(1, 2, 100);
    ci->add(5, 6, 3000000000LL);
    ci->finalize();
    idx.addContigIndex(ci);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(idx.save(data.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("2 GiB"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat((data + ".idx").c_str(), &st), 0);
}

TEST_F(LinearIndexTest, Version2DictionaryBecomesProperties)
{
    std::string data = path("v2.vcf");
    testutil::writeFile(data, "");
    // A version-2 file written field by field: the header with the data file's path, a dictionary
    // of two contigs, then one record for chrB.
    bin_io::Writer w;
    w.putInt(LinearIndex::kMagic);
    w.putInt(1);
    w.putInt(2);
    w.putString(data);
    w.putLong(LinearIndex::kUnknown);
    w.putLong(LinearIndex::kUnknown);
    w.putString("");
    w.putInt(0x8000);
    w.putInt(2);
    w.putString("chrA");
    w.putInt(100);
    w.putString("chrB");
    w.putInt(200);
    w.putInt(1); // one record
    w.putString("chrB");
    w.putInt(8000);
    w.putInt(1);
    w.putInt(5);
    w.putInt(0);
    w.putInt(3);
    w.putLong(0);
    w.putLong(300);
    {
        std::unique_ptr<IOHandle> out(IOHandle::open((data + ".idx").c_str(), "w"));
        ASSERT_TRUE(w.flushTo(out.get()));
        out->close();
    }
    LinearIndex idx{GenomeIndex::Param()};
    ASSERT_TRUE(idx.load(data.c_str()));
    // Loading raises the version to 3, clears the flags, and turns the dictionary into DICT
    // properties and the contig list.
    EXPECT_EQ(idx.header.version, 3);
    EXPECT_EQ(idx.header.flags, 0);
    EXPECT_EQ(idx.header.properties,
              (std::vector<std::pair<std::string, std::string>>{{"DICT:chrA", "100"}, {"DICT:chrB", "200"}}));
    ASSERT_EQ(idx.contigs.size(), 2u);
    EXPECT_STREQ(idx.contigs[1].name, "chrB");
    EXPECT_EQ(idx.total, 3);
    ASSERT_TRUE(idx.save(data.c_str()));
    std::string saved = testutil::slurp(data + ".idx");
    int32_t version;
    // The version is the third int of the file, at bytes 8 to 11.
    memcpy(&version, saved.data() + 8, 4);
    EXPECT_EQ(version, 3);
}

// Picard reads our .idx (both kinds) and its interval queries find the
// records that tabix finds in the compressed twin.
TEST_F(LinearIndexTest, PicardQueriesOurIndexLikeTabix)
{
    // Needs all three tools; otherwise the test is skipped.
    if (!testutil::haveTool("PicardCommandLine") || !testutil::haveTool("tabix") || !testutil::haveTool("bgzip"))
        GTEST_SKIP() << "Picard, tabix or bgzip not installed";
    // Clean SNPs and deletions (Picard validates alleles).
    std::mt19937 rng(21);
    // The fixed seed keeps the records and regions the same on every run.
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000000>\n##contig=<ID=chr2,length=2000000>\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    for (const char* c : {"chr1", "chr2"}) {
        uint32_t pos = 100;
        // Positions rise by 1 to 400 per record, so each contig is sorted; about one record in
        // five is a deletion.
        for (int i = 0; i < 3000; ++i) {
            pos += 1 + rng() % 400;
            bool del = rng() % 5 == 0;
            text += std::string(c) + "\t" + std::to_string(pos) + "\t.\t" + (del ? "ACGT\tA" : "A\tC") +
                    "\t50\tPASS\t.\tGT\t0/1\n";
        }
    }
    std::string gz = path("twin.vcf.gz");
    testutil::writeFile(path("twin.vcf"), text);
    // bgzip replaces twin.vcf with twin.vcf.gz, which tabix then indexes.
    ASSERT_EQ(std::system(("bgzip -f '" + path("twin.vcf") + "' && tabix -p vcf '" + gz + "'").c_str()), 0);

    // Interval list: a SAM-style header naming the contigs, then one tab-separated row per region.
    std::string intervals = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:2000000\n@SQ\tSN:chr2\tLN:2000000\n";
    std::vector<std::string> regions;
    for (int i = 0; i < 60; ++i) {
        std::string c = i % 2 ? "chr1" : "chr2";
        // Region i starts near i * 10000 + 1, on chr2 for even i and chr1 for odd; every third one
        // is up to 40000 long, so it can overlap later regions on the same contig.
        uint32_t b = 1 + (uint32_t)(i * 10000 + rng() % 5000), e = b + rng() % (i % 3 ? 3000 : 40000);
        intervals += c + "\t" + std::to_string(b) + "\t" + std::to_string(e) + "\t+\tr" + std::to_string(i) + "\n";
        regions.push_back(c + ":" + std::to_string(b) + "-" + std::to_string(e));
    }
    testutil::writeFile(path("regions.interval_list"), intervals);
    // Records of the union of the regions, by tabix.
    std::string cmd = "tabix '" + gz + "'";
    for (const auto& r : regions) cmd += " " + r;
    // A set, so records covered by several regions count once.
    std::set<std::string> expected;
    {
        std::istringstream ss(testutil::capture(cmd + " 2>&1"));
        std::string line;
        while (std::getline(ss, line)) expected.insert(line);
    }
    // Keeps the comparison from passing on a handful of records.
    ASSERT_GT(expected.size(), 50u);

    for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
        SCOPED_TRACE(type);
        std::string vcf = path("calls" + std::to_string(type) + ".vcf");
        // Each kind gets its own copy of the data, so its .idx sits beside it.
        testutil::writeFile(vcf, text);
        LinearIndex idx{GenomeIndex::Param()};
        idx.header.type = type;
        idx.setContigs({Contig{"chr1", 0, 2000000}, Contig{"chr2", 0, 2000000}});
        indexPlainFile(idx, vcf);

        // Our own queries of the .idx agree with tabix on the twin.
        LinearIndex loaded{GenomeIndex::Param()};
        ASSERT_TRUE(loaded.load(vcf.c_str()));
        std::set<std::string> ours;
        for (const auto& r : regions) {
            std::string c = r.substr(0, r.find(':'));
            uint32_t b = std::stoul(r.substr(r.find(':') + 1)), e = std::stoul(r.substr(r.find('-') + 1));
            auto twin = testutil::capture("tabix '" + gz + "' " + r);
            std::string mine;
            // The region's 1-based start is passed as b - 1, and the lines are joined with
            // newlines to compare with tabix's output.
            for (const auto& l : vcftest::queryLines(loaded, vcf, c, b - 1, e)) mine += l + "\n";
            EXPECT_EQ(mine, twin) << r;
        }

        std::string prefix = path("gc" + std::to_string(type));
        int status = 0;
        // The same file as truth and call makes every record in the intervals match itself;
        // USE_VCF_INDEX has Picard read the .idx written above.
        std::string log =
            testutil::capture("PicardCommandLine GenotypeConcordance TRUTH_VCF='" + vcf + "' CALL_VCF='" + vcf +
                                  "' TRUTH_SAMPLE=S1 CALL_SAMPLE=S1 INTERVALS='" + path("regions.interval_list") +
                                  "' USE_VCF_INDEX=true OUTPUT='" + prefix + "' 2>&1",
                              &status);
        ASSERT_EQ(status, 0) << log;
        // Every record in the regions is a het/het site; sum the counts.
        std::ifstream in(prefix + ".genotype_concordance_detail_metrics");
        std::string line;
        long hets = 0;
        std::vector<std::string> cols;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f;
            std::istringstream ls(line);
            std::string x;
            while (std::getline(ls, x, '\t')) f.push_back(x);
            // The header row starts with VARIANT_TYPE; later rows of the same width are mapped by
            // column name.
            if (f.size() > 2 && f[0] == "VARIANT_TYPE") {
                cols = f;
                continue;
            }
            if (cols.empty() || f.size() != cols.size()) continue;
            std::map<std::string, std::string> row;
            for (size_t i = 0; i < f.size(); ++i) row[cols[i]] = f[i];
            if (row["TRUTH_STATE"] == "HET_REF_VAR1" && row["CALL_STATE"] == "HET_REF_VAR1")
                hets += std::stol(row["COUNT"]);
        }
        // Every record is 0/1, so het/het counts over the union of regions must equal the number
        // of distinct records tabix found.
        EXPECT_EQ(hets, (long)expected.size()) << log;

        // Picard did read the index: a damaged one makes it fail.
        std::string good = testutil::slurp(vcf + ".idx");
        // Cutting the index in half must make Picard fail.
        testutil::writeFile(vcf + ".idx", good.substr(0, good.size() / 2));
        testutil::capture("PicardCommandLine GenotypeConcordance TRUTH_VCF='" + vcf + "' CALL_VCF='" + vcf +
                              "' TRUTH_SAMPLE=S1 CALL_SAMPLE=S1 INTERVALS='" + path("regions.interval_list") +
                              "' USE_VCF_INDEX=true OUTPUT='" + prefix + "_bad' 2>&1",
                          &status);
        EXPECT_NE(status, 0);
    }
}

// VCF_INDEX_TYPE is read once per process, so each value is tried in a fresh
// child: 2 asks for interval-tree contig indexes, anything else for linear.
TEST(LinearIndexTypeTest, ChosenByEnvironmentOnce)
{
    // The threadsafe style runs each child as a fresh run of the test binary, so the child's first
    // reading of VCF_INDEX_TYPE is its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value; // null: unset
        int32_t type;
    } cases[] = {
        {nullptr, LinearIndex::kLinear}, {"1", LinearIndex::kLinear}, {"abc", LinearIndex::kLinear},
        {"3", LinearIndex::kLinear},     {"", LinearIndex::kLinear},  {"2", LinearIndex::kIntervalTree},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The child sets the variable, reads it through a first index and checks the contig index
        // kind by dynamic_cast, then sets the opposite value; it exits 0 only if both indexes and
        // that kind follow the first value.
        EXPECT_EXIT(
            {
                if (c.value)
                    setenv("VCF_INDEX_TYPE", c.value, 1);
                else
                    unsetenv("VCF_INDEX_TYPE");
                LinearIndex idx{GenomeIndex::Param()};
                std::unique_ptr<GenomeIndex::ContigIndex> ci(idx.newContigIndex("c"));
                const bool tree = dynamic_cast<IntervalTreeChrIndex*>(ci.get()) != nullptr;
                // The first reading holds for the rest of the process.
                setenv("VCF_INDEX_TYPE", c.type == LinearIndex::kIntervalTree ? "1" : "2", 1);
                LinearIndex later{GenomeIndex::Param()};
                std::exit(idx.header.type == c.type && later.header.type == c.type &&
                                  tree == (c.type == LinearIndex::kIntervalTree)
                              ? 0
                              : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
