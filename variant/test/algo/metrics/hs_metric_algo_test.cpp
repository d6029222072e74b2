// HsMetricAlgo: the interval search, mate overlaps, the counting of one read,
// merging, the summary (coverage evenness, library size, penalties), and the
// command line run by the driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cigar_test_util.h"
#include "algo/metrics/hs_metric_algo.h"
#include "base/error.h"
#include "readdata/read.h"
#include "readdata/read_header.h"
#include "support/test_util.h"

namespace {

// Describes one test read: by default 50 aligned bases at position 0, flag 0, mapping quality 60,
// mate position -1 and quality 30 on every base.
struct ReadDesc {
    int pos = 0;
    const char* cigar = "50M";
    uint16_t flag = 0;
    uint8_t mapq = 60;
    int mpos = -1;
    uint8_t qual = 30;
};

// A read of contig 0 of a one-contig header ("chr1").
class Reads {
public:
    // The header has one contig, chr1 of length 100000, and rg.header points at this object's own
    // header, so every read built with &rg refers to it.
    Reads() : header(std::vector<BAMHandle*>{}, nullptr, 0)
    {
        header.contigs.push_back(Contig{"chr1", 0, 100000});
        rg.header = &header;
    }
    // Builds a read of all 'A' bases from a description; any failure of bam1_build aborts the
    // test. The returned pointer stays valid while reads holds it, that is until the Reads object
    // dies or reads is cleared.
    const BAMRead* make(const ReadDesc& s)
    {
        auto c = parseCigar(s.cigar);
        int len = 0;
        // Only query-consuming operations count toward the read length: "5S45M" gives 50, and
        // "10M5D40M" also gives 50 because the D adds nothing. The low four bits of each word
        // select the operation and the rest hold its length.
        for (uint32_t w : c)
            if (std::strchr("MIS=X", kCigarOps[w & 0xf])) len += int(w >> 4);
        std::string bases(static_cast<size_t>(len), 'A');
        std::vector<uint8_t> q(static_cast<size_t>(len), s.qual);
        bam1_t* b = bam1_init();
        if (bam1_build(b, "r", 1, s.flag, 0, s.pos, s.pos + 1, s.mapq, int(c.size()), c.data(), 0, s.mpos, 0, len,
                       bases.c_str(), q.data(), 0, nullptr) != 0)
            std::abort();
        reads.emplace_back(new BAMRead(b, &rg));
        bam1_destroy(b);
        return reads.back().get();
    }
    ReadHeader header;
    ReadGroup rg;
    std::vector<std::unique_ptr<BAMRead>> reads;
};

// A chr1 interval [s, e); its other two fields are 0 and an empty string.
NamedInterval rec(uint32_t s, uint32_t e) { return NamedInterval{"chr1", s, e, 0, std::string()}; }

// Wraps the lists as single-contig tables and derives each territory as the sum of end - start. It
// gives every target a GC of 0.5, so all targets fall into one GC bin; the genome size equals the
// chr1 length.
std::unique_ptr<HsMetricBuilder> builder(std::vector<NamedInterval> targets, std::vector<NamedInterval> baits,
                                         HsMetricOptions o = HsMetricOptions())
{
    TargetTable t, b;
    t["chr1"] = std::move(targets);
    b["chr1"] = std::move(baits);
    BaitSetInfo info;
    info.name = "set";
    info.genomeSize = 100000;
    info.targetTerritory = 0;
    for (const auto& r : t["chr1"]) info.targetTerritory += r.end - r.start;
    for (const auto& r : b["chr1"]) info.baitTerritory += r.end - r.start;
    info.targetGc["chr1"].assign(t["chr1"].size(), 0.5);
    return std::make_unique<HsMetricBuilder>(o, info, std::move(t), std::move(b), 1, 1);
}

// Near-bait search with a margin: with margin 250, a read starting 249 past a bait's end at 1100
// (1349) still hits, while one starting 250 past (1350) does not. Intervals are half-open, so
// 1100-1200 only abuts 1000-1100.
TEST(HsMetricCounting, IntervalSearchAndNearDistance)
{
    const std::vector<NamedInterval> baits{rec(1000, 1100), rec(5000, 5100)};
    std::vector<const NamedInterval*> out;
    struct Case {
        uint32_t s, e;
        int32_t margin;
        size_t hits;
    };
    const Case cases[] = {
        {1349, 1449, 250, 1},                                         // starts 249 after the bait's end: near
        {1350, 1450, 250, 0},                                         // 250 after: off
        {651, 751, 250, 1},                                           // ends 249 before the bait
        {650, 750, 250, 0},   {1050, 1060, 0, 1}, {1100, 1200, 0, 0}, // abutting is no overlap
        {900, 5200, 0, 2},
    };
    // out is reused without being cleared, and the expected counts drop from 1 to 0 between cases,
    // so collectOverlaps must replace out's contents on each call.
    for (const Case& c : cases) {
        int32_t cursor = 0;
        TargetMetric::collectOverlaps(c.s, c.e, baits, cursor, c.margin, out);
        EXPECT_EQ(out.size(), c.hits) << c.s << "-" << c.e;
    }
    // The cursor moves past records that end before the read.
    int32_t cursor = 0;
    // Bait 0 ends at 1100, before 5050, so the cursor moves to 1; the hit is the address of the
    // element inside baits itself.
    TargetMetric::collectOverlaps(5050, 5060, baits, cursor, 0, out);
    EXPECT_EQ(cursor, 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], &baits[1]);
}

