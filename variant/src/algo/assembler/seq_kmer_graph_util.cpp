/*
 * Reconnects dangling ends of a SeqKmerGraph to its reference path. A tail is a vertex without
 * out-edges that is not the reference sink; it is traced up to where it branched off. A head is a
 * vertex without in-edges that is not the reference source; it is traced down to the reference
 * vertex it reaches. Beside each branch a reference path is collected from the shared vertex, both
 * are spelled as bases and aligned with start anchoring, and a cigar of the accepted shape yields
 * one non-reference joining edge. A head that diverges beyond its branch path first gets new k-mer
 * vertices interned through the factory.
 */
#include "algo/assembler/seq_kmer_graph_util.h"

#include <algorithm>
#include <memory>

#include "algo/assembler/invariant.h"
#include "algo/assembler/smith_waterman.h"

namespace GRAPH {

namespace {

// Scoring of a dangling chain against the reference beside it.
const SMITHWATERMAN::Parameters& danglingParameters()
{
    // Built on first use and shared by every align call.
    static const SMITHWATERMAN::Parameters p(25, -50, -110, -6);
    return p;
}

} // namespace

void SeqKmerGraphDanglingChainMerger::recoverDanglingTails(int pruneFactor, int minBranchLength)
{
    auto range = graph.vertexList();
    // The iterator is advanced first; the per-tail results are discarded.
    for (auto it = range.begin(); it != range.end();) {
        const Vertex v = *it++;
        if (graph.out_degree(v) == 0 && !graph.isRefSink(v)) recoverDanglingTail(v, pruneFactor, minBranchLength);
    }
}

int SeqKmerGraphDanglingChainMerger::recoverDanglingTail(Vertex v, int pruneFactor, int minBranchLength)
{
    RV_INVARIANT(graph.out_degree(v) == 0);
    DanglingChainMergeHelper chain;
    if (!alignTailToReference(v, pruneFactor, minBranchLength, chain)) return 0;
    const Cigar& c = chain.cigar;
    // Only cigars of one to three operations that end in a match are merged.
    if (c.empty() || c.size() > 3 || Cigar::getOp(c.back()) != CigarOperator::M) return 0;
    return mergeDanglingTail(chain);
}

bool SeqKmerGraphDanglingChainMerger::findBranchUpward(Vertex v, int pruneFactor, std::vector<Vertex>& path) const
{
    path.clear();
    Vertex s = v;
    // Bounded by the vertex count: the walk ends on acyclic graphs anyway.
    for (size_t steps = 0; graph.in_degree(s) == 1 && graph.out_degree(s) <= 1; ++steps) {
        // More steps than vertices means the walk is circling, so the search fails.
        if (steps > graph.num_vertices()) {
            path.clear();
            return false;
        }
        const Edge e = graph.inEdge(s, 0);
        // A weak in-edge discards the vertices below it, so the path keeps only the run above the
        // highest weak edge: j→a→b→v with a weak a→b yields [j, a].
        if (graph.edgeData(e).sampleSupport() < pruneFactor)
            path.clear();
        else
            path.push_back(s);
        s = graph.source(e);
    }
    path.push_back(s);
    // Fails when the walk stopped at a vertex that does not branch, such as one without in-edges.
    if (graph.out_degree(s) < 2) {
        path.clear();
        return false;
    }
    // After reversal branchPath[0] is the branch point, and the vertices follow downward.
    std::reverse(path.begin(), path.end());
    return true;
}

bool SeqKmerGraphDanglingChainMerger::findBranchDownward(Vertex h, int pruneFactor, std::vector<Vertex>& path) const
{
    path.clear();
    Vertex s = h;
    for (size_t steps = 0; !graph.vertexData(s).isRef && graph.out_degree(s) == 1; ++steps) {
        if (steps > graph.num_vertices()) {
            path.clear();
            return false;
        }
        const Edge e = graph.outEdge(s, 0);
        if (graph.edgeData(e).sampleSupport() < pruneFactor)
            path.clear();
        else
            path.push_back(s);
        s = graph.target(e);
    }
    path.push_back(s);
    // After reversal the reference vertex comes first and the vertices run upstream toward the
    // head; true only when the walk ended on a reference vertex.
    std::reverse(path.begin(), path.end());
    return graph.vertexData(s).isRef;
}

std::string SeqKmerGraphDanglingChainMerger::pathBases(const std::vector<Vertex>& path, bool expandSource) const
{
    std::string s;
    s.reserve(path.size() + size_t(graph.kmerSize));
    for (Vertex v : path) {
        const char* b = graph.kmerBases(v);
        const size_t n = graph.kmerLength(v);
        // With expandSource a vertex without in-edges adds its whole k-mer, last base first. Head
        // paths run upstream, so their strings spell the sequence backward from the join point.
        if (expandSource && graph.in_degree(v) == 0)
            for (size_t i = n; i-- > 0;) s.push_back(b[i]);
        else
            s.push_back(b[n - 1]);
    }
    return s;
}

void SeqKmerGraphDanglingChainMerger::align(DanglingChainMergeHelper& chain)
{
    chain.cigar.clear();
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::ANCHOR_START);
    SMITHWATERMAN::SWPairwiseAlignmentResult result(&chain.cigar);
    aligner.align(result, chain.refBases.data(), int(chain.refBases.size()), chain.branchBases.data(),
                  int(chain.branchBases.size()), danglingParameters());
    // A trailing deletion is dropped so the cigar ends on aligned bases.
    if (!chain.cigar.empty() && Cigar::getOp(chain.cigar.back()) == CigarOperator::D) chain.cigar.pop_back();
}

