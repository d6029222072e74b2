/*
 * Tests single and batched haplotype-to-reference alignment: the CIGAR text each alignment gives,
 * left-aligned indels, rejection of far-placed haplotypes, and which engine calls `swCaptured`
 * records. Each test gets a fresh fixture. The fixture sets `swimpl` to "orig" before each test
 * and unsets it afterwards. The last test switches to "sse2-ar" and runs in a new thread so the
 * engine is built from that value. There it checks batch results against a pairwise alignment
 * padded with ten Ns on each side.
 */
#include "algo/assembler/haplotype_aligner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/smith_waterman.h"
#include "algo/assembler/sw_capture_util.h"

namespace {

// Indexes "ACGT" with `rng() % 4`, so a given seed always yields the same sequence.
std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Returns the CIGAR text, or "rejected" when the aligner returns false. `ok` lets a caller check
// acceptance even when a CIGAR is printed, as for the empty haplotype.
std::string align(const std::string& ref, const std::string& hap, bool* ok = nullptr)
{
    Cigar c;
    const bool accepted = alignHaplotypeToRef(ref.data(), ref.size(), hap.data(), hap.size(), c);
    if (ok != nullptr) *ok = accepted;
    return accepted ? c.toString() : "rejected";
}

class HaplotypeAlignerTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("swimpl", "orig", 1); }
    void TearDown() override { unsetenv("swimpl"); }
    // Seeded with 17, so every run draws the same random references.
    std::mt19937 rng{17};
};

TEST_F(HaplotypeAlignerTest, CigarsAgainstTheWindow)
{
    std::string ref = randomBases(rng, 80);
    ref[29] = 'G'; // the repeat below cannot extend to the left
    EXPECT_EQ(align(ref, ref), "80M");
    bool ok = false;
    EXPECT_EQ(align(ref, "", &ok), "80D");
    EXPECT_TRUE(ok);
    // A SNP stays inside the M.
    std::string snp = ref;
    // Swaps the base for another one (A becomes C, anything else becomes A), so the haplotype
    // always differs at position 40.
    snp[40] = snp[40] == 'A' ? 'C' : 'A';
    EXPECT_EQ(align(ref, snp), "80M");
    // Deleting the window's last bases gives a final D covering them.
    EXPECT_EQ(align(ref, ref.substr(0, 77)), "77M3D");
    // An indel in a repeat is left-aligned.
    const std::string rep = ref.substr(0, 30) + "CACACACA" + ref.substr(30, 30);
    // Drops one CA from the four-copy repeat: 30M2D36M consumes 30+2+36=68 reference bases and
    // 30+36=66 haplotype bases, with the gap at the repeat's start.
    const std::string repDel = ref.substr(0, 30) + "CACACA" + ref.substr(30, 30);
    EXPECT_EQ(align(rep, repDel), "30M2D36M");
    const std::string repIns = ref.substr(0, 30) + "CACACACACA" + ref.substr(30, 30);
    // Adds one CA: 30M2I38M reads 30+2+38=70 haplotype bases against 68 reference bases.
    EXPECT_EQ(align(rep, repIns), "30M2I38M");
    // A haplotype whose alignment would start far inside the window is rejected.
    const std::string longRef = randomBases(rng, 300);
    EXPECT_EQ(align(longRef, longRef.substr(200)), "rejected");
    // A short leading deletion is kept as one.
    EXPECT_EQ(align(ref, ref.substr(5)), "5D75M");
}

