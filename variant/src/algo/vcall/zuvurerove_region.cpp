// Zuvurerove region scheduling: active regions become assembly tasks that
// are consumed strictly in creation order (so records leave the engine in
// genome order), with at most assemble_qlen of them in flight; and the
// reference confidence of the inactive stretches in gVCF mode.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>

#include "algo/assembler/haplotype.h"
#include "algo/vcall/zuvurerove.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"

namespace {

bool isIndel(int op) { return op == BAM_CINS || op == BAM_CDEL; }

// The reference confidence of a position depends on the stretch it is
// computed in (a read is compared with the reference up to the stretch's
// window end).  Inactive stretches are therefore cut on a grid of fixed
// cells anchored at the contig start, so that a position lies in the same
// stretch whatever the piece size and the step: the trailing stretch of a
// step ends on the grid, and every stretch is cut at the grid lines.  A
// piece end off the grid cuts a stretch too; the part on either side is
// scanned as the whole stretch, from the grid line (or the region end)
// before the piece start to the grid line (or the region start) after the
// piece end, and only the piece's positions are written.
Locus gridFloor(Locus x, Locus cell) { return x / cell * cell; }

void cutAtGrid(std::vector<Interval>& chunks, Locus cell)
{
    std::vector<Interval> out;
    out.reserve(chunks.size());
    for (const Interval& c : chunks) {
        Locus a = c.start;
        while (a < c.end) {
            const uint64_t next = (uint64_t)gridFloor(a, cell) + cell;
            const Locus b = (Locus)std::min<uint64_t>(c.end, next);
            out.push_back(Interval{c.contig, a, b});
            a = b;
        }
    }
    chunks.swap(out);
}

} // namespace

// ---------------------------------------------------------------------------

void Zuvurerove::Engine::processRegions(bool flush)
{
    static Timer* timer = Timer::get("region");
    Timer::Stage stage(timer);
    const Piece& piece = ctx->piece;
    Locus start = 0, end = 0;
    std::vector<Interval> chunks;
    while (activityProfile.popRegion(start, end, 50, max_region_size)) {
        if (end <= piece.start) regionEndBeforePiece = std::max(regionEndBeforePiece, end);
        if (start >= piece.end) regionStartAfterPiece = std::min(regionStartAfterPiece, start);
        chunks.clear();
        splitByIntervals(piece.region, piece.interval, Interval{piece.contig, start, end}, max_region_size, chunks);
        for (const Interval& c : chunks) createAssemblyTask(c);
    }
    const Locus X = start;
    Locus stop = std::min(X, piece.end);
    if (stop < piece.end) stop = gridFloor(stop, (Locus)std::max(max_region_size, 1));
    if (emitMode == EMIT_GVCF && coveredEnd < stop) {
        AssemblyTask* t = new AssemblyTask;
        t->gap = Interval{piece.contig, coveredEnd, stop};
        // Empty; its end tells how far the reads may be dropped once the
        // stretch is written: no further than the next stretch needs.
        t->region = Interval{piece.contig, stop, stop};
        t->extendedRegion = t->region;
        t->param = this;
        t->metrics = &metrics;
        t->gvcf = 1;
        t->varTypes = varType;
        lastRegionStart = coveredEnd = stop;
        tasks.add(std::unique_ptr<AssemblyTask>(t), nullptr, false);
    }
    size_t limit;
    if (flush)
        limit = 0;
    else if (assemble_qlen >= 0)
        limit = (size_t)assemble_qlen;
    else
        limit = 2 * (size_t)(ctx->pool != nullptr ? ctx->pool->size() : 1);
    // The assembled tasks at the front, then, above the limit, the oldest
    // after waiting for it.
    tasks.takeBack([limit](const AssemblyTask&, size_t pending) { return pending > limit; },
                   [this](AssemblyTask& t) {
                       calcRegion(&t);
                       const int64_t e = region_extension;
                       const Locus ws = e > 0 && (Locus)e > t.region.end ? 0 : (Locus)((int64_t)t.region.end - e);
                       readsFrom = std::max(readsFrom, ws);
                   });
    // With nothing pending, the reads before the next region's (or
    // stretch's) extension are no longer needed.
    if (tasks.empty() && !flush) {
        Locus need = X;
        if (emitMode == EMIT_GVCF) need = std::min(need, coveredEnd);
        const Locus e = region_extension > 0 ? (Locus)region_extension : 0;
        const Locus ws = need < e ? 0 : need - e;
        readsFrom = std::max(readsFrom, std::min(ws, piece.end));
    }
}

