// Somatic genotyping of one locus: tumor and normal likelihoods, the
// high-confidence counts, QUAL, the pre-filter and synthetic chain of the
// synthetic mode, the selection of phasing haplotypes and the phaser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "algo/somatic/somatic_genotyping.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads of one locus: each a tumor flag, a mapping quality and a row.
struct Locus {
    std::vector<double> L;
    std::vector<uint32_t> status;
    TNReads reads;

    Locus(size_t E, bool hasNormal = true)
    {
        reads.E = E;
        reads.hasNormal = hasNormal;
    }
    void add(bool tumor, std::vector<double> row, uint32_t st = TN_CLIP_ALLELE_PASS_OVERLAP, int mapq = 60)
    {
        L.insert(L.end(), row.begin(), row.end());
        status.push_back(st);
        reads.tumor.push_back(tumor ? 1 : 0);
        reads.mapq.push_back(mapq);
    }
    TNReads& view()
    {
        reads.likelihoods = L.data();
        reads.R = status.size();
        reads.status = &status;
        return reads;
    }
};

TEST(SomaticGenotyping, NormalAndTumorLikelihoods)
{
    // A normal with every read clearly on the reference: genotype 0/0 and
    // NLOD close to log10 2 per read.
    Locus x(2);
    for (int i = 0; i < 20; ++i) x.add(false, {-1.0, -5.0});
    for (int i = 0; i < 16; ++i) x.add(true, {-1.0, -5.0});
    for (int i = 0; i < 4; ++i) x.add(true, {-5.0, -1.0});
    // A tumor read that cannot tell REF from ALT counts for neither.
    x.add(true, {-1.0, -1.05});
    TNInfo info;
    info.reset(1);
    calcTNInfo(x.view(), TN_CLIP_ALLELE_PASS_OVERLAP, false, info);
    EXPECT_EQ(info.besti, 0);
    EXPECT_EQ(info.bestj, 0);
    EXPECT_EQ(info.refCount[0], 16);
    EXPECT_EQ(info.altCount[0], 4);
    EXPECT_DOUBLE_EQ(info.alleleFraction[0], 0.2);
    EXPECT_NEAR(info.nlod(0), 20 * std::log10(2.0), 2e-3);
    EXPECT_GT(info.tlod(0), 6.3);
    // NLODF takes the tumor's fraction (floored at 0.2) for the normal.
    EXPECT_GT(info.nlodf(0), 0.5);

    // A normal read of mapping quality 0 moves NLODF only.
    Locus y = x;
    y.add(false, {-5.0, -1.0}, TN_CLIP_ALLELE_PASS_OVERLAP, 0);
    TNInfo withZero;
    withZero.reset(1);
    calcTNInfo(y.view(), TN_CLIP_ALLELE_PASS_OVERLAP, false, withZero);
    EXPECT_DOUBLE_EQ(withZero.nlod(0), info.nlod(0));
    EXPECT_LT(withZero.nlodf(0), info.nlodf(0));

    // Reads without the mask, and reads out of play, do not count.
    Locus z = x;
    z.add(true, {-5.0, -1.0}, TN_CLIP_ALLELE_PASS_OVERLAP_LOWMQ);
    z.add(true, {kNaN, -1.0});
    TNInfo masked;
    masked.reset(1);
    calcTNInfo(z.view(), TN_CLIP_ALLELE_PASS_OVERLAP, false, masked);
    EXPECT_EQ(masked.altCount[0], 4);
    EXPECT_DOUBLE_EQ(masked.tlod(0), info.tlod(0));
}