TEST_F(HaplotypeAlignerTest, RealignsWhenThePrefixAlignerNeedsMoreThanThreeElements)
{
    // The reference engine's capture shows the engine calls: the prefix
    // aligner's middle alignment goes through the alternative-path aligner,
    // only the realignment through the engine.
    std::string ref = randomBases(rng, 120);
    // Bases around the indels that keep each in one place.
    for (auto [at, base] : {std::pair{29, 'G'},
                            {30, 'A'},
                            {32, 'T'},
                            {33, 'C'},
                            {59, 'A'},
                            {60, 'G'},
                            {62, 'C'},
                            {63, 'T'},
                            {89, 'C'},
                            {90, 'C'}})
        ref[size_t(at)] = base;
    // Removes reference bases 60..62, so 60M3D57M covers 117 haplotype bases and all 120 reference
    // bases.
    const std::string oneIndel = ref.substr(0, 60) + ref.substr(63);
    EXPECT_EQ(align(ref, oneIndel), "60M3D57M");
    // An empty capture shows this haplotype made no engine call at all.
    std::string out = swCaptured("100", [&] { align(ref, oneIndel); });
    EXPECT_EQ(out, "");
    // Deletes bases 30..32, keeps the 57 bases 33..89, inserts GTA, then keeps the last 30 bases.
    const std::string twoIndels = ref.substr(0, 30) + ref.substr(33, 57) + "GTA" + ref.substr(90);
    EXPECT_EQ(align(ref, twoIndels), "30M3D57M3I30M");
    out = swCaptured("100", [&] { align(ref, twoIndels); });
    // The trailing 140 is the 120-base reference plus 20, as for the batch's padded length below.
    EXPECT_EQ(out.rfind(">ref 0 200,-150,-260,-11 140\n", 0), 0u) << out;
    // The engine's CIGAR has 10 more matches at each end than the unpadded 30M3D57M3I30M.
    EXPECT_NE(out.find(">seq1 40M3D57M3I40M 0,"), std::string::npos) << out;
}

TEST_F(HaplotypeAlignerTest, BatchesOfSixteenGoThroughOneMultipleAlignment)
{
    const std::string ref = randomBases(rng, 100);
    std::vector<std::string> haps;
    for (int k = 0; k < 16; ++k) {
        std::string h = ref;
        // Edit sites run 10, 15, …, 85, so each stays inside the 100-base reference. Each k%3
        // class gives a 2-base deletion, a T insertion or a substitution.
        const size_t at = 10 + size_t(k) * 5;
        if (k % 3 == 0)
            h.erase(at, 2);
        else if (k % 3 == 1)
            h.insert(at, "T");
        else
            h[at] = h[at] == 'G' ? 'T' : 'G';
        haps.push_back(h);
    }
    // The pointers stay valid because `haps` is not changed after this point.
    auto views = [&](size_t n) {
        std::vector<std::pair<const char*, size_t>> v;
        for (size_t k = 0; k < n; ++k) v.emplace_back(haps[k].data(), haps[k].size());
        return v;
    };
    std::vector<std::string> single;
    for (const std::string& h : haps) single.push_back(align(ref, h));

    // 15: one by one through the prefix aligner, no engine call.
    const std::vector<Cigar> fifteen = alignHaplotypesToRef(ref.data(), ref.size(), views(15));
    // With 15 haplotypes, nothing reaches the engine.
    std::string out = swCaptured("1000", [&] { alignHaplotypesToRef(ref.data(), ref.size(), views(15)); });
    EXPECT_EQ(out, "");
    ASSERT_EQ(fifteen.size(), 15u);
    for (size_t k = 0; k < 15; ++k) EXPECT_EQ(fifteen[k].toString(), single[k]) << k;

    // 16: one init with the longest padded length, one align per haplotype.
    const std::vector<Cigar> sixteen = alignHaplotypesToRef(ref.data(), ref.size(), views(16));
    out = swCaptured("1000", [&] { alignHaplotypesToRef(ref.data(), ref.size(), views(16)); });
    size_t maxLen = 0;
    for (const std::string& h : haps) maxLen = std::max(maxLen, h.size());
    EXPECT_EQ(out.rfind(">ref 0 200,-150,-260,-11 " + std::to_string(maxLen + 20) + "\n", 0), 0u) << out;
    EXPECT_NE(out.find(">seq16 "), std::string::npos);
    EXPECT_EQ(out.find(">ref", 1), std::string::npos);
    ASSERT_EQ(sixteen.size(), 16u);
    for (size_t k = 0; k < 16; ++k) {
        EXPECT_EQ(sixteen[k].toString(), single[k]) << k;
        // Every batch CIGAR spans the whole reference and the whole haplotype.
        EXPECT_EQ(sixteen[k].getReferenceLength(), int(ref.size()));
        EXPECT_EQ(sixteen[k].getReadLength(), int(haps[k].size()));
    }
    // A haplotype that cannot be placed gets an empty CIGAR in the batch.
    const std::string longRef = randomBases(rng, 300);
    std::vector<std::pair<const char*, size_t>> many(16, {longRef.data(), longRef.size()});
    std::vector<std::string> variants;
    for (int k = 0; k < 15; ++k) {
        std::string v = longRef;
        v[20 + size_t(k)] = v[20 + size_t(k)] == 'A' ? 'C' : 'A';
        variants.push_back(v);
    }
    for (int k = 0; k < 15; ++k) many[size_t(k)] = {variants[size_t(k)].data(), variants[size_t(k)].size()};
    many[15] = {longRef.data() + 200, 100};
    const std::vector<Cigar> mixed = alignHaplotypesToRef(longRef.data(), longRef.size(), many);
    for (int k = 0; k < 15; ++k) EXPECT_EQ(mixed[size_t(k)].toString(), "300M") << k;
    EXPECT_TRUE(mixed[15].empty());
}

