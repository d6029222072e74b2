// Region scores computed on the pool: genotyping takes them only for the
// very clips and alleles they were computed from, and then owns their
// realigned reads, with mate links into its own clips.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "algo/assembler/realigned_read.h"
#include "algo/vcall/zuvurerove.h"

namespace {

struct Fixture {
    std::string bases = "ACGTACGTACGTACGTACGT";
    std::string quals = std::string(20, (char)30);
    uint32_t m20 = 20u << 4 | BAM_CMATCH;
    std::vector<Read> reads = std::vector<Read>(3);
    std::string hap0 = "TTACGTACGTACGTACGTACGTTT", hap1 = "TTACGTACGAACGTACGTACGTTT";

    Fixture()
    {
        for (size_t i = 0; i < reads.size(); ++i) {
            Read& r = reads[i];
            r.name = "r";
            r.seq = bases.data();
            r.qual = quals.data();
            r.len = 20;
            r.pos = 100 + 2 * (int32_t)i;
            r.end = (uint32_t)r.pos + 20;
            r.cigar = &m20;
            r.n_cigar = 1;
        }
    }
    // Three clips, the first and the last mates of each other.
    std::vector<ReadClip> clips()
    {
        std::vector<ReadClip> c;
        for (Read& r : reads) c.push_back(ReadClip{&r, 0, r.len, (uint32_t)r.pos, r.end});
        c[0].mate = &c[2];
        c[2].mate = &c[0];
        c[0].ovlLen = c[2].ovlLen = 16;
        return c;
    }
    std::vector<Allele> alleles()
    {
        return {Allele(hap0.data(), (int32_t)hap0.size(), 1), Allele(hap1.data(), (int32_t)hap1.size())};
    }
    // Scores of clips() against alleles(); the second read realigned.
    void fill(RegionScores& s)
    {
        s.clips = clips();
        s.clips[0].mate = &s.clips[2];
        s.clips[2].mate = &s.clips[0];
        s.alleles = alleles();
        s.likelihoods = {-1, -2, -3, -4, -5, -6};
        s.realigned = s.clips;
        RealignedRead* rr = new RealignedRead(s.realigned[1], 102, Cigar::fromString("20M"), 1, true);
        s.realigned[1].read = rr;
    }
};

TEST(RegionScores, TakenOnlyForTheClipsAndAllelesScored)
{
    Fixture f;
    RegionScores s;
    f.fill(s);
    EXPECT_TRUE(s.matches(f.clips(), f.alleles()));

    // Any difference in what the pair-HMM or the realignment reads refuses
    // the scores.
    const std::vector<std::pair<const char*, std::function<void(std::vector<ReadClip>&, std::vector<Allele>&)>>>
        changes = {
            {"read", [&](auto& c, auto&) { c[1].read = &f.reads[0]; }},
            {"soff", [](auto& c, auto&) { c[1].soff = 1; }},
            {"eoff", [](auto& c, auto&) { c[1].eoff = 19; }},
            {"sloc", [](auto& c, auto&) { c[1].sloc += 1; }},
            {"eloc", [](auto& c, auto&) { c[1].eloc -= 1; }},
            {"ovlOff", [](auto& c, auto&) { c[0].ovlOff = 2; }},
            {"ovlLen", [](auto& c, auto&) { c[0].ovlLen = 15; }},
            {"readPos", [](auto& c, auto&) { c[1].readPos = 1; }},
            {"readEnd", [](auto& c, auto&) { c[1].readEnd = 1; }},
            {"matchCap", [](auto& c, auto&) { c[1].matchCap = 21; }},
            {"mismatchCap", [](auto& c, auto&) { c[1].mismatchCap = 1; }},
            {"indelCap", [](auto& c, auto&) { c[1].indelCap = 200; }},
            {"mate", [](auto& c, auto&) { c[0].mate = &c[1]; }},
            {"no mate", [](auto& c, auto&) { c[2].mate = nullptr; }},
            {"one clip more", [](auto& c, auto&) { c.push_back(c[1]); }},
            {"one clip less", [](auto& c, auto&) { c.pop_back(); }},
            {"allele bases", [&](auto&, auto& a) { a[1].bases = f.hap0.data(); }},
            {"allele length", [](auto&, auto& a) { a[1].length -= 1; }},
            {"reference flag", [](auto&, auto& a) { a[0].isRef = 0; }},
            {"one allele less", [](auto&, auto& a) { a.pop_back(); }},
        };
    for (const auto& [what, change] : changes) {
        std::vector<ReadClip> c = f.clips();
        std::vector<Allele> a = f.alleles();
        change(c, a);
        EXPECT_FALSE(s.matches(c, a)) << what;
    }
    // Scores missing their likelihoods or realignments are never taken.
    RegionScores partial;
    f.fill(partial);
    partial.likelihoods.pop_back();
    EXPECT_FALSE(partial.matches(f.clips(), f.alleles()));
}

TEST(RegionScores, TakingHandsOverLikelihoodsAndRealignedReads)
{
    Fixture f;
    std::vector<ReadClip> clips = f.clips();
    std::vector<ReadClip> realigned(clips);
    std::vector<double> L(6, 0.0);
    const Read* moved = nullptr;
    {
        RegionScores s;
        f.fill(s);
        moved = s.realigned[1].read;
        ASSERT_TRUE(s.matches(clips, f.alleles()));
        s.take(clips, L, realigned);
    } // the scores are gone; the realigned read must live on
    EXPECT_EQ(L, (std::vector<double>{-1, -2, -3, -4, -5, -6}));
    EXPECT_EQ(realigned[0].read, clips[0].read);
    ASSERT_EQ(realigned[1].read, moved);
    EXPECT_EQ(static_cast<const RealignedRead*>(realigned[1].read)->hapIndex, 1);
    EXPECT_EQ(realigned[1].sloc, 102u);
    // Mate links point into the caller's clips, as a copy of them would.
    EXPECT_EQ(realigned[0].mate, &clips[2]);
    EXPECT_EQ(realigned[2].mate, &clips[0]);
    EXPECT_EQ(realigned[1].mate, nullptr);
    delete realigned[1].read;
}

} // namespace
