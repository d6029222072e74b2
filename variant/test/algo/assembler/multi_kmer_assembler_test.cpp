#include "algo/assembler/multi_kmer_assembler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/kmer_path_graph.h"
#include "readdata/read_clip.h"
#include "support/simulated_haplotype_reads.h"

namespace {

using simreads::TestRead;

GenomeLoc windowLoc(size_t length, int start = 0)
{
    GenomeLoc loc;
    loc.contigName = "CHROMOSOME_I";
    loc.start = start;
    loc.stop = start + int32_t(length);
    return loc;
}

// The bases a CIGAR spells from the reference window (soft clips taken
// from the haplotype): equal to the haplotype when the CIGAR is right.
std::string spell(const std::string& ref, const Haplotype& h, int refStart)
{
    std::string out;
    size_t r = size_t(h.loc.start - refStart), q = 0;
    const std::string bases(h.bases, h.length());
    for (uint32_t el : h.cigar) {
        const uint8_t op = Cigar::getOp(el);
        const size_t n = Cigar::getLength(el);
        if (op == CigarOperator::M) {
            for (size_t i = 0; i < n; ++i)
                out.push_back(r + i < ref.size() && q + i < bases.size() ? bases[q + i] : '?');
            // Matched bases must lie on the window.
            if (r + n > ref.size()) out += "<off window>";
            r += n;
            q += n;
        } else if (op == CigarOperator::I || op == CigarOperator::S) {
            out += bases.substr(q, n);
            q += n;
        } else if (op == CigarOperator::D) {
            r += n;
        }
    }
    return out;
}

struct Outcome {
    std::vector<std::pair<std::string, std::string>> haplotypes; // bases, CIGAR; reference first
    std::vector<std::string> spelled;                            // each haplotype spelled from its CIGAR
    int finalKmerSize = 0;
};

Outcome assemble(const std::string& ref, const std::deque<TestRead>& reads, bool coalign, int minKmer = 10)
{
    MultiKmerAssembler a;
    a.minKmerSize = a.maxKmerSize = minKmer;
    a.coalignHap = coalign;
    const GenomeLoc loc = windowLoc(ref.size());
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
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.addReads(clips, refHap, {}, nullptr, minKmer, {}));
    AssemblyResultSet result;
    a.runLocalAssembly(*list, refHap, result);
    Outcome out;
    for (const Haplotype* h : result.haplotypes) {
        out.haplotypes.emplace_back(std::string(h->bases, h->length()), h->cigar.toString());
        out.spelled.push_back(spell(ref, *h, loc.start));
    }
    out.finalKmerSize = a.finalKmerSize;
    return out;
}

