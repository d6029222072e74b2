// Consensus search and read cleaning: for one target, alternative consensus
// sequences from known indels and from the reads' own indels, every read
// scored against every consensus, and the reads moved onto the best one when
// it explains them clearly better than the reference.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <unordered_set>

#include "algo/realign/aligned_read.h"
#include "algo/realign/consensus.h"
#include "algo/realign/consensus_search.h"
#include "algo/realign/realigner.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/nucleotide.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// The furthest a realigned read's start may move, passed to finalizeUpdate.
constexpr int kMaxMove = 200;
// Cap on the reads gathered for one target; reaching it leaves the target uncleaned.
constexpr size_t kMaxTargetReads = 20000;

bool is454(const char* platform)
{
    // Reads from these platforms are kept out of cleaning in realignTarget.
    return platform != nullptr && (std::strcmp(platform, "454") == 0 || std::strcmp(platform, "LS454") == 0 ||
                                   std::strcmp(platform, "IONTORRENT") == 0);
}

void printConsensus(FILE* out, const Consensus& k)
{
    std::fprintf(out, "Consensus(%d:%s:", k.start, k.bases.c_str());
    printCigar(out, int(k.cigar.size()), k.cigar.data());
    std::fprintf(out, ":%d)", k.mismatchSum);
}

// Duplicates are scored and may be realigned, but they add nothing to consensus sums or to the raw
// total.
bool isDuplicate(const AlignedRead& r) { return (r.read->flag & BAM_FDUP) != 0; }

// Scores one read against a consensus: the best placement's sum and shift.
int scoreRead(const AlignedRead& r, const Consensus& k, int L, int& bestShift)
{
    const int u = r.unclippedLength();
    // Shift 0 is scored first without a cap as the baseline; then every other shift that keeps the
    // read inside the consensus bases is tried. With L 1000, pos 1010, 300 bases and u 100: lo -10
    // puts the read at index 0, hi 190 puts its end at index 300.
    int best = mismatchQualSum(*r.read, k.bases, L, r.softStart, r.softEnd, 0, INT_MAX);
    bestShift = 0;
    const int64_t lo = int64_t(L) - r.read->pos;
    const int64_t hi = lo + int64_t(k.bases.size()) - u;
    // The search stops at a zero sum; on a tie the earlier shift is kept, and each later try is
    // capped at the current best, so it stops early.
    for (int64_t h = lo; h <= hi && best > 0; ++h) {
        if (h == 0) continue;
        const int s = mismatchQualSum(*r.read, k.bases, L, r.softStart, r.softEnd, int(h), best);
        if (s < best) {
            bestShift = int(h);
            best = s;
        }
    }
    return best;
}

// Scores every read against consensus k; false when abandoned because its
// running sum passed `bound()`.  improved(i, offset) records an improved read.
template <class Bound, class Improved>
bool scoreConsensus(const std::vector<AlignedRead*>& reads, Consensus& k, int L, Bound bound, Improved improved)
{
    k.mismatchSum = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        const AlignedRead& r = *reads[i];
        int shift = 0;
        const int best = scoreRead(r, k, L, shift);
        // A read counts as improved only when its best placement is strictly better than its raw
        // score and no worse than the score along its own cigar; the offset passed on is its start
        // index in the consensus bases.
        if (best < r.mismatchScore && best <= r.alignedScore) {
            if (!isDuplicate(r)) k.mismatchSum += best;
            improved(i, shift + r.read->pos - L);
        } else if (!isDuplicate(r)) {
            k.mismatchSum += r.mismatchScore;
        }
        // The consensus is abandoned once its running sum exceeds the bound; a sum equal to the
        // bound goes on.
        if (bound() < k.mismatchSum) return false;
    }
    return true;
}

} // namespace

