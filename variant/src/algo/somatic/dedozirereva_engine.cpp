// The DEdozirereva engine: the piece frame (prepare, exec, result), the
// per-step locus calculation that decides which positions are active (tumor
// counts, tumor log-odds at the candidates, the normal check), and the
// region driver with assembly and trimming.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <memory>

#include "algo/frame/algo_read_cache.h"
#include "algo/annotator/annotators.h"
#include "algo/assembler/haplotype.h"
#include "algo/hapcall/given_alleles.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/somatic/dedozirereva.h"
#include "algo/somatic/dedozirereva_region_work.h"
#include "algo/callbase/variant_call_output.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/logger.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"

namespace {

// The sample index of a read's read group, or -1 for a read without one; such a read matches
// tumorIndex or normalIndex only if that index is itself -1.
int sampleOf(const Read& r) { return r.readGroup != nullptr ? r.readGroup->sampleIdx : -1; }

// The error terms of the locus calculation: every base counts as quality 30.
const std::array<double, 7>& q30() { return DEdozirereva::qualityTable[30]; }

// walkRead uses this test on the segment before and after a match segment to count the bordering
// base as non-reference.
bool indelOrClip(int type) { return type == SegInsertion || type == SegDeletion || type == SegSoftClip; }

} // namespace

// The engine builds its own hap BAM writer, read view (cloned for this context), dbSNP, COSMIC and
// panel-of-normals caches from the owner's, while pairHmm stays the owner's object, held only as a
// raw pointer.
DEdozirereva::Engine::Engine(const AlgoContext& c, DEdozirereva* a)
    : VariantCallAlgo::Engine(c, a), DEdozirerevaParam(a->param), owner(a), activityProfile(50, 17.0, 1e-5),
      pairHmm(a->pairHmm.get()), tumorIndex(a->tumorIndex), normalIndex(a->normalIndex)
{
    if (a->hapBamWriter != nullptr) hapBamWriter = std::make_unique<HapBAMWriter>(*a->hapBamWriter);
    if (a->readView != nullptr) readView.reset(a->readView->clone(c));
    if (a->dbsnpCache != nullptr) dbsnpCache = std::make_unique<VCFCache>(*a->dbsnpCache);
    for (const auto& p : a->cosmicCaches) cosmicCaches.push_back(std::make_unique<VCFCache>(*p));
    for (const auto& p : a->ponCaches) ponCaches.push_back(std::make_unique<VCFCache>(*p));
    refBases.reserve(1024);
    pendingRegions.setPool(c.pool);
}

// Pending regions are abandoned before any member is destroyed, so no region analysis is still
// using the reads or the engine when they go.
DEdozirereva::Engine::~Engine() { abandonPendingRegions(); }

void DEdozirereva::Engine::fetchReads(Locus from, Locus to, std::list<Read*>& reads)
{
    // A read view, when present, takes precedence over the context's read cache; with neither, the
    // list is left as passed in.
    if (readView != nullptr)
        readView->fetch(from, to, reads);
    else if (ctx->readCache != nullptr)
        ctx->readCache->fetch(from, to, (int)read_flag_bits, reads);
}

// Only the listed regions are traced: a level without regions traces
// nothing in this caller (nor in TNfocus's).
int DEdozirereva::Engine::traceMask(const Interval& iv) const
{
    return traceMaskOf(DEdozirereva::debugRegions, iv, false);
}

ReadWindow DEdozirereva::Engine::prepare()
{
    (void)VariantCallAlgo::Engine::prepare();
    const Piece& piece = ctx->piece;
    // The window starts pad bases before the piece and is clamped at 0 so the unsigned start
    // cannot wrap: with pad 300, start 100 gives 0 and start 1000 gives 700.
    const Locus pad = resetProfile(activityProfile, piece);
    window.start = piece.start < pad ? 0 : piece.start - pad;
    window.end = pieceWindowEnd(piece, ctx->contig, pad);
    // An empty interval at the piece start is where claimRegion begins comparing regions for this
    // piece.
    lastRegion = Interval{piece.contig, piece.start, piece.start};
    // Regions left over from an earlier piece are dropped before the new piece's state is set up.
    abandonPendingRegions();
    // The traversal drops the reads before the window start it is given
    // here (not before the contig's start).
    releasedTo = std::max(window.start, ctx->contig != nullptr ? ctx->contig->start : 0);
    // The per-position depths that measureRegion reads later start again at the window start.
    depthWindow.reset(window.start, resample_read_len);
    if (dbsnpCache != nullptr) dbsnpCache->setContig(piece.contig);
    for (const auto& p : cosmicCaches) p->setContig(piece.contig);
    for (const auto& p : ponCaches) p->setContig(piece.contig);
    // Any area-info output left from the previous piece is discarded, then opened anew for this
    // piece only when an area-info path is configured.
    areaInfoOut.discard();
    if (!owner->area_info.empty()) areaInfoOut = openPiece(owner->area_info);
    bamPartPath.clear();
    // Each piece writes haplotypes to its own part file, whose path goes back to the owner in the
    // result.
    if (hapBamWriter != nullptr) {
        bamPartPath = piecePath(owner->bam_output);
        hapBamWriter->open(bamPartPath.c_str());
    }
    return window;
}

