// The read-level metric accumulators on hand-made reads: what each counts,
// how instances merge, and the tables they print.
#include <gtest/gtest.h>

// The reads below are spelt with designated initializers; unnamed fields keep
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cigar_test_util.h"
#include "algo/metrics/alignment_stat.h"
#include "algo/metrics/alignment_summary_metric.h"
#include "algo/metrics/base_distribution_by_cycle.h"
#include "algo/metrics/insert_size_metric_algo.h"
#include "algo/metrics/mean_quality_by_cycle.h"
#include "algo/metrics/qual_distribution.h"
#include "algo/metrics/quality_tally.h"
#include "algo/metrics/quality_yield.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// A hand-made read; quals empty: all 30; quals "none": stored without
// qualities (0xFF).
struct TestRead {
    struct Desc {
        std::string bases;
        uint16_t flag = 0;
        int pos = 0;
        const char* cigar = nullptr; // null: <len>M
        std::vector<uint8_t> quals;
        bool noQuals = false;
        uint8_t mapq = 60;
        int mpos = -1;
        int isize = 0;
        int tid = 0;
        int mtid = 0;
        std::string aux;
    };
    explicit TestRead(const Desc& s)
    {
        bam1_t* b = bam1_init();
        std::string cig = s.cigar != nullptr ? s.cigar : std::to_string(s.bases.size()) + "M";
        auto c = parseCigar(cig.c_str());
        std::vector<uint8_t> q = s.quals;
        if (q.empty()) q.assign(s.bases.size(), 30);
        if (s.noQuals) q.assign(s.bases.size(), 0xFF);
        if (bam1_build(b, "r", 1, s.flag, s.tid, s.pos, s.pos + 1, s.mapq, int(c.size()), c.data(), s.mtid, s.mpos,
                       s.isize, int(s.bases.size()), s.bases.c_str(), q.data(), int(s.aux.size()),
                       reinterpret_cast<const uint8_t*>(s.aux.data())) != 0)
            std::abort();
        read.reset(new BAMRead(b, &rg));
        bam1_destroy(b);
    }
    ReadGroup rg;
    std::unique_ptr<BAMRead> read;
};

std::string intTag(const char* tag, int8_t v) { return std::string(tag, 2) + "c" + std::string(1, char(v)); }

std::vector<std::string> rows(ReadMetrics& m, int table = 0)
{
    m.finalize();
    std::vector<std::vector<std::string>> t;
    m.getTextOutputs(t);
    EXPECT_EQ(int(t.size()), m.nType());
    return t.at(table);
}

std::vector<std::string> fields(const std::string& row)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t tab = row.find('\t', from);
        out.push_back(row.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return out;
        from = tab + 1;
    }
}

const std::string kRef = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTAC"; // 50 bases from 100

// ---------------------------------------------------------------------------
// Alignment summary

struct AlignmentFixture {
    AlignmentSummaryMetricBuilder builder{AlignmentStat::defaultAdapters(), true, 100000, false};
    std::unique_ptr<AlignmentSummaryMetric> m{static_cast<AlignmentSummaryMetric*>(builder.create())};
    void count(const TestRead::Desc& s)
    {
        TestRead r(s);
        m->handleRead(r.read.get(), kRef, 100);
    }
};

TEST(AlignmentSummaryMetric, SecondaryAndSupplementaryChangeNothingQcFailFeedsOnlyNoCalls)
{
    AlignmentFixture f;
    f.count({.bases = "ACGT", .flag = BAM_FSECONDARY, .pos = 100});
    f.count({.bases = "ACGT", .flag = BAM_FSUPPLEMENTARY, .pos = 100});
    EXPECT_EQ(f.m->TOTAL_READS, 0);
    f.count({.bases = "NCGN", .flag = BAM_FQCFAIL, .pos = 100});
    EXPECT_EQ(f.m->TOTAL_READS, 1);
    EXPECT_EQ(f.m->PF_READS, 0);
    EXPECT_EQ(f.m->PF_ALIGNED_BASES, 0);
    EXPECT_EQ(f.m->totalBases, 4);
    EXPECT_EQ(f.m->badCycles.size(), 2u);
    EXPECT_EQ(f.m->badCycles[1], 1);
    EXPECT_EQ(f.m->badCycles[4], 1);
}