// The overlap is the read's reference span from the mate's start to the read's end: a read at 100
// with 50M and its mate at 130 gives 150 - 130 = 20. For 10M5D40M the span ends at 155, and 155 -
// 105 = 50.
TEST(HsMetricCounting, MateOverlap)
{
    Reads r;
    struct Case {
        ReadDesc desc;
        int64_t overlap;
    };
    const Case cases[] = {
        {{100, "50M", 0x1 | 0x40, 60, 130}, 20},
        {{100, "10M5D40M", 0x1 | 0x40, 60, 105}, 50}, // a deletion after the mate's start counts whole
        {{130, "50M", 0x1 | 0x80, 60, 100}, 0},       // starts after its mate
        {{100, "50M", 0x1 | 0x40, 60, 100}, 0},       // same start, first of pair
        {{100, "50M", 0x1 | 0x80, 60, 100}, 50},      // same start, second of pair
        {{100, "50M", 0x1 | 0x8 | 0x40, 60, 130}, 0}, // mate unmapped
        {{100, "50M", 0, 60, 130}, 0},                // not paired
    };
    // Each case builds a fresh read, which stays owned by r.
    for (const Case& c : cases) EXPECT_EQ(TargetMetric::countMateOverlap(r.make(c.desc)), c.overlap) << c.desc.cigar;
}

