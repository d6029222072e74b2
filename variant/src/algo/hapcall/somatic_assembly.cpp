/*
 * Assembles candidate haplotypes for a somatic active region, trims the region around them, and
 * reports how the assembled haplotypes cover the reads. assembleSomaticRegion chooses the de
 * Bruijn graph assembler (single or multi-kmer) and/or the feature graph assembler from the
 * assembly mode and the read depth Q, and both add into one AssemblyResultSet. trimSomaticRegion
 * then runs the Trimmer over that set to get the call interval and the padded interval.
 * traceHaplotypeCover is a debug report over the graph's read sequences, which a caller can only
 * reach through the afterGraph callback, before those sequences are freed.
 */
#include "algo/hapcall/somatic_assembly.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "algo/assembler/feature_graph_assembler.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/local_assembler.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/assembler/read_sequence_list.h"
#include "algo/assembler/trimmer.h"
#include "base/logger.h"
#include "base/timer.h"

FeatureGraphOptions somaticFeatureGraphOptions()
{
    FeatureGraphOptions o;
    o.minReadLen = 10;
    o.minMapQual = 20;
    o.fg_min_base_qual = 15;
    o.computeCigar = true;
    o.fg_extend_softclip_thresh = -10;
    return o;
}

void setUpSomaticMultiKmer(MultiKmerAssembler& a, const SomaticAssemblySettings& s, int kMin, int trace)
{
    a.setUp(MultiKmerSetup::somatic(s.minBaseQual, s.multiKmerPruneFactor, kMin, trace));
}

// Every setting comes from s except two: maxPruneFactor, which is fixed at 15, and graph debug
// output, which is off.
void setUpSomaticGraph(HCLocalAssembler& a, const SomaticAssemblySettings& s, int trace)
{
    a.graphDebug = false;
    a.debugLevel = trace;
    a.minBaseQual = s.minBaseQual;
    a.maxPruneFactor = 15;
    a.pruneFactor = s.graphPruneFactor;
    a.kmerSizes = s.kmerSizes;
    a.danglingMinLength = s.danglingMinLength;
    a.cycleCheckAfterPruning = s.cycleCheckAfterPruning;
    a.adaptivePruning = s.adaptivePruning;
    a.pruneInitErr = s.pruneInitErr;
    a.pruneMinLod = s.pruneMinLod;
    a.pruneMinSeedLod = s.pruneMinSeedLod;
    a.pruneMaxVars = s.pruneMaxVariants;
}