void Zuvurerove::Engine::calcRegion(AssemblyTask* task)
{
    const Piece& piece = ctx->piece;
    if (emitMode == EMIT_GVCF && task->gap.start < task->gap.end) {
        std::vector<Interval> chunks;
        splitByIntervals(piece.region, piece.interval, task->gap, INT_MAX, chunks);
        const Locus cell = (Locus)std::max(max_region_size, 1);
        cutAtGrid(chunks, cell);
        const Locus C = ctx->contig != nullptr ? ctx->contig->length : UINT32_MAX;
        for (const Interval& c : chunks) {
            Locus scanFrom = c.start, scanTo = c.end;
            if (c.start == piece.start && c.start % cell != 0)
                scanFrom = std::max(gridFloor(c.start, cell), std::min(regionEndBeforePiece, c.start));
            if (c.end == piece.end && c.end % cell != 0) {
                const uint64_t next = (uint64_t)gridFloor(c.end, cell) + cell;
                scanTo = (Locus)std::max<uint64_t>(c.end, std::min<uint64_t>({next, regionStartAfterPiece, C}));
            }
            calcInactive(c.start, c.end, scanFrom, scanTo);
        }
    }
    if (task->state == 0) task->run();
    if (task->state != 1)
        throw RuntimeError(named_error(algo->name, "internal error: a region task was consumed before it ran"));
    task->state = 2;
    if (task->region.start >= task->region.end) return;
    refBases.swap(task->refBases);
    refStart = (int)task->extendedRegion.start;
    refEnd = (int)task->extendedRegion.end;
    if (!task->haplotypes.empty()) {
        dbsnpEvents.clear();
        if (dbsnp != nullptr) {
            static Timer* timer = Timer::get("fetch_db");
            Timer::Stage stage(timer);
            dbsnp->advance(task->trimmedRegion.start, task->trimmedRegion.end);
            dbsnp->fetch(task->trimmedRegion.start, task->trimmedRegion.end, dbsnpEvents);
        }
        static Timer* timer = Timer::get("calc_region");
        Timer::Stage stage(timer);
        struct Prescored {
            RegionScores*& at;
            ~Prescored() { at = nullptr; }
        } prescoredGuard{prescored};
        prescored = task->scores.get();
        calcRegion(task->region, task->trimmedRegion, task->trimmedExtendedRegion, task->haplotypes, task->clips,
                   task->reads, task->givenAlleles);
    } else if (emitMode == EMIT_GVCF) {
        static Timer* timer = Timer::get("calc_inactive");
        Timer::Stage stage(timer);
        const Interval& r = task->region;
        // A region whose reference could not be read has no bases here.
        if (refBases.size() < (size_t)(task->extendedRegion.end - task->extendedRegion.start)) return;
        resizeSiteBuffers((int)(r.end - r.start));
        calcRefConfidence(r.start, r.end, r.start, task->extendedRegion.end, task->clips);
        writeRefConfidence(r.start, r.end, r.start, refBases.data(), task->extendedRegion.start);
    }
}

bool Zuvurerove::Engine::fetchRegion(const Interval& window, std::list<Read*>& reads)
{
    const Locus contigLen = ctx->contig != nullptr ? ctx->contig->length : UINT32_MAX;
    int n;
    {
        static Timer* timer = Timer::get("fetch_ref");
        Timer::Stage stage(timer);
        refBases.resize(window.end > window.start ? window.end - window.start : 0);
        n = window.end > window.start ? ctx->reference->fetch(window.contig, window.start, window.end, refBases.data())
                                      : 0;
        const Locus want = window.start < contigLen ? std::min(window.end, contigLen) - window.start : 0;
        if (want > 0 && (n < 0 || (Locus)n < want)) {
            // Never let bases of an earlier fetch stand in for these.
            refBases.clear();
            refStart = refEnd = (int)window.start;
            throw RuntimeError(named_error(algo->name, "failed to read the reference bases of %s:%u-%u", window.contig,
                                           window.start + 1, window.end));
        }
        if (n <= 0) {
            refBases.clear();
            refStart = refEnd = (int)window.start;
            return false;
        }
        refBases.resize((size_t)n);
        refStart = (int)window.start;
        refEnd = (int)window.start + n;
        for (char& b : refBases) {
            const char u = (char)(b & ~0x20);
            b = (u == 'A' || u == 'C' || u == 'G' || u == 'T') ? u : 'N';
        }
    }
    static Timer* timer = Timer::get("fetch_region");
    Timer::Stage stage(timer);
    std::list<Read*> got;
    ctx->readCache->fetch(window.start, window.start + (Locus)n, (int)read_flag_mask, got);
    for (auto it = got.begin(); it != got.end();) {
        if (outputSample(**it) < 0 || (*it)->mapq < min_map_qual)
            it = got.erase(it);
        else
            ++it;
    }
    reads.splice(reads.end(), got);
    return true;
}

