/*
 * Joins the soft-clip breakpoints of each contig into deletions, duplications and inversions by
 * comparing their anchor and clip sequences. scanDelDupInversions walks the table contig by
 * contig, exact joins before error-tolerant ones. It hands an 'R'/'L' pair to testDelDupPair, or
 * two breakpoints or pairs to testInversion. joinInversionSides and findOverlapOffset build the
 * joined sequences when an inversion's pairs are not tight. Each accepted join marks its
 * breakpoints inactive in the groups and appends the joined sequences to the junction list. A join
 * its mapping qualities trust is written at once as an imprecise record of an allowed length; one
 * with a low-quality end or side becomes a candidate in the ds, dd, is or id list instead.
 */
#include "algo/sv/sv_candidates.h"

#include <algorithm>
#include <cstdlib>

#include "algo/sv/sv_vcf_output.h"

namespace {

// Mean mapping quality below this marks an end whose place is not trusted. Its join is then sent
// to the aligner instead of being written.
constexpr double kLowMapq = 5.0;

std::string sub(const std::string& s, long from, long to)
{
    // Bounds are clamped rather than rejected, so out-of-range or reversed bounds give a shorter
    // or empty string. For example, sub("ACGT", -2, 2) is "AC" and sub("ACGT", 3, 1) is "".
    from = std::clamp<long>(from, 0, long(s.size()));
    to = std::clamp<long>(to, from, long(s.size()));
    return s.substr(size_t(from), size_t(to - from));
}

std::string from(const std::string& s, long at) { return sub(s, at, long(s.size())); }

// A missing end (null) reads as quality 0, so it always counts as low.
double meanMapq(const PointMtStruct* r) { return r != nullptr ? r->meanMapq() : 0.0; }

// s2 placed at s1's base k agrees with s1 over their overlap within the
// tolerance, the bases of s1's [exactFrom, exactTo) always equal.
bool agreesAt(const std::string& s1, const std::string& s2, long k, long exactFrom, long exactTo,
              const JoinTolerance& tolerance)
{
    long a, b, len;
    // A false return from compareAtOffset is taken as an exact match. Otherwise, with tolerance on
    // and a positive overlap, up to len / basesPerMismatch mismatches are allowed: 45 overlapping
    // bases at 20 per mismatch allow 2.
    if (!compareAtOffset(s1, s2, k, a, b, len)) return true;
    if (tolerance.basesPerMismatch <= 0 || len <= 0) return false;
    return mismatchesAtOffset(s1, s2, k, exactFrom, exactTo, len / tolerance.basesPerMismatch) >= 0;
}

// The shorter of the two equal over its length (within the tolerance; both
// start at a junction).
bool prefixesAgree(const std::string& a, const std::string& b, const JoinTolerance& tolerance)
{
    // Offset 0 lines the two starts up, and the first exactFlank bases must match exactly.
    return agreesAt(a, b, 0, 0, tolerance.exactFlank, tolerance);
}

} // namespace