int mismatchQualSum(const Read& r, const std::string& T, int L, int cs, int ce, int shift, int cap)
{
    const int u = r.len - cs - ce;
    const char* bases = r.bases() + cs;
    const uint8_t* quals = reinterpret_cast<const uint8_t*>(r.quals()) + cs;
    // g is the index in T of the first unclipped base at this shift.
    const int64_t g = int64_t(r.pos) + shift - L;
    const int64_t n = int64_t(T.size());
    int64_t sum = 0;
    for (int i = 0; i < u; ++i) {
        const int64_t t = g + i;
        if (t < 0 || t >= n) {
            // Every base placed outside T adds a fixed 99.
            sum += 99;
        } else {
            const char a = bases[i], b = T[size_t(t)];
            // A mismatch adds that base's quality only when both bases have a code below 4; other
            // bases cost nothing.
            if (a != b && upperBaseCode(a) < 4 && upperBaseCode(b) < 4) sum += quals[i];
        }
        // Past the cap the exact sum is not needed; the result only has to exceed cap.
        if (sum > cap) break;
    }
    // Sums are kept in 64 bits and clamped to INT_MAX when returned.
    return int(std::min<int64_t>(sum, INT_MAX));
}

int alignedMismatchQualSum(const Read& r, const std::string& T, int L)
{
    const char* bases = r.bases();
    const uint8_t* quals = reinterpret_cast<const uint8_t*>(r.quals());
    int64_t ref = int64_t(r.pos) - L;
    int readIndex = 0;
    int64_t sum = 0;
    // Unlike mismatchQualSum this follows the read's own cigar, so soft clips and insertions only
    // advance the read index, deletions only the reference; any unequal base counts, and positions
    // outside T cost nothing.
    for (int i = 0; i < r.n_cigar; ++i) {
        const int op = r.cigarOp(i);
        const int len = int(r.cigarLen(i));
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            for (int j = 0; j < len; ++j) {
                const int64_t t = ref + j;
                if (t >= 0 && t < int64_t(T.size()) && readIndex + j < r.len && bases[readIndex + j] != T[size_t(t)])
                    sum += quals[readIndex + j];
            }
        }
        if (bam_cigar_ref(op)) ref += len;
        if (bam_cigar_query(op)) readIndex += len;
    }
    return int(std::min<int64_t>(sum, INT_MAX));
}

int findBestConsensus(const std::string& T, int L, const std::vector<AlignedRead*>& reads,
                      std::vector<Consensus>& consenses, std::vector<int>& improved, std::vector<int>& offsets)
{
    // Each consensus is bounded by the best sum so far and must beat it strictly, so among equal
    // sums the earliest consensus wins.
    int best = -1;
    std::vector<int> idx, off;
    for (size_t k = 0; k < consenses.size(); ++k) {
        idx.clear();
        off.clear();
        const int bestSum = best >= 0 ? consenses[size_t(best)].mismatchSum : INT_MAX;
        const bool done = scoreConsensus(
            reads, consenses[k], L, [&] { return bestSum; },
            [&](size_t i, int o) {
                idx.push_back(int(i));
                off.push_back(o);
            });
        // An abandoned consensus is never chosen; a complete one replaces the best only with a
        // smaller sum, and its improved reads and offsets are copied.
        if (done && (best < 0 || consenses[k].mismatchSum < bestSum)) {
            best = int(k);
            improved = idx;
            offsets = off;
        }
    }
    return best;
}

