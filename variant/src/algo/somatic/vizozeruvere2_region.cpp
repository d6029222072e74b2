// VIzozeruvere2 active regions: popping regions from the activity profile,
// the piece that calls each region, and the region driver (reference and
// reads of the region, distant-mate duplicates, read clips, given alleles,
// local assembly with the given alleles spliced in, trimming).
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "algo/frame/algo_read_cache.h"
#include "algo/assembler/haplotype.h"
#include "algo/hapcall/given_alleles.h"
#include "algo/somatic/vizozeruvere2.h"
#include "algo/somatic/vizozeruvere2_region_work.h"
#include "base/input_error.h"
#include "base/logger.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// Turns the regions closed by the activity profile into region work for the somatic caller.
// processRegion claims each region for this piece, pads it, and fetches its reference and reads.
// It then drops distant-mate duplicates, sets the region reference, collects given alleles, and
// hands the work to pendingRegions. analyseRegion clips the reads, assembles haplotypes with the
// given alleles spliced in, then trims and scores, and finishPendingRegions passes finished work
// to finishRegion. sameBases compares haplotypes by length and bytes, so that spliceGivenAllele
// can drop a spliced candidate that repeats one already made.
bool sameBases(const Haplotype* a, const Haplotype* b)
{
    return a->len == b->len && memcmp(a->bases, b->bases, a->len) == 0;
}

} // namespace

void VIzozeruvere2::Engine::processReadyRegions()
{
    takeReadyRegions(activityProfile, ctx->piece, window.start, [this](const Interval& r) { processRegion(r); });
}

void VIzozeruvere2::Engine::processRegion(const Interval& region)
{
    // claimRegion works with lastRegion and regionsCalled, and declines a region this piece does
    // not call.
    if (!claimRegion(ctx->piece, lastRegion, regionsCalled, region)) return;
    const Locus s = region.start, e = region.end;
    const DebugRegions& dbg = VIzozeruvere2::debugRegions;
    // Level bit 1 lists every region called, traced or not.
    if ((dbg.bits & 1) != 0)
        fprintf(stderr, "%s\t%d\t%d\tsize=%d\t1.00000\n", region.contig, (int)s, (int)e, (int)(e - s));
    Interval X = paddedRegion(region, ctx->contig);
    auto work = std::make_unique<VIzozeruvere2RegionWork>();
    VIzozeruvere2RegionWork& w = *work;
    // A region without reference bases is not assembled (its bases would
    // be those of an earlier fetch); a reference that cannot be read ends
    // the run.
    if (!fetchRegion(X, w.reads)) return;
    // The padded end is cut to the last reference base actually fetched.
    X.end = (Locus)refEnd;
    razedDistantMates(w.reads);
    setRegionReference(w, region, X, refBases, refStart, refEnd);
    if (this->given != nullptr) collectGiven(region, X.end, w.given, w.givenText);
    measureRegion(w, depthWindow, traceMask(X));
    // The work is moved into pendingRegions; handRegion receives analyseRegion to run on it, and
    // finishPendingRegions to finish earlier work.
    handRegion(
        pendingRegions, std::move(work), true,
        RegionTrace{&VIzozeruvere2::debugMutex, "c org reads for active region\n", normalIndex},
        [this](VIzozeruvere2RegionWork& r) { analyseRegion(r); }, [this](bool all) { finishPendingRegions(all); });
}

void VIzozeruvere2::Engine::analyseRegion(VIzozeruvere2RegionWork& w)
{
    const Interval& X = w.padded;
    std::vector<ReadClip> clips;
    {
        static Timer* timer = Timer::get("clip_region");
        Timer::Stage stage(timer);
        // Clips span the padded region, with flag bit 4 always added to the configured read clip
        // flags.
        makeReadClips(X.start, X.end, (uint8_t)clip_min_base_qual, w.reads, clips, (int)(read_clip_flags | 4));
    }
    AssemblyResultSet result;
    {
        static Timer* timer = Timer::get("assemble_region");
        Timer::Stage stage(timer);
        assembleRegion(X, *w.refHap, clips, result, w.minDepth, w.given);
    }
    if (w.mask & 0x20) {
        fprintf(stderr, "c reads before trim\n");
        dumpReads(stderr, w.reads, normalIndex);
    }
    // The trim callback reads result, which lives on this method's stack, by reference.
    trimAndScoreRegion(
        w, 2,
        [&](VIzozeruvere2RegionWork& r) { trimRegion(r.region, result, r.trimmed, r.trimmedPadded, r.haplotypes); },
        [this](VIzozeruvere2RegionWork& r) { scoreRegion(r); });
}

