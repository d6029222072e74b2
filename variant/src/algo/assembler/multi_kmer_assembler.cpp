/*
 * Assembles an active region by growing the k-mer size one base at a time over a graph of
 * unbranched k-mer paths. A read k-mer graph is built at minKmerSize, pruned to supported chains
 * and turned into a KmerPathGraph whose nodes are the branching k-mers. fixupKmerPathGraph then
 * rebuilds it at k+1, linking only the in/out path pairs that reads or the reference thread
 * through. Growth stops when loops and long indels are gone and no crossing path is left below
 * maxKmerSize. The paths are then listed, optionally cut down by read support and given CIGARs,
 * either in one batch against the reference or one by one against the haplotypes already built.
 * setUp, and then setEstimateParam, must run before addReads and runLocalAssembly, because setUp
 * resets the estimate and minDp.
 */
#include "algo/assembler/multi_kmer_assembler.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/graph_dot.h"
#include "algo/assembler/haplotype_aligner.h"
#include "algo/assembler/invariant.h"
#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/kmer_path_graph.h"
#include "algo/assembler/read_sequence_kmer_graph_builder.h"
#include "algo/assembler/seq_base_graph.h"
#include "algo/assembler/seq_base_graph_util.h"
#include "algo/assembler/smith_waterman.h"
#include "base/log_math.h"
#include "base/logger.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

namespace {

// One logger, built on first use and shared by every assembler in the process.
Logger& logger()
{
    static Logger l("HCAssembler");
    return l;
}

std::string locationText(const GenomeLoc& loc) { return loc.contigName ? loc.toString() : std::string("?"); }

// log10 of the probability that fewer than c of d reads carry a k-mer that
// each read carries with log10 probability q.
double log10TailBelow(int d, int c, double q)
{
    double sum = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < c; ++i) sum = approximateLog10SumLog10(sum, log10BinomialProbability<double>(d, i, q));
    return sum;
}

// The local scoring of first placements of dangling paths.
const SMITHWATERMAN::Parameters& localParameters()
{
    // Built once on first call; used for the local placement of dangling paths in both CIGAR
    // routines.
    static const SMITHWATERMAN::Parameters p(1, -4, -6, -1);
    return p;
}

// Appends an element, extending the last one when it has the same op.
void appendMerged(Cigar& cigar, uint32_t length, uint8_t op)
{
    if (length == 0) return;
    if (!cigar.empty() && Cigar::getOp(cigar.back()) == op)
        cigar.back() = Cigar::makeElement(Cigar::getLength(cigar.back()) + length, op);
    else
        cigar.push_back(Cigar::makeElement(length, op));
}

// The first element's length when it is a soft clip; otherwise 0.
int leadingClip(const Cigar& c)
{
    return !c.empty() && Cigar::getOp(c.front()) == CigarOperator::S ? int(Cigar::getLength(c.front())) : 0;
}

int trailingClip(const Cigar& c)
{
    // Needs at least two elements, so a CIGAR made of a single S counts only as a leading clip.
    return c.size() > 1 && Cigar::getOp(c.back()) == CigarOperator::S ? int(Cigar::getLength(c.back())) : 0;
}

bool isComplete(const HaplotypeInfo& h) { return h.startsAtRefSource && h.endsAtRefSink; }

// A haplotype with the text it borrows.
struct BuiltHaplotype {
    // hap.bases points into text, and the struct is held through a unique_ptr so that the pointer
    // stays valid while the owning vector grows.
    std::string text;
    Haplotype hap;
};

std::string eventsText(const Haplotype& h, const Haplotype& ref)
{
    char* buf = nullptr;
    size_t size = 0;
    // Writes printEvents into a POSIX memory stream and copies the result out. The stream must be
    // closed before buf and size are final, and buf is freed afterwards. A stream that cannot be
    // opened gives an empty string.
    FILE* f = open_memstream(&buf, &size);
    if (!f) return std::string();
    h.printEvents(f, ref, true);
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

} // namespace

// ---------------------------------------------------------------------------
// EstimateParam

void EstimateParam::init(int kmerSize, int pruneFactor, double alleleFraction, double pValue, int readLength)
{
    // q is log10 of the chance that one read of readLength bases carries a given k-mer, af * (L -
    // k) / L. With L equal to k it is minus infinity; with L below k it is NaN, and NaN fails the
    // test below.
    af = alleleFraction;
    pvalue = pValue;
    log10p = std::log10(pvalue);
    const double q = std::log10(af * double(readLength - kmerSize) / double(readLength));
    // A k-mer no read can carry never reaches the threshold: re-estimation
    // is then never worth it.
    minDepth = INT_MAX;
    // So is a missing rate of 0: no depth makes missing a k-mer impossible.
    if ((std::isfinite(q) || q == -std::numeric_limits<double>::infinity()) && std::isfinite(log10p)) {
        // minDepth becomes the smallest depth, from 10 in steps of 5, at which fewer than
        // pruneFactor carrying reads is less likely than pvalue. With q at minus infinity the tail
        // stays at log10 1 = 0, so no depth passes and minDepth stays INT_MAX.
        for (int d = 10; d <= 1000000; d += 5) {
            if (log10TailBelow(d, pruneFactor, q) < log10p) {
                minDepth = d;
                break;
            }
        }
    }
    // z is the smallest value from 3.0, in steps of 0.2, whose normal quantile exceeds 1 - pvalue;
    // it stops near 40 for tiny p-values. Example: pvalue 0.001 fails at 3.0 (0.99865) and stops
    // at 3.2 (0.99931).
    z = 3.0;
    // 0.5 erfc(-z / sqrt 2) is the normal distribution function.
    while (!(0.5 * std::erfc(-z / std::sqrt(2.0)) > 1 - pvalue) && z < 40.0) z += 0.2;
}

// ---------------------------------------------------------------------------
// MultiKmerAssembler

MultiKmerAssembler::MultiKmerAssembler() = default;
MultiKmerAssembler::~MultiKmerAssembler() = default;

MultiKmerSetup MultiKmerSetup::germline(int minBaseQual, int kMin, bool cleanNocallBase, bool breakends,
                                        bool coalignHap)
{
    MultiKmerSetup s;
    s.minBaseQual = minBaseQual;
    s.minKmerSize = kMin;
    // Only a cleaning setup gets a nonzero activity threshold; with 0, no locus is listed as
    // active in addReads.
    s.cleanThreshold = cleanNocallBase ? 90.0 : 0.0;
    s.cleanNocallBase = cleanNocallBase;
    s.realignDanglingHaps = breakends;
    s.coalignHap = coalignHap;
    return s;
}

MultiKmerSetup MultiKmerSetup::somatic(int minBaseQual, int pruneFactor, int kMin, int debugLevel)
{
    MultiKmerSetup s;
    s.debugLevel = debugLevel;
    s.minBaseQual = minBaseQual;
    s.pruneFactor = pruneFactor;
    s.minKmerSize = kMin;
    s.haplotypeSelectLimit = 128;
    s.maxNonPathVertexNum = 500;
    s.coalignHap = true;
    return s;
}

