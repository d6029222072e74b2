/*
 * Scores breakend-pair and insertion candidates and writes them as VCF records, or, in interval
 * mode, files them as search windows for a later pass. Each candidate has two PointMtStruct ends
 * whose active flags in groups mark them unused. Every writer clears both flags before writing,
 * and every loop skips candidates with an inactive end. Scores are sums of clamped linear ramps
 * from QualScore. Calls whose score reaches the record threshold are counted in CalledBreakpoints
 * by side, contig and position. The emit functions later score the leftover candidates by their
 * distance to those counted calls.
 */
#include "algo/sv/sv_resolution.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "algo/sv/packed_bases.h"
#include "algo/sv/sv_vcf_output.h"
#include "base/error.h"
#include "readdata/fasta/fa_handle.h"

namespace {

// kIntMax is INT_MAX as a double, passed as a feature value that pins a ramp at one end. kFar is
// the same number used as a distance, meaning no called breakpoint was found.
constexpr double kIntMax = 2147483647.0;
constexpr uint32_t kFar = 2147483647u;

const char* contigName(const ContigList& contigs, uint32_t index)
{
    // A bad contig index throws instead of being skipped.
    if (index >= contigs.size() || contigs[index] == nullptr || contigs[index]->name == nullptr)
        throw RuntimeError(format_error("Structural-variant candidate on an unknown contig index %u", index));
    return contigs[index]->name;
}

// Any side other than 'L' counts as 'R'. Index 0 holds 'L' ends and index 1 'R' ends, both in
// CalledBreakpoints and in the interval tables.
int sideIndex(const PointMtStruct& r) { return r.side == 'L' ? 0 : 1; }

bool bothActive(const BNDIndex& b, const std::vector<PMUGroup>& groups)
{
    return b.end1 != nullptr && b.end2 != nullptr && isActive(*b.end1, groups) && isActive(*b.end2, groups);
}

void useUp(BNDIndex& b, std::vector<PMUGroup>& groups)
{
    // Clearing both ends makes bothActive false for every other candidate that shares either
    // breakpoint, so each breakpoint goes into one record.
    clearActive(*b.end1, groups);
    clearActive(*b.end2, groups);
}

double smaller(double a, double b) { return std::min(a, b); }

// The nine breakend-pair features shared by the scorers.
double pairScore(const QualScore& qs, const BNDIndex& b, double f4, double f5, double f6, double f7, int flag)
{
    // Slots 3 to 6 are the caller's f4..f7; the nine values line up with the first nine lo/hi/w
    // entries of the QualScore.
    const double x[9] = {smaller(b.end1->meanMapq(), b.end2->meanMapq()),
                         smaller(b.end1->anchorLen, b.end2->anchorLen),
                         smaller(b.matchA, b.matchB),
                         f4,
                         f5,
                         f6,
                         f7,
                         smaller(b.end1->support, b.end2->support),
                         double(b.score)};
    return qs.breakendScore(flag, x);
}

double samePairDistance(const BNDIndex& b)
{
    // Ends on two contigs count as INT_MAX apart, which pushes any distance ramp to its end.
    return b.contig1 == b.contig2 ? std::fabs(double(b.pos1) - double(b.pos2)) : kIntMax;
}

void countCall(CalledBreakpoints& called, const PointMtStruct& end, const char* contig, uint32_t pos)
{
    // called[side][contig][pos] counts the calls at one place. The inner maps are ordered, so
    // calledDistance can search them by position.
    ++called[size_t(sideIndex(end))][contig][pos];
}

void writePair(FILE* out, BNDIndex& b, double score, double passThreshold, FAHandle* reference,
               const ContigList& contigs, int& counter)
{
    const char* c1 = contigName(contigs, b.contig1);
    const char* c2 = contigName(contigs, b.contig2);
    const char r1 = endReferenceBase(reference, c1, b.pos1, *b.end1);
    const char r2 = endReferenceBase(reference, c2, b.pos2, *b.end2);
    // The two booleans tell writeBndPair whether end1 is an 'L' end and whether end2 is an 'R'
    // end.
    writeBndPair(out, b.end1->side == 'L', b.end2->side == 'R', b.seq1.c_str(), b.seq2.c_str(), c1, score,
                 passThreshold, c2, int(b.pos1), int(b.pos2), r1, r2, int(b.end1->support), int(b.end1->depth),
                 int(b.end2->support), int(b.end2->depth), counter);
}

double insertionFeatures(const QualScore& qs, const BNDIndex& b, const uint64_t normal[2], const uint64_t tumor[2],
                         const uint64_t distance[2], int arg)
{
    const PointMtStruct& e1 = *b.end1;
    const PointMtStruct& e2 = *b.end2;
    // spacing is the distance between the two ends' own breakpoint positions.
    return qs.insertionScore(normal, tumor, distance, arg, smaller(e1.meanMapq(), e2.meanMapq()),
                             smaller(e1.anchorLen, e2.anchorLen), smaller(e1.clipLen, e2.clipLen),
                             smaller(e1.support, e2.support), std::fabs(double(e1.pos) - double(e2.pos)));
}

void writeInsertion(FILE* out, BNDIndex& b, uint32_t pos, double score, double passThreshold, FAHandle* reference,
                    const ContigList& contigs, int& counter)
{
    const char* c = contigName(contigs, b.contig1);
    // An insertion is written on end1's contig at the given position, with end1's reference base.
    const char ref = endReferenceBase(reference, c, pos, *b.end1);
    writeInsRecord(out, c, int(pos), ref, int(b.end1->support), int(b.end1->depth), score, passThreshold,
                   int(b.end2->support), int(b.end2->depth), counter);
}

} // namespace