void VIzozeruvere2::Engine::finishPendingRegions(bool all)
{
    takeBackRegions(pendingRegions, all, window.start, [this](VIzozeruvere2RegionWork& w) { finishRegion(w); });
}

bool VIzozeruvere2::Engine::fetchRegion(const Interval& X, std::list<Read*>& reads)
{
    // When the reference cannot be fetched, no reads are fetched and the region is skipped; reads
    // are fetched up to the reference end.
    if (!fetchRegionReference(*ctx->reference, X, "VIzozeruvere2", refBases, refStart, refEnd)) return false;
    static Timer* timer = Timer::get("fetch_region");
    Timer::Stage stage(timer);
    readCache->fetch(X.start, (Locus)refEnd, reads);
    return true;
}

void razedDistantMates(std::list<Read*>& reads)
{
    struct Group {
        int count = 0;
        std::map<std::string, std::vector<std::list<Read*>::iterator>> byMate;
    };
    std::map<std::pair<int32_t, int64_t>, Group> keys;
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        const Read& r = **it;
        if ((r.flag & BAM_FPAIRED) == 0 || (r.flag & BAM_FMUNMAP) != 0) continue;
        const char* mc = r.getMateContigName();
        const char* c = r.getContigName();
        const bool otherContig = mc == nullptr || c == nullptr || strcmp(mc, c) != 0;
        // Only reads whose mate is on another contig, has no contig name, or lies more than 999999
        // bases away take part.
        if (!otherContig && std::llabs((int64_t)r.isize) <= 999999) continue;
        const int32_t sample = r.readGroup != nullptr ? r.readGroup->sampleIdx : -1;
        const int64_t u = (int64_t)r.getUnclippedStart() + 1;
        // Reads are grouped by sample and one-based unclipped start, with the start negated for
        // reads that are not read 1, so the two reads of a pair never share a group.
        Group& g = keys[{sample, (r.flag & BAM_FREAD1) != 0 ? u : -u}];
        ++g.count;
        g.byMate[mc != nullptr ? mc : ""].push_back(it);
    }
    for (auto& kv : keys) {
        const int c = kv.second.count;
        for (auto& mg : kv.second.byMate) {
            std::vector<std::list<Read*>::iterator>& v = mg.second;
            // Group of three, with mates on chr2 twice and on chr5 once: c / 2 is 1. The chr2
            // bucket (2 > 1) keeps its first read and drops one, and the chr5 bucket loses its
            // only read, leaving one read in the group.
            const bool keepFirst = (int)v.size() > c / 2;
            for (size_t i = keepFirst ? 1 : 0; i < v.size(); ++i) reads.erase(v[i]);
        }
    }
}

void VIzozeruvere2::Engine::collectGiven(const Interval& region, Locus xEnd, VarMap& out, std::list<std::string>& text)
{
    GivenAlleleRules rules;
    rules.includeFiltered = given_include_all;
    readGivenAlleles(*this->given, region.start, region.end, xEnd, rules, text,
                     [&](Locus p, const Allele& ref, const std::vector<Allele>& alts) {
                         std::vector<VarEntry>& list = out[p];
                         for (Allele a : alts) {
                             Allele r = ref;
                             // Alleles of different lengths keep one shared
                             // last base at most.
                             if (r.length > 1 && a.length > 1 && r.length != a.length) {
                                 // REF ACGT with ALT AGT: n is 2, and the last two bases GT match,
                                 // so the pair becomes AC and A. A mismatch in that tail drops the
                                 // alt.
                                 const int32_t n = std::min(r.length, a.length) - 1;
                                 if (memcmp(r.bases + r.length - n, a.bases + a.length - n, (size_t)n) != 0) continue;
                                 r.length -= n;
                                 a.length -= n;
                             }
                             list.push_back(VarEntry{-1, r, a, 0});
                         }
                     });
}

// ---------------------------------------------------------------------------
// Assembly.