class MultiKmerAssembly : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (std::ifstream(simreads::kCeFasta)) genome = new std::string(simreads::chromosomeI());
    }
    static void TearDownTestSuite()
    {
        delete genome;
        genome = nullptr;
    }
    void SetUp() override
    {
        if (!genome) GTEST_SKIP() << simreads::kCeFasta << " missing (Debian htslib-test)";
    }
    static std::string window(size_t start) { return genome->substr(start, 400); }
    static std::string* genome;

    // The assembly finds exactly the true haplotypes (the reference first)
    // over the whole window, each CIGAR spelling its haplotype; in the
    // direct mode the CIGARs are the left-aligned ones given.  Co-alignment
    // may add pieces of dangling paths, soft-clipped where they leave the
    // haplotype they were placed on: their aligned bases must lie on a true
    // haplotype.
    static void expectTrueHaplotypes(const std::string& w, const std::vector<std::string>& haps,
                                     const std::vector<std::string>& cigars, const Outcome& got, bool coalign)
    {
        ASSERT_FALSE(got.haplotypes.empty());
        EXPECT_EQ(got.haplotypes[0], std::make_pair(w, std::string("400M")));
        std::set<std::string> expected{w}, actual;
        std::set<std::pair<std::string, std::string>> expectedCigars{{w, "400M"}}, actualCigars;
        size_t next = 0;
        for (const std::string& h : haps) {
            if (h == w) continue;
            expected.insert(h);
            expectedCigars.emplace(h, cigars[next++]);
        }
        for (size_t i = 0; i < got.haplotypes.size(); ++i) {
            const auto& [bases, cigar] = got.haplotypes[i];
            EXPECT_EQ(got.spelled[i], bases) << cigar;
            const Cigar c = Cigar::fromString(cigar);
            const bool clipped =
                Cigar::getOp(c.front()) == CigarOperator::S || Cigar::getOp(c.back()) == CigarOperator::S;
            if (coalign && clipped) {
                const size_t front = Cigar::getOp(c.front()) == CigarOperator::S ? Cigar::getLength(c.front()) : 0;
                const size_t back = Cigar::getOp(c.back()) == CigarOperator::S ? Cigar::getLength(c.back()) : 0;
                const std::string aligned = bases.substr(front, bases.size() - front - back);
                bool onTruth = false;
                for (const std::string& h : expected) onTruth |= h.find(aligned) != std::string::npos;
                EXPECT_TRUE(onTruth) << bases << " " << cigar;
                continue;
            }
            EXPECT_TRUE(actual.insert(bases).second) << bases;
            actualCigars.insert(got.haplotypes[i]);
        }
        EXPECT_EQ(actual, expected);
        if (!coalign) {
            EXPECT_EQ(actualCigars, expectedCigars);
        }
    }
};

std::string* MultiKmerAssembly::genome = nullptr;

using simreads::otherBase;
using simreads::simulateReads;

TEST_F(MultiKmerAssembly, TrueHaplotypesInBothCigarModes)
{
    struct Case {
        const char* what;
        size_t start;
        std::vector<std::string> (*haps)(const std::string& w);
        std::vector<std::string> cigars; // left-aligned, direct mode
    };
    const Case cases[] = {
        {"heterozygous SNP",
         200000,
         [](const std::string& w) {
             std::string alt = w;
             alt[200] = otherBase(w[200]);
             return std::vector<std::string>{w, alt};
         },
         {"400M"}},
        {"deletion in a homopolymer",
         2649,
         [](const std::string& w) {
             return std::vector<std::string>{w, w.substr(0, 203) + w.substr(207)};
         },
         {"200M4D196M"}},
        {"insertion near the window end",
         300000,
         [](const std::string& w) {
             const std::string ins = w[387] == 'C' ? "GTA" : "GTC";
             return std::vector<std::string>{w, w.substr(0, 388) + ins + w.substr(388)};
         },
         {"388M3I12M"}},
        {"SNP and deletion on two haplotypes",
         2649,
         [](const std::string& w) {
             std::string snp = w;
             snp[196] = otherBase(w[196]);
             return std::vector<std::string>{snp, w.substr(0, 202) + w.substr(206)};
         },
         {"400M", "200M4D196M"}},
        // Two copies of a 25-base stretch: k 10 and 25 see the repeat.
        {"repeat-rich window",
         23900,
         [](const std::string& w) {
             std::string alt = w;
             alt[250] = otherBase(w[250]);
             return std::vector<std::string>{w, alt};
         },
         {"400M"}},
    };
    for (const Case& c : cases) {
        const std::string w = window(c.start);
        ASSERT_EQ(w.find('N'), std::string::npos);
        const std::vector<std::string> haps = c.haps(w);
        const std::deque<TestRead> reads = simulateReads(haps, c.start);
        for (bool coalign : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (coalign ? ", co-aligned" : ", direct"));
            expectTrueHaplotypes(w, haps, c.cigars, assemble(w, reads, coalign), coalign);
        }
    }
}