TEST(SomaticGenotyping, HetNormalHidesTheTumorAlt)
{
    // A normal heterozygous for the alt: tumor reads are weighed against the
    // het mixture and the alt is no somatic call.
    Locus x(2);
    for (int i = 0; i < 10; ++i) x.add(false, {-1.0, -5.0});
    for (int i = 0; i < 10; ++i) x.add(false, {-5.0, -1.0});
    for (int i = 0; i < 10; ++i) x.add(true, {-1.0, -5.0});
    for (int i = 0; i < 10; ++i) x.add(true, {-5.0, -1.0});
    TNInfo info;
    info.reset(1);
    calcTNInfo(x.view(), TN_CLIP_ALLELE_PASS_OVERLAP, false, info);
    EXPECT_EQ(info.besti, 0);
    EXPECT_EQ(info.bestj, 1);
    EXPECT_LT(info.nlod(0), 0);
    EXPECT_LT(info.tlod(0), 1.0);
}

TEST(SomaticGenotyping, HighConfidenceCounts)
{
    Locus x(3);
    // Tumor: three clear alt-1 reads (margin 2) and two REF reads; one of
    // them lacks the mask but tumor reads count whatever their status.
    for (int i = 0; i < 3; ++i) x.add(true, {-3.0, -1.0, -6.0});
    x.add(true, {-1.0, -3.0, -6.0});
    x.add(true, {-1.0, -3.0, -6.0}, 0);
    // A tumor row blanked (NaN in column 0) by an earlier alt's annotation
    // counts nowhere.
    x.add(true, {kNaN, -1.0, -6.0});
    // Normal: one clear alt read, one REF read and one kept row blanked by
    // an earlier alt's annotation.  At a triallelic site the blanked row's
    // best is the REF and its margin NaN, which is not at most 0.2: it
    // counts as a REF read, but never at the significance threshold; a
    // bi-allelic count skips it.
    x.add(false, {-3.0, -1.0, -6.0});
    x.add(false, {-1.0, -3.0, -6.0});
    x.add(false, {kNaN, -1.0, -6.0});
    // A normal row without the mask counts nowhere, blanked or not.
    x.add(false, {kNaN, -1.0, -6.0}, 0);
    for (bool triallelic : {false, true}) {
        HighConfCounts hc;
        calcAltRefCnt(x.view(), TN_CLIP_ALLELE_PASS_OVERLAP, 0, triallelic, hc);
        EXPECT_EQ(hc.tumorAlt, 3) << triallelic;
        EXPECT_EQ(hc.tumorRef, 2) << triallelic;
        EXPECT_EQ(hc.tumorDepth, 5) << triallelic;
        EXPECT_EQ(hc.normalAlt, 1) << triallelic;
        EXPECT_EQ(hc.normalRef, triallelic ? 2 : 1) << triallelic;
        EXPECT_EQ(hc.normalDepth, triallelic ? 3 : 2) << triallelic;
        EXPECT_EQ(hc.normalAltSig, 1) << triallelic;
        EXPECT_EQ(hc.normalRefSig, 1) << triallelic;
        EXPECT_EQ(hc.normalDepthSig, 2) << triallelic;
    }
    // Without a normal sample no normal count is made.
    x.reads.hasNormal = false;
    HighConfCounts hc;
    calcAltRefCnt(x.view(), TN_CLIP_ALLELE_PASS_OVERLAP, 0, false, hc);
    EXPECT_EQ(hc.normalDepth, 0);
    // A weak alt read (margin 1 against a mean of 2) is below the
    // significance threshold of 0.5 x 2 only when it is under 1.
    Locus w(2);
    w.add(true, {-3.0, -1.0});
    w.add(true, {-1.5, -1.0});
    w.add(false, {-1.3, -1.0});
    calcAltRefCnt(w.view(), TN_CLIP_ALLELE_PASS_OVERLAP, 0, false, hc);
    EXPECT_EQ(hc.tumorAlt, 1); // threshold max(0.5 * 1.25, 0.1) = 0.625
    EXPECT_EQ(hc.normalAlt, 1);
    EXPECT_EQ(hc.normalAltSig, 0);
}

