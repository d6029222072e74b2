// The DAver engine: per-step pileup gathering in three stages, and the
// per-piece temporary outputs.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/daver/daver.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

namespace {

// Width of reference fetched on each side of a step; the start side is clipped at 0. The buffer
// built from it is passed to the noisy-read test in buildPileups.
constexpr Locus kRefMargin = 350;

// The span of a read that a step uses: the step, cut to the read and, for a
// short fragment, to the bases both mates read (no adaptor bases).
inline void usedSpan(const Read& r, Locus from, Locus to, Locus& b, Locus& e) { readWindow(r, from, to, b, e); }

// True when any CIGAR operation of the read is an insertion or a deletion. Soft clips, skips and
// matches do not count.
bool hasIndel(const Read& r)
{
    for (int i = 0; i < r.n_cigar; ++i) {
        const int op = r.cigarOp(i);
        if (op == BAM_CINS || op == BAM_CDEL) return true;
    }
    return false;
}

} // namespace

// Sums, over pileup elements whose flags contain every bit of mask, the log-likelihood of the base
// under allele a at fraction x minus its likelihood under the reference-only model. A positive
// total favours the allele.
double pileupTumorLod(const std::vector<PileupElement>& pileup, uint32_t mask, int r, int a, double x)
{
    const PileupTables& t = PileupTables::get();
    double lod = 0;
    for (const PileupElement& e : pileup) {
        if ((e.flags & mask) != mask || e.quality == 0) continue; // quality 0 tells nothing
        lod += readLogLikelihood(r, a, e.base, e.quality, x) - t.refModelLogLik[r][a][e.base][e.quality];
    }
    return lod;
}

// Each engine builds its own VCFCache objects by copy-constructing the shared ones, so advancing
// them per step does not touch other engines. tempPaths and pieces are indexed by output slot,
// hence sized SLOT_COUNT.
DAver::Engine::Engine(const AlgoContext& c, DAver* a) : Algo::Engine(c, a), daver(a)
{
    if (a->dbsnpCache != nullptr) dbsnpCache = std::make_unique<VCFCache>(*a->dbsnpCache);
    for (const std::unique_ptr<VCFCache>& v : a->cosmicCaches) cosmicCaches.push_back(std::make_unique<VCFCache>(*v));
    for (const std::unique_ptr<VCFCache>& v : a->ponCaches) ponCaches.push_back(std::make_unique<VCFCache>(*v));
    if (a->writer != nullptr) vcfWriter.reset(a->writer->clone());
    tempPaths.assign(DAver::SLOT_COUNT, std::string());
    pieces.resize(DAver::SLOT_COUNT);
}

DAver::Engine::~Engine() = default;

// A read with no read group counts as normal.
bool DAver::Engine::isTumor(const Read& r) const
{
    return r.readGroup != nullptr && r.readGroup->sampleIdx == daver->tumorSampleIndex;
}

// prefix is a running count of surviving loci, with entry i covering loci before stepBegin+i, so a
// nonzero difference means the span [b,e) holds at least one. Example: prefix {0,0,1,1} with
// stepBegin 100 gives prefix[2]-prefix[0]=1 for [100,102). An empty or reversed span returns false
// before indexing. b and e must lie in [stepBegin, stepEnd].
bool DAver::Engine::spanHasAlive(const std::vector<int32_t>& prefix, Locus b, Locus e) const
{
    return b < e && prefix[e - stepBegin] != prefix[b - stepBegin];
}

// ---------------------------------------------------------------------------
// Piece