TEST_F(MultiKmerAssembly, TandemRepeatResolvesByGrowingK)
{
    // Four copies of a 12-base unit in the window; the alternative has five.
    const std::string unit = "ACGTTGCAGGTC";
    std::string w = window(200000);
    std::string repeat;
    for (int i = 0; i < 4; ++i) repeat += unit;
    w = w.substr(0, 180) + repeat + w.substr(180 + repeat.size());
    ASSERT_EQ(w.size(), 400u);
    const std::string alt = w.substr(0, 180) + unit + w.substr(180);
    const std::deque<TestRead> reads = simulateReads({w, alt}, 11);
    for (bool coalign : {false, true}) {
        SCOPED_TRACE(coalign ? "co-aligned" : "direct");
        const Outcome got = assemble(w, reads, coalign);
        // k 10 loops through the unit; the graph grows past the repeat.
        EXPECT_GT(got.finalKmerSize, 48);
        std::set<std::string> actual;
        for (const auto& h : got.haplotypes) actual.insert(h.first);
        EXPECT_EQ(actual, (std::set<std::string>{w, alt}));
        for (size_t i = 0; i < got.haplotypes.size(); ++i) EXPECT_EQ(got.spelled[i], got.haplotypes[i].first);
        if (!coalign && got.haplotypes.size() == 2) {
            EXPECT_EQ(got.haplotypes[1].second, "180M12I220M");
        }
    }
}

TEST(MultiKmerAssembler, ReferenceAloneWhenNothingAssembles)
{
    const std::string ref = "GATTACAGGCTTCAAGTCCATGGAACTGCCTATG";
    std::deque<TestRead> reads;
    for (int i = 0; i < 5; ++i) reads.emplace_back(ref, 30, "r");
    // A smallest k beyond the reference: FAILED, the reference alone.
    const Outcome tooLong = assemble(ref, reads, false, 40);
    ASSERT_EQ(tooLong.haplotypes.size(), 1u);
    EXPECT_EQ(tooLong.finalKmerSize, 0);
    // Reads equal to the reference: the reference alone, in both modes.
    for (bool coalign : {false, true}) {
        const Outcome same = assemble(ref, reads, coalign);
        ASSERT_EQ(same.haplotypes.size(), 1u);
        EXPECT_EQ(same.haplotypes[0].second, "34M");
    }
}

TEST(MultiKmerAssembler, DanglingPathsInTheDirectMode)
{
    const std::string ref = "GATTACAGGCTTCAAGTCCATGGAACTGCCTATGCGTAGCTAGGACTTACCGATTGCAGTCAGTTGCAACGGTAGCATCG";
    ASSERT_EQ(ref.size(), 80u);
    std::string snp = ref;
    snp[30] = 'G';
    const Haplotype refHap(ref.data(), ref.size(), windowLoc(ref.size(), 500), true, 0, Cigar::fromString("80M"));
    struct Case {
        const char* what;
        std::string path;
        bool realign;
        std::vector<std::pair<std::string, std::string>> added; // bases, CIGAR after the reference
        int start, stop;
    };
    const std::string inner = snp.substr(10, 50) + "TTTTT"; // its clipped tail faces reference bases
    const std::string outer = "CCCCC" + snp.substr(0, 40);  // clipped only before the reference start
    const Case cases[] = {
        {"inner clip, completed with flanks", inner, false, {{snp, "80M"}}, 500, 580},
        {"inner clip, re-aligned", inner, true, {{snp.substr(0, 10) + inner, "60M5S"}}, 500, 560},
        {"outer clip, completed with flanks", outer, false, {{snp, "80M"}}, 500, 580},
        {"outer clip, completed with flanks although re-alignment is on", outer, true, {{snp, "80M"}}, 500, 580},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MultiKmerAssembler a;
        a.realignDanglingHaps = c.realign;
        MultiKmerAssembler::PathGraphAssembly assembly;
        assembly.graph.reset(new GRAPH::KmerPathGraph);
        assembly.graph->reset(10);
        HaplotypeInfo dangling;
        dangling.bases = c.path;
        dangling.startsAtRefSource = dangling.endsAtRefSink = false;
        assembly.isolated.push_back(dangling);
        GRAPH::ReadSequenceList reads(10, 10);
        AssemblyResultSet result;
        result.add(&refHap);
        a.extractHaplotypes(assembly, refHap, result, reads);
        ASSERT_EQ(result.haplotypes.size(), 1 + c.added.size());
        for (size_t i = 0; i < c.added.size(); ++i) {
            const Haplotype& h = *result.haplotypes[i + 1];
            EXPECT_EQ(std::string(h.bases, h.length()), c.added[i].first);
            EXPECT_EQ(h.cigar.toString(), c.added[i].second);
            EXPECT_EQ(h.loc.start, c.start);
            EXPECT_EQ(h.loc.stop, c.stop);
        }
    }
}

