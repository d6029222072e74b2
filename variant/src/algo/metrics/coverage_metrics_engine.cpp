// The worker half of CoverageMetrics: counts the reads and bases of every
// read group locus by locus, writes the piece's per-locus lines to its own
// temporary file and counts the piece's histograms.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "algo/metrics/coverage_metrics.h"
#include "algo/metrics/refseq_table.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"

namespace {

// Base letter -> place in "ACGTND"; every other byte counts as N.
struct BaseCodes {
    // Indexed by byte, each entry gives the letter's place in "ACGTND". Any byte that is not
    // listed gets 4 (N). A lower-case letter shares the code of its upper-case form, so both 'g'
    // and 'G' give 2. Callers add 1 to the code to pick a LocusCounts slot: A→c[1] through N→c[5].
    uint8_t code[256];
    // True only for the eight letters ACGTacgt. exec uses it to skip reference loci that are not a
    // plain base unless includeRefN is set.
    bool acgt[256];
    BaseCodes()
    {
        for (int i = 0; i < 256; ++i) {
            code[i] = 4;
            acgt[i] = false;
        }
        const char* letters = "ACGTND";
        for (int k = 0; k < 6; ++k) {
            code[static_cast<uint8_t>(letters[k])] = static_cast<uint8_t>(k);
            code[static_cast<uint8_t>(letters[k] + ('a' - 'A'))] = static_cast<uint8_t>(k);
        }
        for (const char* c = "ACGTacgt"; *c != '\0'; ++c) acgt[static_cast<uint8_t>(*c)] = true;
    }
};

// The function-local static is built once, on the first call. The Engine constructor calls this so
// that the table exists before any exec.
const BaseCodes& baseCodes()
{
    static const BaseCodes codes;
    return codes;
}

// Appends the decimal digits of v.
inline void appendInt(std::string& s, int64_t v)
{
    char buf[24];
    char* e = buf + sizeof buf;
    char* p = e;
    const bool neg = v < 0;
    uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (neg) *--p = '-';
    s.append(p, static_cast<size_t>(e - p));
}

// Moves the mates that overlap each other out of `reads` into `pairs`, the
// earlier one first.  Mates are two records of one name and read group that
// point at each other's positions on one contig: a supplementary record, or
// a template of another read group that happens to share the name, is not
// taken for a mate.
void pairOverlappingMates(std::list<Read*>& reads, std::list<Read*>& pairs)
{
    // Holds reads not yet matched, keyed by a view of the read's own name. List iterators stay
    // valid when other elements are erased, so they can be stored here and erased later.
    std::unordered_multimap<std::string_view, std::list<Read*>::iterator> waiting;
    for (auto it = reads.begin(); it != reads.end();) {
        const Read* r = *it;
        // A read is skipped if it is unpaired, has no mate position, has its mate on another
        // contig, has no name, or has its mate starting at or after its own end. In each case the
        // two cannot overlap. For example, pos 100, end 150 and mpos 150 is skipped.
        if ((r->flag & BAM_FPAIRED) == 0 || r->mpos < 0 || r->mtid != r->tid || r->name == nullptr ||
            static_cast<int64_t>(r->mpos) >= static_cast<int64_t>(r->end)) {
            ++it;
            continue;
        }
        const std::string_view name(r->name);
        auto range = waiting.equal_range(name);
        auto match = waiting.end();
        for (auto w = range.first; w != range.second; ++w) {
            const Read* m = *w->second;
            // A match needs mutual positions and the same read group. The waiting record was seen
            // earlier in the list, so it is pushed first.
            if (m->readGroup == r->readGroup && m->mpos == r->pos && r->mpos == m->pos) {
                match = w;
                break;
            }
        }
        // With no mate waiting, this record is remembered. A further record of the same name that
        // points elsewhere also just waits and stays in `reads`.
        if (match == waiting.end()) {
            waiting.emplace(name, it);
            ++it;
            continue;
        }
        pairs.push_back(*match->second);
        pairs.push_back(*it);
        reads.erase(match->second);
        waiting.erase(match);
        // Both mates are removed from `reads` so that countReads does not count them again. erase
        // returns the next iterator, which advances the loop.
        it = reads.erase(it);
    }
}

} // namespace

