/*
 * Turns a reference haplotype and read clips into candidate haplotypes by local assembly. addReads
 * builds the read list (reference first, then active alleles, then each clip). runLocalAssembly
 * assembles it at each k-mer size and keeps the graphs whose reference path spells the reference;
 * findBestPaths aligns each graph's best paths to the reference and adds them to the result set.
 * For one size, buildAssemblyGraph builds a k-mer graph, rejects it for cycles or low complexity,
 * prunes and repairs it, and converts it to a sequence graph, which finishAssembly and
 * finishSequenceGraph then simplify. Each AssemblyResult owns its graph, and the graphs chosen by
 * runLocalAssembly are borrowed from those results while they live.
 */
#include "algo/assembler/local_assembler.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "algo/assembler/adaptive_chain_pruning.h"
#include "algo/assembler/graph_dot.h"
#include "algo/assembler/haplotype_aligner.h"
#include "algo/assembler/invariant.h"
#include "algo/assembler/path_search.h"
#include "algo/assembler/read_sequence_kmer_graph_builder.h"
#include "algo/assembler/seq_base_graph_util.h"
#include "algo/assembler/seq_kmer_graph_util.h"
#include "algo/assembler/seq_string_graph_util.h"
#include "base/logger.h"
#include "base/timer.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

namespace {

Logger& logger()
{
    // Created on first use and shared by every call.
    static Logger l("HCAssembler");
    return l;
}

const std::vector<int>& defaultKmerSizes()
{
    // Used whenever kmerSizes is unset.
    static const std::vector<int> sizes{10, 25};
    return sizes;
}

// The region's location text; "?" for a haplotype without a contig.
std::string locationText(const GenomeLoc& loc) { return loc.contigName ? loc.toString() : std::string("?"); }

std::string format(const char* fmt, const std::string& a, int k)
{
    char buf[1024];
    // fmt takes one string, then one int; anything past 1023 characters is cut.
    std::snprintf(buf, sizeof buf, fmt, a.c_str(), k);
    return buf;
}

} // namespace

// ---------------------------------------------------------------------------
// AssemblyResult

AssemblyResult::AssemblyResult(AssemblyStatus status, SeqStringGraph* graph) : status(status), pGraph_(graph)
{
    // Any status other than FAILED needs a graph; the result owns it and deletes it when
    // destroyed.
    RV_INVARIANT(status == FAILED || pGraph_ != nullptr);
}

AssemblyResult::~AssemblyResult() { delete pGraph_; }

// ---------------------------------------------------------------------------
// AssemblerBase

bool AssemblerBase::sanityCheckReferenceGraph(const SeqStringGraph& graph, const Haplotype& refHaplotype)
{
    // name only labels the warnings below.
    const std::string name = "SeqBaseGraph_kmerSize=" + std::to_string(graph.kmerSize) + "_";
    const std::string ref(refHaplotype.bases ? refHaplotype.bases : "", refHaplotype.length());
    const auto source = graph.findRefSourceVertex();
    const auto sink = graph.findRefSinkVertex();
    if (source == SeqStringGraph::null_vertex() || sink == SeqStringGraph::null_vertex()) {
        LOG_WARN(logger(), "Graph %s has no reference source or sink; not used", name.c_str());
        return false;
    }
    std::string path = graph.vertexData(source).sequence;
    auto v = source;
    // Each step follows the first reference-flagged out-edge. A vertex without one ends the walk
    // early, and the cap of num_vertices()+1 steps ends it if reference edges form a cycle.
    for (size_t steps = 0; v != sink && steps <= graph.num_vertices(); ++steps) {
        auto next = SeqStringGraph::null_vertex();
        for (const auto& e : graph.outEdges(v)) {
            if (graph.edgeData(e).isRef) {
                next = graph.target(e);
                break;
            }
        }
        if (next == SeqStringGraph::null_vertex()) break;
        v = next;
        path += graph.vertexData(v).sequence;
    }
    // The graph is accepted when the spelled path begins with the whole reference, e.g. reference
    // ACGT with path ACGTA passes while path ACG fails; reaching the sink is not itself required.
    if (path.compare(0, ref.size(), ref) == 0 && path.size() >= ref.size()) return true;
    LOG_WARN(logger(),
             "Mismatch between the reference haplotype and the reference path. for graph %s graph = %s haplotype = "
             "%s; graph not used",
             name.c_str(), path.c_str(), ref.c_str());
    return false;
}

