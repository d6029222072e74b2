/*
 * Runs FeatureGraphAssembler end to end on an 80-base window of chr1. Reads of 40 bases are cut
 * from the reference or from copies carrying SNPs or a deletion, wrapped as whole-read clips, and
 * passed to assemble. assemble fills an AssemblyResultSet with the reference haplotype first and
 * any alternatives after it. The tests check the alternatives' bases, scores, CIGARs and
 * locations, and that Trimmer, in each set-up used on this output, keeps every alternative event
 * inside the trimmed haplotype. The diagnostics printed with a constructor argument of 4 and the
 * haplotypeBefore ordering are checked too.
 */
#include "algo/assembler/feature_graph_assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/trimmer.h"
#include "cigar_read_util.h"
#include "support/test_util.h"

namespace {

// Window 1000-1080 of chr1.
const std::string kRef = "GATTACACTGGCTAGCCATGCAAGTCTGAGCTTACGGATCCAGTTGCAACGTAGGCATTCAGTCGATGCTACCGTAAGTC";
// Reference position of kRef[0]. The SNP positions below are absolute, so a base's index is pos -
// kStart: position 1030 is index 30.
constexpr int32_t kStart = 1000;

// Overwrites single bases of a copy of kRef. Every position must lie in 1000..1079, or the index
// falls outside the string.
std::string withSnps(std::vector<std::pair<int32_t, char>> snps)
{
    std::string s = kRef;
    for (auto [pos, base] : snps) s[size_t(pos - kStart)] = base;
    return s;
}

// Reads of 40 bases tiling a haplotype of the window's length (SNPs only),
// starting at the given offsets.
struct Reads {
    // Each offset gives a read that starts at kStart + off, has CIGAR 40M and takes hap's 40 bases
    // from that offset. For an 80-base haplotype, offsets above 40 would give reads shorter than
    // their CIGAR. Names continue r0, r1, … across calls because they come from reads.size().
    void add(const std::string& hap, const std::vector<int>& offsets)
    {
        for (int off : offsets)
            reads.push_back(std::make_unique<CigarRead>(kStart + off, "40M", hap.substr(size_t(off), 40), 30,
                                                        "r" + std::to_string(reads.size())));
    }
    // wholeClip stores a pointer to the read, so these clips are only usable while this Reads
    // object and its reads are alive.
    std::vector<ReadClip> clips() const
    {
        std::vector<ReadClip> out;
        for (const auto& r : reads) out.push_back(wholeClip(*r));
        return out;
    }
    // Each read sits behind a unique_ptr, so its address stays fixed when the vector grows;
    // CigarRead cannot be copied, and the clips point at it.
    std::vector<std::unique_ptr<CigarRead>> reads;
};

// The reference haplotype over the whole window, with one M element as long as kRef.
struct Window {
    Window()
    {
        loc = GenomeLoc{kStart, kStart + int32_t(kRef.size()), "chr1"};
        Cigar c;
        c.appendCigarOp(int(kRef.size()), CigarOperator::M);
        // The haplotype points at kRef's bases, which are global and outlive it. It is flagged as
        // the reference and has score 0.
        ref = std::make_unique<Haplotype>(kRef.c_str(), kRef.size(), loc, true, 0, c);
    }
    GenomeLoc loc;
    std::unique_ptr<Haplotype> ref;
};

// Copies exactly len bases, so the result does not depend on a terminating NUL.
std::string text(const Haplotype* h) { return std::string(h->bases, h->len); }

// Each case lists which haplotypes tile which offsets. The assembled set must hold the reference
// first, followed by exactly the expected alternatives in order.
TEST(FeatureGraphAssembler, CandidatesByLocusPattern)
{
    const std::string snp = withSnps({{1030, 'A'}});
    const std::string homAlt = withSnps({{1030, 'A'}, {1031, 'C'}});
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int>>> reads;
        std::vector<std::string> expected; // after the reference
    };
    // Offsets 0 to 40 in steps of 5 cover all 80 bases, each read spanning 40.
    const std::vector<int> tiling{0, 5, 10, 15, 20, 25, 30, 35, 40};
    // With no reference reads at all, the homozygous case must still put the reference first and
    // add homAlt as the only alternative.
    const Case cases[] = {
        {"all reads agree with the reference", {{kRef, tiling}}, {}},
        {"one heterozygous site", {{kRef, tiling}, {snp, tiling}}, {snp}},
        {"homozygous alternative alleles only", {{homAlt, tiling}}, {homAlt}},
    };
    const Window w;
    FeatureGraphOptions options;
    for (const Case& c : cases) {
        Reads reads;
        for (const auto& [hap, offsets] : c.reads) reads.add(hap, offsets);
        AssemblyResultSet out;
        FeatureGraphAssembler(&options, 0).assemble(*w.ref, reads.clips(), &out);
        // The "+ 1" counts the reference, which is always present even when no alternative is
        // found.
        ASSERT_EQ(out.haplotypes.size(), c.expected.size() + 1) << c.what;
        EXPECT_TRUE(out.haplotypes[0]->isRef) << c.what;
        EXPECT_EQ(text(out.haplotypes[0]), kRef) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const Haplotype* h = out.haplotypes[i + 1];
            EXPECT_EQ(text(h), c.expected[i]) << c.what;
            EXPECT_FALSE(h->isRef) << c.what;
            // A single SNP site yields a score of 0 here. PhasedSnps below expects the number of
            // reads in the alternative's colour.
            EXPECT_EQ(h->score, 0) << c.what;
            EXPECT_EQ(h->cigar.toString(), "80M") << c.what;
            EXPECT_EQ(h->loc.start, kStart);
            EXPECT_EQ(h->loc.stop, kStart + 80);
            EXPECT_STREQ(h->loc.contigName, "chr1");
        }
    }
}

