// Reads and their best haplotype: the haplotype BAM mapping quality, the
// realignment of reads through their most likely haplotype, and the
// haplotype behind an allele.
#include "algo/hapcall/best_haplotype.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/realigned_read.h"
#include "algo/assembler/smith_waterman.h"
#include "readdata/bam/bam_record.h"

namespace {

TEST(Zuvurerove, HaplotypeMappingQualityFitsTheField)
{
    const struct {
        double best, second;
        int mapq;
    } cases[] = {
        {-1.0, -2.26, 13},                                 // ten times the gap, rounded
        {-3.0, -3.0, 0},                                   // a tie
        {-1.0, -26.6, 254},                                // 256 would wrap to 0 in the field
        {-1.0, -60.0, 254},        {-1.0, -INFINITY, 254}, // a single finite haplotype
        {-INFINITY, -INFINITY, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(haplotypeMappingQuality(c.best, c.second), c.mapq) << c.best << " " << c.second;
}

// Reads realigned through their most likely haplotype onto the reference.
TEST(Zuvurerove, ReadsAreRealignedToTheirBestHaplotype)
{
    const std::string ref = "GATTACAGGCTTACGATCGATGCATGCCATAGGACTTACCGATGCAAGTCCATG"; // 54 bases
    const int32_t start = 1000;
    std::string snp = ref;
    snp[20] = 'A';
    const std::string ins = ref.substr(0, 30) + "GGGG" + ref.substr(30);
    auto hap = [&](const std::string& b, bool isRef, const char* cigar) {
        GenomeLoc loc;
        loc.start = start;
        loc.stop = start + (int32_t)ref.size();
        loc.contigName = "chr1";
        return new Haplotype(b.data(), b.size(), loc, isRef, 0, Cigar::fromString(cigar));
    };
    Haplotype* h0 = hap(ref, true, "54M");
    Haplotype* h1 = hap(snp, false, "54M");
    Haplotype* h2 = hap(ins, false, "30M4I24M");
    const std::vector<const Haplotype*> haps{h0, h1, h2};
    // Reads: the SNP haplotype's bases 5..34; the same (for a tie); the
    // same again (no finite likelihood); and reference 10..29 followed by
    // the inserted bases (an insertion at the read's end).
    std::vector<std::string> bases = {snp.substr(5, 30), snp.substr(5, 30), snp.substr(5, 30),
                                      ref.substr(10, 20) + "GGGG", snp.substr(5, 30)};
    std::vector<std::string> quals;
    std::vector<Read> reads(bases.size());
    std::vector<ReadClip> clips(bases.size());
    const uint32_t m30 = 30u << 4 | BAM_CMATCH;
    for (size_t i = 0; i < bases.size(); ++i) {
        quals.emplace_back(bases[i].size(), (char)30);
        Read& r = reads[i];
        r.name = "r";
        r.seq = bases[i].data();
        r.qual = quals[i].data();
        r.len = (int32_t)bases[i].size();
        r.pos = start + 5;
        r.end = (uint32_t)(start + 5 + r.len);
        r.cigar = &m30;
        r.n_cigar = 1;
        clips[i] = ReadClip{&r, 0, r.len, (uint32_t)r.pos, r.end};
    }
    const double inf = INFINITY;
    const std::vector<double> L = {
        -9.0,
        -1.0,
        -7.0, // best: the SNP haplotype
        -2.0,
        -2.0,
        -8.0, // tie: the lower index
        -inf,
        -inf,
        -inf, // nothing to choose
        -9.0,
        -8.0,
        -1.0, // the insertion haplotype
        std::numeric_limits<double>::quiet_NaN(),
        -1.0,
        -1.0 // not scored
    };
    std::vector<ReadClip> out(clips);
    realignReadChunk(haps, L, h0, out, 0, (unsigned)out.size(), 16);
    auto realigned = [&](size_t i) {
        return out[i].read != clips[i].read ? static_cast<const RealignedRead*>(out[i].read) : nullptr;
    };
    ASSERT_NE(realigned(0), nullptr);
    EXPECT_EQ(realigned(0)->hapIndex, 1);
    EXPECT_EQ(realigned(0)->pos, start + 5);
    EXPECT_EQ(realigned(0)->getCigarString(), "30M");
    ASSERT_NE(realigned(1), nullptr);
    EXPECT_EQ(realigned(1)->hapIndex, 0);
    EXPECT_EQ(realigned(2), nullptr);
    EXPECT_EQ(realigned(4), nullptr);
    ASSERT_NE(realigned(3), nullptr);
    EXPECT_EQ(realigned(3)->hapIndex, 2);
    EXPECT_EQ(realigned(3)->pos, start + 10);
    EXPECT_EQ(realigned(3)->getCigarString(), "20M4S");
    EXPECT_EQ(out[3].eoff - out[3].soff, 24);
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i].read != clips[i].read) delete out[i].read;
    delete h0;
    delete h1;
    delete h2;
}

// Reads that occur in their haplotype whole are placed where the aligner
// itself places them: at their only occurrence, and by the aligner's own
// choice among several, or when the haplotype is not plain upper-case bases.
TEST(Zuvurerove, ExactReadsAreRealignedWhereTheAlignerPutsThem)
{
    const std::string unit = "GATTACAGGCTTACGATCGATGCAT";                               // 25 bases
    const std::string upper = "CCATAGGACT" + unit + "TTGACCGTAA" + unit + "GCAAGTCCAT"; // unit twice
    std::string lower = upper;
    for (size_t k = 40; k < 60; ++k) lower[k] = (char)std::tolower((unsigned char)lower[k]);
    const int32_t start = 5000;
    const struct {
        const char* what;
        const std::string& hap;
        std::string read;
    } cases[] = {
        {"only occurrence", upper, upper.substr(3, 30)},
        {"twice in the haplotype", upper, unit},
        {"inside a repeat unit", upper, unit.substr(2, 20)},
        {"one mismatch", upper, upper.substr(0, 12) + "A" + upper.substr(13, 17)},
        {"lower-case haplotype", lower, upper.substr(35, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GenomeLoc loc;
        loc.start = start;
        loc.stop = start + (int32_t)c.hap.size();
        loc.contigName = "chr1";
        Haplotype h(c.hap.data(), c.hap.size(), loc, true, 0, Cigar::fromString(std::to_string(c.hap.size()) + "M"));
        Cigar swCigar;
        SMITHWATERMAN::SWPairwiseAlignmentResult res(&swCigar);
        SMITHWATERMAN::SWPairwiseAlignment(SMITHWATERMAN::CLIP_OVERHANG)
            .align(res, c.hap.data(), (int)c.hap.size(), c.read.data(), (int)c.read.size(),
                   SMITHWATERMAN::defaultParameters);
        ASSERT_GE(res.refStart, 0);
        const std::string quals(c.read.size(), (char)30);
        const uint32_t m = (uint32_t)c.read.size() << 4 | BAM_CMATCH;
        Read r;
        r.name = "r";
        r.seq = c.read.data();
        r.qual = quals.data();
        r.len = (int32_t)c.read.size();
        r.pos = start;
        r.end = (uint32_t)(start + r.len);
        r.cigar = &m;
        r.n_cigar = 1;
        std::vector<ReadClip> clips{ReadClip{&r, 0, r.len, (uint32_t)r.pos, r.end}};
        std::vector<ReadClip> out(clips);
        realignReadChunk({&h}, {-1.0}, &h, out, 0, 1, 0);
        ASSERT_NE(out[0].read, clips[0].read);
        const RealignedRead* rr = static_cast<const RealignedRead*>(out[0].read);
        EXPECT_EQ(rr->pos, start + res.refStart);
        EXPECT_EQ(rr->getCigarString(), swCigar.toString());
        delete rr;
    }
}

TEST(DNAfocus, BreakendHaplotypeFromTheReadsFavouringIt)
{
    // Two reads, three columns (reference, breakend, other); haplotypes
    // 1 and 2 carry the breakend.
    const std::vector<std::vector<int>> lists = {{0}, {1, 2}, {3}};
    const double L[] = {-5, -1, -3, -9,  // read 0
                        -5, -4, -1, -9}; // read 1
    // Read 0 favours the breakend by 1.0, read 1 by only 0.1.
    const double A[] = {-2.0, -1.0, -3.0, //
                        -1.1, -1.0, -3.0};
    EXPECT_EQ(bestAlleleHaplotype(1, 3, 2, 4, lists, L, A), 1);
    // Both count when read 1 favours it clearly too: haplotype 2 sums -4.
    const double B[] = {-2.0, -1.0, -3.0, //
                        -2.0, -1.0, -3.0};
    EXPECT_EQ(bestAlleleHaplotype(1, 3, 2, 4, lists, L, B), 2);
    EXPECT_EQ(bestAlleleHaplotype(1, 3, 2, 4, {{0}, {}, {3}}, L, A), -1);
}

} // namespace