TEST(SomaticGenotyping, Qual)
{
    const double lowest = std::numeric_limits<double>::lowest();
    EXPECT_NEAR(somaticQual(1, 0 - lowest, false), 10.414, 1e-3);
    EXPECT_NEAR(somaticQual(3.7, 0.8, true), 8.634, 1e-3);
    EXPECT_DOUBLE_EQ(somaticQual(400, 1e300, false), 4000);
}

TEST(SomaticGenotyping, ThresholdSetsAndSyntheticChain)
{
    EXPECT_EQ(synThresholdSet("chrX", 1, 1), SynThresholds::SNV_CHRX);
    EXPECT_EQ(synThresholdSet("x", 3, 1), SynThresholds::INDEL_CHRX);
    EXPECT_EQ(synThresholdSet("chrX_random", 1, 1), SynThresholds::SNV);
    EXPECT_EQ(synThresholdSet("chr1", 1, 2), SynThresholds::INDEL);

    TNRecordInfo good;
    good.tlodLowmq = 30;
    good.afLowmq = 0.3;
    good.nlodfLowmq = 10;
    good.ecnt = 1;
    EXPECT_EQ(syntheticFilter(good, SynThresholds::SNV, true), nullptr);
    // Only the first matching step names the record.
    TNRecordInfo weak = good;
    weak.tlodLowmq = 1;
    weak.nlodfLowmq = 0;
    EXPECT_STREQ(syntheticFilter(weak, SynThresholds::SNV, true), "t_lod_fstar");
    TNRecordInfo germ = good;
    germ.nlodfLowmq = 5; // above 0.45, below the at-risk 6.95
    EXPECT_EQ(syntheticFilter(germ, SynThresholds::SNV, true), nullptr);
    germ.germlineAtRisk = true;
    EXPECT_STREQ(syntheticFilter(germ, SynThresholds::SNV, true), "germline_risk");
    EXPECT_EQ(syntheticFilter(germ, SynThresholds::SNV, false), nullptr);
    // A record alone in its region is never clustered; three are homologous.
    TNRecordInfo three = good;
    three.ecnt = 3;
    three.minEd = 20;
    EXPECT_STREQ(syntheticFilter(three, SynThresholds::SNV, true), "homologous_mapping_event");
    three.minEd = 5;
    EXPECT_STREQ(syntheticFilter(three, SynThresholds::SNV, true), "clustered_events");
}

TEST(SomaticGenotyping, PreFilter)
{
    TNRecordInfo x;
    x.tlod = 5;
    x.tlodLowmq = 3.5;
    x.af = x.afLowmq = 0.5;
    x.nlodf = x.nlodfLowmq = 3;
    x.afdp = x.afdpLowmq = 40;
    x.normalDepth = x.normalDepthLowmq = 30;
    x.tumorAltHc = x.tumorAltHcLowmq = 20;
    bool pvs = false;
    // Not weak (TLOD 5), no normal evidence: kept; level 3 adds p-values.
    TNRecordInfo a = x;
    EXPECT_TRUE(somaticPreFilter(a, 2, true, false, pvs));
    EXPECT_FALSE(pvs);
    EXPECT_TRUE(somaticPreFilter(a, 3, true, false, pvs));
    EXPECT_TRUE(pvs);
    EXPECT_LE(a.pv, 0.2);
    // Normal evidence drops it outside given mode.
    TNRecordInfo b = x;
    b.normalAltHc = 3;
    EXPECT_FALSE(somaticPreFilter(b, 3, true, false, pvs));
    EXPECT_TRUE(somaticPreFilter(b, 3, true, true, pvs));
    // Weak without a normal: dropped unless in given mode.
    TNRecordInfo c = x;
    c.af = c.afLowmq = 0.01;
    EXPECT_FALSE(somaticPreFilter(c, 4, false, false, pvs));
    EXPECT_TRUE(somaticPreFilter(c, 4, false, true, pvs));
}