// Two heterozygous SNPs 12 bases apart, phased by the reads: 5 reference
// reads and 3 alternative ones span both, more reads touch one site only.
struct PhasedSnps : ::testing::Test {
    // Reference reads start at offsets 10 to 22 and cover 1010..1061 at most, and alternative
    // reads start at 14 to 20. Every one of them therefore contains both 1034 and 1046.
    PhasedSnps() : alt(withSnps({{1034, 'T'}, {1046, 'A'}}))
    {
        reads.add(kRef, {10, 12, 15, 18, 22});
        reads.add(alt, {14, 17, 20});
        // Offset 0 covers 1000..1039 and so holds only 1034. Offset 40 covers 1040..1079 and so
        // holds only 1046.
        reads.add(kRef, {0, 40}); // one site each
    }
    const std::string alt;
    Reads reads;
    Window w;
    FeatureGraphOptions options;
};

TEST_F(PhasedSnps, ReferenceAndOneAlternativeScoredByItsColour)
{
    AssemblyResultSet out;
    FeatureGraphAssembler(&options, 0).assemble(*w.ref, reads.clips(), &out);
    ASSERT_EQ(out.haplotypes.size(), 2u);
    EXPECT_TRUE(out.haplotypes[0]->isRef);
    EXPECT_EQ(text(out.haplotypes[1]), alt);
    // The score 3 equals the three alternative reads that span both SNPs.
    EXPECT_EQ(out.haplotypes[1]->score, 3);
    EXPECT_FALSE(out.haplotypes[1]->isRef);

    // Trimming keeps both SNPs inside the haplotype region.
    Trimmer trimmer;
    // Active region 1030..1050. The trim call passes 100 as its padding argument.
    GenomeLoc active{1030, 1050, "chr1"}, call, extended;
    std::vector<Haplotype*> trimmed;
    // trim returns new haplotypes that the caller must free, hence the delete at the end of the
    // loop.
    trimmer.trim(active, 100, out.haplotypes[0], out.haplotypes, {}, call, extended, trimmed, nullptr);
    ASSERT_EQ(trimmed.size(), 2u);
    EXPECT_LE(call.start, 1034);
    // A stop of at least 1047 puts the SNP at 1046 inside the call region.
    EXPECT_GE(call.stop, 1047);
    int altEvents = 0;
    for (Haplotype* h : trimmed) {
        std::vector<Event> events;
        h->getEvents(*w.ref, events, 0);
        if (!h->isRef) {
            altEvents = int(events.size());
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].loc.start, 1034);
            EXPECT_EQ(events[1].loc.start, 1046);
        }
        delete h;
    }
    EXPECT_EQ(altEvents, 2);
}

// Score 0.5 afterwards shows that the prior entry with the same bases was kept, not replaced by a
// newly scored one. The count of 2 shows that nothing else was added.
TEST_F(PhasedSnps, OnlyNewSequencesJoinAFilledSet)
{
    // The k-mer assembler found the reference and the alternative already.
    AssemblyResultSet out;
    out.add(w.ref.get());
    // The haplotype lives on the stack, and the set only receives its address; it outlives out
    // because both are locals of this test.
    const Haplotype prior(alt.c_str(), alt.size(), w.loc, false, 0.5);
    out.add(&prior);
    FeatureGraphAssembler(&options, 0).assemble(*w.ref, reads.clips(), &out);
    ASSERT_EQ(out.haplotypes.size(), 2u);
    EXPECT_EQ(out.haplotypes[1]->score, 0.5);

    // fg_max_haplotype 1: only the best colour (the reference's) is built.
    FeatureGraphOptions one = options;
    one.fg_max_haplotype = 1;
    AssemblyResultSet best;
    FeatureGraphAssembler(&one, 0).assemble(*w.ref, reads.clips(), &best);
    EXPECT_EQ(best.haplotypes.size(), 1u);
}