TEST(MultiKmerAssembler, GrowthLinksPathsThroughTheOccurrencesOfTheirKmers)
{
    // k 3: the reference ACGTA runs through the branching k-mer CGT (node 2)
    // from the source ACG (node 0) to the sink GTA (node 3); a second in-path
    // comes from TCG (node 1), a second out-path leads to GTC (node 4).  At
    // k 4 every path is a single k-mer, and the paths through CGT are those
    // the reads (and the reference) link, plus every connection of a node
    // with a single in-path once the graph is resolved.
    struct Case {
        const char* what;
        bool secondIn;
        std::vector<std::string> reads; // each carries CGT at offset 1
        bool resolved;
        int K;
        std::set<std::string> paths; // "R" marks a reference path
        std::vector<std::string> isolated;
    };
    const Case cases[] = {
        {"reads phase each in-path with one out-path", true, {"ACGTA", "TCGTC"}, false, 10, {"ACGTA R", "TCGTC"}, {}},
        {"a read crossing over adds its link",
         true,
         {"ACGTA", "TCGTC", "ACGTC"},
         false,
         10,
         {"ACGTA R", "ACGTC", "TCGTC"},
         {}},
        {"k-mers left without paths are kept from a third of the largest k",
         true,
         {},
         false,
         10,
         {"ACGTA R"},
         {"TCGT", "CGTC"}},
        {"and dropped below it", true, {}, false, 9, {"ACGTA R"}, {}},
        {"a single in-path keeps every connection once resolved", false, {}, true, 10, {"ACGTA R", "ACGTC"}, {}},
        {"but only the supported ones before", false, {}, false, 10, {"ACGTA R"}, {"CGTC"}},
    };
    const GRAPH::ReadSequence ref{"ref", "ACGTA", 0, 5, 1, true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<GRAPH::ReadSequence> reads;
        for (const std::string& r : c.reads) reads.push_back({"r", r.c_str(), 0, 5, 1, false});
        GRAPH::KmerPathGraph prev, next;
        prev.reset(3);
        for (int i = 0; i < 5; ++i) prev.addKmer();
        prev.ref_source = 0;
        prev.ref_sink = 3;
        auto path = [&](int from, int to, std::string seq, bool isRef) { prev.addPath(from, to, seq, isRef); };
        path(0, 2, "ACGT", true);
        if (c.secondIn) path(1, 2, "TCGT", false);
        path(2, 3, "CGTA", true);
        path(2, 4, "CGTC", false);
        GRAPH::KmerNode& v = prev.kmers[2];
        v.isRef = 1;
        v.refEvidence = prev.takeEvidence(3);
        prev.evidence[size_t(v.refEvidence)].occurrences.push_back({&ref, 1});
        v.readEvidence = prev.takeEvidence(3);
        for (const GRAPH::ReadSequence& r : reads) prev.evidence[size_t(v.readEvidence)].occurrences.push_back({&r, 1});

        MultiKmerAssembler a;
        a.maxKmerSize = 30;
        std::vector<HaplotypeInfo> isolated;
        a.fixupKmerPathGraph(prev, next, isolated, c.resolved, false, c.K);
        EXPECT_EQ(next.k, 4);
        std::set<std::string> paths;
        for (const GRAPH::KmerPath& p : next.paths)
            if (!p.not_valid) paths.insert(p.seq + (p.isRef ? " R" : ""));
        EXPECT_EQ(paths, c.paths);
        std::vector<std::string> iso;
        for (const HaplotypeInfo& h : isolated) iso.push_back(h.bases);
        EXPECT_EQ(iso, c.isolated);
        // The reference ends move to the k-mers that start and end the
        // reference path, the source with its reference position.
        ASSERT_GE(next.ref_source, 0);
        ASSERT_GE(next.ref_sink, 0);
        EXPECT_EQ(next.kmers[size_t(next.ref_source)].pos, 0);
        EXPECT_EQ(next.kmers[size_t(next.ref_sink)].pos, 1);
    }
}

