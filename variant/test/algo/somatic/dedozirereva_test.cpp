// The pieces of DEdozirereva that work on a few numbers: overlap removal of
// mate pairs at a site, the area-info summary of a region's reads, the
// tandem repeat of an allele, the best-pair rule, the rank-sum test, the
// quality tables of the locus calculation and the trace of how the
// assembler's read sequences sit in the assembled haplotypes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/read_sequence_list.h"
#include "algo/hapcall/somatic_assembly.h"
#include "algo/assembler/local_assembler.h"
#include "algo/somatic/dedozirereva.h"
#include "algo/somatic/dedozirereva_annotators.h"
#include "algo/somatic/dedozirereva_novo.h"
#include "algo/somatic/dedozirereva_region_work.h"
#include "algo/somatic/vizozeruvere2.h"
#include "base/logger.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// Clips of reads spanning [sloc, eloc), each of sample 0 (tumor) or 1.
struct Clips {
    ReadGroup tumor, normal;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
    std::vector<double> rows; // E values per clip
    std::vector<uint32_t> status;
    std::vector<int32_t> mates;

    Clips()
    {
        tumor.sampleIdx = 0;
        normal.sampleIdx = 1;
    }
    // A clip with its row of site likelihoods; mate: an earlier clip's index.
    void add(bool isTumor, uint32_t sloc, uint32_t eloc, std::vector<double> row, int mate = -1)
    {
        reads.emplace_back();
        Read& r = reads.back();
        r.name = "r";
        r.readGroup = isTumor ? &tumor : &normal;
        r.pos = (int32_t)sloc;
        r.end = eloc;
        r.mapq = 60;
        ReadClip c;
        c.read = &r;
        c.sloc = sloc;
        c.eloc = eloc;
        c.soff = 0;
        c.eoff = (int32_t)(eloc - sloc);
        clips.push_back(c);
        rows.insert(rows.end(), row.begin(), row.end());
        status.push_back(CLIP_PASS_BASE_FILTER | CLIP_PASS_LIKELIHOOD | CLIP_AT_SITE | CLIP_PASS_DOWNSAMPLE);
        mates.push_back(mate);
        if (mate >= 0) mates[(size_t)mate] = (int32_t)clips.size() - 1;
    }
    bool kept(size_t i) const { return (status[i] & CLIP_PASS_OVERLAP) != 0; }
};

TEST(DedozirerevaOverlap, OneMateOfAPairCountsAtTheSite)
{
    struct Case {
        const char* what;
        bool tumor;
        std::vector<double> first, second;
        bool keepFirst, keepSecond;
    };
    // Rows over (reference, alternate 1, alternate 2).
    const std::vector<Case> cases = {
        {"tumor mates agree, the first surer", true, {-9, -1, -9}, {-9, -2, -9}, true, false},
        {"tumor mates agree, the second surer", true, {-9, -2, -9}, {-9, -1, -9}, false, true},
        {"tumor mates agree equally: the later stays", true, {-9, -1, -9}, {-9, -1, -9}, false, true},
        {"tumor mates disagree: neither", true, {-1, -9, -9}, {-9, -1, -9}, false, false},
        {"normal mates, the later shows the alternate", false, {-1, -9, -9}, {-9, -1, -9}, false, true},
        {"normal mates, the earlier shows the alternate", false, {-9, -1, -9}, {-1, -9, -9}, true, false},
        {"normal mates with different alternates: the earlier", false, {-9, -1, -9}, {-9, -9, -1}, true, false},
    };
    for (const Case& k : cases) {
        Clips c;
        c.add(k.tumor, 100, 200, k.first);
        c.add(k.tumor, 150, 250, k.second, 0);
        c.add(k.tumor, 120, 220, {-1, -9, -9}); // unpaired: always counts
        removeOverlappingMates(160, c.clips, c.rows, 3, 0, c.mates, c.status);
        EXPECT_EQ(c.kept(0), k.keepFirst) << k.what;
        EXPECT_EQ(c.kept(1), k.keepSecond) << k.what;
        EXPECT_TRUE(c.kept(2)) << k.what;
        // Links of kept clips point at each other, a lone clip at itself.
        EXPECT_EQ(c.mates[2], 2) << k.what;
        EXPECT_EQ(c.mates[1], 0) << k.what;
        EXPECT_EQ(c.mates[0], 1) << k.what;
    }
}

