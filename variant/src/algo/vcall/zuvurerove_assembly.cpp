// Zuvurerove region assembly tasks: building a task from an active region
// on the engine's thread (its reads, clips, reference bases and given
// alleles), and running it on the pool: the reference haplotype, the k-mer
// graph assembly, the assembly metrics and the trimming of the haplotypes
// to the region's variation.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "algo/assembler/feature_graph_assembler.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/local_assembler.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/assembler/read_clip_downsampler.h"
#include "algo/assembler/read_sequence_list.h"
#include "algo/assembler/trimmer.h"
#include "algo/vcall/zuvurerove.h"
#include "base/coop.h"
#include "base/logger.h"
#include "base/nucleotide.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"

// The task owns every haplotype that trimming puts in haplotypes, and deletes each one here.
Zuvurerove::AssemblyTask::~AssemblyTask()
{
    for (Haplotype* h : haplotypes) delete h;
}

// A region that ends at or before the piece start is dropped. A region that starts at or past the
// piece end is kept only if the previous region started inside the piece, covered past its own
// start, and this region starts no later than that covered end. For example, with the piece ending
// at 1000 and the previous region at 990–1010, a region starting at 1005 is kept and one starting
// at 1020 is dropped.
void Zuvurerove::Engine::createAssemblyTask(const Interval& region)
{
    const Piece& piece = ctx->piece;
    const Locus ps = piece.start, pe = piece.end;
    const Locus ls = lastRegionStart, le = coveredEnd;
    if (region.end <= ps) return;
    if (region.start >= pe && !(ls < pe && ls < le && region.start <= le)) return;
    auto t = std::make_unique<AssemblyTask>();
    t->param = this;
    t->metrics = &metrics;
    t->region = region;
    const int64_t e = region_extension;
    const Locus C = ctx->contig != nullptr ? ctx->contig->length : UINT32_MAX;
    Interval x{region.contig, 0, 0};
    // With a positive extension both sides widen: region 100–200 with e=150 gives 0–350, the start
    // floored at 0 and the end capped at the contig length. With e=0 both ends are only capped.
    // With a negative e the region shrinks: e=-10 gives 110–190.
    if (e > 0) {
        x.start = region.start < (Locus)e ? 0 : region.start - (Locus)e;
        x.end = (Locus)std::min<uint64_t>((uint64_t)region.end + (uint64_t)e, C);
    } else if (e == 0) {
        x.start = std::min(region.start, C);
        x.end = std::min(region.end, C);
    } else {
        x.start = (Locus)std::min<uint64_t>((uint64_t)region.start - e, C);
        x.end = region.end < (Locus)-e ? 0 : region.end + (Locus)e;
    }
    t->extendedRegion = x;
    // The gap runs from the end of the previous region to this region's start, so it must be taken
    // before lastRegionStart and coveredEnd move on to this region.
    t->gap = Interval{region.contig, coveredEnd, region.start};
    lastRegionStart = region.start;
    coveredEnd = region.end;
    t->gvcf = emitMode == EMIT_GVCF ? 1 : 0;
    t->varTypes = varType;
    // The depth minimum has to be read before popTo drops the depth values up to the region end.
    // Likewise the activity is copied before values before the extended start are popped; values
    // from the extended start on stay queued.
    t->minDepth = depthQueue.minWindowMean(region.start, region.end);
    depthQueue.popTo(region.end);
    activityQueue.copy(x.start, x.end, t->activity);
    activityQueue.popTo(x.start);
    fetchRegion(x, t->reads);
    // The engine's reference buffer goes to the task by swap, so the engine keeps the task's
    // former, freshly constructed vector.
    refBases.swap(t->refBases);
    // The pool threads read these reads: their lazily decoded fields are
    // filled here, on the engine's thread.
    for (Read* r : t->reads) {
        (void)r->bases();
        (void)r->quals();
        (void)r->insQuals();
        (void)r->delQuals();
    }
    {
        static Timer* timer = Timer::get("clip_region");
        Timer::Stage stage(timer);
        // The clips are built over the extended region. STR error clipping runs only with focus on
        // and trim_str_errors set, and mate clips are then linked.
        makeReadClips(x.start, x.end, (uint8_t)min_base_qual, t->reads, t->clips, (int)trim_flags);
        if (focus && trim_str_errors > 0) clipStrErrors(t->clips, 3, min_base_qual_asm, t->refBases, x.start, nullptr);
        linkMateClips(t->clips, 20, 0, 255);
    }
    if (given != nullptr) {
        GivenAlleleRules rules;
        rules.skipNonVariant = true;
        // Given alleles are keyed by position. A site with no alt allele gets one entry with an
        // empty alt, and makeGivenHaplotypes later turns it into an event on the reference
        // haplotype.
        readGivenAlleles(*given, region.start, region.end, x.end, rules, t->givenText,
                         [&](Locus p, const Allele& ref, const std::vector<Allele>& alts) {
                             std::vector<VarMapEntry>& list = t->givenAlleles[p];
                             if (alts.empty()) list.push_back(VarMapEntry{-1, ref, Allele(nullptr, 0)});
                             for (const Allele& a : alts) list.push_back(VarMapEntry{-1, ref, a});
                         });
        // When given alleles are in use but none fall in the region, the task is destroyed here.
        // The engine's region bounds and queues have already advanced past it.
        if (t->givenAlleles.empty()) return;
    }
    // On the pool when assemble_qlen lets tasks run ahead; in place the
    // task runs when the engine takes it back (processRegions).
    // A task on the pool also scores and realigns its reads there, for
    // region genotyping to take when its clips and alleles are the same.
    const bool onPool = assemble_qlen != 0;
    // The HMM and pool are handed over only when the task will really run in parallel; otherwise
    // they stay unset.
    if (onPool && tasks.parallel()) {
        t->hmm = hmm;
        t->pool = ctx->pool;
    }
    // Scoring follows assembly in the same call, so it sees the haplotypes that run trimmed.
    auto assemble = [](AssemblyTask& task) {
        task.run();
        task.score();
    };
    tasks.add(std::move(t), assemble, onPool);
}