// The bins are laid out group-major: bin b of group g is at g*binCount+b. With ranks false, the
// rank arrays stay empty, and convert tests that emptiness to skip rankings.
void CoverageMetrics::FlatCoverage::reset(size_t groups, size_t binCount, bool ranks)
{
    loci = depthSum = 0;
    bins.assign(groups * binCount, 0);
    groupSum.assign(groups, 0);
    nonzero.assign(groups, 0);
    rankBins.assign(ranks ? groups * binCount : 0, 0);
    rankNonzero.assign(ranks ? groups : 0, 0);
}

// Builds one LocusCounts vector slot and one active flag per read group, and one depth per output
// group across all partitions. Per-group base counts are kept only when they are printed.
CoverageMetrics::Engine::Engine(const AlgoContext& context, CoverageMetrics* algo)
    : Algo::Engine(context, algo), owner(algo), options(algo->options)
{
    baseCodes();
    const size_t rgs = owner->readGroupKeys.size();
    readCounts.resize(rgs);
    active.assign(rgs, 0);
    groupDepth.assign(owner->groupCount, 0);
    if (options.printBaseCounts) groupCounts.assign(owner->groupCount, LocusCounts());
}

CoverageMetrics::Engine::~Engine() = default;

// Resets all per-piece state. targetsOf = UINT32_MAX matches no real segment value, so the first
// locus always rebuilds the gene targets.
ReadWindow CoverageMetrics::Engine::prepare()
{
    const ReadWindow window = Algo::Engine::prepare();
    piece.reset(owner->groupCount, owner->layout.size(), !options.omitLocusStat);
    genes.clear();
    targets.clear();
    targetsOf = UINT32_MAX;
    segments = nullptr;
    segment = 0;
    if (!owner->genes.empty()) {
        auto it =
            ctx->piece.contig != nullptr ? owner->exonSegments.find(ctx->piece.contig) : owner->exonSegments.end();
        if (it != owner->exonSegments.end()) {
            segments = &it->second;
            const int64_t start = ctx->piece.start;
            // partition_point finds the first exon segment ending after the piece start. It relies
            // on the segments ending at or before `start` all coming first.
            segment = static_cast<size_t>(std::partition_point(segments->begin(), segments->end(),
                                                               [&](const ExonSegment& s) { return s.end <= start; }) -
                                          segments->begin());
        }
    }
    // Any earlier piece file is dropped before the early return, so a piece without base output
    // leaves pieceFile empty and exec writes no lines.
    pieceFile.discard();
    if (options.omitBaseOutput) return window;
    pieceFile = openPiece(owner->outputPath);
    fileBuffer.resize(1 << 18);
    // A 256 KiB fully buffered stream. setvbuf must be called before any I/O on the stream.
    std::setvbuf(pieceFile.stream(), fileBuffer.data(), _IOFBF, fileBuffer.size());
    return window;
}

// Returns null for a read with no group or with a group index past the known groups. Callers then
// skip the read.
LocusCounts* CoverageMetrics::Engine::countsOf(const Read* r)
{
    if (r->readGroup == nullptr) return nullptr;
    const size_t rg = static_cast<size_t>(r->readGroup->index);
    if (rg >= readCounts.size()) return nullptr;
    return readCounts[rg].data();
}

// Sets up iteration over match and deletion segments clipped to [from, to), and returns false when
// the clipped span is empty. The fragment clip applies to paired reads with both ends mapped, on
// opposite strands, and with 0 < |isize| or isize ≤ 100. A reverse read starts no earlier than
// mpos. A forward read ends at pos+|isize|: for pos 1000, mpos 1020 and isize 80, the test 1000 ≤
// 1100 holds, so the end becomes 1080.
bool CoverageMetrics::Engine::startSegments(const Read* r, Read::SegmentIter& it, Locus from, Locus to) const
{
    r->initSegmentIter(it, from, to, SegMatch | SegDeletion);
    // Fragment clipping: in a short insert, the bases read past the other
    // end of the fragment (adapter) are not counted.
    const int32_t isize = r->isize;
    if (isize != 0 && isize <= 100 && (r->flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) == BAM_FPAIRED &&
        ((r->flag & BAM_FREVERSE) != 0) != ((r->flag & BAM_FMREVERSE) != 0)) {
        if (r->isReverse()) {
            if (static_cast<int64_t>(r->end) > static_cast<int64_t>(r->mpos) + 1) it.beg = std::max(it.beg, r->mpos);
        } else if (static_cast<int64_t>(r->pos) <= static_cast<int64_t>(r->mpos) + isize) {
            const int64_t hi = static_cast<int64_t>(r->pos) + (isize < 0 ? -static_cast<int64_t>(isize) : isize);
            it.end = static_cast<int32_t>(std::min<int64_t>(it.end, hi));
        }
    }
    return it.beg < it.end;
}

