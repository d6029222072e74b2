// The VIzozeruvere2 engine: the piece frame (prepare, exec, result) and the
// per-step pileup that marks the positions where the tumor reads show a
// mutation.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/frame/algo_read_cache.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/somatic/somatic_likelihood_model.h"
#include "algo/somatic/vizozeruvere2.h"
#include "algo/somatic/vizozeruvere2_region_work.h"
#include "base/input_error.h"
#include "base/log_math.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// Marks, step by step, the positions where the tumor reads show enough alternate evidence to open
// an active region, and drives the engine through prepare, exec and result for each piece. prepare
// places the loci start and the read window ahead of the piece, so a region that crosses the
// boundary is seen from the same reads by both pieces. exec computes each step with calcLoci,
// passes on the regions the profile has closed, and releases the reads that no pending region
// still needs. calcLoci fetches the reference and reads, and walkReadEvidence walks each read into
// per-locus tumor and normal tallies. lociCalcSingleRead1 scores the tumor alternate, and isActive
// vetoes loci by setting lociFlags bits. Positions inside the traversal intervals with no veto,
// and positions covered by given alleles, reach the activity profile as 1.0. The step buffers are
// members reused across steps, and stepRef_ doubles as the interval mask once the pileup has read
// it.
constexpr int kIndelCode = 5;
constexpr double kLn10 = 2.302585092994046;
constexpr double kLog10E = 0.4342944819032518;

// Maps every byte to an allele code: A, C, G and T in either case (letters[k] | 0x20 is the
// lowercase letter) give 0 to 3, and every other byte gives 4.
struct CodeTable {
    int8_t code[256];
    CodeTable()
    {
        for (int i = 0; i < 256; ++i) code[i] = 4;
        const char* letters = "ACGT";
        for (int k = 0; k < 4; ++k) {
            code[(uint8_t)letters[k]] = (int8_t)k;
            code[(uint8_t)(letters[k] | 0x20)] = (int8_t)k;
        }
    }
};
// The one table alleleCode looks into, built at static initialisation.
const CodeTable kCodes;

// Ten per indel base plus 20, capped at 127: a 3-base indel gets 50, and any indel of 11 bases or
// more gets 127. The 64-bit product keeps a huge length from wrapping before the cap.
int indelQual(uint32_t len) { return (int)std::min<uint64_t>(10ull * len + 20, 127); }

// The text of the first value of an INFO key (empty when absent).
std::string infoFirstValue(const char* info, const char* key)
{
    const size_t n = strlen(key);
    // Keys are matched at the start of each ';'-separated field and only when '=' follows, so "AF"
    // does not match "AFX=1". The value stops at the first ',' or ';', so "AF=0.1,0.2" yields
    // "0.1", and a bare flag key yields the empty string.
    for (const char* p = info; p != nullptr && *p != 0;) {
        if (strncmp(p, key, n) == 0 && p[n] == '=') return std::string(p + n + 1, strcspn(p + n + 1, ",;"));
        p = strchr(p, ';');
        if (p != nullptr) ++p;
    }
    return std::string();
}

} // namespace

// Returns 0 to 3 for a base letter and 4 otherwise; walkReadEvidence adds kIndelCode (5) for
// indel-like events, so event codes run 0 to 5.
int alleleCode(char base) { return kCodes.code[(uint8_t)base]; }

VIzozeruvere2::Engine::Engine(const AlgoContext& c, VIzozeruvere2* a)
    : VariantCallAlgo::Engine(c, a), VIzozeruvere2Param(a->param), owner(a), activityProfile(50, 17.0, 1e-5),
      pairHmm(a->pairHmm.get()), tumorIndex(a->tumorIndex), normalIndex(a->normalIndex)
{
    // Each engine advances its own read cache clone and its own copies of the BAM writer, germline
    // and PON caches through its piece; the pair HMM object stays the owner's.
    readCache.reset(a->readCache->clone(c));
    if (a->hapBamWriter != nullptr) hapBamWriter = std::make_unique<HapBAMWriter>(*a->hapBamWriter);
    if (a->germlineCache != nullptr) germlineCache = std::make_unique<VCFCache>(*a->germlineCache);
    for (const auto& p : a->ponCaches) ponCaches.push_back(std::make_unique<VCFCache>(*p));
    refBases.reserve(1024);
    pendingRegions.setPool(c.pool);
}