// Two slots: 'L' calls first, then 'R' calls.
CalledBreakpoints makeCalledBreakpoints() { return CalledBreakpoints(2); }

// The arrays are lo, hi and w for each feature. With ramps10 false, breakendScore uses the first
// nine, and insertionScore puts the clipped length into slot 2.
QualScore QualScore::standard()
{
    // mapq, anchor length, match length, normal pairs, tumor pairs, (unused),
    // distance between the ends, read support, match score.
    return QualScore{{0, 20, 20, 0, 0, 0, 0, 2, 0, 0},
                     {60, 100, 100, 5, 10, 1, 1000, 20, 10, 0},
                     {0.3, 0.1, 0.1, -10, 2, 0, 0.005, 1, 0, 0},
                     false};
}

// With ramps10 set, distances in slots 5 and 6 enter negated, so a ramp from -600 to 0 rewards
// near ends. A distance of 300 in slot 5 scores (1/60) × 300 = 5, and 600 or more scores 0.
QualScore QualScore::tenRamp()
{
    // Mean mapping quality, aligned length, matched length, read-pair
    // counts, read-pair support (tenths), negated pair distance, negated
    // breakend distance, read support, penalty or distance between the two
    // breakpoints, clipped length.
    return QualScore{{6, 20, 10, 0, 0, -600, -1000, 5, 0, 20},
                     {40, 40, 20, 2, 10, 0, -500, 10, 20, 50},
                     {11.0 / 34.0, 0.1, 1.4, -15, 3.2, 1.0 / 60.0, 0.02, 0.2, -1.5, 1.0 / 3.0},
                     true};
}

double QualScore::term(int k, double x) const
{
    // A value at or below lo adds nothing; above it the ramp rises with slope w and stops at hi.
    // With the standard mapq ramp (0, 60, 0.3), mapq 45 adds 13.5 and mapq 60 or more adds 18. A
    // negative w turns the ramp into a penalty.
    if (x <= lo[k]) return 0;
    return w[k] * (std::min(x, hi[k]) - lo[k]);
}