// Skips empty segments and copies the iterator's type, span and read offset into s.
bool CoverageMetrics::Engine::nextSeg(const Read* r, Read::SegmentIter& it, Seg& s)
{
    while (r->nextSegment(it)) {
        if (it.sloc >= it.eloc) continue;
        s.type = it.type;
        s.sloc = it.sloc;
        s.eloc = it.eloc;
        s.soff = it.soff;
        return true;
    }
    return false;
}

// Adds one read segment's counts over loci [from, to). A read outside the mapq range, or an empty
// range, adds nothing.
void CoverageMetrics::Engine::countSegment(const Read* r, const Seg& s, int32_t from, int32_t to)
{
    if (static_cast<int32_t>(r->mapq) < options.minMapQual || static_cast<int32_t>(r->mapq) > options.maxMapQual ||
        from >= to)
        return;
    LocusCounts* lc = countsOf(r);
    if (lc == nullptr) return;
    // Rebases the pointer so that lc[p] addresses readCounts[rg][p - stepStart], letting callers
    // index by absolute locus.
    lc -= stepStart;
    if (s.type == SegDeletion) {
        // For a deletion, c[6] counts the deletion site unless ignoreDelSites is set, and depth
        // c[0] rises only with includeDel.
        const int32_t dAdd = options.ignoreDelSites ? 0 : 1, depthAdd = options.includeDel ? 1 : 0;
        for (int32_t p = from; p < to; ++p) {
            lc[p].c[6] += dAdd;
            lc[p].c[0] += depthAdd;
        }
        return;
    }
    if (r->len <= 0) return;
    const uint8_t* quals = reinterpret_cast<const uint8_t*>(r->quals());
    // A read stored without qualities: its bases count as quality 0.
    const bool noQuals = quals == nullptr || quals[0] == 0xff;
    const int32_t lo = options.minBaseQual, hi = options.maxBaseQual;
    const int32_t shift = s.soff - s.sloc;
    from = std::max(from, -shift);
    // shift maps a locus to its read offset. For soff 10 and sloc 500, locus 505 is offset 15.
    // Clipping keeps p+shift within [0, len).
    to = std::min(to, r->len - shift);
    if (!options.printBaseCounts) {
        // Only the depth is printed: the bases need not be decoded.
        if (noQuals) {
            // Absent qualities count as quality 0, which passes only when minBaseQual ≤ 0 ≤
            // maxBaseQual.
            if (lo > 0 || hi < 0) return;
            for (int32_t p = from; p < to; ++p) lc[p].c[0] += 1;
            return;
        }
        for (int32_t p = from; p < to; ++p) {
            const int32_t q = quals[p + shift];
            lc[p].c[0] += (q >= lo && q <= hi) ? 1 : 0;
        }
        return;
    }
    const BaseCodes& codes = baseCodes();
    const uint8_t* bases = reinterpret_cast<const uint8_t*>(r->bases());
    for (int32_t p = from; p < to; ++p) {
        const int32_t qi = p + shift;
        const int32_t q = noQuals ? 0 : quals[qi];
        if (q < lo || q > hi) continue;
        LocusCounts& c = lc[p];
        c.c[1 + codes.code[bases[qi]]] += 1;
        c.c[0] += 1;
    }
}

