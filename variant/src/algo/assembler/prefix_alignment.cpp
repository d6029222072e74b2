/*
 * Pairwise alignment that skips the shared ends of two sequences: align trims their common prefix
 * (and, for padded inputs, the common suffix), aligns only the differing middle, then adds the
 * trimmed bases back as matches to the CIGAR and score. prependPrefixMatch and appendSuffixMatch
 * report whether the indel beside a trimmed run could shift into it. The alternative-path aligner
 * used for the middle flags insertions, diagonals tied with gaps and long gaps. With
 * fallbackToFull, any of these flags makes align discard the trimmed result and align in full.
 */
#include "algo/assembler/prefix_alignment.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algo/assembler/alignment_traceback.h"
#include "algo/assembler/invariant.h"
#include "algo/assembler/sw_engine_orig.h"

namespace SMITHWATERMAN {

namespace {

// Gaps at least this long set markedLongGap during traceback.
constexpr int kLongGap = 1000;

// Moves of the alternative-path fill: the reference engine's move plus a
// mark for a diagonal step that tied with the gap it was compared with.
// Gaps keep their full length.
struct MarkedMoves {
    std::vector<int> move;     // 0 diagonal, L deletion, -L insertion
    std::vector<uint8_t> tied; // diagonal that tied with a gap
};

// Fills S through fillAffine, recording each cell's move: a diagonal wins ties with the better gap
// and is marked tied, and equal deletion and insertion scores pick the insertion.
void fillMarked(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& S, MarkedMoves& B,
                const Parameters& param, OVERHANG_STRATEGY strategy)
{
    const size_t cells = (size_t(refLen) + 1) * (size_t(altLen) + 1);
    B.move.assign(cells, 0);
    B.tied.assign(cells, 0);
    fillAffine(ref, refLen, alt, altLen, S, param, strategy,
               [&B](size_t cell, int diag, int del, int delLen, int ins, int insLen) {
                   const int gap = del > ins ? del : ins;
                   if (diag >= gap) {
                       B.tied[cell] = diag == gap;
                       return diag;
                   }
                   B.move[cell] = del > ins ? delLen : -insLen;
                   return gap;
               });
}

} // namespace

void SWPairwiseAlignmentWithAlterPath::align(SWPairwiseAlignmentResult& result, const char* ref, int refLen,
                                             const char* alt, int altLen, const Parameters& param)
{
    RV_INVARIANT(refLen > 0);
    RV_INVARIANT(altLen > 0);
    std::vector<int> S;
    MarkedMoves B;
    // The cutoff fill records no ties, so only insertions can mark alternativePath there.
    if (strategy == LOCAL_CUTOFF) {
        calculateMatrixWithCutoff(ref, refLen, alt, altLen, S, B.move, param, strategy);
        B.tied.assign(B.move.size(), 0);
    } else {
        fillMarked(ref, refLen, alt, altLen, S, B, param, strategy);
    }
    const size_t cols = size_t(altLen) + 1;
    auto cell = [&](int i, int j) { return size_t(i) * cols + size_t(j); };

    int ei, ej, t = 0;
    if (strategy == END_TO_END) {
        ei = refLen;
        ej = altLen;
    } else {
        // The last column (all of alt used) is searched for the best score, a later ref row
        // winning ties.
        ei = 0;
        ej = altLen;
        int best = S[cell(0, altLen)];
        for (int i = 1; i <= refLen; ++i)
            if (S[cell(i, altLen)] >= best) {
                best = S[cell(i, altLen)];
                ei = i;
            }
        // The last row (all of ref used) is searched too; an equal score there wins only if nearer
        // the main diagonal. Example: refLen 10, altLen 8, best (7, 8) and an equal (10, 6): 4 is
        // not below 1, so (7, 8) stays.
        if (strategy != ANCHOR_START) {
            for (int j = 0; j <= altLen; ++j) {
                const int v = S[cell(refLen, j)];
                if (v > best || (v == best && std::abs(refLen - j) < std::abs(ei - ej))) {
                    best = v;
                    ei = refLen;
                    ej = j;
                }
            }
            // t counts the alt bases after the chosen end, given to traceBack as the overhang.
            t = altLen - ej;
        }
    }
    result.score = S[cell(ei, ej)];
    result.refEnd = ei;
    result.altEnd = ej;

    // The alternative path: an insertion, or a diagonal step that tied
    // with a gap.
    const TracebackEnd tailEnd = strategy == CLIP_OVERHANG                               ? TracebackEnd::Clip
                                 : strategy == KEEP_OVERHANG || strategy == LOCAL_CUTOFF ? TracebackEnd::Keep
                                                                                         : TracebackEnd::Close;
    // Unlike KEEP_OVERHANG, LOCAL_CUTOFF closes its head while keeping its tail.
    const TracebackEnd headEnd = strategy == CLIP_OVERHANG   ? TracebackEnd::Clip
                                 : strategy == KEEP_OVERHANG ? TracebackEnd::Keep
                                                             : TracebackEnd::Close;
    result.refStart = traceBack(
        *result.cigar, ei, ej, t, tailEnd, headEnd, [&](int i, int j) { return B.move[cell(i, j)]; },
        [](int, int) { return false; },
        [&](int i, int j, uint8_t op, int n) {
            if ((op == CigarOperator::M && B.tied[cell(i, j)]) || op == CigarOperator::I) result.alternativePath = true;
            if (n >= kLongGap) result.markedLongGap = true;
        });
}

bool prependPrefixMatch(Cigar& cigar, size_t n, const char* ref, const char* alt)
{
    bool shiftable = false;
    // With an indel first, compares the prefix's last base with the indel's last base, before the
    // prefix is added. Example: prefix AC, insertion TC: alt[3] = C = ref[1], so shiftable.
    if (n > 0 && !cigar.empty()) {
        const uint8_t op = Cigar::getOp(cigar.front());
        const size_t L = Cigar::getLength(cigar.front());
        if (op == CigarOperator::I)
            shiftable = alt[n - 1 + L] == ref[n - 1];
        else if (op == CigarOperator::D)
            shiftable = ref[n - 1 + L] == alt[n - 1];
    }
    if (n > 0) {
        if (!cigar.empty() && Cigar::getOp(cigar.front()) == CigarOperator::M)
            cigar.front() = Cigar::makeElement(Cigar::getLength(cigar.front()) + uint32_t(n), CigarOperator::M);
        else
            cigar.insert(cigar.begin(), Cigar::makeElement(uint32_t(n), CigarOperator::M));
    }
    return shiftable;
}

bool appendSuffixMatch(Cigar& cigar, size_t n, const char* ref, size_t refLen, const char* alt, size_t altLen)
{
    if (n == 0) return false;
    bool shiftable = false;
    if (!cigar.empty()) {
        const uint8_t op = Cigar::getOp(cigar.back());
        const long L = long(Cigar::getLength(cigar.back()));
        long a, r; // the base before the indel in the one sequence, the last one before the suffix in the other
        if (op == CigarOperator::I) {
            a = long(altLen) - long(n) - L - 1;
            r = long(refLen) - long(n) - 1;
            // Negative indices, where the indel reaches the start, count as not shiftable.
            shiftable = a >= 0 && r >= 0 && alt[a] == ref[r];
        } else if (op == CigarOperator::D) {
            r = long(refLen) - long(n) - L - 1;
            a = long(altLen) - long(n) - 1;
            shiftable = a >= 0 && r >= 0 && ref[r] == alt[a];
        }
    }
    cigar.appendCigarOp(int(n), CigarOperator::M);
    return shiftable;
}

void SWPairwiseAlignmentPrefix::alignMiddle(SWPairwiseAlignmentResult& result, const char* ref, int refLen,
                                            const char* alt, int altLen, const Parameters& param, OVERHANG_STRATEGY s)
{
    // Any alternative-path option picks the marking aligner, whose flags align checks for its
    // fallback; otherwise the thread engine aligns.
    if (alterPathOptions[0] || alterPathOptions[1] || alterPathOptions[2])
        SWPairwiseAlignmentWithAlterPath(s).align(result, ref, refLen, alt, altLen, param);
    else
        threadEngine()->alignWithReference(result, ref, refLen, alt, altLen, param, s);
}

void SWPairwiseAlignmentPrefix::align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                      int altLen, const Parameters& param)
{
    RV_INVARIANT(!param.w_matrix);
    alignTrimmed(result, ref, refLen, alt, altLen, param);
    // Any flag raised by the trimmed alignment discards it for a full alignment with the caller's
    // strategy.
    if (fallbackToFull && (result.markedLongGap || result.alternativePath || result.edgeIndelShiftable)) {
        result.reset();
        threadEngine()->alignWithReference(result, ref, refLen, alt, altLen, param, strategy);
    }
}