Locus DEdozirereva::Engine::exec(Locus from, Locus to)
{
    // The read view is moved to the window start before this step's reads are fetched through it.
    if (readView != nullptr) readView->advance(window.start);
    // calcStepLoci splits [from, to) into steps and passes each to calcLoci, which adds activity
    // states and depths for that step.
    calcStepLoci(ctx->piece, from, to, window.start, window.end, [this](Locus a, Locus b) { calcLoci(a, b); });
    // Regions the profile has closed by now are handed off before the release bound is computed,
    // so their reads are still held.
    processReadyRegions();
    // The reads of pending regions stay in the cache.
    return releaseReadBound(pendingRegions, window.start, releasedTo, [this](bool all) { finishPendingRegions(all); });
}

std::unique_ptr<Algo::Result> DEdozirereva::Engine::result()
{
    // Flushing the profile closes its trailing regions, so processReadyRegions below also receives
    // the last ones of the piece.
    finishProfile(activityProfile, ctx->piece);
    processReadyRegions();
    // Waits for every pending region so all records and haplotypes are written before the writer
    // is closed and the piece's VCF part ends.
    finishPendingRegions(true);
    // Advancing the read view to the largest locus lets it pass everything still held for this
    // piece.
    if (readView != nullptr) readView->advance(UINT32_MAX);
    std::string areaInfoPart = areaInfoOut ? areaInfoOut.finish() : std::string();
    if (hapBamWriter != nullptr) hapBamWriter->close();
    auto r = std::make_unique<Result>();
    r->areaInfoPart = std::move(areaInfoPart);
    r->vcfResult = endPiece();
    r->hapBamPart = bamPartPath;
    return r;
}

void DEdozirereva::Engine::writeRecord(const VCFRecord& record)
{
    // The window reaches into neighbouring pieces, so a record whose position lies outside this
    // piece is dropped here rather than written.
    if (pieceHolds(ctx->piece, (Locus)record.pos)) VariantCallAlgo::Engine::writeRecord(record);
}

void DEdozirereva::Engine::markPairHmmReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                            std::vector<uint32_t>& status, std::vector<double>& likelihoods)
{
    // A tumor read also needs its mapping quality and must not be marked.
    markPairHmmClips(alleles.size(), clips, status, likelihoods, [&](const ReadClip& c) {
        const Read& r = *c.read;
        const bool longEnough = c.eoff - c.soff >= 30;
        // Every read needs a clip of at least 30 bases; a read not of the normal sample, including
        // one without a read group, also needs mapq of at least min_map_qual and bit 0 of cls
        // clear.
        return sampleOf(r) == normalIndex ? longEnough : longEnough && r.mapq >= min_map_qual && (r.cls & 1) == 0;
    });
}

// ---------------------------------------------------------------------------
// The locus calculation.

