// Pairwise Smith-Waterman alignment: scoring parameters, end handling
// (overhang strategies), the result record, the engine interface with one
// engine per thread, and the front ends the callers build on their stack.
//
// "ref" is the sequence whose positions the result counts; "alt" is placed
// against it.  CIGARs describe alt against ref: I consumes alt only, D ref
// only, S marks alt bases outside the alignment.
#pragma once

#include <cstdint>
#include <string>

#include "algo/assembler/cigar.h"

namespace SMITHWATERMAN {

struct Parameters {
    Parameters(int32_t match, int32_t mismatch, int32_t open, int32_t extend)
        : w_match(match), w_mismatch(mismatch), w_open(open), w_extend(extend)
    {}
    Parameters(const Parameters& o);
    Parameters& operator=(const Parameters& o);
    ~Parameters();

    // Sets the letters of the substitution matrix (null: none).  Upper and
    // lower case of a letter share its index; every other byte maps to the
    // last index (dim - 1).
    void setAlphabet(const char* letters);

    // Score of reference byte a placed against alt byte b: the matrix entry
    // when a matrix is set, else match or mismatch on the raw bytes.
    int32_t score(uint8_t a, uint8_t b) const
    {
        if (w_matrix != nullptr) return w_matrix[letterIndex[a] * dim + letterIndex[b]];
        return a == b ? w_match : w_mismatch;
    }

    int32_t w_match;
    int32_t w_mismatch;
    int32_t w_open;                    // first base of a gap
    int32_t w_extend;                  // every further base of the same gap
    const int32_t* w_matrix = nullptr; // dim x dim, row = reference letter; borrowed
    const char* alphabet = nullptr;    // borrowed
    uint8_t* letterIndex = nullptr;    // 256 entries, owned
    int32_t dim = 0;
};

// 200/-150/-260/-11, no matrix: haplotypes against the reference, the
// assemblers and the callers.
extern const Parameters defaultParameters;

enum OVERHANG_STRATEGY : int32_t {
    CLIP_OVERHANG = 0, // free start and end, overhanging alt bases soft-clipped
    END_TO_END = 1,    // both sequences aligned whole
    ANCHOR_START = 2,  // anchored start, free end in the last alt column
    KEEP_OVERHANG = 3, // as CLIP_OVERHANG, overhanging alt bases counted as matches
    LOCAL_CUTOFF = 4,  // local alignment, scores floored at 0
};

struct SWPairwiseAlignmentResult {
    explicit SWPairwiseAlignmentResult(Cigar* c = nullptr) : cigar(c) {}
    // Cigar cleared, score 0, ends -1, flags false.
    void reset();

    Cigar* cigar; // borrowed; empty on entry
    int32_t score = 0;
    int32_t refStart = -1;
    int32_t refEnd = -1;
    int32_t altEnd = -1;
    bool markedLongGap = false;
    bool alternativePath = false;
    bool edgeIndelShiftable = false;
};

// One per thread.  alignWithReference is one complete alignment; init keeps
// a reference (borrowed) for a batch of align calls, nextSharedFrom telling
// from which padded alt position the next alt shares this alt's tail (-1:
// none follows).
class SWEngine {
public:
    virtual ~SWEngine() = default;
    virtual SWEngine* clone() const = 0;
    virtual void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                    int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) = 0;
    virtual void init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
                      OVERHANG_STRATEGY strategy) = 0;
    virtual void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int nextSharedFrom) = 0;

    // A new engine chosen by the environment variable swimpl or, without it,
    // by the processor; an unknown name throws InvalidArgument.
    static SWEngine* create();
};

// The calling thread's engine, created on first use and deleted when the
// thread exits.
SWEngine* threadEngine();

class SWPairwiseAlignment {
public:
    explicit SWPairwiseAlignment(OVERHANG_STRATEGY strategy) : strategy(strategy), engine(threadEngine()) {}
    virtual ~SWPairwiseAlignment() {}
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& param)
    {
        engine->alignWithReference(result, ref, refLen, alt, altLen, param, strategy);
    }

    OVERHANG_STRATEGY strategy;
    SWEngine* engine;
};

class SWMultipleAlignment {
public:
    explicit SWMultipleAlignment(OVERHANG_STRATEGY strategy) : strategy(strategy), engine(threadEngine()) {}
    virtual ~SWMultipleAlignment() {}
    void init(const char* ref, int refLen, int maxAltLen, const Parameters& param)
    {
        engine->init(ref, refLen, maxAltLen, &param, strategy);
    }
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int nextSharedFrom)
    {
        engine->align(alt, altLen, result, nextSharedFrom);
    }

    OVERHANG_STRATEGY strategy;
    SWEngine* engine;
};

// Start-up tables of the unit.
extern const uint8_t baseCodeTable[256]; // A/a 0, C/c 1, G/g 2, T/t 3, else 4
extern uint8_t directionTableA[16];      // direction decoding, reference-outer engines
extern uint8_t directionTableB[16];      // direction decoding, alt-outer engines
void makeDirectionTableA(uint8_t* table);
void makeDirectionTableB(uint8_t* table);
// Environment switches read at start-up: swdbg (traces of the alt-outer
// engines) and stitch (their batch mode: 0 off, 1 on with row reuse, other
// values on without reuse).  Tests may change them between batches.
extern int swVerbose;
extern int stitchMode;
// The value of the setting (base/env.h) as a base-10 integer, def when unset.
int getenvInt(const char* name, const char* oldName, int def);

// Engine choice.  The names swimpl accepts, "orig" first.
extern const char* const kEngineNames[7];
// Replaces the processor query (CPUID leaf, registers eax ebx ecx edx) by f;
// null restores the processor's.  For tests that force each path.
using CpuidFunction = void (*)(unsigned leaf, unsigned regs[4]);
void setCpuidFunction(CpuidFunction f);
// Whether the processor runs the "sse4" engines (SSE4.1 and SSSE3).
bool processorHasSse4();
// The engine name without swimpl: "sse4-ar" or "sse2-ar".
const char* processorEngineName();
// Checks swimpl at run start: an unknown name, or an "sse4" engine on a
// processor without SSE4.1 and SSSE3, throws InvalidArgument.
void checkEngineSetting();

} // namespace SMITHWATERMAN