ReadWindow DAver::Engine::prepare()
{
    ReadWindow window = Algo::Engine::prepare();
    // The window is clamped to the contig length unless that length is the open-ended kToEnd
    // marker.
    if (ctx->contig != nullptr && ctx->contig->length != Interval::kToEnd && window.end > ctx->contig->length)
        window.end = ctx->contig->length;
    const char* contig = ctx->piece.contig;
    // The annotation caches are pointed at the new contig before any step calls advance or fetch
    // on them.
    if (dbsnpCache != nullptr) dbsnpCache->setContig(contig);
    for (const std::unique_ptr<VCFCache>& v : cosmicCaches) v->setContig(contig);
    for (const std::unique_ptr<VCFCache>& v : ponCaches) v->setContig(contig);
    for (int slot = 0; slot < DAver::SLOT_COUNT; ++slot) {
        const std::string& path = daver->outputPaths[(size_t)slot];
        // A slot with no output path gets an empty temp path, which result() passes on as-is.
        if (path.empty()) {
            tempPaths[(size_t)slot].clear();
            continue;
        }
        if (slot == DAver::SLOT_VCF) {
            tempPaths[(size_t)slot] = piecePath(path);
            vcfWriter->open(tempPaths[(size_t)slot]);
            // Index building is made asynchronous only when a pool with at least two threads
            // exists.
            if (ctx->pool != nullptr && ctx->pool->size() >= 2) vcfWriter->enableAsyncIndex(ctx->pool);
            vcfWriter->startContig(contig);
        } else {
            pieces[(size_t)slot] = openPiece(path);
            tempPaths[(size_t)slot] = pieces[(size_t)slot].path();
        }
    }
    // Coverage tracking restarts per piece: coverageFirst stays true until writeCoverage emits a
    // line, and then records the first position.
    coverageFirst = true;
    coverageStartContig = coverageContig = contig != nullptr ? contig : "";
    coverageStartPos = coverageNextPos = 0;
    return window;
}

std::unique_ptr<Algo::Result> DAver::Engine::result()
{
    // The result carries the temp paths and the first and next coverage positions, so each piece's
    // wiggle output can be joined to its neighbour. coverageEmpty is true when no coverage line
    // was written.
    auto r = std::make_unique<DAver::Result>();
    r->tempPaths = tempPaths;
    r->coverageStartContig = coverageStartContig;
    r->coverageStartPos = coverageStartPos;
    r->coverageContig = coverageContig;
    r->coverageNextPos = coverageNextPos;
    r->coverageEmpty = coverageFirst;
    if (vcfWriter != nullptr && vcfWriter->isOpen()) {
        // finishContig runs before close, while the writer is still open.
        vcfWriter->finishContig(r.get());
        vcfWriter->close();
    }
    for (PieceFile& p : pieces)
        if (p) p.finish();
    return r;
}

// ---------------------------------------------------------------------------
// Step

void DAver::Engine::printDebugRead(FILE* out, const char* contig, const Read& read)
{
    // Writes a SAM-like line: only the low 8 flag bits are kept, positions become 1-based, and the
    // mate's contig is printed as the read's own contig.
    fprintf(out, "%s\t%d\t%s\t%d\t", read.name, read.flag & 0xff, contig, read.pos + 1);
    fprintf(out, "%d\t%s\t", read.mapq, read.getCigarString().c_str());
    fprintf(out, "%s\t%d\t%d\t", contig, read.mpos + 1, read.isize);
    fwrite(read.bases(), 1, (size_t)read.len, out);
    fputc('\t', out);
    const char* q = read.quals();
    // Qualities are shifted by 33 into printable Phred characters.
    for (int32_t i = 0; i < read.len; ++i) fputc(q[i] + 33, out);
    fputc('\n', out);
}

void DAver::Engine::printDebugReads(FILE* out, const char* what, const char* contig, Locus begin, Locus end,
                                    const std::list<Read*>& reads)
{
    // Prints a header with the label, interval and read count, then each read prefixed by its
    // index in the list.
    fprintf(out, "%s reads in %s:%d-%d %lu\n", what, contig, (int)begin, (int)end, (unsigned long)reads.size());
    int i = 0;
    for (const Read* r : reads) {
        fprintf(out, "%d\t", i++);
        printDebugRead(out, contig, *r);
    }
}

