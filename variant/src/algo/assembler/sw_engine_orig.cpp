/*
 * Aligns an alt sequence to a reference with affine gaps by filling full score (S) and move (B)
 * matrices of (refLen + 1) x (altLen + 1) cells, row-major with rows over the reference, choosing
 * an end cell by the overhang strategy and tracing back into the result's cigar. init keeps the
 * reference and parameters, and align runs the pairwise alignment with them. Capture mode, with a
 * limit from getenvInt that defaults to 0 (off), prints each reference and alignment as a
 * FASTA-like record to stdout. The records are counted by one atomic counter shared by all
 * threads.
 */
#include "algo/assembler/sw_engine_orig.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "algo/assembler/alignment_traceback.h"
#include "algo/assembler/invariant.h"

namespace SMITHWATERMAN {

int swCaptureLevel = getenvInt("SWCAP", "swcap", 0);

namespace {

constexpr int kLowScore = -1073741824; // -2^30: below every reachable score

// The count of captured alts, shared by all threads.
std::atomic<int> captureCount{0};

int captureLevel() { return swCaptureLevel; }

bool captureAllows() { return captureCount.load(std::memory_order_relaxed) < captureLevel(); }

void writeSequenceLines(std::string& text, const char* seq, int len)
{
    // Sixty bases per line: a length of 130 gives lines of 60, 60 and 10.
    for (int i = 0; i < len; i += 60) {
        text.append(seq + i, size_t(std::min(60, len - i)));
        text += '\n';
    }
}

void printCapturedReference(const char* ref, int refLen, const Parameters& p, int strategy, int maxAltLen)
{
    char head[256];
    std::snprintf(head, sizeof head, "ref %d %d,%d,%d,%d %d", strategy, p.w_match, p.w_mismatch, p.w_open, p.w_extend,
                  maxAltLen);
    std::string text = ">";
    text += head;
    text += '\n';
    writeSequenceLines(text, ref, refLen);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

template <bool kCutoff>
void fill(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& S, std::vector<int>& B,
          const Parameters& param, OVERHANG_STRATEGY strategy)
{
    RV_INVARIANT(refLen > 0);
    RV_INVARIANT(altLen > 0);
    // Cells that the callback never writes keep move 0, the diagonal code.
    B.assign((size_t(refLen) + 1) * (size_t(altLen) + 1), 0);
    fillAffine(ref, refLen, alt, altLen, S, param, strategy,
               [&B](size_t cell, int diag, int del, int delLen, int ins, int insLen) {
                   int value, move;
                   if (del > ins) {
                       if (diag >= del) {
                           value = diag;
                           move = 0;
                       } else {
                           value = del;
                           move = delLen;
                       }
                   } else if (diag >= ins) {
                       value = diag;
                       move = 0;
                   } else {
                       value = ins;
                       move = -insLen;
                   }
                   // The local floor happens after the move is recorded, so a floored cell keeps
                   // its move. The traceback stops at it through the zero-cell predicate below.
                   if (kCutoff && value < 0) value = 0;
                   B[cell] = move;
                   return value;
               });
}

} // namespace

void calculateMatrix(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& S, std::vector<int>& B,
                     const Parameters& param, OVERHANG_STRATEGY strategy)
{
    fill<false>(ref, refLen, alt, altLen, S, B, param, strategy);
}

void calculateMatrixWithCutoff(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& S,
                               std::vector<int>& B, const Parameters& param, OVERHANG_STRATEGY strategy)
{
    fill<true>(ref, refLen, alt, altLen, S, B, param, strategy);
}

void printCapturedAlignment(const char* alt, int altLen, const SWPairwiseAlignmentResult& result)
{
    // fetch_add returns the old count, so n is this record's 1-based slot.
    const int n = captureCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > captureLevel()) return; // another thread took the last slot
    char head[256];
    std::snprintf(head, sizeof head, "seq%d %s %d,%d,%d,%d", n, result.cigar->toString().c_str(), result.refStart,
                  result.score, result.refEnd, result.altEnd);
    std::string text = ">";
    text += head;
    text += '\n';
    writeSequenceLines(text, alt, altLen);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Only the pointers are kept, so ref and param must stay valid for every later align.
void SWEngineOrig::init(const char* ref, int refLen, int maxAltLen, const Parameters* param, OVERHANG_STRATEGY strategy)
{
    ref_ = ref;
    refLen_ = refLen;
    param_ = param;
    strategy_ = strategy;
    if (captureAllows()) printCapturedReference(ref, refLen, *param, strategy, maxAltLen);
}

void SWEngineOrig::align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int /*nextSharedFrom*/)
{
    alignWithReference(result, ref_, refLen_, alt, altLen, *param_, OVERHANG_STRATEGY(strategy_));
    if (captureAllows()) printCapturedAlignment(alt, altLen, result);
}

void SWEngineOrig::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                      int altLen, const Parameters& param, OVERHANG_STRATEGY strategy)
{
    std::vector<int> S, B;
    if (strategy == LOCAL_CUTOFF)
        calculateMatrixWithCutoff(ref, refLen, alt, altLen, S, B, param, strategy);
    else
        calculateMatrix(ref, refLen, alt, altLen, S, B, param, strategy);
    const size_t cols = size_t(altLen) + 1;
    auto at = [&](const std::vector<int>& m, int i, int j) { return m[size_t(i) * cols + size_t(j)]; };

    // End cell and trailing overhang.
    int ei = 0, ej = 0, t = 0;
    // End-to-end ends at the corner and leaves no trailing overhang (t stays 0).
    if (strategy == END_TO_END) {
        ei = refLen;
        ej = altLen;
    } else if (strategy == LOCAL_CUTOFF) {
        // The product is computed in long, giving -2^32, below any int score. The first cell, (0,
        // 0), therefore always sets the starting end.
        long best = long(kLowScore) * 4;
        for (int i = 0; i <= refLen; ++i)
            for (int j = 0; j <= altLen; ++j) {
                const int v = at(S, i, j);
                // Among equal scores, the cell nearest the diagonal wins. Otherwise the first in
                // scan order (smaller i, then smaller j) is kept.
                if (v > best || (v == best && std::abs(i - j) < std::abs(ei - ej))) {
                    best = v;
                    ei = i;
                    ej = j;
                }
            }
        // t is the count of alt bases after the end cell, left for the traceback to clip.
        t = altLen - ej;
    } else {
        ei = 0;
        ej = altLen;
        int best = at(S, 0, altLen);
        // The >= lets a later reference row win ties in the last alt column: equal scores at rows
        // 3 and 7 give ei = 7.
        for (int i = 1; i <= refLen; ++i)
            if (at(S, i, altLen) >= best) {
                best = at(S, i, altLen);
                ei = i;
            }
        // Apart from ANCHOR_START, an end in the last reference row may also win: it needs a
        // higher score, or an equal one nearer the diagonal. Its unaligned alt tail becomes t.
        if (strategy != ANCHOR_START) {
            for (int j = 0; j <= altLen; ++j) {
                const int v = at(S, refLen, j);
                if (v > best || (v == best && std::abs(refLen - j) < std::abs(ei - ej))) {
                    best = v;
                    ei = refLen;
                    ej = j;
                }
            }
            t = altLen - ej;
        }
    }
    result.score = at(S, ei, ej);
    result.refEnd = ei;
    result.altEnd = ej;

    // Traceback, from the end backwards; a local alignment stops at a zero
    // cell and clips the rest.
    const TracebackEnd tailEnd = strategy == CLIP_OVERHANG || strategy == LOCAL_CUTOFF ? TracebackEnd::Clip
                                 : strategy == KEEP_OVERHANG                           ? TracebackEnd::Keep
                                                                                       : TracebackEnd::Close;
    const TracebackEnd headEnd = tailEnd;
    // The lambdas supply the move of a cell, the local stop at a zero score, and a per-step hook
    // that does nothing here.
    result.refStart = traceBack(
        *result.cigar, ei, ej, t, tailEnd, headEnd, [&](int i, int j) { return at(B, i, j); },
        [&](int i, int j) { return strategy == LOCAL_CUTOFF && at(S, i, j) == 0; }, [](int, int, uint8_t, int) {});

    // A direct pairwise call is captured with its own reference record.
    if (captureAllows() && !(ref == ref_ && refLen == refLen_ && &param == param_ && int(strategy) == strategy_)) {
        // A calls-through from align matches the stored arguments and is skipped, so its record is
        // not printed twice. For a direct call, the reference record carries altLen in the
        // maximum-length field.
        printCapturedReference(ref, refLen, param, strategy, altLen);
        if (captureAllows()) printCapturedAlignment(alt, altLen, result);
    }
}

} // namespace SMITHWATERMAN