void MultiKmerAssembler::setUp(const MultiKmerSetup& s)
{
    graphDebug = false;
    debugLevel = s.debugLevel;
    minBaseQual = s.minBaseQual;
    pruneFactor = s.pruneFactor;
    maxPruneFactor = 15;
    // Both bounds start at the setup's minimum; runLocalAssembly raises maxKmerSize to the longest
    // read, capped at the reference length.
    minKmerSize = maxKmerSize = s.minKmerSize;
    longIndelLength = 100;
    haplotypeSelectLimit = s.haplotypeSelectLimit;
    maxNonPathVertexNum = s.maxNonPathVertexNum;
    minDp = s.minDp;
    // Discards any earlier estimate, so setEstimateParam has to be called after this.
    estimate = EstimateParam();
    cleanThreshold = s.cleanThreshold;
    cleanNocallBase = s.cleanNocallBase;
    realignDanglingHaps = s.realignDanglingHaps;
    coalignHap = s.coalignHap;
}

void MultiKmerAssembler::setEstimateParam(const EstimateParam& param, int depth)
{
    estimate = param;
    minDp = depth;
}

// Raises minKmerSize in steps of 5 while it is under 0.6 of the average read length and, at depth
// minDp, a k-mer 5 bases longer would still be missed by fewer than pruneFactor reads with
// probability at most pvalue. A nonpositive carrying fraction or a tail above log10p returns at
// once with pruneFactor unchanged. Only when the loop reaches 0.6 L is the prune factor
// recomputed.
void MultiKmerAssembler::estimateParameter(int avgReadLen)
{
    const double L = avgReadLen;
    if (L <= 0) return;
    while (minKmerSize < 0.6 * L) {
        const double frac = (L - minKmerSize - 5) * estimate.af / L;
        if (frac <= 0) return;
        if (log10TailBelow(minDp, pruneFactor, std::log10(frac)) > estimate.log10p) return;
        minKmerSize += 5;
    }
    const double e = (L - minKmerSize) * estimate.af / L;
    // lambda is the expected number of reads carrying a k-mer at depth minDp.
    const double lambda = minDp * e;
    int c = 0;
    // For small lambda, c is the smallest g whose Poisson distribution function reaches pvalue:
    // the sum of lambda^i / i! up to g is compared with pvalue * e^lambda. When that target is at
    // most 1, c stays 0. Example: lambda 5 and pvalue 0.001 give a target of 0.148, so c is 0.
    if (lambda < 100) {
        const double t = estimate.pvalue / std::exp(-lambda);
        if (t > 1) {
            double term = 1, sum = 1;
            for (int g = 1; g <= 100000; ++g) {
                term *= lambda / g;
                sum += term;
                c = g;
                if (sum >= t) break;
            }
        }
    } else {
        // Normal approximation to the binomial. Example: lambda 400, e 0.5 and z 3.2 give 400 -
        // 3.2 * 14.14, so c is 354.
        c = int(lambda - estimate.z * std::sqrt((1 - e) * lambda));
    }
    // The prune factor never drops below its current value, and the new value is capped at
    // maxPruneFactor. In the example above, c 354 becomes 15.
    pruneFactor = std::max(pruneFactor, std::min(c, maxPruneFactor));
}

GRAPH::ReadSequenceList* MultiKmerAssembler::addReads(const std::vector<ReadClip>& clips, const Haplotype& refHaplotype,
                                                      const std::vector<const Haplotype*>& activeAlleles,
                                                      FILE* debugOut, int minLength,
                                                      const std::vector<double>& activity)
{
    static Timer* timer = Timer::get("\"assemble_addRead\"");
    Timer::Stage stage(timer);
    // The list starts with the reference and the given alleles. The unique_ptr frees it on an
    // early exit and is released to the caller at the end.
    std::unique_ptr<GRAPH::ReadSequenceList> list(startReadList(refHaplotype, activeAlleles, minLength));
    const int64_t refStart = refHaplotype.loc.start;
    const int64_t refLen = int64_t(refHaplotype.length());
    if (debugOut) {
        std::fprintf(debugOut, "sorted read clips : \n");
        std::fprintf(debugOut, "active locus in active region:\n");
        // Lists the loci whose activity is below cleanThreshold, by reference position.
        for (size_t i = 0; i < activity.size(); ++i)
            if (activity[i] < cleanThreshold)
                std::fprintf(debugOut, "%lu:%f ", (unsigned long)(i + refStart), activity[i]);
        std::fprintf(debugOut, "\n");
    }
    std::vector<char> quals;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        const Read& read = *clip.read;
        const char* q = read.quals();
        // Qualities are copied only when they must be changed: capped through the mate, or
        // cleaned. An empty clip uses the read's own qualities.
        const bool copy = (clip.mate != nullptr || cleanNocallBase) && clip.eoff > clip.soff;
        if (copy) {
            // Qualities at the read's own offsets.
            quals.assign(size_t(std::max(read.len, clip.eoff)), 0);
            if (clip.mate != nullptr)
                clip.getQuals(quals.data() + clip.soff);
            else
                std::memcpy(quals.data() + clip.soff, read.quals() + clip.soff, size_t(clip.eoff - clip.soff));
            q = quals.data();
        }
        // Cleaning gives quality 0 to each matched base that differs from the reference at a locus
        // whose activity is at or above cleanThreshold, that is, a locus the debug list leaves
        // out. Loci outside the reference or the activity vector are left as they are.
        if (cleanNocallBase && copy) {
            const char* b = read.bases();
            Read::SegmentIter it;
            read.initSegmentIter(it, Locus(clip.sloc), Locus(clip.eloc), SegMatch);
            while (read.nextSegment(it)) {
                for (int32_t r = it.sloc, o = it.soff; r < it.eloc; ++r, ++o) {
                    const int64_t ri = int64_t(r) - refStart;
                    if (ri < 0 || ri >= refLen || size_t(ri) >= activity.size()) continue;
                    if (b[o] != refHaplotype.bases[ri] && activity[size_t(ri)] >= cleanThreshold) quals[size_t(o)] = 0;
                }
            }
        }
        if (debugOut) printReadClip(debugOut, i, clip, q);
        list->addRead(read, clip.soff, clip.eoff, q);
    }
    return list.release();
}

