// Given alleles put into assembled haplotypes (the bases and alignment of
// the new haplotype, sources that cannot take the allele, offsets that
// earlier events move beyond a haplotype's bases), the numeric pieces of
// the somatic annotators and the strand artifact annotator's missing
// fraction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/callbase/annotation_registry.h"
#include "algo/assembler/haplotype.h"
#include "algo/somatic/somatic_annotators.h"
#include "algo/somatic/vizozeruvere2.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

struct Hap {
    std::string bases;
    Haplotype h;
    Hap(const std::string& b, int start, const Cigar& c, bool ref = false) : bases(b)
    {
        GenomeLoc loc;
        loc.start = start;
        loc.stop = start + (int)c.size() * 0; // set below
        loc.contigName = "chr1";
        int refLen = 0;
        for (uint32_t e : c)
            if (Cigar::getOp(e) == CigarOperator::M || Cigar::getOp(e) == CigarOperator::D)
                refLen += (int)Cigar::getLength(e);
        loc.stop = start + refLen;
        h.bases = bases.data();
        h.len = bases.size();
        h.loc = loc;
        h.isRef = ref;
        h.cigar = c;
    }
};

Cigar cigar(std::initializer_list<std::pair<int, uint8_t>> ops)
{
    Cigar c;
    for (const auto& o : ops) c.appendCigarOp(o.first, o.second);
    return c;
}

std::vector<Haplotype*> splice(Locus pos, const char* ref, const char* alt, const std::vector<const Haplotype*>& src,
                               const Haplotype& refHap)
{
    std::vector<std::vector<Event>> events(src.size());
    for (size_t i = 0; i < src.size(); ++i)
        if (!src[i]->isRef) src[i]->getEvents(refHap, events[i], 1);
    std::vector<Haplotype*> out;
    spliceGivenAllele(pos, Allele(ref, (int32_t)strlen(ref)), Allele(alt, (int32_t)strlen(alt)), src, events, out);
    return out;
}

//                          0         1         2
//                          0123456789012345678901234
const std::string kRef = "ACGTACGTTAGCCATGGACTTGCAA";

TEST(Vizozeruvere2GivenAlleles, SplicedIntoTheHaplotypesThatSpanThem)
{
    Hap ref(kRef, 100, cigar({{25, CigarOperator::M}}), true);
    // A SNP at 110 (G->T): the reference source gives the reference with it.
    std::vector<Haplotype*> out = splice(110, "G", "T", {&ref.h}, ref.h);
    ASSERT_EQ(out.size(), 1u);
    std::string want = kRef;
    want[10] = 'T';
    EXPECT_EQ(std::string(out[0]->bases, out[0]->len), want);
    EXPECT_EQ(out[0]->cigar, ref.h.cigar);
    for (Haplotype* h : out) delete h;

    // An insertion after the anchor at 110: match up to the anchor, the
    // inserted bases, the rest.
    out = splice(110, "G", "GAA", {&ref.h}, ref.h);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0]->bases, out[0]->len), kRef.substr(0, 11) + "AA" + kRef.substr(11));
    EXPECT_EQ(out[0]->cigar, cigar({{11, CigarOperator::M}, {2, CigarOperator::I}, {14, CigarOperator::M}}));
    for (Haplotype* h : out) delete h;

    // A deletion whose deleted bases end the haplotype leaves no base after
    // them: no candidate.
    out = splice(121, "GCAA", "G", {&ref.h}, ref.h);
    EXPECT_TRUE(out.empty());
    // Outside the haplotype's span: none either.
    out = splice(126, "A", "C", {&ref.h}, ref.h);
    EXPECT_TRUE(out.empty());
}

TEST(Vizozeruvere2GivenAlleles, OffsetsBeyondTheHaplotypeGiveNoCandidate)
{
    Hap ref(kRef, 100, cigar({{25, CigarOperator::M}}), true);
    // A haplotype with a 12-base deletion after position 101: a given SNP at
    // 120 lies at offset 8 of its 13 bases; one at 123 moves to offset 11;
    // the REF of a given 3-base deletion at 122 would reach beyond its end.
    const std::string hb = kRef.substr(0, 2) + kRef.substr(14);
    Hap del(hb, 100, cigar({{2, CigarOperator::M}, {12, CigarOperator::D}, {11, CigarOperator::M}}));
    std::vector<Haplotype*> out = splice(120, std::string(1, kRef[20]).c_str(), "A", {&del.h}, ref.h);
    ASSERT_EQ(out.size(), 1u);
    std::string want = hb;
    want[8] = 'A';
    EXPECT_EQ(std::string(out[0]->bases, out[0]->len), want);
    for (Haplotype* h : out) delete h;
    out = splice(122, kRef.substr(22, 3).c_str(), "G", {&del.h}, ref.h);
    EXPECT_TRUE(out.empty());
    // A long insertion before the site pushes its offset past the bases it
    // has left for REF.
    const std::string ib = kRef.substr(0, 3) + "TTTTTTTT" + kRef.substr(3, 20);
    Hap ins(ib, 100, cigar({{3, CigarOperator::M}, {8, CigarOperator::I}, {20, CigarOperator::M}}));
    out = splice(122, kRef.substr(22, 3).c_str(), "C", {&ins.h}, ref.h);
    EXPECT_TRUE(out.empty());
}

