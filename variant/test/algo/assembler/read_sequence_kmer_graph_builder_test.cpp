#include "algo/assembler/read_sequence_kmer_graph_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/graph_dot.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

using GRAPH::ReadSequenceKmerGraphBuilder;
using GRAPH::ReadSequenceList;
using GRAPH::SeqKmerGraph;

const char* const kRef = ReadSequenceList::kUnnamedSample;
const char* const kS1 = "S1";

// Everything one threading run needs, kept alive together.
struct Threading {
    explicit Threading(int k, bool startAtGraphKmerOnly = false, bool acceptRepeats = false, int capacity = 1)
        : k(k), startAtGraphKmerOnly(startAtGraphKmerOnly), acceptRepeats(acceptRepeats), capacity(capacity)
    {}
    void ref(const std::string& s) { add(s, kRef, 1, true, "ref"); }
    void read(const std::string& s, const char* sample = kS1, int count = 1) { add(s, sample, count, false, "r"); }
    void add(const std::string& s, const char* sample, int count, bool isRef, const char* name)
    {
        texts.push_back(s);
        list.add(name, sample, texts.back().c_str(), 0, int(s.size()), count, isRef);
    }
    SeqKmerGraph* build(bool shared = false)
    {
        builder.reset(new ReadSequenceKmerGraphBuilder(factory, list, k, startAtGraphKmerOnly, false, 0, capacity,
                                                       acceptRepeats));
        graph.reset(shared ? builder->buildSharedKmerGraph(ids, 0) : builder->buildGraph(ids, 0));
        return graph.get();
    }
    // "from>to:label" per edge, in edge-list order.
    std::vector<std::string> edges() const
    {
        std::vector<std::string> out;
        for (const auto& e : graph->edgeList())
            out.push_back(kmer(graph->source(e)) + ">" + kmer(graph->target(e)) + ":" + graph->edgeData(e).label());
        return out;
    }
    std::string kmer(SeqKmerGraph::Vertex v) const { return std::string(graph->kmerBases(v), graph->kmerLength(v)); }
    int verticesOf(const std::string& kmerText) const
    {
        int n = 0;
        for (auto v : graph->vertexList()) n += kmer(v) == kmerText;
        return n;
    }

    int k;
    bool startAtGraphKmerOnly, acceptRepeats;
    int capacity;
    std::deque<std::string> texts;
    ReadSequenceList list{1, 0};
    KMerFactory factory;
    IdFactory ids;
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
    std::unique_ptr<SeqKmerGraph> graph;
};

TEST(ReadSequenceListTest, AddReadSplitsAtNAndLowQuality)
{
    ReadGroup rg;
    rg.sample = "NA1";
    struct Case {
        const char* bases;
        const char* quals; // qualities + 33
        int minLength;
        std::vector<std::pair<int, int>> ranges;
    } cases[] = {
        {"ACGTNACG", "IIIIIIII", 3, {{0, 4}, {5, 8}}},
        {"ACGTNACG", "IIIIIIII", 4, {{0, 4}}},
        {"ACGTTACG", "IIII#III", 3, {{0, 4}, {5, 8}}}, // quality 2 splits like an N
        {"ACGTnACG", "IIIIIIII", 3, {{0, 8}}},         // only the upper-case N splits
        {"NNNN", "IIII", 1, {}},
        {"ACGT", "####", 1, {}},
    };
    for (const Case& c : cases) {
        std::string q = c.quals;
        for (char& x : q) x = char(x - 33);
        Read r;
        r.name = "read1";
        r.seq = c.bases;
        r.qual = q.c_str();
        r.len = int(std::strlen(c.bases));
        r.readGroup = &rg;
        ReadSequenceList list(c.minLength, 10);
        list.addRead(r, 0, r.len, r.quals());
        std::vector<std::pair<int, int>> got;
        int total = 0, longest = 0;
        for (const auto& e : list.sequences) {
            got.emplace_back(e.sequence.start, e.sequence.stop);
            EXPECT_EQ(e.sample, rg.sample);
            EXPECT_STREQ(e.sequence.name, "read1");
            EXPECT_EQ(e.sequence.count, 1);
            EXPECT_FALSE(e.sequence.isRef);
            total += e.sequence.stop - e.sequence.start;
            longest = std::max(longest, e.sequence.stop - e.sequence.start);
        }
        EXPECT_EQ(got, c.ranges) << c.bases << " min " << c.minLength;
        EXPECT_EQ(list.count, int(c.ranges.size()));
        EXPECT_EQ(list.totalLength, total);
        EXPECT_EQ(list.maxLength, longest);
    }
    // A query range inside the read: positions count from `from`.
    Read r;
    std::string q(10, 30);
    r.name = "r";
    r.seq = "TTACGTNACG";
    r.qual = q.c_str();
    r.len = 10;
    ReadSequenceList list(3, 10);
    list.addRead(r, 2, 10, r.quals());
    ASSERT_EQ(list.sequences.size(), 2u);
    EXPECT_EQ(std::string(list.sequences[0].sequence.bases, 4), "ACGT");
    EXPECT_EQ(list.sequences[1].sequence.start, 5);
    EXPECT_EQ(list.sequences[0].sample, ReadSequenceList::kNoSample);
}

