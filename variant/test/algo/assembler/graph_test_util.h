// Small k-mer and sequence graphs built by hand for the graph tests.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/seq_base_graph.h"

namespace graphtest {

// A k-mer graph whose vertices are named by their k-mer text.
struct KmerGraph {
    typedef GRAPH::SeqKmerGraph::Vertex Vertex;
    typedef GRAPH::SeqKmerGraph::Edge Edge;

    explicit KmerGraph(int k, int capacity = 1) : g(new GRAPH::SeqKmerGraph(k, ids, capacity)) {}

    // The vertex of a k-mer, added on first use.
    Vertex v(const std::string& kmer)
    {
        auto it = byKmer.find(kmer);
        if (it != byKmer.end()) return it->second;
        texts.push_back(kmer);
        const std::string& t = texts.back();
        GRAPH::MultiSampleKmerVertex d;
        d.kmerIndex = factory.intern(t.c_str(), t.size());
        d.kmer = factory.kmer(size_t(d.kmerIndex));
        d.id = ids.nextId();
        Vertex x = g->addVertex(d);
        byKmer[kmer] = x;
        return x;
    }
    // An edge whose multiplicity and support are both `mult` (support as a
    // single sample with capacity 1 leaves it).
    Edge e(const std::string& a, const std::string& b, int mult, bool isRef = false)
    {
        Vertex va = v(a), vb = v(b);
        Edge x = g->appendEdge(va, vb, g->makeEdge(isRef, mult));
        g->edgeData(x).flushSample();
        if (isRef) {
            g->vertexData(va).isRef = true;
            g->vertexData(vb).isRef = true;
        }
        return x;
    }
    // A chain of k-mers, each edge with mult.
    void path(std::initializer_list<std::string> kmers, int mult, bool isRef = false)
    {
        const std::string* prev = nullptr;
        for (const std::string& k : kmers) {
            if (prev) e(*prev, k, mult, isRef);
            prev = &k;
        }
    }
    bool has(const std::string& kmer) const { return byKmer.count(kmer) > 0; }
    // Whether the graph still holds an edge a -> b (by k-mer texts).
    bool hasEdge(const std::string& a, const std::string& b) const
    {
        for (const auto& x : g->edgeList()) {
            const auto& s = g->vertexData(g->source(x));
            const auto& t = g->vertexData(g->target(x));
            if (std::string(s.kmer->bases, s.kmer->length) == a && std::string(t.kmer->bases, t.kmer->length) == b)
                return true;
        }
        return false;
    }
    std::string kmerOf(Vertex x) const
    {
        const auto& d = g->vertexData(x);
        return std::string(d.kmer->bases, d.kmer->length);
    }

    KMerFactory factory;
    IdFactory ids;
    std::unique_ptr<GRAPH::SeqKmerGraph> g;
    std::deque<std::string> texts;
    std::map<std::string, Vertex> byKmer;
};

// A sequence graph whose vertices are named by the test (names need not be
// their sequences); ids come from the graph's IdFactory in creation order.
struct SeqGraph {
    typedef SeqStringGraph::Vertex Vertex;
    typedef SeqStringGraph::Edge Edge;

    explicit SeqGraph(int k = 3) : g(new SeqStringGraph(k, ids)) {}

    Vertex add(const std::string& name, const std::string& seq)
    {
        GRAPH::SeqStringVertex d;
        d.sequence = seq;
        d.id = ids.nextId();
        Vertex x = g->addVertex(d);
        byName[name] = x;
        return x;
    }
    Vertex v(const std::string& name) const { return byName.at(name); }
    Edge e(const std::string& a, const std::string& b, int mult, bool isRef = false)
    {
        return g->addEdge(v(a), v(b), GRAPH::SimpleEdge(mult, isRef));
    }
    // "seq>seq:mult[R]" per edge in edge-list order.
    std::string edges() const
    {
        std::string out;
        for (const auto& x : g->edgeList()) {
            if (!out.empty()) out += ' ';
            out += g->vertexData(g->source(x)).sequence + ">" + g->vertexData(g->target(x)).sequence + ":" +
                   std::to_string(g->edgeData(x).multiplicity) + (g->edgeData(x).isRef ? "R" : "");
        }
        return out;
    }
    // "seq#id" per vertex in list order.
    std::string vertices() const
    {
        std::string out;
        for (auto x : g->vertexList()) {
            if (!out.empty()) out += ' ';
            out += g->vertexData(x).sequence + "#" + std::to_string(g->vertexData(x).id);
        }
        return out;
    }

    IdFactory ids;
    std::unique_ptr<SeqStringGraph> g;
    std::map<std::string, Vertex> byName;
};

} // namespace graphtest
