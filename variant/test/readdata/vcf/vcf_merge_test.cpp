// K-way merge: round trip of a sorted VCF dealt into seven files, ranges
// from the run buffer, index entries checked with tabix, and refused inputs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/index/genome_index.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/sorted_run_buffer.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_merge.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// Fixture for the merge tests. SetUp builds a header with three contigs, DP and END INFO lines and
// one sample, and keeps its exact text in headerText. Tests put these bytes in front of every
// input and every expected output.
class MergeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each entry is a name, a start of 0 and a length. The list order gives the contig index
        // used for sorting: chr1 is 0, chr2 is 1 and chr3 is 2. A contig that appears out of this
        // order counts as unsorted.
        contigs = {{"chr1", 0, 5000000}, {"chr2", 0, 4000000}, {"chr3", 0, 3000000}};
        for (auto& c : contigs) {
            header.addLine("contig", c.name, "length", std::to_string(c.length).c_str(), nullptr);
        }
        header.addInfo("DP", "1", "Integer", "\"Depth\"");
        header.addInfo("END", "1", "Integer", "\"End position\"");
        header.addSample("S1");
        // The header text is produced by writing the header to a scratch file and reading it back.
        // The file is then removed.
        std::string p = dir + "/header.txt";
        IOHandle* h = IOHandle::open(p.c_str(), "w");
        header.write(h);
        h->close();
        delete h;
        headerText = testutil::slurp(p);
        fs::remove(p);
    }

    std::string write(const std::string& name, const std::string& text) { return tmp_.write(name, text); }
    // n sorted data lines over the three contigs (positions may repeat).
    std::vector<std::string> sortedLines(int n, unsigned seed)
    {
        // The seed is fixed, so every run builds the same lines and a failure can be reproduced.
        std::mt19937 rng(seed);
        std::vector<std::tuple<int, int, std::string>> v;
        const char* bases = "ACGT";
        for (int i = 0; i < n; ++i) {
            // The contig index is 0 to 2, and the position is 1-based and at most 2,000,000. That
            // is inside every contig, since the shortest is 3,000,000 long.
            int c = int(rng() % 3), pos = int(rng() % 2000000) + 1;
            if (i % 50 == 0) pos = 1000; // ties
            // REF is one to three copies of one base. That gives index spans of 1 to 3 for lines
            // without END.
            std::string ref(1 + rng() % 3, bases[rng() % 4]);
            std::string info = "DP=" + std::to_string(rng() % 90);
            // Every 7th line gets an END up to 499 past POS. For these lines the index entry ends
            // at END instead of after REF.
            if (i % 7 == 0) info += ";END=" + std::to_string(pos + int(rng() % 500));
            v.emplace_back(c, pos,
                           std::string(contigs[size_t(c)].name) + "\t" + std::to_string(pos) + "\t.\t" + ref +
                               "\tT\t30\tPASS\t" + info + "\tGT\t0/1\n");
        }
        // The tuples sort by contig index, then position, then the bytes of the line. The merged
        // output must match this order byte for byte.
        std::sort(v.begin(), v.end());
        std::vector<std::string> out;
        for (auto& t : v) out.push_back(std::get<2>(t));
        return out;
    }

    testutil::TempDir tmp_{"vcfmerge_test"};
    std::string dir = tmp_.path;
    std::vector<Contig> contigs;
    VCFHeader header;
    std::string headerText;
};