// The target is 1000-1100 inside the bait 950-1150; the counts below build on one another, so the
// order of feeds matters.
TEST(HsMetricCounting, OneReadAtATime)
{
    Reads r;
    auto b = builder({rec(1000, 1100)}, {rec(950, 1150)});
    std::unique_ptr<HsMetric> m(static_cast<HsMetric*>(b->create()));
    const std::string none;
    auto feed = [&](const ReadDesc& s) { m->handleRead(r.make(s), none, 0); };

    feed({1000, "50M", 0x100}); // secondary: nothing
    EXPECT_EQ(m->TOTAL_READS, 0);
    // The QC-failed read is counted in TOTAL_READS but not PF_READS; the unmapped one is PF, which
    // supplies pfBases 50 with no aligned bases.
    feed({1000, "50M", 0x200}); // QC-failed: a read, nothing else
    feed({1000, "50M", 0x4});   // unmapped
    EXPECT_EQ(m->TOTAL_READS, 2);
    EXPECT_EQ(m->PF_READS, 1);
    EXPECT_EQ(m->pfBases, 50);
    EXPECT_EQ(m->PF_BASES_ALIGNED, 0);

    // The soft clip leaves 1000-1045 aligned, so 45 bases land on both the target and the bait.
    feed({1000, "5S45M"}); // on target, soft clip not aligned
    EXPECT_EQ(m->PF_BASES_ALIGNED, 45);
    EXPECT_EQ(m->ON_BAIT_BASES, 45);
    EXPECT_EQ(m->ON_TARGET_BASES, 45);
    EXPECT_EQ(m->PF_UQ_READS_ALIGNED, 1);

    // Covers 1080-1130: 20 bases fall before the target ends at 1100 (45 + 20 = 65), and all 50
    // fall before the bait ends at 1150 (45 + 50 = 95).
    feed({1080, "50M", 0x800}); // supplementary: bases count, not the read
    EXPECT_EQ(m->TOTAL_READS, 3);
    EXPECT_EQ(m->PF_UQ_READS_ALIGNED, 1);
    EXPECT_EQ(m->ON_TARGET_BASES, 65);
    EXPECT_EQ(m->ON_BAIT_BASES, 95);

    // The PCT_EXC_ fields hold base counts here, before finalize. The duplicate at 1100-1150 lies
    // in the bait but past the target, and it leaves PF_UQ_BASES_ALIGNED at 45 + 50 = 95.
    feed({1100, "50M", 0x400}); // duplicate: bait classes and dupe exclusion only
    EXPECT_EQ(m->PCT_EXC_DUPE, 50);
    EXPECT_EQ(m->ON_BAIT_BASES, 145);
    EXPECT_EQ(m->PF_UQ_BASES_ALIGNED, 95);
    EXPECT_EQ(m->ON_TARGET_BASES, 65);

    feed({1000, "50M", 0, 10}); // low mapping quality
    EXPECT_EQ(m->PCT_EXC_MAPQ, 50);

    // Covers 1090-1110, half on the target and half past it. Its 20 bases count only as low
    // quality, so the off-target count stays at the supplementary's 1100-1130.
    feed({1090, "20M", 0, 60, -1, 10}); // quality 10: excluded once, for quality
    EXPECT_EQ(m->PCT_EXC_BASEQ, 20);
    EXPECT_EQ(m->PCT_EXC_OFF_TARGET, 30); // the supplementary's bases past the target, nothing new
    // 1200 is 50 past the bait's end at 1150, within the near margin. Together with the read at
    // 1300 (150 past) this gives NEAR_BAIT_BASES 20.
    feed({1200, "10M", 0, 60, -1, 2});    // quality 2 off target: quality
    EXPECT_EQ(m->PCT_EXC_BASEQ, 30);
    feed({1300, "10M", 0, 60, -1, 3}); // quality 3 off target, near the bait
    EXPECT_EQ(m->PCT_EXC_BASEQ, 40);
    EXPECT_EQ(m->NEAR_BAIT_BASES, 10 + 10);

    // Reads reach an instance in start order, as the engine gives them: a
    // new instance for the mates.
    m.reset(static_cast<HsMetric*>(b->create()));

    // Mates: the earlier read is clipped by the overlap; of two starting
    // together the second of the pair is clipped whole.
    const int64_t before = m->ON_TARGET_BASES;
    // The first of the pair covers 1000-1040 and its mate starts at 1030, so 10 bases are clipped
    // as overlap and 30 are counted.
    feed({1000, "40M", 0x1 | 0x40 | 0x20, 60, 1030});
    EXPECT_EQ(m->ON_TARGET_BASES - before, 30);
    EXPECT_EQ(m->PCT_EXC_OVERLAP, 10);
    EXPECT_EQ(m->onTargetPairedBases, 30);
    EXPECT_EQ(m->selectedPairs, 1);
    // The later mate is counted whole: 30 + 40 = 70 on target.
    feed({1030, "40M", 0x1 | 0x80 | 0x10, 60, 1000});
    EXPECT_EQ(m->ON_TARGET_BASES - before, 70);
    // Both reads start at 1050: the first of the pair adds 20 and the second is clipped whole, so
    // the overlap total is 10 + 20 = 30. Pairs are counted once each, on the first-of-pair reads.
    feed({1050, "20M", 0x1 | 0x40, 60, 1050});
    feed({1050, "20M", 0x1 | 0x80, 60, 1050});
    EXPECT_EQ(m->ON_TARGET_BASES - before, 90);
    EXPECT_EQ(m->PCT_EXC_OVERLAP, 30);
    EXPECT_EQ(m->selectedPairs, 2);
    EXPECT_EQ(m->selectedUniquePairs, 2);
    // 3000 is far more than 250 past the bait, so the read is off bait, not near it.
    feed({3000, "30M"}); // far from the baits
    EXPECT_EQ(m->OFF_BAIT_BASES, 30);
    EXPECT_EQ(m->PCT_EXC_OFF_TARGET, 30);
}

