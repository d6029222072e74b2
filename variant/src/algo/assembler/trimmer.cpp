/*
 * Narrows an active region to the part that holds variation and cuts every haplotype down to it.
 * Both entry points first gather the given events plus each haplotype's events against the
 * reference haplotype. From these they derive a call region inside the active region and a padded
 * extended region. zuvurerovEegion then applies indel protection and deletion slack. Last,
 * trimHaplotypes cuts CIGARs and bases to that span and appends deduplicated copies to trimmed.
 * trim pads by event kind and caps the extension by a margin; trimRegion pads each event on its
 * own, repeat-aware for indels.
 */
#include "algo/assembler/trimmer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "algo/assembler/invariant.h"

namespace {

// a - b, 0 when b > a.
int64_t minusOrZero(int64_t a, int64_t b) { return b > a ? 0 : a - b; }

// Half-open test: an event of zero length at a.start does not overlap, e.g. [3,3) against [3,10),
// while [5,5) does.
bool overlaps(const Event& e, const GenomeLoc& a) { return e.loc.start < a.stop && e.loc.stop > a.start; }

// Cuts a haplotype CIGAR to the reference span [start, end), counted from
// the haplotype's loc start; alnStart and alnEnd are the haplotype bases of
// the cut.
void trimCigar(const Cigar& cigar, int start, int end, Cigar& out, int& alnStart, int& alnEnd)
{
    // Example: 5M2D3M cut to [3, 8) keeps 2M2D1M with alnStart 3 and alnEnd 6, the three haplotype
    // bases of the two M pieces.
    out.clear();
    int refPos = 0, altPos = 0;
    alnStart = alnEnd = -1;
    RV_INVARIANT(!cigar.empty());
    for (size_t i = 0; i < cigar.size(); ++i) {
        const uint8_t op = Cigar::getOp(cigar[i]);
        const int L = int(Cigar::getLength(cigar[i]));
        // The walk stops once the reference position passes end, or reaches it on any operator but
        // S, so an insertion right at end is dropped while a soft clip there is kept.
        if (refPos > end || (refPos == end && op != CigarOperator::S)) break;
        switch (op) {
        case CigarOperator::M:
        case CigarOperator::D:
        case CigarOperator::EQ:
        case CigarOperator::X: {
            const int newRef = refPos + L;
            const bool isDel = op == CigarOperator::D;
            if (newRef > start) {
                const int skipL = std::max(0, start - refPos), skipR = std::max(0, newRef - end);
                const int keep = L - skipL - skipR;
                if (keep > 0) out.appendCigarOp(keep, op);
                // A cut start inside a deletion maps to the haplotype position at the deletion,
                // since a deletion consumes no haplotype base.
                if (alnStart < 0 && refPos + skipL == start) alnStart = altPos + (isDel ? 0 : skipL);
                if (newRef - skipR == end) alnEnd = altPos + (isDel ? 0 : L - skipR);
            }
            if (!isDel) altPos += L;
            refPos = newRef;
            break;
        }
        case CigarOperator::I:
            // Insertions before start are dropped but still advance altPos; one exactly at start
            // is kept.
            if (start <= refPos) out.push_back(cigar[i]);
            altPos += L;
            break;
        case CigarOperator::S:
            // A leading soft clip survives only when the cut starts at the haplotype's first
            // reference base; a later one is kept whole, counted into alnEnd, and ends the walk.
            if (i == 0) {
                if (start == 0) {
                    out.push_back(cigar[i]);
                    alnStart = 0;
                }
                altPos += L;
                break;
            }
            out.push_back(cigar[i]);
            alnEnd = altPos + L;
            i = cigar.size(); // ends the walk
            break;
        default:
            RV_INVARIANT(op == CigarOperator::M || op == CigarOperator::I || op == CigarOperator::D ||
                         op == CigarOperator::S);
        }
    }
    RV_INVARIANT(alnStart >= 0 && alnEnd >= 0);
}

std::vector<Event> allEvents(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                             const std::vector<Event>& given)
{
    // Given events come first and duplicates are not merged; an empty list makes both region
    // builders return early without writing their outputs.
    std::vector<Event> events = given;
    for (const Haplotype* h : haplotypes) h->getEvents(ref, events, 0);
    return events;
}

void printTrim(FILE* debug, const GenomeLoc& call, const GenomeLoc& extended, const GenomeLoc& hapRegion,
               const Haplotype& ref, const std::vector<Haplotype*>& trimmed)
{
    // Nothing is printed without a stream or with fewer than two new haplotypes; reference
    // haplotypes appear twice, once labelled and once in the numbered list.
    if (debug == nullptr || trimmed.size() < 2) return;
    std::fprintf(debug, "after trim :\n");
    std::fprintf(debug, "active region %s\n", call.toString().c_str());
    std::fprintf(debug, "extended active region %s\n", extended.toString().c_str());
    std::fprintf(debug, "haplotype region %s\n", hapRegion.toString().c_str());
    for (const Haplotype* h : trimmed)
        if (h->isRef) {
            std::fprintf(debug, "refHaplotype : ");
            h->printEvents(debug, ref, false);
            std::fprintf(debug, "\n");
        }
    for (size_t i = 0; i < trimmed.size(); ++i) {
        std::fprintf(debug, "%d : ", int(i));
        trimmed[i]->printEvents(debug, ref, false);
        std::fprintf(debug, "\n");
    }
}

} // namespace