// Counts the common part of two overlapping mates. A locus counts only where both bases are equal,
// and then once: for a, if a passes mapq and its quality lies in range, otherwise for b under the
// same tests. Where the bases differ, nothing is counted. Offsets outside either read are skipped.
void CoverageMetrics::Engine::countAgreeingOverlap(const Read* a, const Seg& sa, const Read* b, const Seg& sb,
                                                   int32_t from, int32_t to)
{
    auto qualifies = [&](const Read* r) {
        return static_cast<int32_t>(r->mapq) >= options.minMapQual &&
               static_cast<int32_t>(r->mapq) <= options.maxMapQual;
    };
    const bool qa = qualifies(a), qb = qualifies(b);
    if (!qa && !qb) return;
    LocusCounts* ca = countsOf(a);
    LocusCounts* cb = countsOf(b);
    if (ca == nullptr || cb == nullptr || a->len <= 0 || b->len <= 0) return;
    ca -= stepStart;
    cb -= stepStart;
    const BaseCodes& codes = baseCodes();
    const uint8_t* basesA = reinterpret_cast<const uint8_t*>(a->bases());
    const uint8_t* basesB = reinterpret_cast<const uint8_t*>(b->bases());
    const uint8_t* qualsA = reinterpret_cast<const uint8_t*>(a->quals());
    const uint8_t* qualsB = reinterpret_cast<const uint8_t*>(b->quals());
    const bool noA = qualsA == nullptr || qualsA[0] == 0xff, noB = qualsB == nullptr || qualsB[0] == 0xff;
    const int32_t lo = options.minBaseQual, hi = options.maxBaseQual;
    for (int32_t p = from; p < to; ++p) {
        const int32_t ia = sa.soff + (p - sa.sloc), ib = sb.soff + (p - sb.sloc);
        if (ia < 0 || ia >= a->len || ib < 0 || ib >= b->len) continue;
        if (basesA[ia] != basesB[ib]) continue;
        const int32_t q1 = noA ? 0 : qualsA[ia], q2 = noB ? 0 : qualsB[ib];
        if (qa && q1 >= lo && q1 <= hi) {
            ca[p].c[1 + codes.code[basesA[ia]]] += 1;
            ca[p].c[0] += 1;
        } else if (qb && q2 >= lo && q2 <= hi) {
            cb[p].c[1 + codes.code[basesB[ib]]] += 1;
            cb[p].c[0] += 1;
        }
    }
}

// Counts every segment of the unpaired or non-overlapping reads in full. Reads outside the mapq
// range are dropped before their segments are walked.
void CoverageMetrics::Engine::countReads(const std::list<Read*>& reads, Locus from, Locus to)
{
    Read::SegmentIter it;
    Seg s;
    for (const Read* r : reads) {
        if (static_cast<int32_t>(r->mapq) < options.minMapQual || static_cast<int32_t>(r->mapq) > options.maxMapQual)
            continue;
        if (!startSegments(r, it, from, to)) continue;
        while (nextSeg(r, it, s)) countSegment(r, s, s.sloc, s.eloc);
    }
}

// Takes the pairs two at a time; an odd last read is ignored. It walks both reads' segments in
// locus order, like a merge. Deletions go straight to their own read. Disjoint segments are
// counted alone. Overlaps are split as follows: with a at [100,150) and b at [120,180), a counts
// [100,120), the overlap [120,150) is counted once, and b continues at [150,180).
void CoverageMetrics::Engine::countMatePairs(const std::list<Read*>& pairs, Locus from, Locus to)
{
    for (auto p = pairs.begin(); p != pairs.end();) {
        const Read* a = *p++;
        if (p == pairs.end()) break;
        const Read* b = *p++;
        Read::SegmentIter ia, ib;
        Seg sa{}, sb{};
        bool hasA = startSegments(a, ia, from, to) && nextSeg(a, ia, sa);
        bool hasB = startSegments(b, ib, from, to) && nextSeg(b, ib, sb);
        // The overlap is counted from a alone, with no base comparison, when countType is 1 or
        // when both mates start at the same locus.
        const bool once = options.countType == 1 || a->pos == b->pos;
        auto skipTo = [](Seg& s, int32_t x) {
            // Moves sloc and soff together, so that a locus still maps to the same read offset
            // after part of the segment is consumed.
            s.soff += x - s.sloc;
            s.sloc = x;
        };
        while (hasA || hasB) {
            if (!hasB || (hasA && sa.type == SegDeletion)) {
                countSegment(a, sa, sa.sloc, sa.eloc);
                hasA = nextSeg(a, ia, sa);
                continue;
            }
            if (!hasA || sb.type == SegDeletion) {
                countSegment(b, sb, sb.sloc, sb.eloc);
                hasB = nextSeg(b, ib, sb);
                continue;
            }
            if (sa.eloc <= sb.sloc) {
                countSegment(a, sa, sa.sloc, sa.eloc);
                hasA = nextSeg(a, ia, sa);
                continue;
            }
            if (sb.eloc <= sa.sloc) {
                countSegment(b, sb, sb.sloc, sb.eloc);
                hasB = nextSeg(b, ib, sb);
                continue;
            }
            // The aligned segments overlap: what lies before the other one
            // counts for its own read, the common part once.
            if (sa.sloc < sb.sloc) {
                countSegment(a, sa, sa.sloc, sb.sloc);
                skipTo(sa, sb.sloc);
            } else if (sb.sloc < sa.sloc) {
                countSegment(b, sb, sb.sloc, sa.sloc);
                skipTo(sb, sa.sloc);
            }
            const int32_t ovEnd = std::min(sa.eloc, sb.eloc);
            if (once)
                countSegment(a, sa, sa.sloc, ovEnd);
            else
                countAgreeingOverlap(a, sa, b, sb, sa.sloc, ovEnd);
            skipTo(sa, ovEnd);
            skipTo(sb, ovEnd);
            if (sa.sloc >= sa.eloc) hasA = nextSeg(a, ia, sa);
            if (sb.sloc >= sb.eloc) hasB = nextSeg(b, ib, sb);
        }
    }
}