template <class Visit>
void DEdozirereva::Engine::walkRead(const Read& r, Locus from, Locus to, Visit visit) const
{
    Locus b = 0, e = 0;
    // readWindow gives the reference span [b, e) of the read; a read that is empty or lies wholly
    // outside [from, to) is not visited.
    readWindow(r, 0, UINT32_MAX, b, e);
    if (b >= e || e <= from || b >= to) return;
    const char* bases = r.bases();
    const char* quals = r.quals();
    if (bases == nullptr || quals == nullptr) return;
    Read::SegmentIter it;
    // Only match and deletion segments are walked, since insertions and soft clips take up no
    // reference position.
    r.initSegmentIter(it, b, e, SegMatch | SegDeletion);
    while (r.nextSegment(it)) {
        const Locus s0 = (Locus)it.sloc, s1 = (Locus)it.eloc;
        // Segments come in rising position order, so segments before the step are skipped and the
        // walk ends at the first one past it.
        if (s1 <= from) continue;
        if (s0 >= to) break;
        const Locus a = std::max(s0, from), z = std::min(s1, to);
        if (it.type == SegDeletion) {
            // Each deleted position is visited as base 'D' with a fixed quality of 30, flagged
            // both as non-reference and as deleted.
            for (Locus p = a; p < z; ++p) visit(p, 'D', 30, true, true);
            continue;
        }
        // The bases of [a, z) that the read holds: its offsets rise with the
        // position, so the walk stops at the first one outside the read.
        const int32_t q0 = it.soff + (int32_t)(a - s0);
        if (a >= z || q0 < 0 || q0 >= r.len) continue;
        const Locus n = std::min<Locus>(z - a, (Locus)(r.len - q0));
        const char* rb = bases + q0;
        const uint8_t* rq = (const uint8_t*)quals + q0;
        // The reference is indexed from stepFrom_, so walkRead is only valid inside the step whose
        // bases calcLoci fetched into stepRef_.
        const char* ref = stepRef_.data() + (a - stepFrom_);
        // A base next to an insertion, deletion or soft clip is not a
        // reference base.
        const Locus firstAlt = a == s0 && indelOrClip(it.prevType) ? 0 : n;
        const Locus lastAlt = indelOrClip(it.nextType) && s1 - a <= n ? s1 - a - 1 : n;
        for (Locus k = 0; k < n; ++k) {
            const bool alt = rb[k] != ref[k] || k == firstAlt || k == lastAlt;
            visit(a + k, rb[k], rq[k], alt, false);
        }
    }
}

bool DEdozirereva::Engine::holdsCandidate(const Read& r, Locus from, Locus to, const std::vector<int32_t>& prefix) const
{
    // A read's span is clipped to the step (a negative position counts as 0); the prefix counts
    // differ across it only if an unflagged candidate lies inside.
    const Locus a = std::max<Locus>((Locus)std::max(r.pos, 0), from), z = std::min<Locus>(r.end, to);
    return a < z && prefix[z - from] != prefix[a - from];
}

void DEdozirereva::Engine::fillCandidateCounts(std::vector<Locus>& candidates, std::vector<int32_t>& counts, Locus from,
                                               Locus to)
{
    // to is appended as a sentinel, so the callers' loops stop at k + 1 < size and a size of 1
    // means no real candidate.
    candidates.push_back(to);
    const size_t m = to - from;
    counts.assign(m + 1, 0);
    size_t k = 0;
    // counts[i + 1] - counts[i] is 1 only for a candidate at from + i whose flags are still zero;
    // candidates must be ascending. With from 100, m 5 and candidates 101 and 103, counts is
    // 0,0,1,1,2,2.
    for (size_t i = 0; i < m; ++i) {
        while (k < candidates.size() && candidates[k] < from + (Locus)i) ++k;
        const bool here = k < candidates.size() && candidates[k] == from + (Locus)i && lociFlags[i] == 0;
        counts[i + 1] = counts[i] + (here ? 1 : 0);
    }
}

