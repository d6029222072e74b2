// The annotators on hand-made sites: pileup, scored-read and record-only
// evidence, gVCF raw forms and their recomputation, the 2x2 table tests,
// the Hardy-Weinberg test, tandem repeats, GC, entropy and the medians; and
// that no value is ever written as "nan".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/annotator/annotators.h"
#include "algo/assembler/realigned_read.h"
#include "algo/callbase/variant_call_output.h"
#include "base/rank_sum.h"
#include "readdata/cigar_test_util.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

namespace {

std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

struct ReadDesc {
    int pos = 95;
    const char* cigar = "10M";
    std::string bases = "CCCCGCCCCC";
    int qual = 30; // every base
    int mapq = 60;
    int flag = 0;
    int sample = 0;
    int isize = 0;
    int mpos = 90;
};

// Reads, clips and a site of samples S0, S1, ... at position 99 (REF C).
struct Site {
    explicit Site(int nSamples, std::vector<Allele> a = {Allele("G", 1)}, Allele r = Allele("C", 1))
        : ref(r), alts(std::move(a))
    {
        for (int i = 0; i < nSamples; ++i) {
            samples.push_back("S" + std::to_string(i));
            ids.push_back(i);
            groups.emplace_back(new ReadGroup);
            groups.back()->sampleIdx = i;
        }
        likelihoods.resize((size_t)nSamples);
        algoCtx.piece.contig = "chr1";
        c.pos = 99;
        c.ref = &ref;
        c.alts = &alts;
        c.qual = 50;
        c.likelihoods = &likelihoods;
        c.alleleCounts = &acr;
        c.samples = &samples;
        c.sampleIds = &ids;
        c.sampleIndex = &ids;
        c.algoContext = &algoCtx;
    }
    void set(int s, std::vector<double> v, int ploidy = 2)
    {
        likelihoods[(size_t)s].ploidy = ploidy;
        likelihoods[(size_t)s].values = std::move(v);
    }
    Read* read(const ReadDesc& d, Read* r = nullptr)
    {
        if (r == nullptr) r = new Read;
        owned.emplace_back(r);
        cigars.emplace_back(new std::vector<uint32_t>(parseCigar(d.cigar)));
        texts.emplace_back(new std::string(d.bases));
        texts.emplace_back(new std::string(d.bases.size(), (char)d.qual));
        r->seq = texts[texts.size() - 2]->c_str();
        r->qual = texts.back()->c_str();
        r->len = (int32_t)d.bases.size();
        r->pos = d.pos;
        r->cigar = cigars.back()->data();
        r->n_cigar = (int32_t)cigars.back()->size();
        uint32_t refLen = 0;
        for (int i = 0; i < r->n_cigar; ++i)
            if (r->cigarOp(i) == BAM_CMATCH || r->cigarOp(i) == BAM_CDEL || r->cigarOp(i) == BAM_CEQUAL ||
                r->cigarOp(i) == BAM_CDIFF || r->cigarOp(i) == BAM_CREF_SKIP)
                refLen += r->cigarLen(i);
        r->end = (uint32_t)d.pos + refLen;
        r->mapq = (uint8_t)d.mapq;
        r->flag = (uint16_t)d.flag;
        r->isize = d.isize;
        r->mpos = d.mpos;
        r->readGroup = groups[(size_t)d.sample].get();
        return r;
    }
    void pile(const ReadDesc& d)
    {
        readList.push_back(read(d));
        readList.sort([](const Read* a, const Read* b) { return a->pos < b->pos; });
        c.reads = &readList;
    }
    // A scored read: its likelihood row over all alleles.
    void score(const ReadDesc& d, std::vector<double> row, Read* r = nullptr)
    {
        ReadClip clip;
        clip.read = read(d, r);
        clip.soff = 0;
        clip.eoff = clip.read->len;
        clip.sloc = (uint32_t)clip.read->pos;
        clip.eloc = clip.read->end;
        clipList.push_back(clip);
        rows.insert(rows.end(), row.begin(), row.end());
        c.clips = &clipList;
        c.readLikelihoods = rows.data();
    }
    void fill()
    {
        c.variantType = getVariantType(ref, alts);
        c.fillSite(rec);
        c.fillGenotypes(rec);
    }
    template <class T>
    void run(std::set<std::string> info, std::set<std::string> format = {}, bool gvcf = false,
             const AnnotationDef* defs = nullptr)
    {
        T a(defs, gvcf);
        a.infoKeys = std::move(info);
        a.formatKeys = std::move(format);
        VCFHeader h;
        if (defs != nullptr) a.addHeaderLines(h);
        a.annotate(rec, c);
    }
    std::string info(const char* key) const
    {
        auto it = rec.info.find(key);
        return it == rec.info.end() ? "<none>" : join(it->second);
    }
    std::string f(int s, const char* key) const { return join(formatValues(rec, samples[(size_t)s], key)); }