int findBestConsensusCoop(const std::string& T, int L, const std::vector<AlignedRead*>& reads,
                          std::vector<Consensus>& consenses, std::vector<int>& improved, std::vector<int>& offsets,
                          thread_coop* pool, int chunkSize)
{
    const size_t nr = reads.size(), nc = consenses.size();
    // One row per consensus and one entry per read: INT32_MIN marks a read not improved, any other
    // value its offset in the consensus.
    std::vector<int32_t> table(nr * nc, INT32_MIN);
    std::vector<char> complete(nc, 0);
    std::atomic<int32_t> shared(INT32_MAX);
    // Consensuses per task, roughly chunkSize / reads rounded up and at least 1: chunkSize 1000
    // with 300 reads gives 4.
    const size_t per = std::max<size_t>(1, (size_t(chunkSize) + nr - 1) / std::max<size_t>(nr, 1));
    std::vector<std::future<void>> futures;
    for (size_t first = 0; first < nc; first += per) {
        const size_t last = std::min(nc, first + per);
        // Tasks capture the locals by reference; every future is waited on below before they go
        // out of scope.
        futures.push_back(pool->async([&, first, last] {
            static Timer* timer = Timer::get("cleanReads_findBestConChunk");
            Timer::Stage stage(timer);
            for (size_t k = first; k < last; ++k) {
                int32_t* row = table.data() + k * nr;
                const bool done = scoreConsensus(
                    reads, consenses[k], L, [&] { return shared.load(std::memory_order_relaxed); },
                    [&](size_t i, int o) { row[i] = o; });
                if (!done) continue;
                complete[k] = 1;
                int32_t cur = shared.load();
                // Lowers the shared bound to this sum only while it is smaller; other tasks may
                // read a slightly larger bound, which only makes them prune later.
                while (consenses[k].mismatchSum < cur && !shared.compare_exchange_weak(cur, consenses[k].mismatchSum)) {
                }
            }
        }));
    }
    std::exception_ptr failure;
    for (auto& f : futures) {
        pool->run(0);
        try {
            f.get();
        } catch (...) {
            // The first exception is kept, but every future is still awaited before it is
            // rethrown.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    int best = -1;
    // Among completed consensuses the lowest sum wins, and ties go to the lower index.
    for (size_t k = 0; k < nc; ++k)
        if (complete[k] && (best < 0 || consenses[k].mismatchSum < consenses[size_t(best)].mismatchSum)) best = int(k);
    improved.clear();
    offsets.clear();
    if (best >= 0)
        for (size_t i = 0; i < nr; ++i)
            if (table[size_t(best) * nr + i] != INT32_MIN) {
                improved.push_back(int(i));
                offsets.push_back(table[size_t(best) * nr + i]);
            }
    return best;
}

bool checkMismatchReduction(const std::vector<AlignedRead*>& reads, const std::string& T, int L, FILE* dbg)
{
    const size_t n = T.size();
    // Per position of T: total quality of the bases covering it and of those that mismatch, for
    // the original and for the new alignments.
    std::vector<int64_t> origMis(n, 0), origTot(n, 0), cleanMis(n, 0), cleanTot(n, 0);
    for (const AlignedRead* ar : reads) {
        const Read& r = *ar->read;
        int matchOps = 0;
        for (int i = 0; i < r.n_cigar; ++i) {
            const int op = r.cigarOp(i);
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) ++matchOps;
        }
        // Reads whose own cigar has more than one match operation are left out entirely.
        if (matchOps > 1) continue;
        const char* bases = r.bases();
        const uint8_t* quals = reinterpret_cast<const uint8_t*>(r.quals());
        const int u = ar->unclippedLength();
        for (int j = 0; j < u; ++j) {
            // The original placement is counted gap-free from pos over the unclipped bases.
            const int64_t t = int64_t(r.pos) - L + j;
            if (t < 0 || t >= int64_t(n)) continue;
            const int b = ar->softStart + j;
            origTot[size_t(t)] += quals[b];
            if (bases[b] != T[size_t(t)]) origMis[size_t(t)] += quals[b];
        }
        std::vector<uint32_t> own;
        const std::vector<uint32_t>* cigar = &ar->newCigar;
        // A read without a new alignment is counted along its own cigar.
        if (cigar->empty()) {
            own.assign(r.cigar, r.cigar + r.n_cigar);
            cigar = &own;
        }
        int64_t ref = int64_t(ar->alignStart()) - L;
        int readIndex = 0;
        for (uint32_t w : *cigar) {
            const int op = int(w & 0xf);
            const int len = int(w >> 4);
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                for (int j = 0; j < len; ++j) {
                    const int64_t t = ref + j;
                    const int b = readIndex + j;
                    if (t < 0 || t >= int64_t(n) || b >= r.len) continue;
                    cleanTot[size_t(t)] += quals[b];
                    if (bases[b] != T[size_t(t)]) cleanMis[size_t(t)] += quals[b];
                }
                ref += len;
                readIndex += len;
            } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                readIndex += len;
            } else if (op == BAM_CDEL) {
                ref += len;
            }
        }
    }
    int nOrig = 0, nCleaned = 0;
    for (size_t t = 0; t < n; ++t) {
        // Positions where the mismatch sum did not change are skipped. A position with mismatches
        // over 15% of its quality before counts as original noise, and also as cleaned noise when
        // its cleaned mismatch ratio is above a quarter of the old one: 30 of 100 before and 10 of
        // 100 after gives 1000 > 750, so it counts for both.
        if (cleanMis[t] == origMis[t]) continue;
        if (double(origMis[t]) > 0.15 * double(origTot[t])) {
            ++nOrig;
            if (double(cleanMis[t]) * double(origTot[t]) > 0.25 * double(origMis[t]) * double(cleanTot[t])) ++nCleaned;
        } else if (double(cleanMis[t]) > 0.15 * double(cleanTot[t])) {
            ++nCleaned;
        }
    }
    // Accepted when there was no noisy position before, or fewer remain after.
    const bool reduced = nOrig == 0 || nCleaned < nOrig;
    if (dbg != nullptr)
        std::fprintf(dbg, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", nOrig, nCleaned, reduced ? 't' : 'f');
    return reduced;
}