void DEdozirereva::Engine::calcLoci(Locus from, Locus to)
{
    if (to <= from) return;
    // A reference that cannot be read is an input fault: the run ends
    // rather than leaving the step out of an output reported as made.
    const int n = fetchReference(*ctx->reference, ctx->piece.contig, from, to, "DEdozirereva", stepRef_);
    // Without reference bases the step adds no states to the profile or the depth window.
    if (n == 0) return;
    const Locus end = from + (Locus)n;
    stepFrom_ = from;
    const size_t m = end - from;
    std::list<Read*> reads;
    {
        static Timer* timer = Timer::get("fetch");
        Timer::Stage stage(timer);
        fetchReads(from, end, reads);
    }
    // All per-position tallies, flags and candidate lists are reset for each step; every later
    // pass indexes them by position minus from.
    locusTallies.assign(m, LocusTally());
    lociFlags.assign(m, 0);
    tumorCandidates.clear();
    normalCandidates.clear();
    tumorCandidateCounts.assign(m + 1, 0);
    normalCandidateCounts.assign(m + 1, 0);
    const Interval step{ctx->piece.contig, from, end};
    const int stepMask = traceMask(step);
    // Per-position trace masks are stored shifted left by one in marks, leaving bit 0 for the
    // normal-read mark that lociCalcSingleRead3 sets; mask bit 0x80 becomes marks bit 0x100 and
    // mask bit 0x40 becomes marks bit 0x80.
    if ((stepMask & 0xc0) != 0)
        for (size_t i = 0; i < m; ++i) {
            const int pm = traceMask(Interval{step.contig, from + (Locus)i, from + (Locus)i + 1});
            locusTallies[i].marks |= ((uint32_t)pm & 0xffffu) << 1;
        }
    prob_.assign(m, 0.0);
    extent_.assign(m, 0);
    depth_.assign(m, 0);
    if (!reads.empty()) {
        {
            static Timer* timer = Timer::get("calc");
            Timer::Stage stage(timer);
            // The passes depend on each other in this order: tumor counts, candidates by allele
            // fraction, tumor likelihoods at those candidates, the tumor LOD cut, then normal
            // likelihoods and the normal check at the survivors.
            lociCalcSingleRead1(from, end, reads);
            selectCandidates(from, end);
            lociCalcSingleRead2(from, end, reads);
            checkTumorLod(from, end);
            if (!flag(DEDO_IGNORE_NORMAL_LOD_LOC)) {
                lociCalcSingleRead3(from, end, reads);
                checkNormal(from);
            }
        }
        // Only positions inside the traversal intervals become active.
        std::vector<char> inside(m, 0);
        const Piece& piece = ctx->piece;
        // The traversal intervals are walked backwards from the current one, stopping at another
        // contig, at an interval ending at or before from, or at index 0; without an interval list
        // every position counts as inside.
        if (piece.interval != nullptr && piece.region >= 0) {
            const Interval* iv = piece.interval;
            for (int index = piece.region;; --index, --iv) {
                if (iv->contig != piece.contig || iv->end <= from) break;
                const Locus a = std::max(iv->start, from), b = std::min(iv->end, end);
                for (Locus x = a; x < b; ++x) inside[x - from] = 1;
                if (index == 0) break;
            }
        } else {
            std::fill(inside.begin(), inside.end(), 1);
        }
        for (size_t i = 0; i < m; ++i) {
            // Positions outside the intervals keep probability 0; inside, only a position with no
            // flag set is active, while depth is recorded for all.
            if (inside[i] == 1) prob_[i] = lociFlags[i] == 0 ? 1.0 : 0.0;
            depth_[i] = locusTallies[i].depth;
        }
        if ((stepMask & 0x40) != 0) {
            for (size_t i = 0; i < m; ++i) {
                const LocusTally& t = locusTallies[i];
                const uint32_t f = lociFlags[i];
                if ((t.marks & 0x80) == 0 || inside[i] == 0 ||
                    (f & (DEDO_NON_ACGT_REF | DEDO_LOW_TUMOR_FRACTION | DEDO_NO_TUMOR_BASES)) != 0)
                    continue;
                // P is the 1-based position printed in the trace lines.
                const unsigned long P = from + i + 1;
                fprintf(stderr, "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n",
                        step.contig, P, t.tumorRefCnt, t.tumorAltCnt, t.tumorf, t.tumorAltLog10, t.tumorNullLog10,
                        t.tumorLOD);
                if ((f & DEDO_LOW_TUMOR_LOD) != 0) continue;
                fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n",
                        step.contig, P, t.normalRefCnt, t.normalAltCnt, t.normalRefLog10, t.normalHetLog10,
                        t.normalLOD);
                if ((f & DEDO_NORMAL_EVIDENCE) != 0) continue;
                if ((t.marks & 1) != 0)
                    fprintf(stderr, "Locus %s:%lu is active after check normal.\n", step.contig, P);
                else
                    fprintf(stderr, "Locus %s:%lu is active without normal.\n", step.contig, P);
            }
        }
    }
    // Given alleles that pass (FILTER "." or PASS) are active wherever they
    // are, with or without reads.
    if (given != nullptr) {
        std::vector<VCFCache::Event*> events;
        given->advance(window.start, end);
        given->fetch(from, end, events);
        for (const VCFCache::Event* ev : events) {
            // Events outside the step are skipped so each is applied by the step that holds its
            // position.
            if (ev->pos < (int32_t)from || ev->pos >= (int32_t)end) continue;
            const char* f = ev->filter();
            if (strcmp(f, ".") != 0 && strcmp(f, "PASS") != 0) continue;
            // A passing given allele makes its position active with extent 0 even when it is
            // flagged or outside the traversal intervals.
            prob_[(size_t)ev->pos - from] = 1.0;
            extent_[(size_t)ev->pos - from] = 0;
        }
    }
    static Timer* timer = Timer::get("tracker");
    Timer::Stage stage(timer);
    // The timer stage lasts to the end of the function, timing both the profile and the depth
    // update.
    activityProfile.addStates(from, end, prob_.data(), extent_.data());
    depthWindow.assign(from, end, depth_.data());
}