Locus DAver::Engine::exec(Locus begin, Locus end)
{
    static Timer* execTimer = Timer::get("Engine_exec");
    Timer::Stage execStage(execTimer);
    // Step and fetch bounds are stored on the engine because the stage methods index per-locus
    // arrays relative to stepBegin.
    stepBegin = fetchBegin = begin;
    stepEnd = fetchEnd = end;
    if (begin >= end) return end;
    const char* contig = ctx->piece.contig;
    const DAver& A = *daver;
    const PileupTables& T = PileupTables::get();

    std::list<Read*> reads;
    {
        static Timer* timer = Timer::get("fetch");
        Timer::Stage stage(timer);
        ctx->readCache->fetch(fetchBegin, fetchEnd, (int)A.read_flag_mask, reads);
    }
    // Without reads the step produces nothing, not even coverage lines, unless every locus must be
    // reported.
    if (reads.empty() && !A.out_all_locus) return end;
    {
        static Timer* timer = Timer::get("fetch_ref");
        Timer::Stage stage(timer);
        // The buffer spans [refStart, end+kRefMargin) and is pre-filled with 'N'. Example: begin
        // 200, end 1200 gives refStart 0 and 1550 bases.
        refStart = begin < kRefMargin ? 0 : begin - kRefMargin;
        refBases.assign((size_t)(end - refStart + kRefMargin), 'N');
        ctx->reference->fetch(contig, refStart, end + kRefMargin, refBases.data());
    }
    {
        static Timer* timer = Timer::get("fetch_db");
        Timer::Stage stage(timer);
        dbsnpEvents.clear();
        cosmicEvents.clear();
        ponEvents.clear();
        if (dbsnpCache != nullptr) {
            // Each cache is advanced to the step before fetching, so the steps of a piece must be
            // run in increasing order.
            dbsnpCache->advance(begin, end);
            dbsnpCache->fetch(begin, end, dbsnpEvents);
        }
        for (const std::unique_ptr<VCFCache>& v : cosmicCaches) {
            v->advance(begin, end);
            v->fetch(begin, end, cosmicEvents);
        }
        for (const std::unique_ptr<VCFCache>& v : ponCaches) {
            v->advance(begin, end);
            v->fetch(begin, end, ponEvents);
        }
    }
    // Per-locus arrays hold one entry per step position. The two prefix arrays hold n+1 entries so
    // that entry n is the total count.
    const size_t n = end - begin;
    loci.assign(n, LocusRecord{});
    locusState.assign(n, 0);
    // Reserved to hold the running count of loci still alive after stage 1.
    aliveAfterStage1.assign(n + 1, 0);
    // Reserved to hold the running count of loci still alive after stage 2; it is also each
    // survivor's slot in the pileup vectors.
    pileupIndex.assign(n + 1, 0);
    stage1Candidates.clear();
    stage2Candidates.clear();
    const bool debug = !A.debugIntervals.empty();
    int32_t stepDebugLevel = 0;
    for (size_t k = 0; k < n; ++k) {
        LocusRecord& L = loci[k];
        L.position = begin + (Locus)k;
        if (debug) {
            L.debugLevel = A.debugLevelAt(contig, L.position);
            if (L.debugLevel > 0)
                fprintf(stderr, "debugLevel=%d at %s:%lu\n", L.debugLevel, contig, (unsigned long)L.position);
            // The step's debug level is the OR of all locus levels, so bit 4 at any locus enables
            // the read dumps below.
            stepDebugLevel |= L.debugLevel;
        }
        L.ref_allele = refAt(L.position);
        // A reference base outside A/C/G/T sets bit 1 of the locus state, which removes the locus
        // from every later stage, coverage output included.
        if (T.baseIndex[(uint8_t)L.ref_allele] > 3) locusState[k] |= 1;
    }
    {
        static Timer* timer = Timer::get("fetch_vcf");
        Timer::Stage stage(timer);
        // Site flags record membership: 0x01 dbSNP, 0x02 COSMIC, 0x04 panel of normals. Events
        // whose position falls outside the step are ignored. When several events share a locus,
        // the last one sets the dbSNP id or panel event.
        auto mark = [&](const std::vector<VCFCache::Event*>& events, uint8_t flag, const char* what) {
            for (const VCFCache::Event* ev : events) {
                if (ev->pos < (int32_t)begin || ev->pos >= (int32_t)end) continue;
                LocusRecord& L = loci[(size_t)ev->pos - begin];
                L.siteFlags |= flag;
                if (flag == 0x01) L.dbsnpId = ev->id();
                if (flag == 0x04) L.ponEvent = ev;
                if (L.debugLevel & 1) fprintf(stderr, "%s event %s:%d-%d\n", what, contig, ev->pos, ev->end);
            }
        };
        mark(dbsnpEvents, 0x01, "dbsnp");
        mark(cosmicEvents, 0x02, "cosmic");
        mark(ponEvents, 0x04, "pon");
    }
    // single starts as a copy of all reads. Stage 1 and stage 2 read pairs two entries at a time
    // as mates, while buildPileups later uses the full reads list.
    std::list<Read*> single(reads), pairs;
    {
        static Timer* timer = Timer::get("find_overlaps");
        Timer::Stage stage(timer);
        extractOverlappingPairs(single, pairs);
    }
    if (stepDebugLevel & 4) {
        printDebugReads(stderr, "single", contig, begin, end, single);
        printDebugReads(stderr, "overlaps", contig, begin, end, pairs);
    }
    {
        static Timer* timer = Timer::get("stage1");
        Timer::Stage stage(timer);
        stage1Single(single);
        stage1Pairs(pairs);
        coverageAndPretest();
    }
    // Stage 2 runs only if at least one locus survived stage 1, since the prefix total is then
    // nonzero.
    if (aliveAfterStage1[0] != aliveAfterStage1[n]) {
        static Timer* timer = Timer::get("stage2");
        Timer::Stage stage(timer);
        stage2Single(single);
        stage2Pairs(pairs);
        stage2Select();
    }
    // Stage 3 runs only if some locus survived stage 2. pileupIndex[n] is the number of survivors
    // and so the number of pileup slots needed.
    if (pileupIndex[0] != pileupIndex[n]) {
        static Timer* timer = Timer::get("stage3");
        Timer::Stage stage(timer);
        const size_t m = (size_t)pileupIndex[n];
        // Pileup vectors are kept across steps and only grown. Each used slot is cleared and given
        // room for 1000 elements.
        if (tumorPileups.size() < m) tumorPileups.resize(m);
        if (normalPileups.size() < m) normalPileups.resize(m);
        for (size_t s = 0; s < m; ++s) {
            tumorPileups[s].clear();
            tumorPileups[s].reserve(1000);
            normalPileups[s].clear();
            normalPileups[s].reserve(1000);
        }
        buildPileups(reads);
        evaluateCandidates();
        for (size_t s = 0; s < m; ++s) {
            for (std::vector<PileupElement>* p : {&tumorPileups[s], &normalPileups[s]}) {
                // Slots that grew beyond 1000 elements have their memory released, so one deep
                // locus does not keep a large buffer for the rest of the run; the others keep
                // their capacity.
                if (p->capacity() > 1000)
                    std::vector<PileupElement>().swap(*p);
                else
                    p->clear();
            }
        }
    }
    return end;
}

