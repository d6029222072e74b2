/*
 * Turns a read sequence list into a k-mer graph. The constructor groups sequences by sample
 * pointer and computes each sequence's k-mer ids with a rolling hash through the factory. Each
 * build resets the per-id tables kmerToVertex and repeatCounts, sizes them to the factory,
 * optionally counts per-sequence repeats, and threads the sequences in group and list order. At
 * each step it follows an existing out-edge, joins a registered vertex or adds a new one, so a
 * read can only join vertices made by sequences threaded before it.
 */
#include "algo/assembler/read_sequence_kmer_graph_builder.h"

#include <algorithm>
#include <cstdio>

#include "algo/assembler/graph_dot.h"
#include "algo/assembler/invariant.h"
#include "base/timer.h"

namespace GRAPH {

namespace {

Timer* prepareTimer()
{
    // A function-local static: the timer is looked up only on the first call.
    static Timer* t = Timer::get("\"assemble_kg_build_prepare\"");
    return t;
}

Timer* clearTimer()
{
    static Timer* t = Timer::get("\"assemble_kg_build_clear\"");
    return t;
}

SeqKmerGraph::Vertex null_vertex() { return SeqKmerGraph::null_vertex(); }

// Sign-extends the byte and wraps it to size_t, so the rolling update below works modulo 2^64 for
// bytes above 127 too.
inline size_t signedByte(char c) { return size_t(int64_t(static_cast<signed char>(c))); }

} // namespace

// Sequences with a negative start, or with fewer than kmerSize bases from start to stop, are
// skipped, so every kept sequence has at least one k-mer. Samples are matched by pointer identity
// with a linear search; a new sample gets a group at the end, so groups keep the order in which
// samples first appear.
ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(KMerFactory& factory, const ReadSequenceList& list,
                                                           int kmerSize, bool startAtGraphKmerOnly, bool, char,
                                                           int singleSampleCapacity, bool acceptRepeatedReferenceKmers)
    : kmerSize(kmerSize), singleSampleCapacity(singleSampleCapacity), factory(factory), list(list),
      acceptRepeatedReferenceKmers(acceptRepeatedReferenceKmers), startAtGraphKmerOnly(startAtGraphKmerOnly)
{
    RV_INVARIANT(kmerSize >= 1);
    Timer::Stage stage(prepareTimer());
    for (const ReadSequenceList::Entry& entry : list.sequences) {
        const ReadSequence& s = entry.sequence;
        if (s.start < 0 || s.stop - s.start < kmerSize) continue;
        SampleSequences* group = nullptr;
        for (SampleSequences& g : sampleSequences)
            if (g.sample == entry.sample) group = &g;
        if (!group) {
            sampleSequences.push_back(SampleSequences{entry.sample, {}});
            group = &sampleSequences.back();
        }
        group->sequences.emplace_back();
        group->sequences.back().sequenceForKmers = &s;
        computeKmerIds(group->sequences.back());
    }
}

// Ids cover every position from 0 to stop - k, not just from start. The hash is the base-33
// polynomial of the window: a slide removes the outgoing base times 33^(k-1), multiplies by 33 and
// adds the incoming base. With k = 3, pow is 1089.
void ReadSequenceKmerGraphBuilder::computeKmerIds(ReadSequenceWithKmerCache& cache)
{
    const ReadSequence& s = *cache.sequenceForKmers;
    const size_t k = size_t(kmerSize);
    const char* b = s.bases;
    const size_t positions = size_t(s.stop) - k + 1;
    size_t pow = 1; // 33^(k-1)
    for (size_t i = 1; i < k; ++i) pow *= 33;

    cache.kmerIds.resize(positions);
    size_t h = KMerFactory::hashOf(b, k);
    int id = factory.intern(b, k, h);
    cache.kmerIds[0] = uint64_t(id);
    for (size_t p = 0; p + 1 < positions; ++p) {
        const char in = b[p + k];
        h = (h - signedByte(b[p]) * pow) * 33 + signedByte(in);
        const int c = KMerFactory::baseCode(in);
        int next;
        // A base with no slot in next[] is always interned by its hash.
        if (c == KMerFactory::kNoSlot) {
            next = factory.intern(b + p + 1, k, h);
        } else if (!s.isRef && factory.entry(size_t(id)).next[c] >= 0) {
            // A read reuses the successor id cached on the previous k-mer for this base.
            next = factory.entry(size_t(id)).next[c];
        } else {
            // The reference always interns and overwrites the cache slot, so later reads follow
            // the successor it wrote.
            next = factory.intern(b + p + 1, k, h);
            factory.entry(size_t(id)).next[c] = next;
        }
        cache.kmerIds[p + 1] = uint64_t(next);
        id = next;
    }
}

// Counts, for each id, the number of sequences in which it occurs at least twice. For ids 5, 7, 5,
// 5 the second 5 marks 5 counted and adds one; the third 5 finds it already counted and adds
// nothing. Stamps start at 1 against a zeroed buffer, so no id looks seen before its first visit.
bool ReadSequenceKmerGraphBuilder::countRepeatedKmers()
{
    static Timer* timer = Timer::get("\"assemble_kg_build_calcsize\"");
    Timer::Stage stage(timer);
    // Per id, the last sequence it was seen in and the last one it was
    // counted for: one pass over each sequence's ids instead of sorting
    // them.
    std::vector<uint32_t>& seen = stampScratch;
    seen.assign(2 * repeatCounts.size(), 0);
    uint32_t* counted = seen.data() + repeatCounts.size();
    bool refRepeats = false;
    bool first = true;
    uint32_t stamp = 0;
    for (const SampleSequences& group : sampleSequences) {
        for (const ReadSequenceWithKmerCache& cache : group.sequences) {
            ++stamp;
            bool repeats = false;
            for (uint64_t id : cache.kmerIds) {
                if (seen[id] != stamp) {
                    seen[id] = stamp;
                } else if (counted[id] != stamp) {
                    counted[id] = stamp;
                    ++repeatCounts[id];
                    repeats = true;
                }
            }
            // Only the very first sequence decides the result, and only when it is the reference.
            if (first) {
                first = false;
                refRepeats = repeats && cache.sequenceForKmers->isRef;
            }
        }
    }
    return refRepeats;
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder()
{
    Timer::Stage stage(clearTimer());
    // Swapping with empty vectors frees their capacity, which clear would keep.
    std::vector<SampleSequences>().swap(sampleSequences);
    std::vector<int>().swap(repeatCounts);
    std::vector<Vertex>().swap(kmerToVertex);
    std::vector<uint32_t>().swap(stampScratch);
}

SeqKmerGraph* ReadSequenceKmerGraphBuilder::buildGraph(IdFactory& ids, int debugFlags)
{
    return build(ids, debugFlags, true);
}

// Both flags stay set on this builder for any later build.
SeqKmerGraph* ReadSequenceKmerGraphBuilder::buildSharedKmerGraph(IdFactory& ids, int debugFlags)
{
    propagateBackward = false;
    shareAllKmers = true;
    return build(ids, debugFlags, false);
}

// The per-id tables are sized to factory.size() here, after the constructor interned every cached
// id. When counting finds a repeated reference k-mer that is not accepted, the sequences are
// dropped and null is returned, leaving the builder nothing to thread.
SeqKmerGraph* ReadSequenceKmerGraphBuilder::build(IdFactory& ids, int debugFlags, bool countRepeats)
{
    static Timer* threadingTimer = Timer::get("\"assemble_kg_build_threading\"");
    refSourceIdx = -1;
    graphBuilt = false;
    dumpCounter = 0;
    repeatCounts.clear();
    kmerToVertex.clear();
    std::unique_ptr<SeqKmerGraph> graph(new SeqKmerGraph(kmerSize, ids, singleSampleCapacity));

    {
        // Without repeat counting, the table setup is timed as threading.
        Timer::Stage stage(countRepeats ? prepareTimer() : threadingTimer);
        repeatCounts.assign(factory.size(), 0);
        kmerToVertex.assign(factory.size(), null_vertex());
    }
    if (countRepeats && countRepeatedKmers() && !acceptRepeatedReferenceKmers) {
        Timer::Stage stage(clearTimer());
        sampleSequences.clear();
        graph.reset();
        return nullptr;
    }

    {
        Timer::Stage stage(threadingTimer);
        for (const SampleSequences& group : sampleSequences) {
            for (const ReadSequenceWithKmerCache& cache : group.sequences) {
                handleReadSequence(*graph, cache);
                if (debugFlags & 0x20) {
                    const ReadSequence& s = *cache.sequenceForKmers;
                    std::fprintf(stderr, "threading_%d.%d.%s.%s_%d_%d.dot\n", kmerSize, dumpCounter,
                                 group.sample ? group.sample : "", s.name ? s.name : "", s.start, s.stop);
                    ++dumpCounter;
                    writeThreadingDot(*graph);
                }
            }
            // Runs over every edge of the graph once per sample group, after all of that group's
            // sequences.
            for (const auto& e : graph->edgeList()) graph->edgeData(e).flushSample();
        }
    }
    graphBuilt = true;
    // Vertices that later sequences could join are marked '+'.
    for (Vertex v : kmerToVertex)
        if (v != null_vertex()) graph->vertexData(v).mark = '+';
    return graph.release();
}

ReadSequenceKmerGraphBuilder::Vertex ReadSequenceKmerGraphBuilder::addKmerVertex(SeqKmerGraph& graph, uint64_t x)
{
    MultiSampleKmerVertex d;
    d.kmer = factory.kmer(size_t(x));
    d.id = graph.idFactory.nextId();
    d.kmerIndex = int(x);
    return graph.addVertex(d);
}

ReadSequenceKmerGraphBuilder::Vertex ReadSequenceKmerGraphBuilder::traceNextKmerNotFound(const ReadSequence& s,
                                                                                         uint64_t x) const
{
    // Shared-k-mer mode: any vertex already made for the id is reused.
    if (shareAllKmers) return kmerToVertex[x];
    // A sequence never re-enters the reference's first k-mer.
    if (int64_t(x) == int64_t(refSourceIdx)) return null_vertex();
    // The reference joins no existing vertex. The invariant expects none to be registered; under
    // repeat counting, a k-mer the reference repeats has a nonzero count and is never registered.
    if (s.isRef) {
        const Vertex uniqueMergeVertex = kmerToVertex[x];
        RV_INVARIANT(uniqueMergeVertex == null_vertex());
        return null_vertex();
    }
    return kmerToVertex[x];
}

void ReadSequenceKmerGraphBuilder::addThreadingEdge(SeqKmerGraph& graph, Vertex v, Vertex u, const ReadSequence& s)
{
    // The edge createEdge would make, built in place.
    const MultiSampleEdge e = graph.makeEdge(s.isRef, s.count);
    // For an existing edge v to u, multiplicities add up and a reference pass makes it a reference
    // edge; the endpoints' reference flags are set only when an edge is new.
    for (const auto& existing : graph.outEdges(v)) {
        if (graph.target(existing) != u) continue;
        MultiSampleEdge& d = graph.edgeData(existing);
        d.multiplicity += e.multiplicity;
        if (e.isRef) d.isRef = true;
        return;
    }
    graph.appendEdge(v, u, e);
    if (e.isRef) {
        graph.vertexData(v).isRef = true;
        graph.vertexData(u).isRef = true;
    }
}

// With k = 4, offset 2 compares the sources' last bases with kmer[2], kmer[1] and kmer[0] in turn.
// The walk stops at the first vertex with other than one in-edge or at a mismatching base.
void ReadSequenceKmerGraphBuilder::propagateCountsBackward(SeqKmerGraph& graph, Vertex v, const char* kmer, int offset,
                                                           int count)
{
    // Along the chain of vertices with a single in-edge whose sources end in
    // the k-mer's earlier bases: at most k - 1 edges.
    for (int o = offset; o != -1; --o) {
        if (graph.in_degree(v) != 1) return;
        const auto e = graph.inEdge(v, 0);
        const Vertex w = graph.source(e);
        const KmerRecord* wk = graph.vertexData(w).kmer;
        if (wk->bases[wk->length - 1] != kmer[o]) return;
        graph.edgeData(e).incMultiplicity(size_t(count));
        v = w;
    }
}

// A read starts at its first k-mer that already has a vertex (startAtGraphKmerOnly), or else at
// its first k-mer whose repeat count is 0. The last k-mer is never a start, so a read with a
// single usable k-mer adds nothing. The reference starts at position 0.
void ReadSequenceKmerGraphBuilder::handleReadSequence(SeqKmerGraph& graph, const ReadSequenceWithKmerCache& cache)
{
    const ReadSequence& s = *cache.sequenceForKmers;
    const std::vector<uint64_t>& ids = cache.kmerIds;
    const int k = kmerSize;
    const int last = s.stop - k;
    int p = 0;
    Vertex v = null_vertex();
    if (!s.isRef) {
        if (s.start >= last) return;
        p = s.start;
        if (startAtGraphKmerOnly) {
            while (p < last && kmerToVertex[ids[p]] == null_vertex()) ++p;
            if (p == last) return;
            v = kmerToVertex[ids[p]];
        } else {
            while (p < last && repeatCounts[ids[p]] != 0) ++p;
            if (p == last) return;
        }
    }
    if (v == null_vertex()) {
        v = kmerToVertex[ids[p]];
        if (v == null_vertex()) {
            v = addKmerVertex(graph, ids[p]);
            // Only k-mers that no sequence repeats are registered for later sequences to join.
            if (repeatCounts[ids[p]] == 0) kmerToVertex[ids[p]] = v;
        }
    }
    const Vertex startVertex = v;
    // For k = 1 a k-mer has no earlier bases to match.
    if (propagateBackward && k != 1) propagateCountsBackward(graph, v, graph.kmerBases(v), k - 2, s.count);

    for (int i = p + 1; i <= last; ++i) {
        const uint64_t x = ids[i];
        bool walked = false;
        for (const auto& e : graph.outEdges(v)) {
            const Vertex t = graph.target(e);
            if (uint64_t(graph.vertexData(t).kmerIndex) == x) {
                graph.edgeData(e).incMultiplicity(size_t(s.count));
                v = t;
                walked = true;
                break;
            }
        }
        if (walked) continue;
        Vertex u = traceNextKmerNotFound(s, x);
        if (u == null_vertex()) {
            u = addKmerVertex(graph, x);
            // The first vertex made for a unique id stays the registered one.
            if (repeatCounts[x] == 0 && kmerToVertex[x] == null_vertex()) kmerToVertex[x] = u;
        }
        addThreadingEdge(graph, v, u, s);
        v = u;
    }

    if (s.isRef) {
        // Only one reference sequence may be threaded per build. Its first k-mer id is kept so
        // that later sequences never re-enter it.
        RV_INVARIANT(refSourceIdx == -1);
        refSourceIdx = int(ids[size_t(s.start)]);
        graph.refSourceVertex = startVertex;
        graph.refSinkVertex = v;
        graph.refStartKmerIndex = int(ids[size_t(p)]);
        graph.refEndKmerIndex = int(ids[size_t(last)]);
    }
}

// Positions run from start, so bases before start give no occurrence. Reference nodes are used as
// given; other sequences' nodes are shifted by nonRefOffset.
void ReadSequenceKmerGraphBuilder::collectKmerOccurrences(const std::vector<int>& kmerToNode,
                                                          std::vector<KmerThreadingInfo>& infos, int nonRefOffset) const
{
    for (const SampleSequences& group : sampleSequences) {
        for (const ReadSequenceWithKmerCache& cache : group.sequences) {
            const ReadSequence& s = *cache.sequenceForKmers;
            for (int i = s.start; i <= s.stop - kmerSize; ++i) {
                int node = kmerToNode[cache.kmerIds[size_t(i)]];
                if (node < 0) continue;
                if (!s.isRef) node += nonRefOffset;
                infos[size_t(node)].occurrences.push_back(KmerThreadingInfo::Occurrence{&s, i});
            }
        }
    }
}

} // namespace GRAPH