void MultiKmerAssembler::runLocalAssembly(const GRAPH::ReadSequenceList& reads, const Haplotype& refHaplotype,
                                          AssemblyResultSet& result)
{
    const int refLen = int(refHaplotype.length());
    // Example: maxKmerSize 25 with reads up to 150 bases and a 120-base reference gives 120.
    maxKmerSize = std::min(std::max(maxKmerSize, reads.maxLength), refLen);
    const int avgReadLen = reads.count > 0 ? int(reads.totalLength / reads.count) : 0;
    {
        static Timer* timer = Timer::get("\"estimateParameter\"");
        Timer::Stage stage(timer);
        // Depth-based re-estimation runs only when minDp reaches the estimate's minDepth. An
        // estimate whose init found no such depth keeps minDepth at INT_MAX and never triggers it.
        if (minDp >= estimate.minDepth) estimateParameter(avgReadLen);
    }
    if (debug())
        std::fprintf(stderr,
                     "MultiKmerAssembler::runLocalAssembly_ minDp=%d af=%f avgReadLen=%d minKmerSize=%d "
                     "maxKmerSize=%d pruneFactor=%d\n",
                     minDp, estimate.af, avgReadLen, minKmerSize, maxKmerSize, pruneFactor);
    // The reference goes in first, so computeCigarIterative finds it as the only haplotype. A
    // failed assembly leaves it as the only one.
    result.add(&refHaplotype);
    PathGraphAssembly assembly;
    {
        static Timer* timer = Timer::get("\"assemble\"");
        Timer::Stage stage(timer);
        assembly = assemblePathGraph(reads, refHaplotype);
    }
    if (assembly.status == AssemblyResult::ASSEMBLED) {
        static Timer* timer = Timer::get("\"findHaplotype\"");
        Timer::Stage stage(timer);
        extractHaplotypes(assembly, refHaplotype, result, reads);
    }
}

MultiKmerAssembler::PathGraphAssembly MultiKmerAssembler::assemblePathGraph(const GRAPH::ReadSequenceList& reads,
                                                                            const Haplotype& refHaplotype)
{
    // out keeps its default status, which is not ASSEMBLED, on every early return.
    PathGraphAssembly out;
    const int refLen = int(refHaplotype.length());
    // Invalid k bounds mean no assembly.
    if (maxKmerSize > refLen || maxKmerSize < minKmerSize || minKmerSize < 1) return out;
    const bool verb = verbose();
    const std::string loc = verb ? locationText(refHaplotype.loc) : std::string();
    char name[1024];

    std::unique_ptr<GRAPH::KmerPathGraph> prev(new GRAPH::KmerPathGraph), next(new GRAPH::KmerPathGraph);
    {
        KMerFactory factory;
        IdFactory ids;
        GRAPH::ReadSequenceKmerGraphBuilder builder(factory, reads, minKmerSize, false, false, 0, 1, true);
        std::unique_ptr<GRAPH::SeqKmerGraph> kmerGraph;
        {
            static Timer* timer = Timer::get("\"assemble_buildGraph\"");
            Timer::Stage stage(timer);
            kmerGraph.reset(builder.buildSharedKmerGraph(ids, debugLevel));
        }
        if (!kmerGraph) return out;
        if (verb) {
            std::snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", loc.c_str(),
                          minKmerSize);
            GRAPH::dumpGraph(*this, *kmerGraph, name);
        }
        GRAPH::SeqKmerGraph& g = *kmerGraph;
        {
            static Timer* timer = Timer::get("\"assemble_kg_op1\"");
            Timer::Stage stage(timer);
            if (pruneFactor > 0) {
                // Every edge color is cleared, markSupportedChains marks the edges it keeps with
                // color 4 at this prune factor, and all other edges are removed with the vertices
                // they leave alone.
                for (const auto& e : g.edgeList()) g.edgeColor(e) = 0;
                GRAPH::markSupportedChains(g, pruneFactor);
                std::vector<GRAPH::SeqKmerGraph::Edge> drop;
                for (const auto& e : g.edgeList())
                    if (g.edgeColor(e) != 4) drop.push_back(e);
                for (const auto& e : drop) g.removeEdge(e);
                g.removeSingletonOrphanVertices();
            }
        }
        // Branching vertices are the ones that become path-graph nodes: any in- or out-degree
        // other than 1, and both reference ends.
        int branching = 0;
        for (const auto v : g.vertexList()) {
            const int x = g.vertexData(v).kmerIndex;
            if (g.in_degree(v) != 1 || g.out_degree(v) != 1 || x == g.refStartKmerIndex || x == g.refEndKmerIndex)
                ++branching;
        }
        if (verb) {
            std::snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.pruneLowWeightChains_%d_%d.dot", loc.c_str(),
                          minKmerSize, pruneFactor, branching);
            GRAPH::dumpGraph(*this, g, name);
        }
        // Too many nodes give a warning and no assembly, before the conversion is attempted.
        if (branching > maxNonPathVertexNum) {
            LOG_WARN(logger(), "failed to assemble %s due to big non_path_vertex_num %d\n",
                     locationText(refHaplotype.loc).c_str(), branching);
            return out;
        }
        {
            static Timer* timer = Timer::get("\"assemble_convert_kmergarph\"");
            Timer::Stage stage(timer);
            convertKmerGraphToKmerPathGraph(g, *prev, builder, factory.size());
        }
        if (verb) {
            std::fputs("Converted ", stderr);
            prev->print(stderr);
        }
    }

    // Growth, one base of k at a time.
    int K = minKmerSize;
    // loopCheck stays set until prev has no loop. longIndel is tested on the round the loop
    // clears, or on the first round when there is none, and keeps being retested while it holds.
    // topChange is the k at which crossing paths next have to be counted.
    bool loopCheck = true, longIndel = false;
    int topChange = 0;
    for (;;) {
        ++K;
        // Growth may pass maxKmerSize while a loop or a long indel is still there, but never past
        // the reference length.
        if (K > maxKmerSize && !loopCheck && !longIndel) break;
        if (K > refLen) break;
        static Timer* timer = Timer::get("\"assemble_kp_fixup\"");
        Timer::Stage stage(timer);
        bool resolved = true;
        bool loopJustCleared = false;
        if (loopCheck) {
            loopCheck = prev->hasLoop();
            if (loopCheck) {
                resolved = false;
                if (debug()) std::fputs("Graph has loop\n", stderr);
            } else {
                loopJustCleared = true;
            }
        }
        // resolved is false while either problem remains. Such a round still grows k, but
        // fixupKmerPathGraph then links only the in/out pairs that reads thread.
        if (!loopCheck && (loopJustCleared || longIndel)) {
            longIndel = prev->hasLongIndel(longIndelLength);
            if (longIndel) {
                resolved = false;
                if (debug()) std::fputs("Graph has long indel\n", stderr);
            }
        }
        fixupKmerPathGraph(*prev, *next, out.isolated, resolved, verb, K);
        // fixupKmerPathGraph returns early when the reference ends are lost, so next is incomplete
        // here and is dropped.
        if (next->ref_source < 0 || next->ref_sink < 0) {
            // The reference no longer runs through the grown graph: keep the
            // last graph that held it.
            if (verb) std::fprintf(stderr, "kmer size %d lost the reference ends\n", K);
            break;
        }
        bool stop = false;
        // topChange is recomputed only after K has passed it. A node with two or more in-paths and
        // two or more out-paths sets it to next->k. Otherwise it is the shortest path running from
        // a node with several in-paths to one with several out-paths, since growth can only change
        // that pair once k covers the path. Example: topChange 40 at K 31 means no recount until K
        // is 41.
        if (resolved && topChange < K) {
            topChange = maxKmerSize;
            bool crossing = false;
            for (const GRAPH::KmerNode& n : next->kmers) {
                if (!n.not_valid && n.inPaths.size() >= 2 && n.outPaths.size() >= 2) {
                    crossing = true;
                    break;
                }
            }
            if (crossing) {
                topChange = next->k;
            } else {
                for (const GRAPH::KmerPath& p : next->paths) {
                    if (p.not_valid) continue;
                    if (next->kmers[size_t(p.start_kmer_id)].inPaths.size() >= 2 &&
                        next->kmers[size_t(p.end_kmer_id)].outPaths.size() >= 2)
                        topChange = std::min(topChange, int(p.seq.size()));
                }
            }
            if (debug()) std::fprintf(stderr, "next_kmersize_top_change is %d\n", topChange);
            // Growth stops once no such structure is shorter than maxKmerSize.
            stop = topChange >= maxKmerSize;
        }
        // After the swap, prev holds the graph just built and next is reused as scratch for the
        // following round.
        std::swap(prev, next);
        if (resolved) {
            loopCheck = false;
            longIndel = false;
        }
        if (stop) break;
    }
    finalKmerSize = prev->k;
    out.graph = std::move(prev);
    out.status = AssemblyResult::ASSEMBLED;
    return out;
}