TEST(DedozirerevaOverlap, PairsThatDoNotBothCoverTheSiteOrWereDownsampledStay)
{
    Clips c;
    c.add(true, 100, 150, {-1, -9});
    c.add(true, 150, 250, {-9, -1}, 0);
    removeOverlappingMates(160, c.clips, c.rows, 2, 0, c.mates, c.status);
    EXPECT_TRUE(c.kept(0));
    EXPECT_TRUE(c.kept(1));
    // A mate that downsampling dropped leaves the other alone.
    Clips d;
    d.add(true, 100, 200, {-1, -9});
    d.add(true, 150, 250, {-9, -1}, 0);
    d.status[0] &= ~CLIP_PASS_DOWNSAMPLE;
    removeOverlappingMates(160, d.clips, d.rows, 2, 0, d.mates, d.status);
    EXPECT_FALSE(d.kept(0));
    EXPECT_TRUE(d.kept(1));
}

TEST(DedozirerevaAreaInfo, ReadSplitOverHaplotypes)
{
    // Rows over three haplotypes; informative reads need
    // CLIP_PASS_LIKELIHOOD, rows starting with NaN are not counted.
    Clips c;
    auto add = [&](int hap, bool informative) {
        std::vector<double> row{-9, -9, -9};
        row[(size_t)hap] = -1;
        c.add(true, 100, 200, row);
        if (!informative) c.status.back() &= ~CLIP_PASS_LIKELIHOOD;
    };
    for (int i = 0; i < 5; ++i) add(0, true);
    for (int i = 0; i < 3; ++i) add(1, true);
    add(2, true);
    DEdozirereva::AreaInfo info;
    const std::vector<int> order{0, 1, 2};
    ASSERT_TRUE(summarizeAreaReads(3, order, c.rows, c.clips, c.status, 0, info, true, true));
    EXPECT_EQ(info.totalReads, 9);
    EXPECT_EQ(info.poorReads, 0);
    EXPECT_EQ(info.diploidReads, 8); // the two best haplotypes
    EXPECT_EQ(info.haplotypeCount, 3);
    EXPECT_NEAR(info.entropy,
                -(5.0 / 9 * std::log(5.0 / 9) + 3.0 / 9 * std::log(3.0 / 9) + 1.0 / 9 * std::log(1.0 / 9)), 1e-12);

    // 2/2 over two haplotypes and two poor reads.
    Clips d;
    for (int h : {0, 0, 1, 1}) {
        std::vector<double> row{-9, -9};
        row[(size_t)h] = -1;
        d.add(true, 100, 200, row);
    }
    d.add(false, 100, 200, {-1, -1});
    d.add(false, 100, 200, {-1, -1});
    d.status[4] &= ~CLIP_PASS_LIKELIHOOD;
    d.status[5] &= ~CLIP_PASS_LIKELIHOOD;
    DEdozirereva::AreaInfo two;
    ASSERT_TRUE(summarizeAreaReads(2, {0, 1}, d.rows, d.clips, d.status, 0, two, true, true));
    EXPECT_EQ(two.totalReads, 6);
    EXPECT_EQ(two.poorReads, 2);
    EXPECT_EQ(two.diploidReads, 4);
    EXPECT_NEAR(two.entropy, -2 * (2.0 / 6) * std::log(2.0 / 6) + (2.0 / 6) * std::log(6.0), 1e-12);
    // Tumor reads only: 2/2, ln 2.
    DEdozirereva::AreaInfo tumorOnly;
    ASSERT_TRUE(summarizeAreaReads(2, {0, 1}, d.rows, d.clips, d.status, 0, tumorOnly, true, false));
    EXPECT_NEAR(tumorOnly.entropy, std::log(2.0), 1e-12);

    // Nothing with likelihoods: false and the record stays zero.
    Clips e;
    e.add(true, 100, 200, {NAN, NAN});
    DEdozirereva::AreaInfo none;
    EXPECT_FALSE(summarizeAreaReads(2, {0, 1}, e.rows, e.clips, e.status, 0, none, true, true));
    EXPECT_EQ(none.totalReads, 0);
    EXPECT_EQ(none.entropy, 0.0);
}