TEST(MultiKmerAssembler, TooManyPathsLeaveTheReferenceWithAWarning)
{
    // Twenty bubbles in a row: about a million source-to-end paths.
    const std::string ref(60, 'A');
    const Haplotype refHap(ref.data(), ref.size(), windowLoc(ref.size(), 500), true, 0, Cigar::fromString("60M"));
    MultiKmerAssembler a;
    a.maxPathCount = 1000;
    MultiKmerAssembler::PathGraphAssembly assembly;
    assembly.graph.reset(new GRAPH::KmerPathGraph);
    GRAPH::KmerPathGraph& g = *assembly.graph;
    g.reset(1);
    for (int i = 0; i <= 20; ++i) g.addKmer();
    for (int i = 0; i < 20; ++i) {
        std::string x = "AC", y = "AG";
        g.addPath(i, i + 1, x, false);
        g.addPath(i, i + 1, y, false);
    }
    GRAPH::ReadSequenceList reads(10, 10);
    AssemblyResultSet result;
    result.add(&refHap);
    testing::internal::CaptureStderr();
    a.extractHaplotypes(assembly, refHap, result, reads);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.haplotypes.size(), 1u);
    EXPECT_NE(err.find("CHROMOSOME_I:501-560 has more than 1000 haplotype paths at kmer size 1"), std::string::npos)
        << err;
}