void Zuvurerove::Engine::calcInactive(Locus writeFrom, Locus writeTo, Locus from, Locus to)
{
    const int64_t e = region_extension;
    const Locus C = ctx->contig != nullptr ? ctx->contig->length : UINT32_MAX;
    Interval w{ctx->piece.contig, 0, 0};
    if (e > 0) {
        w.start = from < (Locus)e ? 0 : from - (Locus)e;
        w.end = (Locus)std::min<uint64_t>((uint64_t)to + (uint64_t)e, C);
    } else if (e == 0) {
        w.start = std::min(from, C);
        w.end = std::min(to, C);
    } else {
        w.start = (Locus)std::min<uint64_t>((uint64_t)from - e, C);
        w.end = to < (Locus)-e ? 0 : to + (Locus)e;
    }
    std::list<Read*> reads;
    if (!fetchRegion(w, reads)) return;
    std::vector<ReadClip> clips;
    {
        static Timer* timer = Timer::get("clip_region");
        Timer::Stage stage(timer);
        makeReadClips(w.start, w.end, (uint8_t)min_base_qual, reads, clips, (int)trim_flags);
        linkMateClips(clips, 20, 0, 255);
    }
    // The diagnostics of a stretch are written under the debug mutex, but
    // the mutex is not held while the blocks are written: writing may wait
    // for compression and run pool tasks meanwhile, among them assembly
    // tasks that take the same mutex.
    const int lev = regionDebugLevel(w.contig, w.start, w.end);
    if (lev > 0) {
        std::lock_guard<std::mutex> lock(Zuvurerove::debugMutex);
        fprintf(stderr, "@%s:%u-%u ", w.contig, from + 1, to);
        fprintf(stderr, "%s:%u-%u\n", w.contig, w.start + 1, w.end);
        if (lev & 2) dumpReadClips(clips, stderr);
    }
    // The stretch may reach beyond the bases the window holds (a window
    // shrunk by a negative extension): those positions have no bases.
    const Locus lo = std::max(from, w.start), hi = std::min(to, (Locus)refEnd);
    if (lo >= hi) return;
    static Timer* timer = Timer::get("calc_inactive");
    Timer::Stage stage(timer);
    resizeSiteBuffers((int)(hi - lo));
    calcRefConfidence(lo, hi, lo, (Locus)refEnd, clips);
    const Locus wlo = std::max(lo, writeFrom), whi = std::min(hi, writeTo);
    if (wlo < whi) writeRefConfidence(wlo, whi, lo, refBases.data(), (Locus)refStart);
}

void Zuvurerove::Engine::writeRefConfidence(Locus from, Locus to, Locus base, const char* ref, Locus refFrom)
{
    // Each piece writes the reference positions it owns: regions that
    // reach across the piece's ends are written by both neighbours.
    const Locus a = std::max(from, ctx->piece.start), z = std::min(to, ctx->piece.end);
    if (a >= z) return;
    const size_t k = a - base;
    const int P = ploidy;
    addRefConfidence((int)a, (int)z, ref + (a - refFrom), siteDepth + k, siteLikelihoods(0) + k * (size_t)(P + 1), P);
}