TEST(DedozirerevaAnnotators, TandemRepeatOfAnAllele)
{
    struct Case {
        const char *ref, *alt, *context;
        bool written;
        const char* unit;
        int refCount, altCount;
    };
    const std::vector<Case> cases = {
        {"A", "ACA", "CACAT", true, "CA", 2, 3},
        {"ACA", "A", "CACAT", true, "CA", 2, 1},
        {"G", "GATAT", "GGG", false, "", 0, 0},    // no AT in the reference: refCount 0
        {"G", "GATAT", "ATGG", true, "AT", 1, 3},  // the unit of ATAT is AT
        {"G", "GATA", "ATAGG", true, "ATA", 1, 2}, // ATA does not repeat inside itself
        {"A", "C", "AAAA", false, "", 0, 0},       // a mismatch
        // ACACA>AG: the ALT holds no unit while the REF holds two, a count
        // of -2 for the ALT; no repeat is written rather than a negative one.
        {"ACACA", "AG", "CAT", false, "", 0, 0},
    };
    for (const Case& k : cases) {
        RepeatInfo info;
        EXPECT_EQ(tandemRepeatOf(k.ref, k.alt, k.context, info), k.written) << k.ref << ">" << k.alt;
        if (!k.written) continue;
        EXPECT_EQ(info.unit, k.unit) << k.ref << ">" << k.alt;
        EXPECT_EQ(info.refCount, k.refCount) << k.ref << ">" << k.alt;
        EXPECT_EQ(info.altCount, k.altCount) << k.ref << ">" << k.alt;
    }
}

TEST(DedozirerevaAnnotators, BestPairRuleAndRankSum)
{
    int best, second;
    const double tie[] = {-1.0, -1.0 + 5e-7, -3.0};
    bestTwoIndexes(tie, 3, best, second);
    EXPECT_EQ(best, 0); // within 1e-6 the earlier index wins
    EXPECT_EQ(second, 1);
    const double later[] = {-3.0, -1.0, -2.0};
    bestTwoIndexes(later, 3, best, second);
    EXPECT_EQ(best, 1);
    EXPECT_EQ(second, 2);
    bestTwoIndexes(later, 1, best, second);
    EXPECT_EQ(second, -1);

    EXPECT_TRUE(std::isnan(rankSumTest(-1, {}, {1.0})));
    // Exact path (both sizes at most 9) and normal approximation: the first
    // vector ranking higher gives a positive z either way.
    const double small = rankSumTest(-1, {5, 6, 7, 8, 9, 10, 11, 12, 13}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_GT(small, 0);
    const double large = rankSumTest(-1, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {1, 2});
    EXPECT_GT(large, 0);
    EXPECT_LT(rankSumTest(-1, {1, 2}, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}), 0);
    EXPECT_EQ(rankSumTest(-1, {3, 3, 3}, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3}), 0.0);
}

TEST(DedozirerevaTables, QualityRowsAndBaseCodes)
{
    DEdozirereva::fillTables();
    const auto& q0 = DEdozirereva::qualityTable[0];
    EXPECT_TRUE(std::isinf(q0[0]) && q0[0] < 0);
    EXPECT_EQ(q0[3], 0.0);
    const auto& q30 = DEdozirereva::qualityTable[30];
    EXPECT_DOUBLE_EQ(q30[0], std::log10(0.999));
    EXPECT_NEAR(q30[1], std::log10(0.999 / 2 + 0.001 / 6), 1e-4);
    EXPECT_NEAR(q30[2], std::log10(0.001 / 3), 1e-12);
    EXPECT_NEAR(q30[6], std::log10(2 * 0.999 / 3), 1e-12);
    EXPECT_EQ(DEdozirereva::baseCodes['G'], 2);
    EXPECT_EQ(DEdozirereva::baseCodes['g'], 4);
    EXPECT_EQ(DEdozirereva::baseCodes['N'], 4);
    // The normal-alternate count filter defaults to 1.
    EXPECT_EQ(DEdozirerevaParam().max_normal_alt_cnt, 1);
}

} // namespace