// Adds one locus to f. The histogram bins record only nonzero group depths, and convert later adds
// the zero-depth loci as loci minus nonzero.
void CoverageMetrics::Engine::addLocus(FlatCoverage& f, int64_t total, bool ranks)
{
    const HistogramLayout& layout = owner->layout;
    const size_t B = layout.size();
    f.loci += 1;
    f.depthSum += total;
    const size_t G = groupDepth.size();
    for (size_t g = 0; g < G; ++g) {
        const int64_t d = groupDepth[g];
        if (d == 0) continue;
        f.bins[g * B + layout.binOf(d)] += 1;
        f.groupSum[g] += d;
        f.nonzero[g] += 1;
    }
    if (!ranks) return;
    for (const Partition& part : owner->parts) {
        // One group: its ranking is its own histogram, copied at the end.
        if (part.groups.size() == 1) continue;
        // In a partition of several groups, the nonzero depths are sorted in descending order and
        // the j-th largest goes to rank j. For depths 3, 0, 7 this gives [7, 3]: rank 0 takes
        // bin(7) and rank 1 takes bin(3), while rank 2 is filled with zero in convert.
        rankScratch.clear();
        for (size_t g = 0; g < part.groups.size(); ++g)
            if (groupDepth[part.offset + g] != 0) rankScratch.push_back(groupDepth[part.offset + g]);
        if (rankScratch.size() > 1) std::sort(rankScratch.begin(), rankScratch.end(), std::greater<int64_t>());
        for (size_t j = 0; j < rankScratch.size(); ++j) {
            f.rankBins[(part.offset + j) * B + layout.binOf(rankScratch[j])] += 1;
            f.rankNonzero[part.offset + j] += 1;
        }
    }
}

// Creates entries lazily and without rank arrays. Key 0 holds loci in no exon, and gene g is
// stored at g+1.
CoverageMetrics::FlatCoverage& CoverageMetrics::Engine::geneEntry(uint32_t index)
{
    auto it = genes.find(index);
    if (it == genes.end()) {
        it = genes.emplace(index, FlatCoverage()).first;
        it->second.reset(owner->groupCount, owner->layout.size(), false);
    }
    return it->second;
}

// Appends the line "contig:pos" with a 1-based position, then the total, then the mean depth per
// group of each partition to two decimals (7 over 2 groups prints "3.50"). Each group's depth
// follows, optionally with its "A:n C:n G:n T:n N:n " counts and "D:n".
void CoverageMetrics::Engine::appendLine(const char* contig, Locus p, int64_t total)
{
    text += contig;
    text += ':';
    appendInt(text, static_cast<int64_t>(p) + 1);
    text += '\t';
    appendInt(text, total);
    for (const Partition& part : owner->parts) {
        text += '\t';
        const size_t n = part.groups.size();
        if (n == 1) {
            // With one group, the mean is the total itself, so it is printed as an integer plus
            // ".00" without snprintf.
            appendInt(text, total);
            text += ".00";
        } else {
            char buf[64];
            const int k = std::snprintf(buf, sizeof buf, "%.2f", n == 0 ? 0.0 : static_cast<double>(total) / n);
            text.append(buf, static_cast<size_t>(k));
        }
    }
    static const char kLetters[] = "ACGTN";
    for (size_t g = 0; g < groupDepth.size(); ++g) {
        text += '\t';
        appendInt(text, groupDepth[g]);
        if (!options.printBaseCounts) continue;
        text += '\t';
        for (int k = 0; k < 5; ++k) {
            text += kLetters[k];
            text += ':';
            appendInt(text, groupCounts[g].c[k + 1]);
            text += ' ';
        }
        if (options.includeDel) {
            text += "D:";
            appendInt(text, groupCounts[g].c[6]);
        }
    }
    text += '\n';
}