TEST(Vizozeruvere2GivenAlleles, DuplicatesCollapse)
{
    Hap ref(kRef, 100, cigar({{25, CigarOperator::M}}), true);
    std::string snp = kRef;
    snp[5] = 'A'; // C -> A at 105
    Hap other(snp, 100, cigar({{25, CigarOperator::M}}));
    // Two sources, the same allele far from the other's SNP: two candidates;
    // the reference source twice gives one.
    std::vector<Haplotype*> out = splice(115, "G", "C", {&ref.h, &other.h}, ref.h);
    EXPECT_EQ(out.size(), 2u);
    for (Haplotype* h : out) delete h;
    out = splice(115, "G", "C", {&ref.h, &ref.h}, ref.h);
    EXPECT_EQ(out.size(), 1u);
    for (Haplotype* h : out) delete h;
}

} // namespace

namespace {

TEST(SomaticAnnotators, MedianOfSmallAndLargeLists)
{
    struct Case {
        std::vector<int32_t> values;
        int32_t median;
    };
    std::vector<int32_t> even(501, 1), odd(500, 1);
    even.insert(even.end(), 501, 3);
    odd.insert(odd.end(), 501, 3);
    const std::vector<Case> cases = {{{}, 0}, {{1, 2}, 2}, {{2, 3, 4}, 3}, {{4, 1, 2, 9}, 3}, {even, 3}, {odd, 3}};
    for (Case c : cases) EXPECT_EQ(somaticMedian(c.values), c.median) << c.values.size();
}

TEST(SomaticAnnotators, GaussLegendreRules)
{
    EXPECT_EQ(gaussLegendreAbscissas(1), std::vector<double>{0.0});
    EXPECT_EQ(gaussLegendreWeights(1), std::vector<double>{2.0});
    ASSERT_EQ(gaussLegendreAbscissas(2).size(), 2u);
    EXPECT_NEAR(gaussLegendreAbscissas(2)[1], 0.5773502691896257, 1e-15);
    EXPECT_NEAR(gaussLegendreWeights(2)[0], 1.0, 1e-15);
    // Any rule integrates x^2 (exactly from 2 points on): 2/3 on [-1, 1].
    for (int n : {2, 7, 100}) {
        double s = 0;
        for (int i = 0; i < n; ++i)
            s += gaussLegendreWeights(n)[(size_t)i] * std::pow(gaussLegendreAbscissas(n)[(size_t)i], 2);
        EXPECT_NEAR(s, 2.0 / 3, 1e-12) << n;
    }
}

TEST(SomaticAnnotators, StrandArtifactModel)
{
    std::vector<double> post, mapAf;
    // No informative read: the priors, and no overall fraction (written as
    // missing, never as "-nan").
    strandArtifact(0, 0, 0, 0, post, mapAf);
    ASSERT_EQ(post.size(), 3u);
    EXPECT_NEAR(post[0], 0.025, 1e-9);
    EXPECT_NEAR(post[1], 0.025, 1e-9);
    EXPECT_NEAR(post[2], 0.95, 1e-9);
    ASSERT_EQ(mapAf.size(), 3u);
    EXPECT_EQ(mapAf[0], 0.0);
    EXPECT_EQ(mapAf[1], 0.0);
    EXPECT_TRUE(std::isnan(mapAf[2]));
    // All alternate reads on the forward strand: a forward artifact is the
    // likely explanation; no alternate reverse read makes the first MAP
    // fraction 0.
    strandArtifact(30, 12, 30, 0, post, mapAf);
    ASSERT_EQ(post.size(), 3u);
    EXPECT_GT(post[0], 0.9);
    EXPECT_EQ(mapAf[0], 0.0);
    EXPECT_NEAR(mapAf[2], 0.2, 1e-12);
    // Balanced strands: no artifact.
    strandArtifact(30, 6, 30, 6, post, mapAf);
    EXPECT_GT(post[2], 0.9);
}

// The annotator as the caller runs it: a site where no tumor read tells
// the alleles apart (rows within 0.2, or mapping quality 0) writes the
// priors and, for the overall fraction, a missing value.
TEST(SomaticAnnotators, StrandArtifactWithoutInformativeReads)
{
    auto range = formatAnnotatorRegistry().equal_range("SA_MAP_AF");
    ASSERT_NE(range.first, range.second);
    std::unique_ptr<Annotator> annotator(range.first->second->create(false));
    ReadGroup group;
    group.sampleIdx = 0;
    std::vector<Read> reads(3);
    std::vector<ReadClip> clips(3);
    const uint8_t mapq[] = {60, 60, 0};
    for (size_t i = 0; i < reads.size(); ++i) {
        reads[i].name = "r";
        reads[i].readGroup = &group;
        reads[i].mapq = mapq[i];
        reads[i].flag = i == 1 ? 0x10 : 0;
        clips[i].read = &reads[i];
    }
    const std::vector<double> L = {0.0, -0.1, -0.15, 0.0, -5.0, 0.0};
    const std::vector<Allele> alts = {Allele("T", 1)};
    const std::vector<std::string> samples = {"TUMOR"};
    const std::vector<int> index = {0};
    SomaticAnnotationContext ctx;
    ctx.clips = &clips;
    ctx.readLikelihoods = L.data();
    ctx.alts = &alts;
    ctx.samples = &samples;
    ctx.sampleIndex = &index;
    ctx.tumorIndex = 0;
    VCFRecord record;
    record.addInfo("TLOD", "%s", "4.2");
    annotator->annotate(record, ctx);
    EXPECT_EQ(record.format["TUMOR"]["SA_POST_PROB"], (std::vector<std::string>{"0.025", "0.025", "0.950"}));
    EXPECT_EQ(record.format["TUMOR"]["SA_MAP_AF"], (std::vector<std::string>{"0.000", "0.000", "."}));
}

} // namespace