// 33000 reads of depth 1 take a position beyond what a 16-bit signed counter holds, which checks
// that depths keep counting past that point.
TEST(HsMetricCounting, DepthsDoNotSaturateAndQualitiesAboveTheCapStayInside)
{
    Reads r;
    HsMetricOptions o;
    o.coverage_cap = 10;
    auto b = builder({rec(100, 110)}, {rec(100, 110)}, o);
    std::unique_ptr<HsMetric> a(static_cast<HsMetric*>(b->create())), c(static_cast<HsMetric*>(b->create()));
    for (int i = 0; i < 33000; ++i) a->handleRead(r.make({100, "10M", 0, 60, -1, 40}), std::string(), 0);
    // Drops the 33000 reads; a's counts stay.
    r.reads.clear();
    // Depths are keyed by the address of the builder's own target record, so this pointer must
    // come from b->targets.
    const NamedInterval* t = &b->targets.at("chr1")[0];
    EXPECT_EQ(a->hqDepth.at(t)[0], 33000);
    // c starts at 30000 on all 10 positions; merging adds a's 33000 for a total of 63000.
    c->hqDepth[t].assign(10, 30000);
    c->merge(*a);
    EXPECT_EQ(c->hqDepth.at(t)[9], 63000);
    // 33000 reads of 10 bases at quality 40 give 330000.
    EXPECT_EQ(c->baseQualityHistogram[40], 330000);
    c->finalize();
    std::vector<std::vector<std::string>> tables;
    c->getTextOutputs(tables);
    // Rows run from depth 0 to the cap of 10; the 10 positions at 63000 fall into the cap's row.
    ASSERT_EQ(tables[1].size(), 11u);
    EXPECT_EQ(tables[1][10], "10\t10\t0");
    // The mean uses the true depths, not the capped ones.
    EXPECT_EQ(c->MEAN_TARGET_COVERAGE, 63000);

    // Instances with different target lengths cannot merge.
    std::unique_ptr<HsMetric> d(static_cast<HsMetric*>(b->create()));
    // A depth vector of 3 against c's 10 makes the merge throw.
    d->hqDepth[t].assign(3, 1);
    EXPECT_THROW(c->merge(*d), RuntimeError);
}