void Zuvurerove::Engine::calcRefConfidence(Locus from, Locus to, Locus base, Locus refEnd,
                                           const std::vector<ReadClip>& clips)
{
    const int P = ploidy;
    const char* R = refBases.data() + (base - (Locus)refStart);
    const int rlen = (int)(refEnd - base);
    auto addRow = [&](double* L, int q, bool reversed) {
        const double* row = ploidyTable->row(q);
        if (reversed)
            for (int g = 0; g <= P; ++g) L[g] += row[P - g];
        else
            for (int g = 0; g <= P; ++g) L[g] += row[g];
    };
    for (const ReadClip& c : clips) {
        const Read& r = *c.read;
        const int s = outputSample(r);
        if (s < 0 || c.eoff - c.soff < 10 || r.mapq < min_map_qual || (r.selectKey() & genotype_read_mask) != 0 ||
            c.sloc >= to || c.eloc <= from)
            continue;
        double* Ls = siteLikelihoods(s);
        const char* bases = r.bases();
        const char* quals = r.quals();
        if (c.mate != nullptr) {
            qualBuf_.assign(quals, quals + r.len);
            const char* capped = c.getQuals(qualBuf_.data() + c.soff);
            if (capped != qualBuf_.data() + c.soff) memcpy(qualBuf_.data() + c.soff, capped, (size_t)(c.eoff - c.soff));
            quals = qualBuf_.data();
        }
        const Locus a = std::max(c.sloc, from), z = std::min(c.eloc, to);
        auto block = [&](Locus x0, Locus x1, int o, bool leftEvent, bool rightEvent) {
            if (x0 >= x1) return;
            const int n = (int)(x1 - x0);
            markUniqueBases(bases, quals, o, c.eoff, R, (int)(x0 - base), rlen, n, unique_);
            for (int k = 0; k < n; ++k) {
                const Locus x = x0 + (Locus)k;
                const size_t i = x - base;
                if (unique_[(size_t)k] >= 0 && !(rightEvent && x == x1 - 1)) ++siteCount[i];
                const int q = (uint8_t)quals[o + k];
                if (q <= 6) continue;
                const bool alt = bases[o + k] != R[i] || (x == x0 && leftEvent) || (x == x1 - 1 && rightEvent);
                addRow(Ls + i * (size_t)(P + 1), q, alt);
                ++siteDepth[i];
            }
        };
        const Locus readStart = (Locus)r.pos, readEnd = r.end;
        if (z < readStart) {
            block(a, z, (int)(a - c.sloc) + c.soff, false, false);
            continue;
        }
        if (readEnd < a) {
            block(a, z, (int)((int64_t)a - (int64_t)c.eloc) + c.eoff, false, false);
            continue;
        }
        // Walk the cigar over [a, z).
        int64_t refPos = r.pos, qpos = 0;
        for (int i = 0; i < r.n_cigar; ++i) {
            const int op = r.cigarOp(i);
            const int64_t len = r.cigarLen(i);
            if (refPos > (int64_t)z || (refPos == (int64_t)z && op != BAM_CSOFT_CLIP)) break;
            const int prev = i > 0 ? r.cigarOp(i - 1) : -1, next = i + 1 < r.n_cigar ? r.cigarOp(i + 1) : -1;
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                const int64_t x0 = std::max<int64_t>(refPos, a), x1 = std::min<int64_t>(refPos + len, z);
                if (x0 < x1) {
                    const int64_t q0 = qpos + (x0 - refPos), q1 = qpos + (x1 - refPos);
                    const bool left = x0 == refPos && isIndel(prev) && !(x0 == (int64_t)c.sloc && q0 == c.soff);
                    const bool right = x1 == refPos + len && isIndel(next) && !(x1 == (int64_t)c.eloc && q1 == c.eoff);
                    block((Locus)x0, (Locus)x1, (int)q0, left, right);
                }
                refPos += len;
                qpos += len;
            } else if (op == BAM_CDEL) {
                const int64_t x0 = std::max<int64_t>(refPos, a), x1 = std::min<int64_t>(refPos + len, z);
                for (int64_t x = x0; x < x1; ++x) {
                    addRow(Ls + (size_t)(x - base) * (size_t)(P + 1), 30, true);
                    ++siteDepth[x - base];
                }
                refPos += len;
            } else if (op == BAM_CSOFT_CLIP) {
                if (i == 0 || (prev == BAM_CHARD_CLIP && i == 1)) {
                    if (a < readStart) block(a, readStart, (int)(a - c.sloc) + c.soff, false, isIndel(next));
                } else if (readEnd < z) {
                    block(readEnd, z, (int)((int64_t)readEnd - (int64_t)c.eloc) + c.eoff, isIndel(prev), false);
                }
                qpos += len;
            } else if (op == BAM_CREF_SKIP) {
                refPos += len;
            } else if (op == BAM_CINS) {
                qpos += len;
            }
        }
    }
    // Cap the reference confidence by what at most 40 informative reads of
    // a fixed error give.
    const double* T = ploidyTable->row(256);
    double* L0base = siteLikelihoods(0);
    for (Locus x = from; x < to; ++x) {
        const size_t i = x - base;
        double* L0 = L0base + i * (size_t)(P + 1);
        if (L0[0] == 0.0) continue;
        double d = INFINITY;
        for (int g = 1; g <= P; ++g) {
            L0[g] = std::min(L0[g], L0[0]);
            d = std::min(d, L0[0] - L0[g]);
        }
        const int n = std::min(siteCount[i], 40);
        if (d > (T[0] - T[1]) * n)
            for (int g = 0; g <= P; ++g) L0[g] = T[g] * n;
    }
}
