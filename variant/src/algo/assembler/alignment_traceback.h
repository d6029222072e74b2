// The traceback of a filled score table: the moves from the end cell back
// to the first row or column, written as a CIGAR, with what becomes of the
// alt bases past either end.  The reference engine and the
// alternative-path aligner share it; they differ in their move tables and
// in what they note along the way.
#pragma once

#include <algorithm>
#include <cstdint>

#include "algo/assembler/cigar.h"

namespace SMITHWATERMAN {

// What becomes of the alt bases beyond the aligned part at one end.
enum class TracebackEnd {
    Clip,  // soft-clipped
    Keep,  // aligned as matches (merged into a match run at the end)
    Close, // at the start: the reference or alt bases left become a deletion or an insertion
};

// Traces back from cell (i, j) with `tail` alt bases after it.  moveAt(i, j)
// is the move stored at a cell: 0 diagonal, L > 0 a deletion of L, -L an
// insertion of L.  stopAt(i, j) ends the walk early (a local alignment's
// zero cell).  onStep(i, j, op, n) sees every step before it is taken.
// Returns the reference start of the alignment; the CIGAR is left in
// reading order.
template <class MoveAt, class StopAt, class OnStep>
int traceBack(Cigar& cigar, int i, int j, int tail, TracebackEnd tailEnd, TracebackEnd headEnd, MoveAt moveAt,
              StopAt stopAt, OnStep onStep)
{
    // The CIGAR is built backwards: an element merges into a last element
    // of the same operation.
    auto emit = [&cigar](uint8_t op, int n) {
        if (n > 0) cigar.appendCigarOp(n, op);
    };
    uint8_t runOp = CigarOperator::M;
    int runLen = 0;
    if (tailEnd == TracebackEnd::Clip)
        emit(CigarOperator::S, tail);
    else if (tailEnd == TracebackEnd::Keep)
        runLen = tail;
    while (i > 0 && j > 0 && !stopAt(i, j)) {
        const int move = moveAt(i, j);
        uint8_t op;
        int n;
        if (move == 0) {
            op = CigarOperator::M;
            n = 1;
        } else if (move > 0) {
            op = CigarOperator::D;
            n = move;
        } else {
            op = CigarOperator::I;
            n = -move;
        }
        onStep(i, j, op, n);
        if (op == CigarOperator::M) {
            --i;
            --j;
        } else if (op == CigarOperator::D) {
            i -= n;
        } else {
            j -= n;
        }
        if (op == runOp) {
            runLen += n;
        } else {
            emit(runOp, runLen);
            runOp = op;
            runLen = n;
        }
    }
    int refStart;
    if (headEnd == TracebackEnd::Clip) {
        emit(runOp, runLen);
        emit(CigarOperator::S, j);
        refStart = i;
    } else if (headEnd == TracebackEnd::Keep) {
        if (j > 0 && runOp == CigarOperator::M) {
            emit(CigarOperator::M, runLen + j);
        } else {
            emit(runOp, runLen);
            emit(CigarOperator::M, j);
        }
        refStart = i - j;
    } else {
        emit(runOp, runLen);
        if (i > 0)
            emit(CigarOperator::D, i);
        else
            emit(CigarOperator::I, j);
        refStart = 0;
    }
    std::reverse(cigar.begin(), cigar.end());
    return refStart;
}

} // namespace SMITHWATERMAN