void DEdozirereva::Engine::lociCalcSingleRead1(Locus from, Locus to, const std::list<Read*>& reads)
{
    const int mbq = min_base_qual;
    for (const Read* rp : reads) {
        const Read& r = *rp;
        // Only tumor reads with mapq of at least calc_min_map_qual are counted.
        if (sampleOf(r) != tumorIndex || r.mapq < calc_min_map_qual) continue;
        walkRead(r, from, to, [&](Locus p, char base, int q, bool alt, bool deleted) {
            LocusTally& t = locusTallies[p - from];
            // Depth counts every visited position of the read, including bases dropped below for
            // low quality.
            t.depth += 1;
            const bool trace = (t.marks & (0x80u << 1)) != 0;
            if (deleted) {
                // A deleted position.
                if (mbq < 30) t.tumorAltCnt += 1;
                if (trace) fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d N\n", r.name, (int)r.mapq, 'D', 30);
                return;
            }
            // A base passes only with quality strictly above min_base_qual.
            if (q <= mbq) return;
            if (alt)
                t.tumorAltCnt += 1;
            else
                t.tumorRefCnt += 1;
            if (trace)
                fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d %c\n", r.name, (int)r.mapq, base, q, alt ? 'N' : 'R');
        });
    }
}

void DEdozirereva::Engine::selectCandidates(Locus from, Locus to)
{
    const size_t m = to - from;
    const double minFrac = (double)min_tumor_allele_frac;
    for (size_t i = 0; i < m; ++i) {
        LocusTally& t = locusTallies[i];
        // The three flags here exclude one another: a non-ACGT reference base, no counted tumor
        // base, or a tumor alt fraction below min_tumor_allele_frac.
        if (DEdozirereva::baseCodes[(uint8_t)stepRef_[i + (from - stepFrom_)]] > 3) {
            lociFlags[i] |= DEDO_NON_ACGT_REF;
        } else if (t.tumorRefCnt + t.tumorAltCnt == 0) {
            lociFlags[i] |= DEDO_NO_TUMOR_BASES;
        } else {
            // With 8 reference and 2 alternate counts tumorf is 0.2; a minimum of 0.3 flags the
            // position, a minimum of 0.2 keeps it as a candidate.
            t.tumorf = (double)t.tumorAltCnt / (double)(t.tumorRefCnt + t.tumorAltCnt);
            if (minFrac > t.tumorf)
                lociFlags[i] |= DEDO_LOW_TUMOR_FRACTION;
            else
                tumorCandidates.push_back(from + (Locus)i);
        }
    }
    fillCandidateCounts(tumorCandidates, tumorCandidateCounts, from, to);
}

void DEdozirereva::Engine::lociCalcSingleRead2(Locus from, Locus to, const std::list<Read*>& reads)
{
    // A size of 1 is only the sentinel, so there is nothing to score.
    if (tumorCandidates.size() <= 1) return;
    const std::array<double, 7>& e = q30();
    const int mbq = min_base_qual;
    for (const Read* rp : reads) {
        const Read& r = *rp;
        if (sampleOf(r) != tumorIndex || r.mapq < calc_min_map_qual) continue;
        // Reads covering no candidate are skipped before their bases are walked.
        if (!holdsCandidate(r, from, to, tumorCandidateCounts)) continue;
        walkRead(r, from, to, [&](Locus p, char base, int q, bool alt, bool deleted) {
            const size_t i = p - from;
            // Only candidate positions accumulate likelihoods; other positions of the read are
            // ignored.
            if (tumorCandidateCounts[i + 1] == tumorCandidateCounts[i]) return;
            LocusTally& t = locusTallies[i];
            const double f = t.tumorf;
            // The same base filter as in lociCalcSingleRead1 applies, so the likelihoods cover
            // exactly the counted bases.
            if (deleted ? mbq < 30 : q > mbq) {
                if (alt) {
                    // Every base adds terms from the quality-30 row, whatever its own quality,
                    // with the alternate model mixed by the position's tumor fraction.
                    t.tumorAltLog10 += std::log10(f * e[3] + (1 - f) * e[4]);
                    t.tumorNullLog10 += e[2];
                    if ((t.marks & (0x80u << 1)) != 0)
                        fprintf(stderr, "lociCalcSingleRead2 %s %d %c %d N\n", r.name, (int)r.mapq, base, q);
                } else {
                    t.tumorAltLog10 += std::log10((1 - f) * e[3] + f * e[5]);
                    t.tumorNullLog10 += e[0];
                }
            }
        });
    }
}

void DEdozirereva::Engine::checkTumorLod(Locus from, Locus to)
{
    const double minLod = (double)min_init_tumor_lod;
    for (size_t k = 0; k + 1 < tumorCandidates.size(); ++k) {
        const size_t i = tumorCandidates[k] - from;
        // Candidates flagged after selection are passed over.
        if (lociFlags[i] != 0) continue;
        LocusTally& t = locusTallies[i];
        t.tumorLOD = t.tumorAltLog10 - t.tumorNullLog10;
        // A candidate needs a LOD strictly above min_init_tumor_lod to go on to the normal check;
        // otherwise its flags become DEDO_LOW_TUMOR_LOD.
        if (t.tumorLOD > minLod)
            normalCandidates.push_back(tumorCandidates[k]);
        else
            lociFlags[i] = DEDO_LOW_TUMOR_LOD;
    }
    fillCandidateCounts(normalCandidates, normalCandidateCounts, from, to);
}