Locus CoverageMetrics::Engine::exec(Locus from, Locus to)
{
    static Timer* refTimer = Timer::get("fetch_ref");
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* overlapTimer = Timer::get("find_overlaps");
    static Timer* docTimer = Timer::get("doc");
    // A bad range, or a missing reference or read cache, is treated as done.
    if (to <= from || ctx->reference == nullptr || ctx->readCache == nullptr) return to;
    ref.resize(to - from);
    int n;
    {
        Timer::Stage stage(refTimer);
        n = ctx->reference->fetch(ctx->piece.contig, from, to, ref.data());
    }
    if (n < 0)
        throw RuntimeError(
            named_error(owner->name, "Failed to fetch reference %s:%u-%u", ctx->piece.contig, from + 1, to));
    if (n == 0) return to;
    // The reference may return fewer than to-from bases. In that case only [from, from+n) is
    // counted, yet `to` is still returned.
    const Locus end = from + static_cast<Locus>(n);
    const size_t len = end - from;
    // stepStart must be set before counting, because countSegment rebases its arrays by it.
    stepStart = from;

    std::list<Read*> reads, pairs;
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetch(from, end, options.readFlagMask, reads);
    }
    // Pairing happens only when countType is nonzero. The paired mates leave `reads` and are
    // counted only through countMatePairs.
    if (options.countType != 0) {
        Timer::Stage stage(overlapTimer);
        pairOverlappingMates(reads, pairs);
    }

    Timer::Stage stage(docTimer);
    // Collects the distinct read groups present in this step; the active flags prevent duplicates.
    // Only these groups get freshly zeroed arrays of len loci, and only these are read below.
    activeList.clear();
    for (const std::list<Read*>* list : {&reads, &pairs})
        for (const Read* r : *list) {
            if (r->readGroup == nullptr) continue;
            const size_t rg = static_cast<size_t>(r->readGroup->index);
            if (rg >= active.size() || active[rg]) continue;
            active[rg] = 1;
            activeList.push_back(static_cast<int32_t>(rg));
        }
    for (int32_t rg : activeList) readCounts[static_cast<size_t>(rg)].assign(len, LocusCounts());
    countReads(reads, from, end);
    countMatePairs(pairs, from, end);

    const BaseCodes& codes = baseCodes();
    const bool ranks = !options.omitLocusStat;
    const char* contig = ctx->piece.contig;
    const bool lines = bool(pieceFile);
    text.clear();
    for (size_t i = 0; i < len; ++i) {
        // Loci whose reference base is not ACGT get no line and no histogram count unless
        // includeRefN is set.
        if (!options.includeRefN && !codes.acgt[static_cast<uint8_t>(ref[i])]) continue;
        int64_t total = 0;
        std::fill(groupDepth.begin(), groupDepth.end(), 0);
        if (options.printBaseCounts) std::fill(groupCounts.begin(), groupCounts.end(), LocusCounts());
        for (int32_t rg : activeList) {
            const LocusCounts& c = readCounts[static_cast<size_t>(rg)][i];
            total += c.c[0];
            for (const Partition& part : owner->parts) {
                // Each read group adds to exactly one group per partition, at index offset +
                // groupOf[rg].
                const size_t g = part.offset + static_cast<size_t>(part.groupOf[static_cast<size_t>(rg)]);
                groupDepth[g] += c.c[0];
                if (options.printBaseCounts)
                    for (int k = 0; k < 7; ++k) groupCounts[g].c[k] += c.c[k];
            }
        }
        const Locus p = from + static_cast<Locus>(i);
        if (lines) appendLine(contig, p, total);
        addLocus(piece, total, ranks);
        if (!owner->genes.empty()) {
            // The gene entries whose exons hold the locus, else "UNKNOWN".
            while (segments != nullptr && segment < segments->size() &&
                   static_cast<int64_t>((*segments)[segment].end) <= static_cast<int64_t>(p))
                ++segment;
            uint32_t which = 0; // 0: none
            if (segments != nullptr && segment < segments->size() &&
                static_cast<int64_t>((*segments)[segment].start) <= static_cast<int64_t>(p))
                which = static_cast<uint32_t>(segment) + 1;
            if (which != targetsOf) {
                targets.clear();
                if (which == 0)
                    targets.push_back(&geneEntry(0));
                else
                    for (uint32_t g : (*segments)[segment].genes) targets.push_back(&geneEntry(g + 1));
                targetsOf = which;
            }
            for (FlatCoverage* t : targets) addLocus(*t, total, false);
        }
    }
    // Clearing the flags leaves active all zero for the next step.
    for (int32_t rg : activeList) active[static_cast<size_t>(rg)] = 0;
    // The whole step's text goes out in one fwrite. A short write throws with the errno message.
    if (lines && !text.empty() && std::fwrite(text.data(), 1, text.size(), pieceFile.stream()) != text.size())
        throw RuntimeError(
            named_error(owner->name, "Failed to write to file %s: %s", pieceFile.path().c_str(), std::strerror(errno)));
    return to;
}