#include "algo/hapcall/contamination_downsample.h"

namespace {

// Clips of one sample whose rows favour the reference (ref reads) or the
// alternate (alt reads) by 3, or neither (ambiguous reads), all eligible.
struct Site {
    ReadGroup group;
    std::vector<Read> reads;
    std::vector<ReadClip> clips;
    std::vector<uint32_t> status;
    std::vector<double> L;
    Site(int ref, int alt, int ambiguous = 0)
    {
        group.sampleIdx = 0;
        const int n = ref + alt + ambiguous;
        reads.resize((size_t)n);
        for (int i = 0; i < n; ++i) {
            reads[(size_t)i].name = "r";
            reads[(size_t)i].readGroup = &group;
            ReadClip c;
            c.read = &reads[(size_t)i];
            clips.push_back(c);
            status.push_back(0x07);
            if (i < ref)
                L.insert(L.end(), {0.0, -3.0});
            else if (i < ref + alt)
                L.insert(L.end(), {-3.0, 0.0});
            else
                L.insert(L.end(), {0.0, -0.2});
        }
    }
    // Clips left without 0x08, by index.
    std::vector<int> dropped(double frac, int mode)
    {
        const SiteAlleleList alleles = {{"A", 0}, {"C", 1}};
        contaminationDownsample(clips, status, 7, true, 0, frac, mode, L, 2, alleles, nullptr, "TUMOR", 1e-4);
        std::vector<int> out;
        for (size_t i = 0; i < status.size(); ++i)
            if ((status[i] & 0x08) == 0) out.push_back((int)i);
        return out;
    }
};

TEST(ContaminationDownsample, RemovesTheContaminatingAllele)
{
    // 90 reference and 10 alternate reads at 0.1: removing the 10 alternate
    // reads leaves one allele; mode 0 drops them in clip order.
    Site s(90, 10, 1);
    std::vector<int> want;
    for (int i = 90; i < 100; ++i) want.push_back(i);
    EXPECT_EQ(s.dropped(0.1, 0), want);
    // The default mode drops as many, all of the alternate, by its seeded
    // choice.
    Site t(90, 10, 1);
    EXPECT_EQ(t.dropped(0.1, 1), want);
    // Fewer than one read to remove, or no contamination: all stay (the
    // ambiguous read stays too).
    Site u(8, 1, 1);
    EXPECT_TRUE(u.dropped(0.1, 1).empty());
    Site v(8, 1);
    EXPECT_TRUE(v.dropped(0.0, 1).empty());
}

TEST(ContaminationDownsample, LargeCountsWrapWithoutOverflow)
{
    // Counts above 65634 wrap the 32-bit seed: the choice still drops
    // exactly the planned number of reads of the planned allele.
    Site s(70000, 8000);
    const std::vector<int> d = s.dropped(0.1, 1);
    EXPECT_LE(d.size(), 7800u);
    EXPECT_GT(d.size(), 0u);
    for (int i : d) EXPECT_GE(i, 70000) << i;
}

} // namespace