void spliceGivenAllele(Locus p, const Allele& ref, const Allele& alt, const std::vector<const Haplotype*>& sources,
                       const std::vector<std::vector<Event>>& events, std::vector<Haplotype*>& out)
{
    const int64_t R = ref.length, A = alt.length;
    for (size_t h = 0; h < sources.size(); ++h) {
        const Haplotype& H = *sources[h];
        if ((int64_t)H.loc.start > (int64_t)p || (int64_t)p + R > (int64_t)H.loc.stop) continue;
        // Offset into the haplotype's bases: p minus its start, moved by each earlier event. An
        // insertion adds hapLen − 1, and a deletion at 110 to 113 removes 2.
        int64_t o = (int64_t)p - H.loc.start;
        bool excluded = false;
        for (const Event& e : events[h]) {
            if ((int64_t)e.loc.start >= (int64_t)p + R) break;
            // An event overlapping the allele excludes the haplotype. So does, for an indel
            // allele, an event ending exactly at p.
            if ((int64_t)e.loc.stop > (int64_t)p || ((int64_t)e.loc.stop == (int64_t)p && R != A)) {
                excluded = true;
                break;
            }
            if (e.type == Event::INSERTION)
                o += e.hapLen - 1;
            else if (e.type == Event::DELETION)
                o -= (int64_t)e.loc.stop - e.loc.start - 1;
        }
        // Offsets are checked against the haplotype: an allele moved beyond
        // its bases by earlier events cannot be put in.
        if (excluded || o < 0 || o + R > (int64_t)H.len) continue;
        Cigar cigar;
        if (R == A) {
            // Same-length alleles keep the source CIGAR.
            cigar = H.cigar;
        } else {
            int64_t at = 0;
            bool placed = false, bad = false;
            for (uint32_t el : H.cigar) {
                const uint8_t op = Cigar::getOp(el);
                const int64_t len = Cigar::getLength(el);
                const bool advances = op == CigarOperator::M || op == CigarOperator::I;
                if (!placed && advances && o >= at && o < at + len) {
                    if (op != CigarOperator::M) {
                        bad = true;
                        break;
                    }
                    // For 50M with o 20, REF of 3 and ALT of 1: head 21, rest 29, giving 21M2D27M.
                    // An offset landing in an insertion, or too little match left after it,
                    // rejects the haplotype.
                    const int64_t head = o - at + 1, rest = len - head;
                    const int64_t del = R > A ? R - A : 0;
                    if (rest < 1 + del) {
                        bad = true;
                        break;
                    }
                    cigar.appendCigarOp((int)head, CigarOperator::M);
                    if (A > R)
                        cigar.appendCigarOp((int)(A - R), CigarOperator::I);
                    else
                        cigar.appendCigarOp((int)(R - A), CigarOperator::D);
                    cigar.appendCigarOp((int)(rest - del), CigarOperator::M);
                    placed = true;
                } else {
                    cigar.appendCigarOp((int)len, op);
                }
                if (advances) at += len;
            }
            if (bad || !placed) continue;
        }
        // 20 + 1 + 27 = 48 bases, agreeing with the CIGAR's query length.
        std::string bases(H.bases, (size_t)o);
        bases.append(alt.bases, (size_t)A);
        bases.append(H.bases + o + R, H.len - (size_t)(o + R));
        Haplotype* cand = new Haplotype();
        // The candidate owns a malloc'd, NUL-terminated copy of its bases.
        cand->bases = static_cast<char*>(malloc(bases.size() + 1));
        memcpy(cand->bases, bases.c_str(), bases.size() + 1);
        cand->ownsBases = true;
        cand->len = bases.size();
        cand->loc = H.loc;
        cand->isRef = false;
        cand->score = 0;
        cand->cigar = cigar;
        bool dup = false;
        for (Haplotype*& prev : out)
            if (sameBases(prev, cand)) {
                // When the source is the reference haplotype, the new candidate takes the earlier
                // duplicate's slot and the earlier one is deleted.
                if (H.isRef) std::swap(prev, cand);
                dup = true;
                break;
            }
        if (dup)
            delete cand;
        else
            out.push_back(cand);
    }
}

