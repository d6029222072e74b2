// CoverageMetrics: the histogram layouts and statistics, partitions, the
// RefSeq table, the counting rules on a hand-made BAM (deletions, base
// qualities, overlapping mates, fragment clipping, reference N), the gene
// summary, and the refusals of bad options and unwritable outputs.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/coverage_accumulator.h"
#include "algo/metrics/coverage_metrics.h"
#include "algo/metrics/read_metrics_algo.h"
#include "algo/metrics/refseq_table.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

// Builds a layout from the four settings and returns its bin bounds. The check on binOfDepth holds
// the rule that every depth from 0 to high, inclusive, maps to a bin, so high 500 needs 501
// entries.
std::vector<int32_t> boundsOf(int32_t low, int32_t high, int32_t bins, int32_t scale)
{
    HistogramLayout l;
    l.low = low;
    l.high = high;
    l.binCount = bins;
    l.scale = scale;
    l.build();
    EXPECT_EQ(l.binOfDepth.size(), static_cast<size_t>(high) + 1);
    return l.bounds;
}

TEST(CoverageLayout, BinBounds)
{
    std::vector<int32_t> defaults;
    for (int i = 0; i <= 500; ++i) defaults.push_back(i);
    // With scale 1 and 499 bins over depths 1 to 500, each bin holds a single depth, so the bounds
    // run 0, 1, ..., 500.
    EXPECT_EQ(boundsOf(1, 500, 499, 1), defaults);
    // With only 20 bins at scale 1, the bounds step by one up to 9 and then widen by about a third
    // each time (13, 17, 23, ..., 269) before ending at high. That gives 21 bounds from low to
    // high, plus the 0 below low.
    EXPECT_EQ(boundsOf(1, 500, 20, 1), (std::vector<int32_t>{0,  1,  2,  3,  4,  5,  6,   7,   8,   9,   13,
                                                             17, 23, 31, 42, 57, 78, 106, 145, 197, 269, 500}));
    // Scale 0 spaces bounds evenly: (100 - 0) / 4 gives steps of 25. Low is already 0, so no extra
    // bound goes below it.
    EXPECT_EQ(boundsOf(0, 100, 4, 0), (std::vector<int32_t>{0, 25, 50, 75, 100}));
    // Steps of (20 - 10) / 2 = 5 give 10, 15, 20. A 0 is put in front because low is above 0.
    EXPECT_EQ(boundsOf(10, 20, 2, 0), (std::vector<int32_t>{0, 10, 15, 20}));
    // More bins than depths: one bin per depth, bounds never pass high.
    EXPECT_EQ(boundsOf(0, 4, 50, 0), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    // Scale 1 behaves the same way: five depths and fifty bins still give one bin per depth, with
    // the leading 0 below low 1.
    EXPECT_EQ(boundsOf(1, 5, 50, 1), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
}

// Quantiles and percentages are read from the default layout, whose high is 500, as the ">500"
// result shows.
TEST(CoverageLayout, QuartilesAndPercentages)
{
    HistogramLayout l;
    l.build();
    // Makes a histogram with all of its loci in the bin of one depth. The bins vector is sized to
    // the layout so that binOf can index it.
    auto histogram = [&](int32_t depth, int64_t loci) {
        DepthHistogram h;
        h.layout = &l;
        h.bins.assign(l.size(), 0);
        h.bins[l.binOf(depth)] = loci;
        h.loci = loci;
        return h;
    };
    const DepthHistogram d30 = histogram(30, 10), d0 = histogram(0, 10), d900 = histogram(900, 10);
    for (double p : {0.25, 0.5, 0.75}) {
        // The granular quantile reports the upper bound of the bin that holds the locus. With one
        // depth per bin, depth 30 reads as 31.
        EXPECT_EQ(coverage::granularQuantile(d30, p), "31");
        // Depth 0 reports "1" by the same rule, and so does an empty histogram, which has no loci
        // to rank.
        EXPECT_EQ(coverage::granularQuantile(d0, p), "1");
        // A depth past high lands in the last bin, which has no upper bound, so it prints as
        // ">500".
        EXPECT_EQ(coverage::granularQuantile(d900, p), ">500");
        EXPECT_EQ(coverage::granularQuantile(DepthHistogram(), p), "1");
    }
    // Percentages count loci at the threshold itself: 30 against 30 is 100%, while 30 against 31
    // is 0%.
    EXPECT_EQ(metrics::format("%.1f", coverage::percentAbove(d30, 30)), "100.0");
    EXPECT_EQ(metrics::format("%.1f", coverage::percentAbove(d30, 31)), "0.0");
    EXPECT_EQ(metrics::format("%.1f", coverage::percentAbove(d30, -5)), "100.0");
    // Depth 900 sits in the last bin, which counts as above any threshold past high, so 700 still
    // gives 100%.
    EXPECT_EQ(metrics::format("%.1f", coverage::percentAbove(d900, 700)), "100.0"); // the last bin
    // An empty histogram gives 0.0 rather than dividing by zero loci.
    EXPECT_EQ(metrics::format("%.1f", coverage::percentAbove(DepthHistogram(), 1)), "0.0");
    EXPECT_EQ(coverage::regionMedianBound(d30), 30);
    // The mean of zero depth over zero loci is defined as 0.0.
    EXPECT_EQ(coverage::mean(0, 0), 0.0);

    // Merging adds bin by bin; an empty histogram takes a copy.
    CoverageAccumulator a, b;
    // A group key is a read-group key plus a mask. Here it is one field set to 0 with mask 1, used
    // as the map key on both accumulators.
    GroupKey k;
    ReadGroupKey rk;
    rk.v[0] = 0;
    k.key = &rk;
    k.mask = 1;
    b.loci = 10;
    b.depthSum = 300;
    // The cast assigns only the DepthHistogram part of the group entry, so the entry's own
    // depthSum is set on the next line.
    static_cast<DepthHistogram&>(b.groups[1][k]) = d30;
    b.groups[1][k].depthSum = 300;
    // The first merge into the empty accumulator copies b. The second adds bin by bin, so loci
    // 10+10 = 20 and the bin for depth 30 (index 30 in the default layout) holds 20.
    a.merge(b);
    a.merge(b);
    EXPECT_EQ(a.loci, 20);
    EXPECT_EQ(a.groups[1][k].bins[30], 20);
    EXPECT_EQ(a.groups[1][k].depthSum, 600);
}

TEST(CoveragePartition, Values)
{
    // Partitions combine as bits: sample is 1 and readgroup is 2. Sample with library makes 5, so
    // library adds 4; center and platform together add 24.
    EXPECT_EQ(CoverageMetrics::parsePartition("C", "readgroup"), 2);
    EXPECT_EQ(CoverageMetrics::parsePartition("C", "sample,library"), 5);
    EXPECT_EQ(CoverageMetrics::parsePartition("C", "center,platform,sample"), 25);
    // A trailing comma is accepted as the partition before it. An empty item between two names is
    // refused below.
    EXPECT_EQ(CoverageMetrics::parsePartition("C", "sample,"), 1);
    // An empty value yields 0, which partitionName turns into the empty name.
    EXPECT_EQ(CoverageMetrics::parsePartition("C", ""), 0);
    // Names are joined with underscores in bit order.
    EXPECT_EQ(partitionName(5), "sample_library");
    EXPECT_EQ(partitionName(0), "");
    const std::pair<const char*, const char*> bad[] = {
        {"readgroup,sample", "C: unsupported partition readgroup,sample, readgroup cannot combine with the others"},
        {"Sample", "C: unknown partition Sample"},
        {"sample,,library", "C: unknown partition sample,,library"},
    };
    for (const auto& b : bad) {
        try {
            CoverageMetrics::parsePartition("C", b.first);
            ADD_FAILURE() << b.first;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string("Error: ") + b.second, e.what());
        }
    }
}

// A refGene line: bin, name, chrom, strand, txStart, txEnd, cdsStart, cdsEnd,
// exonCount, exonStarts, exonEnds, score, name2, cdsStartStat, cdsEndStat,
// exonFrames.
std::string refGene(const std::string& tx, const std::string& chrom, int txs, int txe, int cds, int cde,
                    const std::string& count, const std::string& starts, const std::string& ends,
                    const std::string& gene, const std::string& s1 = "cmpl", const std::string& s2 = "cmpl",
                    const std::string& frames = "")
{
    // Writes the 16 tab-separated refGene columns in order. Strand is always +, bin and score are
    // 0, and exonFrames defaults to "0,0,", which fits two exons.
    std::ostringstream o;
    o << "0\t" << tx << "\t" << chrom << "\t+\t" << txs << "\t" << txe << "\t" << cds << "\t" << cde << "\t" << count
      << "\t" << starts << "\t" << ends << "\t0\t" << gene << "\t" << s1 << "\t" << s2 << "\t"
      << (frames.empty() ? std::string("0,0,") : frames) << "\n";
    return o.str();
}

TEST(RefSeqTable, LoadsCodingTranscriptsAndFindsGenes)
{
    testutil::TempDir tmp;
    // Transcripts t1 and t2 share gene G1. t3 has an empty coding span (cdsStart equals cdsEnd),
    // and t4 has cdsEndStat "unk"; the lookups at 300-400 show that neither is kept. t5 keeps
    // "incmpl" and lists without trailing commas. The "#" lines are skipped.
    const std::string good = tmp.write(
        "genes.txt",
        "#bin\tname\n" + refGene("t1", "chr1", 100, 200, 110, 190, "2", "100,150,", "120,200,", "G1") +
            refGene("t2", "chr1", 100, 200, 110, 190, "2", "105,160,", "115,170,", "G1") +
            "# a comment between lines\n" +
            refGene("t3", "chr1", 300, 400, 300, 300, "1", "300,", "400,", "NONCODING", "cmpl", "cmpl", "0,") +
            refGene("t4", "chr1", 300, 400, 310, 390, "1", "300,", "400,", "UNKNOWNEND", "cmpl", "unk", "0,") +
            refGene("t5", "chr2", 0, 50, 0, 50, "1", "0", "50", "G2", "incmpl", "cmpl", "0"));
    RefSeqTable t;
    ASSERT_TRUE(loadRefSeq(t, good));
    // t1 and t2 merge into one gene, so G1 and G2 give two genes.
    ASSERT_EQ(t.geneCount(), 2u);
    EXPECT_EQ(t.gene(0).name, "G1");
    EXPECT_EQ(t.gene(0).transcripts.size(), 2u);
    EXPECT_EQ(t.gene(1).name, "G2");
    std::vector<uint32_t> g;
    // Without the per-transcript flag, a gene is reported once even when two of its transcripts
    // cover the query.
    EXPECT_TRUE(t.findGenes("chr1", 110, 112, g, false));
    EXPECT_EQ(g, (std::vector<uint32_t>{0}));
    // With the flag there is one entry per covering transcript: t1's exon [100,120) and t2's exon
    // [105,115) both hold 110-112.
    EXPECT_TRUE(t.findGenes("chr1", 110, 112, g, true)); // inside exons of both transcripts
    EXPECT_EQ(g, (std::vector<uint32_t>{0, 0}));
    // Exons are half-open: t1's exon ends at 120 and the next starts at 150, so 120-150 lies in
    // the intron. Lookups go by exons, not by transcript spans.
    EXPECT_FALSE(t.findGenes("chr1", 120, 150, g, false)); // the intron; both ends only touch exons
    EXPECT_FALSE(t.findGenes("chr1", 300, 400, g, false)); // transcripts that are not kept
    EXPECT_FALSE(t.findGenes("chrX", 0, 1000, g, false));
    // Base 49 lies inside t5's exon [0,50), so the overlap of a single locus is enough.
    EXPECT_TRUE(t.findGenes("chr2", 49, 60, g, false));
    EXPECT_EQ(g, (std::vector<uint32_t>{1}));

    // Exon loci of chr1: 100-105 t1, 105-115 t1 and t2, 115-120 t1,
    // 150-160 t1, 160-170 both, 170-200 t1.
    const auto once = t.exonSegments("chr1", false);
    // Merged across transcripts, chr1's exons form two segments: [100,120) and [150,200).
    ASSERT_EQ(once.size(), 2u);
    EXPECT_EQ(once[0].start, 100);
    EXPECT_EQ(once[0].end, 120);
    EXPECT_EQ(once[1].start, 150);
    EXPECT_EQ(once[1].end, 200);
    const auto each = t.exonSegments("chr1", true);
    // Split at every transcript's exon edge, they form the six segments listed above. Each segment
    // carries one gene index per transcript that covers it.
    ASSERT_EQ(each.size(), 6u);
    EXPECT_EQ(each[1].start, 105);
    EXPECT_EQ(each[1].end, 115);
    // [105,115) is covered by both t1 and t2, so gene 0 appears twice. [115,120) is covered only
    // by t1.
    EXPECT_EQ(each[1].genes, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(each[2].genes, (std::vector<uint32_t>{0}));

    struct Bad {
        std::string line;
        std::string message;
    };
    const Bad bad[] = {
        {"a\tb\tc\n", "expecting at least 16 columns"},
        {"\n", "expecting at least 16 columns"},
        {refGene("t", "chr1", 0, 10, 0, 10, "2", "0,", "10,", "G"), "does not match exonCount"},
        {refGene("t", "chr1", 0, 10, 0, 10, "-1", "", "", "G", "cmpl", "cmpl", ""), "does not match exonCount"},
        {refGene("t", "chr1", 0, 10, 0, 10, "1", "0,", "10,", "G", "Cmpl"), "Unknown cds stat descr at line"},
        // Numbers are whole fields: "1x" is not read as 1, nor "x" as 0.
        {refGene("t", "chr1", 0, 10, 0, 10, "1x", "0,", "10,", "G"), "Invalid number at line"},
        {refGene("t", "chr1", 0, 10, 0, 10, "1", "x,", "10,", "G"), "Invalid number at line"},
        {refGene("t", "chr1", 0, 10, 0, 10, "2", "0,,", "5,10,", "G", "cmpl", "cmpl", "0,0,"),
         "Invalid number at line"},
    };
    for (const Bad& b : bad) {
        // Each bad line follows a good one, so the failure comes from that line and not from an
        // empty file.
        const std::string path =
            tmp.write("bad.txt", refGene("ok", "chr1", 0, 10, 0, 10, "1", "0,", "10,", "G") + b.line);
        std::string err;
        // The child returns 3 when loadRefSeq returns false. Any other status, including the
        // loader ending the process itself, fails the check. The child's stderr must carry the
        // expected message.
        testutil::ChildRun run = testutil::runInChild([&]() {
            RefSeqTable bt;
            return loadRefSeq(bt, path) ? 0 : 3;
        });
        EXPECT_EQ(run.status, 3) << b.line;
        EXPECT_NE(run.err.find(b.message), std::string::npos) << run.err;
    }
    RefSeqTable none;
    // A missing file is reported as false instead of an empty table.
    EXPECT_FALSE(loadRefSeq(none, tmp.file("absent.txt")));
}

// ---------------------------------------------------------------------------
// Driver runs on a hand-made BAM.

class CoverageRun : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        // Both the reference index and the BAM are made with samtools, so the fixture skips
        // without it.
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
        // chr1: ACGT repeated, an N at 1-based 151.
        std::string chr1;
        // The 200-base reference repeats ACGT. 0-based 150 becomes N, which is 1-based 151, so
        // coverage there is counted only when N loci are included.
        for (int i = 0; i < 50; ++i) chr1 += "ACGT";
        chr1[150] = 'N';
        ref_ = chr1;
        testutil::writeFile(path("ref.fa"), ">chr1\n" + chr1 + "\n");
        ASSERT_EQ(testutil::run("samtools faidx " + path("ref.fa")), 0);
        auto seq = [&](int from, int to) {
            return chr1.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
        };
        // pb is the second mate of "pair", starting at 1-based 111. Index 9 is 1-based 120, where
        // the reference and the first mate have T.
        std::string pb = seq(110, 140);
        pb[9] = 'A'; // 1-based 120 differs from its mate (T)
        std::string ambig = seq(60, 65);
        // R at 1-based 63 is an ambiguity code, which the base counts record as N.
        ambig[2] = 'R';
        std::string nref = seq(145, 155);
        // nref covers the N at 151 with an A, which is its only coverage there.
        nref[5] = 'A';
        auto rec = [](const std::string& name, int flag, int pos, const std::string& cigar, int mpos, int isize,
                      const std::string& s, const std::string& rg, std::string q = "") {
            // Unless a read passes qualities, every base gets 'I', which is quality 40 in
            // Phred+33. The lowq read's '+' is quality 10 on its first base.
            if (q.empty()) q.assign(s.size(), 'I');
            // MAPQ is always 60. The mate reference is "=" only when a mate position is given.
            return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) + "\t60\t" + cigar + "\t" +
                   (mpos > 0 ? "=" : "*") + "\t" + std::to_string(mpos) + "\t" + std::to_string(isize) + "\t" + s +
                   "\t" + q + "\tRG:Z:" + rg + "\n";
        };
        // Read group r1 belongs to sample S1 and r2 to S2, so per-sample columns split the reads
        // by group.
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200\n"
                          "@RG\tID:r1\tSM:S1\tLB:L1\n@RG\tID:r2\tSM:S2\tLB:L2\n";
        sam += rec("s2", 0, 1, "10M", 0, 0, seq(0, 10), "r2");
        // 10M2D10M deletes 1-based 21 and 22, the loci used for the deletion checks.
        sam += rec("del", 0, 11, "10M2D10M", 0, 0, seq(10, 20) + seq(22, 32), "r1");
        sam += rec("lowq", 0, 41, "10M", 0, 0, seq(40, 50), "r1", "+IIIIIIIII");
        sam += rec("ambig", 0, 61, "5M", 0, 0, ambig, "r1");
        // Two records of one name that point at each other from different
        // read groups are no mates.
        sam += rec("twin", 99, 71, "10M", 75, 14, seq(70, 80), "r2");
        sam += rec("twin", 147, 75, "10M", 71, -14, seq(74, 84), "r1");
        sam += rec("pair", 99, 101, "30M", 111, 40, seq(100, 130), "r1");
        sam += rec("pair", 147, 111, "30M", 101, -40, pb, "r1");
        sam += rec("nref", 0, 146, "10M", 0, 0, nref, "r1");
        // The fragment is 20 bases long from 161, so it ends at 180. The first mate's bases at
        // 181-190 lie past it.
        sam += rec("frag", 99, 161, "30M", 166, 20, seq(160, 190), "r1");
        sam += rec("frag", 147, 166, "15M", 161, -20, seq(165, 180), "r1");
        testutil::writeFile(path("in.sam"), sam);
        ASSERT_EQ(testutil::run("samtools view -b -o " + path("in.bam") + " " + path("in.sam") + " && samtools index " +
                                path("in.bam")),
                  0);
    }

    // Runs CoverageMetrics with the options; the per-locus lines by locus.
    std::map<std::string, std::string> run(const std::vector<std::string>& options, const std::string& out = "cov")
    {
        // Two threads by default. The options go before the output path, which the driver takes
        // last.
        std::vector<std::string> args{
            "-t", "2", "-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "CoverageMetrics"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path(out));
        const auto r = testutil::runDriver(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> lines;
        for (const std::string& l : testutil::lines(testutil::slurp(path(out)))) {
            const size_t tab = l.find('\t');
            // Lines are keyed by their first column, the locus. Lines without a tab are dropped,
            // and so is the header key "Locus".
            if (tab != std::string::npos) lines[l.substr(0, tab)] = l.substr(tab + 1);
        }
        lines.erase("Locus");
        return lines;
    }

    std::string ref_;
};

TEST_F(CoverageRun, CountingRules)
{
    auto lines = run({});
    EXPECT_EQ(testutil::lines(testutil::slurp(path("cov")))[0],
              "Locus\tTotal_Depth\tsample_Average_Depth\tS1_Depth\tS2_Depth");
    // 200 loci minus the N at 151 leaves 199, because N loci are left out by default.
    EXPECT_EQ(lines.size(), 199u); // every locus but the N
    EXPECT_EQ(lines.count("chr1:151"), 0u);
    // Only S2's read covers locus 1. Averaged over the two samples, depth 1 becomes 0.50.
    EXPECT_EQ(lines["chr1:1"], "1\t0.50\t0\t1");   // two samples: the average halves
    EXPECT_EQ(lines["chr1:21"], "0\t0.00\t0\t0");  // deleted
    // The quality-10 base is counted by default, so the default minimum base quality is at most
    // 10.
    EXPECT_EQ(lines["chr1:41"], "1\t0.50\t1\t0");  // quality 10
    // Both mates of "pair" cover 115 and, without a count type, both count, giving 2 in S1.
    EXPECT_EQ(lines["chr1:115"], "2\t1.00\t2\t0"); // both mates
    EXPECT_EQ(lines["chr1:161"], "1\t0.50\t1\t0");
    EXPECT_EQ(lines["chr1:170"], "2\t1.00\t2\t0");
    EXPECT_EQ(lines["chr1:180"], "2\t1.00\t2\t0");
    // Coverage stops at the fragment end, 161 + 20 - 1 = 180, even though the first mate stays
    // aligned through 190.
    EXPECT_EQ(lines["chr1:181"], "0\t0.00\t0\t0"); // past the 20-base fragment
    EXPECT_EQ(lines["chr1:190"], "0\t0.00\t0\t0");

    lines = run({"--include_ref_N", "--min_base_qual", "11", "--partition", "readgroup"});
    // With N included, all 200 loci appear. A minimum of 11 drops the quality-10 base at 41 but
    // keeps the quality-40 base at 42.
    EXPECT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines["chr1:151"], "1\t0.50\t1\t0");
    EXPECT_EQ(lines["chr1:41"], "0\t0.00\t0\t0");
    EXPECT_EQ(lines["chr1:42"], "1\t0.50\t1\t0");

    lines = run({"--print_base_counts", "--include_del"});
    // With deletions included, the deleted locus gets a D count and adds to depth.
    EXPECT_EQ(lines["chr1:21"], "1\t0.50\t1\tA:0 C:0 G:0 T:0 N:0 D:1\t0\tA:0 C:0 G:0 T:0 N:0 D:0");
    EXPECT_EQ(lines["chr1:63"], "1\t0.50\t1\tA:0 C:0 G:0 T:0 N:1 D:0\t0\tA:0 C:0 G:0 T:0 N:0 D:0");
    lines = run({"--print_base_counts", "--min_base_qual", "10"});
    // Without --include_del the counts have no D field and end in a space. A minimum of 10 keeps
    // the quality-10 base, so the bound is inclusive.
    EXPECT_EQ(lines["chr1:21"], "0\t0.00\t0\tA:0 C:0 G:0 T:0 N:0 \t0\tA:0 C:0 G:0 T:0 N:0 ");
    EXPECT_EQ(lines["chr1:41"], "1\t0.50\t1\tA:1 C:0 G:0 T:0 N:0 \t0\tA:0 C:0 G:0 T:0 N:0 ");
    lines = run({"--print_base_counts", "--include_del", "--ignore_del_sites"});
    // With --ignore_del_sites, the deleted locus keeps its depth of 1 while all of its base
    // counts, D included, stay at 0.
    EXPECT_EQ(lines["chr1:22"], "1\t0.50\t1\tA:0 C:0 G:0 T:0 N:0 D:0\t0\tA:0 C:0 G:0 T:0 N:0 D:0");

    // Overlapping mates: both, once, once where the bases agree.
    const std::pair<const char*, const char*> types[] = {{"0", "2"}, {"1", "1"}, {"2", "1"}};
    for (const auto& t : types) {
        lines = run({"--count_type", t.first, "--partition", "readgroup"});
        EXPECT_EQ(lines["chr1:119"].substr(0, 1), t.second) << t.first;
        // At 120 the mates read T and A, so count type 2 counts neither there.
        EXPECT_EQ(lines["chr1:120"].substr(0, 1), std::string(t.first) == "2" ? "0" : t.second) << t.first;
        EXPECT_EQ(lines["chr1:105"].substr(0, 1), "1");
        // The twin records are in different read groups and are not mates. Each counts once in its
        // own group for every count type.
        EXPECT_EQ(lines["chr1:77"], "2\t1.00\t1\t1") << t.first;
        EXPECT_EQ(lines["chr1:135"].substr(0, 1), "1");
    }
}