double QualScore::breakendScore(int flag, const double x[9]) const
{
    double sum = 0;
    if (ramps10) {
        // In ten-ramp mode slots 5 and 6 take minus the absolute value, so a distance counts the
        // same whatever its sign. The last slot gets its full ramp only when flag is set,
        // otherwise a tenth of it.
        for (int k = 0; k < 8; ++k) sum += term(k, k == 5 || k == 6 ? -std::fabs(x[k]) : x[k]);
        sum += flag != 0 ? term(8, x[8]) : term(8, x[8]) / 10;
        // Negative weights can pull the sum below zero, so the score is floored at 0.
        return sum > 0 ? sum : 0;
    }
    for (int k = 0; k < 9; ++k) {
        double v = x[k];
        // This mode negates slots 5 and 6 without taking the absolute value. With flag 0 it
        // divides the match score before the ramp rather than dividing the ramp's result.
        if (k == 5 || k == 6) v = -v;
        if (k == 8) v = v / (flag != 0 ? 1.0 : 10.0);
        sum += term(k, v);
    }
    return sum > 0 ? sum : 0;
}

double QualScore::insertionScore(const uint64_t normal[2], const uint64_t tumor[2], const uint64_t distance[2],
                                 int unused, double meanMapq, double anchorLen, double clipLen, double support,
                                 double spacing) const
{
    (void)unused;
    if (ramps10) {
        // Each side's read-pair term is the better of nearness (slot 5 on the negated distance)
        // and tumor support in tenths (slot 4; integer division makes 19 count as 1). The weaker
        // side is taken. Under tenRamp, distance 300 gives 5 and 40 reads give 3.2 × 4 = 12.8, so
        // that side scores 12.8.
        const double pair1 = std::max(term(5, -double(distance[1])), term(4, double(tumor[1] / 10)));
        const double pair0 = std::max(term(5, -double(distance[0])), term(4, double(tumor[0] / 10)));
        // The ten-ramp sum also adds the clipped length through slot 9 and each side's count
        // through slot 3 (at most -30 each). It adds the end spacing through slot 8 at a tenth (at
        // most -3).
        const double sum = term(0, meanMapq) + term(1, anchorLen) + term(9, clipLen) + term(3, double(normal[0])) +
                           term(3, double(normal[1])) + std::min(pair1, pair0) + term(7, support) +
                           term(8, spacing) / 10;
        return sum > 0 ? sum : 0;
    }
    (void)distance;
    (void)spacing;
    // This score ignores distances and spacing: the clipped length fills the match slot, the two
    // counts are summed into slot 3, and the smaller tumor value fills slot 4.
    const double x[9] = {
        meanMapq, anchorLen, clipLen, double(normal[0]) + double(normal[1]), double(std::min(tumor[0], tumor[1])), 0,
        0,        support,   0};
    double sum = 0;
    for (int k = 0; k < 9; ++k) sum += term(k, x[k]);
    return sum > 0 ? sum : 0;
}

// Rounds half up, so 9.5 becomes 10 and 9.49 becomes 9. Scores and thresholds are both rounded
// this way before they are compared.
int scoreRound(double x) { return int(x + 0.5); }

char endReferenceBase(FAHandle* reference, const char* contig, uint32_t pos, const PointMtStruct& end)
{
    // pos is 1-based here: the base fetched is [pos-1, pos) in 0-based terms, so pos 0 goes
    // straight to the read bases.
    if (reference != nullptr && pos >= 1) {
        char b = 0;
        if (reference->fetch(contig, Locus(pos - 1), Locus(pos), &b) == 1 && b != 0) {
            const char u = char(std::toupper(static_cast<unsigned char>(b)));
            // Only an uppercased A, C, G, T or N from the reference is used. Anything else, or a
            // failed fetch, takes the base from the end's own read sequence.
            if (u == 'A' || u == 'C' || u == 'G' || u == 'T' || u == 'N') return u;
        }
    }
    return baseAt(end.bases, end.clipLen, end.side);
}

void breakendInterval(const PointMtStruct& end, bool insertion, int margin, uint32_t& lo, uint32_t& up)
{
    breakendInterval(end.side, end.pos, insertion, margin, lo, up);
}