void assembleSomaticRegion(const SomaticAssemblySettings& s, const Interval& X, const Haplotype& refHap,
                           std::vector<ReadClip>& clips, AssemblyResultSet& result, int Q, int trace,
                           const std::function<void(const GRAPH::ReadSequenceList&)>& afterGraph)
{
    FILE* dbg = trace != 0 ? stderr : nullptr;
    Logger& log = *s.log;
    if (dbg != nullptr) {
        fprintf(dbg, "extened active region %s:%u-%u\n", X.contig, X.start + 1, X.end);
        fprintf(dbg, "refHaplotype : ");
        refHap.printEvents(dbg, refHap, true);
        fputc('\n', dbg);
    }
    // Bit 8 of assembleMode selects the multi-kmer assembler and the remaining bits choose the
    // strategy. Given haplotypes force mode 0, graph only.
    const bool multiKmer = (s.assembleMode & 8) != 0;
    const bool given = s.givenHaplotypes != nullptr && !s.givenHaplotypes->empty();
    const int m = given ? 0 : s.assembleMode & ~8;
    bool graph = false, feature = false, fallback = false;
    // Modes work as follows. Mode 0 is graph; 1 is graph below resampleDepth, else feature; 2 is
    // feature; 3 is both; 4 is like 1, plus a possible fallback. Any other value selects neither
    // assembler.
    if (m == 0)
        graph = true;
    else if (m == 1)
        (Q < s.resampleDepth ? graph : feature) = true;
    else if (m == 2)
        feature = true;
    else if (m == 3)
        graph = feature = true;
    else if (m == 4) {
        (Q < s.resampleDepth ? graph : feature) = true;
        // The fallback is armed only when assembleMode is exactly 4. With mode 12, m is still 4
        // but multiKmer is set, so there is no fallback.
        fallback = s.assembleMode == 4 && !given;
    }
    if (trace != 0)
        log.log(Logger::Info, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", X.contig, (int)X.start,
                (int)X.end, (unsigned long)clips.size(), feature ? 't' : 'f', graph ? 't' : 'f');
    // The smallest configured kmer size is passed to both addReads calls. With an empty size list
    // it stays INT32_MAX.
    int kMin = INT32_MAX;
    for (int32_t k : *s.kmerSizes) kMin = std::min(kMin, k);
    if (graph) {
        HCLocalAssembler hc;
        MultiKmerAssembler mk;
        // Both assemblers are constructed, but only the chosen one is set up and run. hc is read
        // afterwards for usedKmerSizes.
        AssemblerBase& assembler = multiKmer ? (AssemblerBase&)mk : (AssemblerBase&)hc;
        if (multiKmer)
            setUpSomaticMultiKmer(mk, s, kMin, trace);
        else
            setUpSomaticGraph(hc, s, trace);
        const std::vector<const Haplotype*> none;
        const std::vector<const Haplotype*>& extra = given ? *s.givenHaplotypes : none;
        std::unique_ptr<GRAPH::ReadSequenceList> seqs(
            multiKmer ? mk.addReads(clips, refHap, extra, dbg, kMin, std::vector<double>())
                      : hc.addReads(clips, refHap, extra, dbg, kMin));
        assembler.runLocalAssembly(*seqs, refHap, result);
        // With a single-kmer graph run, no given haplotypes, and at most one haplotype, the
        // fallback is armed if the graph used a kmer larger than any configured one. For example,
        // sizes {10,25} with 35 used arms it.
        if (s.featureGraphAfterLongKmers && !given && !multiKmer && result.haplotypes.size() <= 1) {
            int kMax = 0;
            for (int32_t k : *s.kmerSizes) kMax = std::max(kMax, k);
            for (int k : hc.usedKmerSizes)
                if (k > kMax) fallback = true;
        }
        // afterGraph sees the read sequences just before they are freed on the next line.
        if (afterGraph) afterGraph(*seqs);
        seqs.reset();
        if (trace != 0)
            log.log(Logger::Info, "after hc assembler, got %d haplotypes on %s:%d-%d", (int)result.haplotypes.size(),
                    X.contig, (int)X.start, (int)X.end);
    }
    // The feature graph adds to the same result, so in mode 3 both assemblers' haplotypes end up
    // together. The fallback runs it only while the graph result still holds at most one
    // haplotype.
    if (feature || (fallback && result.haplotypes.size() <= 1)) {
        // The timer is looked up once and times only the feature graph run.
        static Timer* timer = Timer::get("fg_assemble");
        Timer::Stage stage(timer);
        FeatureGraphAssembler fga(s.featureGraph, trace);
        fga.assemble(refHap, clips, &result);
        if (trace != 0)
            log.log(Logger::Info, "after fg assembler, got %d haplotypes on %s:%d-%d", (int)result.haplotypes.size(),
                    X.contig, (int)X.start, (int)X.end);
    }
    if (dbg != nullptr) {
        // A sorted copy gives the debug listing a fixed order without reordering
        // result.haplotypes.
        std::vector<Haplotype*> sorted(result.haplotypes);
        std::stable_sort(sorted.begin(), sorted.end(), haplotypeBefore);
        fprintf(dbg, "haplotype after assembleReads:%zu\n", sorted.size());
        for (size_t i = 0; i < sorted.size(); ++i) {
            fprintf(dbg, "%d : ", (int)i);
            sorted[i]->printEvents(dbg, refHap, true);
            fputc('\n', dbg);
        }
    }
}