TEST_F(HaplotypeAlignerTest, BatchesThroughTheStitchedEngineMatchOneByOne)
{
    // A fresh thread builds its engine from swimpl: the SSE2 AR engine,
    // whose batches reuse the rows of shared prefixes.
    setenv("swimpl", "sse2-ar", 1);
    // The lambda captures `this` to share `rng`, and `join` keeps the fixture alive until the
    // thread ends.
    std::thread([this] {
        for (int round = 0; round < 5; ++round) {
            // Reference lengths fall in 60..259.
            const std::string ref = randomBases(rng, 60 + rng() % 200);
            std::vector<std::string> haps;
            for (int k = 0; k < 24; ++k) {
                std::string h = ref;
                // Edit positions fall in 5..size-6, away from both ends.
                const size_t at = 5 + rng() % (ref.size() - 10);
                if (k % 3 == 0)
                    h.erase(at, 1 + rng() % 4);
                else if (k % 3 == 1)
                    h.insert(at, randomBases(rng, 1 + rng() % 4));
                else
                    h[at] = h[at] == 'G' ? 'T' : 'G';
                haps.push_back(h);
            }
            std::vector<std::pair<const char*, size_t>> v;
            for (const std::string& h : haps) v.emplace_back(h.data(), h.size());
            const std::vector<Cigar> batch = alignHaplotypesToRef(ref.data(), ref.size(), v);
            for (size_t k = 0; k < haps.size(); ++k) {
                Cigar one;
                SMITHWATERMAN::SWPairwiseAlignmentResult r(&one);
                r.reset();
                // Ten Ns on each side, matching the padding the batch adds.
                const std::string pr = "NNNNNNNNNN" + ref + "NNNNNNNNNN", ph = "NNNNNNNNNN" + haps[k] + "NNNNNNNNNN";
                SMITHWATERMAN::SWPairwiseAlignment(SMITHWATERMAN::CLIP_OVERHANG)
                    .align(r, pr.data(), int(pr.size()), ph.data(), int(ph.size()), SMITHWATERMAN::defaultParameters);
                // The batch's CIGAR is the pairwise alignment's, without padding, left-aligned.
                ASSERT_FALSE(batch[k].empty()) << k;
                EXPECT_EQ(batch[k].getReferenceLength(), int(ref.size()));
                EXPECT_EQ(batch[k].getReadLength(), int(haps[k].size()));
                // A zero start means the padded alignment begins at the first padded reference
                // base.
                EXPECT_EQ(r.refStart, 0);
                std::string expect;
                {
                    Cigar c = one;
                    // Keeps only the part of the padded alignment that covers the haplotype's own
                    // bases, positions 10 to 10+length.
                    trimCigar(c, 10, int(10 + haps[k].size()));
                    // A trimmed alignment that stops short of the reference end gets a trailing
                    // deletion, as in 77M3D above.
                    if (c.getReferenceLength() < int(ref.size()))
                        c.appendCigarOp(int(ref.size()) - c.getReferenceLength(), CigarOperator::D);
                    // Left-aligns against the unpadded reference and haplotype, so the result is
                    // comparable with the batch's CIGAR.
                    CigarUtils::leftAlignCigarSequentially(c, ref.data(), ref.size(), haps[k].data(), haps[k].size(), 0,
                                                           0, c, false);
                    expect = c.toString();
                }
                EXPECT_EQ(batch[k].toString(), expect) << k;
            }
        }
    }).join();
}

} // namespace