void breakendInterval(char side, uint32_t pos, bool insertion, int margin, uint32_t& lo, uint32_t& up)
{
    const long P = pos, M = margin;
    // An 'L' end reaches 21 bases back and 499 forward. An 'R' end reaches 500 + margin back
    // (counted from pos - 1 unless it is an insertion) and about 20 forward. With pos 1000 and
    // margin 100: 'L' gives [979, 1499], 'R' gives [399, 1019], and 'R' insertion gives [400,
    // 1020].
    if (side == 'L') {
        lo = P < 21 ? 0 : uint32_t(P - 21);
        up = uint32_t(P + 499);
    } else if (!insertion) {
        // The comparison is done on signed longs, so a small pos clamps to 0 instead of wrapping:
        // pos 300 with margin 100 gives 299 < 600, so lo is 0.
        lo = P - 1 < M + 500 ? 0 : uint32_t(P - 1 - 500 - M);
        up = uint32_t(P + 19);
    } else {
        lo = P < M + 500 ? 0 : uint32_t(P - 500 - M);
        up = uint32_t(P + 20);
    }
}

SearchIntervals GenerateIntervalsFromConnectedBNDs(const BreakendPairMap& pairs, std::vector<PMUGroup>& groups,
                                                   int mode, int margin, bool recordFlag, int divisorSelector,
                                                   const QualScore& qs, double recordThreshold,
                                                   CalledBreakpoints& called, FILE* out, FAHandle* reference,
                                                   double passThreshold, uint32_t& widest, const ContigList& contigs,
                                                   int& counter)
{
    SearchIntervals intervals = makeSearchIntervals();
    for (const auto& [contig, byIndex] : pairs) {
        for (const auto& [index, list] : byIndex) {
            for (BNDIndex* b : list) {
                if (b == nullptr || !bothActive(*b, groups)) continue;
                // Mode 0 resolves each active pair now. Any other mode leaves the pair active and
                // only files it as a search window for a later pass.
                if (mode != 0) {
                    uint32_t lo1, up1, lo2, up2;
                    breakendInterval(*b->end1, false, margin, lo1, up1);
                    breakendInterval(*b->end2, false, margin, lo2, up2);
                    // Kind 1 marks pairs whose ends face the same side (L-L or R-R), kind 0 pairs
                    // facing opposite sides. Entries are keyed by kind, end1's side, end1's contig
                    // and end1's lower bound; end2's window travels inside the entry.
                    const int kind = (b->end1->side == 'L') != (b->end2->side == 'R') ? 1 : 0;
                    intervals[size_t(kind)][size_t(sideIndex(*b->end1))][b->contig1][lo1].push_back(
                        RPRangeStruct{up1, lo2, up2, b});
                    // An inverted window throws instead of adding a wrapped width to widest, which
                    // tracks the widest end1 window.
                    if (up1 < lo1) throw RuntimeError(format_error("UpBound1>=LoBound1"));
                    widest = std::max(widest, up1 - lo1);
                    continue;
                }
                useUp(*b, groups);
                // There is no read-pair data yet: f4 is 0, and f5 is INT_MAX, which fills the
                // pair-support ramp (10 × 2 = 20 under the standard weights). f6 is -INT_MAX, and
                // f7 is the negated end distance, or -INT_MAX across contigs.
                const double score =
                    pairScore(qs, *b, 0, kIntMax, -kIntMax, b->contig1 == b->contig2 ? -samePairDistance(*b) : -kIntMax,
                              divisorSelector);
                // Calls are counted only when recordFlag is set and the rounded score reaches the
                // rounded threshold; the record is written either way.
                if (recordFlag && scoreRound(score) >= scoreRound(recordThreshold)) {
                    countCall(called, *b->end1, contigName(contigs, b->contig1), b->pos1);
                    countCall(called, *b->end2, contigName(contigs, b->contig2), b->pos2);
                }
                writePair(out, *b, score, passThreshold, reference, contigs, counter);
            }
        }
    }
    return intervals;
}