// The traced assembly: every read sequence with the haplotypes that hold it
// (index, first offset), the count held by none, then the haplotypes' read
// cover, most indispensable first.
TEST(DedozirerevaAssembly, TracedHaplotypeCover)
{
    static const char kRef[] = "ACGTACGTTT", kAlt[] = "ACGTTCGTTT";
    GenomeLoc loc;
    loc.contigName = "c1";
    loc.start = 100;
    loc.stop = 110;
    const Haplotype ref(kRef, 10, loc, true), alt(kAlt, 10, loc, false);
    AssemblyResultSet result;
    result.add(&ref);
    result.add(&alt);
    GRAPH::ReadSequenceList seqs(3, 10);
    const char* sample = GRAPH::ReadSequenceList::kUnnamedSample;
    seqs.add("ref", sample, kRef, 0, 10, 1, true);
    seqs.add("r1", sample, "xCGTTCG", 1, 7, 1, false); // the alternate haplotype alone, at 1
    seqs.add("r2", sample, "ACGTA", 0, 5, 2, false);   // the reference alone, twice
    seqs.add("r3", sample, "GGGG", 0, 4, 1, false);    // neither
    seqs.add("r4", sample, "CGT", 0, 3, 1, false);     // both, at 1
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    const Logger log("test");
    traceHaplotypeCover(f, log, Interval{"c1", 100, 110}, ref, seqs, result);
    std::string text(4096, '\0');
    rewind(f);
    text.resize(fread(text.data(), 1, text.size(), f));
    fclose(f);
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 10u) << text;
    EXPECT_EQ(lines[0], "read clips matching haps:");
    EXPECT_EQ(lines[1], "ref:0-10:1:ACGTACGTTT:r (0,0)");
    EXPECT_EQ(lines[2], "r1:1-7:1:CGTTCG:- (1,1)");
    EXPECT_EQ(lines[3], "r2:0-5:2:ACGTA:- (0,0)");
    EXPECT_EQ(lines[4], "r3:0-4:1:GGGG:-");
    EXPECT_EQ(lines[5], "r4:0-3:1:CGT:- (0,1) (1,1)");
    EXPECT_EQ(lines[6], "Total 1 unmatched reads");
    EXPECT_EQ(lines[7], "p_cover\tp_distinct\to_distinct\to_cover");
    // The alternate haplotype holds r1 alone (1) and goes first; r4 then
    // falls to the reference, which ends with 1 + 2 + 1 of its own.
    EXPECT_EQ(lines[8].rfind("4\t4\t3\t4\tbases=ACGTACGTTT", 0), 0u) << lines[8];
    EXPECT_EQ(lines[9].rfind("5\t1\t1\t2\tbases=ACGTTCGTTT", 0), 0u) << lines[9];
}

// The single-k-mer assembler of each somatic caller: VIzozeruvere2 tests
// its graphs for cycles after pruning and joins back dangling branches of
// more than 4 vertices; DEdozirereva and TNfocus's caller test before
// pruning and join back every dangling branch.
TEST(DedozirerevaAssembly, EachCallersGraphSettings)
{
    struct Case {
        const char* caller;
        SomaticAssemblySettings settings;
        int danglingMinLength;
        bool cycleCheckAfterPruning;
    };
    const VIzozeruvere2Param vizo;
    const DEdozirerevaParam dedo;
    const DEdozirerevaNovoBase::Param tnfocus;
    for (const Case& c : std::vector<Case>{
             {"VIzozeruvere2", VIzozeruvere2::Engine::assemblySettings(vizo), 4, true},
             {"DEdozirereva", DEdozirereva::Engine::assemblySettings(dedo), 0, false},
             {"TNfocus", DEdozirereva::Engine::assemblySettings(tnfocus), 0, false},
         }) {
        SCOPED_TRACE(c.caller);
        HCLocalAssembler a;
        setUpSomaticGraph(a, c.settings, 0);
        EXPECT_EQ(a.danglingMinLength, c.danglingMinLength);
        EXPECT_EQ(a.cycleCheckAfterPruning, c.cycleCheckAfterPruning);
        EXPECT_EQ(a.maxPruneFactor, 15);
    }
}