TEST(AlignmentSummaryMetric, MismatchesConversionsAndCycles)
{
    AlignmentFixture f;
    // Reference from 100: ACGTACGT...; read base 2 (C -> T) and base 5 (A -> N).
    f.count({.bases = "ATGTNCGT", .pos = 100, .quals = {30, 30, 10, 30, 30, 30, 30, 30}});
    EXPECT_EQ(f.m->PF_ALIGNED_BASES, 8);
    EXPECT_EQ(f.m->PF_HQ_ALIGNED_Q20_BASES, 7);
    // Without bisulfite conversion a C read as T is an ordinary mismatch.
    EXPECT_EQ(f.m->mismatches, 2);
    EXPECT_EQ(f.m->comparedBases, 8);
    EXPECT_EQ(f.m->badCycles[2], 1);
    EXPECT_EQ(f.m->badCycles[5], 1);
    EXPECT_EQ(f.m->hqMismatchHistogram[2], 1);

    // On the reverse strand the cycles count from the other end.
    AlignmentFixture r;
    r.count({.bases = "ATGTACGT", .flag = BAM_FREVERSE, .pos = 100});
    EXPECT_EQ(r.m->badCycles.begin()->first, 7);

    // Bisulfite data: forward C->T and reverse G->A are conversions.
    AlignmentSummaryMetricBuilder bis(AlignmentStat::defaultAdapters(), true, 100000, true);
    std::unique_ptr<ReadMetrics> b(bis.create());
    TestRead fw({.bases = "ATGT", .pos = 100});
    TestRead rv({.bases = "ACAT", .flag = BAM_FREVERSE, .pos = 100});
    b->handleRead(fw.read.get(), kRef, 100);
    b->handleRead(rv.read.get(), kRef, 100);
    auto* bm = static_cast<AlignmentSummaryMetric*>(b.get());
    EXPECT_EQ(bm->mismatches, 0);
    EXPECT_EQ(bm->comparedBases, 6);
    EXPECT_EQ(bm->PF_ALIGNED_BASES, 8);
}

// A long read is compared eight bases at a time while it matches: mismatches
// in two blocks and in the tail, and a no-call facing a reference N, each
// still counted in its cycle.
TEST(AlignmentSummaryMetric, LongReadAgainstTheReference)
{
    AlignmentFixture f;
    std::string bases = kRef.substr(0, 45), ref = kRef;
    bases[9] = 'T';  // reference C
    bases[20] = 'G'; // reference A
    bases[44] = 'C'; // reference A, in the tail
    ref[30] = 'N';
    bases[30] = 'N'; // equal to the reference, a no-call all the same
    TestRead r({.bases = bases, .pos = 100});
    f.m->handleRead(r.read.get(), ref, 100);
    EXPECT_EQ(f.m->PF_ALIGNED_BASES, 45);
    EXPECT_EQ(f.m->mismatches, 3);
    EXPECT_EQ(f.m->comparedBases, 45);
    EXPECT_EQ(f.m->PF_HQ_ALIGNED_Q20_BASES, 45);
    EXPECT_EQ(f.m->badCycles, (std::map<int32_t, int64_t>{{10, 1}, {21, 1}, {31, 1}, {45, 1}}));
}