void MultiKmerAssembler::convertKmerGraphToKmerPathGraph(const GRAPH::SeqKmerGraph& kmerGraph,
                                                         GRAPH::KmerPathGraph& pathGraph,
                                                         const GRAPH::ReadSequenceKmerGraphBuilder& builder,
                                                         size_t kmerCount)
{
    const GRAPH::SeqKmerGraph& g = kmerGraph;
    // Node numbers follow the order in which vertexList yields the branching vertices;
    // non-branching k-mers keep -1.
    std::vector<int> kmerToNode(kmerCount, -1);
    std::vector<char> nodeIsRef;
    auto isBranching = [&](GRAPH::SeqKmerGraph::Vertex v) {
        const int x = g.vertexData(v).kmerIndex;
        return g.in_degree(v) != 1 || g.out_degree(v) != 1 || x == g.refStartKmerIndex || x == g.refEndKmerIndex;
    };
    for (const auto v : g.vertexList()) {
        if (!isBranching(v)) continue;
        kmerToNode[size_t(g.vertexData(v).kmerIndex)] = int(nodeIsRef.size());
        nodeIsRef.push_back(g.vertexData(v).isRef ? 1 : 0);
    }
    const int n = int(nodeIsRef.size());
    RV_INVARIANT(n > 0);
    pathGraph.reset(g.kmerSize);
    for (int i = 0; i < n; ++i) pathGraph.addKmer();
    // Each node gets two occurrence lists: list v for reference occurrences, used only on
    // reference nodes, and list n + v for read occurrences.
    for (int i = 0; i < 2 * n; ++i) pathGraph.takeEvidence(g.kmerSize);
    builder.collectKmerOccurrences(kmerToNode, pathGraph.evidence, n);
    for (int v = 0; v < n; ++v) {
        GRAPH::KmerNode& node = pathGraph.kmers[size_t(v)];
        node.isRef = nodeIsRef[size_t(v)];
        node.refEvidence = node.isRef ? v : -1;
        node.readEvidence = n + v;
    }
    pathGraph.ref_source = g.refStartKmerIndex >= 0 ? kmerToNode[size_t(g.refStartKmerIndex)] : -1;
    pathGraph.ref_sink = g.refEndKmerIndex >= 0 ? kmerToNode[size_t(g.refEndKmerIndex)] : -1;
    // Both reference ends count as branching by definition, so they map to nodes whenever the
    // k-mer graph recorded them.
    RV_INVARIANT(pathGraph.ref_source >= 0);
    RV_INVARIANT(pathGraph.ref_sink >= 0);
    for (const auto u : g.vertexList()) {
        if (!isBranching(u)) continue;
        const int from = kmerToNode[size_t(g.vertexData(u).kmerIndex)];
        for (const auto& e : g.outEdges(u)) {
            std::string text(g.kmerBases(u), g.kmerLength(u));
            auto w = g.target(e);
            // Walks the unbranched chain from each out-edge, adding the last base of each k-mer,
            // until a branching vertex ends it. Example: k 4 with two chain vertices before the
            // next node gives a 7-base text. The path is a reference path when its first edge is
            // one.
            for (;;) {
                text.push_back(g.kmerBases(w)[g.kmerLength(w) - 1]);
                if (isBranching(w)) break;
                w = g.target(g.outEdge(w, 0));
            }
            pathGraph.addPath(from, kmerToNode[size_t(g.vertexData(w).kmerIndex)], text, g.edgeData(e).isRef);
        }
    }
    pathGraph.set_refidx_start_end();
}