VIzozeruvere2::Engine::~Engine()
{
    // No analysis may still read the reads or the engine when they go.
    pendingRegions.abandon();
}

// A level without regions traces every region.
int VIzozeruvere2::Engine::traceMask(const Interval& iv) const
{
    return traceMaskOf(VIzozeruvere2::debugRegions, iv, true);
}

ReadWindow VIzozeruvere2::Engine::prepare()
{
    (void)VariantCallAlgo::Engine::prepare();
    const Piece& piece = ctx->piece;
    const Locus pad = resetProfile(activityProfile, piece);
    // A region that reaches into the piece from before it is called here
    // as well as by the previous piece, which writes its positions before
    // the piece start; the positions after it are written from here.  Both
    // must see the same region from the same reads: the loci start a
    // longest region and the profile's reach on either side before the
    // piece, and the reads another 100 bases (a region's padding) before.
    const Locus lead = 300 + 2 * pad;
    // With pad 50, lead is 400: a piece starting at 1000 gets loci from 600 and reads from 500. A
    // piece starting at 250 is clamped to 0 for both.
    lociStart = piece.start < lead ? 0 : piece.start - lead;
    window.start = lociStart < 100 ? 0 : lociStart - 100;
    window.end = pieceWindowEnd(piece, ctx->contig, pad);
    // An empty interval at the piece start, so nothing from the previous piece's region
    // bookkeeping carries into this one.
    lastRegion = Interval{piece.contig, piece.start, piece.start};
    // Pending work from an earlier piece is dropped before releasedTo restarts at the new window
    // start.
    pendingRegions.abandon();
    releasedTo = window.start;
    depthWindow.reset(lociStart, resample_read_len);
    if (germlineCache != nullptr) germlineCache->setContig(piece.contig);
    for (const auto& p : ponCaches) p->setContig(piece.contig);
    bamPartPath.clear();
    if (hapBamWriter != nullptr) {
        bamPartPath = piecePath(owner->bam_output);
        hapBamWriter->open(bamPartPath.c_str());
    }
    // callable is counted per piece and handed out in result.
    callable = 0;
    return window;
}

Locus VIzozeruvere2::Engine::exec(Locus from, Locus to)
{
    // Reads before releasedTo are dropped first; releasedTo is moved only by releaseReadBound
    // below.
    readCache->advance(releasedTo);
    // calcStepLoci keeps the step within [lociStart, window.end) before calling calcLoci, and the
    // regions closed by that step are processed before any reads are released.
    calcStepLoci(ctx->piece, from, to, lociStart, window.end, [this](Locus a, Locus b) { calcLoci(a, b); });
    processReadyRegions();
    // The reads of pending regions stay in the caches.
    return releaseReadBound(pendingRegions, window.start, releasedTo, [this](bool all) { finishPendingRegions(all); });
}

std::unique_ptr<Algo::Result> VIzozeruvere2::Engine::result()
{
    // Closing the profile makes its last regions ready. They are processed and every pending
    // region is finished before the writer closes and the cache releases all reads.
    finishProfile(activityProfile, ctx->piece);
    processReadyRegions();
    finishPendingRegions(true);
    if (hapBamWriter != nullptr) hapBamWriter->close();
    readCache->advance(UINT32_MAX);
    auto r = std::make_unique<Result>();
    r->vcfResult = endPiece();
    r->hapBamPart = bamPartPath;
    r->callable = callable;
    return r;
}