void GenerateIntervalsFromConnectedBNDs(InsertionCandidateMap& insertions, int mode, FILE* out,
                                        std::vector<PMUGroup>& groups, CalledBreakpoints& called, bool recordFlag,
                                        SearchIntervals& intervals, const QualScore& qs, double passThreshold,
                                        int scoreArg, int& counter, int margin, double recordThreshold,
                                        FAHandle* reference, uint32_t& widest, const ContigList& contigs)
{
    // Insertions use slot 2, so a table with fewer than three slots is replaced by a fresh one,
    // and whatever it held is dropped.
    if (intervals.size() < 3) intervals = makeSearchIntervals();
    for (auto& [contig, byPos] : insertions) {
        for (auto& [pos, list] : byPos) {
            for (BNDIndex& b : list) {
                if (!bothActive(b, groups)) continue;
                if (mode != 0) {
                    uint32_t lo1, up1, lo2, up2;
                    // Both ends search around the insertion's position.
                    breakendInterval(b.end1->side, b.pos1, true, margin, lo1, up1);
                    breakendInterval(b.end2->side, b.pos1, true, margin, lo2, up2);
                    // Each end is filed under its own window with the other end's window attached,
                    // so a search reaching either end finds the insertion.
                    intervals[2][size_t(sideIndex(*b.end1))][b.contig1][lo1].push_back(
                        RPRangeStruct{up1, lo2, up2, &b});
                    if (up1 < lo1) throw RuntimeError(format_error("UpBound1>=LoBound1"));
                    widest = std::max(widest, up1 - lo1);
                    intervals[2][size_t(sideIndex(*b.end2))][b.contig1][lo2].push_back(
                        RPRangeStruct{up2, lo1, up1, &b});
                    if (up2 < lo2) throw RuntimeError(format_error("UpBound2>=LoBound2"));
                    widest = std::max(widest, up2 - lo2);
                    continue;
                }
                useUp(b, groups);
                // Normal counts are zero, while tumor support and distances are kFar. That fills
                // the slot 4 tumor ramp (standard: the minimum caps at 10, giving 20).
                const uint64_t zero[2] = {0, 0}, far[2] = {kFar, kFar};
                const double score = insertionFeatures(qs, b, zero, far, far, scoreArg);
                // Both ends are counted at pos1, the insertion's position, not at their own
                // breakpoints.
                const uint32_t P = b.pos1;
                if (recordFlag && scoreRound(score) >= scoreRound(recordThreshold)) {
                    countCall(called, *b.end1, contig.c_str(), P);
                    countCall(called, *b.end2, contig.c_str(), P);
                }
                writeInsertion(out, b, P, score, passThreshold, reference, contigs, counter);
            }
        }
    }
}

void ResolveBreakendPairs(const BreakendPairMap& pairs, std::vector<PMUGroup>& groups, int A, int B, int D,
                          int divisorSelector, double recordThreshold, double passThreshold, const QualScore& qs,
                          CalledBreakpoints& called, FILE* out, FAHandle* reference, int firstPass,
                          const ContigList& contigs, int& counter)
{
    for (const auto& [contig, byIndex] : pairs) {
        for (const auto& [index, list] : byIndex) {
            for (BNDIndex* b : list) {
                if (b == nullptr || !bothActive(*b, groups)) continue;
                const PointMtStruct& e1 = *b->end1;
                const PointMtStruct& e2 = *b->end2;
                bool counts = false;
                // In the first pass a pair is normal when both ends are on one contig and face
                // opposite sides. Only other pairs need countA, and only they are counted as
                // calls. A pair skipped here stays active for a later pass.
                if (firstPass != 0) {
                    bool normalPair = false;
                    if (b->contig1 == b->contig2 && (e1.side == 'L') == (e2.side == 'R')) {
                        const long L = e1.side == 'L' ? long(e1.pos) : long(e2.pos);
                        const long R = e1.side == 'L' ? long(e2.pos) : long(e1.pos);
                        // L is the 'L' end's position and R the 'R' end's. With A = -500, D = 50,
                        // L = 1000, R = 1400: -400 ≥ -550, so the pair is normal. With B = 300, D
                        // = 50, L = 1300, R = 1000: 300 ≤ 350, also normal.
                        normalPair = (L < R && L - R >= long(A) - D) || (L >= R && L - R <= long(B) + D);
                    }
                    if (!normalPair) {
                        if (b->countA == 0) continue;
                        counts = true;
                    }
                }
                useUp(*b, groups);
                // countB goes into the slot the standard weights penalise (-10 per count, up to
                // 5), and countA into the one they reward. f7 is built as in
                // GenerateIntervalsFromConnectedBNDs.
                const double score =
                    pairScore(qs, *b, double(b->countB), double(b->countA), -kIntMax,
                              b->contig1 == b->contig2 ? -samePairDistance(*b) : -kIntMax, divisorSelector);
                // Outside the first pass, nothing is counted as a call.
                if (counts && scoreRound(score) >= scoreRound(recordThreshold)) {
                    countCall(called, e1, contigName(contigs, b->contig1), b->pos1);
                    countCall(called, e2, contigName(contigs, b->contig2), b->pos2);
                }
                writePair(out, *b, score, passThreshold, reference, contigs, counter);
            }
        }
    }
}