GRAPH::ReadSequenceList* AssemblerBase::startReadList(const Haplotype& refHaplotype,
                                                      const std::vector<const Haplotype*>& activeAlleles,
                                                      int minLength) const
{
    using GRAPH::ReadSequenceList;
    // The caller owns the returned list.
    auto* list = new ReadSequenceList(minLength, char(minBaseQual));
    // The reference goes in first and flagged as reference; each active allele follows unflagged,
    // with 1000 where the reference has 1.
    list->add("ref", ReadSequenceList::kUnnamedSample, refHaplotype.bases, 0, int(refHaplotype.length()), 1, true);
    for (const Haplotype* h : activeAlleles)
        list->add("activeAllele", ReadSequenceList::kUnnamedSample, h->bases, 0, int(h->length()), 1000, false);
    return list;
}

void AssemblerBase::printReadClip(FILE* out, size_t i, const ReadClip& clip, const char* quals)
{
    const Read& read = *clip.read;
    const char* sample = read.readGroup && read.readGroup->sample ? read.readGroup->sample : "";
    // The clip start is printed 1-based.
    std::fprintf(out, "%s %d:%u:%s\n", sample, int(i), clip.sloc + 1, read.name ? read.name : "");
    const char* b = read.bases();
    std::string line;
    for (int q = clip.soff; q < clip.eoff; ++q) line.push_back(b ? b[q] : 'N');
    line += " Q:";
    // Qualities are printed offset by 33, as in FASTQ, over the same range as the bases.
    for (int q = clip.soff; q < clip.eoff; ++q) line.push_back(char(quals[q] + 33));
    std::fprintf(out, "%s\n", line.c_str());
}

// ---------------------------------------------------------------------------
// HCLocalAssembler

GRAPH::ReadSequenceList* HCLocalAssembler::addReads(const std::vector<ReadClip>& clips, const Haplotype& refHaplotype,
                                                    const std::vector<const Haplotype*>& activeAlleles, FILE* debugOut,
                                                    int minLength)
{
    static Timer* timer = Timer::get("\"assemble_addRead\"");
    Timer::Stage stage(timer);
    // Held in a unique_ptr so the list is freed if adding a read throws; ownership passes to the
    // caller at the end.
    std::unique_ptr<GRAPH::ReadSequenceList> list(startReadList(refHaplotype, activeAlleles, minLength));
    if (debugOut) std::fprintf(debugOut, "sorted read clips : \n");
    std::vector<char> capped;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        const Read& read = *clip.read;
        const char* quals = read.quals();
        // Clips with a mate and a non-empty range take their qualities from getQuals instead of
        // the read.
        if (clip.mate != nullptr && clip.eoff > clip.soff) {
            // Capped qualities at the read's own offsets.
            capped.assign(size_t(std::max(read.len, clip.eoff)), 0);
            // Writing at capped + soff keeps quals indexed like read.quals(): for soff 10 and eoff
            // 60, addRead reads capped[10..59]. The buffer is reused across clips and sized to
            // reach eoff even past read.len.
            clip.getQuals(capped.data() + clip.soff);
            quals = capped.data();
        }
        if (debugOut) printReadClip(debugOut, i, clip, quals);
        list->addRead(read, clip.soff, clip.eoff, quals);
    }
    return list.release();
}

