/*
 * Finds the best-scoring paths from a sequence graph's reference source to its reference sink in
 * one depth-first pass. Each vertex, once all its successors are done, builds a best-first list of
 * at most maxPaths continuations by merging their lists through a max-heap holding one candidate
 * per usable out-edge. Vertex ids are overwritten with dense numbers that index the per-vertex
 * state and lists; the old ids are kept only for tracing. Scores are compared after rounding to
 * 10^-8, the unit the trace prints.
 */
#include "algo/assembler/path_search.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <utility>

#include "algo/assembler/seq_base_graph.h"

namespace {

typedef SeqStringGraph::Vertex Vertex;

// One successor edge of the vertex being expanded, with the position of its
// next unused continuation.
struct Candidate {
    bool isRef;
    double logWeight;
    const std::vector<HaplotypeInfo>* list;
    size_t next;
    // logWeight plus the score of continuation next, that is, the score the candidate's next path
    // would get.
    double key;
};

// Keys compare in units of 10^-8, so scores that differ only by floating-point noise count as
// ties.
int64_t roundedKey(double key) { return int64_t(std::llround(key * 1e8)); }

// Binary max-heap on the rounded keys.  Equal keys do not move past each
// other, so ties come out in the order the moves leave them.
class CandidateHeap {
public:
    void push(const Candidate& c)
    {
        items.push_back(c);
        size_t i = items.size() - 1;
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            if (roundedKey(items[i].key) <= roundedKey(items[parent].key)) break;
            std::swap(items[i], items[parent]);
            i = parent;
        }
    }
    Candidate pop()
    {
        Candidate top = items.front();
        items.front() = items.back();
        items.pop_back();
        size_t i = 0;
        const size_t n = items.size();
        for (;;) {
            const size_t l = 2 * i + 1, r = l + 1;
            if (l >= n) break;
            size_t child = l;
            if (r < n && roundedKey(items[r].key) > roundedKey(items[l].key)) child = r;
            if (roundedKey(items[i].key) >= roundedKey(items[child].key)) break;
            std::swap(items[i], items[child]);
            i = child;
        }
        return top;
    }
    bool empty() const { return items.empty(); }

    std::vector<Candidate> items;
};

struct Search {
    SeqStringGraph& graph;
    int maxPaths;
    bool verbose;
    Vertex sink;
    // Per vertex number: 0 not started, 1 being expanded, 2 done.
    std::vector<char> state;
    std::vector<std::vector<HaplotypeInfo>> lists;
    std::vector<int> formerIds;

    // The dense number set by searchBestPaths, used as the index into state, lists and formerIds.
    int number(Vertex v) const { return graph.vertexData(v).id; }

    void trace(Vertex v) const
    {
        const int n = number(v);
        std::string text = "id v" + std::to_string(formerIds[size_t(n)]) + "\n";
        const std::vector<HaplotypeInfo>& list = lists[size_t(n)];
        for (size_t i = 0; i < list.size(); ++i) text += std::to_string(i) + " " + haplotypeInfoText(list[i]) + "\n";
        std::fputs(text.c_str(), stderr);
    }

