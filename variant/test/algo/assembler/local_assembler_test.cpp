#include "algo/assembler/local_assembler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/seq_string_graph_util.h"
#include "graph_test_util.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "support/simulated_haplotype_reads.h"

namespace {

using simreads::chromosomeI;
using simreads::kCeFasta;
using simreads::otherBase;
using simreads::simulateReads;
using simreads::TestRead;

struct Assembly {
    std::vector<std::pair<std::string, std::string>> haplotypes; // bases, CIGAR; reference first
    std::vector<int> kmerSizes;
};

// When configured is null, a default local assembler is used, so a test can change flags on its
// own instance and reuse this setup. addReads gets the first k-mer size, or 10 when sizes is
// empty.
Assembly assemble(const std::string& ref, const std::deque<TestRead>& reads, const std::vector<int>& sizes,
                  HCLocalAssembler* configured = nullptr)
{
    HCLocalAssembler local;
    HCLocalAssembler& a = configured ? *configured : local;
    // Only the address of sizes is stored, so the caller's vector must outlive runLocalAssembly.
    a.kmerSizes = &sizes;
    GenomeLoc loc;
    loc.contigName = "CHROMOSOME_I";
    loc.start = 0;
    loc.stop = int32_t(ref.size());
    Cigar refCigar;
    refCigar.appendCigarOp(int(ref.size()), CigarOperator::M);
    const Haplotype refHap(ref.data(), ref.size(), loc, true, 0, refCigar);
    std::vector<ReadClip> clips;
    for (const TestRead& r : reads) {
        ReadClip c;
        c.read = &r;
        c.soff = 0;
        c.eoff = r.len;
        clips.push_back(c);
    }
    std::unique_ptr<GRAPH::ReadSequenceList> list(
        a.addReads(clips, refHap, {}, nullptr, sizes.empty() ? 10 : sizes[0]));
    AssemblyResultSet result;
    a.runLocalAssembly(*list, refHap, result);
    Assembly out;
    for (const Haplotype* h : result.haplotypes)
        out.haplotypes.emplace_back(std::string(h->bases, h->length()), h->cigar.toString());
    // Holds the sizes that assembled; the tests below expect it to be empty when every size failed
    // and no retry succeeded.
    out.kmerSizes = a.usedKmerSizes;
    return out;
}

class ReadThreadingAssembly : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // genome stays null when the FASTA cannot be opened; SetUp then skips each test of the
        // suite.
        if (std::ifstream(kCeFasta)) genome = new std::string(chromosomeI());
    }
    static void TearDownTestSuite()
    {
        delete genome;
        genome = nullptr;
    }
    void SetUp() override
    {
        if (!genome) GTEST_SKIP() << kCeFasta << " missing (Debian htslib-test)";
    }
    // substr returns fewer than 400 bases when start lies within 400 of the chromosome end.
    static std::string window(size_t start) { return genome->substr(start, 400); }
    static std::string* genome;
};

std::string* ReadThreadingAssembly::genome = nullptr;