void ResolveInsertions(InsertionCandidateMap& insertions, FILE* out, std::vector<PMUGroup>& groups,
                       CalledBreakpoints& called, const QualScore& qs, int scoreArg, double passThreshold,
                       double recordThreshold, int& counter, unsigned minMatch, FAHandle* reference, int firstPass,
                       const ContigList& contigs)
{
    for (auto& [contig, byPos] : insertions) {
        for (auto& [pos, list] : byPos) {
            for (BNDIndex& b : list) {
                if (!bothActive(b, groups)) continue;
                // The first pass takes only insertions whose countA + countB (summed as 64-bit) is
                // at most 1 and whose two match values both reach minMatch. The rest stay active.
                if (firstPass != 0 && (uint64_t(b.countA) + b.countB > 1 || b.matchA < minMatch || b.matchB < minMatch))
                    continue;
                useUp(b, groups);
                // Here B comes first in both arrays, while emitInsertion puts A first.
                const uint64_t normal[2] = {b.countB, b.countA}, tumor[2] = {b.matchB, b.matchA};
                const uint64_t far[2] = {kFar, kFar};
                const double score = insertionFeatures(qs, b, normal, tumor, far, scoreArg);
                // Unlike the pair resolver, every insertion reaching the threshold is counted, in
                // any pass.
                if (scoreRound(score) >= scoreRound(recordThreshold)) {
                    countCall(called, *b.end1, contig.c_str(), b.pos1);
                    countCall(called, *b.end2, contig.c_str(), b.pos1);
                }
                writeInsertion(out, b, b.pos1, score, passThreshold, reference, contigs, counter);
            }
        }
    }
}

uint32_t calledDistance(const CalledBreakpoints& called, const std::string& contig, char side, uint32_t pos)
{
    // An 'L' end looks for the nearest 'R' call at or after pos; any other side looks for the
    // nearest 'L' call at or before pos. kFar means there is none. With 'R' calls at 1200 and
    // 1500, an 'L' end at 1000 gets 200, and one at 1600 gets kFar.
    if (side == 'L') {
        auto c = called[1].find(contig);
        if (c == called[1].end()) return kFar;
        auto it = c->second.lower_bound(pos);
        return it == c->second.end() ? kFar : it->first - pos;
    }
    auto c = called[0].find(contig);
    if (c == called[0].end()) return kFar;
    // upper_bound followed by one step back gives the last call at or before pos.
    auto it = c->second.upper_bound(pos);
    if (it == c->second.begin()) return kFar;
    --it;
    return pos - it->first;
}

void calledDistances(const BNDIndex& candidate, const CalledBreakpoints& called, const ContigList& contigs,
                     uint32_t& dL, uint32_t& dR)
{
    const std::string contig = contigName(contigs, candidate.contig1);
    // Both distances are measured from pos1: dL to the nearest 'L' call at or before it, dR to the
    // nearest 'R' call at or after it.
    dL = calledDistance(called, contig, 'R', candidate.pos1);
    dR = calledDistance(called, contig, 'L', candidate.pos1);
}