// The assembly runs in a child process so that its diagnostic output on standard error can be
// captured. The child exits with the haplotype count, which is checked as 2.
TEST_F(PhasedSnps, DiagnosticsDescribeFeaturesScaffoldsAndHaplotypes)
{
    const std::vector<ReadClip> clips = reads.clips();
    const testutil::ChildRun run = testutil::runInChild([&] {
        AssemblyResultSet out;
        FeatureGraphAssembler(&options, 4).assemble(*w.ref, clips, &out);
        return int(out.haplotypes.size());
    });
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("Features at chr1:1034(C,11) C(6) T(3) \n"), std::string::npos) << run.err;
    // The phased alternative's scaffold: feature 1 at locus 0 (1034, T) and feature 0 at locus 1
    // (1046, A), seen in 3 reads.
    EXPECT_NE(run.err.find("0:1034_T+1:1046_A+(3)\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Features covered by color:\n"), std::string::npos);
    EXPECT_NE(run.err.find("total haplotype: 2 \n"), std::string::npos);
    EXPECT_NE(run.err.find("select 2 haplotypes\n"), std::string::npos);
    EXPECT_NE(run.err.find("haplotype 1 : bases="), std::string::npos);
}

TEST(FeatureGraphAssembler, TrimmingKeepsTheEventsOfPhasedAlleles)
{
    // Two alternatives phased by the reads against the reference: SNPs at
    // 1034 and 1046, or the SNP at 1034 and the deletion of 1046-1048.  The
    // alternative reads (offsets 14, 17, 20) span both sites; every trimmer
    // set-up a caller uses must keep both events inside the haplotype region.
    const std::string snps = withSnps({{1034, 'T'}, {1046, 'A'}});
    const std::string del = [] {
        std::string s = withSnps({{1034, 'T'}});
        // Removes indices 46..48, so the alternative loses positions 1046..1048 and is 77 bases
        // long.
        return s.erase(46, 3);
    }();
    struct Setup {
        const char* what;
        bool perVariant, variationSpan, protect;
        // The active region passed to the trimmer in that set-up.
        GenomeLoc active;
    };
    const Setup setups[] = {
        {"one padding", false, false, false, {1030, 1055, "chr1"}},
        {"variation span with protected indels", false, true, true, {1030, 1047, "chr1"}},
        {"per-variant padding", true, false, false, {1030, 1055, "chr1"}},
    };
    const Window w;
    FeatureGraphOptions options;
    for (const bool deletion : {false, true}) {
        const std::string& alt = deletion ? del : snps;
        Reads reads;
        reads.add(kRef, {10, 12, 15, 18, 22});
        reads.add(kRef, {0, 40});
        for (int off : {14, 17, 20}) {
            // For offset 14 the deletion CIGAR is 32M3D8M: 32 bases from 1014 to 1045, the gap at
            // 1046..1048, then 8 bases from 1049. That makes 40 read bases over 43 reference
            // bases.
            const std::string cigar =
                deletion ? std::to_string(46 - off) + "M3D" + std::to_string(off - 6) + "M" : "40M";
            // Bases come from the alternative at the same offset; that offset still matches
            // reference coordinates, because the deletion starts at index 46, after it.
            reads.reads.push_back(std::make_unique<CigarRead>(kStart + off, cigar, alt.substr(size_t(off), 40), 30,
                                                              "alt" + std::to_string(off)));
        }
        AssemblyResultSet out;
        FeatureGraphAssembler(&options, 0).assemble(*w.ref, reads.clips(), &out);
        ASSERT_EQ(out.haplotypes.size(), 2u) << deletion;
        const Haplotype* altHap = out.haplotypes[1];
        EXPECT_EQ(text(altHap), alt);
        EXPECT_EQ(altHap->score, 3);
        std::vector<Event> truth;
        altHap->getEvents(*w.ref, truth, 0);
        ASSERT_EQ(truth.size(), 2u);
        // The first event is always the SNP at 1034. Only the second event's type depends on the
        // variant kind.
        EXPECT_EQ(truth[1].type, deletion ? Event::DELETION : Event::MISMATCH);

        for (const Setup& s : setups) {
            SCOPED_TRACE(std::string(s.what) + (deletion ? ", deletion" : ", SNPs"));
            Trimmer trimmer;
            trimmer.useVariationSpan = s.variationSpan;
            trimmer.protectIndels = s.protect;
            GenomeLoc call, extended;
            std::vector<Haplotype*> trimmed;
            // trimRegion takes no padding argument; trim is given 100.
            if (s.perVariant)
                trimmer.trimRegion(s.active, out.haplotypes[0], out.haplotypes, {}, call, extended, trimmed, nullptr);
            else
                trimmer.trim(s.active, 100, out.haplotypes[0], out.haplotypes, {}, call, extended, trimmed, nullptr);
            ASSERT_EQ(trimmed.size(), 2u);
            for (Haplotype* h : trimmed) {
                std::vector<Event> events;
                h->getEvents(*w.ref, events, 0);
                if (h->isRef) {
                    EXPECT_TRUE(events.empty());
                } else {
                    ASSERT_EQ(events.size(), truth.size());
                    for (size_t i = 0; i < events.size(); ++i) {
                        EXPECT_EQ(events[i].type, truth[i].type);
                        EXPECT_EQ(events[i].loc.start, truth[i].loc.start);
                        EXPECT_EQ(events[i].loc.stop, truth[i].loc.stop);
                        // Each event must keep its untrimmed type and span and lie inside the
                        // trimmed haplotype's location.
                        EXPECT_GE(events[i].loc.start, h->loc.start);
                        EXPECT_LE(events[i].loc.stop, h->loc.stop);
                    }
                }
                delete h;
            }
        }
    }
}