void HCLocalAssembler::runLocalAssembly(const GRAPH::ReadSequenceList& reads, const Haplotype& refHaplotype,
                                        AssemblyResultSet& result)
{
    // The reference haplotype is added before any assembled one.
    result.add(&refHaplotype);
    std::vector<std::unique_ptr<AssemblyResult>> results;
    {
        static Timer* timer = Timer::get("\"assemble\"");
        Timer::Stage stage(timer);
        // results owns every graph and must outlive findBestPaths below, which only borrows them
        // through graphs.
        assembleAtKmerSizes(reads, refHaplotype, results);
    }
    std::vector<SeqStringGraph*> graphs;
    {
        static Timer* timer = Timer::get("\"checkGraph\"");
        Timer::Stage stage(timer);
        for (const std::unique_ptr<AssemblyResult>& r : results) {
            // Failed graphs and those without reference ends are dropped here, as are graphs
            // failing the reference check; usedKmerSizes is appended to, not reset.
            if (r->status != AssemblyResult::ASSEMBLED) continue;
            if (!sanityCheckReferenceGraph(*r->pGraph_, refHaplotype)) continue;
            graphs.push_back(r->pGraph_);
            usedKmerSizes.push_back(r->pGraph_->kmerSize);
        }
    }
    {
        static Timer* timer = Timer::get("\"findHaplotype\"");
        Timer::Stage stage(timer);
        findBestPaths(graphs, refHaplotype, result);
    }
}

void HCLocalAssembler::assembleAtKmerSizes(const GRAPH::ReadSequenceList& reads, const Haplotype& refHaplotype,
                                           std::vector<std::unique_ptr<AssemblyResult>>& results)
{
    const std::vector<int>& sizes = kmerSizes ? *kmerSizes : defaultKmerSizes();
    for (int k : sizes) {
        AssemblyResult* r = buildAssemblyGraph(reads, refHaplotype, k, noLargerKmerRetry, acceptRepeatedReferenceKmers,
                                               cycleCheckAfterPruning);
        // A null return (graph not built or rejected) is skipped. A FAILED result is kept and
        // counts, so it also prevents the retry below.
        if (r) results.emplace_back(r);
    }
    // Without configured sizes there is no largest size to retry from.
    if (!results.empty() || noLargerKmerRetry || sizes.empty()) return;
    // Retries step up by 10 from the largest size: sizes {10, 25} give 35, 45, 55, 65, 75 and 85,
    // stopping at the first non-null result.
    int k = *std::max_element(sizes.begin(), sizes.end()) + 10;
    for (int attempt = 1; attempt <= 6; ++attempt, k += 10) {
        // Only the sixth attempt allows low complexity and always accepts repeated reference
        // k-mers.
        const bool last = attempt == 6;
        AssemblyResult* r = buildAssemblyGraph(reads, refHaplotype, k, last, last || acceptRepeatedReferenceKmers,
                                               cycleCheckAfterPruning);
        if (r) {
            results.emplace_back(r);
            return;
        }
    }
}