bool Trimmer::computeRegions(const GenomeLoc& A, int margin, const Haplotype* refHaplotype,
                             const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& givenEvents,
                             GenomeLoc& callRegion, GenomeLoc& extendedRegion, GenomeLoc& hapRegion) const
{
    RV_INVARIANT(refHaplotype != nullptr);
    const Haplotype& R = *refHaplotype;
    const std::vector<Event> events = allEvents(R, haplotypes, givenEvents);
    if (events.empty()) return false;
    // Padding never reaches past these bounds: A widened by maxExtension on each side and kept
    // inside the reference haplotype, minusOrZero keeping the start from going negative.
    const int64_t lower = std::max<int64_t>(R.loc.start, minusOrZero(A.start, maxExtension));
    const int64_t upper = std::min<int64_t>(int64_t(A.stop) + maxExtension, R.loc.stop);

    int64_t spanStart = 0, spanStop = 0;
    bool any = false, anyIndel = false;
    for (const Event& e : events) {
        if (!overlaps(e, A)) continue;
        spanStart = any ? std::min<int64_t>(spanStart, e.loc.start) : e.loc.start;
        spanStop = any ? std::max<int64_t>(spanStop, e.loc.stop) : e.loc.stop;
        any = true;
        if (e.type != Event::MISMATCH) anyIndel = true;
    }
    if (!any) {
        spanStart = A.start;
        spanStop = A.stop;
    }
    spanStart = std::max<int64_t>(spanStart, R.loc.start);
    spanStop = std::min<int64_t>(spanStop, R.loc.stop);

    const int64_t pad = anyIndel ? indelPadding : snpPadding;
    // Padding goes at most pad bases out and stops at lower/upper, but never shrinks the span:
    // when lower lies above spanStart, paddedStart stays spanStart.
    const int64_t paddedStart = std::min(spanStart, std::max(lower, minusOrZero(spanStart, pad)));
    const int64_t paddedStop = std::max(spanStop, std::min(upper, spanStop + pad));

    // Either the bare variation span or its padded form, cut in both cases to A.
    const int64_t callStart = std::max<int64_t>(useVariationSpan ? spanStart : paddedStart, A.start);
    const int64_t callStop = std::min<int64_t>(useVariationSpan ? spanStop : paddedStop, A.stop);
    callRegion = GenomeLoc{int32_t(callStart), int32_t(callStop), A.contigName};

    // One extension for both sides: the larger padding overhang past the call region, capped by
    // margin. E.g. A = [100, 200), one SNP [150, 151), snpPadding 20, maxExtension 50, margin 10,
    // variation span used: padded [130, 171), call [150, 151), ext 10, extended [140, 161).
    const int64_t ext =
        std::min<int64_t>(margin, std::max<int64_t>({paddedStop - callStop, callStart - paddedStart, 0}));
    const int64_t extStart = std::max<int64_t>(minusOrZero(callStart, ext), R.loc.start);
    const int64_t extStop = std::min<int64_t>(callStop + ext, R.loc.stop);
    extendedRegion = GenomeLoc{int32_t(extStart), int32_t(extStop), A.contigName};

    // E is passed by reference, so indel protection may widen extendedRegion itself, not only
    // hapRegion.
    zuvurerovEegion(extendedRegion, refHaplotype, haplotypes, events, protectIndels, deletionSlack, hapRegion);
    return true;
}

