// The Zuvurerove engine: the piece frame (prepare, exec, result) and the
// activity scan that finds the active regions.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/assembler/haplotype.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/vcall/zuvurerove.h"
#include "base/coop.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"

namespace {

// The top bit of a site depth flags that some read showed non-reference evidence there; the lower
// bits count reads. calcActivity clears the flag before the depths reach depthQueue.
constexpr uint32_t kEvidence = 0x80000000u;

bool isIndelOrClip(int op) { return op == BAM_CINS || op == BAM_CDEL || op == BAM_CSOFT_CLIP; }

} // namespace

// One genotype-likelihood slot is kept per sample, and each engine has its own copy of the
// haplotype BAM writer.
Zuvurerove::Engine::Engine(const AlgoContext& c, Zuvurerove* a)
    : VariantCallAlgo::Engine(c, a), ZuvureroveParam(a->param), activityProfile(50, 17.0, 1e-5), hmm(a->hmm.get()),
      ploidyTable(&a->ploidyTable)
{
    nSamples_ = (int)sampleNames->size();
    sampleSlots.resize((size_t)nSamples_);
    if (a->hapBamWriter != nullptr) hapBamWriter = std::make_unique<HapBAMWriter>(*a->hapBamWriter);
    tasks.setPool(c.pool);
}

Zuvurerove::Engine::~Engine()
{
    // Launched tasks may still run on the pool, or wait in its queue, after
    // a failure: the runner runs what is queued (every pool thread may be
    // here, tearing its engines down) and waits for them before the state
    // they write (metrics) goes.
    tasks.abandon();
}

// Reads without a read group, or whose sample index lies outside sampleIndex, map to -1, and the
// evidence scan skips them.
int Zuvurerove::Engine::outputSample(const Read& r) const
{
    const int id = r.readGroup != nullptr ? r.readGroup->sampleIdx : -1;
    if (id < 0 || id >= (int)sampleIndex->size()) return -1;
    return (*sampleIndex)[(size_t)id];
}

ReadWindow Zuvurerove::Engine::prepare()
{
    (void)VariantCallAlgo::Engine::prepare();
    const Piece& piece = ctx->piece;
    activityProfile.reset(piece.interval != nullptr ? piece.interval->start : piece.start);
    const Locus margin = (Locus)std::max(region_extension, activityProfile.readyDistance());
    const Locus contigLen = ctx->contig != nullptr ? ctx->contig->length : UINT32_MAX;
    // A region that reaches into the piece from before it is called here
    // as well as by the previous piece, which writes its positions before
    // the piece start; its positions after the start are written from
    // here.  Both pieces must cut the same region from the same activity:
    // the scan starts a longest region and the profile's reach on either
    // side before the piece, and the reads of a region's extension before
    // that.
    const uint64_t lead = std::max<uint64_t>(margin, (uint64_t)std::max(max_region_size, 0) +
                                                         2 * (uint64_t)activityProfile.readyDistance());
    scanFrom = piece.start < lead ? 0 : (Locus)(piece.start - lead);
    windowLo = scanFrom < margin ? 0 : scanFrom - margin;
    const uint64_t hi = (uint64_t)piece.end + 2 * (uint64_t)max_region_size + margin;
    windowHi = (Locus)std::min<uint64_t>(contigLen, hi);
    readsFrom = windowLo;
    const ReadWindow window{windowLo, std::max(windowHi, piece.end)};
    // Both region bounds start at the piece start, so the first region's gap begins there.
    lastRegionStart = coveredEnd = piece.start;
    regionEndBeforePiece = 0;
    regionStartAfterPiece = UINT32_MAX;
    depthQueue.reset(scanFrom, resample_read_len);
    activityQueue.reset(scanFrom);
    bamPartPath.clear();
    if (hapBamWriter != nullptr) {
        bamPartPath = piecePath(static_cast<Zuvurerove*>(algo)->bam_output);
        hapBamWriter->open(bamPartPath.c_str());
    }
    return window;
}

Locus Zuvurerove::Engine::exec(Locus begin, Locus end)
{
    const int64_t e = region_extension;
    Locus b2, e2;
    // The scan runs region_extension behind the reads; a non-positive extension moves it ahead
    // instead. The first call also scans from scanFrom, and the last call scans on to windowHi.
    if (e > 0) {
        b2 = begin < (Locus)e ? 0 : begin - (Locus)e;
        e2 = end < (Locus)e ? 0 : end - (Locus)e;
    } else {
        b2 = (Locus)((int64_t)begin - e);
        e2 = (Locus)((int64_t)end - e);
    }
    if (begin == ctx->piece.start && scanFrom < b2) scanActivity(scanFrom, b2);
    scanActivity(b2, e2);
    if (end == ctx->piece.end && e2 < windowHi) scanActivity(e2, windowHi);
    processRegions(false);
    return readsFrom;
}