void DEdozirereva::Engine::lociCalcSingleRead3(Locus from, Locus to, const std::list<Read*>& reads)
{
    if (normalCandidates.size() <= 1) return;
    const std::array<double, 7>& e = q30();
    const int mbq = min_base_qual;
    for (const Read* rp : reads) {
        const Read& r = *rp;
        // Every read not of the tumor sample is counted here, with no mapping-quality cut.
        if (sampleOf(r) == tumorIndex) continue;
        if (!holdsCandidate(r, from, to, normalCandidateCounts)) continue;
        walkRead(r, from, to, [&](Locus p, char base, int q, bool alt, bool deleted) {
            const size_t i = p - from;
            if (normalCandidateCounts[i + 1] == normalCandidateCounts[i]) return;
            LocusTally& t = locusTallies[i];
            // Bit 0 of marks records that a normal-side read covers the position; checkNormal acts
            // only on such positions.
            t.marks |= 1;
            // Normal reads add to depth only at normal candidates, and before the base-quality
            // test.
            t.depth += 1;
            // The same quality rule as the tumor passes: deletions by their fixed quality 30,
            // bases only above min_base_qual.
            if (!(deleted ? mbq < 30 : q > mbq)) return;
            if (alt) {
                t.normalAltCnt += 1;
                t.normalHetLog10 += e[6];
                t.normalRefLog10 += e[2];
                if ((t.marks & (0x80u << 1)) != 0)
                    fprintf(stderr, "lociCalcSingleRead3 %s %d %c %d N\n", r.name, (int)r.mapq, base, q);
            } else {
                t.normalRefCnt += 1;
                t.normalHetLog10 += e[1];
                t.normalRefLog10 += e[0];
            }
        });
    }
}

void DEdozirereva::Engine::checkNormal(Locus from)
{
    const bool hasNormal = !owner->normal_sample.empty();
    for (size_t k = 0; k + 1 < normalCandidates.size(); ++k) {
        const size_t i = normalCandidates[k] - from;
        if (lociFlags[i] != 0) continue;
        LocusTally& t = locusTallies[i];
        double p = 0;
        // The Fisher test runs only for a threshold strictly between 0 and 1; otherwise p stays 0,
        // so a threshold of 0 or below leaves the alt-count rule to decide alone and one of 1 or
        // more never lets it hold.
        if (max_fisher_pv_active > 0 && max_fisher_pv_active < 1) {
            // The table's four cells carry tumor and normal counts here: tumor reference and
            // alternate in the forward cells, normal ones in the reverse cells.
            StrandBiasTable table;
            table.refForward = t.tumorRefCnt;
            table.refReverse = t.normalRefCnt;
            table.altForward = t.tumorAltCnt;
            table.altReverse = t.normalAltCnt;
            const int cap = 2000;
            p = fisherExactTest(&cap, table, true);
        }
        t.normalLOD = t.normalRefLog10 - t.normalHetLog10;
        const bool suspicious = t.normalLOD <= min_normalLOD_active ||
                                (t.normalAltCnt >= max_normalAlt_active && p >= max_fisher_pv_active);
        // Normal evidence is flagged only when a normal sample is named and a normal-side read
        // covered the position.
        if (hasNormal && (t.marks & 1) != 0 && suspicious) lociFlags[i] |= DEDO_NORMAL_EVIDENCE;
    }
}

// ---------------------------------------------------------------------------
// Regions.

void DEdozirereva::Engine::processReadyRegions()
{
    // takeReadyRegions gives each region the profile has closed, relative to the window start, to
    // processRegion.
    takeReadyRegions(activityProfile, ctx->piece, window.start, [this](const Interval& r) { processRegion(r); });
}