// The smallest configured k-mer size goes to the setup; it stays INT32_MAX if kmer_sizes is empty.
// The depth given to the estimator is capped at expect_dcov_MK.
void Zuvurerove::setUpMultiKmer(MultiKmerAssembler& a, const Param& P, int32_t minDepth, int32_t varTypes)
{
    int kMin = INT32_MAX;
    for (int32_t k : P.kmer_sizes) kMin = std::min(kMin, k);
    // Dangling paths that leave the reference inside the region become
    // soft-clipped haplotypes when breakends are called.
    a.setUp(
        MultiKmerSetup::germline(P.min_base_qual_asm, kMin, P.clean_nocall_base, (varTypes & 8) != 0, P.coalign_hap));
    a.setEstimateParam(P.kmer_estimate, std::min(minDepth, P.expect_dcov_MK));
}

namespace {

// Which assemblers a task runs, by assemble_mode (bit 8 cleared) and the
// region's depth: the k-mer graph one, the feature-graph one, and the
// feature-graph one as a fallback when the k-mer graph gives fewer than
// two haplotypes.  Given alleles always take the k-mer graph.
struct AssemblerChoice {
    bool kmer = false, feature = false, fallback = false;
};

// Bit value 8 is masked off before the mode is compared. For example, mode 9 gives 1: at minDepth
// 30 and resampleDepth 50 only the k-mer graph runs, and at depth 60 only the feature graph runs.
// Modes other than 0–4 choose no assembler unless given alleles are present.
AssemblerChoice chooseAssemblers(int mode, bool given, int32_t minDepth, int32_t resampleDepth)
{
    AssemblerChoice c;
    const int d = mode & ~8;
    if (given)
        c.kmer = true;
    else if (d == 0)
        c.kmer = true;
    else if (d == 1)
        (minDepth < resampleDepth ? c.kmer : c.feature) = true;
    else if (d == 2)
        c.feature = true;
    else if (d == 3)
        c.kmer = c.feature = true;
    else if (d == 4) {
        (minDepth < resampleDepth ? c.kmer : c.feature) = true;
        c.fallback = true;
    }
    return c;
}

// The haplotypes of the given alleles: the extended region's bases with
// one allele put in, all in one shared buffer; their events go to the
// trimmer (an allele-less site an event on the reference).
struct GivenHaplotypes {
    GivenHaplotypes() = default;
    GivenHaplotypes(const GivenHaplotypes&) = delete;
    GivenHaplotypes& operator=(const GivenHaplotypes&) = delete;
    ~GivenHaplotypes()
    {
        for (Haplotype* h : haps) delete h;
    }