// ---------------------------------------------------------------------------
// Stage 1: base counts, coverage and the allele-fraction pretest

void DAver::Engine::countStage1(const Read& r, bool tumor, int32_t off, Locus p)
{
    const PileupTables& T = PileupTables::get();
    // Any read position reaching here marks the locus as touched (0x10), even when the base is
    // unusable, which later decides whether a coverage line is written.
    LocusRecord& L = loci[p - stepBegin];
    L.siteFlags |= 0x10;
    const int b = T.baseIndex[(uint8_t)r.bases()[off]];
    // Non-ACGT bases and reads with mapping quality 0 add nothing to the counts.
    if (b > 3 || r.mapq == 0) return;
    const uint8_t q = (uint8_t)r.quals()[off];
    if (tumor) {
        // Tumor reads add per-base counts, and normal reads only add depth. Both add to the count
        // of bases passing the Q20 table, which feeds the Q20 coverage track.
        L.tumorBaseCounts[b] += (uint64_t)daver->passesMinBaseQual[q];
        L.t_q20_count += (uint64_t)T.isQ20Qual[q];
    } else {
        L.normalDepth += (uint64_t)daver->passesMinBaseQual[q];
        L.n_q20_count += (uint64_t)T.isQ20Qual[q];
    }
}

void DAver::Engine::stage1Single(const std::list<Read*>& reads)
{
    for (const Read* r : reads) {
        const bool tumor = isTumor(*r);
        Locus b, e;
        usedSpan(*r, stepBegin, stepEnd, b, e);
        // Reads with no overlap with the step after windowing are skipped.
        if (b >= e) continue;
        Read::SegmentIter it;
        r->initSegmentIter(it, b, e, SegMatch | SegDeletion);
        while (r->nextSegment(it)) {
            if (it.type == SegDeletion) {
                // Deleted positions mark the locus as touched but add no base counts.
                for (int32_t p = it.sloc; p < it.eloc; ++p) loci[(Locus)p - stepBegin].siteFlags |= 0x10;
            } else {
                for (int32_t p = it.sloc; p < it.eloc; ++p) countStage1(*r, tumor, it.soff + (p - it.sloc), (Locus)p);
            }
        }
    }
}