void SWPairwiseAlignmentPrefix::alignTrimmed(SWPairwiseAlignmentResult& result, const char* ref, int refLen,
                                             const char* alt, int altLen, const Parameters& param)
{
    static const char kPadding[] = "NNNNNNNNNN";
    // A reference starting with ten N counts as padded. ANCHOR_START is never treated as padded,
    // and other unpadded strategies are aligned in full.
    const bool padStart = refLen >= 10 && std::memcmp(ref, kPadding, 10) == 0;
    const bool padded = strategy == END_TO_END || (strategy != ANCHOR_START && padStart);
    if (!padded && strategy != ANCHOR_START) {
        threadEngine()->alignWithReference(result, ref, refLen, alt, altLen, param, strategy);
        return;
    }
    Cigar& cigar = *result.cigar;
    const int minLen = std::min(refLen, altLen);
    int prefix = 0;
    while (prefix < minLen && ref[prefix] == alt[prefix]) ++prefix;
    // alt is a prefix of ref, so all of alt matches from ref's start.
    if (prefix == altLen) {
        if (altLen > 0) cigar.appendCigarOp(altLen, CigarOperator::M);
        result.refStart = 0;
        return;
    }
    // ref is a proper prefix of alt, so the rest of alt is an insertion after it. Example: ref
    // ACG, alt ACGT gives 3M1I, not shiftable since alt[3] = T differs from ref[2] = G.
    if (prefix == refLen) {
        cigar.appendCigarOp(altLen - refLen, CigarOperator::I);
        if (prefix > 0) result.edgeIndelShiftable = prependPrefixMatch(cigar, size_t(prefix), ref, alt);
        result.refStart = 0;
        return;
    }
    int b;
    // boundPrefix leaves the length difference d of the prefix inside the aligned part: prefix 12
    // with lengths 100 and 95 gives b = 7. A prefix no longer than d, or an empty one without
    // boundPrefix, aligns in full.
    if (boundPrefix) {
        const int d = std::abs(refLen - altLen);
        if (d >= prefix) {
            threadEngine()->alignWithReference(result, ref, refLen, alt, altLen, param, strategy);
            return;
        }
        b = prefix - d;
    } else {
        b = prefix;
        if (b == 0) {
            threadEngine()->alignWithReference(result, ref, refLen, alt, altLen, param, strategy);
            return;
        }
    }
    if (padded && ref[refLen - 1] == alt[altLen - 1]) {
        int suffix = 0;
        while (suffix < minLen && ref[refLen - 1 - suffix] == alt[altLen - 1 - suffix]) ++suffix;
        // p keeps the prefix from overlapping the suffix on the shorter sequence. Example: ref
        // ACAC, alt ACCAC: prefix 2, suffix 3, p = min(b, 4 - 3) = 1, middle lengths 0 and 1,
        // giving 1M1I3M; the suffix check finds alt[0] = ref[0] = A, so edgeIndelShiftable is set.
        const int p = std::min(b, minLen - suffix);
        const int midRef = refLen - p - suffix, midAlt = altLen - p - suffix;
        if (midRef == 0 || midAlt == 0) {
            if (midRef == 0) {
                if (midAlt > 0) cigar.appendCigarOp(midAlt, CigarOperator::I);
            } else {
                cigar.appendCigarOp(midRef, CigarOperator::D);
            }
            const bool fP = p > 0 && prependPrefixMatch(cigar, size_t(p), ref, alt);
            const bool fS = appendSuffixMatch(cigar, size_t(suffix), ref, size_t(refLen), alt, size_t(altLen));
            result.edgeIndelShiftable = fP || fS;
            result.refStart = 0;
            return;
        }
        // The middle is aligned end to end; each trimmed base adds w_match to its score.
        alignMiddle(result, ref + p, midRef, alt + p, midAlt, param, END_TO_END);
        const bool fP = p > 0 ? prependPrefixMatch(cigar, size_t(p), ref, alt) : false;
        const bool fS = appendSuffixMatch(cigar, size_t(suffix), ref, size_t(refLen), alt, size_t(altLen));
        result.refStart = 0;
        result.edgeIndelShiftable = fP || fS;
        result.score += (p + suffix) * param.w_match;
        return;
    }
    // Otherwise only the prefix is trimmed, and the rest is aligned anchored at its start.
    alignMiddle(result, ref + b, refLen - b, alt + b, altLen - b, param, ANCHOR_START);
    result.refStart = 0;
    result.edgeIndelShiftable = prependPrefixMatch(cigar, size_t(b), ref, alt);
    result.score += b * param.w_match;
}

} // namespace SMITHWATERMAN