    std::vector<Event> events;
    std::vector<Haplotype*> haps;
    std::string bases;
};

// Each allele's bases are the reference prefix up to its position, then the alt, then the
// reference after the ref allele. Alleles whose ref runs past the extended end are skipped. For
// example, with an extended region of 100–300 and an insertion at 150 with ref length 1 and alt
// length 4, o=50 and the cigar is 51M 3I 149M; a deletion with ref 4 and alt 1 gives 51M 3D 146M.
// Both cigars cover 200 reference bases.
void makeGivenHaplotypes(const Zuvurerove::AssemblyTask& t, const Haplotype& refHap, GivenHaplotypes& out)
{
    const Locus es = t.extendedRegion.start, ee = t.extendedRegion.end;
    const std::vector<char>& refBases = t.refBases;
    std::vector<std::pair<size_t, Cigar>> made;
    for (const auto& kv : t.givenAlleles) {
        const Locus p = kv.first;
        for (const Zuvurerove::VarMapEntry& v : kv.second) {
            if ((uint64_t)p + (uint64_t)v.ref.length > ee) continue;
            const Locus o = p - es;
            Event ev;
            ev.loc.start = (int32_t)p;
            ev.loc.stop = (int32_t)(p + (Locus)v.ref.length);
            ev.loc.contigName = t.extendedRegion.contig;
            ev.hapPos = 0;
            ev.hapLen = v.alt.length;
            // An entry with no alt bases adds no haplotype. Its null hap reads as index 0 below
            // and becomes the reference haplotype.
            if (v.alt.length <= 0) {
                ev.type = Event::DELETION;
                ev.hap = nullptr;
                out.events.push_back(ev);
                continue;
            }
            const size_t at = out.bases.size();
            out.bases.append(refBases.data(), o);
            out.bases.append(v.alt.bases, (size_t)v.alt.length);
            const size_t tail = o + (size_t)v.ref.length;
            if (tail < refBases.size()) out.bases.append(refBases.data() + tail, refBases.size() - tail);
            Cigar c;
            const int32_t rl = v.ref.length, al = v.alt.length;
            if (al > rl) {
                c.appendCigarOp((int)(o + (Locus)rl), CigarOperator::M);
                c.appendCigarOp(al - rl, CigarOperator::I);
                c.appendCigarOp((int)(ee - p - (Locus)rl), CigarOperator::M);
                ev.type = Event::INSERTION;
            } else if (al < rl) {
                c.appendCigarOp((int)(o + (Locus)al), CigarOperator::M);
                c.appendCigarOp(rl - al, CigarOperator::D);
                c.appendCigarOp((int)(ee - p - (Locus)rl), CigarOperator::M);
                ev.type = Event::DELETION;
            } else {
                c.appendCigarOp((int)(ee - es), CigarOperator::M);
                ev.type = Event::MISMATCH;
            }
            // Until the buffer stops growing, an event's hap field holds a 1-based index into
            // made, since appending may move the buffer's storage.
            made.emplace_back(at, c);
            out.events.push_back(ev);
            out.events.back().hap = reinterpret_cast<const Haplotype*>(made.size()); // fixed below
        }
    }
    // One shared buffer: the haplotypes point into it once it is final.
    for (size_t i = 0; i < made.size(); ++i) {
        const size_t at = made[i].first;
        // Each haplotype runs from its own offset to the next one's, or to the buffer end for the
        // last.
        const size_t end = i + 1 < made.size() ? made[i + 1].first : out.bases.size();
        out.haps.push_back(new Haplotype(out.bases.data() + at, end - at, refHap.loc, false, 0, made[i].second));
    }
    for (Event& ev : out.events) {
        const size_t k = reinterpret_cast<size_t>(ev.hap);
        ev.hap = k == 0 ? &refHap : out.haps[k - 1];
    }
}

// The read sequences whose span no haplotype of result holds.
size_t countUnmatchedReads(const GRAPH::ReadSequenceList& seqs, const AssemblyResultSet& result)
{
    size_t unmatched = 0;
    for (const auto& entry : seqs.sequences) {
        const GRAPH::ReadSequence& s = entry.sequence;
        const std::string span(s.bases + s.start, (size_t)std::max(s.stop - s.start, 0));
        bool found = false;
        for (const Haplotype* h : result.haplotypes)
            if (std::string(h->bases, h->len).find(span) != std::string::npos) {
                found = true;
                break;
            }
        if (!found) ++unmatched;
    }
    return unmatched;
}

// The k-mer graph assembly of a task (the multi-k-mer assembler with
// multiKmer, else the read-threading one) into result, with its metrics
// and diagnostics.
void assembleKmerGraph(Zuvurerove::AssemblyTask& t, const Haplotype& refHap, const GivenHaplotypes& given,
                       bool multiKmer, int lev, FILE* dbg, AssemblyResultSet& result)
{
    const Zuvurerove::Param& P = *t.param;
    const Logger& tagged = Zuvurerove::loggerFor(P.focus);
    static Timer* timer = Timer::get("assemble_region");
    Timer::Stage stage(timer);
    int kMin = INT32_MAX;
    for (int32_t k : P.kmer_sizes) kMin = std::min(kMin, k);
    std::vector<const Haplotype*> active(given.haps.begin(), given.haps.end());
    HCLocalAssembler hcAssembler;
    MultiKmerAssembler mkAssembler;
    AssemblerBase& assembler = multiKmer ? (AssemblerBase&)mkAssembler : (AssemblerBase&)hcAssembler;
    std::unique_ptr<GRAPH::ReadSequenceList> seqs;
    if (multiKmer) {
        Zuvurerove::setUpMultiKmer(mkAssembler, P, t.minDepth, t.varTypes);
        // A deep region is thinned to about expect_dcov_MK reads per base.
        std::vector<ReadClip> kept;
        downsampleReadClips(t.clips, kept, (int)t.refBases.size(), P.expect_dcov_MK);
        seqs.reset(mkAssembler.addReads(kept, refHap, active, dbg, kMin, t.activity));
    } else {
        assembler.graphDebug = false;
        assembler.debugLevel = 0;
        assembler.minBaseQual = P.min_base_qual_asm;
        assembler.pruneFactor = 2;
        assembler.maxPruneFactor = 15;
        hcAssembler.kmerSizes = &P.kmer_sizes;
        seqs.reset(hcAssembler.addReads(t.clips, refHap, active, dbg, kMin));
    }
    // The configured prune factor and debug level are set after either branch, so they apply to
    // both assemblers.
    assembler.pruneFactor = P.prune_factor;
    assembler.debugLevel = lev;
    assembler.runLocalAssembly(*seqs, refHap, result);
    if (P.focus && lev != 0) {
        uint32_t longest = 0;
        for (const Haplotype* h : result.haplotypes)
            for (uint32_t e : h->cigar)
                if (Cigar::getOp(e) == CigarOperator::I || Cigar::getOp(e) == CigarOperator::D)
                    longest = std::max(longest, Cigar::getLength(e));
        // A warning is printed in focus debug mode for any insertion or deletion longer than 100
        // in an assembled cigar.
        if (longest > 100)
            fprintf(stderr, "WARN : detect long indel len = %u at %s\n", longest, refHap.loc.toString().c_str());
    }
    if (P.output_assemble_metric || dbg != nullptr) {
        const size_t n = result.haplotypes.size(), N = seqs->sequences.size();
        const size_t unmatched = countUnmatchedReads(*seqs, result);
        if (P.output_assemble_metric) {
            // Every task writes to the same metrics, which is why the shared mutex is held. The
            // haplotype count histogram caps at bucket 128. The unmatched ratio is an integer
            // percent: 3 unmatched of 40 reads goes to bucket 7.
            std::lock_guard<std::mutex> lock(Zuvurerove::metricsMutex);
            ++t.metrics->hist_org_hcnt[std::min<size_t>(n, 128)];
            if (N > 0) ++t.metrics->hist_unmatched_read_ratio[(100 * unmatched) / N];
        }
        if (dbg != nullptr) {
            tagged.log(Logger::Info, "after local assembler, got %d haplotypes on %s:%d-%d", (int)n,
                       t.extendedRegion.contig, (int)t.extendedRegion.start, (int)t.extendedRegion.end);
            fprintf(dbg, "Total %d unmatched reads\n", (int)unmatched);
        }
    }
    // This count is taken before trimming, from the raw assembly.
    t.assembled = (int32_t)result.haplotypes.size();
}

void dumpAssembledHaplotypes(FILE* dbg, const AssemblyResultSet& result, const Haplotype& refHap)
{
    fprintf(dbg, "haplotype after assembleReads:%zu\n", result.haplotypes.size());
    std::vector<Haplotype*> sorted(result.haplotypes);
    // The sort is stable, so haplotypes that compare equal keep their assembly order. Events are
    // printed against result.ref when it is set, else against refHap.
    std::stable_sort(sorted.begin(), sorted.end(), haplotypeBefore);
    for (size_t i = 0; i < sorted.size(); ++i) {
        fprintf(dbg, "%d : ", (int)i);
        sorted[i]->printEvents(dbg, result.ref != nullptr ? *result.ref : refHap, true);
        fputc('\n', dbg);
    }
}

// The task's haplotypes trimmed to the region's variation, with the
// trimmed region and extended region.
void trimAssembly(Zuvurerove::AssemblyTask& t, const AssemblyResultSet& result, const GivenHaplotypes& given,
                  bool multiKmer, FILE* dbg)
{
    static Timer* timer = Timer::get("trim_region");
    Timer::Stage stage(timer);
    const Interval& region = t.region;
    Trimmer trimmer;
    // The maximum extension is 25 without given alleles and 300 with them. GVCF output trims to
    // the variation span. The multi-k-mer assembler protects indels.
    trimmer.indelPadding = 150;
    trimmer.snpPadding = 20;
    trimmer.repeatExtra = 75;
    trimmer.maxExtension = t.givenAlleles.empty() ? 25 : 300;
    trimmer.useVariationSpan = t.gvcf != 0;
    trimmer.protectIndels = multiKmer;
    trimmer.deletionSlack = false;
    GenomeLoc active;
    active.start = (int32_t)region.start;
    active.stop = (int32_t)region.end;
    active.contigName = region.contig;
    GenomeLoc call = active, extended = active;
    extended.start = (int32_t)t.extendedRegion.start;
    extended.stop = (int32_t)t.extendedRegion.end;
    // Without a reference haplotype (an assemble_mode that runs no
    // assembler) there is nothing to trim and nothing to genotype.
    if (result.ref != nullptr)
        trimmer.trim(active, t.param->region_extension, result.ref, result.haplotypes, given.events, call, extended,
                     t.haplotypes, dbg);
    // When no trim ran, call and extended keep the region and extended region. Negative ends are
    // floored at 0.
    t.trimmedRegion = Interval{region.contig, (Locus)std::max(call.start, 0), (Locus)std::max(call.stop, 0)};
    t.trimmedExtendedRegion =
        Interval{region.contig, (Locus)std::max(extended.start, 0), (Locus)std::max(extended.stop, 0)};
}

} // namespace