AssemblyResult* HCLocalAssembler::buildAssemblyGraph(const GRAPH::ReadSequenceList& reads,
                                                     const Haplotype& refHaplotype, int k, bool allowLowComplexity,
                                                     bool acceptRepeatedRefKmers, bool checkCycleAfterPruning)
{
    // A k outside 1..reference length gives a FAILED result rather than nullptr, so the caller
    // keeps it.
    if (k < 1 || refHaplotype.length() < size_t(k)) return new AssemblyResult(AssemblyResult::FAILED, nullptr);
    const bool dump = dumping();
    const std::string loc = dump ? locationText(refHaplotype.loc) : std::string();

    KMerFactory factory;
    GRAPH::ReadSequenceKmerGraphBuilder builder(factory, reads, k, !recoverDanglingEnds, false, 0, singleSampleCapacity,
                                                acceptRepeatedRefKmers);
    std::unique_ptr<GRAPH::SeqKmerGraph> kmerGraph;
    {
        static Timer* timer = Timer::get("\"assemble_buildGraph\"");
        Timer::Stage stage(timer);
        kmerGraph.reset(builder.buildGraph(kmerGraphIds, debugLevel));
    }
    // A graph that could not be built gives nullptr.
    if (!kmerGraph) return nullptr;
    if (dump)
        GRAPH::dumpGraph(*this, *kmerGraph,
                         format("%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", loc, k).c_str());

    bool rejected = false;
    {
        static Timer* timer = Timer::get("\"assemble_kg_op1\"");
        Timer::Stage stage(timer);
        // Cycles are checked here or after pruning, depending on checkCycleAfterPruning; either
        // way a cyclic graph is rejected.
        if (!checkCycleAfterPruning && kmerGraph->hasCycles()) {
            rejected = true;
            if (graphDebug)
                LOG_INFO(logger(), "Not using kmer size of %d in read threading assembler because it contains a cycle",
                         k);
        } else {
            if (!allowLowComplexity) {
                // Low-complexity test: repeated counts k-mer ids with a non-zero repeat count, and
                // joined counts those mapped to a vertex; e.g. 10 repeated and 30 joined fail,
                // since 30 < 40.
                size_t repeated = 0, joined = 0;
                for (size_t id = 0; id < builder.repeatCounts.size(); ++id) {
                    if (builder.repeatCounts[id] != 0) ++repeated;
                    if (builder.kmerToVertex[id] != GRAPH::SeqKmerGraph::null_vertex()) ++joined;
                }
                if (joined < 4 * repeated) {
                    rejected = true;
                    if (graphDebug)
                        LOG_INFO(logger(),
                                 "Not using kmer size of %d in read threading assembler because it does not produce a "
                                 "graph with enough complexity",
                                 k);
                }
            }
            if (!rejected) {
                if (adaptivePruning)
                    GRAPH::pruneChainsAdaptive(*kmerGraph, pruneMaxVars, pruneInitErr, pruneMinLod, pruneMinSeedLod);
                else
                    GRAPH::pruneLowWeightChains(*kmerGraph, pruneFactor);
                if (dump)
                    GRAPH::dumpGraph(*this, *kmerGraph,
                                     format("%s-sequenceGraph.%d.0.0.pruneLowWeightChains.dot", loc, k).c_str());
                if (checkCycleAfterPruning && kmerGraph->hasCycles()) {
                    rejected = true;
                    if (graphDebug)
                        LOG_INFO(logger(),
                                 "Not using kmer size of %d in read threading assembler because it contains a cycle",
                                 k);
                }
            }
        }
    }
    {
        static Timer* timer = Timer::get("\"assemble_kg_op2\"");
        Timer::Stage stage(timer);
        // Dangling tails are recovered before heads. A rejected graph skips this and is discarded
        // in the next stage.
        if (!rejected && recoverDanglingEnds) {
            GRAPH::SeqKmerGraphDanglingChainMerger merger(-1, factory, *kmerGraph);
            merger.recoverDanglingTails(pruneFactor, danglingMinLength);
            if (dump)
                GRAPH::dumpGraph(*this, *kmerGraph,
                                 format("%s-sequenceGraph.%d.0.0.recoverDanglingTails.dot", loc, k).c_str());
            merger.recoverDanglingHeads(pruneFactor, danglingMinLength);
            if (dump)
                GRAPH::dumpGraph(*this, *kmerGraph,
                                 format("%s-sequenceGraph.%d.0.0.recoverDanglingHeads.dot", loc, k).c_str());
        }
    }
    {
        static Timer* timer = Timer::get("\"assemble_kg_op3\"");
        Timer::Stage stage(timer);
        // Rejected graphs give nullptr, so the caller may try another size.
        if (rejected) return nullptr;
        if (dropUnreachableKmers) {
            // Pruning never removes the reference ends; a graph without them
            // has nothing to offer.
            if (kmerGraph->findRefSourceVertex() == GRAPH::SeqKmerGraph::null_vertex() ||
                kmerGraph->findRefSinkVertex() == GRAPH::SeqKmerGraph::null_vertex())
                return nullptr;
            // Reached only when both reference ends exist.
            GRAPH::SeqBaseGraphUtil<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>::removePathsNotConnectedToRef(
                *kmerGraph);
            if (dump)
                GRAPH::dumpGraph(*this, *kmerGraph,
                                 format("%s-sequenceGraph.%d.0.1.cleaned_readthreading_graph.dot", loc, k).c_str());
        }
    }
    std::unique_ptr<SeqStringGraph> seqGraph;
    {
        static Timer* timer = Timer::get("\"assemble_sg_create\"");
        Timer::Stage stage(timer);
        seqGraph.reset(kmerGraph->toSequenceGraph(seqGraphIds));
        if (dump)
            GRAPH::dumpGraph(*this, *seqGraph, format("%s-sequenceGraph.%d.0.1.initial_seqgraph.dot", loc, k).c_str());
    }
    // With stopAtInitialSeqGraph the raw sequence graph is returned as assembled, skipping the
    // trimming and simplification in finishAssembly.
    if (stopAtInitialSeqGraph) return new AssemblyResult(AssemblyResult::ASSEMBLED, seqGraph.release());

    static Timer* cleanTimer = Timer::get("\"assemble_sg_clean\"");
    // This stage stays open to the end of the function, so finishAssembly's time is counted as
    // cleaning.
    Timer::Stage stage(cleanTimer);
    if (graphDebug) LOG_INFO(logger(), "Using kmer size of %d in read threading assembler", seqGraph->kmerSize);
    if (dump)
        GRAPH::dumpGraph(*this, *seqGraph, format("%s-sequenceGraph.%d.0.2.initial_seqgraph.dot", loc, k).c_str());
    return finishAssembly(seqGraph.release(), refHaplotype);
}