void MultiKmerAssembler::fixupKmerPathGraph(const GRAPH::KmerPathGraph& prev, GRAPH::KmerPathGraph& next,
                                            std::vector<HaplotypeInfo>& isolated, bool resolved, bool verb, int K)
{
    // The new graph has k + 1. Each prev path becomes nodes for its first and last (k+1)-mers.
    // mapped[id] records them as the pair (start node, end node).
    const int k = prev.k, k1 = k + 1;
    next.reset(k1);
    next.ref_source = -1;
    next.ref_sink = -1;
    if (verb) {
        std::fputs("prev kmerpath graph:\n", stderr);
        prev.print(stderr);
    }
    // Per new vertex its (k+1)-mer: a pointer into a path text of prev,
    // which stays unchanged while this graph is built.
    std::vector<const char*> text;
    std::vector<std::pair<int, int>> mapped(prev.paths.size(), {-1, -1});
    {
        static Timer* timer = Timer::get("\"kmerpath_add_lower_path\"");
        Timer::Stage stage(timer);
        for (size_t id = 0; id < prev.paths.size(); ++id) {
            const GRAPH::KmerPath& p = prev.paths[id];
            if (p.not_valid) continue;
            const GRAPH::KmerNode& a = prev.kmers[size_t(p.start_kmer_id)];
            const GRAPH::KmerNode& b = prev.kmers[size_t(p.end_kmer_id)];
            int x, y;
            // A path exactly k + 1 long is a single (k+1)-mer and becomes one node that is both
            // its start and end. A longer path becomes two nodes joined by a path carrying the
            // whole text.
            if (int(p.seq.size()) == k1) {
                x = y = next.addKmer();
                GRAPH::KmerNode& nx = next.kmers[size_t(x)];
                nx.isRef = p.isRef;
                nx.uniqueRefSource = a.uniqueRefSource;
                nx.uniqueRefSink = b.uniqueRefSink;
                text.push_back(p.seq.c_str());
            } else {
                x = next.addKmer();
                y = next.addKmer();
                GRAPH::KmerNode& nx = next.kmers[size_t(x)];
                nx.isRef = p.isRef;
                nx.uniqueRefSource = a.uniqueRefSource;
                GRAPH::KmerNode& ny = next.kmers[size_t(y)];
                ny.isRef = p.isRef;
                ny.uniqueRefSink = b.uniqueRefSink;
                text.push_back(p.seq.c_str());
                text.push_back(p.seq.c_str() + p.seq.size() - size_t(k1));
                std::string seq = p.seq;
                next.addPath(x, y, seq, p.isRef);
            }
            mapped[id] = {x, y};
            // The new reference ends are the nodes of the reference path that leaves prev's source
            // and the one that enters prev's sink. The reference threading below may overwrite
            // them.
            if (p.isRef && p.start_kmer_id == prev.ref_source) next.ref_source = x;
            if (p.isRef && p.end_kmer_id == prev.ref_sink) next.ref_sink = y;
        }
        if (verb) {
            std::fputs("After kmerpth add path:\n", stderr);
            next.print(stderr);
        }
    }
    {
        static Timer* timer = Timer::get("\"kmerpath_connect\"");
        Timer::Stage stage(timer);
        std::vector<uint8_t> link;
        std::vector<int> inLists, outLists;
        for (size_t vid = 0; vid < prev.kmers.size(); ++vid) {
            const GRAPH::KmerNode& v = prev.kmers[vid];
            if (v.not_valid) continue;
            const std::vector<int>& P = v.inPaths;
            const std::vector<int>& Q = v.outPaths;
            const size_t nIn = P.size(), nOut = Q.size();
            std::array<int, 5> inIdx, outIdx;
            inIdx.fill(-1);
            outIdx.fill(-1);
            // The (k+1)-mer ending an in-path begins with the base just before v's k-mer, and the
            // (k+1)-mer starting an out-path ends with the base just after it. These bases are
            // mapped to path indexes. When two paths share a base, the later index wins.
            for (size_t i = 0; i < nIn; ++i)
                inIdx[size_t(KMerFactory::baseCode(text[size_t(mapped[size_t(P[i])].second)][0]))] = int(i);
            for (size_t j = 0; j < nOut; ++j)
                outIdx[size_t(KMerFactory::baseCode(text[size_t(mapped[size_t(Q[j])].first)][k1 - 1]))] = int(j);
            link.assign(nIn * nOut, 0);

            // Spreads one occurrence list over the in- and out-paths.
            auto spread = [&](int listIndex, bool reference) {
                inLists.assign(nIn, -1);
                outLists.assign(nOut, -1);
                for (size_t i = 0; i < nIn; ++i) inLists[i] = next.takeEvidence(k1);
                for (size_t j = 0; j < nOut; ++j) outLists[j] = next.takeEvidence(k1);
                // Taken before use: taking may move the pool.
                const KmerThreadingInfo& occ = prev.evidence[size_t(listIndex)];
                for (const KmerThreadingInfo::Occurrence& o : occ.occurrences) {
                    const GRAPH::ReadSequence& s = *o.readSequence;
                    const int off = o.offset;
                    // An occurrence that no longer fits inside its read's current start/stop
                    // window is skipped.
                    if (off < s.start || off + k > s.stop) continue;
                    int i = -1, j = -1;
                    if (off > s.start) {
                        i = inIdx[size_t(KMerFactory::baseCode(s.bases[off - 1]))];
                        if (i >= 0) next.evidence[size_t(inLists[size_t(i)])].occurrences.push_back({&s, off - 1});
                    }
                    if (off + k < s.stop) {
                        j = outIdx[size_t(KMerFactory::baseCode(s.bases[off + k]))];
                        if (j >= 0) next.evidence[size_t(outLists[size_t(j)])].occurrences.push_back({&s, off});
                    }
                    if (i >= 0 && j >= 0) link[size_t(i) * nOut + size_t(j)] |= reference ? 2 : 1;
                    // A reference occurrence at the very start or end of its sequence fixes the
                    // new reference source or sink.
                    if (reference) {
                        if (off == s.start && j >= 0) next.ref_source = mapped[size_t(Q[size_t(j)])].first;
                        if (off + k == s.stop && i >= 0) next.ref_sink = mapped[size_t(P[size_t(i)])].second;
                    }
                }
                // Only lists that received occurrences are attached to a node; empty taken lists
                // stay unused in the pool.
                for (size_t i = 0; i < nIn; ++i) {
                    if (next.evidence[size_t(inLists[i])].occurrences.empty()) continue;
                    GRAPH::KmerNode& y = next.kmers[size_t(mapped[size_t(P[i])].second)];
                    (reference ? y.refEvidence : y.readEvidence) = inLists[i];
                }
                for (size_t j = 0; j < nOut; ++j) {
                    if (next.evidence[size_t(outLists[j])].occurrences.empty()) continue;
                    GRAPH::KmerNode& x = next.kmers[size_t(mapped[size_t(Q[j])].first)];
                    (reference ? x.refEvidence : x.readEvidence) = outLists[j];
                }
            };
            if (v.isRef && v.refEvidence >= 0) spread(v.refEvidence, true);
            if (v.readEvidence >= 0) spread(v.readEvidence, false);
            // A resolved graph joins every pair around a node with a single in-path or a single
            // out-path, since that adds no new combination. Elsewhere only pairs threaded by a
            // read or the reference survive, which is how growth splits unsupported paths.
            if (resolved && int(vid) != prev.ref_source && int(vid) != prev.ref_sink && (nIn == 1 || nOut == 1))
                for (uint8_t& l : link) l |= 4;
            for (size_t i = 0; i < nIn; ++i) {
                for (size_t j = 0; j < nOut; ++j) {
                    const uint8_t l = link[i * nOut + j];
                    if (l == 0) continue;
                    const int from = mapped[size_t(P[i])].second, to = mapped[size_t(Q[j])].first;
                    // A link path spells the from node's (k+1)-mer plus the last base of the to
                    // node's, that is, k + 2 bases. It is a reference path only when the reference
                    // threaded the pair.
                    std::string seq(text[size_t(from)], size_t(k1));
                    seq.push_back(text[size_t(to)][k1 - 1]);
                    next.addPath(from, to, seq, (l & 2) != 0);
                    if (verb) std::fprintf(stderr, "link vertex %d to %d with flag %d\n", from, to, int(l));
                }
            }
        }
        // Without both reference ends the graph is left unmerged; the caller checks the ends and
        // drops it.
        if (next.ref_source < 0 || next.ref_sink < 0) return;
        next.set_refidx_start_end();
        if (verb) {
            std::fputs("After kmerpath add connect path:\n", stderr);
            next.print(stderr);
        }
    }
    static Timer* timer = Timer::get("\"kmerpath_merge\"");
    Timer::Stage stage(timer);
    next.mergePaths();
    for (size_t vid = 0; vid < next.kmers.size(); ++vid) {
        GRAPH::KmerNode& v = next.kmers[vid];
        if (v.not_valid || !v.inPaths.empty() || !v.outPaths.empty()) continue;
        v.not_valid = 1;
        // Nodes left without paths after merging are invalidated. From K = maxKmerSize / 3 onward,
        // their (k+1)-mers are kept as isolated dangling haplotypes. Example: a maxKmerSize of 60
        // keeps them from K 20.
        if (K >= maxKmerSize / 3) {
            HaplotypeInfo h;
            h.bases = text[vid];
            h.startsAtRefSource = false;
            h.endsAtRefSink = false;
            isolated.push_back(std::move(h));
        }
        if (verb) std::fprintf(stderr, "remove iso kmer : %s\n", text[vid]);
    }
    if (verb) {
        std::fputs("After kmerpth merge path:\n", stderr);
        next.print(stderr);
    }
}