std::unique_ptr<Algo::Result> Zuvurerove::Engine::result()
{
    const Piece& piece = ctx->piece;
    // The profile is closed at the interval end, so the final processRegions call flushes the
    // regions still open.
    activityProfile.finish(piece.interval != nullptr ? piece.interval->end : piece.end);
    processRegions(true);
    auto r = std::make_unique<Result>();
    r->vcfResult = endPiece();
    if (hapBamWriter != nullptr) hapBamWriter->close();
    r->bamPartPath = bamPartPath;
    // Metrics move into the result and are reset, so the next piece starts counting from zero.
    std::swap(r->metrics, metrics);
    metrics = AssemblyMetrics();
    return r;
}

// ---------------------------------------------------------------------------
// The activity scan.

void Zuvurerove::Engine::resizeSiteBuffers(int n)
{
    // A single block holds, per position, G doubles of likelihoods per sample, then one double
    // value, one int32 depth and one int32 count: 16 bytes plus the likelihoods. For example, S=2,
    // G=3 and n=100 give a stride of 300, siteValue at byte 4800, siteDepth at 5600, siteCount at
    // 6000, and 6400 bytes in total. The block only grows, and only the first n positions are
    // zeroed.
    const size_t G = ploidy < 2 ? 3 : (size_t)ploidy + 1;
    const size_t S = (size_t)nSamples_;
    if (capacity_ < n || likelihoods_ == nullptr) {
        capacity_ = std::max(n, 1);
        stride_ = (size_t)capacity_ * G;
        const size_t bytes = (S * G * 8 + 16) * (size_t)capacity_;
        siteBlock_.assign(bytes, 0);
        unsigned char* p = siteBlock_.data();
        likelihoods_ = reinterpret_cast<double*>(p);
        siteValue = reinterpret_cast<double*>(p + S * stride_ * 8);
        siteDepth = reinterpret_cast<int32_t*>(p + S * stride_ * 8 + (size_t)capacity_ * 8);
        siteCount = reinterpret_cast<int32_t*>(p + S * stride_ * 8 + (size_t)capacity_ * 12);
    }
    for (size_t s = 0; s < S; ++s) memset(likelihoods_ + s * stride_, 0, (size_t)n * G * sizeof(double));
    memset(siteDepth, 0, (size_t)n * sizeof(int32_t));
    memset(siteCount, 0, (size_t)n * sizeof(int32_t));
    memset(siteValue, 0, (size_t)n * sizeof(double));
}

void Zuvurerove::Engine::scanActivity(Locus from, Locus to)
{
    if (to <= from) return;
    resizeSiteBuffers((int)(to - from));
    Locus end;
    {
        static Timer* timer = Timer::get("fetch_ref");
        Timer::Stage stage(timer);
        scanRef_.resize(to - from);
        // The reference may return fewer bases than asked; the scan then stops at the returned
        // end, or does nothing when none came back.
        const int n = ctx->reference->fetch(ctx->piece.contig, from, to, scanRef_.data());
        if (n <= 0) return;
        end = from + (Locus)n;
    }
    std::list<Read*> reads;
    {
        static Timer* timer = Timer::get("fetch");
        Timer::Stage stage(timer);
        ctx->readCache->fetch(from, end, (int)read_flag_mask, reads);
    }
    if (!reads.empty()) {
        static Timer* timer = Timer::get("calc");
        Timer::Stage stage(timer);
        accumulateEvidence(from, end, scanRef_.data(), reads);
    }
    // Positions outside the traversal intervals never become active from
    // reads.
    {
        const size_t n = end - from;
        // The reference bases are no longer needed once the evidence is in, so the buffer is
        // reused as the mask. The interval list is walked back from the piece's interval while it
        // stays on the same contig and ends after from.
        std::vector<char>& mask = scanRef_;
        std::fill(mask.begin(), mask.begin() + (std::ptrdiff_t)n, 0);
        const Piece& piece = ctx->piece;
        if (piece.interval != nullptr && piece.region >= 0) {
            const Interval* iv = piece.interval;
            int index = piece.region;
            while (iv->contig == piece.contig && iv->end > from) {
                const Locus a = std::max(iv->start, from), b = std::min(iv->end, end);
                for (Locus x = a; x < b; ++x) mask[x - from] = 1;
                if (index == 0) break;
                --iv;
                --index;
            }
        }
        for (size_t i = 0; i < n; ++i)
            if (mask[i] == 0) siteDepth[i] = 0;
    }
    {
        static Timer* timer = Timer::get("active");
        Timer::Stage stage(timer);
        if (!reads.empty()) calcActivity(from, end, siteValue, siteCount);
        if (given != nullptr) {
            std::vector<VCFCache::Event*> events;
            given->advance(windowLo, end);
            given->fetch(from, end, events);
            // Given events with a PASS or "." filter force full activity and a zero clip extension
            // at their position.
            for (VCFCache::Event* ev : events) {
                if (ev->pos < 0 || (Locus)ev->pos < from || (Locus)ev->pos >= end) continue;
                const char* f = ev->filter();
                if (strcmp(f, ".") != 0 && strcmp(f, "PASS") != 0) continue;
                siteValue[(Locus)ev->pos - from] = 1.0;
                siteCount[(Locus)ev->pos - from] = 0;
            }
        }
    }
    {
        static Timer* timer = Timer::get("tracker");
        Timer::Stage stage(timer);
        activityProfile.addStates(from, end, siteValue, siteCount);
        depthQueue.assign(from, end, siteDepth);
        activityQueue.assign(from, end, siteValue);
    }
}