TEST(HsMetricSummary, CoverageEvennessLibrarySizeAndPenalties)
{
    // Two 10-base targets under one 30-base bait give a target territory of 20 and a bait design
    // efficiency of 20 / 30.
    auto b = builder({rec(0, 10), rec(20, 30)}, {rec(0, 30)});
    std::unique_ptr<HsMetric> m(static_cast<HsMetric*>(b->create()));
    const auto& targets = b->targets.at("chr1");
    m->hqDepth[&targets[0]] = {0, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    m->TOTAL_READS = 10;
    m->finalize();
    // The second target has no coverage: its ten bases at depth 0 with the
    // first target's one reach the threshold floor(0.2 * 20) = 4, so there
    // is no 20th percentile to divide by.
    EXPECT_DOUBLE_EQ(m->MEAN_TARGET_COVERAGE, 45.0 / 20);
    EXPECT_EQ(m->FOLD_80_BASE_PENALTY, 0);
    EXPECT_DOUBLE_EQ(m->ZERO_CVG_TARGETS_PCT, 0.5);
    // Only the first target's 9 bases at depth 5 are covered, out of 20.
    EXPECT_DOUBLE_EQ(m->PCT_TARGET_BASES[0], 9.0 / 20);
    // Depth 0 holds the 1 uncovered base of the first target plus the 10 of the second.
    EXPECT_EQ(m->coverageHistogram[0], 11);
    EXPECT_EQ(m->coverageHistogram[5], 9);
    EXPECT_DOUBLE_EQ(m->BAIT_DESIGN_EFFICIENCY, 20.0 / 30);
    // No pairs were selected, so there are no duplicates to estimate from.
    EXPECT_EQ(m->HS_LIBRARY_SIZE, 0); // no duplicates
    EXPECT_EQ(m->HS_PENALTY[0], 0);
    // Both targets in GC bin 50: no dropout.
    EXPECT_EQ(m->AT_DROPOUT, 0);

    // Positions of depth 0, 5, 5, ... 5: threshold floor(0.2 * 10) = 2 is
    // reached at depth 5.
    auto one = builder({rec(0, 10)}, {rec(0, 10)});
    // The mean is 45 / 10 = 4.5, and the sorted depths reach 2 bases at depth 5, so the penalty is
    // 4.5 / 5.
    std::unique_ptr<HsMetric> e(static_cast<HsMetric*>(one->create()));
    e->hqDepth[&one->targets.at("chr1")[0]] = {0, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    e->TOTAL_READS = 1;
    e->finalize();
    EXPECT_DOUBLE_EQ(e->FOLD_80_BASE_PENALTY, 4.5 / 5);

    // Uncovered targets take part in the percentile: with two bases of a
    // zero-coverage target the 20th percentile of 1, 1, 3, 3, 7 x 16 drops
    // from 3 to 1.
    auto two = builder({rec(0, 20), rec(30, 32)}, {rec(0, 32)});
    // With the 2 zero bases the sorted depths are 0, 0, 1, 1, 3, ...; the threshold floor(0.2 *
    // 22) = 4 is reached at depth 1, so the penalty equals the mean 120 / 22 (1 + 1 + 3 + 3 + 16 *
    // 7 = 120).
    std::unique_ptr<HsMetric> z(static_cast<HsMetric*>(two->create()));
    std::vector<int32_t> depths{1, 1, 3, 3};
    depths.resize(20, 7);
    z->hqDepth[&two->targets.at("chr1")[0]] = depths;
    z->TOTAL_READS = 1;
    z->finalize();
    EXPECT_DOUBLE_EQ(z->MEAN_TARGET_COVERAGE, 120.0 / 22);
    EXPECT_DOUBLE_EQ(z->FOLD_80_BASE_PENALTY, 120.0 / 22);

    // The library size solves u / L = 1 - exp(-n / L).
    const int64_t L = HsMetric::estimateLibrarySize(10000, 9000);
    EXPECT_NEAR(9000.0 / L, 1 - std::exp(-10000.0 / L), 1e-4);
    // With every read unique there is no library size to estimate, which gives 0.
    EXPECT_EQ(HsMetric::estimateLibrarySize(100, 100), 0);
    EXPECT_EQ(HsMetric::estimateLibrarySize(100, 0), -1); // a warning, not a failure

    // Duplicates but no on-target base from a pair with its mate mapped.
    m->selectedPairs = 10000;
    m->selectedUniquePairs = 9000;
    // Both with a library size and with -1, the result is -1 while onTargetPairedBases is 0.
    EXPECT_EQ(m->hsPenaltyAt(L, 20), -1);
    EXPECT_EQ(m->hsPenaltyAt(-1, 20), -1);
    m->FOLD_80_BASE_PENALTY = 1.2;
    m->onTargetPairedBases = 200;
    m->ON_TARGET_BASES = 400;
    m->PF_UQ_BASES_ALIGNED = 800;
    const double p = m->hsPenaltyAt(L, 20);
    EXPECT_GT(p, 0);
    // The penalty for 10X is smaller than the one for 20X.
    EXPECT_LT(m->hsPenaltyAt(L, 10), p);

    std::vector<std::string> titles;
    m->getTitles(titles);
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0].rfind("BAIT_SET\tGENOME_SIZE\t", 0), 0u);
    // The title line ends in a tab; the last 22 characters are the two dropout titles and their
    // tabs.
    EXPECT_EQ(titles[0].substr(titles[0].size() - 22), "AT_DROPOUT\tGC_DROPOUT\t");
    std::vector<std::vector<std::string>> tables;
    m->getTextOutputs(tables);
    const std::string& row = tables[0][0];
    EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 50);
    // The row starts with the set name, the genome size, the bait territory 30, the target
    // territory 20 and the efficiency 20 / 30 printed to six significant digits.
    EXPECT_EQ(row.rfind("set\t100000\t30\t20\t0.666667\t10\t", 0), 0u) << row;
}

// The name is the path cut at its last '.', then taken from after its last '/':
// "/data/run.old/baits" becomes "/data/run" and then "run".
TEST(HsMetricSummary, BaitSetName)
{
    EXPECT_EQ(HsMetricAlgo::baitSetName("/data/run.old/baits"), "run");
    EXPECT_EQ(HsMetricAlgo::baitSetName("exome.bed"), "exome");
    EXPECT_EQ(HsMetricAlgo::baitSetName("dir/exome.hg.bed"), "exome.hg");
    EXPECT_EQ(HsMetricAlgo::baitSetName("plain"), "plain");
}