// The sorted lines are dealt into seven files, each of which stays sorted. The merge must rebuild
// the original exactly, write the header once, and produce an index for each thread count.
TEST_F(MergeTest, SortedVcfDealtIntoSevenFilesMergesBackByteIdentical)
{
    const std::vector<std::string> lines = sortedLines(60000, 3);
    std::string whole = headerText;
    for (auto& l : lines) whole += l;
    const std::string original = write("orig.vcf", whole);
    std::string parts[7];
    for (auto& p : parts) p = headerText;
    for (size_t i = 0; i < lines.size(); ++i) parts[i % 7] += lines[i];
    std::vector<std::string> files;
    for (int i = 0; i < 7; ++i) files.push_back(write("part" + std::to_string(i) + ".vcf", parts[i]));

    // Zero threads, one thread and more threads than inputs (16 against 7) must all give the same
    // bytes.
    for (int threads : {0, 1, 6, 16}) {
        const std::string out = dir + "/merged" + std::to_string(threads) + ".vcf";
        VCFMergeStats stats;
        // With a null header argument, the header in the output comes from the inputs, because the
        // output still equals whole.
        mergeVcfFiles("merge", contigs, files, out.c_str(), nullptr, threads, nullptr, &stats);
        EXPECT_EQ(testutil::slurp(out), whole) << "threads " << threads;
        // written counts data lines only, here 60000. Header lines are not included.
        EXPECT_EQ(stats.written, int64_t(lines.size()));
        // A plain output gets a ".idx" file beside it. Compressed output, below, gets ".tbi".
        EXPECT_TRUE(fs::exists(out + ".idx"));
    }

    // Compressed output on a pool: tabix reads it, and our index answers
    // region queries as an index built by tabix does.
    thread_coop pool(nullptr);
    pool.start(2);
    const std::string gz = dir + "/merged.vcf.gz";
    mergeVcfFiles("merge", contigs, files, gz.c_str(), nullptr, 4, &pool);
    // The pool is stopped before the skip check, so it is stopped on both paths.
    pool.stop();
    if (!testutil::haveTool("tabix") || !testutil::haveTool("bgzip"))
        GTEST_SKIP() << "tabix and bgzip are needed to check the output";
    ASSERT_TRUE(fs::exists(gz + ".tbi"));
    EXPECT_EQ(testutil::capture("bgzip -dc " + gz), whole);
    const std::string ref = dir + "/ref.vcf.gz";
    // tabix indexes the original file on its own. The queries below then compare answers from our
    // .tbi with answers from tabix's index.
    ASSERT_EQ(std::system(("bgzip -c " + original + " > " + ref + " && tabix -p vcf " + ref).c_str()), 0);
    // The regions are a whole contig, the tie position 1000, a middle window, a window past the
    // largest generated position, and the first base.
    for (const char* region : {"chr1", "chr2:1000-1000", "chr1:500000-700000", "chr3:1999000-2100000", "chr2:1-1"}) {
        int s1 = 0, s2 = 0;
        std::string a = testutil::capture("tabix " + gz + " " + region, &s1);
        std::string b = testutil::capture("tabix " + ref + " " + region, &s2);
        EXPECT_EQ(s1, 0);
        EXPECT_EQ(a, b) << region;
        // Only the whole-contig query must return lines. This stops two empty answers from passing
        // the comparison with nothing checked.
        if (std::string(region) == "chr1") {
            EXPECT_FALSE(a.empty());
        }
    }
}