bool testDelDupPair(PointMtStruct& right, PointMtStruct& left, const char* contig, FILE* file, JunctionList& junctions,
                    std::vector<PMUGroup>& groups, const BreakpointTable& table, int& counter,
                    std::vector<RealignCandidate>& dsList, std::vector<RealignCandidate>& ddList, int minLen,
                    int maxLen, const JoinTolerance& tolerance)
{
    // Only an 'R' end given as right and an 'L' end given as left, both still active, can join, so
    // the caller's argument order matters.
    if (!isActive(right, groups) || !isActive(left, groups) || right.side != 'R' || left.side != 'L') return false;
    const std::string anchorR = anchorSequence(right), anchorL = anchorSequence(left);
    // w1 reads across right's junction at base anchorLen(right), and w2 across left's junction at
    // base clipLen(left).
    const std::string w1 = anchorR + clipSequence(right), w2 = clipSequence(left) + anchorL;
    long n = 0, s1, s2, len;
    bool joined = false;
    if (tolerance.basesPerMismatch <= 0) {
        for (n = 0; n >= -10; --n) {
            // The offset lines w2's junction up with w1's, shifted n bases left. For example,
            // anchorLen 30 and clipLen 12 give offset 18 at n 0, down to 8 at n -10. The first
            // exact shift wins.
            if (!compareAtOffset(w1, w2, long(right.anchorLen) - long(left.clipLen) + n, s1, s2, len)) {
                joined = true;
                break;
            }
        }
    } else {
        // Both junctions lie in w1: right's at anchorLen(right), left's n
        // bases before it; the bases between them and exactFlank on either
        // side must agree.
        long best = -1;
        for (long shift = 0; shift >= -10 && best != 0; --shift) {
            const long k = long(right.anchorLen) - long(left.clipLen) + shift;
            // A mismatching comparison with a negative overlap length leaves nothing to count, so
            // that shift is skipped.
            if (compareAtOffset(w1, w2, k, s1, s2, len) && len < 0) continue;
            const long budget = len / tolerance.basesPerMismatch;
            const long junction = long(right.anchorLen);
            const long m = mismatchesAtOffset(w1, w2, k, junction + shift - tolerance.exactFlank,
                                              junction + tolerance.exactFlank, best < 0 ? budget : best - 1);
            if (m >= 0) {
                best = m;
                n = shift;
                joined = true;
            }
        }
    }
    if (!joined) return false;
    // Both ends are consumed, so no later test, in this round or the tolerant one, joins them
    // again.
    clearActive(right, groups);
    clearActive(left, groups);
    // The reference sequence across the join, with its junction after right's anchor.
    junctions.emplace_back(anchorR + anchorL, int(right.anchorLen));
    const char ref = anchorL.empty() ? 'N' : anchorL[0];
    const int support = groupSupport(groups, table, &right);
    const double hR = right.meanMapq(), hL = left.meanMapq();
    // If either end is below 5, no record is written and the join goes to the aligner instead.
    if (hR < kLowMapq || hL < kLowMapq) {
        RealignCandidate c;
        c.contig = contig;
        c.support = support;
        c.offset = int(n);
        c.ref = ref;
        c.mapq1 = hR;
        c.mapq3 = hL;
        // The trusted end keeps its place and the other end's anchor is sent. Kind is 1 when right
        // is trusted, and -1 with positions swapped when left is, so pos1 is always the trusted
        // end.
        if (hR >= kLowMapq) {
            c.seq = anchorL;
            c.kind = 1;
            c.pos1 = right.pos;
            c.pos2 = left.pos;
            dsList.push_back(c);
        } else if (hL >= kLowMapq) {
            c.seq = anchorR;
            c.kind = -1;
            c.pos1 = left.pos;
            c.pos2 = right.pos;
            dsList.push_back(c);
        } else {
            c.seq = anchorR;
            c.seq2 = anchorL;
            c.kind = 1;
            c.pos1 = right.pos;
            c.pos2 = left.pos;
            ddList.push_back(c);
        }
        return true;
    }
    const long E = long(right.pos), I = long(left.pos) + 1 - n;
    const long length = std::labs(I - E);
    if (length >= minLen && length <= maxLen && file != nullptr) {
        const char* type = left.pos > right.pos ? kSvTypeDel : kSvTypeDup;
        writeImpreciseRecord(file, type, contig, unsigned(std::min(E, I)), unsigned(std::max(E, I) - 1), counter, ref);
    }
    // True even when the length is out of range or file is null, since the ends have still been
    // consumed.
    return true;
}

int findOverlapOffset(const std::string& s1, const std::string& s2, long count)
{
    long a, b, len;
    // i runs from count-size(s2)+1 to count-1, so the result count-i is an overlap from size(s2)-1
    // down to 1, longest first. For example, count 20 and an 8-base s2 try i 13..19 and return
    // 7..1.
    for (long i = count - long(s2.size()) + 1; i <= count - 1; ++i)
        if (!compareAtOffset(s1, s2, i, a, b, len)) return int(count - i);
    // -1 means no exact placement, and the caller then refuses the join.
    return -1;
}