// ---------------------------------------------------------------------------
// Driver runs

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

// Column of the metrics row by title.
std::string column(const std::string& path, const std::string& name)
{
    // Fewer than 3 lines means there is no metrics row, which gives "".
    auto lines = testutil::lines(testutil::slurp(path));
    if (lines.size() < 3) return "";
    size_t at = 0;
    // lines[1] holds the titles and lines[2] the values. A tab is added to each so the last field
    // also ends in one, and the two are walked field by field in step.
    std::string title = lines[1] + "\t", row = lines[2] + "\t";
    for (;;) {
        size_t t = title.find('\t'), r = row.find('\t');
        if (t == std::string::npos || r == std::string::npos) return "";
        if (title.substr(0, t) == name) return row.substr(0, r);
        title.erase(0, t + 1);
        row.erase(0, r + 1);
        ++at;
    }
}

// Runs the driver on the example reference and BAM against a target file written fresh in each
// temporary directory.
class HsMetricRun : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        ref = kExample + "ref.fa";
        bam = kExample + "reads.bam";
        targets = path("panel.targets.bed");
        // Two overlapping chrA targets merge into 1000-1400, the empty 5000-5000 is dropped, and
        // chrB adds 600: 400 + 600 = 1000 bases of territory.
        testutil::writeFile(targets, "chrA\t1000\t1300\nchrA\t1250\t1400\nchrA\t5000\t5000\nchrB\t2000\t2600\n");
    }
    std::string ref, bam, targets;
};