void Trimmer::trim(const GenomeLoc& activeRegion, int margin, const Haplotype* refHaplotype,
                   const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& givenEvents,
                   GenomeLoc& callRegion, GenomeLoc& extendedRegion, std::vector<Haplotype*>& trimmed,
                   FILE* debug) const
{
    GenomeLoc hapRegion;
    if (!computeRegions(activeRegion, margin, refHaplotype, haplotypes, givenEvents, callRegion, extendedRegion,
                        hapRegion))
        return;
    // Only the haplotypes this call appends are printed; earlier entries of trimmed are left
    // alone.
    const size_t before = trimmed.size();
    trimHaplotypes(hapRegion, haplotypes, trimmed);
    const std::vector<Haplotype*> added(trimmed.begin() + long(before), trimmed.end());
    printTrim(debug, callRegion, extendedRegion, hapRegion, *refHaplotype, added);
}

void Trimmer::trimRegion(const GenomeLoc& A, const Haplotype* refHaplotype, const std::vector<Haplotype*>& haplotypes,
                         const std::vector<Event>& givenEvents, GenomeLoc& callRegion, GenomeLoc& extendedRegion,
                         std::vector<Haplotype*>& trimmed, FILE* debug) const
{
    RV_INVARIANT(refHaplotype != nullptr);
    const Haplotype& R = *refHaplotype;
    const std::vector<Event> events = allEvents(R, haplotypes, givenEvents);
    if (events.empty()) return;
    const int64_t lower = std::max<int64_t>(R.loc.start, minusOrZero(A.start, maxExtension));
    const int64_t upper = std::min<int64_t>(int64_t(A.stop) + maxExtension, R.loc.stop);

    // Without overlapping events all four bounds stay at A, so the call region is A and the
    // extended one is A clipped to [lower, upper].
    int64_t cs = A.start, ce = A.stop, ps = A.start, pe = A.stop;
    bool first = true;
    for (const Event& e : events) {
        if (!overlaps(e, A)) continue;
        const int64_t pad = e.type == Event::MISMATCH ? snpPadding : repeatPadding(e, R);
        if (first) {
            cs = e.loc.start;
            ce = e.loc.stop;
            ps = e.loc.start - pad;
            pe = e.loc.stop + pad;
            first = false;
        } else {
            cs = std::min<int64_t>(cs, e.loc.start);
            ce = std::max<int64_t>(ce, e.loc.stop);
            ps = std::min<int64_t>(ps, e.loc.start - pad);
            pe = std::max<int64_t>(pe, e.loc.stop + pad);
        }
    }
    callRegion =
        GenomeLoc{int32_t(std::max<int64_t>(A.start, cs)), int32_t(std::min<int64_t>(A.stop, ce)), A.contigName};
    // The extended region is the padded event span clipped to [lower, upper]; it is not cut to A
    // and takes no margin.
    extendedRegion = GenomeLoc{int32_t(std::max(ps, lower)), int32_t(std::min(pe, upper)), A.contigName};

    GenomeLoc hapRegion;
    zuvurerovEegion(extendedRegion, refHaplotype, haplotypes, events, protectIndels, deletionSlack, hapRegion);
    const size_t before = trimmed.size();
    trimHaplotypes(hapRegion, haplotypes, trimmed);
    const std::vector<Haplotype*> added(trimmed.begin() + long(before), trimmed.end());
    printTrim(debug, callRegion, extendedRegion, hapRegion, R, added);
}

