// Site columns and genotype fields: genotype choice, PL and GQ, no-calls,
// renumbering around alleles that are not emitted, the PL cut-off for many
// genotypes, GQ statistics, AD and DP from a pileup and from scored reads,
// and the record-only PGT repair.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/callbase/annotator.h"
#include "algo/callbase/variant_call_output.h"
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

struct Site {
    explicit Site(int nSamples, std::vector<Allele> a = {}) : alts(std::move(a))
    {
        for (int i = 0; i < nSamples; ++i) {
            samples.push_back("S" + std::to_string(i));
            ids.push_back(i);
        }
        likelihoods.resize((size_t)nSamples);
        algoCtx.piece.contig = "chr1";
        c.pos = 99;
        c.ref = &ref;
        c.alts = &alts;
        c.qual = 50;
        c.likelihoods = &likelihoods;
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
    void fill()
    {
        c.variantType = getVariantType(ref, alts);
        c.fillSite(rec);
        c.fillGenotypes(rec);
    }
    std::string f(int s, const char* key) const { return join(formatValues(rec, samples[(size_t)s], key)); }

    Allele ref{"A", 1};
    std::vector<Allele> alts;
    std::vector<std::string> samples;
    std::vector<int> ids;
    std::vector<GenotypeLikelihoods> likelihoods;
    AlgoContext algoCtx;
    AnnotationContext c;
    VCFRecord rec;
};

TEST(FillGenotypes, DiploidGenotypesWithPlAndGq)
{
    Site s(2, {Allele("G", 1)});
    s.set(0, {0, -1, -5});
    s.set(1, {-3, 0, -2});
    s.fill();
    EXPECT_EQ(s.rec.chrom, "chr1");
    EXPECT_EQ(s.rec.pos, 99);
    EXPECT_EQ(s.rec.end, 100);
    EXPECT_EQ(s.f(0, "GT"), "0/0");
    EXPECT_EQ(s.f(0, "PL"), "0,10,50");
    EXPECT_EQ(s.f(0, "GQ"), "10");
    EXPECT_EQ(s.f(1, "GT"), "0/1");
    EXPECT_EQ(s.f(1, "PL"), "30,0,20");
    EXPECT_EQ(s.f(1, "GQ"), "20");
    EXPECT_EQ(s.c.genotypeCounts[1], (std::vector<int>{1, 1}));
    EXPECT_DOUBLE_EQ(s.c.gqMean, 15);
    EXPECT_NEAR(s.c.gqStdDev, std::sqrt(50.0), 1e-9);
    // Record-only mode writes no AD or DP.
    EXPECT_EQ(s.f(0, "AD"), "");
    EXPECT_EQ(s.f(0, "DP"), "");
}

TEST(FillGenotypes, FlatLikelihoodsBecomeNoCall)
{
    Site s(2, {Allele("G", 1)});
    s.set(0, {0, 0, 0});
    s.set(1, {-3, 0, -2});
    s.fill();
    EXPECT_EQ(s.f(0, "GT"), "./.");
    EXPECT_EQ(s.f(0, "PL") + s.f(0, "GQ"), "");
    EXPECT_TRUE(s.likelihoods[0].values.empty());
    // One called sample: its uncapped GQ is the mean, no deviation.
    EXPECT_DOUBLE_EQ(s.c.gqMean, 20);
    EXPECT_TRUE(std::isnan(s.c.gqStdDev));
}

TEST(FillGenotypes, AlternateEqualToRefWritesGtOnly)
{
    Site s(1, {Allele("A", 1)});
    s.set(0, {0, -1, -5});
    s.fill();
    EXPECT_EQ(s.f(0, "GT"), "0/0");
    EXPECT_EQ(s.f(0, "PL") + s.f(0, "GQ"), "");
    EXPECT_TRUE(std::isnan(s.c.gqMean));
}

TEST(FillGenotypes, AllelesNotEmittedAreSkippedAndRenumbered)
{
    // REF A, ALTs C (not emitted), G: genotypes over A,C,G in VCF order.
    Site s(1, {Allele("C", 0), Allele("G", 1)});
    //            0/0 0/1 1/1 0/2 1/2 2/2
    s.set(0, {-4, -0.5, -9, -2, -9, 0});
    s.fill();
    ASSERT_EQ(s.rec.alt.size(), 1u);
    EXPECT_EQ(s.f(0, "GT"), "1/1");
    EXPECT_EQ(s.f(0, "PL"), "40,20,0");
    EXPECT_EQ(s.f(0, "GQ"), "20");
    EXPECT_EQ(s.c.genotypeCounts[0], (std::vector<int>{0, 0, 2}));
}

TEST(FillGenotypes, PlKeptUpToOneHundredGenotypes)
{
    // Tetraploid over four alleles: 35 genotypes keep PL.
    Site s(1, {Allele("C", 1), Allele("G", 1), Allele("T", 1)});
    std::vector<double> v(35, -3.0);
    v[0] = 0;
    s.set(0, v, 4);
    s.fill();
    EXPECT_EQ(formatValues(s.rec, "S0", "PL").size(), 35u);
    EXPECT_EQ(s.f(0, "GT"), "0/0/0/0");
    // Ploidy 10 over four alleles: 286 genotypes, no reads or clips: no PL.
    Site t(1, {Allele("C", 1), Allele("G", 1), Allele("T", 1)});
    std::vector<double> w(286, -3.0);
    w[1] = 0;
    t.set(0, w, 10);
    t.fill();
    EXPECT_TRUE(formatValues(t.rec, "S0", "PL").empty());
    EXPECT_EQ(t.f(0, "GQ"), "30");
    EXPECT_EQ(t.f(0, "GT"), "0/0/0/0/0/0/0/0/0/1");
}

TEST(FillGenotypes, GqSumsDoNotOverflow)
{
    // A sample with one possible genotype has an uncapped GQ of about 2^31;
    // the statistics must not wrap.
    Site s(3, {Allele("G", 1)});
    for (int i = 0; i < 3; ++i) s.set(i, {-INFINITY, -INFINITY, 0});
    s.fill();
    EXPECT_EQ(s.f(0, "GQ"), "99");
    EXPECT_GT(s.c.gqMean, 2.0e9);
    EXPECT_NEAR(s.c.gqStdDev, 0, 1);
}

TEST(FillGenotypes, RecordOnlyHomozygousAlternateGetsUnphasedPgt)
{
    Site s(1, {Allele("G", 1)});
    s.set(0, {-9, -3, 0});
    s.rec.addFormat("S0", "PGT", "%s", "0|1");
    s.fill();
    EXPECT_EQ(s.f(0, "PGT"), "1|1");
}

TEST(FillGenotypes, BreakendGetsSvtype)
{
    Site s(1, {Allele("A.", 2)});
    s.set(0, {-9, 0, -9});
    s.fill();
    EXPECT_EQ(join(s.rec.info["SVTYPE"]), "BND");
}

// Reads over position 99 with cigar 10M starting at 95.
struct Pileup {
    Pileup()
    {
        for (int i = 0; i < 2; ++i) {
            groups[i].sampleIdx = i;
        }
    }
    Read* add(const char* bases, int sample, int pos = 95)
    {
        Read* r = new Read;
        owned.emplace_back(r);
        r->seq = bases;
        r->len = 10;
        r->pos = pos;
        r->end = (uint32_t)pos + 10;
        r->cigar = &cigar;
        r->n_cigar = 1;
        r->mapq = 60;
        r->readGroup = &groups[sample];
        reads.push_back(r);
        return r;
    }
    uint32_t cigar = 10u << 4; // 10M
    ReadGroup groups[2];
    std::list<Read*> reads;
    std::vector<std::unique_ptr<Read>> owned;
};

TEST(FillGenotypes, PileupAlleleDepths)
{
    Pileup p;
    p.add("CCCCGCCCCC", 0); // G at 99
    p.add("CCCCACCCCC", 0); // A at 99
    p.add("CCCCNCCCCC", 0); // N: no allele, no depth
    p.add("CCCCGCCCCC", 1);
    p.add("CCCCTCCCCC", 1);     // T: depth, no allele
    p.add("CCCCCCCCCC", 0, 80); // ends before the site
    p.reads.sort([](const Read* a, const Read* b) { return a->pos < b->pos; });
    Site s(2, {Allele("G", 1)});
    s.set(0, {-3, 0, -3});
    s.set(1, {-3, 0, -3});
    s.c.reads = &p.reads;
    s.fill();
    EXPECT_EQ(s.f(0, "AD"), "1,1");
    EXPECT_EQ(s.f(0, "DP"), "2");
    EXPECT_EQ(s.f(1, "AD"), "0,1");
    EXPECT_EQ(s.f(1, "DP"), "2");
}

TEST(FillGenotypes, ScoredReadAlleleDepths)
{
    Pileup p;
    std::vector<ReadClip> clips(4);
    clips[0].read = p.add("CCCCGCCCCC", 0);
    clips[1].read = p.add("CCCCACCCCC", 0);
    clips[2].read = p.add("CCCCACCCCC", 0);
    clips[3].read = p.add("CCCCACCCCC", 1);
    const double rows[] = {
        -5,  0,    // alternate
        0,   -5,   // reference
        0,   -0.1, // not informative
        NAN, 0,    // not scored (other sample anyway)
    };
    Site s(2, {Allele("G", 1)});
    s.set(0, {-3, 0, -3});
    s.c.clips = &clips;
    s.c.readLikelihoods = rows;
    s.fill();
    EXPECT_EQ(s.f(0, "AD"), "1,1");
    EXPECT_EQ(s.f(0, "DP"), "2"); // informative clips only without reads
    s.rec.clear();
    s.set(0, {-3, 0, -3});
    s.c.reads = &p.reads;
    s.fill();
    EXPECT_EQ(s.f(0, "AD"), "1,1");
    EXPECT_EQ(s.f(0, "DP"), "3"); // every clip of the sample with reads
}

} // namespace