// Walks two overlapping mates over the union of their used spans and hands each locus to take at
// most once. Offsets of -1 mean the mate has no base there, and deletions are tracked separately.
template <class F>
void DAver::Engine::walkPair(const Read& r1, const Read& r2, bool keepDiscordant, bool markCovered, F take)
{
    const PileupTables& T = PileupTables::get();
    const Read* rd[2] = {&r1, &r2};
    Locus b[2], e[2];
    usedSpan(r1, stepBegin, stepEnd, b[0], e[0]);
    usedSpan(r2, stepBegin, stepEnd, b[1], e[1]);
    const Locus lo = std::min(b[0], b[1]), hi = std::max(e[0], e[1]);
    if (lo >= hi) return;
    for (int m = 0; m < 2; ++m) {
        pairOffset[m].assign(hi - lo, -1);
        pairDeleted[m].assign(hi - lo, 0);
        // A mate that misses the step still needs its arrays sized, because the loop below reads
        // both arrays.
        if (b[m] >= e[m]) continue;
        Read::SegmentIter it;
        rd[m]->initSegmentIter(it, b[m], e[m], SegMatch | SegDeletion);
        while (rd[m]->nextSegment(it)) {
            for (int32_t p = it.sloc; p < it.eloc; ++p) {
                if (it.type == SegDeletion)
                    pairDeleted[m][(Locus)p - lo] = 1;
                else
                    pairOffset[m][(Locus)p - lo] = it.soff + (p - it.sloc);
                // Coverage marking covers both mates, including positions that end up not being
                // taken.
                if (markCovered) loci[(Locus)p - stepBegin].siteFlags |= 0x10;
            }
        }
    }
    const char* bases[2] = {r1.bases(), r2.bases()};
    const char* quals[2] = {r1.quals(), r2.quals()};
    for (Locus p = lo; p < hi; ++p) {
        const int32_t o1 = pairOffset[0][p - lo], o2 = pairOffset[1][p - lo];
        const int b1 = o1 >= 0 ? T.baseIndex[(uint8_t)bases[0][o1]] : 4;
        const int b2 = o2 >= 0 ? T.baseIndex[(uint8_t)bases[1][o2]] : 4;
        const bool has1 = b1 < 4, has2 = b2 < 4;
        const bool del1 = pairDeleted[0][p - lo] != 0, del2 = pairDeleted[1][p - lo] != 0;
        const int ref = T.baseIndex[(uint8_t)loci[p - stepBegin].ref_allele];
        int chosen = -1;
        // Agreeing mates keep the higher quality, with ties going to the first mate. Disagreeing
        // mates are dropped unless keepDiscordant is set; then the mate not showing the reference
        // base is taken, and the second mate when neither shows it.
        if (has1 && has2) {
            if (b1 == b2)
                chosen = (uint8_t)quals[0][o1] >= (uint8_t)quals[1][o2] ? 0 : 1;
            else if (keepDiscordant)
                chosen = b2 == ref ? 0 : 1;
        } else if (has1) {
            if (!del2) chosen = 0;
        } else if (has2) {
            if (!del1 || (keepDiscordant && b2 != ref)) chosen = 1;
        }
        if (chosen >= 0) take(*rd[chosen], chosen == 0 ? o1 : o2, p);
    }
}

void DAver::Engine::stage1Pairs(const std::list<Read*>& pairs)
{
    // Pairs are consumed two entries at a time, and a trailing unmatched entry is ignored.
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* r1 = *it++;
        if (it == pairs.end()) break;
        const Read* r2 = *it++;
        // The first mate's sample decides tumor or normal for both. Tumor pairs keep discordant
        // bases only when detect_pon is set, while normal pairs always keep them.
        const bool tumor = isTumor(*r1);
        const bool keep = tumor ? daver->detect_pon : true;
        walkPair(*r1, *r2, keep, true, [&](const Read& r, int32_t off, Locus p) { countStage1(r, tumor, off, p); });
    }
}