TEST(EstimateParam, InitAndReEstimate)
{
    EstimateParam p;
    EXPECT_EQ(p.minDepth, 200);
    EXPECT_EQ(p.z, 3.0);
    EXPECT_EQ(p.log10p, -9.0);
    // The germline set-up with the defaults: k 10, prune factor 2, diploid,
    // read length 80.
    p.init(10, 2, 0.5 / 2, 1e-9, 80);
    EXPECT_EQ(p.minDepth, 100);
    double z = 3.0;
    for (int i = 0; i < 15; ++i) z += 0.2;
    EXPECT_EQ(p.z, z);
    EXPECT_NEAR(p.z, 6.0, 1e-12);
    EXPECT_DOUBLE_EQ(p.log10p, -9.0);

    struct Case {
        int depth, minKmer, pruneFactor;
    };
    // 150-base reads: k climbs by 5 while the tail allows it, to 90 at most,
    // and only then may the prune factor rise, never above 15.
    // At 90 the prune factor is the normal cut (depth 1000: mean 100, capped
    // at 15) or the Poisson one (depth 300: mean 30, g = 4).
    const Case cases[] = {{1000, 90, 15}, {300, 90, 4}, {200, 80, 2}, {100, 20, 2}, {60, 10, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        MultiKmerAssembler a;
        a.minKmerSize = 10;
        a.pruneFactor = 2;
        a.setEstimateParam(p, c.depth);
        a.estimateParameter(150);
        EXPECT_EQ(a.minKmerSize, c.minKmer);
        EXPECT_EQ(a.pruneFactor, c.pruneFactor);
    }
}

TEST(MultiKmerAssembler, NormalizedCigars)
{
    const std::string ref = "ACGTACGTTGCAGGTCAAGT";
    struct Case {
        const char* hap;
        int start;
        const char* cigar;
        const char* normalized;
        int newStart;
    };
    const Case cases[] = {
        {"ACGTACGTTGCAGGTCAAGT", 0, "20M", "20M", 0},
        // A leading mismatch becomes a soft clip and moves the start.
        {"TCGTACGTTGCAGGTCAAGT", 0, "20M", "1S19M", 1},
        // A leading insertion too.
        {"GGACGTACGTTGCAGGTCAAGT", 0, "2I20M", "2S20M", 0},
        // A mismatch beside a deletion is written before it.
        {"ACGTAGGCAGGTCAAGT", 0, "5M3D12M", "6M3D11M", 0},
        // Adjacent mismatches stay M; a trailing difference is clipped.
        {"ACGTAGGTTGCAGGTCAAGA", 0, "20M", "19M1S", 0},
        // An insertion next to a mismatch: M then I.
        {"ACGTACTTTTGCAGGTCAAGT", 0, "6M1I14M", "7M1I13M", 0},
        // Starting inside the window.
        {"GTTGCAGG", 6, "8M", "8M", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hap);
        const Haplotype refHap(ref.data(), ref.size(), windowLoc(ref.size(), 1000), true);
        const std::string bases = c.hap;
        Haplotype h(bases.data(), bases.size(), windowLoc(0, 1000 + c.start), false, 0, Cigar::fromString(c.cigar));
        MultiKmerAssembler::normalizeHapCigar(refHap, h);
        EXPECT_EQ(h.cigar.toString(), c.normalized);
        EXPECT_EQ(h.loc.start, 1000 + c.newStart);
        EXPECT_EQ(h.loc.stop, h.loc.start + h.cigar.getReferenceLength());
    }
}

TEST(MultiKmerAssembler, AddReadsCleansMismatchesAtInactiveLoci)
{
    const std::string ref = "GATTACAGGCTTCAAGTCCATGGAACTGCC";
    std::string readBases = ref.substr(2, 20);
    readBases[3] = 'G';  // reference position 5: inactive
    readBases[12] = 'G'; // reference position 14: active
    TestRead r(readBases, 30, "read1");
    const uint32_t cigar[] = {Cigar::makeElement(20, CigarOperator::M)};
    r.cigar = cigar;
    r.n_cigar = 1;
    r.pos = 102;
    r.end = 122;
    ReadClip c;
    c.read = &r;
    c.soff = 0;
    c.eoff = 20;
    c.sloc = 102;
    c.eloc = 122;
    const Haplotype refHap(ref.data(), ref.size(), windowLoc(ref.size(), 100), true);
    std::vector<double> activity(ref.size(), 0.0);
    for (size_t i = 0; i < activity.size(); ++i)
        if (i != 14) activity[i] = 95.0; // inactive everywhere but 14

    MultiKmerAssembler a;
    a.cleanNocallBase = true;
    a.cleanThreshold = 90.0;
    char* buf = nullptr;
    size_t size = 0;
    FILE* debug = open_memstream(&buf, &size);
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.addReads({c}, refHap, {}, debug, 3, activity));
    std::fclose(debug);
    const std::string text(buf, size);
    std::free(buf);
    EXPECT_NE(text.find("active locus in active region:\n114:0.000000 \n"), std::string::npos) << text;
    // The inactive mismatch got quality 0 and split the read there.
    std::vector<std::string> stretches;
    for (size_t i = 1; i < list->sequences.size(); ++i) {
        const GRAPH::ReadSequence& s = list->sequences[i].sequence;
        stretches.emplace_back(s.bases + s.start, size_t(s.stop - s.start));
    }
    EXPECT_EQ(stretches, (std::vector<std::string>{readBases.substr(0, 3), readBases.substr(4)}));

    // Without cleaning the read stays whole.
    MultiKmerAssembler plain;
    std::unique_ptr<GRAPH::ReadSequenceList> whole(plain.addReads({c}, refHap, {}, nullptr, 4, activity));
    ASSERT_EQ(whole->sequences.size(), 2u);
    EXPECT_EQ(whole->sequences[1].sequence.stop - whole->sequences[1].sequence.start, 20);
}

} // namespace