bool SeqKmerGraphDanglingChainMerger::alignTailToReference(Vertex v, int pruneFactor, int minBranchLength,
                                                           DanglingChainMergeHelper& chain)
{
    if (!findBranchUpward(v, pruneFactor, chain.branchPath)) return false;
    const Vertex j = chain.branchPath[0];
    if (graph.isRefSource(j)) return false;
    // The branch needs more than max(minBranchLength, 1) vertices, which also ensures
    // branchPath[1] exists below.
    if (chain.branchPath.size() <= size_t(std::max(minBranchLength, 1))) return false;

    // The reference path below the branch point: reference edges first, else
    // the one edge that does not enter the branch.
    const Vertex branchNext = chain.branchPath[1];
    chain.refPath.clear();
    Vertex cur = j;
    for (size_t steps = 0; steps <= graph.num_vertices(); ++steps) {
        chain.refPath.push_back(cur);
        Vertex next = SeqKmerGraph::null_vertex();
        for (const Edge& e : graph.outEdges(cur)) {
            if (graph.edgeData(e).isRef) {
                next = graph.target(e);
                break;
            }
        }
        if (next == SeqKmerGraph::null_vertex()) {
            size_t others = 0;
            for (const Edge& e : graph.outEdges(cur)) {
                if (graph.target(e) == branchNext) continue; // the in-edges of branchPath[1]
                ++others;
                next = graph.target(e);
            }
            // No continuation, or several candidates, ends the reference path.
            if (others != 1) break;
        }
        cur = next;
    }
    // Both strings start with the branch point's last base, so the start-anchored alignment begins
    // at the shared vertex.
    chain.branchBases = pathBases(chain.branchPath, false);
    chain.refBases = pathBases(chain.refPath, false);
    align(chain);
    return true;
}