AssemblyResult* HCLocalAssembler::finishAssembly(SeqStringGraph* graph, const Haplotype& refHaplotype)
{
    // owned holds the graph from here on: on the exception path it deletes the graph; otherwise
    // the graph is released to the result.
    std::unique_ptr<SeqStringGraph> owned(graph);
    GRAPH::removeNonRefEdgesBeyondRefEnds(*graph);
    AssemblyResult::AssemblyStatus status;
    try {
        status = finishSequenceGraph(*graph);
    } catch (const SimplificationLoopError& e) {
        // This size gives no graph; the other sizes go on.
        LOG_WARN(logger(), "%s; kmer size %d not used for %s", e.what(), graph->kmerSize,
                 locationText(refHaplotype.loc).c_str());
        return new AssemblyResult(AssemblyResult::FAILED, nullptr);
    }
    // The status may be NO_REFERENCE_ENDS; the graph still goes with it, and runLocalAssembly
    // skips such results.
    return new AssemblyResult(status, owned.release());
}

AssemblyResult::AssemblyStatus HCLocalAssembler::finishSequenceGraph(SeqStringGraph& graph)
{
    const bool dump = dumping();
    const std::string prefix = "sequenceGraph." + std::to_string(graph.kmerSize) + ".";
    if (dump) GRAPH::dumpGraph(*this, graph, (prefix + "1.dot").c_str());
    collapseLinearChains(graph);
    if (dump) GRAPH::dumpGraph(*this, graph, (prefix + "2.zipped.dot").c_str());
    graph.removeSingletonOrphanVertices();
    if (dump) GRAPH::dumpGraph(*this, graph, (prefix + "3.removeSingletonOrphanVertices.dot").c_str());

    const auto source = graph.findRefSourceVertex();
    auto range = graph.vertexList();
    if (source != SeqStringGraph::null_vertex()) {
        GRAPH::markReachable(graph, source, true);
        // The iterator moves past v before v is removed. Vertices that markReachable from the
        // reference source did not leave with color 4 are removed.
        for (auto it = range.begin(); it != range.end();) {
            const auto v = *it++;
            if (graph.vertexColor(v) != 4) graph.removeVertex(v);
        }
    } else {
        // Without a reference source every vertex is removed, which leads to NO_REFERENCE_ENDS
        // below.
        for (auto it = range.begin(); it != range.end();) graph.removeVertex(*it++);
    }
    if (dump) GRAPH::dumpGraph(*this, graph, (prefix + "3.pruned.dot").c_str());

    // Bit value 4 of debugLevel turns on simplification debugging.
    const bool debug = (debugLevel & 4) != 0;
    simplifyGraph(debug, graph, prefix + "1_", INT_MAX);
    if (dump) GRAPH::dumpGraph(*this, graph, (prefix + "4.merged.dot").c_str());
    // Simplification can lose a reference end; the graph is then returned with this status and not
    // cleaned further.
    if (graph.findRefSourceVertex() == SeqStringGraph::null_vertex() ||
        graph.findRefSinkVertex() == SeqStringGraph::null_vertex())
        return AssemblyResult::NO_REFERENCE_ENDS;

    GRAPH::SeqBaseGraphUtil<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>::removePathsNotConnectedToRef(graph);
    simplifyGraph(debug, graph, prefix + "2_", INT_MAX);
    // A graph reduced to one vertex gets an empty vertex after it, joined by an edge built with
    // (0, true), so the graph holds at least one edge.
    if (graph.num_vertices() == 1) {
        const auto only = *graph.vertexList().begin();
        const auto empty = GRAPH::newSeqVertex(graph, std::string());
        graph.addEdge(only, empty, GRAPH::SimpleEdge(0, true));
    }
    if (dump) GRAPH::dumpGraph(*this, graph, (prefix + "5.final.dot").c_str());
    return AssemblyResult::ASSEMBLED;
}