TEST(AlignmentSummaryMetric, AdaptersNoiseAndChimeras)
{
    AlignmentFixture f;
    const std::string adapter = "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG";
    f.count({.bases = adapter.substr(0, 15), .flag = BAM_FUNMAP});          // too short
    f.count({.bases = adapter.substr(0, 16), .flag = BAM_FUNMAP});          // exact
    f.count({.bases = "T" + adapter.substr(1, 15), .flag = BAM_FUNMAP});    // one difference
    f.count({.bases = "TT" + adapter.substr(2, 14), .flag = BAM_FUNMAP});   // two: no
    f.count({.bases = "ACGT", .flag = BAM_FUNMAP, .aux = intTag("XN", 1)}); // noise
    EXPECT_EQ(f.m->adapterReads, 2);
    EXPECT_EQ(f.m->PF_NOISE_READS, 1);
    EXPECT_EQ(f.m->PF_READS_ALIGNED, 0);

    // A paired read of mapping quality 10 without MQ is a candidate; with MQ
    // it is not.  Same-strand mates make a chimera.
    AlignmentFixture c;
    c.count({.bases = "ACGT", .flag = BAM_FPAIRED | BAM_FMREVERSE, .pos = 100, .mapq = 10, .mpos = 200, .isize = 150});
    c.count({.bases = "ACGT",
             .flag = BAM_FPAIRED | BAM_FMREVERSE,
             .pos = 100,
             .mapq = 10,
             .mpos = 200,
             .isize = 150,
             .aux = intTag("MQ", 30)});
    c.count({.bases = "ACGT", .flag = BAM_FPAIRED, .pos = 100, .mpos = 200, .isize = 150});
    c.count({.bases = "ACGT",
             .flag = BAM_FPAIRED | BAM_FMREVERSE,
             .pos = 100,
             .mpos = 200,
             .isize = 150,
             .tid = 0,
             .mtid = 1});
    EXPECT_EQ(c.m->chimeraCandidates, 3);
    EXPECT_EQ(c.m->chimeras, 2);
    EXPECT_EQ(c.m->READS_ALIGNED_IN_PAIRS, 4);
}

// The tags of one record are found together, the first of each name counting:
// SA before MQ and XN, a second XN after the first.
TEST(AlignmentSummaryMetric, TagsOfOneRecordFoundTogether)
{
    const std::string sa = std::string("SAZ") + "chr2,5,+,4M,60,0;" + '\0';
    struct Case {
        const char* what;
        std::string aux;
        int64_t noise, candidates, chimeras;
    } cases[] = {
        {"SA, MQ 30, XN 1", sa + intTag("MQ", 30) + intTag("XN", 1), 1, 1, 1},
        {"XN 0 then XN 1, MQ 10", intTag("XN", 0) + intTag("XN", 1) + intTag("MQ", 10), 0, 0, 0},
        {"MQ 30 then MQ 10, SA last", intTag("MQ", 30) + intTag("MQ", 10) + sa, 0, 1, 1},
    };
    for (const Case& k : cases) {
        AlignmentFixture f;
        f.count({.bases = "ACGT",
                 .flag = BAM_FPAIRED | BAM_FMREVERSE,
                 .pos = 100,
                 .mpos = 200,
                 .isize = 150,
                 .aux = k.aux});
        EXPECT_EQ(f.m->PF_NOISE_READS, k.noise) << k.what;
        EXPECT_EQ(f.m->chimeraCandidates, k.candidates) << k.what;
        EXPECT_EQ(f.m->chimeras, k.chimeras) << k.what;
    }
}

TEST(AlignmentSummaryMetric, MedianOfHqMismatchesAndEmptyFinalize)
{
    struct Case {
        std::vector<int> mismatches;
        double median;
    };
    for (const Case& k : {Case{{0, 0, 1, 3}, 0.5}, Case{{0, 1, 3}, 1.0}, Case{{2}, 2.0}}) {
        AlignmentFixture f;
        for (int n : k.mismatches) {
            std::string bases = kRef.substr(0, 8);
            for (int i = 0; i < n; ++i) bases[i] = bases[i] == 'A' ? 'C' : 'A';
            f.count({.bases = bases, .pos = 100});
        }
        f.m->finalize();
        EXPECT_DOUBLE_EQ(f.m->PF_HQ_MEDIAN_MISMATCHES, k.median);
    }
    AlignmentFixture empty;
    auto r = rows(*empty.m);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], "0\t0\t0.000000\t0\t0\t0.000000\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t0\t"
                    "0.000000\t0\t0.000000\t0.000000\t0.000000");
}

TEST(AlignmentSummaryMetric, AdapterKmersSkipShortAdaptersAndTwoNs)
{
    AlignmentSummaryMetricBuilder b({"ACGTACGTACGTACG", "NNACGTACGTACGTACGT"}, true, 100000, false);
    // Windows of the second: NNACGT... (two N, dropped), NACGT... and its
    // reverse complement, ACGTACGTACGTACGT (its own reverse complement).
    EXPECT_EQ(b.kmers().size(), 3u);
    AlignmentSummaryMetricBuilder none({}, true, 100000, false);
    EXPECT_TRUE(none.kmers().empty());
}