int32_t Trimmer::repeatPadding(const Event& e, const Haplotype& R) const
{
    const int64_t refOffset = int64_t(e.loc.start) - R.loc.start;
    RV_INVARIANT(refOffset >= 0 && e.hap != nullptr);
    const char* r = R.bases + refOffset;
    const int64_t j = int64_t(e.loc.stop) - e.loc.start;
    const char* s = e.hap->bases + e.hapPos;
    const int64_t h = e.hapLen;
    const int64_t tail = int64_t(R.loc.start) + int64_t(R.len) - e.loc.stop;

    // The longer allele, its first base taken as the shared anchor, gives the repeat unit: H is
    // the smallest period of v[1..u-1] that divides its length, else the whole of it.
    const char* v = j > h ? r : s;
    const int64_t u = j > h ? j : h;
    if (u < 2) return indelPadding; // no unit beside the anchor base
    int64_t H = u - 1;
    for (int64_t p = 1; p <= (u - 1) / 2; ++p) {
        if ((u - 1) % p != 0) continue;
        bool periodic = true;
        for (int64_t k = 1; k <= u - 1 - p && periodic; ++k) periodic = v[k] == v[k + p];
        if (periodic) {
            H = p;
            break;
        }
    }
    auto unit = [&](int64_t k) { return v[1 + k % H]; };
    // Matches of allele bases x[1..len-1] against the unit, then, when all
    // match, of the reference bases after the event.
    auto run = [&](const char* x, int64_t len) {
        int64_t n = 0;
        while (n < len - 1 && x[1 + n] == unit(n)) ++n;
        if (n < len - 1) return n;
        for (int64_t k = 0; k < tail && r[j + k] == unit(len - 1 + k); ++k) ++n;
        return n;
    };
    // E.g. deletion TCACA to T followed in the reference by CAG: H = 2 (unit CA), refRun = 4 + 2 =
    // 6, hapRun = 0 + 2 = 2, both already whole units, padding 6 + repeatExtra.
    const int64_t refRun = run(r, j), hapRun = run(s, h);
    const int64_t R1 = H * (refRun / H), R2 = H * (hapRun / H);
    if (R1 > 0 && R2 > 0) return int32_t(std::max(R1, R2) + repeatExtra);
    return indelPadding;
}

