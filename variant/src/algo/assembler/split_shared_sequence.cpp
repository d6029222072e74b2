// The four rewrites of one simplification iteration.
#include <algorithm>
#include <map>

#include "algo/assembler/invariant.h"
#include "algo/assembler/seq_string_graph_util.h"

namespace GRAPH {

namespace {

typedef SeqStringGraph::Vertex Vertex;
typedef SeqStringGraph::Edge Edge;

// A vertex with x's bases, mark and id (no id consumed), not reference.
Vertex copyVertex(SeqStringGraph& into, const SeqStringGraph& from, Vertex x)
{
    const SeqStringVertex& d = from.vertexData(x);
    SeqStringVertex c;
    c.sequence = d.sequence;
    c.mark = d.mark;
    c.id = d.id;
    return into.addVertex(c);
}

const std::string& seqOf(const SeqStringGraph& g, Vertex v) { return g.vertexData(v).sequence; }

} // namespace

Vertex newSeqVertex(SeqStringGraph& graph, const std::string& bases)
{
    SeqStringVertex d;
    d.sequence = bases;
    // Each call takes the next id from the graph's shared factory, so the order of newSeqVertex
    // calls fixes which ids the new vertices get.
    d.id = graph.idFactory.nextId();
    return graph.addVertex(d);
}

// ---------------------------------------------------------------------------
// SplitSharedSequence

SplitSharedSequence::SplitSharedSequence(SeqStringGraph& graph, std::vector<Vertex>& toSplits)
    : graph(graph), toSplits(toSplits)
{
    // The prefix and suffix are computed here, so callers can check them before deciding whether
    // to call split().
    RV_INVARIANT(toSplits.size() >= 2);
    commonPrefixAndSuffix();
}

SplitSharedSequence::~SplitSharedSequence() = default;

void SplitSharedSequence::commonPrefixAndSuffix()
{
    const std::string& s0 = seqOf(graph, toSplits[0]);
    // L is the shortest sequence length, and the prefix plus the suffix never exceed it. If any
    // sequence is empty, prefix and suffix are not assigned here.
    int L = int(s0.size());
    for (Vertex v : toSplits) L = std::min(L, int(seqOf(graph, v).size()));
    if (L == 0) return;
    int p = 0;
    for (; p < L; ++p) {
        bool same = true;
        for (Vertex v : toSplits)
            if (seqOf(graph, v)[size_t(p)] != s0[size_t(p)]) {
                same = false;
                break;
            }
        if (!same) break;
    }
    // The suffix scan is bounded by L - p, so it never reuses bases the prefix already took in the
    // shortest sequence; when p reaches L, q stays 0. Example: "ACGT" and "ACT" give L 3 and p 2
    // ("AC"), then q can be at most 1 and finds "T".
    int q = 0;
    if (p < L) {
        for (; q < L - p; ++q) {
            const char c = s0[s0.size() - 1 - size_t(q)];
            bool same = true;
            for (Vertex v : toSplits) {
                const std::string& s = seqOf(graph, v);
                if (s[s.size() - 1 - size_t(q)] != c) {
                    same = false;
                    break;
                }
            }
            if (!same) break;
        }
    }
    prefix = s0.substr(0, size_t(p));
    suffix = s0.substr(s0.size() - size_t(q));
}

void SplitSharedSequence::split()
{
    middleVertices.clear();
    // The split graph shares kmerSize and the id factory with the main graph, so the prefix,
    // suffix and middle vertices made here take ids from the main sequence of ids. Each call
    // replaces any earlier split graph.
    splitGraph.reset(new SeqStringGraph(graph.kmerSize, graph.idFactory));
    SeqStringGraph& sg = *splitGraph;
    prefixVertex = newSeqVertex(sg, prefix);
    suffixVertex = newSeqVertex(sg, suffix);
    for (Vertex v : toSplits) {
        int mIn = 0, mOut = 0;
        // Multiplicity and reference flag come from the vertex's single in-edge or out-edge. With
        // any other degree, the multiplicity is 0 and the flag falls back to the vertex's own
        // isRef.
        bool rIn = graph.vertexData(v).isRef, rOut = rIn;
        if (graph.in_degree(v) == 1) {
            const SimpleEdge& e = graph.edgeData(graph.inEdge(v, 0));
            mIn = e.multiplicity;
            rIn = e.isRef;
        }
        if (graph.out_degree(v) == 1) {
            const SimpleEdge& e = graph.edgeData(graph.outEdge(v, 0));
            mOut = e.multiplicity;
            rOut = e.isRef;
        }
        const std::string& s = seqOf(graph, v);
        // r counts the bases between prefix and suffix. Continuing "ACGT"/"ACT" with prefix "AC"
        // and suffix "T": r is 1 for "ACGT" (middle "G") and 0 for "ACT" (a direct
        // prefix-to-suffix edge).
        const int r = int(s.size()) - int(suffix.size()) - int(prefix.size());
        if (r < 1) {
            // With no middle bases, the in and out multiplicities are summed on one edge, which is
            // reference if either side was.
            sg.addEdge(prefixVertex, suffixVertex, SimpleEdge(mIn + mOut, rIn || rOut));
        } else {
            const Vertex middle = newSeqVertex(sg, s.substr(prefix.size(), size_t(r)));
            middleVertices.push_back(middle);
            sg.addEdge(prefixVertex, middle, SimpleEdge(mIn, rIn));
            sg.addEdge(middle, suffixVertex, SimpleEdge(mOut, rOut));
        }
    }
}

void SplitSharedSequence::update(Vertex top, Vertex bottom)
{
    // split() must have run first; the copied middle vertices keep the ids they were given in the
    // split graph.
    RV_INVARIANT(splitGraph != nullptr);
    const SeqStringGraph& sg = *splitGraph;
    for (Vertex v : toSplits) graph.removeVertex(v);
    std::map<Vertex, Vertex> copies;
    for (Vertex m : middleVertices) copies[m] = copyVertex(graph, sg, m);

    bool directOnly = false;
    if (sg.out_degree(prefixVertex) == 1 && sg.target(sg.outEdge(prefixVertex, 0)) == suffixVertex) directOnly = true;
    // An empty prefix still gets a vertex when there is no top, so the middles keep a common
    // source; the same holds for an empty suffix when there is no bottom.
    const bool needPrefix = !prefix.empty() || (top == nullptr && !directOnly);
    const bool needSuffix = !suffix.empty() || (bottom == nullptr && !directOnly);

    // T and B are where the middles attach: a copy of the prefix or suffix vertex when one is
    // needed, otherwise top or bottom themselves.
    Vertex T = top, B = bottom;
    if (needPrefix) {
        T = copyVertex(graph, sg, prefixVertex);
        if (top != nullptr) {
            bool r = false;
            for (const Edge& e : sg.outEdges(prefixVertex)) r = r || sg.edgeData(e).isRef;
            // The link from top has multiplicity 1 and is reference if any out-edge of the prefix
            // in the split graph was.
            graph.addEdge(top, T, SimpleEdge(1, r));
        }
    }
    if (needSuffix) {
        B = copyVertex(graph, sg, suffixVertex);
        if (bottom != nullptr) {
            bool r = false;
            for (const Edge& e : sg.inEdges(suffixVertex)) r = r || sg.edgeData(e).isRef;
            graph.addEdge(B, bottom, SimpleEdge(1, r));
        }
    }
    if (T != nullptr) {
        // Split-graph edges are replayed with their data. A prefix-to-suffix edge becomes T to B
        // and is dropped when B is null; a prefix-to-middle edge becomes T to that middle's copy.
        for (const Edge& e : sg.outEdges(prefixVertex)) {
            const Vertex t = sg.target(e);
            if (t == suffixVertex) {
                if (B != nullptr) graph.addEdge(T, B, sg.edgeData(e));
            } else {
                graph.addEdge(T, copies.at(t), sg.edgeData(e));
            }
        }
    }
    if (B != nullptr) {
        for (const Edge& e : sg.inEdges(suffixVertex)) {
            const Vertex s = sg.source(e);
            // Direct prefix-to-suffix edges were already added from T's side, so only
            // middle-to-suffix edges are copied here.
            if (s != prefixVertex) graph.addEdge(copies.at(s), B, sg.edgeData(e));
        }
    }
}

// ---------------------------------------------------------------------------
// Diamonds and tails

bool mergeDiamonds(SeqStringGraph& graph, Vertex top)
{
    std::vector<Vertex> middles;
    for (const Edge& e : graph.outEdges(top)) middles.push_back(graph.target(e));
    if (middles.size() < 2) return false;
    Vertex bottom = nullptr;
    for (Vertex m : middles) {
        // Each middle must have exactly one parent, reached from top, and all of its out-edges
        // must go to one common bottom vertex.
        if (graph.out_degree(m) < 1 || graph.in_degree(m) != 1) return false;
        for (const Edge& e : graph.outEdges(m)) {
            const Vertex t = graph.target(e);
            if (bottom == nullptr)
                bottom = t;
            else if (t != bottom)
                return false;
        }
    }
    if (graph.in_degree(bottom) != middles.size()) return false;
    SplitSharedSequence splitter(graph, middles);
    // With nothing shared, a split would only add empty vertices, so the diamond is left as it is.
    if (splitter.prefix.empty() && splitter.suffix.empty()) {
        // The ids the prefix and suffix vertices would have taken.
        graph.idFactory.nextId();
        graph.idFactory.nextId();
        return false;
    }
    splitter.split();
    splitter.update(top, bottom);
    return true;
}

bool mergeTails(SeqStringGraph& graph, Vertex top)
{
    std::vector<Vertex> tails;
    for (const Edge& e : graph.outEdges(top)) tails.push_back(graph.target(e));
    if (tails.size() < 2) return false;
    // Tails must be sinks with at most one parent. The merge is made only when they share at least
    // 10 bases at the start or at the end.
    for (Vertex t : tails)
        if (graph.out_degree(t) != 0 || graph.in_degree(t) > 1) return false;
    SplitSharedSequence splitter(graph, tails);
    if (splitter.prefix.size() < 10 && splitter.suffix.size() < 10) return false;
    splitter.split();
    // With no bottom, the suffix vertex gets no outgoing link and becomes the shared end of the
    // merged tails.
    splitter.update(top, nullptr);
    return true;
}

// ---------------------------------------------------------------------------
// Common suffixes

bool SplitCommonSuffix::split(SeqStringGraph& graph, Vertex v)
{
    RV_INVARIANT(v != nullptr);
    if (graph.in_degree(v) < 2) return false;
    std::vector<Vertex> toSplit;
    for (const Edge& e : graph.inEdges(v)) toSplit.push_back(graph.source(e));
    // Each predecessor must differ from v, lead only to v, and must not also be a successor of v.
    for (Vertex s : toSplit) {
        if (s == v || graph.out_degree(s) != 1 || graph.target(graph.outEdge(s, 0)) != v) return false;
        for (const Edge& e : graph.outEdges(v))
            if (graph.target(e) == s) return false;
    }
    size_t L = seqOf(graph, toSplit[0]).size();
    for (Vertex s : toSplit) L = std::min(L, seqOf(graph, s).size());
    const std::string& first = seqOf(graph, toSplit[0]);
    // q counts the matching trailing bases, up to the shortest length. For "GATTC" and "TC" it
    // reaches 2, giving the suffix "TC".
    size_t q = 0;
    for (; q < L; ++q) {
        const char c = first[first.size() - 1 - q];
        bool same = true;
        for (Vertex s : toSplit) {
            const std::string& t = seqOf(graph, s);
            if (t[t.size() - 1 - q] != c) {
                same = false;
                break;
            }
        }
        if (!same) break;
    }
    const std::string suffix = first.substr(first.size() - q);
    graph.idFactory.nextId(); // the suffix template's id
    if (suffix.empty()) return false;
    // Only the first predecessor that is a reference source is checked, because the loop stops
    // there.
    for (Vertex s : toSplit) {
        if (!graph.isRefSource(s)) continue;
        if (seqOf(graph, s).size() == suffix.size()) return false; // would consume the reference source
        break;
    }
    bool allSuffix = true;
    // If every predecessor is exactly the suffix, the rewrite would rebuild the same shape, so it
    // is skipped.
    for (Vertex s : toSplit) allSuffix = allSuffix && seqOf(graph, s).size() == suffix.size();
    if (allSuffix) return false;

    std::vector<Edge> doomed;
    for (Vertex mid : toSplit) {
        const Edge o = graph.outEdge(mid, 0);
        const SimpleEdge oData = graph.edgeData(o);
        // Each predecessor gets its own suffix vertex S, so the suffix is split off but not
        // shared. In the example, "GATTC" becomes "GAT" then "TC", while "TC" becomes a single new
        // "TC" vertex.
        const Vertex S = newSeqVertex(graph, suffix);
        Vertex entry = S;
        const std::string& ms = seqOf(graph, mid);
        if (ms.size() > suffix.size()) {
            // P's edge to S has multiplicity 1 and the old out-edge's reference flag; the old
            // out-edge data itself moves to the S-to-v edge.
            const Vertex P = newSeqVertex(graph, ms.substr(0, ms.size() - suffix.size()));
            graph.addEdge(P, S, SimpleEdge(1, oData.isRef));
            doomed.push_back(o);
            entry = P;
        }
        graph.addEdge(S, v, oData);
        // Snapshot of mid's in-edges: each one is recreated into entry (P, or S when mid was
        // entirely suffix), and the original is queued for removal.
        std::vector<Edge> ins(graph.inEdges(mid).begin(), graph.inEdges(mid).end());
        for (const Edge& e : ins) {
            graph.addEdge(graph.source(e), entry, graph.edgeData(e));
            doomed.push_back(e);
        }
    }
    // Edges are removed only after all rewiring is done, and the predecessors after that.
    for (const Edge& e : doomed) graph.removeEdge(e);
    for (Vertex mid : toSplit) graph.removeVertex(mid);
    return true;
}

bool canMergeCommonSuffix(const SeqStringGraph& graph, Vertex v)
{
    if (graph.in_degree(v) == 0) return false;
    const Vertex first = graph.source(graph.inEdge(v, 0));
    // Every predecessor must carry the same bases as the first one, lead only to v, and have a
    // parent of its own.
    for (const Edge& e : graph.inEdges(v)) {
        const Vertex p = graph.source(e);
        if (p == v || seqOf(graph, p) != seqOf(graph, first)) return false;
        if (graph.out_degree(p) != 1 || graph.target(graph.outEdge(p, 0)) != v) return false;
        if (graph.in_degree(p) < 1) return false;
    }
    return true;
}

bool mergeCommonSuffix(SeqStringGraph& graph, Vertex v)
{
    if (!canMergeCommonSuffix(graph, v)) return false;
    std::vector<Vertex> prevs;
    for (const Edge& e : graph.inEdges(v)) prevs.push_back(graph.source(e));
    // N joins a predecessor's bases with v's; for example, "AC" before "GT" gives "ACGT". N takes
    // a new id.
    const Vertex N = newSeqVertex(graph, seqOf(graph, prevs[0]) + seqOf(graph, v));
    std::vector<Edge> doomed;
    for (Vertex p : prevs) {
        // Every parent of every predecessor is linked to N with the old edge data, so the
        // identical predecessors collapse into the single vertex N.
        std::vector<Edge> ins(graph.inEdges(p).begin(), graph.inEdges(p).end());
        for (const Edge& e : ins) {
            graph.addEdge(graph.source(e), N, graph.edgeData(e));
            doomed.push_back(e);
        }
    }
    std::vector<Edge> outs(graph.outEdges(v).begin(), graph.outEdges(v).end());
    // N takes over v's out-edges; after that, the queued edges, the predecessors and v are
    // removed.
    for (const Edge& e : outs) graph.addEdge(N, graph.target(e), graph.edgeData(e));
    for (const Edge& e : doomed) graph.removeEdge(e);
    for (Vertex p : prevs) graph.removeVertex(p);
    graph.removeVertex(v);
    return true;
}

} // namespace GRAPH