    // Fills v's list from its successors' lists, which must be complete.
    void combine(Vertex v)
    {
        const int n = number(v);
        std::vector<HaplotypeInfo>& list = lists[size_t(n)];
        const std::string& s = graph.vertexData(v).sequence;
        // A vertex without successors ends a path only if it is the reference sink, whose list is
        // its own sequence at score 0; any other dead end keeps an empty list, and its
        // predecessors skip it.
        if (graph.out_degree(v) == 0) {
            if (v == sink) {
                HaplotypeInfo h;
                h.bases = s;
                h.isRef = true;
                list.push_back(std::move(h));
            }
            return;
        }
        CandidateHeap heap;
        double total = 0;
        size_t paths = 0;
        for (const auto& e : graph.outEdges(v)) {
            const int t = number(graph.target(e));
            // A target still being expanded closes a cycle: no continuation.
            if (state[size_t(t)] != 2 || lists[size_t(t)].empty()) continue;
            double m = graph.edgeData(e).multiplicity;
            // Floors an edge of multiplicity 0 at 0.5 so that its log10 stays finite.
            if (m < 0.5) m = 0.5;
            total += m;
            paths += lists[size_t(t)].size();
            const double lw = std::log10(m);
            heap.push(Candidate{graph.edgeData(e).isRef, lw, &lists[size_t(t)], 0, lw + lists[size_t(t)][0].score});
        }
        if (heap.empty()) return;
        // Subtracting log10(total) turns each weight into log10 of the edge's share:
        // multiplicities 3 and 1 give log10(0.75) ≈ -0.125 and log10(0.25) ≈ -0.602. Every key
        // shifts by the same amount.
        const double lt = std::log10(total);
        for (Candidate& c : heap.items) {
            c.logWeight -= lt;
            c.key -= lt;
        }
        // No more than maxPaths, and no more than the successors' lists hold between them.
        const size_t wanted = std::min(size_t(maxPaths), paths);
        list.reserve(wanted);
        while (list.size() < wanted && !heap.empty()) {
            // Successor lists are best first, so each pop gives the best unused continuation over
            // all edges, and v's list comes out best first too.
            Candidate c = heap.pop();
            const HaplotypeInfo& cont = (*c.list)[c.next];
            HaplotypeInfo h;
            h.score = c.logWeight + cont.score;
            h.bases.reserve(s.size() + cont.bases.size());
            h.bases = s;
            h.bases += cont.bases;
            h.isRef = c.isRef && cont.isRef;
            list.push_back(std::move(h));
            if (++c.next < c.list->size()) {
                c.key = (*c.list)[c.next].score + c.logWeight;
                heap.push(c);
            }
        }
    }

    // Depth first, with an explicit stack: a successor's list is complete
    // before its predecessor's is made.
    void expand(Vertex start)
    {
        std::vector<std::pair<Vertex, size_t>> stack;
        stack.emplace_back(start, 0);
        // State 1 marks vertices on the stack; a target met in that state closes a cycle and is
        // not pushed again.
        state[size_t(number(start))] = 1;
        while (!stack.empty()) {
            const Vertex v = stack.back().first;
            const size_t i = stack.back().second;
            // Each entry pairs a vertex with the index of its next out-edge; once all are visited
            // the vertex is combined and marked done.
            if (i < graph.out_degree(v)) {
                ++stack.back().second;
                const Vertex t = graph.target(graph.outEdge(v, i));
                if (state[size_t(number(t))] == 0) {
                    state[size_t(number(t))] = 1;
                    stack.emplace_back(t, 0);
                }
                continue;
            }
            combine(v);
            state[size_t(number(v))] = 2;
            if (verbose) trace(v);
            stack.pop_back();
        }
    }
};

} // namespace

std::string haplotypeInfoText(const HaplotypeInfo& info)
{
    char buf[1024];
    // Text longer than the 1024-byte buffer is cut off by snprintf.
    std::snprintf(buf, sizeof buf, "bases=%s,%s%s%s,score=%" PRId64 "*.00000001", info.bases.c_str(),
                  info.isRef ? "R" : "", info.startsAtRefSource ? "S" : "", info.endsAtRefSink ? "E" : "",
                  int64_t(std::llround(info.score * 1e8)));
    return buf;
}

void searchBestPaths(SeqStringGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& out, bool verbose)
{
    out.clear();
    const size_t n = graph.num_vertices();
    Search search{graph,
                  maxPaths < 1 ? 1 : maxPaths,
                  verbose,
                  graph.findRefSinkVertex(),
                  std::vector<char>(n, 0),
                  std::vector<std::vector<HaplotypeInfo>>(n),
                  std::vector<int>(n)};
    int number = 0;
    // Numbers every vertex in list order; the ids keep these numbers after the search.
    for (Vertex v : graph.vertexList()) {
        search.formerIds[size_t(number)] = graph.vertexData(v).id;
        graph.vertexData(v).id = number++;
    }
    const Vertex source = graph.findRefSourceVertex();
    // Without a reference source, out stays empty.
    if (source == SeqStringGraph::null_vertex()) return;
    search.expand(source);
    // The source's list becomes the result.
    out.swap(search.lists[size_t(search.number(source))]);
}