bool joinInversionSides(const std::string& wA, const std::string& wB, const std::string& wC, const std::string& wD,
                        long jA, long jB, long jC, long jD, std::string& out1, std::string& out2, long& len1,
                        long& len2, bool flag)
{
    const bool reverse = !flag;
    const long nA = long(wA.size()), nB = long(wB.size()), nC = long(wC.size()), nD = long(wD.size());
    // With both sequences present, k1 is the overlap of wA's reverse complement with wC, counted
    // from wA's end back to jA. With one missing, it is simply the length of wA past jA.
    const long k1 = (nA > 0 && nC > 0) ? findOverlapOffset(reverseComplement(wA), wC, nA - jA) : nA - jA;
    if (k1 < 0) return false;
    const long k2 = (nB > 0 && nD > 0) ? findOverlapOffset(reverseComplement(wB), wD, nB - jB) : nB - jB;
    if (k2 < 0) return false;
    // len1 and len2 are the junction positions in out1 and out2. With reverse set (flag false),
    // the other pair's sequence comes first and the first pair's is reverse-complemented.
    if (nA > 0 && nC > 0) {
        if (reverse) {
            out1 = sub(wC, 0, k1) + reverseComplement(sub(wA, 0, jA));
            len1 = k1;
        } else {
            out1 = sub(wA, 0, jA) + reverseComplement(sub(wC, 0, k1));
            len1 = jA;
        }
    } else if (nA > 0) {
        out1 = reverse ? reverseComplement(wA) : wA;
        len1 = reverse ? nA - jA : jA;
    } else {
        out1 = reverse ? wC : reverseComplement(wC);
        len1 = reverse ? jC : nC - jC;
    }
    if (nB > 0 && nD > 0) {
        if (reverse) {
            // out2 is built like out1, but from the parts past the junctions (wB past jB, wD past
            // k2).
            out2 = reverseComplement(from(wD, k2)) + from(wB, jB);
            len2 = nD - k2;
        } else {
            out2 = reverseComplement(from(wB, jB)) + from(wD, k2);
            len2 = nB - jB;
        }
    } else if (nB > 0) {
        out2 = reverse ? wB : reverseComplement(wB);
        len2 = reverse ? jB : nB - jB;
    } else {
        out2 = reverse ? reverseComplement(wD) : wD;
        len2 = reverse ? nD - jD : jD;
    }
    return true;
}