void VIzozeruvere2::Engine::writeRecord(const VCFRecord& record)
{
    // A record is written by the piece that holds its position; regions
    // reaching across a piece boundary are called by both neighbours.
    if (pieceHolds(ctx->piece, (Locus)record.pos)) VariantCallAlgo::Engine::writeRecord(record);
}

void VIzozeruvere2::Engine::markPairHmmReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                             std::vector<uint32_t>& status, std::vector<double>& likelihoods)
{
    // The predicate accepts a clip spanning at least 10 query bases (eoff - soff >= 10).
    markPairHmmClips(alleles.size(), clips, status, likelihoods,
                     [](const ReadClip& c) { return c.eoff - c.soff >= 10; });
}

// ---------------------------------------------------------------------------
// The step pileup.

namespace {

// Walks the evidence of read r over the step [from, to) whose reference
// bases are ref: onBase(p, query offset) for each aligned base counted,
// onDeleted(p) for each deleted position, event(p, code, quality) for each
// mismatch, indel or indel-like soft-clip boundary (positions outside the
// step included; the caller keeps those inside).
template <class OnBase, class OnDeleted, class OnEvent>
void walkReadEvidence(const Read& r, Locus from, Locus to, const char* ref, OnBase onBase, OnDeleted onDeleted,
                      OnEvent event)
{
    // The counted span: the adaptor read-through of short fragments is
    // left out.
    int64_t b = r.pos, e = r.end;
    const int f = r.flag;
    // Only pairs with both reads mapped on opposite strands and an insert size from 1 to 100 are
    // cut. A reverse read starts no earlier than its mate. A forward read ends at pos + |isize|,
    // so pos 1000, end 1150 and isize 100 count only up to 1100.
    if ((f & BAM_FPAIRED) != 0 && (f & (BAM_FUNMAP | BAM_FMUNMAP)) == 0 &&
        ((f & BAM_FREVERSE) != 0) != ((f & BAM_FMREVERSE) != 0) && r.isize != 0 && r.isize <= 100) {
        if ((f & BAM_FREVERSE) != 0) {
            if ((int64_t)r.end > (int64_t)r.mpos + 1) b = std::max<int64_t>(b, r.mpos);
        } else if ((int64_t)r.pos <= (int64_t)r.mpos + r.isize) {
            e = std::min<int64_t>(e, (int64_t)r.pos + std::llabs((int64_t)r.isize));
        }
    }
    // A read cut to nothing adds neither depth nor events.
    if (b >= e) return;
    const char* bases = r.bases();
    const char* quals = r.quals();
    // A read without qualities is left out entirely, its depth included.
    if (quals == nullptr) return;
    const bool mateMapped = (f & BAM_FPAIRED) != 0 && (f & BAM_FMUNMAP) == 0;
    const int64_t mateLo = r.mpos, mateHi = (int64_t)r.mpos + r.len;
    int64_t refPos = r.pos, qpos = 0;
    int prevKept = -1; // the previous walked segment's op (-1: none or cut)
    for (int i = 0; i < r.n_cigar; ++i) {
        const int op = r.cigarOp(i);
        const int64_t len = r.cigarLen(i);
        // CIGAR elements starting past the step add nothing.
        if (refPos > (int64_t)to) break;
        const int prevOp = i > 0 ? r.cigarOp(i - 1) : -1, nextOp = i + 1 < r.n_cigar ? r.cigarOp(i + 1) : -1;
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            const int64_t s0 = std::max<int64_t>(refPos, b), s1 = std::min<int64_t>(refPos + len, e);
            // The neighbouring ops count only where the segment was not cut by the counted span,
            // so the clip and indel rules apply at real CIGAR edges alone.
            const int prev = s0 == refPos ? prevOp : -1, next = s1 == refPos + len ? nextOp : -1;
            const int64_t a = std::max<int64_t>(s0, from), z = std::min<int64_t>(s1, to);
            for (int64_t p = a; p < z; ++p) {
                const size_t i2 = (size_t)(p - from);
                const int64_t qi = qpos + (p - refPos);
                // Guards a CIGAR that runs longer than the stored bases.
                if (qi >= r.len) break;
                onBase(p, qi);
                const bool first = p == s0, last = p == s1 - 1;
                const int q = (uint8_t)quals[qi];
                if (last && (next == BAM_CINS || next == BAM_CDEL)) continue;
                // A match that ends in a soft clip, with both the last aligned base and the first
                // clipped base above quality 6, is marked indel-like at quality 30.
                if (last && next == BAM_CSOFT_CLIP && qi + 1 < r.len && q > 6 && (uint8_t)quals[qi + 1] > 6) {
                    event(p, kIndelCode, 30);
                    continue;
                }
                bool testQual = true;
                // First base after a soft clip: skipped at quality 6 or below; indel-like at
                // quality 30 if the clipped base before it is above 6; otherwise judged as an
                // ordinary base.
                if (first && prev == BAM_CSOFT_CLIP) {
                    if (q <= 6) continue;
                    if (qi > 0 && (uint8_t)quals[qi - 1] > 6) {
                        event(p, kIndelCode, 30);
                        continue;
                    }
                    testQual = false;
                }
                const char base = bases[qi];
                // The read base is uppercased with ~0x20 before comparing with the fetched
                // reference. Matching bases and bases of quality 6 or below give no event.
                if ((base & ~0x20) == ref[i2] || (testQual && q <= 6)) continue;
                const int code = alleleCode(base);
                int bq = q;
                if (mateMapped && p >= mateLo && p < mateHi) bq = std::min(bq, 20);
                // A called base gets 5 added to its quality, and N keeps it: quality 30 inside the
                // mate span becomes 20 and is reported as 25.
                event(p, code, code < 4 ? bq + 5 : bq);
            }
            // Records the op only if some of the segment lay inside the counted span.
            prevKept = s0 < s1 ? op : -1;
            refPos += len;
            qpos += len;
        } else if (op == BAM_CDEL) {
            const int64_t s0 = std::max<int64_t>(refPos, b), s1 = std::min<int64_t>(refPos + len, e);
            if (s0 < s1) {
                const int q = indelQual((uint32_t)len);
                // A 2-base deletion gives quality 40 at both deleted positions, each also counted
                // as depth. The base before it gets the same event when the deletion starts inside
                // the span, after from, following an aligned segment that was kept.
                if (refPos > (int64_t)from && s0 == refPos && prevKept >= 0 &&
                    (prevKept == BAM_CMATCH || prevKept == BAM_CEQUAL || prevKept == BAM_CDIFF))
                    event(refPos - 1, kIndelCode, q);
                for (int64_t p = std::max<int64_t>(s0, from); p < std::min<int64_t>(s1, to); ++p) {
                    onDeleted(p);
                    event(p, kIndelCode, q);
                }
            }
            prevKept = s0 < s1 ? op : -1;
            refPos += len;
        } else if (op == BAM_CINS) {
            // An insertion has no reference position of its own; its single event, with quality
            // from its length, goes on the base before it when that base and the insertion point
            // lie in the span.
            if (refPos > (int64_t)from && refPos - 1 >= b && refPos <= e && prevKept >= 0 &&
                (prevKept == BAM_CMATCH || prevKept == BAM_CEQUAL || prevKept == BAM_CDIFF))
                event(refPos - 1, kIndelCode, indelQual((uint32_t)len));
            prevKept = refPos - 1 >= b && refPos <= e ? op : -1;
            qpos += len;
        } else if (op == BAM_CSOFT_CLIP) {
            qpos += len;
        } else if (op == BAM_CREF_SKIP) {
            refPos += len;
            // A skipped region breaks adjacency, so no indel event can anchor across it.
            prevKept = -1;
        }
        (void)prevOp;
    }
}