TEST_F(MergeTest, EdgeCases)
{
    const std::string out = dir + "/out.vcf";
    // No inputs and no header: an empty file with its (empty) index.
    mergeVcfFiles("merge", contigs, {}, out.c_str(), nullptr, 0, nullptr);
    EXPECT_EQ(testutil::slurp(out), "");
    EXPECT_TRUE(fs::exists(out + ".idx"));
    // No inputs with a header: the header only.
    mergeVcfFiles("merge", contigs, {}, out.c_str(), &header, 0, nullptr);
    EXPECT_EQ(testutil::slurp(out), headerText);

    // A path given twice, and a line held by two inputs: written twice.
    const std::string l1 = "chr1\t5\t.\tA\tC\t1\tPASS\tDP=1\tGT\t0/1\n";
    const std::string l2 = "chr1\t5\t.\tA\tG\t1\tPASS\tDP=1\tGT\t0/1\n";
    const std::string l3 = "chr3\t9\t.\tA\tG\t1\tPASS\tDP=1\tGT\t0/1\n";
    const std::string a = write("a.vcf", headerText + l1 + l3), b = write("b.vcf", headerText + l1 + l2);
    // The path a is listed twice. So l1 comes out three times (twice from a, once from b) and l3
    // twice. The chr1:5 ties order by bytes: ALT "C" sorts before "G", so l1 comes before l2.
    mergeVcfFiles("merge", contigs, {a, b, a}, out.c_str(), nullptr, 2, nullptr);
    EXPECT_EQ(testutil::slurp(out), headerText + l1 + l1 + l1 + l2 + l3 + l3);

    // Contigs 0, 0, 2: contig indexes for chr1 and chr3 only.
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::open(out.c_str(), GenomeIndex::Param()));
    ASSERT_TRUE(idx->load(out.c_str()));
    EXPECT_NE(idx->getContigIndex("chr1"), nullptr);
    EXPECT_EQ(idx->getContigIndex("chr2"), nullptr);
    EXPECT_NE(idx->getContigIndex("chr3"), nullptr);
}

TEST_F(MergeTest, SkipSwitchWritesOnlyTheHeader)
{
    // The switch is read once per process: the case runs in a child.
    if (!std::getenv("VcfMergeSkipWrite")) {
        // The test binary runs itself again through /proc/<pid>/exe with only this test selected
        // and the variable set. Any failed expectation in the child gives a nonzero exit, which
        // fails the parent.
        const std::string cmd = "VcfMergeSkipWrite=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=MergeTest.SkipSwitchWritesOnlyTheHeader >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "the run with VcfMergeSkipWrite set failed";
        return;
    }
    const std::string in = write("in.vcf", headerText + "chr1\t5\t.\tA\tC\nchr2\t6\t.\tA\tC\n");
    const std::string out = dir + "/out.vcf";
    VCFMergeStats stats;
    mergeVcfFiles("merge", contigs, {in}, out.c_str(), nullptr, 0, nullptr, &stats);
    // Both lines could be read, yet with the switch set only the header is written and the written
    // count stays 0.
    EXPECT_EQ(testutil::slurp(out), headerText);
    EXPECT_EQ(stats.written, 0);
}

TEST_F(MergeTest, IndexEntriesFollowReferenceLengthOrEnd)
{
    if (!testutil::haveTool("tabix")) GTEST_SKIP() << "tabix is needed to query the output";
    // REF "ACG" at 100 gives the entry [99,102), 0-based. Base 102 is the last one a query hits,
    // and base 103 misses.
    const std::string acg = "chr1\t100\t.\tACG\tA\t1\tPASS\tDP=1\tGT\t0/1\n";
    // END=250 gives the entry [99,250) even though REF is one base long. So 250 hits and 251-300
    // misses.
    const std::string blk = "chr2\t100\t.\tA\t<*>\t1\tPASS\tEND=250\tGT\t0/0\n";
    const std::string in = write("in.vcf", headerText + acg + blk);
    const std::string gz = dir + "/out.vcf.gz";
    mergeVcfFiles("merge", contigs, {in}, gz.c_str(), nullptr, 0, nullptr);
    // (99, 102) and (99, 250) in 0-based half-open form.
    EXPECT_EQ(testutil::capture("tabix " + gz + " chr1:102-102"), acg);
    EXPECT_EQ(testutil::capture("tabix " + gz + " chr1:103-103"), "");
    EXPECT_EQ(testutil::capture("tabix " + gz + " chr2:250-250"), blk);
    EXPECT_EQ(testutil::capture("tabix " + gz + " chr2:251-300"), "");
}