void HCLocalAssembler::findBestPaths(const std::vector<SeqStringGraph*>& graphs, const Haplotype& refHaplotype,
                                     AssemblyResultSet& result)
{
    const size_t refLen = refHaplotype.length();
    // With an empty reference nothing is added beyond the reference haplotype that
    // runLocalAssembly already put in result.
    if (refLen == 0) {
        LOG_WARN(logger(), "Warning in Smith-Waterman: zero ref length");
        return;
    }
    static Timer* cigarTimer = Timer::get("\"assemble_computecigar\"");
    std::vector<HaplotypeInfo> paths;
    for (SeqStringGraph* graph : graphs) {
        // paths is reused for every graph; alts points into it and is used only within this
        // iteration.
        searchBestPaths(*graph, maxPathsPerGraph, paths, false);
        Timer::Stage stage(cigarTimer);
        std::vector<std::pair<const char*, size_t>> altSeqs;
        std::vector<const HaplotypeInfo*> alts;
        for (const HaplotypeInfo& hi : paths) {
            if (hi.isRef) {
                // A reference path must spell exactly the reference, and it gets a single M
                // operation covering it.
                RV_INVARIANT(refLen == hi.bases.size());
                Cigar cigar;
                cigar.appendCigarOp(int(refLen), CigarOperator::M);
                const Haplotype h(hi.bases.data(), hi.bases.size(), refHaplotype.loc, true, hi.score, cigar);
                result.add(&h);
            } else {
                altSeqs.emplace_back(hi.bases.data(), hi.bases.size());
                alts.push_back(&hi);
            }
        }
        if (altSeqs.empty()) continue;
        // All alternative paths of a graph are aligned in one call; cigars[i] belongs to alts[i].
        const std::vector<Cigar> cigars = alignHaplotypesToRef(refHaplotype.bases, refLen, altSeqs);
        RV_INVARIANT(altSeqs.size() == cigars.size());
        for (size_t i = 0; i < alts.size(); ++i) {
            const Cigar& cigar = cigars[i];
            if (cigar.empty() || cigar.hasSkip()) continue;
            const int span = cigar.getReferenceLength();
            // A kept alignment must span the whole reference and at least 30 bases: for a 200-base
            // reference, 100M3D97M spans 200 and is kept, while one spanning 195 is not.
            if (span < 30 || span != int(refLen)) continue;
            const Haplotype h(alts[i]->bases.data(), alts[i]->bases.size(), refHaplotype.loc, false, alts[i]->score,
                              cigar);
            result.add(&h);
            if (dumping())
                LOG_INFO(logger(), "Adding haplotype %s from graph with kmer %d", cigar.toString().c_str(),
                         graph->kmerSize);
        }
    }
}