// The trace line of read r at locus, walked as the step [from, to) counts
// it: name, mapping quality, base, quality and R for a reference base not
// counted as evidence, else N; a deleted locus shows base D of quality 16.
// A read that does not cover the locus prints nothing.
void dumpPileupForRead(const char* ref, Locus from, Locus to, const Read& r, Locus locus)
{
    int64_t at = -1;
    bool deleted = false, evidence = false;
    // at ends as the query offset of the last counted base at locus.
    walkReadEvidence(
        r, from, to, ref, [&](int64_t p, int64_t qi) { at = p == (int64_t)locus ? qi : at; },
        [&](int64_t p) { deleted = deleted || p == (int64_t)locus; },
        [&](int64_t p, int, int) { evidence = evidence || p == (int64_t)locus; });
    if (deleted) {
        fprintf(stderr, "%s %d %c %d %c\n", r.name, (int)r.mapq, 'D', 16, 'N');
    } else if (at >= 0) {
        const char base = r.bases()[at];
        // A base that matches the reference still prints N when an event sits on the locus: for
        // example the base before an insertion, which carries the insertion's event.
        const bool isRef = !evidence && (base & ~0x20) == ref[locus - from];
        fprintf(stderr, "%s %d %c %d %c\n", r.name, (int)r.mapq, base, (int)(uint8_t)r.quals()[at], isRef ? 'R' : 'N');
    }
}

} // namespace