TEST(AlignmentStatCategories, RowsByReadCategory)
{
    MultiCategoryAlignmentSummaryMetricBuilder builder(AlignmentStat::defaultAdapters(), true);
    struct Case {
        std::vector<uint16_t> flags;
        std::vector<std::string> categories;
    };
    const Case cases[] = {
        {{0}, {"UNPAIRED"}},
        {{BAM_FPAIRED | BAM_FREAD1, BAM_FPAIRED | BAM_FREAD2}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},
        {{BAM_FPAIRED | BAM_FREAD1, 0}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR", "UNPAIRED"}},
        // No read flagged first of pair: the second reads still get their rows.
        {{BAM_FPAIRED | BAM_FREAD2}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},
        {{}, {"UNPAIRED"}},
        {{BAM_FPAIRED | BAM_FREAD1 | BAM_FSECONDARY}, {"UNPAIRED"}},
    };
    for (const Case& k : cases) {
        std::unique_ptr<ReadMetrics> m(builder.create());
        for (uint16_t flag : k.flags) {
            TestRead r({.bases = "ACGT", .flag = flag, .pos = 100, .mpos = 200, .isize = 150});
            m->handleRead(r.read.get(), kRef, 100);
        }
        auto out = rows(*m);
        ASSERT_EQ(out.size(), k.categories.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(fields(out[i])[0], k.categories[i]);
        if (k.flags.size() == 1 && k.flags[0] == (BAM_FPAIRED | BAM_FREAD2)) {
            EXPECT_EQ(fields(out[1])[1], "1"); // SECOND_OF_PAIR TOTAL_READS
            EXPECT_EQ(fields(out[2])[1], "1"); // PAIR
        }
    }
}

// Pieces counted apart and merged: the PAIR row is the sum of the first and
// second reads of every piece, its ratios taken from the summed counters.
TEST(AlignmentStatCategories, PairRowSumsMergedPieces)
{
    MultiCategoryAlignmentSummaryMetricBuilder builder(AlignmentStat::defaultAdapters(), true);
    std::unique_ptr<ReadMetrics> total(builder.create()), a(builder.create()), b(builder.create());
    auto count = [](ReadMetrics& m, uint16_t flag, const char* bases) {
        TestRead r({.bases = bases, .flag = uint16_t(BAM_FPAIRED | flag), .pos = 100, .mpos = 200, .isize = 150});
        m.handleRead(r.read.get(), kRef, 100);
    };
    count(*a, BAM_FREAD1, "ACGT");                  // no mismatch
    count(*a, BAM_FREAD2, "ACTT");                  // one mismatch
    count(*b, BAM_FREAD2, "TCTT");                  // two mismatches
    count(*b, BAM_FREAD1 | BAM_FSECONDARY, "TTTT"); // not counted
    total->merge(*a);
    total->merge(*b);
    EXPECT_EQ(total->count(), 3);
    const auto out = rows(*total);
    ASSERT_EQ(out.size(), 3u);
    // Fields from 0: CATEGORY, TOTAL_READS, ..., PF_ALIGNED_BASES (7), ..., PF_MISMATCH_RATE (12)
    const std::vector<std::string> first = fields(out[0]), second = fields(out[1]), pair = fields(out[2]);
    EXPECT_EQ(first[1], "1");
    EXPECT_EQ(second[1], "2");
    EXPECT_EQ(pair[0], "PAIR");
    EXPECT_EQ(pair[1], "3");
    EXPECT_EQ(pair[7], "12");
    EXPECT_EQ(second[12], "0.375000");
    EXPECT_EQ(pair[12], "0.250000");
}

// ---------------------------------------------------------------------------
// Mean quality by cycle, quality distribution, base distribution, yield

TEST(MeanQualityByCycleMetric, CyclesStrandsEndsAndEmptyCycles)
{
    MeanQualityByCycleMetricBuilder builder({});
    std::unique_ptr<ReadMetrics> m(builder.create());
    TestRead fw({.bases = "ACG", .quals = {10, 20, 30}});
    TestRead rv({.bases = "ACG", .flag = BAM_FREVERSE, .quals = {10, 20, 30}});
    TestRead second({.bases = "ACGTA", .flag = BAM_FPAIRED | BAM_FREAD2, .quals = {40, 40, 40, 40, 40}});
    TestRead r2only({.bases = "A", .flag = BAM_FREAD2, .quals = {7}}); // 0x80 without 0x1: first end
    TestRead qcfail({.bases = "A", .flag = BAM_FQCFAIL, .quals = {2}});
    TestRead none({.bases = "ACGTACGT", .noQuals = true});
    for (TestRead* r : {&fw, &rv, &second, &r2only, &qcfail, &none}) m->handleRead(r->read.get(), kRef, 0);
    EXPECT_EQ(m->count(), 5);
    auto out = rows(*m);
    // N = 5: first-end cycles 1..5 (4 and 5 empty print 0), second end 6..10.
    const std::vector<std::string> expect = {"1\t15.666667", "2\t20.000000", "3\t20.000000", "4\t0.000000",
                                             "5\t0.000000",  "6\t40.000000", "7\t40.000000", "8\t40.000000",
                                             "9\t40.000000", "10\t40.000000"};
    EXPECT_EQ(out, expect);

    // The OQ instance writes an empty title and no rows.
    MeanQualityByCycleMetricBuilder::Options o;
    o.oq_table = true;
    MeanQualityByCycleMetricBuilder oqBuilder(o);
    std::unique_ptr<ReadMetrics> oq(oqBuilder.create());
    oq->handleRead(fw.read.get(), kRef, 0);
    std::vector<std::string> titles;
    oq->getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>(1, ""));
    EXPECT_TRUE(rows(*oq).empty());
}

// Long reads go sixteen cycles at a time: a forward read of qualities 0 to 36
// (200 at offset 20) and a reverse one of 100 to 136, whose cycle c holds
// offset 36 - c and so no quality up to cycle 9.
TEST(MeanQualityByCycleMetric, LongReadsOnBothStrands)
{
    MeanQualityByCycleMetricBuilder builder({});
    std::unique_ptr<ReadMetrics> m(builder.create());
    std::vector<uint8_t> fq(37), rq(37);
    for (int i = 0; i < 37; ++i) fq[size_t(i)] = uint8_t(i), rq[size_t(i)] = uint8_t(100 + i);
    fq[20] = 200;
    TestRead fw({.bases = std::string(37, 'A'), .quals = fq});
    TestRead rv({.bases = std::string(37, 'A'), .flag = BAM_FREVERSE, .quals = rq});
    m->handleRead(fw.read.get(), kRef, 0);
    m->handleRead(rv.read.get(), kRef, 0);
    std::vector<std::string> expect;
    for (int c = 0; c < 37; ++c) {
        const double mean = c < 9 ? c : c == 20 ? 116 : 68;
        expect.push_back(std::to_string(c + 1) + "\t" + metrics::format("%lf", mean));
    }
    EXPECT_EQ(rows(*m), expect);
}

TEST(MeanQualityByCycleMetric, MergeExtendsTheShorterTable)
{
    MeanQualityByCycleMetricBuilder builder({});
    std::unique_ptr<ReadMetrics> a(builder.create()), b(builder.create());
    TestRead shortRead({.bases = "AC", .quals = {10, 10}});
    TestRead longRead({.bases = "ACGT", .quals = {20, 20, 20, 20}});
    a->handleRead(shortRead.read.get(), kRef, 0);
    b->handleRead(longRead.read.get(), kRef, 0);
    a->merge(*b);
    EXPECT_EQ(rows(*a), (std::vector<std::string>{"1\t15.000000", "2\t15.000000", "3\t20.000000", "4\t20.000000"}));
    QualityDistributionMetricBuilder other({});
    std::unique_ptr<ReadMetrics> wrong(other.create());
    EXPECT_THROW(a->merge(*wrong), std::bad_cast);
}

TEST(QualityDistributionMetric, NoCallsAndHighQualityBytesHaveNoBin)
{
    QualityDistributionMetricBuilder builder({});
    std::unique_ptr<ReadMetrics> m(builder.create());
    TestRead r({.bases = "ACNTNNG", .quals = {30, 30, 2, 40, 2, 2, 200}});
    TestRead none({.bases = "ACGT", .noQuals = true});
    TestRead qcfail({.bases = "A", .flag = BAM_FQCFAIL, .quals = {5}});
    TestRead unmapped({.bases = "A", .flag = BAM_FUNMAP, .quals = {6}});
    for (TestRead* t : {&r, &none, &qcfail, &unmapped}) m->handleRead(t->read.get(), kRef, 0);
    EXPECT_EQ(m->count(), 3);
    EXPECT_EQ(rows(*m), (std::vector<std::string>{"6\t1", "30\t2", "40\t1"}));
}

// A long read is binned sixteen bases at a time: no-calls and values from
// 128 still have no bin, 0 and 127 have theirs.
TEST(QualityDistributionMetric, LongReadsBinnedInBlocks)
{
    QualityDistributionMetricBuilder builder({});
    std::unique_ptr<ReadMetrics> m(builder.create());
    std::string bases;
    std::vector<uint8_t> quals;
    for (int i = 0; i < 5; ++i) {
        bases += "ACNTNNGA";
        quals.insert(quals.end(), {30, 127, 7, 40, 8, 9, 200, 0});
    }
    TestRead r({.bases = bases, .quals = quals});
    m->handleRead(r.read.get(), kRef, 0);
    EXPECT_EQ(rows(*m), (std::vector<std::string>{"0\t5", "30\t5", "40\t5", "127\t5"}));
}

TEST(BaseDistributionByCycleMetrics, ClassesStrandsAndOptions)
{
    BaseDistributionByCycleMetricsBuilder builder({});
    std::unique_ptr<ReadMetrics> m(builder.create());
    TestRead fw({.bases = "ACG"});
    TestRead rv({.bases = "ACG", .flag = BAM_FREVERSE});
    TestRead odd({.bases = "=RT", .flag = BAM_FQCFAIL | BAM_FUNMAP});
    for (TestRead* t : {&fw, &rv, &odd}) m->handleRead(t->read.get(), kRef, 0);
    // Cycle 1: A, G (reverse, not complemented), N; cycle 2: C, C, N; cycle 3: G, A, T.
    EXPECT_EQ(rows(*m), (std::vector<std::string>{"1\t1\t33.333333\t0.000000\t33.333333\t0.000000\t33.333333",
                                                  "1\t2\t0.000000\t66.666667\t0.000000\t0.000000\t33.333333",
                                                  "1\t3\t33.333333\t0.000000\t33.333333\t33.333333\t0.000000"}));
    BaseDistributionByCycleMetricsBuilder::Options o;
    o.aligned_reads_only = true;
    o.pf_reads_only = true;
    BaseDistributionByCycleMetricsBuilder strict(o);
    std::unique_ptr<ReadMetrics> s(strict.create());
    s->handleRead(odd.read.get(), kRef, 0);
    EXPECT_EQ(s->count(), 0);
    // A second end longer than the first: the first end's empty cycles print 0.
    std::unique_ptr<ReadMetrics> e(builder.create());
    TestRead first({.bases = "A", .flag = BAM_FPAIRED | BAM_FREAD1});
    TestRead second({.bases = "AC", .flag = BAM_FPAIRED | BAM_FREAD2});
    e->handleRead(first.read.get(), kRef, 0);
    e->handleRead(second.read.get(), kRef, 0);
    auto out = rows(*e);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1], "1\t2\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000");
    EXPECT_EQ(fields(out[2])[1], "3");
}