void Zuvurerove::AssemblyTask::run()
{
    // State 1 is set first, so even an empty region that returns at once is marked as run.
    state = 1;
    if (region.start >= region.end) return;
    const Param& P = *param;
    const Logger& tagged = loggerFor(P.focus);
    const int lev = regionDebugLevel(extendedRegion.contig, extendedRegion.start, extendedRegion.end);
    std::unique_lock<std::mutex> debugLock;
    // The debug mutex is held for the whole run, so the stderr output of concurrent tasks does not
    // interleave. Level bit 2 dumps the clips and bit 4 routes the debug output to stderr.
    if (lev > 0) {
        debugLock = std::unique_lock<std::mutex>(debugMutex);
        fprintf(stderr, "@%s:%u-%u ", region.contig, region.start + 1, region.end);
        fprintf(stderr, "%s:%u-%u\n", extendedRegion.contig, extendedRegion.start + 1, extendedRegion.end);
        if (lev & 2) dumpReadClips(clips, stderr);
    }
    FILE* dbg = (lev & 4) != 0 ? stderr : nullptr;
    GenomeLoc loc;
    loc.start = (int32_t)extendedRegion.start;
    loc.stop = (int32_t)extendedRegion.end;
    loc.contigName = extendedRegion.contig;
    Cigar refCigar;
    // The reference haplotype is one M operation over the extended length, or 0 when the region is
    // empty.
    refCigar.appendCigarOp(
        (int)(extendedRegion.end > extendedRegion.start ? extendedRegion.end - extendedRegion.start : 0),
        CigarOperator::M);
    Haplotype refHap(refBases.data(), refBases.size(), loc, true, 0, refCigar);
    AssemblyResultSet result;
    if (dbg != nullptr) {
        fprintf(dbg, "extened active region %s:%u-%u\n", extendedRegion.contig, extendedRegion.start + 1,
                extendedRegion.end);
        fprintf(dbg, "refHaplotype : ");
        refHap.printEvents(dbg, refHap, true);
        fputc('\n', dbg);
    }
    const AssemblerChoice choice = chooseAssemblers(P.assemble_mode, !givenAlleles.empty(), minDepth, P.resample_depth);
    if (lev & 4)
        tagged.log(Logger::Info, "%s:%d-%d, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", extendedRegion.contig,
                   (int)extendedRegion.start, (int)extendedRegion.end, clips.size(), choice.feature ? 't' : 'f',
                   choice.kmer ? 't' : 'f');
    // assemble_mode bit 8: the multi-k-mer assembler in place of the
    // read-threading one.
    const bool multiKmer = (P.assemble_mode & 8) != 0;
    GivenHaplotypes given;
    // Given haplotypes are built only for the k-mer graph. Otherwise given stays empty, and
    // trimming gets no given events.
    if (choice.kmer) {
        makeGivenHaplotypes(*this, refHap, given);
        assembleKmerGraph(*this, refHap, given, multiKmer, lev, dbg, result);
    }
    // In fallback mode the feature graph runs only when the k-mer graph left fewer than two
    // haplotypes in result.
    if (choice.feature || (choice.fallback && result.haplotypes.size() < 2)) {
        static Timer* timer = Timer::get("fg_assemble");
        Timer::Stage stage(timer);
        FeatureGraphAssembler fga(&P.fg, lev);
        fga.assemble(refHap, clips, &result);
        if (lev & 4)
            tagged.log(Logger::Info, "after fg assembler, got %d haplotypes on %s:%d-%d", (int)result.haplotypes.size(),
                       extendedRegion.contig, (int)extendedRegion.start, (int)extendedRegion.end);
    }
    if (dbg != nullptr) dumpAssembledHaplotypes(dbg, result, refHap);
    trimAssembly(*this, result, given, multiKmer, dbg);
    if (lev > 0 && !haplotypes.empty())
        fprintf(stderr, "#%s:%u-%u R%zu H%zu\n", trimmedRegion.contig, trimmedRegion.start + 1, trimmedRegion.end,
                clips.size(), haplotypes.size());
}