void VIzozeruvere2::Engine::calcLoci(Locus from, Locus to)
{
    if (to <= from) return;
    // A reference that cannot be read is an input fault: the run ends
    // rather than leaving the step out of an output reported as made.
    const int n = fetchReference(*ctx->reference, ctx->piece.contig, from, to, "VIzozeruvere2", stepRef_);
    // end follows the bases actually fetched, so the step can be shorter than requested; a step
    // with none does nothing.
    if (n == 0) return;
    const Locus end = from + (Locus)n;
    const size_t m = end - from;
    std::list<Read*> reads;
    {
        static Timer* timer = Timer::get("fetch");
        Timer::Stage stage(timer);
        readCache->fetch(from, end, reads);
    }
    // The sites of the regions still pending look their records up too.
    const Locus cachedFrom =
        pendingRegions.empty() ? window.start : std::min(window.start, pendingRegions.front().padded.start);
    // Starting the caches from the earliest pending region's padded start keeps its records
    // available for later lookups.
    for (const auto& p : ponCaches) p->advance(cachedFrom, end);
    if (germlineCache != nullptr) germlineCache->advance(cachedFrom, end);
    tumorEvidence.assign(m, LocusEvidence());
    normalEvidence.assign(m, LocusEvidence());
    lociFlags.assign(m, 0);
    const Interval step{ctx->piece.contig, from, end};
    int firstDump = -1;
    // Only the first locus carrying the trace bit 0x80 is dumped, though every such locus is
    // flagged DUMP_PILEUP.
    if ((traceMask(step) & 0x80) != 0) {
        for (size_t i = 0; i < m; ++i)
            if ((traceMask(Interval{step.contig, from + (Locus)i, from + (Locus)i + 1}) & 0x80) != 0) {
                lociFlags[i] |= DUMP_PILEUP;
                if (firstDump < 0) firstDump = (int)i;
            }
    }
    prob_.assign(m, 0.0);
    extent_.assign(m, 0);
    depth_.assign(m, 0);
    if (!reads.empty()) {
        if (firstDump >= 0) {
            const Locus locus = from + (Locus)firstDump;
            fprintf(stderr, "S Tumor pileup :\n");
            // Reads without a read group are dumped with the normal, as they are tallied as normal
            // evidence.
            for (const Read* r : reads)
                if (r->readGroup != nullptr && r->readGroup->sampleIdx == tumorIndex)
                    dumpPileupForRead(stepRef_.data(), from, end, *r, locus);
            fprintf(stderr, "S Normal pileup :\n");
            for (const Read* r : reads)
                if (r->readGroup == nullptr || r->readGroup->sampleIdx != tumorIndex)
                    dumpPileupForRead(stepRef_.data(), from, end, *r, locus);
        }
        static Timer* timer = Timer::get("calc");
        Timer::Stage stage(timer);
        // Both calls read stepRef_ as the reference, so they must run before it is overwritten as
        // the mask below.
        lociCalcSingleRead1(from, end, reads);
        isActive(from, end);
        // Only positions inside the traversal intervals become active from
        // reads.
        std::vector<char>& mask = stepRef_;
        std::fill(mask.begin(), mask.begin() + (std::ptrdiff_t)m, 0);
        const Piece& piece = ctx->piece;
        if (piece.interval != nullptr && piece.region >= 0) {
            const Interval* iv = piece.interval;
            // Walks back from the piece's current interval while intervals stay on the contig and
            // end after from, marking their overlap with the step; index 0 stops the walk at the
            // first interval.
            for (int index = piece.region;; --index, --iv) {
                if (iv->contig != piece.contig || iv->end <= from) break;
                const Locus a = std::max(iv->start, from), b = std::min(iv->end, end);
                for (Locus x = a; x < b; ++x) mask[x - from] = 1;
                if (index == 0) break;
            }
        } else {
            std::fill(mask.begin(), mask.begin() + (std::ptrdiff_t)m, 1);
        }
        for (size_t i = 0; i < m; ++i) {
            // A masked-in position gets 1.0 only when none of the low eight lociFlags bits is set;
            // depth_ sums both samples whatever the mask.
            if (mask[i] == 1) prob_[i] = (lociFlags[i] & 0xff) == 0 ? 1.0 : 0.0;
            depth_[i] = tumorEvidence[i].depth + normalEvidence[i].depth;
        }
    }
    if (given != nullptr) {
        std::vector<VCFCache::Event*> events;
        given->advance(window.start, end);
        given->fetch(from, end, events);
        for (VCFCache::Event* ev : events) {
            if (ev->pos < 0) continue;
            const char* r = ev->ref();
            const size_t rl = strlen(r);
            // A symbolic REF such as "<X>" spans one base. REF "ACG" at 100 marks 100 to 102 as
            // 1.0 with extent 0, regardless of mask, reads or vetoes.
            const Locus len = rl > 2 && r[0] == '<' && r[rl - 1] == '>' ? 1 : (Locus)rl;
            const Locus s = (Locus)ev->pos, e = s + std::max<Locus>(len, 1);
            if (e <= from || s >= end) continue;
            const char* f = ev->filter();
            // Records filtered other than "." or PASS are ignored unless given_include_all is set.
            if (!given_include_all && strcmp(f, ".") != 0 && strcmp(f, "PASS") != 0) continue;
            for (Locus x = std::max(s, from); x < std::min(e, end); ++x) {
                prob_[x - from] = 1.0;
                extent_[x - from] = 0;
            }
        }
    }
    {
        static Timer* timer = Timer::get("tracker");
        Timer::Stage stage(timer);
        // The profile and depth window receive every step, all zeros when there were no reads.
        activityProfile.addStates(from, end, prob_.data(), extent_.data());
        depthWindow.assign(from, end, depth_.data());
    }
    if (!reads.empty()) {
        // Only positions inside the piece count, and only in steps with reads: one with a nonzero
        // probability or a depth of at least callable_depth.
        const Locus a = std::max(from, ctx->piece.start), b = std::min(end, ctx->piece.end);
        for (Locus x = a; x < b; ++x)
            if (prob_[x - from] != 0 || depth_[x - from] >= callable_depth) ++callable;
    }
}