TEST_F(CoverageRun, TablesAndGeneSummary)
{
    // G1's exons cover 1-based 101-110 and 121-125 of its 101-130 span, of
    // which 101-110 lie outside the intervals; G2 sits on a contig without
    // reads.
    const std::string genes = tmp_.write(
        "genes.txt", refGene("t1", "chr1", 100, 130, 100, 130, "2", "100,120,", "110,125,", "G1") +
                         refGene("t2", "chr9", 0, 100, 0, 100, "1", "0,", "100,", "G2", "cmpl", "cmpl", "0,"));
    // The BED intervals cover 1-based 1-100 and 111-200. So G1's exon loci 101-110 are absent from
    // the output, and only 121-125 add to G1.
    const std::string bed = tmp_.write("t.bed", "chr1\t0\t100\nchr1\t110\t200\n");
    std::vector<std::string> args{"-r",           path("ref.fa"),
                                  "-i",           path("in.bam"),
                                  "--interval",   bed,
                                  "--algo",       "CoverageMetrics",
                                  "--gene_list",  genes,
                                  "--cov_thresh", "1",
                                  "--cov_thresh", "2",
                                  path("cov")};
    const auto r = testutil::runDriver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<int, int64_t> depth;
    for (const std::string& l : testutil::lines(testutil::slurp(path("cov")))) {
        if (l.rfind("chr1:", 0) != 0) continue;
        // Each chr1 locus maps to its total depth, the first column after the locus.
        depth[std::stoi(l.substr(5))] = std::stoll(l.substr(l.find('\t') + 1));
    }
    int64_t g1 = 0, all = 0;
    for (const auto& kv : depth) {
        all += kv.second;
        if ((kv.first >= 101 && kv.first <= 110) || (kv.first >= 121 && kv.first <= 125)) g1 += kv.second;
    }
    const auto gene = testutil::lines(testutil::slurp(path("cov.sample_gene_summary")));
    ASSERT_EQ(gene.size(), 4u);
    EXPECT_EQ(gene[0].rfind("Gene\ttotal_coverage\taverage_coverage\tS1_total_cvg\tS1_", 0), 0u) << gene[0];
    // "UNKNOWN\t" is 8 characters, so the tab searched for from there ends the total. That total
    // is the depth outside every gene's exons, all minus g1.
    EXPECT_EQ(gene[1].substr(0, gene[1].find('\t', 8)), "UNKNOWN\t" + std::to_string(all - g1));
    EXPECT_EQ(gene[2].substr(0, gene[2].find('\t', 3)), "G1\t" + std::to_string(g1));
    // G2 has no reads. It still gets a line of zeros, with quartiles of 1 and 0.0 percentages.
    EXPECT_EQ(gene[3], "G2\t0\t0.00\t0\t0.00\t1\t1\t1\t0.0\t0.0\t0\t0.00\t1\t1\t1\t0.0\t0.0");

    // One interval_summary line per region, and the run's summary.
    const auto intervals = testutil::lines(testutil::slurp(path("cov.sample_interval_summary")));
    ASSERT_EQ(intervals.size(), 3u);
    EXPECT_EQ(intervals[1].rfind("chr1:1-100\t", 0), 0u) << intervals[1];
    EXPECT_EQ(intervals[2].rfind("chr1:111-200\t", 0), 0u) << intervals[2];
    const long loci = static_cast<long>(depth.size());
    // The intervals hold 100 + 90 = 190 loci. The N at 151 leaves 189.
    ASSERT_EQ(loci, 189); // the N at 151 is not counted
    const auto summary = testutil::lines(testutil::slurp(path("cov.sample_summary")));
    ASSERT_EQ(summary.size(), 4u);
    EXPECT_EQ(summary[0], "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_1\t"
                          "%_bases_above_2");
    // S2's reads are s2 (1-10) and its twin (71-80), 20 loci at depth 1. The mean is 20/189 =
    // 0.106, shown as 0.11, and 20/189 = 10.58% are at or above 1.
    EXPECT_EQ(summary[2].rfind("S2\t20\t0.11\t1\t1\t1\t10.6\t0.0", 0), 0u) << summary[2];
    EXPECT_EQ(summary[3], metrics::format("Total\t%ld\t%.2f\tN/A\tN/A\tN/A", static_cast<long>(all),
                                          static_cast<double>(all) / 189 + 1e-12));
    const auto stats = testutil::lines(testutil::slurp(path("cov.sample_statistics")));
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats[0].rfind("Source_of_reads\tfrom_0_to_1)\tfrom_1_to_2)\tfr", 0), 0u) << stats[0];
    const std::string last = "\tfrom_499_to_500)\tfrom_500_to_inf";
    EXPECT_EQ(stats[0].substr(stats[0].size() - last.size()), last);
    // S2 has 189 - 20 = 169 loci at depth 0, 20 at depth 1, and none higher.
    EXPECT_EQ(stats[2].rfind("sample_S2\t169\t20\t0\t0\t", 0), 0u) << stats[2];
    const auto props = testutil::lines(testutil::slurp(path("cov.sample_cumulative_coverage_proportions")));
    ASSERT_EQ(props.size(), 3u);
    // Proportions are cumulative: all loci have depth of at least 0, 20/189 = 0.11 have at least
    // 1, and none have at least 2.
    EXPECT_EQ(props[2].rfind("S2\t1.00\t0.11\t0.00\t", 0), 0u) << props[2];
    const auto counts = testutil::lines(testutil::slurp(path("cov.sample_cumulative_coverage_counts")));
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[1].rfind("NSamples_1\t189\t", 0), 0u) << counts[1];
    // Both samples reach depth 1 only where the twins overlap, 75-80, which is 6 loci. All 189
    // loci pass depth 0.
    EXPECT_EQ(counts[2].rfind("NSamples_2\t189\t6\t0\t", 0), 0u) << counts[2];
    const auto istats = testutil::lines(testutil::slurp(path("cov.sample_interval_statistics")));
    ASSERT_EQ(istats.size(), 3u);
    EXPECT_EQ(istats[0].rfind("\tdepth>=0\tdepth>=1\td", 0), 0u) << istats[0];
    // Both intervals have at least one sample at depth of at least 0.
    EXPECT_EQ(istats[1].rfind("At_least_1_samples\t2\t", 0), 0u) << istats[1];
}