TEST_F(MergeTest, UnsortedInputsAreRefusedAndMissingContigsCounted)
{
    const std::string good = write("good.vcf", headerText + "chr1\t5\t.\tA\tC\t1\t.\t.\n");
    // chr2:7 comes after chr2:50. The error must name the bad file and both positions, in 1-based
    // form.
    const std::string bad = write("bad.vcf", headerText + "chr2\t50\t.\tA\tC\t1\t.\t.\nchr2\t7\t.\tA\tC\t1\t.\t.\n");
    const std::string out = dir + "/out.vcf.gz";
    try {
        mergeVcfFiles("merge", contigs, {good, bad}, out.c_str(), nullptr, 2, nullptr);
        ADD_FAILURE() << "unsorted input merged";
    } catch (const RuntimeError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find(bad + " is not sorted: chr2:7 comes after chr2:50"), std::string::npos) << msg;
    }
    // A refused merge leaves neither an output file nor an index behind.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".tbi"));

    // Contigs out of the list's order count as unsorted too.
    const std::string swapped = write("swapped.vcf", "chr3\t1\t.\tA\tC\nchr1\t1\t.\tA\tC\n");
    EXPECT_THROW(mergeVcfFiles("merge", contigs, {swapped}, out.c_str(), &header, 0, nullptr), RuntimeError);

    // Lines of a contig missing from the list are skipped and counted.
    const std::string extra =
        write("extra.vcf", headerText + "chr1\t5\t.\tA\tC\nchrUn\t6\t.\tA\tC\nchrUn\t7\t.\tA\tC\n");
    VCFMergeStats stats;
    const std::string plain = dir + "/plain.vcf";
    mergeVcfFiles("merge", contigs, {extra}, plain.c_str(), nullptr, 0, nullptr, &stats);
    EXPECT_EQ(stats.written, 1);
    EXPECT_EQ(stats.skipped, 2);
    EXPECT_EQ(testutil::slurp(plain), headerText + "chr1\t5\t.\tA\tC\n");

    EXPECT_THROW(mergeVcfFiles("merge", contigs, {dir + "/none.vcf"}, plain.c_str(), nullptr, 0, nullptr),
                 RuntimeError);
}

TEST_F(MergeTest, RunBufferRangesMergeIntoOneSortedFile)
{
    // Shuffled lines spilled as runs at a 1 MiB limit, merged by range.
    std::vector<std::string> lines = sortedLines(150000, 9);
    std::vector<std::string> shuffled = lines;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    VCFMergeInputs inputs;
    for (int engine = 0; engine < 3; ++engine) {
        // Each of the three buffers gets every third shuffled line, starting at its own offset, so
        // it sees unsorted input and has to spill sorted runs.
        VCFLineRecordHelper buf("LocusCollector", dir + "/score.txt", dir, 1048576);
        for (size_t i = size_t(engine); i < shuffled.size(); i += 3) {
            const std::string& l = shuffled[i];
            // This works only because every contig name is four characters long. For "chr1", '1'
            // minus '1' gives index 0, and the position starts at offset 5, right after "chrN\t".
            const int c = l[3] - '1';
            buf.add(c, std::atoi(l.c_str() + 5), l.c_str(), int(l.size()));
        }
        buf.flush();
        // Runs from all three buffers are collected in inputs, under the same keys that buf.runs
        // uses.
        for (auto& [p, r] : buf.runs) inputs[p].insert(inputs[p].end(), r.begin(), r.end());
    }
    size_t runs = 0;
    for (auto& kv : inputs) runs += kv.second.size();
    // At least six runs means about two per buffer, so the range merge has to join several runs
    // from each buffer.
    EXPECT_GE(runs, 6u);
    const std::string out = dir + "/score.vcf";
    // The output must equal the header followed by every line in sorted order, even though the
    // lines went in shuffled.
    mergeVcfRanges("LocusCollector", contigs, inputs, out.c_str(), &header, 6, nullptr);
    std::string want = headerText;
    for (auto& l : lines) want += l;
    EXPECT_EQ(testutil::slurp(out), want);
}

} // namespace
