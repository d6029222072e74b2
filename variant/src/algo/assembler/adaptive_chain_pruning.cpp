/*
 * Prunes weakly supported chains from a k-mer assembly graph, using the chains that collectChains
 * gathers. selectChains scores the first and last edge of each chain against the other edges at
 * the same branch vertex as a log-odds value. It then grows the kept set best-first from a seed
 * chain, through the vertices that kept chains touch, and returns the chains it never chose.
 * pruneChainsAdaptive runs that selection twice: first with the given error rate, then with a rate
 * estimated from how much support the first pass dropped. It then deletes the edges of the second
 * pass's non-reference losers and removes any orphaned vertices, overwriting every edge colour on
 * the way.
 */
#include "algo/assembler/adaptive_chain_pruning.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "base/log_math.h"

namespace GRAPH {

namespace {

typedef SeqKmerGraph::Vertex Vertex;

// Forwards to the graph utility's digamma.
double digamma(double x) { return SeqBaseGraphUtil<MultiSampleKmerVertex, MultiSampleEdge>::digamma(x); }

// Bytes over the shorter length, then the shorter first.
int compareKmers(const KmerRecord* a, const KmerRecord* b)
{
    // "AC" sorts before "ACG", which sorts before "AT".
    const size_t n = std::min(a->length, b->length);
    if (int c = std::memcmp(a->bases, b->bases, n)) return c < 0 ? -1 : 1;
    return a->length < b->length ? -1 : a->length > b->length ? 1 : 0;
}

const KmerRecord* firstKmer(const SeqKmerGraph& g, const Chain& c)
{
    return g.vertexData(g.source(c.edges.front())).kmer;
}

// chain indexes the chains vector.
struct Candidate {
    int chain;
    double score;
};

} // namespace

double quantizedErrorRate(double rate)
{
    // Clamped first: log10(0) would be minus infinity, which has no integer
    // phred value.
    if (!(rate >= kMinChainErrorRate)) rate = kMinChainErrorRate;
    if (rate > kMaxChainErrorRate) rate = kMaxChainErrorRate;
    // The rate is rounded to a whole phred value and converted back, since 2.302585... is ln 10. A
    // rate of 0.0012 gives phred 29, about 0.00126.
    const int q = int(std::floor(0.5 - 10 * std::log10(rate)));
    return std::exp(-q * 2.302585092994046 * 0.1);
}

double chainLod(int other, int m, double rate)
{
    const double a = other + 1.0, b = m + 1.0;
    const double g0 = std::exp(digamma(a) - digamma(b));
    const double g = (1 - rate) / (1 - (1 - g0) * rate);
    const double t = (1 - g) * g;
    // The log-odds is computed in natural logs and scaled to log10 by 1/ln 10.
    return 0.4342944819032518 * (m * g * (std::log(1 - rate) - std::log(rate)) + lnGamma(b) + lnGamma(a) -
                                 lnGamma(a + b) + m * (33 * t + 11) * t / (20 * t + 2));
}

const Chain* pickSeedChain(const SeqKmerGraph& graph, const std::vector<Chain>& chains)
{
    const Chain* best = nullptr;
    int bestWeight = 0;
    const KmerRecord* bestKmer = nullptr;
    for (const Chain& c : chains) {
        int w = 0;
        for (const auto& e : c.edges) w = std::max(w, graph.edgeData(e).multiplicity);
        const KmerRecord* k = firstKmer(graph, c);
        bool better;
        // The best chain has the highest single-edge multiplicity, then more edges, then the
        // larger first k-mer.
        if (!best)
            better = true;
        else if (w != bestWeight)
            better = w > bestWeight;
        else if (c.edges.size() != best->edges.size())
            better = c.edges.size() > best->edges.size();
        else
            better = compareKmers(bestKmer, k) < 0;
        if (better) {
            best = &c;
            bestWeight = w;
            bestKmer = k;
        }
    }
    return best;
}

void selectChains(SeqKmerGraph& graph, const std::vector<Chain>& chains, int maxVariants, double errorRate,
                  double minLod, double minSeedLod, std::vector<const Chain*>& out)
{
    if (chains.empty()) return;
    const double rate = quantizedErrorRate(errorRate);

    std::unordered_map<Vertex, std::vector<Candidate>> startMap, endMap;
    std::map<int, std::pair<Vertex, int>> seedCounts; // by vertex id
    for (size_t i = 0; i < chains.size(); ++i) {
        const Chain& c = chains[i];
        const Vertex f = graph.source(c.edges.front());
        const Vertex l = c.lastVertex;
        const int m1 = graph.edgeData(c.edges.front()).multiplicity;
        const int mL = graph.edgeData(c.edges.back()).multiplicity;
        double startScore = 0, endScore = 0;
        // A chain's start competes with the other out-edges of its first vertex, whose support is
        // sum minus m1. Its end competes likewise with the other in-edges of its last vertex. A
        // chain starting at a graph source or ending at a sink scores 0 at that end.
        if (graph.in_degree(f) > 0) {
            int sum = 0;
            for (const auto& e : graph.outEdges(f)) sum += graph.edgeData(e).multiplicity;
            startScore = chainLod(sum - m1, m1, rate);
        }
        if (graph.out_degree(l) > 0) {
            int sum = 0;
            for (const auto& e : graph.inEdges(l)) sum += graph.edgeData(e).multiplicity;
            endScore = chainLod(sum - mL, mL, rate);
        }
        if (startScore >= minLod) startMap[f].push_back({int(i), startScore});
        if (endScore >= minLod) endMap[l].push_back({int(i), endScore});
        // seedCounts is ordered by vertex id, so seed vertices are expanded in a fixed order.
        if (startScore >= minSeedLod && endScore >= minSeedLod) {
            auto& sf = seedCounts[graph.vertexData(f).id];
            sf.first = f;
            ++sf.second;
            auto& sl = seedCounts[graph.vertexData(l).id];
            sl.first = l;
            ++sl.second;
        }
    }

    // Higher score first; at equal scores the smaller first k-mer.
    auto after = [&](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score < b.score;
        return compareKmers(firstKmer(graph, chains[a.chain]), firstKmer(graph, chains[b.chain])) > 0;
    };
    std::priority_queue<Candidate, std::vector<Candidate>, decltype(after)> queue(after);
    std::unordered_set<Vertex> expanded, chosenStarts;
    std::vector<char> chosen(chains.size(), 0);
    auto pushCandidates = [&](Vertex v) {
        auto s = startMap.find(v);
        if (s != startMap.end())
            for (const Candidate& c : s->second) queue.push(c);
        auto e = endMap.find(v);
        if (e != endMap.end())
            for (const Candidate& c : e->second) queue.push(c);
    };

    // DBL_MAX makes the seed chain the first one chosen.
    queue.push({int(pickSeedChain(graph, chains) - chains.data()), DBL_MAX});
    for (const auto& kv : seedCounts) {
        // Vertices touched by more than two seed-quality chain ends are expanded before the loop.
        if (kv.second.second > 2) {
            pushCandidates(kv.second.first);
            expanded.insert(kv.second.first);
        }
    }
    int variants = 0;
    // variants counts chosen chains whose start vertex already had a chosen chain. The loop stops
    // once that count exceeds maxVariants.
    while (variants <= maxVariants && !queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        if (chosen[top.chain]) continue;
        chosen[top.chain] = 1;
        const Chain& c = chains[top.chain];
        const Vertex f = graph.source(c.edges.front());
        if (!chosenStarts.insert(f).second) ++variants;
        // Each vertex is expanded once, queueing every candidate that starts or ends there.
        if (expanded.insert(f).second) pushCandidates(f);
        if (expanded.insert(c.lastVertex).second) pushCandidates(c.lastVertex);
    }
    // Unchosen chains are appended in chain order; out is not cleared.
    for (size_t i = 0; i < chains.size(); ++i)
        if (!chosen[i]) out.push_back(&chains[i]);
}

void pruneChainsAdaptive(SeqKmerGraph& graph, int maxVariants, double initialErrorRate, double minLod,
                         double minSeedLod)
{
    std::vector<Chain> chains;
    collectChains(graph, chains);

    std::vector<const Chain*> removed1;
    selectChains(graph, chains, maxVariants, initialErrorRate, minLod, minSeedLod, removed1);

    double dropped = 0, total = 0;
    // dropped counts only each removed chain's last-edge multiplicity, while total counts every
    // edge. Dropped 5 over total 1000 gives 0.005. A zero estimate is raised to the minimum rate
    // by quantizedErrorRate.
    for (const Chain* c : removed1) dropped += graph.edgeData(c->edges.back()).multiplicity;
    for (const Chain& c : chains)
        for (const auto& e : c.edges) total += graph.edgeData(e).multiplicity;
    if (total < 1) total = 1;
    const double estimate = removed1.empty() ? 0 : dropped / total;

    std::vector<const Chain*> removed2;
    selectChains(graph, chains, maxVariants, estimate, minLod, minSeedLod, removed2);

    // All colours are cleared so that colour 4 marks only this pass's removals.
    for (const auto& e : graph.edgeList()) graph.edgeColor(e) = 0;
    for (const Chain* c : removed2) {
        bool hasRef = false;
        for (const auto& e : c->edges) hasRef = hasRef || graph.edgeData(e).isRef;
        // Chains carrying any reference edge are kept.
        if (hasRef) continue;
        for (const auto& e : c->edges) graph.edgeColor(e) = 4;
    }
    auto range = graph.edgeList();
    for (auto it = range.begin(); it != range.end();) {
        // The iterator moves on before removeEdge, so it never advances from an edge that has just
        // been removed.
        const auto e = *it++;
        if (graph.edgeColor(e) == 4) graph.removeEdge(e);
    }
    graph.removeSingletonOrphanVertices();
}

} // namespace GRAPH