// ---------------------------------------------------------------------------
// Haplotype extraction

void MultiKmerAssembler::extractHaplotypes(PathGraphAssembly& assembly, const Haplotype& refHaplotype,
                                           AssemblyResultSet& result, const GRAPH::ReadSequenceList& reads)
{
    if (refHaplotype.length() == 0) {
        LOG_WARN(logger(), "Warning in Smith-Waterman: zero ref length");
        return;
    }
    std::vector<HaplotypeInfo> paths;
    // When the graph holds more than maxPathCount paths, nothing is added and the result keeps
    // only the reference.
    if (!assembly.graph->findAllPaths(paths, debug(), maxPathCount)) {
        LOG_WARN(logger(), "%s has more than %lu haplotype paths at kmer size %d; only the reference is kept",
                 locationText(refHaplotype.loc).c_str(), (unsigned long)maxPathCount, assembly.graph->k);
        return;
    }
    paths.insert(paths.end(), assembly.isolated.begin(), assembly.isolated.end());
    selectHaplotype(paths, refHaplotype, reads);
    static Timer* timer = Timer::get("\"assemble_computecigar\"");
    Timer::Stage stage(timer);
    if (coalignHap)
        computeCigarIterative(paths, refHaplotype, result);
    else
        computeCigar(paths, refHaplotype, result);
}