TEST(FeatureGraphAssembler, SoftClippedAllelesNeedTheExtension)
{
    // SNPs at 1030 and 1046; the aligner clipped the alternative reads from
    // 1044 on, so the second SNP lies in their trailing soft clips.
    const std::string alt = withSnps({{1030, 'A'}, {1046, 'A'}});
    Reads reads;
    reads.add(kRef, {0, 5, 10, 15, 20, 25, 30, 35, 40});
    for (int off : {8, 10, 12}) {
        // Offset 8 gives 36M4S, offset 10 gives 34M6S and offset 12 gives 32M8S. In each, the
        // aligned part ends at 1043 and the clip covers 1044 onwards, which includes the SNP at
        // 1046.
        const std::string cigar = std::to_string(44 - off) + "M" + std::to_string(off - 4) + "S";
        reads.reads.push_back(std::make_unique<CigarRead>(kStart + off, cigar, alt.substr(size_t(off), 40), 30,
                                                          "clipped" + std::to_string(off)));
    }
    const Window w;
    struct Case {
        bool extend;
        std::string alt;
        double score;
    };
    // Without the extension, only the SNP at 1030 is visible in the aligned bases, so the
    // alternative lacks 1046 and scores 0. With it, the alternative carries both SNPs and scores
    // 3.
    const Case cases[] = {
        {false, withSnps({{1030, 'A'}}), 0},
        {true, alt, 3},
    };
    for (const Case& c : cases) {
        FeatureGraphOptions options;
        options.fg_extend_softclip = c.extend;
        AssemblyResultSet out;
        FeatureGraphAssembler(&options, 0).assemble(*w.ref, reads.clips(), &out);
        ASSERT_EQ(out.haplotypes.size(), 2u) << c.extend;
        EXPECT_EQ(text(out.haplotypes[1]), c.alt) << c.extend;
        EXPECT_EQ(out.haplotypes[1]->score, c.score) << c.extend;
    }
}

// The cases together give the ordering: reference first, then higher score, then the shorter
// sequence when the scores agree in millionths, then the bases compared in order, with AC before
// AG.
TEST(FeatureGraphAssembler, HaplotypeOrder)
{
    auto hap = [](const char* bases, bool isRef, double score) {
        return std::make_unique<Haplotype>(bases, std::strlen(bases), GenomeLoc{}, isRef, score);
    };
    struct Case {
        const char* what;
        std::unique_ptr<Haplotype> first, second;
    };
    Case cases[] = {
        {"reference first", hap("TT", true, 0), hap("AA", false, 9)},
        {"higher score", hap("TT", false, 2.5), hap("AA", false, 2)},
        // 3000 and 2500 reads: the scores in millionths pass 2^31.
        {"deep colours", hap("TT", false, 3000), hap("AA", false, 2500)},
        {"equal in millionths: shorter", hap("TTT", false, 1.0000001), hap("AAAA", false, 1)},
        {"then bases", hap("AC", false, 1), hap("AG", false, 1)},
    };
    // Checking both directions shows that each pair is strictly ordered, never tied.
    for (const Case& c : cases) {
        EXPECT_TRUE(haplotypeBefore(c.first.get(), c.second.get())) << c.what;
        EXPECT_FALSE(haplotypeBefore(c.second.get(), c.first.get())) << c.what;
    }
}

} // namespace