bool testInversion(std::vector<PointMtStruct>& records, size_t i, size_t j, const char* contig, FILE* file,
                   JunctionList& junctions, std::vector<PMUGroup>& groups, const BreakpointTable& table, int& counter,
                   std::vector<CoverageReader>& coverageReaders, const std::vector<std::string>& prefixes, bool iSingle,
                   bool jSingle, std::vector<RealignCandidate>& isList, std::vector<RealignCandidate>& idList,
                   int minLen, int maxLen, int maxGap, const JoinTolerance& tolerance)
{
    // A pair needs its second record; both single with both 'R' leaves no
    // REF base to take: refused.
    if (i >= records.size() || j >= records.size()) return false;
    // A pair needs its second record at i+1 (j+1) to exist.
    if ((!iSingle && i + 1 >= records.size()) || (!jSingle && j + 1 >= records.size())) return false;
    PointMtStruct *L1 = nullptr, *R1 = nullptr, *L2 = nullptr, *R2 = nullptr;
    // place puts each record in the L or R slot by its side. A second record of the same side
    // overwrites the first, leaving the other slot empty for the checks below.
    auto place = [](PointMtStruct* r, PointMtStruct*& l, PointMtStruct*& rr) { (r->side == 'L' ? l : rr) = r; };
    place(&records[i], L1, R1);
    if (!iSingle) place(&records[i + 1], L1, R1);
    place(&records[j], L2, R2);
    if (!jSingle) place(&records[j + 1], L2, R2);
    // Two lone ends must have the same side.
    if (iSingle && jSingle && records[i].side != records[j].side) return false;
    if (L1 == nullptr && L2 == nullptr) return false;
    if (!iSingle && (L1 == nullptr || R1 == nullptr)) return false;
    if (!jSingle && (L2 == nullptr || R2 == nullptr)) return false;
    // gap is R.pos - L.pos within a pair and -1 for a lone end. A negative gap means R lies before
    // L.
    const long gap1 = (L1 && R1) ? long(R1->pos) - long(L1->pos) : -1;
    const long gap2 = (L2 && R2) ? long(R2->pos) - long(L2->pos) : -1;
    if (gap1 > maxGap || gap1 < -maxGap || gap2 > maxGap || gap2 < -maxGap) return false;

    std::string out1, out2;
    long len1 = 0, len2 = 0;
    // Tight means 'R' lies 0 to 10 bases after 'L' in both pairs. Only then are the four anchors
    // checked against each other directly.
    const bool tight1 = gap1 >= 0 && gap1 <= 10, tight2 = gap2 >= 0 && gap2 <= 10;
    if (tight1 && tight2) {
        const std::string aR1 = anchorSequence(*R1), aR2 = anchorSequence(*R2);
        const std::string aL1 = anchorSequence(*L1), aL2 = anchorSequence(*L2);
        // lenA keeps R1's anchor without its last gap1 bases, and tailL1 drops L1's first gap1
        // bases. For example, anchorLen 40 and gap 3 give lenA 37.
        const long lenA = long(R1->anchorLen) - gap1, lenB = long(R2->anchorLen) - gap2;
        const std::string tailL1 = from(aL1, gap1), tailL2 = from(aL2, gap2);
        // Each clip starts at its junction, which faces the start of the
        // other pair's 'L' anchor tail, or base lenA (lenB) of its 'R'
        // anchor.
        const long flank = tolerance.exactFlank;
        if (!prefixesAgree(reverseComplement(clipSequence(*L1)), tailL2, tolerance)) return false;
        // R1's clip, reverse-complemented, is placed so it ends at base lenB of R2's anchor. The
        // flank bases just before lenB must match exactly.
        if (!agreesAt(aR2, reverseComplement(clipSequence(*R1)), lenB - long(R1->clipLen), lenB - flank, lenB,
                      tolerance))
            return false;
        if (!prefixesAgree(reverseComplement(clipSequence(*L2)), tailL1, tolerance)) return false;
        if (!agreesAt(aR1, reverseComplement(clipSequence(*R2)), lenA - long(R2->clipLen), lenA - flank, lenA,
                      tolerance))
            return false;
        // out1 joins R1's kept anchor to R2's reversed anchor, with its junction at lenA. out2
        // joins L1's reversed tail to L2's tail, with its junction at that tail's length.
        out1 = sub(aR1, 0, lenA) + reverseComplement(sub(aR2, 0, lenB));
        len1 = lenA;
        out2 = reverseComplement(tailL1) + tailL2;
        len2 = long(tailL1.size());
    } else {
        // Two full pairs, neither of them tight, are refused.
        if (!iSingle && !jSingle && !tight1 && !tight2) return false;
        auto whole = [](const PointMtStruct* r, bool rSide) {
            if (r == nullptr) return std::string();
            return rSide ? anchorSequence(*r) + clipSequence(*r) : clipSequence(*r) + anchorSequence(*r);
        };
        const std::string wR1 = whole(R1, true), wL1 = whole(L1, false), wR2 = whole(R2, true), wL2 = whole(L2, false);
        auto anchorOf = [](const PointMtStruct* r) { return r ? long(r->anchorLen) : 0L; };
        auto clipOf = [](const PointMtStruct* r) { return r ? long(r->clipLen) : 0L; };
        bool ok;
        // gap1 at most 10, including -1 for a lone i, builds from pair i's sequences. Otherwise
        // pair j's sequences come first, in the mirrored orientation.
        if (gap1 <= 10)
            ok = joinInversionSides(wR1, wL1, wR2, wL2, anchorOf(R1), clipOf(L1), anchorOf(R2), clipOf(L2), out1, out2,
                                    len1, len2, true);
        else
            ok = joinInversionSides(wR2, wL2, wR1, wL1, anchorOf(R2), clipOf(L2), anchorOf(R1), clipOf(L1), out1, out2,
                                    len1, len2, false);
        if (!ok) return false;
    }
    junctions.emplace_back(out1, int(len1));
    junctions.emplace_back(out2, int(len2));
    // pos1 is pair i's 'L' position, else its 'R' one. pos2 is the last base of pair j's 'L'
    // record, else of its 'R' one.
    const uint32_t pos1 = L1 ? L1->pos : R1->pos;
    const uint32_t pos2 = L2 ? uint32_t(L2->end - 1) : uint32_t(R2->end - 1);
    const double mL1 = meanMapq(L1), mR1 = meanMapq(R1), mL2 = meanMapq(L2), mR2 = meanMapq(R2);
    // A side is low only when both its ends are below 5. A missing end reads as 0, so a lone end's
    // side depends on that end alone.
    const bool low1 = mL1 < kLowMapq && mR1 < kLowMapq, low2 = mL2 < kLowMapq && mR2 < kLowMapq;
    for (PointMtStruct* r : {L1, R1, L2, R2})
        if (r != nullptr) clearActive(*r, groups);
    const int support = groupSupport(groups, table, std::vector<const PointMtStruct*>{L1, R1, L2, R2});
    // The p > 50 test keeps the unsigned start from wrapping: p 30 gives [0, 80] and p 200 gives
    // [150, 250].
    auto window = [](uint32_t p) { return std::make_pair(p > 50 ? p - 50 : 0u, p + 50); };
    const auto w1 = window(pos1), w2 = window(pos2);
    const std::vector<float> cov1 = coverageAround(coverageReaders, prefixes, w1.first, w1.second, contig);
    const std::vector<float> cov2 = coverageAround(coverageReaders, prefixes, w2.first, w2.second, contig);
    const float ratio1 = coverageRatio(cov1), ratio2 = coverageRatio(cov2);
    char ref;
    // REF comes from the first base of L1's anchor, or else the complement of the last base of
    // L2's clip.
    if (L1 != nullptr) {
        const std::string a = anchorSequence(*L1);
        ref = a.empty() ? 'N' : a[0];
    } else {
        const std::string c = clipSequence(*L2);
        ref = c.empty() ? 'N' : complementBase(c.back());
    }
    if (low1 || low2) {
        RealignCandidate c;
        c.contig = contig;
        c.support = support;
        c.pos1 = pos1;
        c.pos2 = pos2;
        c.mapq1 = mL1;
        c.mapq2 = mR1;
        c.mapq3 = mL2;
        c.mapq4 = mR2;
        c.cov1 = cov1;
        c.cov2 = cov2;
        c.ref = ref;
        // first joins out1 up to its junction with the reverse complement of out2 up to its
        // junction. second joins the reverse complement of out1 past its junction with out2 past
        // its junction.
        const std::string first = sub(out1, 0, len1) + reverseComplement(sub(out2, 0, len2));
        const std::string second = reverseComplement(from(out1, len1)) + from(out2, len2);
        // Only pair i low sends first with kind -1. Both low sends both sequences as a two-sided
        // kind-0 candidate. Only pair j low sends second with kind 1, and swaps the positions so
        // pos1 lies at pair j.
        if (low1 && !low2) {
            c.seq = first;
            c.offset = int(len1);
            c.ratio1 = ratio1;
            c.kind = -1;
            isList.push_back(c);
        } else if (low1 && low2) {
            c.seq = first;
            c.seq2 = second;
            c.offset = int(len1);
            // The length of out1 past its junction, which is where second's junction lies.
            c.offset2 = int(long(out1.size()) - len1);
            c.ratio1 = ratio1;
            c.ratio2 = ratio2;
            c.kind = 0;
            idList.push_back(c);
        } else {
            c.seq = second;
            c.offset = int(long(out1.size()) - len1);
            c.ratio1 = ratio2;
            c.kind = 1;
            std::swap(c.pos1, c.pos2);
            isList.push_back(c);
        }
        return true;
    }
    // For example, pos1 1000 and pos2 1499 give span 500.
    const long span = std::labs(long(pos2) - long(pos1) + 1);
    if (span >= minLen && span <= maxLen && file != nullptr)
        writeImpreciseRecord(file, kSvTypeInv, contig, pos1, pos2, counter, ref);
    return true;
}