// ---------------------------------------------------------------------------

void Realigner::Engine::realignTarget(const RealignTarget& target, std::list<Read*>& reads)
{
    static Timer* separateTimer = Timer::get("separateReadsToClean");
    static Timer* cleanTimer = Timer::get("cleanRead");
    static Timer* memTimer = Timer::get("cleanAlignedReadMem");
    const int64_t b = target.eventStart, c = target.eventStop;
    // Targets with a negative start, a stop before the start, or a span of 500 bases or more are
    // skipped.
    if (!(b >= 0 && c >= b && c - b < 500)) return;
    if ((debugLevel & kDbgTarget) != 0 && inPiece(b)) {
        std::fprintf(stderr, "%s:%d", ctx->piece.contig, int(b + 1));
        if (b < c) std::fprintf(stderr, "-%d", int(c + 1));
        std::fputc('\n', stderr);
    }
    std::vector<Read*> toClean, notToClean;
    bool capped = false;
    {
        Timer::Stage stage(separateTimer);
        auto it = skipEmitted(reads);
        while (it != reads.end() && int64_t((*it)->pos) <= c) {
            Read* r = *it;
            // When a read was taken before, the list's front is popped before r becomes
            // lastEmitted; scanning resumes after the new front.
            if (lastEmitted != nullptr) reads.pop_front();
            lastEmitted = r;
            it = std::next(reads.begin());
            // A read whose end equals its start is treated as one base long for the overlap test.
            const int64_t end = int64_t(r->end) == r->pos ? int64_t(r->pos) + 1 : int64_t(r->end);
            // A read is cleaned when it reaches past the event start, the 454 rules and the flag
            // and class tests let it, and its insert size is within ±3000.
            const bool clean = end > b && !allReadGroups454 && (r->selectKey() & 0x3a0304u) == 0 &&
                               (r->cls & READ_CLASS_BADMATE) == 0 && r->isize >= -3000 && r->isize <= 3000 &&
                               !(anyReadGroup454 && r->readGroup != nullptr && is454(r->readGroup->platform));
            (clean ? toClean : notToClean).push_back(r);
            // At the cap the target is not cleaned, but the reads gathered so far are still passed
            // to output unchanged.
            if (toClean.size() + notToClean.size() >= kMaxTargetReads) {
                capped = true;
                break;
            }
        }
    }
    std::unordered_map<Read*, std::unique_ptr<AlignedRead>> cleaned;
    if (!capped && !toClean.empty()) {
        Timer::Stage stage(cleanTimer);
        cleanReads(target, toClean, cleaned);
    }
    if (!toClean.empty() || !notToClean.empty()) outputCleanedReads(toClean, notToClean, cleaned);
    Timer::Stage stage(memTimer);
    // Clearing the map frees the rebuilt records, timed on its own.
    cleaned.clear();
}