void trimSomaticRegion(const SomaticTrimSettings& t, const Interval& region, const AssemblyResultSet& result,
                       int paddingLimit, FILE* dbg, Interval& trimmed, Interval& padded,
                       std::vector<Haplotype*>& haplotypes)
{
    // With no reference or no haplotypes, the output intervals and haplotypes are left untouched.
    if (result.ref == nullptr || result.haplotypes.empty()) return;
    Trimmer trimmer;
    trimmer.indelPadding = t.indelPadding;
    trimmer.snpPadding = t.snpPadding;
    trimmer.repeatExtra = t.repeatExtra;
    trimmer.maxExtension = t.maxExtension;
    trimmer.useVariationSpan = t.useVariationSpan;
    trimmer.protectIndels = t.protectIndels;
    trimmer.deletionSlack = t.deletionSlack;
    GenomeLoc active;
    active.start = (int32_t)region.start;
    active.stop = (int32_t)region.end;
    active.contigName = region.contig;
    // call and extended start as the active region, so they keep it wherever the trimmer does not
    // set them.
    GenomeLoc call = active, extended = active;
    // A negative paddingLimit selects trimRegion, which takes no padding limit.
    if (paddingLimit >= 0)
        trimmer.trim(active, paddingLimit, result.ref, result.haplotypes, std::vector<Event>(), call, extended,
                     haplotypes, dbg);
    else
        trimmer.trimRegion(active, result.ref, result.haplotypes, std::vector<Event>(), call, extended, haplotypes,
                           dbg);
    // Negative ends are clamped to 0 before the conversion to Locus.
    trimmed = Interval{region.contig, (Locus)std::max(call.start, 0), (Locus)std::max(call.stop, 0)};
    padded = Interval{region.contig, (Locus)std::max(extended.start, 0), (Locus)std::max(extended.stop, 0)};
}

void traceHaplotypeCover(FILE* out, const Logger& log, const Interval& X, const Haplotype& refHap,
                         const GRAPH::ReadSequenceList& seqs, const AssemblyResultSet& result)
{
    log.log(Logger::Info, "after local assembler, got %d haplotypes on %s:%d-%d", (int)result.haplotypes.size(),
            X.contig, (int)X.start, (int)X.end);
    fputs("read clips matching haps:\n", out);
    int unmatched = 0;
    for (const GRAPH::ReadSequenceList::Entry& e : seqs.sequences) {
        const GRAPH::ReadSequence& s = e.sequence;
        // The view covers the read's bases from start to stop, and a stop before start gives an
        // empty view. An empty view is found at offset 0 in every haplotype.
        const std::string_view text(s.bases + s.start, (size_t)std::max(s.stop - s.start, 0));
        fprintf(out, "%s:%d-%d:%d:%.*s:%c", s.name, s.start, s.stop, s.count, (int)text.size(), text.data(),
                s.isRef ? 'r' : '-');
        bool held = false;
        for (size_t h = 0; h < result.haplotypes.size(); ++h) {
            const Haplotype& hap = *result.haplotypes[h];
            // An exact substring search is used. Each haplotype that holds the read prints as
            // (index, offset).
            const size_t at = std::string_view(hap.bases, hap.len).find(text);
            if (at == std::string_view::npos) continue;
            held = true;
            fprintf(out, " (%lu,%ld)", (unsigned long)h, (long)at);
        }
        fputc('\n', out);
        if (!held) ++unmatched;
    }
    fprintf(out, "Total %d unmatched reads\n", unmatched);
    std::vector<AssemblerBase::HapCoverInfo> cover;
    {
        static Timer* timer = Timer::get("assemble_evaluateHaps");
        Timer::Stage stage(timer);
        std::vector<std::string> texts;
        texts.reserve(result.haplotypes.size());
        // The bases are copied into strings so that each has a terminating NUL for the const char*
        // list that evaluateHaps takes.
        for (const Haplotype* h : result.haplotypes) texts.emplace_back(h->bases, h->len);
        std::vector<const char*> haps;
        for (const std::string& t : texts) haps.push_back(t.c_str());
        AssemblerBase::evaluateHaps(seqs, haps, cover);
    }
    fputs("p_cover\tp_distinct\to_distinct\to_cover\n", out);
    for (const AssemblerBase::HapCoverInfo& c : cover) {
        fprintf(out, "%d\t%d\t%d\t%d\t", c.p_cover, c.p_distinct, c.o_distinct, c.o_cover);
        // hapIndex refers to result.haplotypes, in the same order in which the texts were built.
        result.haplotypes[(size_t)c.hapIndex]->printEvents(out, refHap, true);
        fputc('\n', out);
    }
}