void MultiKmerAssembler::selectHaplotype(std::vector<HaplotypeInfo>& paths, const Haplotype& refHaplotype,
                                         const GRAPH::ReadSequenceList& reads)
{
    // Nothing to do when selection is off (negative limit) or the paths already fit the limit.
    if (haplotypeSelectLimit < 0 || paths.size() <= size_t(haplotypeSelectLimit)) return;
    const size_t nReads = reads.sequences.size();
    // Skipped when paths times reads passes about 1e8. Example: 200 paths with 500,000 reads gives
    // exactly 1e8, which is skipped.
    if (double(paths.size()) * double(nReads) > 99999999.0) {
        LOG_WARN(logger(), "skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                 locationText(refHaplotype.loc).c_str(), (unsigned long)nReads, (unsigned long)paths.size());
        return;
    }
    static Timer* timer = Timer::get("\"selectHaplotype\"");
    Timer::Stage stage(timer);
    std::vector<const char*> texts;
    texts.reserve(paths.size());
    for (const HaplotypeInfo& h : paths) texts.push_back(h.bases.c_str());
    std::vector<HapCoverInfo> order;
    evaluateHaps(reads, texts, order);
    std::vector<HaplotypeInfo> kept;
    // evaluateHaps lists the most indispensable haplotypes first, so the first
    // haplotypeSelectLimit entries are the ones kept.
    for (size_t i = 0; i < order.size() && kept.size() < size_t(haplotypeSelectLimit); ++i)
        kept.push_back(std::move(paths[size_t(order[i].hapIndex)]));
    paths.swap(kept);
}

void MultiKmerAssembler::computeCigar(std::vector<HaplotypeInfo>& paths, const Haplotype& refHaplotype,
                                      AssemblyResultSet& result)
{
    using namespace SMITHWATERMAN;
    const char* ref = refHaplotype.bases;
    const int refLen = int(refHaplotype.length());
    SWPairwiseAlignment local(LOCAL_CUTOFF), anchored(ANCHOR_START);
    std::vector<size_t> altPaths; // paths whose (completed) text goes to the batch
    for (size_t pi = 0; pi < paths.size(); ++pi) {
        HaplotypeInfo& hi = paths[pi];
        // A reference path spells the reference; one that does not (the
        // reference thread broken by growth) is placed like any other path.
        if (hi.isRef && hi.bases.size() != refHaplotype.length()) hi.isRef = false;
        // A reference path of full length is added at once with a full-length M CIGAR. Complete
        // non-reference paths wait for the batch alignment at the end.
        if (hi.isRef) {
            Cigar cigar;
            cigar.appendCigarOp(refLen, CigarOperator::M);
            const Haplotype h(hi.bases.data(), hi.bases.size(), refHaplotype.loc, true, hi.score, cigar);
            result.add(&h);
            continue;
        }
        if (isComplete(hi)) {
            altPaths.push_back(pi);
            continue;
        }
        if (hi.bases.empty()) continue;
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        r.reset();
        // A dangling path is first placed locally on the whole reference. A path with no placement
        // is dropped by clearing its bases.
        local.align(r, ref, refLen, hi.bases.data(), int(hi.bases.size()), localParameters());
        if (debug())
            std::fprintf(stderr, "DanglingHap %s align to ref at %d, cigar %s, matching score (%d)\n", hi.bases.c_str(),
                         r.refStart, c.toString().c_str(), r.score);
        if (r.refStart < 0) {
            if (debug())
                std::fprintf(stderr, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n",
                             hi.bases.c_str(), r.refStart);
            hi.bases.clear();
            continue;
        }
        const int b = r.refStart, t = c.getReferenceLength(), stop = b + t;
        RV_INVARIANT(stop <= (int)refHaplotype.length());
        // A soft clip counts as inner when it does not just run off the reference: a leading clip
        // on an alignment that starts after base 0, or a trailing clip on one that ends before
        // refLen.
        bool innerClip = false;
        for (size_t i = 0; i < c.size(); ++i) {
            if (Cigar::getOp(c[i]) != CigarOperator::S) continue;
            if (i == 0 && b == 0) continue;
            if (i + 1 == c.size() && stop == refLen) continue;
            if (i == 0 || i + 1 == c.size()) innerClip = true;
        }
        const int u = leadingClip(c), e = trailingClip(c);
        // With inner clips and realignment on, the unclipped core is realigned anchored to ref[b,
        // stop) and must cover that span exactly. Clipped ends stay as S and move the haplotype's
        // location; unclipped ends are filled with reference bases as M. The resulting haplotype
        // is added directly, and the path leaves the batch whether or not realignment worked.
        if (innerClip && realignDanglingHaps) {
            const std::string core = hi.bases.substr(size_t(u), hi.bases.size() - size_t(u) - size_t(e));
            Cigar c2;
            SWPairwiseAlignmentResult r2(&c2);
            r2.reset();
            anchored.align(r2, ref + b, t, core.data(), int(core.size()), defaultParameters);
            if (r2.refStart == 0 && c2.getReferenceLength() == t) {
                std::string text;
                Cigar hc;
                if (u > 0) {
                    appendMerged(hc, uint32_t(u), CigarOperator::S);
                } else if (b > 0) {
                    text.append(ref, size_t(b));
                    appendMerged(hc, uint32_t(b), CigarOperator::M);
                }
                text += hi.bases;
                for (uint32_t el : c2) appendMerged(hc, Cigar::getLength(el), Cigar::getOp(el));
                if (e > 0) {
                    appendMerged(hc, uint32_t(e), CigarOperator::S);
                } else if (stop < refLen) {
                    text.append(ref + stop, size_t(refLen - stop));
                    appendMerged(hc, uint32_t(refLen - stop), CigarOperator::M);
                }
                GenomeLoc loc = refHaplotype.loc;
                if (u > 0) loc.start = refHaplotype.loc.start + b;
                if (e > 0) loc.stop = refHaplotype.loc.start + stop;
                const Haplotype h(text.data(), text.size(), loc, false, hi.score, hc);
                result.add(&h);
                if (debug())
                    std::fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n",
                                 hi.bases.c_str(), b, stop, hc.toString().c_str());
            } else if (debug()) {
                const int span = c2.getReferenceLength();
                std::fprintf(stderr,
                             "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                             hi.bases.c_str(), b, stop, b + r2.refStart, b + r2.refStart + span);
            }
            hi.bases.clear();
            continue;
        }
        // Otherwise the clipped bases are dropped and the core is spliced into the reference.
        // Example: refLen 100, b 20, t 30 and u 2 give ref[0,20), the path from base 2, then
        // ref[50,100).
        std::string text(ref, size_t(b));
        text.append(hi.bases, size_t(u), hi.bases.size() - size_t(u) - size_t(e));
        text.append(ref + stop, size_t(refLen - stop));
        hi.bases.swap(text);
        altPaths.push_back(pi);
    }
    if (altPaths.empty()) return;
    std::vector<std::pair<const char*, size_t>> altSeqs;
    for (size_t pi : altPaths) altSeqs.emplace_back(paths[pi].bases.data(), paths[pi].bases.size());
    const std::vector<Cigar> cigars = alignHaplotypesToRef(ref, size_t(refLen), altSeqs);
    RV_INVARIANT(altSeqs.size() == cigars.size());
    for (size_t i = 0; i < altPaths.size(); ++i) {
        const HaplotypeInfo& hi = paths[altPaths[i]];
        const Cigar& cigar = cigars[i];
        // A batch CIGAR is used only when it is nonempty, has no skip and spans the whole
        // reference, with at least 30 bases.
        if (hi.bases.empty() || cigar.empty() || cigar.hasSkip()) continue;
        const int span = cigar.getReferenceLength();
        if (span < 30 || span != refLen) continue;
        const Haplotype h(hi.bases.data(), hi.bases.size(), refHaplotype.loc, false, hi.score, cigar);
        result.add(&h);
        if (debug())
            LOG_INFO(logger(), "Adding haplotype %s from graph with kmer %d", cigar.toString().c_str(), minKmerSize);
    }
}

void MultiKmerAssembler::computeCigarIterative(std::vector<HaplotypeInfo>& paths, const Haplotype& refHaplotype,
                                               AssemblyResultSet& result)
{
    using namespace SMITHWATERMAN;
    // Starts from a result holding only the reference. Reference paths of full length are marked
    // done and never added again; so are empty paths.
    RV_INVARIANT(result.getHaplotypeCount() == 1);
    const Haplotype& refHap = *result.haplotypes[0];
    SWPairwiseAlignment global(ANCHOR_START), local(LOCAL_CUTOFF);
    struct PathState {
        const Haplotype* anchor = nullptr;
        Cigar cigar;
        int score = 0;
        int refStart = -1;
        bool done = false;
    };
    std::vector<PathState> state(paths.size());
    for (size_t j = 0; j < paths.size(); ++j)
        state[j].done = (paths[j].isRef && paths[j].bases.size() == refHaplotype.length()) || paths[j].bases.empty();
    std::vector<std::unique_ptr<BuiltHaplotype>> built;
    const Haplotype* anchor = &refHaplotype;
    // Each round aligns every remaining path to the current anchor: the reference first, then the
    // last haplotype built. Complete paths are aligned anchored at the start, dangling ones
    // locally. Each path keeps its best alignment over all anchors, and the round adds the best of
    // the paths that aligned in it. The loop ends when no path aligns, because every round marks
    // one path done.
    for (;;) {
        if (debug()) std::fprintf(stderr, "Align to hap :%s\n", eventsText(*anchor, refHap).c_str());
        int best = -1;
        for (size_t j = 0; j < paths.size(); ++j) {
            PathState& st = state[j];
            if (st.done) continue;
            const HaplotypeInfo& hi = paths[j];
            const bool complete = isComplete(hi);
            Cigar c;
            SWPairwiseAlignmentResult r(&c);
            r.reset();
            if (complete)
                global.align(r, anchor->bases, int(anchor->length()), hi.bases.data(), int(hi.bases.size()),
                             defaultParameters);
            else
                local.align(r, anchor->bases, int(anchor->length()), hi.bases.data(), int(hi.bases.size()),
                            localParameters());
            if (debug())
                std::fprintf(stderr, "%s %lu %s align at %d, cigar %s, matching score (%d)\n",
                             complete ? "Hap" : "Dangling Hap", (unsigned long)j, hi.bases.c_str(), r.refStart,
                             c.toString().c_str(), r.score);
            // Alignments with a negative start or score, or covering fewer than 30 anchor bases,
            // do not count for this round.
            if (r.refStart < 0 || r.score < 0) {
                if (debug())
                    std::fprintf(stderr,
                                 "Hap_%lu %s failed to aligned due to negtive start (%d) or bad matching score(%d)\n",
                                 (unsigned long)j, hi.bases.c_str(), r.refStart, r.score);
                continue;
            }
            const int span = c.getReferenceLength();
            if (span < 30) {
                if (debug())
                    std::fprintf(stderr, "Hap_%lu %s failed to align ue to cigar %s has too small aligned region %d\n",
                                 (unsigned long)j, hi.bases.c_str(), c.toString().c_str(), span);
                continue;
            }
            // The 1,000,000 penalty ranks any complete path above any dangling one. A stored
            // alignment is replaced only by a strictly higher score.
            const int score = r.score - (complete ? 0 : 1000000);
            if (st.anchor == nullptr || st.score < score) {
                st.anchor = anchor;
                st.cigar = c;
                st.score = score;
                st.refStart = r.refStart;
            }
            if (best < 0 || st.score > state[size_t(best)].score) best = int(j);
        }
        if (best < 0) break;
        PathState& st = state[size_t(best)];
        const HaplotypeInfo& hi = paths[size_t(best)];
        const Haplotype& A = *st.anchor;
        const int s = st.refStart, t = st.cigar.getReferenceLength(), aLen = int(A.length());
        std::string text;
        Cigar hc;
        bool keptLeadingClip = false;
        int score;
        // A complete path replaces anchor bases [s, s + t). The CIGAR against the anchor is s M,
        // then the alignment, then the rest of the anchor as M.
        if (isComplete(hi)) {
            text.append(A.bases, size_t(s));
            text += hi.bases;
            text.append(A.bases + s + t, size_t(std::max(aLen - s - t, 0)));
            appendMerged(hc, uint32_t(s), CigarOperator::M);
            for (uint32_t el : st.cigar) appendMerged(hc, Cigar::getLength(el), Cigar::getOp(el));
            appendMerged(hc, uint32_t(std::max(aLen - s - t, 0)), CigarOperator::M);
            score = st.score;
        } else {
            // A dangling path's core is realigned globally to exactly the anchor span it was
            // placed on. Failure drops the path for good. Clipped ends stay as S, and unclipped
            // ends are filled from the anchor.
            const int u = leadingClip(st.cigar), e = trailingClip(st.cigar);
            const std::string core = hi.bases.substr(size_t(u), hi.bases.size() - size_t(u) - size_t(e));
            Cigar c2;
            SWPairwiseAlignmentResult r2(&c2);
            r2.reset();
            global.align(r2, A.bases + s, t, core.data(), int(core.size()), defaultParameters);
            if (!(r2.refStart == 0 && c2.getReferenceLength() == t)) {
                if (debug())
                    std::fprintf(stderr,
                                 "DanglingHap %d %s failed to realign to hap %s:%d-%d %s expected range(%d,%d), got "
                                 "range (%d,%d)\n",
                                 best, hi.bases.c_str(), A.loc.contigName ? A.loc.contigName : "", A.loc.start,
                                 A.loc.stop, A.cigar.toString().c_str(), s, s + t, s + r2.refStart,
                                 s + r2.refStart + c2.getReferenceLength());
                st.done = true;
                continue;
            }
            if (u > 0) {
                appendMerged(hc, uint32_t(u), CigarOperator::S);
                keptLeadingClip = true;
            } else {
                text.append(A.bases, size_t(s));
                appendMerged(hc, uint32_t(s), CigarOperator::M);
            }
            text += hi.bases;
            for (uint32_t el : c2) appendMerged(hc, Cigar::getLength(el), Cigar::getOp(el));
            if (e > 0) {
                appendMerged(hc, uint32_t(e), CigarOperator::S);
            } else {
                text.append(A.bases + s + t, size_t(std::max(aLen - s - t, 0)));
                appendMerged(hc, uint32_t(std::max(aLen - s - t, 0)), CigarOperator::M);
            }
            score = r2.score;
            if (debug())
                std::fprintf(stderr,
                             "DanglingHap %d %s realign to hap %s:%d-%d %s at range (%d, %d) and got %s, sc_s=%d "
                             "sc_e=%d\n",
                             best, hi.bases.c_str(), A.loc.contigName ? A.loc.contigName : "", A.loc.start, A.loc.stop,
                             A.cigar.toString().c_str(), s, s + t, hc.toString().c_str(), u, e);
        }
        // A kept leading clip means the haplotype starts s bases into the anchor.
        const int offset = keptLeadingClip ? s : 0;
        Cigar refCigar;
        GenomeLoc loc;
        loc.contigName = refHaplotype.loc.contigName;
        if (&A == &refHaplotype) {
            refCigar = hc;
            loc.start = refHaplotype.loc.start + offset;
        } else {
            // Against a built anchor, the CIGAR is composed through the anchor's own reference
            // CIGAR, and the returned offset places the start on the reference.
            const int refOffset = CigarUtils::composeCigars(hc, A.cigar, refCigar, offset);
            loc.start = A.loc.start + refOffset;
        }
        loc.stop = loc.start + refCigar.getReferenceLength();
        std::unique_ptr<BuiltHaplotype> nh(new BuiltHaplotype);
        nh->text = text;
        nh->hap.bases = nh->text.data();
        nh->hap.len = nh->text.size();
        nh->hap.loc = loc;
        nh->hap.isRef = false;
        // The stored score is the alignment score divided by 1000. The realign score of a dangling
        // path carries no penalty.
        nh->hap.score = score * 0.001;
        nh->hap.cigar = refCigar;
        normalizeHapCigar(refHaplotype, nh->hap);
        result.add(&nh->hap);
        st.done = true;
        if (debug()) std::fprintf(stderr, "Add haplotype %d : %s\n", best, eventsText(nh->hap, refHap).c_str());
        // built keeps each new haplotype's text alive while later rounds use it as their anchor.
        anchor = &nh->hap;
        built.push_back(std::move(nh));
    }
}

void MultiKmerAssembler::normalizeHapCigar(const Haplotype& refHaplotype, Haplotype& hap)
{
    // Rewrites the CIGAR by comparing the haplotype's bases with the reference directly. h and r
    // are the haplotype offset and the reference offset from refHaplotype's start. Mismatches,
    // insertions, soft clips and deletions open a differing region, and the next matching base
    // closes it.
    const Cigar org = hap.cigar;
    Cigar out;
    int h = 0;
    int r = hap.loc.start - refHaplotype.loc.start;
    const int hapLen = int(hap.length()), refLen = int(refHaplotype.length());
    int regionH = -1, regionR = -1;
    int start = hap.loc.start;
    auto closeRegion = [&]() {
        const int l = h - regionH, d = r - regionR;
        if (regionH == 0) {
            appendMerged(out, uint32_t(h), CigarOperator::S);
            start = refHaplotype.loc.start + r;
        } else if (l == d) {
            appendMerged(out, uint32_t(l), CigarOperator::M);
        } else if (l < d) {
            appendMerged(out, uint32_t(l), CigarOperator::M);
            appendMerged(out, uint32_t(d - l), CigarOperator::D);
        } else {
            appendMerged(out, uint32_t(d), CigarOperator::M);
            appendMerged(out, uint32_t(l - d), CigarOperator::I);
        }
        regionH = regionR = -1;
    };
    for (uint32_t el : org) {
        const uint8_t op = Cigar::getOp(el);
        const int len = int(Cigar::getLength(el));
        switch (op) {
        case CigarOperator::M:
        case CigarOperator::EQ:
        case CigarOperator::X: {
            int run = 0;
            for (int i = 0; i < len; ++i, ++h, ++r) {
                // Bases outside either sequence count as mismatches.
                const bool same = h < hapLen && r >= 0 && r < refLen && hap.bases[h] == refHaplotype.bases[r];
                if (same) {
                    if (regionH >= 0) {
                        closeRegion();
                        run = 1;
                    } else {
                        ++run;
                    }
                } else if (regionH < 0) {
                    appendMerged(out, uint32_t(run), CigarOperator::M);
                    run = 0;
                    regionH = h;
                    regionR = r;
                }
            }
            if (run > 0) {
                RV_INVARIANT(regionH == -1);
                appendMerged(out, uint32_t(run), CigarOperator::M);
            }
            break;
        }
        case CigarOperator::I:
        case CigarOperator::S:
            if (regionH < 0) {
                regionH = h;
                regionR = r;
            }
            h += len;
            break;
        case CigarOperator::D:
            if (regionH < 0) {
                regionH = h;
                regionR = r;
            }
            r += len;
            break;
        default:
            std::fprintf(stderr, "invalid orgCigar op %d in haplotype\n", int(op));
            RV_INVARIANT(op == CigarOperator::M);
        }
    }
    // A region still open at the end becomes a trailing soft clip.
    if (regionH >= 0) appendMerged(out, uint32_t(h - regionH), CigarOperator::S);
    hap.cigar = out;
    hap.loc.start = start;
    // The location is rebuilt from the new start and the reference length of the new CIGAR.
    hap.loc.stop = start + out.getReferenceLength();
}