    Allele ref;
    std::vector<Allele> alts;
    std::vector<std::string> samples;
    std::vector<int> ids;
    std::vector<std::unique_ptr<ReadGroup>> groups;
    std::vector<GenotypeLikelihoods> likelihoods;
    AlleleCountResult acr;
    AlgoContext algoCtx;
    AnnotationContext c;
    VCFRecord rec;
    std::list<Read*> readList;
    std::vector<ReadClip> clipList;
    std::vector<double> rows;
    std::vector<std::unique_ptr<Read>> owned;
    std::vector<std::unique_ptr<std::vector<uint32_t>>> cigars;
    std::vector<std::unique_ptr<std::string>> texts;
};

// No annotator ever prints a NaN or an infinity.
void expectNoNan(const VCFRecord& r)
{
    for (const auto& [k, v] : r.info)
        for (const std::string& x : v)
            EXPECT_TRUE(x.find("nan") == std::string::npos && x.find("inf") == std::string::npos) << k << "=" << x;
    for (const auto& [s, keys] : r.format)
        for (const auto& [k, v] : keys)
            for (const std::string& x : v) EXPECT_TRUE(x.find("nan") == std::string::npos) << s << ":" << k << "=" << x;
}

// ---------------------------------------------------------------- counts

TEST(AlleleCountAnnotator, CountsCalledGenotypesAndMleCounts)
{
    Site s(2);
    s.set(0, {-3, 0, -3});
    s.acr.mleCounts = {1};
    s.fill();
    s.run<AlleleCountAnnotator>({"AN", "AC", "AF", "MLEAC", "MLEAF"});
    EXPECT_EQ(s.info("AN"), "2");
    EXPECT_EQ(s.info("AC"), "1");
    EXPECT_EQ(s.info("AF"), "0.5");
    EXPECT_EQ(s.info("MLEAC"), "1");
    EXPECT_EQ(s.info("MLEAF"), "0.5");

    // First alternate not emitted: one value per list, MLEAC from the
    // second alternate's own index; an MLEAC above AN gives MLEAF 1.
    Site t(1, {Allele("A", 0), Allele("G", 1)});
    t.set(0, {-9, -9, -9, -3, -9, 0});
    t.acr.mleCounts = {7, 3};
    t.fill();
    t.run<AlleleCountAnnotator>({"AN", "AC", "AF", "MLEAC", "MLEAF"});
    EXPECT_EQ(t.info("AC"), "2");
    EXPECT_EQ(t.info("AF"), "1");
    EXPECT_EQ(t.info("MLEAC"), "3");
    EXPECT_EQ(t.info("MLEAF"), "1");
}

TEST(GQStatAnnotator, NoCallsAndGqStatistics)
{
    Site s(3);
    s.set(0, {-3, 0, -2});
    s.fill();
    s.run<GQStatAnnotator>({"NCC", "GQ_MEAN", "GQ_STDDEV", "CCC"});
    EXPECT_EQ(s.info("NCC"), "2");
    EXPECT_EQ(s.info("GQ_MEAN"), "20.00");
    EXPECT_EQ(s.info("GQ_STDDEV"), "<none>");
    EXPECT_EQ(s.info("CCC"), "<none>");
    Site t(2);
    t.fill();
    t.run<GQStatAnnotator>({"NCC", "GQ_MEAN", "GQ_STDDEV"});
    EXPECT_EQ(t.info("NCC"), "2");
    EXPECT_EQ(t.info("GQ_MEAN"), "<none>");
}

TEST(MQZeroAnnotator, PileupFragmentsAndIndelSites)
{
    Site s(1);
    s.set(0, {-3, 0, -3});
    for (int i = 0; i < 3; ++i) s.pile({.mapq = 0});
    // A read of a short fragment whose mate ends before the site: the
    // part past the fragment is not counted.
    s.pile({.pos = 90, .cigar = "20M", .bases = std::string(20, 'C'), .mapq = 0, .flag = 0x1 | 0x20, .isize = 8});
    s.pile({.pos = 100}); // after the site
    s.fill();
    s.run<MQZeroAnnotator>({"MQ0"});
    EXPECT_EQ(s.info("MQ0"), "3");

    Site d(1, {Allele("C", 1)}, Allele("CA", 2));
    d.set(0, {-3, 0, -3});
    d.pile({.mapq = 0});
    d.fill();
    d.run<MQZeroAnnotator>({"MQ0"});
    EXPECT_EQ(d.info("MQ0"), "<none>");
    // Scored reads: a positive NaN row leaves the read out, a negative
    // one keeps it.
    d.score({.mapq = 0}, {NAN, 0});
    d.score({.mapq = 0}, {-NAN, 0});
    d.score({.mapq = 60}, {0, -3});
    d.rec.clear();
    d.c.reads = nullptr;
    d.run<MQZeroAnnotator>({"MQ0"});
    EXPECT_EQ(d.info("MQ0"), "1");
}

// -------------------------------------------------------------- coverage

TEST(CoverageAnnotator, PileupDepthAndRmsMappingQuality)
{
    Site s(1);
    s.set(0, {-3, 0, -3});
    s.pile({.mapq = 60});
    s.pile({.mapq = 60, .flag = 0x10});
    s.pile({.mapq = 0});
    s.pile({.mapq = 255});
    s.fill();
    s.run<CoverageAnnotator>({"DP", "MQ", "UDP", "QD"}, {}, false, kCoverageAnnotatorDefs);
    EXPECT_EQ(s.info("DP"), "4");
    EXPECT_EQ(s.info("UDP"), "4");
    EXPECT_EQ(s.info("MQ"), "48.99"); // sqrt(7200 / 3)
    // QD over the sample's depth from the reads (AD 0,4 is a variant
    // sample with more than one non-reference read).
    EXPECT_EQ(s.f(0, "AD"), "0,4");
    EXPECT_EQ(s.info("QD"), "12.50");

    // No read covers the site inside its fragment: nothing at all.
    Site t(1);
    t.set(0, {-3, 0, -3});
    t.pile({.pos = 90, .cigar = "20M", .bases = std::string(20, 'C'), .flag = 0x1 | 0x20, .isize = 8});
    t.fill();
    t.run<CoverageAnnotator>({"DP", "MQ", "UDP"});
    EXPECT_EQ(t.rec.info.count("UDP") + t.rec.info.count("DP") + t.rec.info.count("MQ"), 0u);
}

TEST(CoverageAnnotator, GvcfRawFormsAndRecordOnlyRecomputation)
{
    Site s(1);
    s.set(0, {-3, 0, -3});
    s.pile({});
    s.pile({});
    s.fill();
    s.run<CoverageAnnotator>({"DP", "MQ"}, {}, true, kCoverageAnnotatorDefs);
    EXPECT_EQ(s.info("RAW_MQ"), "7200.00");
    EXPECT_EQ(s.info("MQ"), "<none>");

    // Record-only: DP=20, RAW_MQ=72000 and a homozygous-reference sample
    // with MIN_DP 8: MQ over 12 reads; the raw keys leave the record.
    Site r(2);
    r.set(0, {0, -3, -5});
    r.set(1, {-3, 0, -3});
    r.fill();
    r.rec.addInfo("DP", "%d", 20);
    r.rec.addInfo("RAW_MQ", "%d", 72000);
    r.rec.addFormat("S0", "MIN_DP", "%d", 8);
    r.run<CoverageAnnotator>({"DP", "MQ"}, {}, false, kCoverageAnnotatorDefs);
    EXPECT_EQ(r.info("MQ"), "77.46"); // sqrt(72000 / 12)
    EXPECT_EQ(r.info("DP"), "20");
    EXPECT_EQ(r.info("RAW_MQ"), "<none>");
    EXPECT_EQ(r.f(0, "MIN_DP"), "");
}

TEST(CoverageAnnotator, QualityByDepthOfLongIndelsAndAlleleSpecificValues)
{
    // A 6-base deletion in two heterozygous samples, with reads and clips:
    // QD = QUAL / (2 x depth).
    Site s(2, {Allele("C", 1)}, Allele("CAAAAAA", 7));
    s.c.qual = 120;
    for (int k = 0; k < 2; ++k) {
        s.set(k, {-3, 0, -3});
        for (int i = 0; i < 3; ++i) {
            s.pile({.sample = k});
            s.score({.sample = k}, {0, -3});
            s.score({.sample = k}, {-3, 0});
        }
    }
    s.fill();
    EXPECT_EQ(s.f(0, "AD"), "3,3");
    s.run<CoverageAnnotator>({"DP", "QD", "AS_MQ"});
    EXPECT_EQ(s.info("QD"), "5.00"); // 120 / (12 x 2)
    // Pileup evidence sums no allele-specific mapping qualities.
    EXPECT_EQ(s.info("AS_MQ"), "0.00");

    // AS_QD of an alternate without reads in the variant samples: its
    // depth is 0, the value is ".".
    Site t(1, {Allele("A", 1), Allele("T", 1)});
    t.set(0, {-9, -9, -9, -3, -9, 0});
    t.acr.log10AbsentByAllele = {-1, -5};
    for (int i = 0; i < 5; ++i) t.score({}, {-3, -3, 0});
    t.fill();
    EXPECT_EQ(t.f(0, "AD"), "0,0,5");
    t.run<CoverageAnnotator>({"AS_QD", "AS_MQ"});
    EXPECT_EQ(t.info("AS_QD"), ".,10.00");
    EXPECT_EQ(t.info("AS_MQ"), "0.00,60.00");
    expectNoNan(t.rec);
}

// ----------------------------------------------------------- strand bias

// Two-sided Fisher test computed directly from the hypergeometric terms.
double fisherP(int a, int b, int c, int d)
{
    auto lf = [](int n) { return std::lgamma(n + 1.0); };
    const int r1 = a + b, r2 = c + d, c1 = a + c, n = a + b + c + d;
    auto lp = [&](int x) {
        return lf(r1) + lf(r2) + lf(c1) + lf(n - c1) - lf(x) - lf(r1 - x) - lf(c1 - x) - lf(r2 - c1 + x) - lf(n);
    };
    const double p0 = lp(a);
    double p = 0;
    for (int x = std::max(0, c1 - r2); x <= std::min(r1, c1); ++x)
        if (lp(x) <= p0 + 1e-7) p += std::exp(lp(x));
    return std::min(1.0, p);
}

TEST(StrandBiasTable, FisherTestAndSymmetricOddsRatio)
{
    const int cap = 200;
    struct Case {
        StrandBiasTable t;
        double fs;
    };
    for (const Case& k : std::vector<Case>{
             {{0, 0, 0, 0}, 0.0},
             {{10, 10, 10, 10}, 0.0},
             {{20, 0, 20, 0}, 0.0},
             {{20, 0, 0, 20}, -10 * std::log10(fisherP(20, 0, 0, 20))},
             {{12, 3, 2, 9}, -10 * std::log10(fisherP(12, 3, 2, 9))},
             {{300, 300, 300, 300}, 0.0},
         }) {
        StrandBiasTable t = k.t;
        EXPECT_NEAR(std::max(0.0, -10 * std::log10(fisherExactTest(&cap, t, false))), k.fs, 1e-6);
    }
    EXPECT_GT(-10 * std::log10(fisherP(20, 0, 0, 20)), 100);
    EXPECT_NEAR(StrandBiasTable{}.symmetricOddsRatio(), std::log(2.0), 1e-12);
    EXPECT_NEAR((StrandBiasTable{10, 10, 10, 10}.symmetricOddsRatio()), std::log(2.0), 1e-12);
    // Large tables are scaled to about twice the cap before the test.
    StrandBiasTable big{300, 300, 300, 300};
    fisherExactTest(&cap, big, false);
    EXPECT_EQ(big.refForward + big.altReverse, 100);
    // One-sided: the tail in the direction of the observed skew, here the
    // tables with 9 or more forward reference reads.
    StrandBiasTable one{9, 1, 3, 7};
    double tail = 0;
    for (int x = 9; x <= 10; ++x) {
        auto lf = [](int n) { return std::lgamma(n + 1.0); };
        tail += std::exp(lf(10) + lf(10) + lf(12) + lf(8) - lf(x) - lf(10 - x) - lf(12 - x) - lf(x - 2) - lf(20));
    }
    EXPECT_NEAR(fisherExactTest(&cap, one, true), tail, 1e-12);
}

TEST(StrandBiasAnnotator, PileupTables)
{
    // All covering reads of mapping quality 0: the read total counts,
    // the tables stay empty.
    Site s(1);
    s.set(0, {-3, 0, -3});
    for (int i = 0; i < 4; ++i) s.pile({.mapq = 0});
    s.fill();
    s.run<StrandBiasAnnotator>({"FS", "SOR"});
    EXPECT_EQ(s.info("FS"), "0.000");
    EXPECT_EQ(s.info("SOR"), "0.693");

    // Reference reads forward, alternate reads reverse; base quality 5
    // is not counted, quality 10 only outside the high-quality table.
    Site t(1);
    t.set(0, {-3, 0, -3});
    for (int i = 0; i < 6; ++i) t.pile({.bases = "CCCCCCCCCC"});
    for (int i = 0; i < 6; ++i) t.pile({.flag = 0x10});
    t.pile({.qual = 5, .flag = 0});
    t.fill();
    t.run<StrandBiasAnnotator>({"FS", "SOR"});
    char fs[32];
    snprintf(fs, sizeof fs, "%.3f", -10 * std::log10(fisherP(6, 0, 0, 6)));
    EXPECT_EQ(t.info("FS"), fs);
    char sor[32];
    snprintf(sor, sizeof sor, "%.3f", StrandBiasTable{6, 0, 0, 6}.symmetricOddsRatio());
    EXPECT_EQ(t.info("SOR"), sor);
}

TEST(StrandBiasAnnotator, GvcfTablesAndRecordOnlyTests)
{
    // Scored reads in gVCF: SB per sample, SAC, AS_SB_TABLE, no FS/SOR.
    Site s(2);
    for (int k = 0; k < 2; ++k) {
        s.set(k, {-3, 0, -3});
        for (int i = 0; i < 5; ++i) s.score({.sample = k}, {0, -3});
        for (int i = 0; i < 3; ++i) s.score({.flag = 0x10, .sample = k}, {-3, 0});
        s.score({.flag = 0x10, .sample = k}, {0, -0.1}); // not informative
    }
    s.fill();
    s.run<StrandBiasAnnotator>({"FS", "AS_FS"}, {"SAC"}, true, kStrandBiasAnnotatorDefs);
    EXPECT_EQ(s.f(0, "SB"), "5,0,0,3");
    EXPECT_EQ(s.f(1, "SAC"), "5,0,0,3");
    EXPECT_EQ(s.info("AS_SB_TABLE"), "10,0|0,6");
    EXPECT_EQ(s.info("FS") + s.info("SOR"), "<none><none>");

    // The same record, genotyped from the record alone: FS and SOR come
    // back from the SB tables, SB and the raw table leave.
    VCFRecord kept = s.rec;
    Site r(2);
    r.set(0, {-3, 0, -3});
    r.set(1, {-3, 0, -3});
    r.rec = kept;
    r.c.variantType = 1;
    r.run<StrandBiasAnnotator>({"FS", "SOR", "AS_FS", "AS_SOR"}, {}, false, kStrandBiasAnnotatorDefs);
    char fs[32];
    snprintf(fs, sizeof fs, "%.3f", -10 * std::log10(fisherP(10, 0, 0, 6)));
    EXPECT_EQ(r.info("FS"), fs);
    EXPECT_EQ(r.info("AS_FS"), fs);
    EXPECT_EQ(r.f(0, "SB"), "");
    EXPECT_EQ(r.info("AS_SB_TABLE"), "<none>");
}

// -------------------------------------------------------------- rank sum

TEST(RankSumAnnotator, PileupValuesAndReadPositions)
{
    // Only reference reads: no rank sums, ReadPosEndDist all the same,
    // NBQ needs alternate reads.  Offsets 0, 99 and 50 of 100-base reads
    // give positions 0, 0 and 49.
    Site s(1);
    s.set(0, {-3, 0, -3});
    const std::string b100(100, 'C');
    for (int start : {99, 0, 49}) s.pile({.pos = start, .cigar = "100M", .bases = b100});
    s.pile({.pos = 49, .cigar = "100M", .bases = b100, .qual = 5}); // base quality 5: ignored
    s.pile({.pos = 49, .cigar = "100M", .bases = b100, .mapq = 0}); // mapping quality 0: ignored
    s.fill();
    s.run<RankSumAnnotator>({"BaseQRankSum", "MQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ"});
    EXPECT_EQ(s.info("ReadPosEndDist"), "16.333");
    EXPECT_EQ(s.rec.info.count("BaseQRankSum") + s.rec.info.count("MQRankSum") + s.rec.info.count("NBQ"), 0u);

    // With alternate reads: the tests of alternate against reference.
    Site u(1);
    u.set(0, {-3, 0, -3});
    for (int i = 0; i < 3; ++i) u.pile({.bases = "CCCCCCCCCC"});
    for (int i = 0; i < 4; ++i) u.pile({.qual = 20});
    u.fill();
    u.run<RankSumAnnotator>({"BaseQRankSum", "NBQ"});
    // Four alternate values 20 below three reference values 30.
    RankTieGroups ties{{4, 0}, {0, 3}};
    char z[32];
    snprintf(z, sizeof z, "%.3f", rankSumZ(-1, 4, 3, ties));
    EXPECT_EQ(u.info("BaseQRankSum"), z);
    EXPECT_EQ(u.info("NBQ"), "20.000");
}

TEST(RankSumAnnotator, AlleleSpecificHistogramsAndMissingValues)
{
    // gVCF: raw mapping-quality histograms, reference first.
    Site s(1);
    s.set(0, {-3, 0, -3});
    for (int i = 0; i < 12; ++i) s.score({}, {0, -3});
    for (int i = 0; i < 3; ++i) s.score({}, {-3, 0});
    s.fill();
    s.run<RankSumAnnotator>({"AS_MQRankSum"}, {}, true, kRankSumAnnotatorDefs);
    EXPECT_EQ(s.info("AS_RAW_MQRankSum"), "60,12|60,3");
    EXPECT_EQ(s.info("AS_MQRankSum"), "<none>");

    // The first alternate is not emitted: one map per allele, so the
    // fields of the alleles after the emitted ones stay empty; without
    // gVCF an emitted alternate without reads gets "." in its place.
    Site t(1, {Allele("T", 0), Allele("A", 1), Allele("G", 1)});
    t.set(0, std::vector<double>(10, -3.0));
    t.likelihoods[0].values[3] = 0; // 0/A
    for (int i = 0; i < 4; ++i) t.score({.mapq = 50}, {0, -9, -3, -3});
    for (int i = 0; i < 4; ++i) t.score({}, {-3, -9, 0, -3});
    t.fill();
    t.run<RankSumAnnotator>({"AS_MQRankSum"}, {}, true, kRankSumAnnotatorDefs);
    EXPECT_EQ(t.info("AS_RAW_MQRankSum"), "50,4|60,4||");
    t.rec.info.clear();
    t.run<RankSumAnnotator>({"AS_MQRankSum"}, {}, false, kRankSumAnnotatorDefs);
    const std::string as = t.info("AS_MQRankSum");
    RankTieGroups ties{{0, 4}, {4, 0}};
    char z[32];
    snprintf(z, sizeof z, "%.3f,.", rankSumZ(-1, 4, 4, ties));
    EXPECT_EQ(as, z);
    expectNoNan(t.rec);

    // Record-only, the alternate lost: every rank-sum key leaves.
    Site r(1, {Allele("C", 1)});
    r.set(0, {0, -3, -5});
    r.rec.addInfo("MQRankSum", "%s", "1.0");
    r.rec.addInfo("AS_RAW_MQRankSum", "%s", "60,1|60,2");
    r.rec.addInfo("NBQ", "%s", "30.0");
    r.c.variantType = 0;
    r.run<RankSumAnnotator>({"MQRankSum"});
    EXPECT_TRUE(r.rec.info.empty());
}

TEST(RankSumAnnotator, DeletionSiteUsesTheBaseAfterTheDeletion)
{
    // Scored reads over a deletion at the site: the base quality is that
    // of the query offset following the deletion.
    Site s(1, {Allele("C", 1)}, Allele("CA", 2));
    s.set(0, {-3, 0, -3});
    std::string q10(10, 'C');
    for (int i = 0; i < 3; ++i) s.score({.pos = 95, .cigar = "10M", .bases = q10}, {0, -3});
    Read* r = new Read;
    s.score({.pos = 95, .cigar = "4M2D6M", .bases = q10}, {-3, 0}, r);
    const_cast<char*>(r->qual)[4] = 7; // first base after the deletion
    s.fill();
    s.run<RankSumAnnotator>({"BaseQRankSum", "ReadPosEndDist"});
    RankTieGroups ties{{1, 0}, {0, 3}};
    char z[32];
    snprintf(z, sizeof z, "%.3f", rankSumZ(-1, 1, 3, ties));
    EXPECT_EQ(s.info("BaseQRankSum"), z);
}

// -------------------------------------------------------------- inbreeding

// n diploid samples with certain genotypes: het of them 0/1, homVar 1/1.
void certain(Site& s, int n, int het, int homVar)
{
    for (int i = 0; i < n; ++i) {
        if (i < het)
            s.set(i, {-30, 0, -30});
        else if (i < het + homVar)
            s.set(i, {-30, -30, 0});
        else
            s.set(i, {0, -30, -30});
    }
}

TEST(InbreedingAnnotator, SampleCountsAndExtremes)
{
    const std::set<std::string> keys{"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"};
    Site nine(9);
    certain(nine, 9, 3, 1);
    nine.fill();
    nine.run<InbreedingAnnotator>(keys);
    EXPECT_NE(nine.info("ExcessHet"), "<none>");
    EXPECT_EQ(nine.info("InbreedingCoeff"), "<none>");

    // All heterozygous: the largest excess of heterozygotes.
    Site het(10);
    certain(het, 10, 10, 0);
    het.fill();
    het.run<InbreedingAnnotator>(keys);
    EXPECT_EQ(het.info("InbreedingCoeff"), "-1.0000");
    EXPECT_EQ(het.info("AS_InbreedingCoeff"), "-1.0000");
    EXPECT_GT(std::stod(het.info("ExcessHet")), 20);

    // All homozygous reference: no heterozygosity expected, so no
    // coefficient; the exact test gives its half mid-p.
    Site ref(12);
    certain(ref, 12, 0, 0);
    ref.fill();
    ref.run<InbreedingAnnotator>(keys);
    EXPECT_EQ(ref.info("ExcessHet"), "3.0103");
    EXPECT_EQ(ref.info("InbreedingCoeff"), "<none>");
    expectNoNan(ref.rec);

    // Only haploid samples: nothing.
    Site hap(10);
    for (int i = 0; i < 10; ++i) hap.set(i, {0, -3}, 1);
    hap.fill();
    hap.run<InbreedingAnnotator>(keys);
    EXPECT_TRUE(hap.rec.info.empty());
}

TEST(InbreedingAnnotator, TriallelicSitesSkipAllelesNotEmitted)
{
    // A 1/2 sample counts as one homozygous alternate; the first
    // alternate is not emitted and takes no part.
    Site s(10, {Allele("A", 0), Allele("G", 1), Allele("T", 1)});
    for (int i = 0; i < 10; ++i) {
        std::vector<double> v(10, -30.0);
        v[i < 5 ? 0 : (i < 9 ? 3 : 8)] = 0; // 0/0, 0/2, or 2/3 (= 1/2 emitted)
        s.set(i, v);
    }
    s.fill();
    s.run<InbreedingAnnotator>({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
    const std::string as = s.info("AS_InbreedingCoeff");
    EXPECT_EQ(std::count(as.begin(), as.end(), ','), 1) << as;
    // refHom 5, het 4, homVar 1 (the 1/2 sample).
    char e[32];
    snprintf(e, sizeof e, "%.4f", -10 * std::log10(excessHetPValue(5, 4, 1)));
    EXPECT_EQ(s.info("ExcessHet"), e);
    expectNoNan(s.rec);
}

// --------------------------------------------------- sequence context

TEST(TandemRepeatAnnotator, RepeatUnitsAndCounts)
{
    // Reference TCACACAG with the T at the site.
    struct Case {
        const char* ref;
        const char* alt;
        const char* window; // the reference from the site on
        const char* ru;
        const char* rpa;
    };
    for (const Case& k : std::vector<Case>{
             {"TCA", "T", "TCACACAG", "CA", "3,2"},
             {"T", "TCA", "TCACACAG", "CA", "3,4"},
             {"TC", "TG", "TCACACAG", "<none>", "<none>"},  // same length
             {"TCAG", "T", "TCAGTTTA", "<none>", "<none>"}, // R 1, A 0
             {"T", "TATATAT", "TGGG", "", "<none>"},        // no AT in the reference: R 0
             {"T", "TATATAT", "TATG", "AT", "1,4"},
             {"TAATAAT", "T", "TAATAATAATG", "AAT", "3,1"},
             {"TACG", "T", "TACGACGT", "ACG", "2,1"},
         }) {
        Site s(1, {Allele(k.alt, (int)strlen(k.alt))}, Allele(k.ref, (int)strlen(k.ref)));
        std::vector<char> window(k.window, k.window + strlen(k.window));
        s.c.refBases = &window;
        s.c.refStart = 99;
        s.c.refEnd = 99 + (int)window.size();
        s.run<TandemRepeatAnnotator>({"RU", "RPA", "STR"});
        if (std::string(k.rpa) == "<none>") {
            EXPECT_TRUE(s.rec.info.empty()) << k.ref << ">" << k.alt;
            continue;
        }
        EXPECT_EQ(s.info("RU"), k.ru) << k.ref << ">" << k.alt;
        EXPECT_EQ(s.info("RPA"), k.rpa) << k.ref << ">" << k.alt;
        EXPECT_EQ(s.rec.info.count("STR"), 1u);
    }
}

TEST(GCContentAnnotator, PercentOfKnownBases)
{
    for (auto [w, gc] :
         std::vector<std::pair<const char*, const char*>>{{"ACGTNN", "50.00"}, {"AATT", "0.00"}, {"GGGCA", "80.00"}}) {
        Site s(1);
        std::vector<char> window(w, w + strlen(w));
        s.c.refBases = &window;
        s.run<GCContentAnnotator>({"GC"});
        EXPECT_EQ(s.info("GC"), gc);
    }
}

TEST(EntropyAnnotator, SpreadOverHaplotypes)
{
    auto entropy = [](std::vector<int> haps) {
        Site s(1, {Allele("C", 1)}, Allele("CA", 2));
        for (int h : haps) {
            ReadClip clip;
            clip.read = s.read({});
            clip.eoff = clip.read->len;
            clip.sloc = (uint32_t)clip.read->pos;
            clip.eloc = clip.read->end;
            RealignedRead* r = new RealignedRead(clip, false);
            r->hapIndex = h;
            s.score({}, {0, -1}, r);
        }
        s.score({.pos = 20}, {0, -1}); // does not cover the site
        s.score({}, {-NAN, 0});        // a read the caller left out
        s.run<EntropyAnnotator>({"Entropy"});
        return s.info("Entropy");
    };
    EXPECT_EQ(entropy({2, 2, 2}), "0.00");
    EXPECT_EQ(entropy({0, 1}), "0.15");
    EXPECT_EQ(entropy({}), "<none>"); // 0 / 0: no value
}

// ---------------------------------------------------------------- medians

TEST(MedianMetricsAnnotator, MediansPerSampleAndAllele)
{
    EXPECT_EQ(medianOf(*std::make_unique<std::vector<int>>(std::vector<int>{30, 35})), 33);
    Site s(2);
    s.set(0, {-3, 0, -3});
    s.set(1, {0, -3, -3});
    s.score({.qual = 30, .isize = 300}, {-3, 0});
    s.score({.qual = 35, .isize = -250}, {-3, 0});
    s.score({.qual = 40, .mapq = 0}, {-3, 0}); // mapping quality 0: not used
    s.score({.qual = 40, .mapq = 255}, {-3, 0});
    s.score({.pos = 80, .isize = 200}, {-3, 0}); // ends before the site: MFRL and MMQ only
    s.score({.sample = 1, .isize = 100}, {0, -3});
    s.fill();
    s.run<MedianMetricsAnnotator>({}, {"MBQ", "MPOS", "MFRL", "MMQ"});
    EXPECT_EQ(s.f(0, "MBQ"), "33");
    EXPECT_EQ(s.f(0, "MFRL"), "0,250");
    EXPECT_EQ(s.f(0, "MMQ"), "60");
    EXPECT_EQ(s.f(0, "MPOS"), "4"); // offset 4 of 10 bases
    // A sample whose reads all support the reference: zeros for the
    // alternate.
    EXPECT_EQ(s.f(1, "MFRL"), "100,0");
    EXPECT_EQ(s.f(1, "MBQ") + s.f(1, "MPOS") + s.f(1, "MMQ"), "000");
}

TEST(MedianMetricsAnnotator, SitesInAndAfterDeletions)
{
    // 10M3D10M from 90: the site at 100 lies in the deletion (query
    // offset 10 is used); at 105 it is the third base of the second block
    // (offset 12), which the segment walk lands in the deletion: no MBQ.
    for (auto [pos, mbq] : std::vector<std::pair<int, const char*>>{{100, "21"}, {105, "0"}}) {
        Site s(1);
        s.c.pos = (Locus)pos;
        s.set(0, {-3, 0, -3});
        Read* r = new Read;
        s.score({.pos = 90, .cigar = "10M3D10M", .bases = std::string(20, 'C')}, {-3, 0}, r);
        for (int i = 0; i < 20; ++i) const_cast<char*>(r->qual)[i] = (char)(11 + i);
        s.fill();
        s.run<MedianMetricsAnnotator>({}, {"MBQ", "MMQ"});
        EXPECT_EQ(s.f(0, "MBQ"), mbq) << pos;
        EXPECT_EQ(s.f(0, "MMQ"), "60");
    }
}

} // namespace
