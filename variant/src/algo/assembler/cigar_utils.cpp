/*
 * Reshapes CIGARs for haplotype work by cutting an alignment to a range of read bases, chaining a
 * read-to-haplotype alignment through a haplotype-to-reference one, and shifting indels left by
 * comparing bases. Each result is built through appendCigarOp, so runs of one operation that meet
 * are merged. Composition writes EQ and X bases as M.
 */
#include "algo/assembler/cigar_utils.h"

#include <algorithm>

#include "algo/assembler/invariant.h"

namespace {

using Op = CigarOperator;

void appendMerged(Cigar& out, uint8_t op, uint32_t len) { out.appendCigarOp(int(len), op); }

bool isMatchOp(uint8_t op) { return op == Op::M || op == Op::EQ || op == Op::X; }

} // namespace

void trimCigar(Cigar& cigar, int start, int end)
{
    if (cigar.empty()) return;
    Cigar out;
    // With no leading deletion and an empty range, nothing is kept.
    if (Cigar::getOp(cigar[0]) != Op::D && end <= 0) {
        cigar = out;
        return;
    }
    int pos = 0;
    for (size_t k = 0; k < cigar.size(); ++k) {
        const uint8_t op = Cigar::getOp(cigar[k]);
        const int n = int(Cigar::getLength(cigar[k]));
        switch (op) {
        case Op::D:
            if (pos >= start && n != 0) appendMerged(out, op, uint32_t(n));
            break;
        case Op::M:
        case Op::I:
        case Op::S:
        case Op::EQ:
        case Op::X: {
            // This is the overlap of the element's read bases [pos, pos + n) with [start, end).
            // For 5M2D5M and [3, 8) the walk gives 2M, then 2D (pos 5 is at or past start), then
            // 3M.
            const int o = std::min(end, pos + n) - std::max(pos, start);
            if (o > 0) appendMerged(out, op, uint32_t(o));
            pos += n;
            break;
        }
        default:
            RV_INVARIANT(0);
        }
        if (k + 1 == cigar.size()) break;
        // The walk stops only before a non-deletion, so deletions right after the range are kept.
        // For example, 5M2D5M trimmed to [0, 5) becomes 5M2D.
        if (Cigar::getOp(cigar[k + 1]) != Op::D && pos >= end) break;
    }
    cigar = out;
}

void appendSkippingLeadingDeletion(Cigar& out, uint32_t element, int& offset)
{
    const uint8_t op = Cigar::getOp(element);
    // Composition relies on this so that deletions ahead of the first written element move the
    // read's start on the reference instead of opening its CIGAR.
    if (out.empty() && op == Op::D) {
        offset += int(Cigar::getLength(element));
        return;
    }
    appendMerged(out, op, Cigar::getLength(element));
}