void DEdozirereva::Engine::processRegion(const Interval& region)
{
    // claimRegion refuses a region that is not to be called by this piece or has already been
    // passed, updating lastRegion and regionsCalled.
    if (!claimRegion(ctx->piece, lastRegion, regionsCalled, region)) return;
    Interval X = paddedRegion(region, ctx->contig);
    auto work = std::make_unique<DEdozirerevaRegionWork>();
    DEdozirerevaRegionWork& w = *work;
    // A region without reference bases is not called (its bases would be
    // those of an earlier fetch); a reference that cannot be read ends the
    // run.
    if (!fetchRegion(X, w.reads)) return;
    // The padded end is cut to where the fetched reference ends, which may be short of the padding
    // at a contig end.
    X.end = (Locus)refEnd;
    setRegionReference(w, region, X, refBases, refStart, refEnd);
    if (given != nullptr) {
        // Only the given alleles are called: a region without one is not
        // assembled.
        collectGivenAlleles(region, X.end, w.events, w.givenText);
        if (w.events.empty()) return;
    }
    // Region depth and trace settings are taken before the work is handed on, while depthWindow
    // still holds the region's positions.
    measureRegion(w, depthWindow, traceMask(X));
    // A caller with its own read view analyses every region in place.
    handRegion(
        pendingRegions, std::move(work), readView == nullptr,
        RegionTrace{&DEdozirereva::debugMutex, "org reads\n", normalIndex},
        [this](DEdozirerevaRegionWork& r) { analyseRegion(r); }, [this](bool all) { finishPendingRegions(all); });
}

void DEdozirereva::Engine::analyseRegion(DEdozirerevaRegionWork& w)
{
    const Interval& X = w.padded;
    std::vector<ReadClip> clips;
    {
        static Timer* timer = Timer::get("clip_region");
        Timer::Stage stage(timer);
        makeReadClips(X.start, X.end, (uint8_t)(min_base_qual & 0xff), w.reads, clips, (int)read_clip_flags);
        clips.erase(
            std::remove_if(clips.begin(), clips.end(), [&](const ReadClip& c) { return c.read->mapq < min_map_qual; }),
            clips.end());
    }
    // A traced region runs in place, under the debug lock.
    if (w.mask & 2) dumpClips(stderr, clips, normalIndex, clipLineTabAlways);
    AssemblyResultSet result;
    {
        static Timer* timer = Timer::get("assemble_region");
        Timer::Stage stage(timer);
        assembleRegion(X, *w.refHap, clips, result, w.minDepth, w.events);
    }
    // A single haplotype is scored too.
    trimAndScoreRegion(
        w, 1,
        [&](DEdozirerevaRegionWork& r) { trimRegion(r.region, result, r.trimmed, r.trimmedPadded, r.haplotypes); },
        [this](DEdozirerevaRegionWork& r) { scoreRegion(r); });
}

void DEdozirereva::Engine::finishPendingRegions(bool all)
{
    // takeBackRegions collects the finished analyses, all of them when all is set, and each is
    // finished here in turn.
    takeBackRegions(pendingRegions, all, window.start, [this](DEdozirerevaRegionWork& w) { finishRegion(w); });
}

void DEdozirereva::Engine::abandonPendingRegions()
{
    // No analysis may still read the reads or the engine when the regions
    // go.
    pendingRegions.abandon();
}

bool DEdozirereva::Engine::fetchRegion(const Interval& X, std::list<Read*>& reads)
{
    // A failed reference fetch returns false so processRegion skips the region instead of using
    // bases from an earlier fetch.
    if (!fetchRegionReference(*ctx->reference, X, "DEdozirereva", refBases, refStart, refEnd)) return false;
    static Timer* timer = Timer::get("fetch_region");
    Timer::Stage stage(timer);
    // Reads are fetched only up to the reference end actually returned.
    fetchReads(X.start, (Locus)refEnd, reads);
    return true;
}

void DEdozirereva::Engine::collectGivenAlleles(const Interval& region, Locus xEnd, VarMap& out,
                                               std::list<std::string>& text)
{
    GivenAlleleRules rules;
    // Non-variant records are skipped by the reader's rules.
    rules.skipNonVariant = true;
    readGivenAlleles(*given, region.start, region.end, xEnd, rules, text,
                     [&](Locus p, const Allele& ref, const std::vector<Allele>& alts) {
                         std::vector<VarEntry>& list = out[p];
                         // A record with no alternate allele still gets an entry, with a
                         // zero-length alternate that assembleRegion passes over; hapIndex -1
                         // marks an entry not yet tied to a haplotype.
                         if (alts.empty()) list.push_back(VarEntry{-1, ref, Allele(ref.bases, 0), 0});
                         for (const Allele& a : alts) list.push_back(VarEntry{-1, ref, a, 0});
                     });
}