int SeqKmerGraphDanglingChainMerger::mergeDanglingTail(DanglingChainMergeHelper chain)
{
    const Cigar& c = chain.cigar;
    RV_INVARIANT(!c.empty() && Cigar::getOp(c.back()) == CigarOperator::M);
    const int refLength = c.getReferenceLength();
    const int lastRefIndex = refLength - 1;
    const int L = int(chain.branchBases.size());
    int m = 0;
    if (L > 0) {
        if (lastRefIndex < 0 || lastRefIndex >= int(chain.refBases.size()) ||
            chain.branchBases[size_t(L - 1)] != chain.refBases[size_t(lastRefIndex)])
            return 0;
        // m counts the bases that match backward from both ends, capped at the final match's
        // length.
        while (m < L && lastRefIndex - m >= 0 &&
               chain.branchBases[size_t(L - 1 - m)] == chain.refBases[size_t(lastRefIndex - m)])
            ++m;
        m = std::min(m, int(Cigar::getLength(c.back())));
    }
    if (m == 0) return 0;
    const int readLength = c.getReadLength();
    const bool leadingDeletion =
        Cigar::getOp(c.front()) == CigarOperator::D && int(Cigar::getLength(c.front())) + m == refLength;
    // For cigar 5M with the last 3 bases equal: refLength 5, lastRefIndex 4, m 3, refIndex 2,
    // altIndex max(5 − 3 − 1, 0) = 1. branchPath[1] then gets an edge to refPath[2], where the
    // shared suffix starts on the reference.
    const int refIndex = lastRefIndex - m + 1 + (leadingDeletion ? 1 : 0);
    // A refIndex of 0 would join the branch back to its own branch point.
    if (refIndex == 0) return 0;
    // Past the end of the reference path there is nothing to join.
    if (refIndex >= int(chain.refPath.size())) return 0;
    const int altIndex = std::max(readLength - m - 1, 0);
    if (altIndex >= int(chain.branchPath.size())) return 0;
    // createEdge hands over an owned edge that addEdgeIfAbsent only copies, so unique_ptr frees
    // it.
    const std::unique_ptr<MultiSampleEdge> e(graph.createEdge(false, 1));
    addEdgeIfAbsent(chain.branchPath[size_t(altIndex)], chain.refPath[size_t(refIndex)], *e);
    return 1;
}

void SeqKmerGraphDanglingChainMerger::recoverDanglingHeads(int pruneFactor, int minBranchLength)
{
    std::vector<Vertex> heads;
    // Heads are gathered before any merge, so the vertices that extendBranchAlongReference adds
    // are not taken as heads; the last of them has no in-edges.
    for (Vertex v : graph.vertexList())
        if (graph.in_degree(v) == 0 && !graph.isRefSource(v)) heads.push_back(v);
    for (Vertex h : heads) {
        DanglingChainMergeHelper chain;
        if (!alignHeadToReference(h, pruneFactor, minBranchLength, chain)) continue;
        const Cigar& c = chain.cigar;
        if (!c.empty() && c.size() <= 3 && Cigar::getOp(c.front()) == CigarOperator::M) mergeDanglingHead(chain);
    }
}

bool SeqKmerGraphDanglingChainMerger::alignHeadToReference(Vertex h, int pruneFactor, int minBranchLength,
                                                           DanglingChainMergeHelper& chain)
{
    if (!findBranchDownward(h, pruneFactor, chain.branchPath)) return false;
    const Vertex j = chain.branchPath[0];
    if (graph.isRefSink(j)) return false;
    // The branch path must have more than minBranchLength vertices.
    if (minBranchLength >= int(chain.branchPath.size())) return false;
    chain.refPath.clear();
    Vertex cur = j;
    for (size_t steps = 0; steps <= graph.num_vertices(); ++steps) {
        chain.refPath.push_back(cur);
        Vertex prev = SeqKmerGraph::null_vertex();
        for (const Edge& e : graph.inEdges(cur)) {
            if (graph.edgeData(e).isRef) {
                prev = graph.source(e);
                break;
            }
        }
        // The reference path climbs from the join vertex through first reference in-edges until
        // none remain.
        if (prev == SeqKmerGraph::null_vertex()) break;
        cur = prev;
    }
    chain.branchBases = pathBases(chain.branchPath, true);
    chain.refBases = pathBases(chain.refPath, true);
    align(chain);
    return true;
}