void DAver::Engine::writeCoverage(const LocusRecord& L)
{
    const DAver& A = *daver;
    const int32_t pos = (int32_t)L.position;
    // The first written locus sets the start position without printing a header line. A later gap
    // in positions, or verbose mode, prints a fixedStep header in every slot from SLOT_STDCOV
    // onward.
    if (coverageFirst) {
        coverageStartPos = pos;
        coverageFirst = false;
    } else if (pos != coverageNextPos || A.verbose_wiggle_file) {
        for (int slot = DAver::SLOT_STDCOV; slot < DAver::SLOT_COUNT; ++slot)
            if (FILE* f = piece(slot))
                fprintf(f, "fixedStep chrom=%s start=%d step=1\n", coverageContig.c_str(), pos + 1);
    }
    // The standard coverage track writes 1 when coverageAndPretest set flag 0x08 at this locus.
    if (FILE* f = piece(DAver::SLOT_STDCOV)) fputs((L.siteFlags & 0x08) ? "1\n" : "0\n", f);
    if (FILE* f = piece(DAver::SLOT_Q20COV)) fputs(L.t_q20_count >= 20 && L.n_q20_count >= 20 ? "1\n" : "0\n", f);
    if (FILE* f = piece(DAver::SLOT_POWER)) {
        // The tumor power at the tumor depth is multiplied by normal power when a normal exists.
        // The table with SNP is used at dbSNP-only sites, where 0x01 is set without 0x02. Depths
        // are capped at INT32_MAX for the lookup.
        double power = A.tumorPowerTable.power((int32_t)std::min<uint64_t>(L.tumorDepth, INT32_MAX));
        if (A.hasNormal()) {
            const int32_t nd = (int32_t)std::min<uint64_t>(L.normalDepth, INT32_MAX);
            power *= (L.siteFlags & 0x03) == 0x01 ? A.normalPowerWithSnp.power(nd) : A.normalPowerNoSnp.power(nd);
        }
        fprintf(f, "%.6f\n", power);
    }
    if (FILE* f = piece(DAver::SLOT_TUMOR_DEPTH)) fprintf(f, "%" PRIu64 "\n", L.tumorDepth);
    if (FILE* f = piece(DAver::SLOT_NORMAL_DEPTH)) fprintf(f, "%" PRIu64 "\n", L.normalDepth);
    // Remembering the next expected position lets a gap trigger a new header.
    coverageNextPos = pos + 1;
}