namespace CigarUtils {

int composeCigars(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out, int hapOffset)
{
    int refOffset = 0;
    // Find the haplotype element holding base hapOffset.
    size_t hi = 0;
    uint32_t hRem = 0;
    uint8_t hOp = 0;
    bool found = false;
    int hapPos = 0;
    // hapPos counts haplotype bases and refOffset counts reference bases. At the element holding
    // base hapOffset, the overshoot is taken back off refOffset when that element consumes
    // reference, and hRem keeps its bases from hapOffset on. For 10M and hapOffset 4 this gives
    // refOffset 4 and hRem 6.
    for (; hi < hapToRef.size(); ++hi) {
        const uint8_t op = Cigar::getOp(hapToRef[hi]);
        const int n = int(Cigar::getLength(hapToRef[hi]));
        if (Cigar::consumesReadBases(op)) hapPos += n;
        if (Cigar::consumesReferenceBases(op)) refOffset += n;
        if (hapPos > hapOffset) {
            if (Cigar::consumesReferenceBases(op)) refOffset -= hapPos - hapOffset;
            hOp = op;
            hRem = uint32_t(hapPos - hapOffset);
            found = true;
            break;
        }
    }
    // When hapOffset is at or past the haplotype's end, the read lies past the span by the
    // overshoot. For 10M with hapOffset 12 the result is 12.
    if (!found) {
        out = readToHap;
        return hapToRef.getReferenceLength() + (hapOffset - hapToRef.getReadLength());
    }
    if (readToHap.empty()) return refOffset;

    size_t ri = 0;
    uint8_t rOp = Cigar::getOp(readToHap[0]);
    uint32_t rRem = Cigar::getLength(readToHap[0]);
    auto nextRead = [&]() {
        if (++ri < readToHap.size()) {
            rOp = Cigar::getOp(readToHap[ri]);
            rRem = Cigar::getLength(readToHap[ri]);
            return true;
        }
        return false;
    };
    auto nextHap = [&]() {
        if (++hi < hapToRef.size()) {
            hOp = Cigar::getOp(hapToRef[hi]);
            hRem = Cigar::getLength(hapToRef[hi]);
            return true;
        }
        return false;
    };
    // Going through put, a deletion before anything is written shifts refOffset instead, which
    // makes the returned value the offset of the first aligned base.
    auto put = [&](uint8_t op, uint32_t len) {
        appendSkippingLeadingDeletion(out, Cigar::makeElement(len, op), refOffset);
    };

    bool hapLeft = true;
    // The loop ends when the read runs out, ignoring any haplotype left, or when the haplotype
    // does.
    for (;;) {
        // Elements used up give way to the next one.
        if (rRem == 0) {
            if (!nextRead()) break;
            continue;
        }
        if (hRem == 0) {
            if (!nextHap()) {
                hapLeft = false;
                break;
            }
            continue;
        }
        const bool rMatch = isMatchOp(rOp);
        const bool hMatch = isMatchOp(hOp);
        const bool hInsOrClip = hOp == Op::I || hOp == Op::S;
        const bool hSkipLike = hOp == Op::N || hOp == Op::H || hOp == Op::P || hOp == Op::B;
        // Read insertions and clips pass through. Haplotype deletions become deletions. Read bases
        // over haplotype insertions or clips become insertions. A read deletion over inserted
        // bases leaves nothing. For 3M1I3M over 2M2D5M at offset 0, the result is 2M2D1M1I3M and
        // the return is 0.
        if (rOp == Op::I || rOp == Op::S) {
            put(rOp, rRem);
            rRem = 0;
        } else if (rOp == Op::N || rOp == Op::H || rOp == Op::P || rOp == Op::B) {
            rRem = 0;
        } else if (hOp == Op::D) { // read M, EQ, X or D
            put(Op::D, hRem);
            hRem = 0;
        } else if (hSkipLike) {
            hRem = 0;
        } else if (rMatch && hMatch) {
            const uint32_t m = std::min(rRem, hRem);
            appendMerged(out, Op::M, m);
            rRem -= m;
            hRem -= m;
        } else if (rMatch && hInsOrClip) {
            const uint32_t m = std::min(rRem, hRem);
            put(Op::I, m);
            rRem -= m;
            hRem -= m;
        } else if (rOp == Op::D && hMatch) {
            const uint32_t m = std::min(rRem, hRem);
            put(Op::D, m);
            rRem -= m;
            hRem -= m;
        } else { // read D over haplotype I or S: the inserted bases are not in the read
            const uint32_t m = std::min(rRem, hRem);
            rRem -= m;
            hRem -= m;
        }
    }
    if (!hapLeft) {
        // The haplotype ran out: the rest of the read is copied as it is.
        for (;;) {
            if (rRem == 0) break;
            put(rOp, rRem);
            if (!nextRead()) break;
        }
    }
    return refOffset;
}

void leftAlignCigarSequentially(const Cigar& cigar, const char* refSeq, size_t /*refLen*/, const char* readSeq,
                                size_t /*readLen*/, int refIndex, int readIndex, Cigar& result, bool strict)
{
    if (cigar.empty()) {
        result.clear();
        return;
    }
    const Cigar in = cigar; // result may be cigar itself
    Cigar pending, out;
    // flush advances refIndex and readIndex past pending, so R and Q below point at the first base
    // of the next group.
    auto flush = [&]() {
        for (uint32_t e : pending) out.appendCigarOp(int(Cigar::getLength(e)), Cigar::getOp(e));
        refIndex += pending.getReferenceLength();
        readIndex += pending.getReadLength();
        pending.clear();
    };
    for (uint32_t e : in) {
        const uint8_t op = Cigar::getOp(e);
        pending.push_back(e);
        if (op != Op::I && op != Op::D) continue;
        if (pending.size() == 2 && Cigar::getOp(pending[0]) == Op::M) {
            const int m = int(Cigar::getLength(pending[0]));
            const int n = int(Cigar::getLength(pending[1]));
            const char* R = refSeq + refIndex;
            const char* Q = readSeq + readIndex;
            int j = 0;
            // j counts one-base shifts: the base before the indel must equal its last deleted or
            // inserted base. For reference CAAAG and 3M1D, A=A holds at j 0 and 1, and C against A
            // stops at 2, giving 1M1D2M.
            while (j < m) {
                bool ok;
                if (op == Op::D)
                    ok = R[m - j - 1] == R[m + n - j - 1];
                else
                    ok = Q[m - j - 1] == Q[m + n - j - 1] && (!strict || R[m - j - 1] == Q[m - j - 1]);
                if (!ok) break;
                ++j;
            }
            if (j > 0) {
                Cigar shifted;
                // When j equals m, no leading M is left.
                if (j < m) shifted.push_back(Cigar::makeElement(uint32_t(m - j), Op::M));
                shifted.push_back(Cigar::makeElement(uint32_t(n), op));
                shifted.push_back(Cigar::makeElement(uint32_t(j), Op::M));
                // The reference and read lengths of the pending elements are
                // unchanged by the shift.
                pending = shifted;
            }
        }
        flush();
    }
    // Elements after the last indel are copied unshifted.
    for (uint32_t e : pending) out.appendCigarOp(int(Cigar::getLength(e)), Cigar::getOp(e));
    RV_INVARIANT(out.getReferenceLength() == in.getReferenceLength());
    result = out;
}

} // namespace CigarUtils