void VIzozeruvere2::Engine::lociCalcSingleRead1(Locus from, Locus to, const std::list<Read*>& reads)
{
    const size_t m = to - from;
    // The entry lists only grow; each is cleared per step so its capacity is reused.
    if (tumorEntries_.size() < m) tumorEntries_.resize(m);
    for (size_t i = 0; i < m; ++i) tumorEntries_[i].clear();
    // Per code 0 to 5, the read count is held at [code] and the quality sum at [6 + code].
    normalCounts_.assign(m, std::array<int32_t, 12>{});
    for (const Read* rp : reads) {
        const Read& r = *rp;
        const bool tumor = (r.readGroup != nullptr ? r.readGroup->sampleIdx : -1) == tumorIndex;
        std::vector<LocusEvidence>& ev = tumor ? tumorEvidence : normalEvidence;
        auto event = [&](int64_t p, int code, int q) {
            if (p < (int64_t)from || p >= (int64_t)to) return;
            const size_t i = (size_t)(p - from);
            if (tumor) {
                // Code goes in the high 16 bits and quality in the low 16; qualities reach at most
                // 260, so they fit.
                tumorEntries_[i].push_back((uint32_t)code << 16 | (uint32_t)q);
            } else {
                normalCounts_[i][code] += 1;
                normalCounts_[i][6 + code] += q;
            }
        };
        walkReadEvidence(
            r, from, to, stepRef_.data(), [&](int64_t p, int64_t) { ev[(size_t)(p - from)].depth += 1; },
            [&](int64_t p) { ev[(size_t)(p - from)].depth += 1; }, event);
    }
    // Tumor scores and the normal's best alternate.
    for (size_t i = 0; i < m; ++i) {
        LocusEvidence& t = tumorEvidence[i];
        int32_t count[6] = {0, 0, 0, 0, 0, 0}, qsum[6] = {0, 0, 0, 0, 0, 0};
        for (uint32_t w : tumorEntries_[i]) {
            count[w >> 16] += 1;
            qsum[w >> 16] += (int32_t)(w & 0xffff);
        }
        // The tumor alternate is the code with the highest quality sum, with ties going to the
        // lower code; with no entries it is code 0 with count 0, and the scores stay unset.
        int best = 0;
        for (int c = 1; c < 6; ++c)
            if (qsum[c] > qsum[best]) best = c;
        t.altCode = best;
        t.altCount = count[best];
        if (t.altCount == 0 || t.depth == 0) continue;
        // Depth 20 with 4 alternate entries gives rr 17 and aa 5. fTilde is exp(ψ(17) − ψ(5)), and
        // betaEntropy is ln B(5, 17).
        const double rr = std::max(t.depth - t.altCount + 1, 1), aa = t.altCount + 1;
        const double fTilde = std::exp(SomaticLikelihoodModel::digamma(rr) - SomaticLikelihoodModel::digamma(aa));
        t.betaEntropy = lnGamma(aa) + lnGamma(rr) - lnGamma(rr + aa);
        for (uint32_t w : tumorEntries_[i]) {
            if ((int)(w >> 16) != best) continue;
            const int q = (int)(w & 0xffff);
            // eps is the Phred error rate 10^(−q/10): quality 30 gives 0.001. Each alternate entry
            // adds z·ln((1 − eps)/eps) to logRatioSum and a rational term in z(1 − z) to
            // entropySum.
            const double eps = std::exp(-q * kLn10 * 0.1);
            const double z = (1 - eps) / (1 - (1 - fTilde) * eps);
            const double tt = z * (1 - z);
            t.entropySum += (33 * tt + 11) * tt / (20 * tt + 2);
            t.altQualSum += q;
            t.logRatioSum += z * (std::log1p(-eps) - std::log(eps));
        }
        LocusEvidence& n = normalEvidence[i];
        const std::array<int32_t, 12>& nc = normalCounts_[i];
        int nb = 0;
        for (int c = 1; c < 6; ++c)
            if (nc[6 + c] > nc[6 + nb]) nb = c;
        n.altCode = nb;
        n.altCount = nc[nb];
        n.altQualSum = nc[6 + nb];
    }
}