// Qualities are tallied sixteen at a time, the rest one by one: values on
// both sides of 20, 30 and 128 in every position of a block and of the tail.
TEST(QualityTally, BlocksAndTailAgreeOnThresholds)
{
    const uint8_t pattern[] = {0, 19, 20, 29, 30, 41, 127, 128, 200, 255, 2};
    // Long runs of one value fill the per-lane counters past 255 blocks.
    for (int n : {0, 5, 15, 16, 17, 33, 50, 16 * 256 + 3, -(16 * 600)}) {
        const bool constant = n < 0;
        n = std::abs(n);
        std::vector<uint8_t> q(static_cast<size_t>(n));
        int64_t sum = 0, q20 = 0, q30 = 0;
        for (int i = 0; i < n; ++i) {
            const uint8_t v = constant ? 40 : pattern[(i * 7) % 11];
            q[static_cast<size_t>(i)] = v;
            if (v < 128) sum += v, q20 += v >= 20, q30 += v >= 30;
        }
        const metrics::QualityTally t = metrics::tallyQualities(q.data(), n);
        EXPECT_EQ(t.sum, sum) << n;
        EXPECT_EQ(t.atLeast20, q20) << n;
        EXPECT_EQ(t.atLeast30, q30) << n;
    }
}

TEST(QualityYieldMetrics, CountsThresholdsAndTheYieldDivision)
{
    QualityYieldMetricsBuilder builder({});
    std::unique_ptr<ReadMetrics> m(builder.create());
    TestRead a({.bases = "ACGT", .quals = {19, 20, 29, 30}});
    TestRead qcfail({.bases = "AC", .flag = BAM_FQCFAIL, .quals = {40, 255}});
    TestRead none({.bases = "ACGTAC", .noQuals = true});
    TestRead secondary({.bases = "A", .flag = BAM_FSECONDARY});
    for (TestRead* t : {&a, &qcfail, &none, &secondary}) m->handleRead(t->read.get(), kRef, 0);
    EXPECT_EQ(rows(*m), (std::vector<std::string>{"3\t2\t4\t12\t10\t4\t3\t2\t1\t6\t4"}));

    QualityYieldMetricsBuilder::Options o;
    o.include_secondary = true;
    QualityYieldMetricsBuilder withSecondary(o);
    std::unique_ptr<ReadMetrics> s(withSecondary.create()), t(withSecondary.create());
    TestRead l100({.bases = std::string(100, 'A'), .quals = std::vector<uint8_t>(100, 0)});
    TestRead l151({.bases = std::string(151, 'A'), .flag = BAM_FSECONDARY, .quals = std::vector<uint8_t>(151, 0)});
    TestRead q39({.bases = "AC", .quals = {20, 19}});
    s->handleRead(l100.read.get(), kRef, 0);
    s->handleRead(l151.read.get(), kRef, 0);
    t->handleRead(q39.read.get(), kRef, 0);
    s->merge(*t); // 39 over the merged run: one quality-20 equivalent base
    const auto row = fields(rows(*s)[0]);
    EXPECT_EQ(row[2], "84");
    EXPECT_EQ(row[9], "1");
}