void emitBreakendPair(BNDIndex& pair, FILE* out, uint32_t distance, std::vector<PMUGroup>& groups, const QualScore& qs,
                      int scoreFlag, double minQuality, FAHandle* reference, const ContigList& contigs, int& counter)
{
    useUp(pair, groups);
    // The called distance fills slot 5 and the end distance slot 6, both positive. In ten-ramp
    // mode a called distance of 0 scores 10 in slot 5, and 600 or more scores 0.
    const double score = pairScore(qs, pair, 0, 0, double(distance), samePairDistance(pair), scoreFlag);
    writePair(out, pair, score, minQuality, reference, contigs, counter);
}

void emitBreakendPairs(const BreakendPairMap& pairs, const CalledBreakpoints& called, FILE* out, uint32_t maxDist,
                       std::vector<PMUGroup>& groups, const QualScore& qs, double minQuality, int scoreFlag,
                       FAHandle* reference, const ContigList& contigs, int& counter)
{
    for (const auto& [contig, byIndex] : pairs) {
        for (const auto& [index, list] : byIndex) {
            for (BNDIndex* b : list) {
                // Only still-active pairs whose countA is 0 are considered.
                if (b == nullptr || !bothActive(*b, groups) || b->countA != 0) continue;
                // end1's distance is tried first; end2's is checked only when end1 has no call
                // closer than maxDist. Pairs with neither stay active.
                const uint32_t d1 = calledDistance(called, contigName(contigs, b->contig1), b->end1->side, b->pos1);
                if (d1 < maxDist) {
                    emitBreakendPair(*b, out, d1, groups, qs, scoreFlag, minQuality, reference, contigs, counter);
                    continue;
                }
                const uint32_t d2 = calledDistance(called, contigName(contigs, b->contig2), b->end2->side, b->pos2);
                if (d2 < maxDist)
                    emitBreakendPair(*b, out, d2, groups, qs, scoreFlag, minQuality, reference, contigs, counter);
            }
        }
    }
}

void emitInsertion(BNDIndex& candidate, FILE* out, const uint32_t distances[2], std::vector<PMUGroup>& groups,
                   const QualScore& qs, int scoreValue, double minQuality, int& counter, FAHandle* reference,
                   const ContigList& contigs)
{
    useUp(candidate, groups);
    // Side 0 pairs matchA with dL and side 1 pairs matchB with dR in the per-side read-pair term.
    const uint64_t zero[2] = {0, 0}, tumor[2] = {candidate.matchA, candidate.matchB};
    const uint64_t dist[2] = {distances[0], distances[1]};
    const double score = insertionFeatures(qs, candidate, zero, tumor, dist, scoreValue);
    writeInsertion(out, candidate, candidate.pos1, score, minQuality, reference, contigs, counter);
}

void emitInsertions(InsertionCandidateMap& insertions, const CalledBreakpoints& called, FILE* out, uint32_t maxDist,
                    std::vector<PMUGroup>& groups, const QualScore& qs, double minQuality, int scoreValue, int& counter,
                    uint32_t minTumorReads, FAHandle* reference, const ContigList& contigs)
{
    for (auto& [contig, byPos] : insertions) {
        for (auto& [pos, list] : byPos) {
            for (BNDIndex& b : list) {
                if (!bothActive(b, groups)) continue;
                uint32_t d[2];
                calledDistances(b, called, contigs, d[0], d[1]);
                // Each side needs minTumorReads matches or a call closer than maxDist. With
                // minTumorReads 3 and maxDist 100, matchA 1 with dL 50 plus matchB 5 passes;
                // matchA 1 with dL 150 fails.
                if ((b.matchA < minTumorReads && d[0] >= maxDist) || (b.matchB < minTumorReads && d[1] >= maxDist))
                    continue;
                emitInsertion(b, out, d, groups, qs, scoreValue, minQuality, counter, reference, contigs);
            }
        }
    }
}