double VIzozeruvere2::Engine::tumorLogOdds(size_t i) const
{
    const LocusEvidence& t = tumorEvidence[i];
    // The sums are natural logs; kLog10E turns them into log10, and isActive's messages multiply
    // by kLn10 to print them back in natural log.
    return (t.betaEntropy + t.logRatioSum + t.entropySum) * kLog10E;
}

void VIzozeruvere2::Engine::isActive(Locus from, Locus to)
{
    const bool debug = (VIzozeruvere2::debugRegions.bits & 1) != 0;
    std::vector<VCFCache::Event*> events;
    for (Locus p = from; p < to; ++p) {
        const size_t i = p - from;
        const LocusEvidence& t = tumorEvidence[i];
        // One-based position for the trace messages.
        const int P = (int)p + 1;
        if (t.depth == 0) {
            lociFlags[i] |= NO_TUMOR_DEPTH;
            continue;
        }
        const double L = tumorLogOdds(i);
        if (debug)
            fprintf(stderr, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", P,
                    t.altCount, t.depth - t.altCount, t.altQualSum, L * kLn10);
        // Vetoes run in a fixed order: low tumor LOD, then normal evidence when a normal sample
        // exists (else germline AF), then the PON. The first veto that applies sets its flag and
        // ends the checks, so each locus gets at most one veto bit.
        if ((double)min_init_tumor_lod > L) {
            lociFlags[i] |= LOW_TUMOR_LOD;
            if (debug)
                fprintf(stderr, "Locus %d is not active due to tumorLod(%.6f) < %.6f\n", P, L * kLn10,
                        (double)min_init_tumor_lod * kLn10);
            continue;
        }
        if (normalIndex != -1) {
            const LocusEvidence& n = normalEvidence[i];
            if (debug) fprintf(stderr, "At locus %d normalAltCount=%d normalQualSum=%d\n", P, n.altCount, n.altQualSum);
            // Normal depth 20, with 7 reads of the same alternate summing quality 210: 7 exceeds 6
            // and 210 exceeds 100, so the locus is vetoed.
            if (n.altCode == t.altCode && n.altCount > 0.3 * n.depth && n.altQualSum > 100) {
                lociFlags[i] |= NORMAL_EVIDENCE;
                if (debug)
                    fprintf(stderr,
                            "Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n", P,
                            n.altCount, 0.3 * n.depth, n.altQualSum, 100);
                continue;
            }
        } else if (germlineCache != nullptr) {
            events.clear();
            germlineCache->fetch(p, p + 1, events);
            bool vetoed = false;
            for (VCFCache::Event* e : events) {
                // Only the first AF value of each germline record at the position is read; a
                // missing or "." AF counts as 0.
                const double af = germlineAF(infoFirstValue(e->info(), "AF"), owner->germline_vcf, ctx->piece.contig,
                                             int64_t(e->pos) + 1);
                if (af > max_germline_af) {
                    lociFlags[i] |= GERMLINE_AF;
                    if (debug)
                        fprintf(stderr, "Locus %d is not active due to germline af %.6f > %.6f \n", P, af,
                                max_germline_af);
                    vetoed = true;
                    break;
                }
            }
            if (vetoed) continue;
        }
        if (!call_pon_sites) {
            bool inPon = false;
            for (const auto& pc : ponCaches) {
                events.clear();
                pc->fetch(p, p + 1, events);
                // Any PON record at the position vetoes, whatever its alleles.
                if (!events.empty()) inPon = true;
            }
            if (inPon) {
                lociFlags[i] |= IN_PON;
                if (debug) fprintf(stderr, "Locus %d is not active due to pon\n", P);
                continue;
            }
        }
        if (debug) fprintf(stderr, "Locus %d is active\n", P);
    }
}

double germlineAF(const std::string& text, const std::string& path, const char* contig, int64_t position)
{
    // Any other text must parse as a number from 0 to 1, or the run ends with an InputError naming
    // the contig, the one-based position and the VCF.
    if (text.empty() || text == ".") return 0;
    double af = 0;
    if (parseDoubleInRange(text.c_str(), 0.0, 1.0, af) != 0)
        throw InputError(format_error("VIzozeruvere2: AF \"%s\" of the record at %s:%lld in germline VCF %s is no "
                                      "allele frequency",
                                      text.c_str(), contig, static_cast<long long>(position), path.c_str()));
    return af;
}