void DAver::Engine::coverageAndPretest()
{
    const DAver& A = *daver;
    const PileupTables& T = PileupTables::get();
    const size_t n = loci.size();
    for (size_t k = 0; k < n; ++k) {
        // Non-ACGT reference loci are skipped entirely, so they produce no coverage line, and the
        // next written locus starts a new fixedStep block.
        if (locusState[k] != 0) continue;
        LocusRecord& L = loci[k];
        L.tumorDepth = L.tumorBaseCounts[0] + L.tumorBaseCounts[1] + L.tumorBaseCounts[2] + L.tumorBaseCounts[3];
        // A site counts as germline when it is in dbSNP but not COSMIC. The normal then needs
        // depth 19 instead of 8, while the tumor needs 14.
        const bool germline = (L.siteFlags & 0x03) == 0x01;
        const bool tumorCovered = L.tumorDepth >= 14;
        const bool normalCovered = L.normalDepth >= (germline ? 19u : 8u);
        const bool covered = tumorCovered && (!A.hasNormal() || normalCovered);
        if (covered) L.siteFlags |= 0x08;
        if (L.debugLevel > 0)
            fprintf(stderr,
                    "tumor_final_depth=%lu normal_final_depth=%lu isTumorCovered=%c isNormalCovered=%c "
                    "isGermline=%c noNormal=%c covered=%c\n",
                    (unsigned long)L.tumorDepth, (unsigned long)L.normalDepth, tumorCovered ? 't' : 'f',
                    normalCovered ? 't' : 'f', germline ? 't' : 'f', A.hasNormal() ? 'f' : 't', covered ? 't' : 'f');
        // Only loci touched by a read get a coverage line.
        if (L.siteFlags & 0x10) writeCoverage(L);
        const int ref = T.baseIndex[(uint8_t)L.ref_allele];
        bool alive = false;
        for (int b = 0; b < 4; ++b) {
            if (b == ref) {
                // Status codes per allele: 0 alive, 1 reference, 2 failed pretest. Stage 2 adds 4.
                L.alleleStatus[b] = 1;
                continue;
            }
            const uint64_t sum = L.tumorBaseCounts[b] + L.tumorBaseCounts[ref];
            // The pretest fraction is alt/(alt+ref) over tumor counts. Example: alt 3 and ref 27
            // give 0.1. With no counts it is 0.
            L.pretestFraction[b] = sum == 0 ? 0.0 : (double)L.tumorBaseCounts[b] / (double)sum;
            // Setting out_all_locus keeps every allele alive regardless of fraction.
            if (L.pretestFraction[b] < A.min_tumor_allele_frac && !A.out_all_locus) L.alleleStatus[b] = 2;
            alive = alive || L.alleleStatus[b] == 0;
        }
        if (!alive)
            locusState[k] = 2;
        else
            stage1Candidates.push_back(L.position);
    }
    // stepEnd is appended as an end marker after the positions of the loci still alive.
    stage1Candidates.push_back(stepEnd);
    // Running count of alive loci, used by spanHasAlive to skip reads quickly in stage 2.
    for (size_t k = 0; k < n; ++k) aliveAfterStage1[k + 1] = aliveAfterStage1[k] + (locusState[k] == 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Stage 2: tumor LOD per surviving allele

void DAver::Engine::addStage2(const Read& r, int32_t off, Locus p)
{
    const PileupTables& T = PileupTables::get();
    const size_t k = p - stepBegin;
    // Only loci alive after stage 1 are scored.
    if (locusState[k] != 0) return;
    const int base = T.baseIndex[(uint8_t)r.bases()[off]];
    const int q = (uint8_t)r.quals()[off];
    // Unlike stage 1, bases below min_base_qual, quality 0 or mapping quality 0 are excluded here.
    if (base > 3 || q < daver->min_base_qual || q == 0 || r.mapq == 0) return;
    LocusRecord& L = loci[k];
    const int ref = T.baseIndex[(uint8_t)L.ref_allele];
    // Each alive allele accumulates the read's log-likelihood ratio against the reference-only
    // model, using the stage-1 pretest fraction as the allele fraction.
    for (int b = 0; b < 4; ++b)
        if (L.alleleStatus[b] == 0)
            L.initTumorLod[b] +=
                readLogLikelihood(ref, b, base, q, L.pretestFraction[b]) - T.refModelLogLik[ref][b][base][q];
}

void DAver::Engine::stage2Single(const std::list<Read*>& reads)
{
    for (const Read* r : reads) {
        // Only tumor reads contribute to the initial tumor LOD.
        if (!isTumor(*r)) continue;
        Locus b, e;
        usedSpan(*r, stepBegin, stepEnd, b, e);
        if (!spanHasAlive(aliveAfterStage1, b, e)) continue;
        Read::SegmentIter it;
        r->initSegmentIter(it, b, e, SegMatch);
        while (r->nextSegment(it)) {
            if (it.type != SegMatch) continue;
            for (int32_t p = it.sloc; p < it.eloc; ++p) addStage2(*r, it.soff + (p - it.sloc), (Locus)p);
        }
    }
}

void DAver::Engine::stage2Pairs(const std::list<Read*>& pairs)
{
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* r1 = *it++;
        if (it == pairs.end()) break;
        const Read* r2 = *it++;
        if (!isTumor(*r1)) continue;
        // The pair's span is taken from the read coordinates clipped to the step. max(lo,hi) keeps
        // the span non-reversed so spanHasAlive can simply return false.
        const Locus lo = std::max<Locus>(stepBegin, (Locus)std::min(r1->pos, r2->pos));
        const Locus hi = std::min<Locus>(stepEnd, std::max(r1->end, r2->end));
        if (!spanHasAlive(aliveAfterStage1, lo, std::max(lo, hi))) continue;
        // Coverage was already marked in stage 1, so markCovered is false here.
        walkPair(*r1, *r2, daver->detect_pon, false,
                 [&](const Read& r, int32_t off, Locus p) { addStage2(r, off, p); });
    }
}

void DAver::Engine::stage2Select()
{
    const DAver& A = *daver;
    const size_t n = loci.size();
    for (size_t k = 0; k < n; ++k) {
        if (locusState[k] != 0) continue;
        LocusRecord& L = loci[k];
        bool alive = false;
        for (int b = 0; b < 4; ++b) {
            if (L.alleleStatus[b] != 0) continue;
            // Alleles whose initial tumor LOD is below min_init_tumor_lod get status 4 unless
            // out_all_locus is set.
            if (L.initTumorLod[b] < A.min_init_tumor_lod && !A.out_all_locus)
                L.alleleStatus[b] = 4;
            else
                alive = true;
        }
        if (!alive)
            locusState[k] = 4;
        else
            stage2Candidates.push_back(L.position);
    }
    stage2Candidates.push_back(stepEnd);
    // Survivors get consecutive pileup slots. Example: states {0,4,0} give pileupIndex {0,1,1,2},
    // so loci 0 and 2 use slots 0 and 1.
    for (size_t k = 0; k < n; ++k) pileupIndex[k + 1] = pileupIndex[k] + (locusState[k] == 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Stage 3: pileups of the loci that are left

void DAver::Engine::buildPileups(const std::list<Read*>& reads)
{
    const DAver& A = *daver;
    const PileupTables& T = PileupTables::get();
    for (const Read* r : reads) {
        Locus b, e;
        usedSpan(*r, stepBegin, stepEnd, b, e);
        // Reads with no surviving locus in their used span are skipped before the noisy-read test
        // and indel marking.
        if (!spanHasAlive(pileupIndex, b, e)) continue;
        const bool tumor = isTumor(*r);
        const bool noisy = A.isNoisyRead(*r, refBases.data(), refStart, (uint32_t)refBases.size());
        // Indel proximity is computed only for tumor reads that contain an insertion or deletion.
        const bool marks = tumor && hasIndel(*r);
        if (marks) {
            indelMarks.assign((size_t)r->len, 0);
            int64_t o = 0;
            for (int i = 0; i < r->n_cigar; ++i) {
                const int op = r->cigarOp(i);
                if (op == BAM_CDEL || op == BAM_CINS) {
                    const uint8_t mark = op == BAM_CDEL ? 1 : 2;
                    // Each insertion or deletion marks read offsets from o-5 to o+5, clipped to
                    // the read; o is the running sum of CIGAR lengths. Example: o=10 marks 5
                    // through 15. Existing marks are not overwritten, so the first indel to reach
                    // an offset decides it.
                    const int64_t lo = std::max<int64_t>(0, o - 5), hi = std::min<int64_t>(r->len, o + 6);
                    for (int64_t x = lo; x < hi; ++x)
                        if (indelMarks[(size_t)x] == 0) indelMarks[(size_t)x] = mark;
                }
                o += r->cigarLen(i);
            }
        }
        // Flags shared by all elements of the read: sample, strand, mapped (mapq > 0) and clean
        // (not noisy).
        uint32_t common = (tumor ? PE_TUMOR : 0) | (r->isReverse() ? PE_REVERSE : PE_FORWARD) |
                          (r->mapq > 0 ? PE_MAPPED : 0) | (noisy ? 0 : PE_CLEAN);
        const char* bases = r->bases();
        const char* quals = r->quals();
        Read::SegmentIter it;
        r->initSegmentIter(it, b, e, SegMatch | SegDeletion);
        while (r->nextSegment(it)) {
            for (int32_t p = it.sloc; p < it.eloc; ++p) {
                const size_t k = (Locus)p - stepBegin;
                if (locusState[k] != 0) continue;
                std::vector<PileupElement>& pile = (tumor ? tumorPileups : normalPileups)[(size_t)pileupIndex[k]];
                if (it.type == SegDeletion) {
                    // A deleted position adds an element without PE_IS_BASE, with base 0, quality
                    // 60 and error 1e-6, so it can be counted as coverage and filtered out of base
                    // tests by mask.
                    pile.push_back(PileupElement{common, 1e-6, r, 0, 60});
                    continue;
                }
                const int32_t off = it.soff + (p - it.sloc);
                const int base = T.baseIndex[(uint8_t)bases[off]];
                // Non-ACGT bases add no element.
                if (base > 3) continue;
                const uint8_t q = (uint8_t)quals[off];
                // PE_GOOD_QUAL marks bases meeting min_base_qual, so consumers can filter by mask
                // instead of dropping low-quality elements here.
                uint32_t flags = common | PE_IS_BASE | (q >= A.min_base_qual ? PE_GOOD_QUAL : 0);
                if (marks) {
                    if (indelMarks[(size_t)off] == 1)
                        flags |= PE_NEAR_DEL;
                    else if (indelMarks[(size_t)off] == 2)
                        flags |= PE_NEAR_INS;
                }
                pile.push_back(PileupElement{flags, T.qualErrorProb[q], r, (uint8_t)base, q});
            }
        }
    }
}