// Which clips of a region with one insertion may be at its site, and so
// are scored: those whose read reaches it where it is aligned (soft-clipped
// bases and 2 bases on each side count), those that realignment to either
// haplotype would move there, and those the aligner would have to place;
// not a clip found once and exact in each haplotype away from the site.
TEST(DedozirerevaSiteClips, ReadsThatMayReachTheSite)
{
    // A padded region of 160 bases without repeats from 1000; the
    // insertion GATC after reference base 1080.
    std::string ref;
    uint32_t x = 12345;
    while (ref.size() < 160) {
        x = x * 1103515245u + 12345u;
        ref += "ACGT"[(x >> 16) & 3];
    }
    const std::string alt = ref.substr(0, 81) + "GATC" + ref.substr(81);
    auto haplotype = [](const std::string& b, bool isRef, const Cigar& cigar) {
        GenomeLoc loc;
        loc.start = 1000;
        loc.stop = 1160;
        loc.contigName = "chr1";
        return new Haplotype(b.c_str(), b.size(), loc, isRef, 0, cigar);
    };
    Cigar refCigar, altCigar;
    refCigar.appendCigarOp(160, CigarOperator::M);
    altCigar.appendCigarOp(81, CigarOperator::M);
    altCigar.appendCigarOp(4, CigarOperator::I);
    altCigar.appendCigarOp(79, CigarOperator::M);
    DEdozirerevaRegionWork w;
    w.refBases.assign(ref.begin(), ref.end());
    w.refStart = 1000;
    w.refEnd = 1160;
    w.trimmed = Interval{"chr1", 1060, 1100};
    w.refHap.reset(haplotype(ref, true, refCigar));
    w.haplotypes = {haplotype(ref, true, refCigar), haplotype(alt, false, altCigar)};
    w.events[1080].push_back(DEdozirereva::VarEntry{1, Allele(w.haplotypes[0]->bases + 80, 1),
                                                    Allele(w.haplotypes[1]->bases + 80, 5), 0x80000000u});

    struct Case {
        const char* what;
        std::string bases;
        uint32_t sloc;      // where the clip is aligned
        int32_t soff, eoff; // the clip inside the read
        bool reach;
    };
    std::string mismatch = ref.substr(0, 30);
    mismatch[12] = mismatch[12] == 'A' ? 'C' : 'A';
    const std::vector<Case> cases = {
        {"over the site", ref.substr(60, 40), 1060, 0, 40, true},
        {"in the flank, found once and exact in both haplotypes", ref.substr(0, 30), 1000, 0, 30, false},
        {"past the site, found once and exact in both haplotypes", ref.substr(120, 40), 1120, 0, 40, false},
        {"aligned away, realigned next to the site", ref.substr(50, 29), 1120, 0, 29, true},
        {"in the flank with a mismatch", mismatch, 1000, 0, 30, true},
        {"its soft-clipped bases reach the site", ref.substr(82, 38), 1090, 8, 38, true},
        {"its last base 2 before the site", ref.substr(49, 30), 1049, 0, 30, true},
        {"its last base 3 before the site", ref.substr(48, 30), 1048, 0, 30, false},
    };
    std::deque<std::string> bases;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
    for (const Case& c : cases) {
        bases.push_back(c.bases);
        reads.emplace_back();
        Read& r = reads.back();
        r.name = "r";
        r.seq = bases.back().c_str();
        r.len = (int32_t)c.bases.size();
        r.pos = (int32_t)c.sloc - c.soff;
        r.end = c.sloc + (uint32_t)(c.eoff - c.soff);
        ReadClip clip;
        clip.read = &r;
        clip.soff = c.soff;
        clip.eoff = c.eoff;
        clip.sloc = c.sloc;
        clip.eloc = c.sloc + (uint32_t)(c.eoff - c.soff);
        clips.push_back(clip);
    }
    std::vector<char> reach;
    EXPECT_EQ(DEdozirereva::Engine::clipsReachingSites(w, clips, reach), 1u);
    ASSERT_EQ(reach.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reach[i] != 0, cases[i].reach) << cases[i].what;
    // A second alternate allele at another site is counted.
    w.events[1090].push_back(
        DEdozirereva::VarEntry{1, Allele(w.haplotypes[0]->bases + 90, 1), Allele(w.haplotypes[1]->bases + 94, 1), 0});
    EXPECT_EQ(DEdozirereva::Engine::clipsReachingSites(w, clips, reach), 2u);
}