void Zuvurerove::Engine::accumulateEvidence(Locus from, Locus to, const char* ref, const std::list<Read*>& reads)
{
    const int G = std::max(ploidy, 2) + 1;
    // The rows of base qualities 0..255.
    const double* rows[256];
    // The rows for every quality 0 to 255 are looked up once per call, before the reads are
    // walked.
    for (int q = 0; q < 256; ++q) rows[q] = ploidyTable->row(257 + q);
    // A reference base adds its row as it is; a non-reference base adds it in reverse order.
    auto addRow = [G](double* L, const double* row, bool reversed) {
        if (G == 3) {
            if (reversed) {
                L[0] += row[2];
                L[1] += row[1];
                L[2] += row[0];
            } else {
                L[0] += row[0];
                L[1] += row[1];
                L[2] += row[2];
            }
        } else if (reversed) {
            for (int g = 0; g < G; ++g) L[g] += row[G - 1 - g];
        } else {
            for (int g = 0; g < G; ++g) L[g] += row[g];
        }
    };
    uint32_t* depth = reinterpret_cast<uint32_t*>(siteDepth);
    for (const Read* rp : reads) {
        const Read& r = *rp;
        const int s = outputSample(r);
        if (s < 0 || r.mapq < min_map_qual) continue;
        double* Ls = siteLikelihoods(s);
        int64_t b = std::max<int64_t>(from, r.pos), e = std::min<int64_t>(to, r.end);
        const int32_t t = r.isize;
        const int f = r.flag;
        // For a short-insert pair (isize 1–100) with opposite orientations and both ends mapped,
        // the depth span is narrowed. A forward read ends at pos plus the absolute isize, and a
        // reverse read starts at the mate's position.
        if (t != 0 && t <= 100 && (f & BAM_FPAIRED) != 0 && (f & (BAM_FUNMAP | BAM_FMUNMAP)) == 0 &&
            ((f & BAM_FREVERSE) != 0) != ((f & BAM_FMREVERSE) != 0)) {
            if ((f & BAM_FREVERSE) == 0) {
                if ((int64_t)r.pos <= (int64_t)r.mpos + t)
                    e = std::min<int64_t>(e, (int64_t)r.pos + std::llabs((int64_t)t));
            } else if ((int64_t)r.end > (int64_t)r.mpos + 1) {
                b = std::max<int64_t>(b, r.mpos);
            }
        }
        for (int64_t x = b; x < e; ++x) ++depth[x - from];
        int front = 0, back = 0;
        r.countClippedQuals(front, back, 29);
        const double h = front + back;
        const char* bases = r.bases();
        const char* quals = r.quals();
        int64_t refPos = r.pos, qpos = 0;
        for (int i = 0; i < r.n_cigar; ++i) {
            const int op = r.cigarOp(i);
            const int64_t len = r.cigarLen(i);
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                const int prev = i > 0 ? r.cigarOp(i - 1) : -1, next = i + 1 < r.n_cigar ? r.cigarOp(i + 1) : -1;
                // The bases beside an indel or clip count as evidence; those
                // beside a soft clip also measure it.
                const bool eventFirst = prev >= 0 && isIndelOrClip(prev), eventLast = next >= 0 && isIndelOrClip(next);
                const bool clipFirst = prev == BAM_CSOFT_CLIP, clipLast = next == BAM_CSOFT_CLIP;
                const int64_t lastPos = refPos + len - 1;
                const int64_t a = std::max<int64_t>(refPos, from);
                // Positions past the read's bases are not scored.
                const int64_t z = std::min<int64_t>(std::min<int64_t>(refPos + len, to), refPos + (r.len - qpos));
                for (int64_t x = a; x < z; ++x) {
                    const int64_t qi = qpos + (x - refPos);
                    const int q = (uint8_t)quals[qi];
                    // Bases at or below min_base_qual add no likelihood and set no flag.
                    if (q <= min_base_qual) continue;
                    const size_t k = (size_t)(x - from);
                    const bool nonRef =
                        bases[qi] != ref[k] || (x == refPos && eventFirst) || (x == lastPos && eventLast);
                    double* L = Ls + k * (size_t)G;
                    if (!nonRef) {
                        addRow(L, rows[q], false);
                        continue;
                    }
                    if ((x == refPos && clipFirst) || (x == lastPos && clipLast)) {
                        const int32_t c = siteCount[k] + 1;
                        siteCount[k] = c;
                        // The site value keeps a running mean of h over the reads clipped at this
                        // base: h values of 10 and then 20 give 10 and then 15.
                        siteValue[k] += (h - siteValue[k]) / c;
                    }
                    addRow(L, rows[q], true);
                    depth[k] |= kEvidence;
                }
                refPos += len;
                qpos += len;
            } else if (op == BAM_CDEL) {
                // Each deleted position adds the quality-30 row reversed and sets the evidence
                // flag, but only when min_base_qual is at most 29.
                if (min_base_qual <= 29) {
                    const int64_t a = std::max<int64_t>(refPos, from), z = std::min<int64_t>(refPos + len, to);
                    for (int64_t x = a; x < z; ++x) {
                        addRow(Ls + (size_t)(x - from) * (size_t)G, rows[30], true);
                        depth[x - from] |= kEvidence;
                    }
                }
                refPos += len;
            } else if (op == BAM_CREF_SKIP) {
                refPos += len;
            } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                qpos += len;
            }
            // Once the reference position reaches to, the read's remaining cigar is not walked.
            if (refPos >= to) break;
        }
    }
}