void scanDelDupInversions(BreakpointTable& table, std::vector<PMUGroup>& groups, FILE* file, int& counter,
                          std::vector<CoverageReader>& coverageReaders, const std::vector<std::string>& prefixes,
                          JoinCandidates& out, int minLen, int maxLen, int maxGap, const JoinTolerance& tolerance,
                          uint32_t kinds, bool singleEnds, bool nearestFirst)
{
    // The searches of a lone end against a pair accept only pairs within 10 bases, whatever maxGap
    // is.
    constexpr uint32_t kCloseGap = 10;
    const bool inversions = (kinds & SV_INV) != 0, deletions = (kinds & SV_DEL) != 0,
               duplications = (kinds & SV_DUP) != 0;
    for (auto& kv : table) {
        std::vector<PointMtStruct>& recs = kv.second;
        const char* contig = kv.first.c_str();
        // Exact joins first, so that an error-tolerant join never takes a
        // breakpoint that joins another exactly.
        for (int round = 0; round < (tolerance.basesPerMismatch > 0 ? 2 : 1); ++round) {
            // Round 0 uses the default tolerance. The tolerant round runs only when
            // basesPerMismatch is positive.
            const JoinTolerance t = round == 0 ? JoinTolerance() : tolerance;
            std::vector<size_t> pairs;
            for (size_t i = 0; inversions && i + 1 < recs.size(); ++i)
                if (pairsWithNextWithin(recs, i, groups, uint32_t(std::max(maxGap, 0)))) pairs.push_back(i);
            for (size_t a = 0; a < pairs.size(); ++a) {
                for (size_t b = a + 1; b < pairs.size(); ++b) {
                    const size_t i = pairs[a], j = pairs[b];
                    // j = i+1 would share a record with pair i.
                    if (j <= i + 1) continue;
                    // A consumed pair i has no more partners, so the search stops. A consumed pair
                    // j is only skipped.
                    if (!isActive(recs[i], groups) || !isActive(recs[i + 1], groups)) break;
                    if (!isActive(recs[j], groups) || !isActive(recs[j + 1], groups)) continue;
                    // The search stops at the first partner starting more than maxLen after i,
                    // treating the later ones as further still.
                    if (long(recs[j].pos) - long(recs[i].pos) > maxLen) break;
                    if (testInversion(recs, i, j, contig, file, out.junctions, groups, table, counter, coverageReaders,
                                      prefixes, false, false, out.is, out.id, minLen, maxLen, maxGap, t))
                        break;
                }
            }
            // A lone breakpoint against a close pair: the lone one first,
            // then the pair first.
            const size_t n = recs.size();
            // n > 2 and i+2 < n leave room for a lone i and a later pair.
            for (size_t i = 0; inversions && singleEnds && n > 2 && i + 2 < n; ++i) {
                if (!isActive(recs[i], groups)) continue;
                for (size_t j = i + 1; j + 1 < n; ++j) {
                    if (!isActive(recs[i], groups)) break;
                    if (!pairsWithNextWithin(recs, j, groups, kCloseGap)) continue;
                    if (testInversion(recs, i, j, contig, file, out.junctions, groups, table, counter, coverageReaders,
                                      prefixes, true, false, out.is, out.id, minLen, maxLen, kCloseGap, t))
                        break;
                }
            }
            for (size_t i = 0; inversions && singleEnds && n > 2 && i + 2 < n; ++i) {
                if (!pairsWithNextWithin(recs, i, groups, kCloseGap)) continue;
                // j starts at i+2, past the pair's own second record.
                for (size_t j = i + 2; j < n; ++j) {
                    if (!isActive(recs[i], groups) || !isActive(recs[i + 1], groups)) break;
                    if (!isActive(recs[j], groups)) continue;
                    if (testInversion(recs, i, j, contig, file, out.junctions, groups, table, counter, coverageReaders,
                                      prefixes, false, true, out.is, out.id, minLen, maxLen, kCloseGap, t))
                        break;
                }
            }
            if (nearestFirst) {
                // Deletions: each 'R' breakpoint against the later 'L' ones;
                // then duplications: against the earlier ones, downwards.
                for (int dir = 1; dir >= -1; dir -= 2) {
                    if (!(dir == 1 ? deletions : duplications)) continue;
                    for (size_t r = 0; r < n; ++r) {
                        if (recs[r].side != 'R' || !isActive(recs[r], groups)) continue;
                        // In the downward pass l starts at r-1 and decreases. Below 0 the unsigned
                        // index wraps above n, which ends the loop, also at r 0.
                        for (size_t l = dir == 1 ? r + 1 : r - 1; l < n; l = dir == 1 ? l + 1 : l - 1) {
                            // Nearest first: each 'R' tries partners in index order only until one
                            // lies more than maxLen away, and its first join ends its search.
                            if (std::labs(long(recs[l].pos) - long(recs[r].pos)) > maxLen) break;
                            if (recs[l].side != 'L' || !isActive(recs[l], groups)) continue;
                            if (testDelDupPair(recs[r], recs[l], contig, file, out.junctions, groups, table, counter,
                                               out.ds, out.dd, minLen, maxLen, t))
                                break;
                        }
                    }
                }
            }
            // Without nearestFirst, every active 'L' of the wanted type is tried in index order,
            // skipping rather than stopping at ones that are too far.
            for (size_t r = 0; !nearestFirst && (deletions || duplications) && r < recs.size(); ++r) {
                if (recs[r].side != 'R' || !isActive(recs[r], groups)) continue;
                for (size_t l = 0; l < recs.size(); ++l) {
                    if (recs[l].side != 'L' || !isActive(recs[l], groups)) continue;
                    // The join's type follows the order of the two ends.
                    if (!(recs[l].pos > recs[r].pos ? deletions : duplications)) continue;
                    if (std::labs(long(recs[l].pos) - long(recs[r].pos)) > maxLen) continue;
                    if (testDelDupPair(recs[r], recs[l], contig, file, out.junctions, groups, table, counter, out.ds,
                                       out.dd, minLen, maxLen, t))
                        break;
                }
            }
        }
    }
}