// Copies each group's bin slice, adding the zero-depth loci into the zero bin: 10 loci with 7
// nonzero gives zeroBin += 3. The group histograms are keyed by partition mask and group name. A
// single-group partition's ranking copies that group's histogram.
void CoverageMetrics::Engine::convert(FlatCoverage& f, CoverageAccumulator& out) const
{
    const HistogramLayout& layout = owner->layout;
    const size_t B = layout.size();
    const size_t zeroBin = layout.binOf(0);
    out.loci = f.loci;
    out.depthSum = f.depthSum;
    for (const Partition& part : owner->parts) {
        auto& groups = out.groups[part.mask];
        for (size_t g = 0; g < part.groups.size(); ++g) {
            const size_t i = part.offset + g;
            GroupDepthHistogram& h = groups[part.groups[g]];
            h.layout = &layout;
            h.bins.assign(f.bins.begin() + static_cast<std::ptrdiff_t>(i * B),
                          f.bins.begin() + static_cast<std::ptrdiff_t>((i + 1) * B));
            h.bins[zeroBin] += f.loci - f.nonzero[i];
            h.loci = f.loci;
            h.depthSum = f.groupSum[i];
        }
        if (f.rankBins.empty()) continue;
        auto& ranks = out.ranks[part.mask];
        ranks.resize(part.groups.size());
        for (size_t j = 0; j < part.groups.size(); ++j) {
            const size_t i = part.offset + j;
            DepthHistogram& h = ranks[j];
            h.layout = &layout;
            if (part.groups.size() == 1) {
                h.bins = groups[part.groups[0]].bins;
                h.loci = f.loci;
                continue;
            }
            h.bins.assign(f.rankBins.begin() + static_cast<std::ptrdiff_t>(i * B),
                          f.rankBins.begin() + static_cast<std::ptrdiff_t>((i + 1) * B));
            h.bins[zeroBin] += f.loci - f.rankNonzero[i];
            h.loci = f.loci;
        }
    }
}

// Closes out the piece file, converts the piece and each gene entry, and clears genes for the next
// piece.
std::unique_ptr<Algo::Result> CoverageMetrics::Engine::result()
{
    auto r = std::make_unique<Result>();
    if (pieceFile) r->pieceFile = pieceFile.finish();
    convert(piece, r->coverage);
    for (auto& kv : genes) {
        r->genes.emplace_back(kv.first, CoverageAccumulator());
        convert(kv.second, r->genes.back().second);
    }
    // bytes is a size estimate: 1024 plus one histogram block per accumulator, doubled for
    // rankings, plus one block per gene. For 4 groups × 50 bins, per = 1600, so with ranks and no
    // genes the result is 4224.
    const size_t per = owner->groupCount * owner->layout.size() * sizeof(int64_t);
    r->bytes = 1024 + per * (options.omitLocusStat ? 1 : 2) + per * r->genes.size();
    genes.clear();
    return r;
}