void Realigner::Engine::cleanReads(const RealignTarget& target, std::vector<Read*>& toClean,
                                   std::unordered_map<Read*, std::unique_ptr<AlignedRead>>& cleaned)
{
    static Timer* checkTimer = Timer::get("cleanReads_check");
    static Timer* rangeTimer = Timer::get("cleanReads_getRange");
    static Timer* coverTimer = Timer::get("cleanReads_getCoveredByRead");
    static Timer* refTimer = Timer::get("cleanReads_fetchRef");
    static Timer* knownTimer = Timer::get("cleanReads_generateAltConByKnown");
    static Timer* byReadTimer = Timer::get("cleanReads_generateAltConByRead");
    static Timer* coopTimer = Timer::get("cleanReads_findBestConCoop");
    static Timer* serialTimer = Timer::get("cleanReads_findBestCon");
    static Timer* realignTimer = Timer::get("cleanReads_realignReads");
    const bool dbg = (debugLevel & kDbgClean) != 0;
    const int64_t b = target.eventStart, c = target.eventStop;
    {
        Timer::Stage stage(checkTimer);
        // Reads written by a forced flush cannot take new mate information,
        // nor can realigned reads be put before them: a target within reach
        // of them stays as it is.
        const int64_t reach = std::max<int64_t>(maxIsizeForMatefix, 2 * int64_t(mateFixer.maxMove));
        // reach is the larger of maxIsizeForMatefix and twice the mate fixer's maxMove, compared
        // in unsigned arithmetic.
        if (mateFixer.lastForcedFlushPos != -1 &&
            uint32_t(mateFixer.lastForcedFlushPos + reach) >= uint32_t(toClean.front()->pos))
            return;
        if (dbg) {
            std::fprintf(stderr, "clean reads for %s:%d", ctx->piece.contig, int(b + 1));
            if (b < c) std::fprintf(stderr, "-%d", int(c + 1));
            std::fputc('\n', stderr);
            for (Read* r : toClean) {
                if (const bam1_t* rec = readRecord(r)) printBamRecord(stderr, rec);
                std::fputc('\n', stderr);
            }
            std::fputs("-----\n", stderr);
        }
    }
    int64_t leftmost, rightmost, L, right;
    {
        Timer::Stage stage(rangeTimer);
        int front = 0, back = 0;
        toClean.front()->getSoftClips(front, back);
        const int64_t firstStart = toClean.front()->pos;
        // leftmost is the first read's start minus its leading soft clip, floored at 0 and never
        // past the event stop; rightmost is the furthest clipped end, at least the event start.
        leftmost = std::min<int64_t>(c, front > firstStart ? 0 : firstStart - front);
        rightmost = b;
        for (Read* r : toClean) {
            r->getSoftClips(front, back);
            rightmost = std::max<int64_t>(rightmost, int64_t(r->end) + back);
        }
        // A 30-base margin on each side, the right end capped at the contig length: leftmost 1000
        // and rightmost 1150 give L 970 and right 1180.
        L = leftmost < 30 ? 0 : leftmost - 30;
        right = rightmost + 30;
        if (ctx->contig != nullptr) right = std::min<int64_t>(right, ctx->contig->length);
        if (right <= L) return;
    }
    // coverage marks T positions inside some read's aligned span; a known indel must touch one to
    // become a consensus.
    std::vector<char> coverage(size_t(right - L), 0);
    {
        Timer::Stage stage(coverTimer);
        for (Read* r : toClean)
            for (int64_t i = std::max<int64_t>(r->pos, L); i < std::min<int64_t>(r->end, right); ++i)
                coverage[size_t(i - L)] = 1;
    }
    std::string T;
    {
        Timer::Stage stage(refTimer);
        T.resize(size_t(right - L));
        const int got = ctx->reference->fetch(ctx->piece.contig, uint32_t(L), uint32_t(right), T.data());
        // No bases means no target text; fewer bases than asked shrink T to what came back.
        if (got <= 0) return;
        T.resize(size_t(got));
        if (dbg) std::fprintf(stderr, "leftMostIndex=%d ref=%s\n", int(L + 1), T.c_str());
    }
    const int Li = int(L);
    const int64_t textEnd = L + int64_t(T.size());
    std::vector<Consensus> consenses;
    std::unordered_set<std::string> seen;
    seen.max_load_factor(1.0f);
    // Consensuses are deduplicated by their bases; the first copy is kept, so known-indel
    // consensuses come before read-derived ones.
    auto keep = [&](Consensus&& k) {
        if (seen.insert(k.bases).second) consenses.push_back(std::move(k));
    };
    {
        Timer::Stage stage(knownTimer);
        std::vector<VCFCache::Event*> events;
        for (auto& kc : knownSites) kc->fetch(uint32_t(leftmost), uint32_t(std::max(rightmost, leftmost + 1)), events);
        // Events overlapping a read to clean, by the first such read, then
        // in file order.
        std::vector<const VCFCache::Event*> kept;
        std::vector<char> used(events.size(), 0);
        // Each event appears once, ordered by the first read to clean that it overlaps.
        for (Read* r : toClean)
            for (size_t i = 0; i < events.size(); ++i)
                if (!used[i] && int64_t(events[i]->end) >= r->pos && int64_t(events[i]->pos) < int64_t(r->end)) {
                    used[i] = 1;
                    kept.push_back(events[i]);
                }
        for (const VCFCache::Event* ev : kept) {
            const std::string ref = ev->ref(), alt = ev->alt();
            // Alleles containing a comma and single-base substitutions are skipped.
            if (alt.find(',') != std::string::npos || (ref.size() == 1 && alt.size() == 1)) continue;
            if (int64_t(ev->end) < leftmost || int64_t(ev->pos) >= rightmost) continue;
            if (classifyAllele(int(ref.size()), alt) != kKnownIndel) continue;
            const size_t shorter = std::min(ref.size(), alt.size()), longer = std::max(ref.size(), alt.size());
            if (shorter != 1 || longer <= 1 || ref[0] != alt[0]) continue;
            const int64_t p = ev->pos;
            // The REF allele must lie inside T with at least one base after it.
            if (p < L || p + int64_t(ref.size()) >= textEnd) continue;
            bool covered = false;
            const int64_t upto = std::min<int64_t>(int64_t(coverage.size()), int64_t(ev->end) - L);
            // At least one covered position from p up to the event end.
            for (int64_t i = p - L; i < upto && !covered; ++i) covered = i >= 0 && coverage[size_t(i)] != 0;
            if (!covered) continue;
            Consensus k;
            createConsensus(T, Li, int(p), int(ref.size()), alt, k);
            keep(std::move(k));
        }
        if (dbg) {
            std::fputs("altConsenses from knownIndels:\n", stderr);
            for (const Consensus& k : consenses) {
                printConsensus(stderr, k);
                std::fputc('\n', stderr);
            }
        }
    }
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> altReads;
    std::vector<Read*> refReads;
    int64_t totalRawMismatchSum = 0;
    {
        Timer::Stage stage(byReadTimer);
        for (Read* r : toClean) {
            int front = 0, back = 0;
            r->getSoftClips(front, back);
            // Reads with no cigar or no mismatch at their own place are reference reads and take
            // no part in scoring.
            const int sum = r->n_cigar == 0 ? 0 : mismatchQualSum(*r, T, Li, front, back, 0, INT_MAX);
            if (sum <= 0) {
                refReads.push_back(r);
                continue;
            }
            owned.emplace_back(new AlignedRead(r, front, back));
            AlignedRead* ar = owned.back().get();
            int matchOps = 0;
            for (int i = 0; i < r->n_cigar; ++i) {
                const int op = r->cigarOp(i);
                if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) ++matchOps;
            }
            // Exactly two match operations, as in 20M3D30M, mark a read whose cigar can seed a
            // consensus.
            const bool fromRead = matchOps == 2;
            if (fromRead) {
                ar->setUnclippedCigar();
                // The read's unclipped cigar starts at alignStart - L in T and after the leading
                // soft clip in the bases.
                leftAlignIndel(ar->newCigar, T.data(), int(T.size()), r->bases(), r->len, ar->alignStart() - Li, front,
                               ar->newCigar);
                if (!ar->newCigar.empty() && int(ar->newCigar[0] & 0xf) == BAM_CDEL)
                    ar->newCigar.erase(ar->newCigar.begin());
            }
            // mismatchScore is the gap-free score at the read's position and alignedScore the
            // score along its own cigar; scoreConsensus tests against both.
            ar->mismatchScore = sum;
            // Non-duplicate raw scores form the total the best consensus must beat.
            if ((r->flag & BAM_FDUP) == 0) totalRawMismatchSum += sum;
            ar->alignedScore = alignedMismatchQualSum(*r, T, Li);
            altReads.push_back(ar);
            if (fromRead) {
                Consensus k;
                if (createConsensusFromRead(T, Li, *ar, k)) {
                    if (dbg) {
                        std::fputs("generate consensus by read:\n", stderr);
                        printAlignedRead(stderr, *ar);
                        printConsensus(stderr, k);
                        std::fputc('\n', stderr);
                    }
                    keep(std::move(k));
                }
            }
        }
        if (dbg) {
            std::fprintf(stderr, "From reads totalRawMismatchSum=%lu\n", (unsigned long)totalRawMismatchSum);
            std::fputs("altConsenses:\n", stderr);
            for (const Consensus& k : consenses) {
                printConsensus(stderr, k);
                std::fputc('\n', stderr);
            }
            std::fputs("refReads:\n", stderr);
            for (Read* r : refReads) {
                if (const bam1_t* rec = readRecord(r)) printBamRecord(stderr, rec);
                std::fputc('\n', stderr);
            }
            std::fputs("altReads:\n", stderr);
            for (AlignedRead* ar : altReads) printAlignedRead(stderr, *ar);
        }
    }
    std::vector<int> improved, offsets;
    int best = -1;
    if (!consenses.empty() && !altReads.empty()) {
        // Scoring runs in parallel only with a positive chunkSize, a pool, more read-consensus
        // pairs than one chunk, and at least two consensuses.
        const bool parallel = chunkSize > 0 && ctx->pool != nullptr &&
                              int64_t(chunkSize) < int64_t(altReads.size()) * int64_t(consenses.size()) &&
                              consenses.size() >= 2;
        if (parallel) {
            Timer::Stage stage(coopTimer);
            best = findBestConsensusCoop(T, Li, altReads, consenses, improved, offsets, ctx->pool, chunkSize);
        } else {
            Timer::Stage stage(serialTimer);
            best = findBestConsensus(T, Li, altReads, consenses, improved, offsets);
        }
    }
    // improvement is a tenth of what the best consensus saves: raw 400 and best 340 give 6.0,
    // enough to pass the threshold of 5 below.
    const double improvement =
        best >= 0 ? double(totalRawMismatchSum - consenses[size_t(best)].mismatchSum) * 0.1 : -1.0;
    if (dbg) {
        std::fputs("bestConsensus:", stderr);
        if (best >= 0) printConsensus(stderr, consenses[size_t(best)]);
        std::fputs("\nreadIdx", stderr);
        for (size_t i = 0; i < improved.size(); ++i) std::fprintf(stderr, ":%d-%d", improved[i], offsets[i]);
        // Printed in thousandths, rounded half away from zero.
        std::fprintf(stderr, "\nrealign improve:%d*0.001\n",
                     int(improvement * 1000.0 + (improvement < 0 ? -0.5 : 0.5)));
    }
    if (best < 0 || improvement < 5.0) return;
    Timer::Stage stage(realignTimer);
    Consensus& K = consenses[size_t(best)];
    // The best consensus's indel is left-aligned in place; x and y are both K.start, because the
    // consensus equals T up to there.
    leftAlignIndel(K.cigar, T.data(), int(T.size()), K.bases.data(), int(K.bases.size()), K.start, K.start, K.cigar);
    if (dbg) {
        std::fputs("left aligned bestConsensus:", stderr);
        printConsensus(stderr, K);
        std::fputs("\nupdated reads:\n", stderr);
    }
    // Only the reads placed on the consensus may take a new alignment; the
    // others keep theirs (a read-derived cigar left from the search lacks
    // the read's clips).
    for (AlignedRead* ar : altReads) {
        ar->newCigar.clear();
        ar->newStart = -1;
    }
    size_t placed = 0;
    // Reads are placed in order until one fails; placed counts the successes and the rest are left
    // as they are.
    for (; placed < improved.size(); ++placed)
        if (!updateReadFromConsensus(K, Li, *altReads[size_t(improved[placed])], offsets[placed])) break;
    // When the mismatch check fails the whole target is left unchanged and nothing enters cleaned.
    if (!checkMismatchReduction(altReads, T, Li, dbg ? stderr : nullptr)) return;
    for (size_t i = 0; i < placed; ++i) {
        AlignedRead* ar = altReads[size_t(improved[i])];
        if (!ar->finalizeUpdate(kMaxMove)) continue;
        const int mapq = ar->read->mapq;
        // The mapping quality rises by 10, capped at 254, and 255 stays 255: 60 gives 70, 250
        // gives 254.
        ar->realignedMappingQual = mapq == 255 ? 255 : std::min(mapq + 10, 254);
        ar->computeNM(T.data(), int(T.size()), Li);
        if (dbg) printAlignedRead(stderr, *ar);
        // Ownership moves from owned to cleaned; the reads left in owned are freed when it goes
        // out of scope.
        for (auto& o : owned)
            if (o.get() == ar) {
                cleaned[ar->read] = std::move(o);
                break;
            }
    }
}