SomaticAssemblySettings VIzozeruvere2::Engine::assemblySettings(const VIzozeruvere2Param& p)
{
    SomaticAssemblySettings s;
    s.assembleMode = p.assemble_mode;
    s.resampleDepth = p.resample_depth;
    s.kmerSizes = &p.kmer_sizes;
    s.minBaseQual = p.min_base_qual;
    // Adaptive pruning sets the graph prune factor to 0; the multi-kmer factor falls back to 2
    // when prune_factor is 0.
    s.graphPruneFactor = p.adaptive_pruning ? 0 : p.prune_factor;
    s.multiKmerPruneFactor = p.prune_factor != 0 ? p.prune_factor : 2;
    s.adaptivePruning = p.adaptive_pruning;
    s.pruneInitErr = p.prune_init_err;
    s.pruneMinLod = p.prune_min_lod;
    s.pruneMinSeedLod = p.prune_min_seed_lod;
    s.pruneMaxVariants = p.prune_max_variants;
    s.danglingMinLength = 4;
    s.cycleCheckAfterPruning = true;
    // The settings keep pointers into p, so p must outlive them.
    s.featureGraph = &p.fg;
    s.log = &VIzozeruvere2::logger;
    return s;
}

void VIzozeruvere2::Engine::assembleRegion(const Interval& X, const Haplotype& refHap, std::vector<ReadClip>& clips,
                                           AssemblyResultSet& result, int Q, const VarMap& given)
{
    const int trace = (traceMask(X) & 4) != 0 ? 4 : 0;
    const SomaticAssemblySettings s = assemblySettings(*this);
    std::function<void(const GRAPH::ReadSequenceList&)> splice;
    // The splice callback captures given, refHap and result by reference and is set only when
    // there are given alleles.
    if (!given.empty()) splice = [&](const GRAPH::ReadSequenceList&) { spliceGivenAlleles(given, refHap, result); };
    assembleSomaticRegion(s, X, refHap, clips, result, Q, trace, splice);
}

void VIzozeruvere2::Engine::spliceGivenAlleles(const VarMap& given, const Haplotype& refHap,
                                               AssemblyResultSet& result) const
{
    // The given alleles go into the first five haplotypes that do not
    // already carry them.
    const Haplotype& ref = result.ref != nullptr ? *result.ref : refHap;
    std::vector<const Haplotype*> sources;
    // Only the first five haplotypes receive alleles, but events are taken from every
    // non-reference haplotype, so presence is checked against all of them; allEvents follows
    // result.haplotypes index by index.
    for (size_t i = 0; i < result.haplotypes.size() && i < 5; ++i) sources.push_back(result.haplotypes[i]);
    std::vector<std::vector<Event>> sourceEvents(sources.size());
    std::vector<std::vector<Event>> allEvents;
    for (const Haplotype* h : result.haplotypes) {
        allEvents.emplace_back();
        if (!h->isRef) h->getEvents(ref, allEvents.back(), max_mnp_distance);
    }
    for (size_t i = 0; i < sources.size(); ++i) sourceEvents[i] = allEvents[i];
    std::vector<Haplotype*> made;
    for (const auto& kv : given) {
        const Locus p = kv.first;
        for (const VarEntry& v : kv.second) {
            if (v.alt.length <= 0) continue;
            bool present = false;
            for (const std::vector<Event>& evs : allEvents)
                for (const Event& e : evs) {
                    if ((Locus)e.loc.start != p) continue;
                    // A deletion is matched by its reference span against the given REF length;
                    // any other event is matched by its haplotype bases against ALT.
                    if (e.type == Event::DELETION)
                        present |= (int64_t)e.loc.stop - p == v.ref.length;
                    else
                        present |= e.hapLen == v.alt.length &&
                                   memcmp(e.hap->bases + e.hapPos, v.alt.bases, (size_t)v.alt.length) == 0;
                }
            if (!present) spliceGivenAllele(p, v.ref, v.alt, sources, sourceEvents, made);
        }
    }
    // Each made haplotype is passed to result.add and then deleted here.
    for (Haplotype* h : made) {
        result.add(h);
        delete h;
    }
}

void VIzozeruvere2::Engine::trimRegion(const Interval& region, const AssemblyResultSet& result, Interval& trimmed,
                                       Interval& padded, std::vector<Haplotype*>& haplotypes)
{
    // Trace bit 0x20 sends the trimming trace to stderr.
    FILE* dbg = (traceMask(region) & 0x20) != 0 ? stderr : nullptr;
    trimSomaticRegion(owner->trimSettings, region, result, -1, dbg, trimmed, padded, haplotypes);
}