SomaticAssemblySettings DEdozirereva::Engine::assemblySettings(const DEdozirerevaParam& p)
{
    SomaticAssemblySettings s;
    s.assembleMode = p.assemble_mode;
    s.resampleDepth = p.resample_depth;
    s.kmerSizes = &p.kmer_sizes;
    s.minBaseQual = p.clip_min_base_qual;
    s.graphPruneFactor = p.prune_factor;
    // The same prune factor applies to the single graph and to the multi-k-mer pruning.
    s.multiKmerPruneFactor = p.prune_factor;
    s.adaptivePruning = p.adaptive_pruning;
    s.pruneInitErr = p.prune_init_err;
    s.pruneMinLod = p.prune_min_lod;
    s.pruneMinSeedLod = p.prune_min_seed_lod;
    s.pruneMaxVariants = p.prune_max_variants;
    // Every dangling branch is joined back, and a k-mer size whose raw
    // graph has a cycle is given up before pruning.
    s.danglingMinLength = 0;
    s.cycleCheckAfterPruning = false;
    s.featureGraph = &p.fg;
    s.featureGraphAfterLongKmers = p.fg_after_long_kmers;
    s.log = &DEdozirereva::logger;
    return s;
}

void DEdozirereva::Engine::assembleRegion(const Interval& X, const Haplotype& refHap, std::vector<ReadClip>& clips,
                                          AssemblyResultSet& result, int Q, VarMap& events)
{
    // The padded reference with each given allele put in, as extra
    // sequences of the k-mer graph.
    std::list<std::string> givenBases;
    std::vector<std::unique_ptr<Haplotype>> givenOwned;
    std::vector<const Haplotype*> givenHaps;
    for (const auto& kv : events)
        for (const VarEntry& g : kv.second) {
            // Only entries with no haplotype and a non-empty alternate become extra sequences;
            // alleles starting before X or ending past X.end are skipped below.
            if (g.hapIndex >= 0 || g.alt.length == 0) continue;
            const int64_t off = (int64_t)kv.first - X.start, r = g.ref.length, l = g.alt.length;
            if (off < 0 || (uint64_t)kv.first + (uint64_t)r > X.end) continue;
            const int64_t len = X.end - X.start;
            // The sequence is the reference before the allele, the alternate, then the rest: off
            // 10, ref length 1, alt length 3 and length 100 give 102 bases with cigar 11M 2I 89M.
            std::string b(refHap.bases, (size_t)off);
            b.append(g.alt.bases, (size_t)l);
            b.append(refHap.bases + off + r, (size_t)(len - off - r));
            Cigar cigar;
            if (l > r) {
                cigar.appendCigarOp((int)(off + r), CigarOperator::M);
                cigar.appendCigarOp((int)(l - r), CigarOperator::I);
                cigar.appendCigarOp((int)(len - off - r), CigarOperator::M);
            } else if (l < r) {
                // A deletion keeps its first alt length bases as matched: off 10, ref length 3 and
                // alt length 1 give 98 bases and 11M 2D 87M, consuming 100 reference bases.
                cigar.appendCigarOp((int)(off + l), CigarOperator::M);
                cigar.appendCigarOp((int)(r - l), CigarOperator::D);
                cigar.appendCigarOp((int)(len - off - r), CigarOperator::M);
            } else {
                cigar.appendCigarOp((int)len, CigarOperator::M);
            }
            // A std::list keeps earlier strings in place as more are added, so each pointer taken
            // from back().data() stays valid for the rest of the call.
            givenBases.push_back(std::move(b));
            givenOwned.push_back(std::make_unique<Haplotype>(givenBases.back().data(), givenBases.back().size(),
                                                             refHap.loc, false, 0, cigar));
        }
    for (const auto& h : givenOwned) givenHaps.push_back(h.get());
    // Trace bit 4 of the region turns on assembly tracing, and the haplotype cover is printed only
    // then.
    const int trace = (traceMask(X) & 4) != 0 ? 4 : 0;
    SomaticAssemblySettings s = assemblySettings(*this);
    s.givenHaplotypes = &givenHaps;
    std::function<void(const GRAPH::ReadSequenceList&)> cover;
    if (trace != 0)
        cover = [&](const GRAPH::ReadSequenceList& seqs) {
            traceHaplotypeCover(stderr, DEdozirereva::logger, X, refHap, seqs, result);
        };
    assembleSomaticRegion(s, X, refHap, clips, result, Q, trace, cover);
}

void DEdozirereva::Engine::trimRegion(const Interval& region, const AssemblyResultSet& result, Interval& trimmed,
                                      Interval& padded, std::vector<Haplotype*>& haplotypes)
{
    // Trimming prints its trace to stderr only when the region's trace mask has bit 0x20 set.
    FILE* dbg = (traceMask(region) & 0x20) != 0 ? stderr : nullptr;
    trimSomaticRegion(owner->trimSettings, region, result, 100, dbg, trimmed, padded, haplotypes);
}