TEST(ReadThreadingTest, ReadsOnTheReferenceRaiseItsEdgesAndThoseBeforeThem)
{
    // k-mers ACGT CGTT GTTG TTGC TGCA GCAA CAAT; the read starts at TTGC and
    // so also counts the k - 1 reference edges that lead to it.
    Threading t(4);
    t.ref("ACGTTGCAAT");
    t.read("TTGCAA");
    t.read("GCAA"); // exactly k bases: nothing
    ASSERT_TRUE(t.build());
    // The reference is a sample of its own: an edge keeps the larger of
    // its two per-sample counts.
    EXPECT_EQ(t.edges(), (std::vector<std::string>{"ACGT>CGTT:2/1", "CGTT>GTTG:2/1", "GTTG>TTGC:2/1", "TTGC>TGCA:2/1",
                                                   "TGCA>GCAA:2/1", "GCAA>CAAT:1/1"}));
    EXPECT_EQ(t.graph->num_vertices(), 7u);
    EXPECT_EQ(t.kmer(t.graph->refSourceVertex), "ACGT");
    EXPECT_EQ(t.kmer(t.graph->refSinkVertex), "CAAT");
    EXPECT_EQ(t.graph->refStartKmerIndex, t.graph->vertexData(t.graph->refSourceVertex).kmerIndex);
    EXPECT_EQ(t.graph->refEndKmerIndex, t.graph->vertexData(t.graph->refSinkVertex).kmerIndex);
    for (auto v : t.graph->vertexList()) {
        EXPECT_TRUE(t.graph->vertexData(v).isRef);
        EXPECT_EQ(t.graph->vertexData(v).mark, '+');
    }
    // Counting back stops at a vertex with two in-edges: a read rejoining at
    // GTTG makes it one, then a read starting at TTGC counts one edge back.
    Threading m(4);
    m.ref("ACGTTGCAAT");
    m.read("AAGTTG"); // AAGT AGTT (new) then GTTG
    m.read("TTGCA");
    ASSERT_TRUE(m.build());
    EXPECT_EQ(m.edges(),
              (std::vector<std::string>{"ACGT>CGTT:1/1", "CGTT>GTTG:1/1", "GTTG>TTGC:2/1", "TTGC>TGCA:2/1",
                                        "TGCA>GCAA:1/1", "GCAA>CAAT:1/1", "AAGT>AGTT:1/1", "AGTT>GTTG:1/1"}));
}

// The graph the rules give when every k-mer occurs once in each sequence:
// one vertex per k-mer, one edge per (k+1)-mer, each sequence adding its
// count along its path and, before that, along the single in-edges that
// lead back from its first k-mer (at most k - 1 of them).
struct DeBruijnOracle {
    explicit DeBruijnOracle(int k) : k(k) {}
    void thread(const std::string& s, int count)
    {
        std::string cur = s.substr(0, size_t(k));
        kmers.insert(cur);
        for (int o = k - 2; o >= 0; --o) {
            auto in = inEdges.find(cur);
            if (in == inEdges.end() || in->second.size() != 1) break;
            const std::string x = in->second[0];
            edges[x] += count;
            cur = x.substr(0, size_t(k));
        }
        for (size_t i = 0; i + size_t(k) < s.size(); ++i) {
            const std::string x = s.substr(i, size_t(k) + 1);
            kmers.insert(x.substr(1));
            if (!edges.count(x)) inEdges[x.substr(1)].push_back(x);
            edges[x] += count;
        }
    }
    // Whether a sequence repeats a k-mer (the oracle then does not apply).
    bool repeats(const std::string& s) const
    {
        std::set<std::string> seen;
        for (size_t i = 0; i + size_t(k) <= s.size(); ++i)
            if (!seen.insert(s.substr(i, size_t(k))).second) return true;
        return false;
    }
    int k;
    std::map<std::string, int> edges;
    std::map<std::string, std::vector<std::string>> inEdges;
    std::set<std::string> kmers;
};