// Records of one region for the phaser, at positions 100, 110, ...
std::vector<VCFRecord> records(size_t n)
{
    static const char* const kBases = "ACGT";
    std::vector<VCFRecord> r(n);
    for (size_t i = 0; i < n; ++i) {
        r[i].pos = 100 + 10 * (int32_t)i;
        r[i].ref = Allele(kBases, 1);
        r[i].alt.push_back(Allele(kBases + 2, 1));
    }
    return r;
}

TEST(SomaticGenotyping, PhaseSets)
{
    const std::vector<Allele> alts{Allele("G", 1)};
    struct Site {
        std::vector<int> carriers;
        bool germline;
    };
    // Runs the phaser over sites on 4 supported haplotypes; returns each
    // record's PID and PGT values joined.
    auto phase = [&](const std::vector<Site>& sites, int32_t* span = nullptr) {
        std::vector<VCFRecord> recs;
        const std::vector<int> supported{1, 1, 1, 1};
        TNPhaser phaser(4, &recs, &supported);
        std::vector<VCFRecord> all = records(sites.size());
        for (size_t i = 0; i < sites.size(); ++i) {
            recs.push_back(all[i]);
            std::vector<int> ref;
            for (int h = 0; h < 4; ++h)
                if (std::find(sites[i].carriers.begin(), sites[i].carriers.end(), h) == sites[i].carriers.end())
                    ref.push_back(h);
            phaser.add(alts, {ref, sites[i].carriers}, sites[i].germline);
        }
        phaser.phase("TUMOR");
        if (span != nullptr) *span = phaser.phaseSpan;
        std::vector<std::string> out;
        for (VCFRecord& r : recs) {
            std::string s;
            for (const char* key : {"PID", "PGT"})
                for (const std::string& v : r.format["TUMOR"][key]) s += v + " ";
            out.push_back(s);
        }
        return out;
    };
    // Same carriers: one set named after the first, both 0|1.
    int32_t span = 0;
    std::vector<std::string> p = phase({{{2}, false}, {{2}, false}}, &span);
    EXPECT_EQ(p[0], "101_A_G 0|1 ");
    EXPECT_EQ(p[1], "101_A_G 0|1 ");
    EXPECT_EQ(span, 10);
    // Complementary carriers among the supported haplotypes.
    p = phase({{{0, 1}, false}, {{2, 3}, false}});
    EXPECT_EQ(p[0], "101_A_G 0|1 ");
    EXPECT_EQ(p[1], "101_A_G 1|0 ");
    // A record alone, or carried by no supported haplotype, gets nothing.
    p = phase({{{2}, false}, {{3}, false}, {{}, false}});
    for (const std::string& s : p) EXPECT_EQ(s, "");
    // A variant nested in two germline-risk sets joins both sets, but a
    // record carries one PID and one PGT per sample: the first set's.
    p = phase({{{2}, true}, {{2, 3}, true}, {{2}, false}});
    EXPECT_EQ(p[0], "101_A_G 0|1 ");
    EXPECT_EQ(p[1], "111_A_G 0|1 ");
    EXPECT_EQ(p[2], "101_A_G 0|1 ");
}

TEST(SomaticGenotyping, PhasingHaplotypes)
{
    // 3 haplotypes; haplotype 0 best for 4 reads, 1 for 3, 2 ties with 1 on
    // every read it explains.
    std::vector<double> L;
    for (int i = 0; i < 4; ++i) L.insert(L.end(), {-1, -5, -5});
    for (int i = 0; i < 3; ++i) L.insert(L.end(), {-5, -1, -5});
    for (int i = 0; i < 2; ++i) L.insert(L.end(), {-5, -1, -1});
    L.insert(L.end(), {kNaN, 0, 0});
    std::vector<int> flags;
    selectPhasingHaplotypes(L.data(), 10, 3, 2, flags);
    EXPECT_EQ(flags, (std::vector<int>{1, 1, 0}));
    selectPhasingHaplotypes(L.data(), 10, 3, 5, flags);
    EXPECT_EQ(flags, (std::vector<int>{0, 1, 0}));
}

} // namespace