TEST_F(CoverageRun, RefusalsAndWriteErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--histogram_high", "abc"}, "CoverageMetrics: invalid histogram_high value abc"},
        {{"--histogram_low", "20", "--histogram_high", "10"}, "must be above histogram_low"},
        {{"--histogram_bin_count", "0"}, "CoverageMetrics: invalid histogram_bin_count value 0"},
        {{"--histogram_low", "-1"}, "CoverageMetrics: invalid histogram_low value -1"},
        {{"--histogram_scale", "Log"}, "CoverageMetrics: unknown histogram_scale Log"},
        {{"--min_map_qual", "20x"}, "CoverageMetrics: invalid min_map_qual value 20x"},
        {{"--cov_thresh", ""}, "CoverageMetrics: invalid cov_thresh value"},
        {{"--count_type", "3"}, "CoverageMetrics: invalid count_type value 3"},
        {{"--partition", "Sample"}, "CoverageMetrics: unknown partition Sample"},
        {{"--gene_list", "/nonexistent/genes.txt"}, "CoverageMetrics: failed to load /nonexistent/genes.txt"},
        {{"--read_flag_mask", "drop=BOGUS"}, "Invalid value"},
        {{"--bogus"}, "CoverageMetrics: unknown option"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "CoverageMetrics"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(path("cov"));
        const auto r = testutil::runDriver(args);
        // Each bad option ends the run with status 1 and a message naming the option. Numbers must
        // be whole fields, so "20x" and the empty threshold are refused.
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    const auto noOut = testutil::runDriver({"-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "CoverageMetrics"});
    EXPECT_EQ(noOut.status, 1);
    EXPECT_NE(noOut.err.find("CoverageMetrics: missing output file"), std::string::npos);
    // The output path is the input BAM, which is refused with status 1.
    const auto over =
        testutil::runDriver({"-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "CoverageMetrics", path("in.bam")});
    EXPECT_EQ(over.status, 1) << over.err;

    // A full disk at the header, and a file-size limit while the pieces are
    // appended: the run fails once started, as every write to a full device
    // does (ExitStatus.FailuresDuringTheRun).
    const auto full =
        testutil::runDriver({"-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "CoverageMetrics", "/dev/full"});
    // Writing to /dev/full fails at the header. After the run has started, a failed write exits
    // with 255 instead of 1.
    EXPECT_EQ(full.status, 255);
    EXPECT_NE(full.err.find("Failed to write to file /dev/full"), std::string::npos) << full.err;
    int status = 0;
    // ulimit -f 1 caps file size. Ignoring SIGXFSZ makes an oversized write fail with EFBIG ("File
    // too large") instead of killing the process.
    const std::string err =
        testutil::capture("trap '' XFSZ; ulimit -f 1; " + std::string(RAVELITH_DRIVER) + " -r " + path("ref.fa") +
                              " -i " + path("in.bam") + " --algo CoverageMetrics " + path("small") + " 2>&1",
                          &status);
    EXPECT_EQ(status, 255) << err;
    // The first file to pass the limit is a piece file.
    EXPECT_NE(err.find("File too large"), std::string::npos) << err;

    // The empty partition value: one group of all read groups; the files
    // named with an empty partition name.
    run({"--partition", "", "--omit_base_output"});
    // The empty partition makes one group of all read groups. With base output omitted the main
    // file is empty, and the others are named with an empty partition, as in "._summary".
    EXPECT_EQ(testutil::slurp(path("cov")), "");
    const auto summary = testutil::lines(testutil::slurp(path("cov._summary")));
    // The summary holds a header, a single group row beginning with S1, and one more line.
    ASSERT_EQ(summary.size(), 3u);
    EXPECT_EQ(summary[1].rfind("S1\t", 0), 0u) << summary[1];
}

TEST_F(CoverageRun, SameFilesAtAnyThreadCountAndPieceSize)
{
    // Both runs use several partitions and base counts, so every per-group file is compared.
    const std::vector<std::string> opts{"--partition", "sample", "--partition", "readgroup", "--print_base_counts"};
    std::vector<std::string> files;
    // One thread with large pieces against four threads with 30/7 pieces. The merged output must
    // not depend on how loci were split.
    for (const char* t : {"1", "4"}) {
        std::vector<std::string> args{"-t",
                                      t,
                                      "--traverse_param",
                                      t[0] == '1' ? "1000000/1000" : "30/7",
                                      "-r",
                                      path("ref.fa"),
                                      "-i",
                                      path("in.bam"),
                                      "--algo",
                                      "CoverageMetrics"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(path(std::string("c") + t));
        const auto r = testutil::runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    for (const char* suffix : {"", ".sample_summary", ".readgroup_statistics", ".sample_cumulative_coverage_counts",
                               ".readgroup_cumulative_coverage_proportions"})
        EXPECT_EQ(testutil::slurp(path(std::string("c1") + suffix)), testutil::slurp(path(std::string("c4") + suffix)))
            << suffix;
}

} // namespace