TEST(ReadThreadingTest, SimulatedReadsWithOneSnpGiveTheRulesMultiplicities)
{
    std::mt19937 rng(2028);
    const char* acgt = "ACGT";
    std::string ref(300, 'A');
    for (char& c : ref) c = acgt[rng() % 4];
    std::string alt = ref;
    alt[150] = ref[150] == 'A' ? 'G' : 'A';
    std::vector<std::string> reads;
    for (int i = 0; i < 120; ++i) {
        const std::string& hap = rng() % 2 ? alt : ref;
        const size_t len = 40 + rng() % 41;
        std::string r = hap.substr(rng() % (hap.size() - len + 1), len);
        for (char& c : r)
            if (rng() % 100 == 0) c = acgt[(std::string("ACGT").find(c) + 1 + rng() % 3) % 4]; // 1% errors
        reads.push_back(r);
    }
    for (int k : {15, 25}) {
        DeBruijnOracle oracle(k);
        Threading t(k);
        t.ref(ref);
        oracle.thread(ref, 1);
        ASSERT_FALSE(oracle.repeats(ref));
        int altReadsAcrossSnp = 0;
        for (const std::string& r : reads) {
            ASSERT_FALSE(oracle.repeats(r));
            // No read meets the reference's first k-mer after its own start.
            ASSERT_EQ(r.find(ref.substr(0, size_t(k)), 1), std::string::npos);
            t.read(r);
            oracle.thread(r, 1);
            altReadsAcrossSnp += r.find(alt.substr(140, 21)) != std::string::npos;
        }
        ASSERT_GT(altReadsAcrossSnp, 5);
        SeqKmerGraph* g = t.build();
        ASSERT_TRUE(g) << "k " << k;
        EXPECT_EQ(g->num_vertices(), oracle.kmers.size()) << "k " << k;
        ASSERT_EQ(g->num_edges(), oracle.edges.size()) << "k " << k;
        std::set<std::string> refEdges;
        for (size_t i = 0; i + size_t(k) < ref.size(); ++i) refEdges.insert(ref.substr(i, size_t(k) + 1));
        for (const auto& e : g->edgeList()) {
            const std::string x = t.kmer(g->source(e)) + t.kmer(g->target(e)).back();
            const auto& d = g->edgeData(e);
            EXPECT_EQ(d.multiplicity, oracle.edges[x]) << x << " k " << k;
            // Two samples, the reference and the reads: the larger count.
            const bool isRef = refEdges.count(x) > 0;
            EXPECT_EQ(d.sampleSupport(), isRef ? std::max(1, oracle.edges[x] - 1) : oracle.edges[x]) << x;
            EXPECT_EQ(d.isRef, isRef) << x;
        }
        // The SNP's bubble: the alternative base's k + 1 edges are there.
        for (int i = 150 - k; i <= 150; ++i) EXPECT_GT(oracle.edges[alt.substr(size_t(i), size_t(k) + 1)], 0);
        for (auto v : g->vertexList()) EXPECT_EQ(g->vertexData(v).mark, '+');
        EXPECT_EQ(t.kmer(g->refSourceVertex), ref.substr(0, size_t(k)));
        EXPECT_EQ(t.kmer(g->refSinkVertex), ref.substr(ref.size() - size_t(k)));
        EXPECT_FALSE(g->hasCycles());
    }
}