TEST_F(HsMetricRun, OneListServesAsBoth)
{
    const std::string out = path("hs.txt");
    // The mixed-case "TrUe" checks that the flag's value is matched without regard to case.
    auto r = testutil::runDriver({"-t", "2", "-r", ref, "-i", bam, "--algo", "HsMetricAlgo", "--targets_list", targets,
                                  "--clip_overlapping_reads", "TrUe", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The bait set name is the file name cut at its last dot.
    EXPECT_EQ(column(out, "BAIT_SET"), "panel.targets");
    EXPECT_EQ(column(out, "TARGET_TERRITORY"), "1000"); // merged, the empty one dropped
    EXPECT_EQ(column(out, "BAIT_TERRITORY"), "1000");
    EXPECT_EQ(column(out, "BAIT_DESIGN_EFFICIENCY"), "1");
    const std::string total = column(out, "TOTAL_READS");
    ASSERT_FALSE(total.empty()) << "no TOTAL_READS column:\n" << testutil::slurp(out);
    EXPECT_GT(std::stol(total), 0);
    auto lines = testutil::lines(testutil::slurp(out));
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[4], "coverage\tcount\tbaseq_count");
    EXPECT_EQ(lines.size(), 3u + 2 + 201 + 1); // cap 200: rows 0 to 200

    // The same counts at another thread count and piece size.
    const std::string out2 = path("hs2.txt");
    // Only a baits list this time, with other threads and pieces; the outputs are compared from
    // the first newline on, so the first line is left out.
    r = testutil::runDriver({"-t", "3", "--traverse_param", "700/100", "-r", ref, "-i", bam, "--algo", "HsMetricAlgo",
                             "--baits_list", targets, out2});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string a = testutil::slurp(out), b = testutil::slurp(out2);
    EXPECT_EQ(a.substr(a.find('\n')), b.substr(b.find('\n')));
}

TEST_F(HsMetricRun, CommandLineRefusals)
{
    const std::string out = path("hs.txt");
    testutil::writeFile(path("t.vcf"), "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                       "chrA\t100\t.\tA\tC\t.\t.\t.\n");
    testutil::writeFile(path("other.bed"), "chrZ\t10\t20\n");
    testutil::writeFile(path("bad.bed"), "chr1\t10\t20\nchr1\tx\t20\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Every case shares the reference, the BAM and the algo; with appends the rest, so each case
    // varies one thing.
    const std::vector<std::string> base{"-r", ref, "-i", bam, "--algo", "HsMetricAlgo"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = base;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const Case cases[] = {
        {with({out}), 1, "HsMetricAlgo: missing options --targets_list and --baits_list"},
        {with({"--targets_list", targets, "--bogus", out}), 1, "HsMetricAlgo: invalid option ?"},
        {with({"--targets_list", targets, "--clip_overlapping_reads", "yes", out}), 1,
         "HsMetricAlgo: clip_overlapping_reads possible values: {true, false} "},
        {with({"--targets_list", targets, "--coverage_cap", "0", out}), 1,
         "HsMetricAlgo: invalid coverage_cap value 0"},
        {with({"--targets_list", targets, "--coverage_cap", "32768", out}), 1, "invalid coverage_cap value 32768"},
        {with({"--targets_list", targets, "--min_map_qual", "x", out}), 1, "invalid min_map_qual value x"},
        {with({"--targets_list", targets}), 1, "HsMetricAlgo: missing output file"},
        {with({"--targets_list", targets, out, out}), 1, "HsMetricAlgo: extra argument after output"},
        {with({"--targets_list", path("none.bed"), out}), 1,
         "Error: HsMetricAlgo: cannot open interval list file " + path("none.bed") + ": No such file or directory\n"},
        // The file's first fault on the algo's one line.
        {with({"--targets_list", path("bad.bed"), out}), 1,
         "Error: HsMetricAlgo: cannot open interval list file " + path("bad.bed") +
             ": Invalid chromStart value x at line 2\n"},
        {with({"--targets_list", path("t.vcf"), out}), 1, "HsMetricAlgo: invalid interval list file "},
        {with({"--targets_list", targets, "--baits_list", path("other.bed"), out}), 1,
         "HsMetricAlgo: the contigs in baits list don't match the reference"},
        {{"-i", bam, "--algo", "HsMetricAlgo", "--targets_list", targets, out},
         1,
         "Error: HsMetricAlgo: Missing reference"},
        {{"-r", ref, "--algo", "HsMetricAlgo", "--targets_list", targets, out},
         1,
         "Error: HsMetricAlgo: Missing bam input"},
    };
    // Each message need only appear somewhere in stderr, so a prefix such as "invalid coverage_cap
    // value 32768" is enough.
    for (const Case& c : cases) {
        auto r = testutil::runDriver(c.args);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    // Help exits with 0 and prints its usage on stderr.
    auto help = testutil::runDriver({"-h", "--algo", "HsMetricAlgo"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("--targets_list targets --baits_list baits"), std::string::npos) << help.err;
}

TEST_F(HsMetricRun, NoReadsGivesZerosAndDebugDumpListsTargets)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    // samtools view -H keeps only the header, giving an indexed BAM with no reads.
    ASSERT_EQ(testutil::run("samtools view -H -b -o " + path("empty.bam") + " " + bam + " && samtools index " +
                            path("empty.bam")),
              0);
    const std::string out = path("hs.txt");
    auto r = testutil::runDriver(
        {"-r", ref, "-i", path("empty.bam"), "--algo", "HsMetricAlgo", "--targets_list", targets, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(column(out, "TOTAL_READS"), "0");
    EXPECT_EQ(column(out, "HS_LIBRARY_SIZE"), "0");
    EXPECT_EQ(column(out, "HS_PENALTY_10X"), "0");
    // The efficiency comes from the territories alone, so it is still 1 with no reads.
    EXPECT_EQ(column(out, "BAIT_DESIGN_EFFICIENCY"), "1");
    EXPECT_EQ(column(out, "PCT_EXC_OFF_TARGET"), "0");

    // The run has only these two environment variables, debugDump empty and a fixed PATH.
    const std::vector<std::string> env{"debugDump=", "PATH=/usr/bin:/bin"};
    auto d = testutil::spawnProgram(
        RAVELITH_DRIVER,
        {"driver", "-r", ref, "-i", bam, "--algo", "HsMetricAlgo", "--targets_list", targets, path("hs2.txt")}, &env);
    ASSERT_EQ(d.status, 0) << d.err;
    // The merged target [1000, 1400) is listed 1-based and inclusive as 1001-1400.
    EXPECT_NE(d.err.find("chrA:1001-1400:"), std::string::npos) << d.err.substr(0, 2000);
}

} // namespace