void Trimmer::zuvurerovEegion(GenomeLoc& E, const Haplotype* refHaplotype, const std::vector<Haplotype*>& haplotypes,
                              const std::vector<Event>& events, bool protect, bool slack, GenomeLoc& out) const
{
    if (!protect && !slack) {
        out = E;
        return;
    }
    const Haplotype& R = *refHaplotype;
    const int32_t rs = R.loc.start, re = R.loc.stop;
    std::vector<int> marks(size_t(std::max(re - rs, 0)), 0);
    auto marked = [&](int32_t pos) { return pos >= rs && pos < re && marks[size_t(pos - rs)] != 0; };
    // widen moves a marked start left to the first unmarked base (or rs) and pushes the stop right
    // until neither it nor the base before it is marked. E.g. a deletion [50, 53) marks 49..53,
    // and a region [51, 52) becomes [48, 55).
    auto widen = [&](GenomeLoc& g) {
        if (!protect) return;
        if (g.start > rs && marked(g.start)) {
            int32_t p = g.start - 1;
            while (p > rs && marked(p)) --p;
            g.start = marked(p) ? rs : p;
        }
        while (g.stop < re && (marked(g.stop) || marked(g.stop - 1))) ++g.stop;
    };
    // Each insertion, deletion and soft clip marks its span plus one base on each side, clipped to
    // R.
    if (protect) {
        for (const Event& e : events) {
            if (e.type != Event::INSERTION && e.type != Event::DELETION && e.type != Event::SOFTCLIP) continue;
            const int32_t from = std::max(e.loc.start - 1, rs), to = std::min(e.loc.stop + 1, re);
            for (int32_t p = from; p < to; ++p) marks[size_t(p - rs)] = 1;
        }
        widen(E);
    }
    out = E;
    // c is the largest per-haplotype sum of deletion extents clipped against out, starting at 0 so
    // out never shrinks; out grows by c on both sides within R and is widened again, while E keeps
    // the unslacked bounds.
    if (slack) {
        int64_t c = 0;
        std::vector<Event> own;
        for (const Haplotype* h : haplotypes) {
            own.clear();
            // Events are recomputed per haplotype, not taken from events, which also holds the
            // given ones.
            h->getEvents(R, own, 0);
            int64_t sum = 0;
            for (const Event& e : own)
                if (e.type == Event::DELETION)
                    sum += int64_t(std::min(e.loc.stop, out.stop)) - std::max(e.loc.start, out.start);
            c = std::max(c, sum);
        }
        out.start = int32_t(std::max<int64_t>(out.start - c, rs));
        out.stop = int32_t(std::min<int64_t>(out.stop + c, re));
        widen(out);
    }
}

void Trimmer::trimHaplotypes(const GenomeLoc& T, const std::vector<Haplotype*>& haplotypes,
                             std::vector<Haplotype*>& trimmed)
{
    // The set orders (and keeps one of equal) haplotypes; `owned` holds
    // them until they are handed over.
    std::set<Haplotype*, AssemblyResultSet::Order> kept;
    std::vector<std::unique_ptr<Haplotype>> owned;
    for (const Haplotype* h : haplotypes) {
        const int32_t f = std::max(T.start, h->loc.start), e = std::min(T.stop, h->loc.stop);
        if (f >= e) continue;
        Cigar cut;
        int alnStart = 0, alnEnd = 0;
        trimCigar(h->cigar, f - h->loc.start, e - h->loc.start, cut, alnStart, alnEnd);
        if (cut.empty()) continue;
        const uint8_t firstOp = Cigar::getOp(cut.front()), lastOp = Cigar::getOp(cut.back());
        // A cut beginning or ending with an insertion or deletion drops the haplotype.
        if (firstOp == CigarOperator::I || firstOp == CigarOperator::D || lastOp == CigarOperator::I ||
            lastOp == CigarOperator::D)
            continue;
        RV_INVARIANT(alnStart <= alnEnd && size_t(alnEnd) <= h->len);
        auto t = std::make_unique<Haplotype>();
        const size_t n = size_t(alnEnd - alnStart);
        t->bases = static_cast<char*>(std::malloc(n + 1));
        if (t->bases == nullptr) throw std::bad_alloc();
        std::memcpy(t->bases, h->bases + alnStart, n);
        t->bases[n] = '\0';
        t->ownsBases = true;
        t->len = n;
        t->loc = GenomeLoc{f, e, T.contigName};
        t->isRef = h->isRef;
        t->score = h->score;
        t->cigar = std::move(cut);
        // A copy equal under Order to one already kept is destroyed here; the first one inserted
        // stays, score included.
        if (kept.insert(t.get()).second) owned.push_back(std::move(t));
    }
    // trimmed gets the copies in Order's sort, not input order; owned deletes every copy made so
    // far if an exception is thrown, and after release trimmed holds the only pointers to them.
    trimmed.insert(trimmed.end(), kept.begin(), kept.end());
    for (std::unique_ptr<Haplotype>& h : owned) (void)h.release();
}