TEST(ReadThreadingTest, RepeatedKmers)
{
    // The reference repeats CGTA: refused unless accepted; accepted, each
    // occurrence has a vertex of its own and the path stays a chain.
    Threading refused(4);
    refused.ref("ACGTACGTAG");
    EXPECT_EQ(refused.build(), nullptr);
    EXPECT_TRUE(refused.builder->sampleSequences.empty());

    Threading accepted(4, false, true);
    accepted.ref("ACGTACGTAG");
    ASSERT_TRUE(accepted.build());
    EXPECT_EQ(accepted.graph->num_vertices(), 7u);
    EXPECT_EQ(accepted.verticesOf("ACGT"), 2);
    EXPECT_FALSE(accepted.graph->hasCycles());
    int marked = 0;
    for (auto v : accepted.graph->vertexList()) marked += accepted.graph->vertexData(v).mark == '+';
    EXPECT_EQ(marked, 3); // GTAC, TACG and GTAG, the k-mers that occur once
    // Shared k-mers: the reference returns to the first ACGT vertex.
    Threading shared(4);
    shared.ref("ACGTACGTAG");
    ASSERT_TRUE(shared.build(true));
    EXPECT_EQ(shared.verticesOf("ACGT"), 1);
    EXPECT_EQ(shared.graph->num_vertices(), 5u);
    EXPECT_TRUE(shared.graph->hasCycles());

    // A read that repeats a k-mer only makes that k-mer non-unique: the
    // reference vertex of TTGC loses its mark, and a read reaching TTGC off
    // the reference gets a vertex of its own.
    Threading t(4);
    t.ref("ACGTTGCAAT");
    t.read("TTGCTTGC");
    t.read("CCTTGCA");
    ASSERT_TRUE(t.build());
    EXPECT_EQ(t.verticesOf("TTGC"), 2);
    for (auto v : t.graph->vertexList())
        if (t.kmer(v) == "TTGC" && t.graph->vertexData(v).isRef) {
            EXPECT_EQ(t.graph->vertexData(v).mark, 0);
        }
}

// Every builder is cleared under the clear stage when it goes, whether its
// k-mer size was refused or its graph built; a refused size is timed there
// once more, when the build gives up.
TEST(ReadThreadingTest, EveryBuilderIsClearedUnderTheClearStage)
{
    const Timer* clear = Timer::get("\"assemble_kg_build_clear\"");
    struct Case {
        const char* name;
        bool shared;
        bool refused;
        uint64_t calls;
    };
    const Case cases[] = {
        {"built", false, false, 1},
        {"shared build", true, false, 1},
        {"refused k-mer size", false, true, 2},
    };
    for (const Case& c : cases) {
        const uint64_t before = clear->calls();
        {
            Threading t(4);
            t.ref(c.refused ? "ACGTACGTAG" : "ACGTTGCAAT");
            t.read("CGTTGCA");
            EXPECT_EQ(t.build(c.shared) == nullptr, c.refused) << c.name;
        }
        EXPECT_EQ(clear->calls() - before, c.calls) << c.name;
    }
}

TEST(ReadThreadingTest, TheReferenceSourceIsOnlyEnteredAtAStart)
{
    for (bool shared : {false, true}) {
        Threading t(4);
        t.ref("ACGTTGCA");
        t.read("GGACGTTG"); // GGAC GACG then ACGT: the reference's first k-mer
        ASSERT_TRUE(t.build(shared));
        EXPECT_EQ(t.verticesOf("ACGT"), shared ? 1 : 2) << shared;
    }
    Threading t(4);
    t.ref("ACGTTGCA");
    t.read("ACGTTG");
    ASSERT_TRUE(t.build());
    EXPECT_EQ(t.verticesOf("ACGT"), 1);
    EXPECT_EQ(t.edges()[0], "ACGT>CGTT:2/1");
}

TEST(ReadThreadingTest, EveryKmerNamesItsOwnBases)
{
    // The byte after TACG differs in case or is not a base: each read must
    // reach a k-mer with exactly its own bases, whatever was cached first.
    Threading t(4);
    t.ref("GGTACGAT");
    t.read("TACGATC");
    t.read("TACGaTC");
    t.read("TACGNTC");
    t.read("TACGRTC");
    ASSERT_TRUE(t.build());
    for (const char* kmer : {"ACGA", "ACGa", "ACGN", "ACGR"}) EXPECT_EQ(t.verticesOf(kmer), 1) << kmer;
    const auto& ids = t.builder->sampleSequences[1].sequences;
    ASSERT_EQ(ids.size(), 4u);
    for (const auto& c : ids) {
        const std::string s(c.sequenceForKmers->bases + 1, 4);
        EXPECT_EQ(std::string(t.factory.kmer(size_t(c.kmerIds[1]))->bases, 4), s);
    }
}