TEST_F(ReadThreadingAssembly, TrueHaplotypesWithLeftAlignedCigars)
{
    struct Case {
        const char* what;
        size_t start;
        // Makes the two haplotypes from the window; their expected CIGARs.
        std::vector<std::string> (*haps)(const std::string& w);
        std::vector<std::string> cigars;
    };
    const Case cases[] = {
        {"heterozygous SNP",
         200000,
         [](const std::string& w) {
             std::string alt = w;
             // A substitution keeps every base aligned, so the expected alternative CIGAR stays
             // 400M.
             alt[200] = otherBase(w[200]);
             return std::vector<std::string>{w, alt};
         },
         {"400M"}},
        // Seven A at 200..206: four of them deleted, left-aligned to the run.
        {"deletion in a homopolymer",
         2649,
         [](const std::string& w) {
             // Removes window bases 203..206; left-aligned to the start of the run, this gives
             // 200M4D196M, with 200 + 196 = 396 haplotype bases.
             return std::vector<std::string>{w, w.substr(0, 203) + w.substr(207)};
         },
         {"200M4D196M"}},
        // Twelve bases from the window end: at k 25 the read ends dangle.
        {"insertion near the read ends",
         300000,
         [](const std::string& w) {
             // The three bases go in after window base 387, so 388M3I12M still spans 388 + 12 =
             // 400 reference bases.
             const std::string ins = w[387] == 'C' ? "GTA" : "GTC";
             return std::vector<std::string>{w, w.substr(0, 388) + ins + w.substr(388)};
         },
         {"388M3I12M"}},
        // Both haplotypes differ from the reference, by variants closer
        // than any k-mer size: no path joins the SNP with the deletion.
        {"SNP and deletion on two haplotypes",
         2649,
         [](const std::string& w) {
             std::string snp = w;
             snp[196] = otherBase(w[196]);
             // Deleting bases 202..205 also left-aligns to 200M4D196M. Neither haplotype equals w,
             // so both CIGARs are consumed in order.
             return std::vector<std::string>{snp, w.substr(0, 202) + w.substr(206)};
         },
         {"400M", "200M4D196M"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string w = window(c.start);
        // Windows containing N are rejected so that no case depends on ambiguous bases.
        ASSERT_EQ(w.find('N'), std::string::npos);
        const std::vector<std::string> haps = c.haps(w);
        const std::deque<TestRead> reads = simulateReads(haps, c.start);
        const Assembly got = assemble(w, reads, {10, 25});
        ASSERT_FALSE(got.haplotypes.empty());
        EXPECT_EQ(got.haplotypes[0].first, w);
        EXPECT_EQ(got.haplotypes[0].second, "400M");
        // The expected set is the reference plus each non-reference haplotype paired with the next
        // CIGAR. Haplotypes equal to w are skipped, which keeps cigars indexed by alternatives
        // only.
        std::set<std::pair<std::string, std::string>> expected{{w, "400M"}}, actual;
        size_t next = 0;
        for (const std::string& h : haps) {
            if (h == w) continue;
            expected.emplace(h, c.cigars[next++]);
        }
        for (const auto& h : got.haplotypes) actual.insert(h);
        EXPECT_EQ(actual, expected);
        // The set comparison hides duplicates; this size check catches a haplotype reported twice.
        EXPECT_EQ(got.haplotypes.size(), expected.size());
        EXPECT_FALSE(got.kmerSizes.empty());
        if (c.start == 300000) {
            // A 10-mer repeats here, so k 25 alone assembles: only the
            // recovered dangling tails reach the insertion.
            EXPECT_EQ(got.kmerSizes, std::vector<int>{25});
            HCLocalAssembler noRecovery;
            noRecovery.recoverDanglingEnds = false;
            // With recovery off, the dangling tails never join the graph, so only the reference
            // comes out.
            EXPECT_EQ(assemble(w, reads, {10, 25}, &noRecovery).haplotypes.size(), 1u);
        }
    }
}

TEST_F(ReadThreadingAssembly, RepeatRichWindowRetriesLargerKmers)
{
    // Two copies of a 25-base stretch, none of 35 bases.
    const std::string w = window(23900);
    std::set<std::string> seen25, seen35;
    bool repeats25 = false, repeats35 = false;
    // insert reports false in .second for a 25-mer already seen, so repeats25 becomes true at the
    // first duplicate.
    for (size_t i = 0; i + 25 <= w.size(); ++i) repeats25 |= !seen25.insert(w.substr(i, 25)).second;
    for (size_t i = 0; i + 35 <= w.size(); ++i) repeats35 |= !seen35.insert(w.substr(i, 35)).second;
    ASSERT_TRUE(repeats25);
    ASSERT_FALSE(repeats35);
    std::string alt = w;
    alt[250] = otherBase(w[250]);
    // Both given sizes fail on the repeated 25-mer; the retry moves to larger sizes and 35, free
    // of repeats, is expected to be the only size used.
    const Assembly got = assemble(w, simulateReads({w, alt}, 7), {10, 25});
    EXPECT_EQ(got.kmerSizes, std::vector<int>{35});
    ASSERT_EQ(got.haplotypes.size(), 2u);
    EXPECT_EQ(got.haplotypes[0].first, w);
    EXPECT_EQ(got.haplotypes[1], std::make_pair(alt, std::string("400M")));

    // Without the retry nothing but the reference comes out.
    HCLocalAssembler noRetry;
    noRetry.noLargerKmerRetry = true;
    const Assembly none = assemble(w, simulateReads({w, alt}, 7), {10, 25}, &noRetry);
    // With the retry disabled no size succeeds, so kmerSizes stays empty and the reference is the
    // sole haplotype.
    EXPECT_TRUE(none.kmerSizes.empty());
    EXPECT_EQ(none.haplotypes.size(), 1u);
}

// Small windows built by hand.
TEST(HCLocalAssembler, ShortReferencesAndShortAlternatives)
{
    const std::string ref = "GATTACAGGCTTCAAGTCCATGGAACTGCCTATG"; // 34 bases, no repeated 10-mer
    std::string alt = ref;
    // A single substitution at position 17, roughly mid-window.
    alt[17] = 'G';
    std::deque<TestRead> reads;
    for (int i = 0; i < 5; ++i) reads.emplace_back(alt, 30, "r");
    // Shorter than every k: only failed sizes, no retry, the reference alone.
    const Assembly tooShort = assemble(ref, reads, {40, 50});
    EXPECT_TRUE(tooShort.kmerSizes.empty());
    EXPECT_EQ(tooShort.haplotypes.size(), 1u);
    // k 10 finds the change.
    const Assembly found = assemble(ref, reads, {10});
    ASSERT_EQ(found.haplotypes.size(), 2u);
    EXPECT_EQ(found.haplotypes[1], std::make_pair(alt, std::string("34M")));
    // An alternative spanning fewer than 30 reference bases is not added.
    const std::string ref28 = ref.substr(0, 28), alt28 = alt.substr(0, 28);
    std::deque<TestRead> reads28;
    for (int i = 0; i < 5; ++i) reads28.emplace_back(alt28, 30, "r");
    const Assembly small = assemble(ref28, reads28, {10});
    // k 10 still assembles here; only the spanning rule keeps the alternative out.
    EXPECT_EQ(small.kmerSizes, std::vector<int>{10});
    EXPECT_EQ(small.haplotypes.size(), 1u);
    // Reads equal to the reference: the graph shrinks to one vertex, gains
    // the empty end vertex and still gives the reference path.
    std::deque<TestRead> same;
    for (int i = 0; i < 5; ++i) same.emplace_back(ref, 30, "r");
    const Assembly refOnly = assemble(ref, same, {10, 25});
    // Both sizes succeed, since the reference has no repeated 10-mer or 25-mer.
    EXPECT_EQ(refOnly.kmerSizes, (std::vector<int>{10, 25}));
    EXPECT_EQ(refOnly.haplotypes.size(), 1u);
}

TEST(HCLocalAssembler, AddReadsSplitsAtLowQualityAndListsClips)
{
    HCLocalAssembler a;
    const std::string ref = "GATTACAGGCTTCAAGTCCATGG";
    GenomeLoc loc;
    const Haplotype refHap(ref.data(), ref.size(), loc, true);
    const Haplotype allele(ref.data(), 12, loc, false);
    // The N at read position 12 and the low quality set at position 20 are the two split points
    // inside the clip.
    TestRead r("ACGTACGTACGTNACGTACGTACGTA", 30, "read1");
    r.qs[20] = 5;
    ReadClip c;
    c.read = &r;
    c.soff = 1;
    c.eoff = 25;
    // The debug line shows this sloc of 99 as 100.
    c.sloc = 99;
    char* buf = nullptr;
    size_t size = 0;
    FILE* debug = open_memstream(&buf, &size);
    // The allele is passed with k 4, and the debug text goes to an in-memory stream that is read
    // back after fclose.
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.addReads({c}, refHap, {&allele}, debug, 4));
    std::fclose(debug);
    const std::string text(buf, size);
    std::free(buf);
    // Quality 30 prints as '?' and 5 as '&'. Position 20 is index 19 of the clip, which starts at
    // 1, giving 19 '?', one '&' and 4 '?', 24 characters in all.
    EXPECT_EQ(text, "sorted read clips : \n 0:100:read1\nCGTACGTACGTNACGTACGTACGT Q:" + std::string(19, '?') + "&" +
                        std::string(4, '?') + "\n");
    // The five entries are the reference, the allele and three read stretches.
    ASSERT_EQ(list->sequences.size(), 5u);
    EXPECT_STREQ(list->sequences[0].sequence.name, "ref");
    EXPECT_TRUE(list->sequences[0].sequence.isRef);
    // The allele is entered with count 1000 under the unnamed sample.
    EXPECT_EQ(list->sequences[1].sequence.count, 1000);
    EXPECT_STREQ(list->sequences[1].sample, GRAPH::ReadSequenceList::kUnnamedSample);
    // Stretches [1, 12), [13, 20) and [21, 25) of the read.
    std::vector<std::string> stretches;
    for (size_t i = 2; i < list->sequences.size(); ++i) {
        const GRAPH::ReadSequence& s = list->sequences[i].sequence;
        stretches.emplace_back(s.bases + s.start, size_t(s.stop - s.start));
    }
    EXPECT_EQ(stretches, (std::vector<std::string>{"CGTACGTACGT", "ACGTACG", "ACGT"}));
}

TEST(HCLocalAssembler, GraphsThatCannotBeTrustedAreDropped)
{
    // A reference path that does not spell the reference.
    graphtest::SeqGraph s(10);
    // The reference edge a -> b spells ACGTACGTAC + GGT, which equals good; bad differs only in
    // its last base.
    s.add("a", "ACGTACGTAC");
    s.add("b", "GGT");
    s.e("a", "b", 1, true);
    GenomeLoc loc;
    const std::string good = "ACGTACGTACGGT", bad = "ACGTACGTACGGA";
    const Haplotype goodHap(good.data(), good.size(), loc, true), badHap(bad.data(), bad.size(), loc, true);
    EXPECT_TRUE(AssemblerBase::sanityCheckReferenceGraph(*s.g, goodHap));
    testing::internal::CaptureStderr();
    // On a mismatch the check returns false and writes the warning, with both spellings, to
    // stderr.
    EXPECT_FALSE(AssemblerBase::sanityCheckReferenceGraph(*s.g, badHap));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARN :Mismatch between the reference haplotype and the reference path. for graph "
                       "SeqBaseGraph_kmerSize=10_ graph = ACGTACGTACGGT haplotype = ACGTACGTACGGA"),
              std::string::npos)
        << err;

    // A graph whose simplification never settles fails its k-mer size with
    // a warning instead of ending the assembly.
    IdFactory ids;
    std::unique_ptr<SeqStringGraph> g(new SeqStringGraph(25, ids));
    auto add = [&](const char* seq) {
        GRAPH::SeqStringVertex d;
        d.sequence = seq;
        d.id = ids.nextId();
        return g->addVertex(d);
    };
    // Reference GC -> A -> T; CC and C also lead into A.
    const auto src = add("GC"), v = add("A"), w = add("T"), x = add("CC"), y = add("C");
    // Reference edges carry weight 3; the two non-reference edges into A carry weight 1.
    g->addEdge(src, v, GRAPH::SimpleEdge(3, true));
    g->addEdge(v, w, GRAPH::SimpleEdge(3, true));
    g->addEdge(x, v, GRAPH::SimpleEdge(1, false));
    g->addEdge(y, v, GRAPH::SimpleEdge(1, false));
    HCLocalAssembler a;
    testing::internal::CaptureStderr();
    // release hands the graph to finishAssembly. When simplification fails, the result is FAILED
    // with a null graph pointer rather than an exception.
    std::unique_ptr<AssemblyResult> r(a.finishAssembly(g.release(), goodHap));
    const std::string warn = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r->status, AssemblyResult::FAILED);
    EXPECT_EQ(r->pGraph_, nullptr);
    EXPECT_NE(warn.find("WARN :Infinite loop detected in simplification routines for kmer graph 25"), std::string::npos)
        << warn;
}

} // namespace