void Zuvurerove::Engine::calcActivity(Locus from, Locus to, double* activity, int32_t* extension)
{
    static const Allele nonRef(findSpecialAllele("<NON_REF>", 9), 1);
    const int G = std::max(ploidy, 2) + 1;
    uint32_t* depth = reinterpret_cast<uint32_t*>(siteDepth);
    // Both confidences are capped at 4.0 for this activity test.
    const double callC = std::min(callConf, 4.0), emitC = std::min(emitConf, 4.0);
    for (Locus p = from; p < to; ++p) {
        const size_t i = p - from;
        if ((depth[i] & kEvidence) == 0 || nSamples_ == 0) {
            depth[i] &= ~kEvidence;
            activity[i] = -0.0;
            extension[i] = 0;
            continue;
        }
        bool any = false;
        for (int s = 0; s < nSamples_; ++s) {
            GenotypeLikelihoods& g = sampleSlots[(size_t)s];
            g.values.clear();
            const double* L = siteLikelihoods(s) + i * (size_t)G;
            // A sample whose first likelihood is still zero takes no part in the call.
            if (L[0] == 0.0) continue;
            double m = L[0];
            for (int k = 1; k < G; ++k) m = std::max(m, L[k]);
            g.values.resize((size_t)G);
            // The likelihoods are shifted so the best is 0, then rounded to tenths. For example,
            // with L = [-3.04, -0.5, -7.2] and m = -0.5, the values are [-2.5, 0, -6.7].
            for (int k = 0; k < G; ++k) g.values[(size_t)k] = std::round((L[k] - m) * -10.0) * -0.1;
            g.ploidy = G - 1;
            any = true;
        }
        depth[i] &= ~kEvidence;
        if (!any) {
            activity[i] = -0.0;
            extension[i] = 0;
            continue;
        }
        siteAlleles.assign(1, nonRef);
        double qual = 0;
        const int n = calcQual(nonRef, siteAlleles, sampleSlots, &qual, EMIT_VARIANT, callC, emitC, false, true);
        if (n != 0) {
            const double v = siteValue[i];
            // A called site's activity is 1 - 10^(-qual/10), so qual 20 gives 0.99. Its extension
            // is the mean clip value, truncated, when it is above 6. A site that is not called
            // stores -qual.
            activity[i] = 1.0 - std::pow(10.0, -qual / 10.0);
            extension[i] = v > 6 ? (int32_t)v : 0;
        } else {
            activity[i] = -qual;
            extension[i] = 0;
        }
    }
}