TEST(ReadThreadingTest, SamplesAreToldApartByTheirNameStrings)
{
    // Two samples: each edge keeps the larger per-sample count (capacity 1)
    // or, with capacity 2, the smaller of the two.
    std::string s1 = "A", s2 = "A"; // same text, two strings
    for (int capacity : {1, 2}) {
        Threading t(4, false, false, capacity);
        t.ref("ACGTTGCA");
        t.read("CCCGTTGCA", s1.c_str());
        t.read("CCCGTTGCA", s1.c_str());
        t.read("CCCGTTGCA", s2.c_str());
        ASSERT_TRUE(t.build());
        std::map<std::string, std::string> byEdge;
        for (const std::string& e : t.edges()) byEdge[e.substr(0, 9)] = e.substr(10);
        EXPECT_EQ(byEdge["CCCG>CCGT"], capacity == 1 ? "3/2" : "3/1") << capacity;
        EXPECT_EQ(t.builder->sampleSequences.size(), 3u);
    }
    Threading one(4);
    one.ref("ACGTTGCA");
    one.read("CCCGTTGCA", s1.c_str());
    one.read("CCCGTTGCA", s1.c_str());
    ASSERT_TRUE(one.build());
    EXPECT_EQ(one.builder->sampleSequences.size(), 2u);
}

TEST(ReadThreadingTest, StartAtGraphKmersAndWeights)
{
    // Starting only at k-mers the graph knows: the read's leading bases
    // that differ from the reference are skipped.
    Threading t(4, true);
    t.ref("ACGTTGCAAT");
    t.read("GGGGTTGCA");
    t.add("ACGTTGCAAT", kRef, 1000, false, "activeAllele");
    ASSERT_TRUE(t.build());
    EXPECT_EQ(t.verticesOf("GGGG"), 0);
    // The given allele (weight 1000) shares the reference's sample; the
    // read counts along its path and back from GTTG.
    EXPECT_EQ(t.edges(),
              (std::vector<std::string>{"ACGT>CGTT:1002/1001", "CGTT>GTTG:1002/1001", "GTTG>TTGC:1002/1001",
                                        "TTGC>TGCA:1002/1001", "TGCA>GCAA:1001/1001", "GCAA>CAAT:1001/1001"}));
}

TEST(ReadThreadingTest, DumpsAndOccurrences)
{
    Threading t(25);
    std::string ref(300, 'A');
    std::mt19937 rng(7);
    for (char& c : ref) c = "ACGT"[rng() % 4];
    t.ref(ref);
    t.builder.reset(new ReadSequenceKmerGraphBuilder(t.factory, t.list, 25, false, false, 0, 1, false));
    testing::internal::CaptureStderr();
    t.graph.reset(t.builder->buildGraph(t.ids, 0x20));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(t.graph);
    const size_t nl = err.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(err.substr(0, nl), "threading_25.0.XXX_UNNAMED_XXX.ref_0_300.dot");
    // The dump shows the graph before the build marks its vertices.
    std::string unmarked = GRAPH::dotText(*t.graph, 0, true);
    for (size_t at; (at = unmarked.find("+\",")) != std::string::npos;) unmarked.erase(at, 1);
    EXPECT_EQ(err.substr(nl + 1), unmarked);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1 + 1 + 2 * 275 + 276 + 1);

    // Occurrences: reference k-mers at their nodes, read k-mers shifted.
    Threading o(4);
    o.ref("ACGTTG");
    o.read("CGTTG");
    o.build(true);
    std::vector<int> toNode(o.factory.size(), -1);
    toNode[size_t(o.graph->vertexData(o.graph->refSourceVertex).kmerIndex)] = 0; // ACGT
    toNode[size_t(o.factory.find("CGTT", 4, KMerFactory::hashOf("CGTT", 4)))] = 1;
    std::vector<KmerThreadingInfo> infos(4);
    o.builder->collectKmerOccurrences(toNode, infos, 2);
    ASSERT_EQ(infos[0].occurrences.size(), 1u);
    EXPECT_EQ(infos[0].occurrences[0].offset, 0);
    ASSERT_EQ(infos[1].occurrences.size(), 1u);
    EXPECT_EQ(infos[1].occurrences[0].offset, 1);
    EXPECT_TRUE(infos[1].occurrences[0].readSequence->isRef);
    EXPECT_TRUE(infos[2].occurrences.empty());
    ASSERT_EQ(infos[3].occurrences.size(), 1u);
    EXPECT_EQ(infos[3].occurrences[0].offset, 0);
    EXPECT_FALSE(infos[3].occurrences[0].readSequence->isRef);
}

} // namespace