int SeqKmerGraphDanglingChainMerger::mergeDanglingHead(DanglingChainMergeHelper& chain)
{
    const Cigar& c = chain.cigar;
    RV_INVARIANT(!c.empty() && Cigar::getOp(c.front()) == CigarOperator::M);
    const int L = int(Cigar::getLength(c.front()));
    // A leading 25M with kmerSize 10 allows max(1, 2) = 2 mismatches when maxHeadMismatches is not
    // positive.
    const int allowed = maxHeadMismatches > 0 ? maxHeadMismatches : std::max(1, L / graph.kmerSize);
    const int n = std::min({L, int(chain.refBases.size()), int(chain.branchBases.size())});
    int mismatches = 0, d = -1;
    for (int i = 0; i < n; ++i) {
        if (chain.refBases[size_t(i)] == chain.branchBases[size_t(i)]) continue;
        if (++mismatches > allowed) return 0;
        d = i;
    }
    // No mismatch (d = −1), or one only at position 0, is rejected, as is a d with no reference
    // vertex beyond it.
    if (d <= 0 || d >= int(chain.refPath.size()) - 1) return 0;
    // Extending by d − size + 2 leaves d + 1 entries: with 4 entries and d = 5, 3 vertices are
    // added, giving 6, so branchPath[5] exists.
    if (d >= int(chain.branchPath.size()) && !extendBranchAlongReference(chain, d - int(chain.branchPath.size()) + 2))
        return 0;
    const std::unique_ptr<MultiSampleEdge> e(graph.createEdge(false, 1));
    // Both paths run upstream from the join vertex, so refPath[d + 1] is the reference vertex just
    // past the divergence, and the edge leads from it into the branch.
    addEdgeIfAbsent(chain.refPath[size_t(d + 1)], chain.branchPath[size_t(d)], *e);
    return 1;
}

bool SeqKmerGraphDanglingChainMerger::extendBranchAlongReference(DanglingChainMergeHelper& chain, int n)
{
    const size_t idx = chain.branchPath.size() - 1 + size_t(n);
    if (idx >= chain.refPath.size()) return false;
    const Vertex src = chain.branchPath.back();
    RV_INVARIANT(graph.out_degree(src) > 0);
    chain.branchPath.pop_back();
    const size_t k = graph.kmerLength(src);
    // The first n bases of refPath[idx]'s k-mer are followed by src's k-mer. The window at offset
    // n is src's k-mer again, and each lower offset moves one base upstream: with n 2, src ACG and
    // reference bases TT, the windows are ACG, then TAC.
    std::string text(graph.kmerBases(chain.refPath[idx]), size_t(n));
    text.append(graph.kmerBases(src), k);
    const char* seq = factory.keep(std::move(text));

    const Edge old = graph.outEdge(src, 0);
    const int multiplicity = graph.edgeData(old).multiplicity;
    Vertex prev = graph.target(old);
    // src keeps its place in the graph but loses its first out-edge; the new chain takes over that
    // edge's target and multiplicity.
    graph.removeEdge(old);
    for (int i = n; i >= 1; --i) {
        const int x = factory.intern(seq + i, k);
        MultiSampleKmerVertex d;
        d.kmer = factory.kmer(size_t(x));
        d.id = graph.idFactory.nextId();
        d.kmerIndex = x;
        const Vertex nv = graph.addVertex(d);
        const std::unique_ptr<MultiSampleEdge> e(graph.createEdge(false, 1));
        const Edge added = addEdgeIfAbsent(nv, prev, *e);
        // Set after the call because addEdgeIfAbsent either copies e's multiplicity of 1 or
        // returns an existing edge unchanged.
        graph.edgeData(added).multiplicity = multiplicity;
        chain.branchPath.push_back(nv);
        prev = nv;
    }
    return true;
}

SeqKmerGraphDanglingChainMerger::Edge SeqKmerGraphDanglingChainMerger::addEdgeIfAbsent(Vertex source, Vertex target,
                                                                                       const MultiSampleEdge& e)
{
    // An existing edge to target is returned as it is; unlike SeqBaseGraph::addEdge, nothing is
    // added to its multiplicity.
    for (const Edge& x : graph.outEdges(source))
        if (graph.target(x) == target) return x;
    const Edge added = graph.appendEdge(
        source, target, MultiSampleEdge(e.isRef, size_t(e.multiplicity), size_t(e.singleSampleCapacity)));
    if (e.isRef) {
        graph.vertexData(source).isRef = true;
        graph.vertexData(target).isRef = true;
    }
    return added;
}

} // namespace GRAPH