// ---------------------------------------------------------------------------
// Insert size

struct InsertFixture {
    InsertSizeMetric m;
    void pair(int isize, uint16_t strands = BAM_FMREVERSE, int n = 1, int pos = 1000, int mpos = 900)
    {
        for (int i = 0; i < n; ++i) {
            TestRead r({.bases = "ACGT",
                        .flag = uint16_t(BAM_FPAIRED | BAM_FREAD2 | strands),
                        .pos = pos,
                        .mpos = mpos,
                        .isize = isize});
            m.handleRead(r.read.get(), kRef, 0);
        }
    }
    std::vector<std::vector<std::string>> tables()
    {
        m.finalize();
        std::vector<std::vector<std::string>> t;
        m.getTextOutputs(t);
        return t;
    }
};

TEST(InsertSizeMetric, WhichReadsCount)
{
    InsertFixture f;
    for (uint16_t skip : {BAM_FUNMAP, BAM_FMUNMAP, BAM_FREAD1, BAM_FSECONDARY, BAM_FDUP, BAM_FSUPPLEMENTARY}) {
        TestRead r({.bases = "ACGT", .flag = uint16_t(BAM_FPAIRED | skip), .pos = 10, .mpos = 100, .isize = 200});
        f.m.handleRead(r.read.get(), kRef, 0);
    }
    f.pair(0);
    TestRead unpaired({.bases = "ACGT", .pos = 10, .mpos = 100, .isize = 200});
    f.m.handleRead(unpaired.read.get(), kRef, 0);
    f.pair(200, BAM_FQCFAIL | BAM_FMREVERSE);
    f.m.finalize();
    EXPECT_EQ(f.m.count(), 1);
}

TEST(InsertSizeMetric, OrientationsInSignedArithmetic)
{
    InsertFixture f;
    f.pair(300, BAM_FMREVERSE, 1, 1000, 1200);                // forward, mate ahead: FR
    f.pair(-300, BAM_FMREVERSE, 1, 10, 1200);                 // forward, negative size: RF
    f.pair(-300, BAM_FREVERSE, 1, 1000, 800);                 // reverse, mate behind: FR
    f.pair(300, BAM_FREVERSE, 1, 1000, 2000);                 // reverse, mate past the end: RF
    f.pair(-300, BAM_FREVERSE | BAM_FMREVERSE, 1, 1000, 800); // same strand: TANDEM
    f.pair(300, 0, 1, 1000, 800);                             // same strand: TANDEM
    f.m.finalize();
    EXPECT_EQ(f.m.counts[FR], 2);
    EXPECT_EQ(f.m.counts[RF], 2);
    EXPECT_EQ(f.m.counts[TANDEM], 2);
}

TEST(InsertSizeMetric, StatisticsTrimmingAndReportedOrientations)
{
    {
        InsertFixture f;
        f.pair(100);
        f.pair(200);
        f.pair(300);
        auto t = f.tables();
        ASSERT_EQ(t[0].size(), 1u);
        EXPECT_EQ(t[0][0],
                  "200.000000\t100.000000\t100\t300\t200.000000\t100.000000\t3\tFR\t1\t1\t1\t201\t201\t201\t201\t"
                  "201\t201\t201");
    }
    {
        // Median 100.5; deviations 0.5 lose their half: MAD 0, the pairs at
        // 101 are trimmed from the histogram but still count elsewhere.
        InsertFixture f;
        f.pair(100, BAM_FMREVERSE, 2);
        f.pair(101, BAM_FMREVERSE, 2);
        auto t = f.tables();
        EXPECT_EQ(fields(t[0][0])[0], "100.500000");
        EXPECT_EQ(fields(t[0][0])[1], "0.000000");
        EXPECT_EQ(fields(t[0][0])[3], "101");
        EXPECT_EQ(fields(t[0][0])[4], "100.000000");
        EXPECT_EQ(fields(t[0][0])[6], "4");
        EXPECT_EQ(t[1], std::vector<std::string>{"100\t2"});
    }
    {
        // One pair: the standard deviation divides 0 by 0.
        InsertFixture f;
        f.pair(250);
        auto t = f.tables();
        const std::string sd = fields(t[0][0])[5];
        EXPECT_TRUE(sd == "nan" || sd == "-nan") << sd;
        EXPECT_EQ(fields(t[0][0])[0], "250.000000");
        EXPECT_EQ(fields(t[0][0])[1], "0.000000");
    }
    {
        // Widths: 5 pairs at m and 5 at m + 1.
        InsertFixture f;
        f.pair(300, BAM_FMREVERSE, 5);
        f.pair(301, BAM_FMREVERSE, 5);
        auto row = fields(f.tables()[0][0]);
        EXPECT_EQ(row[8], "1");
        EXPECT_EQ(row[12], "1");
        EXPECT_EQ(row[13], "3");
        EXPECT_EQ(row[17], "3");
    }
    {
        // 95 FR and 5 RF: RF is not reported; 94 and 6: both are.
        InsertFixture f, g;
        f.pair(300, BAM_FMREVERSE, 95, 1000, 1200);
        f.pair(300, BAM_FREVERSE, 5, 1000, 2000);
        EXPECT_EQ(f.tables()[0].size(), 1u);
        std::vector<std::string> titles;
        f.m.getTitles(titles);
        EXPECT_EQ(titles[1], "insert_size\tAll_Reads.fr_count");
        g.pair(300, BAM_FMREVERSE, 94, 1000, 1200);
        g.pair(310, BAM_FREVERSE, 6, 1000, 2000);
        auto t = g.tables();
        EXPECT_EQ(t[0].size(), 2u);
        EXPECT_EQ(t[1], (std::vector<std::string>{"300\t94\t0", "310\t0\t6"}));
    }
    {
        InsertFixture f;
        auto t = f.tables();
        EXPECT_TRUE(t[0].empty());
        EXPECT_TRUE(t[1].empty());
        std::vector<std::string> titles;
        f.m.getTitles(titles);
        EXPECT_EQ(titles[1], "insert_size");
    }
}

} // namespace
