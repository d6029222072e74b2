// The pair-HMM engines: plain code in two matrix orientations and two
// precisions, and their SSE4.1 and AVX kernels.
//
// The likelihood is computed bidirectionally: a forward pass over the
// haplotype columns up to a split point F, a backward pass over the columns
// after it, joined at F.  Consecutive compute() calls for one read reuse the
// forward columns of the prefix and the backward columns of the suffix that
// the new haplotype shares with the previous one; only the middle is new,
// and F is put in its middle.  Every probability is scaled by 2^120 (divided
// by the longest haplotype) so that single precision rarely underflows.
//
// EngineRH keeps one matrix row per read position, EngineHR one per
// haplotype position.  The vector kernels derive from the plain engine of
// their orientation and precision and replace only compute(); they are
// built in their own translation units with the instruction set enabled, and
// this header gives them nothing but data layout and out-of-line helpers, so
// no code compiled for AVX can leak into the rest of the program.
#pragma once

#include <cstdint>

#include "algo/hapcall/pair_hmm.h"

namespace pairhmm {

// The columns one compute() call works on.
struct HapSplit {
    int32_t P = 0;      // forward columns reused
    int32_t Q = 0;      // backward columns reused
    int32_t F = 0;      // split: forward columns 1..F
    int32_t B = 0;      // H - F backward columns
    int32_t bwdEnd = 0; // backward columns valid after the call
};

// The haplotype of the previous compute() of the current read.
struct HapCache {
    int32_t fwdValid = 0;
    int32_t bwdValid = 0;
    int32_t prevHapLen = 0;
    const char* prevHaplotype = nullptr; // the caller's bytes; null: no cache

    // Reuse and split for haplotype hap of length H; the cache then refers
    // to hap.
    void split(const char* hap, int H, HapSplit& s);
};

// The initial condition 2^120 (exact in both precisions) and its log10,
// computed in double and kept in each precision.
extern const double kInitial;
extern const double kLog10InitialDouble;
extern const float kLog10InitialFloat;

// Rows are read positions 0..maxReadLen (stride maxHapLen + 1).  fm and fy
// hold M and Y at [i][j]; fx is one row of X updated in place; bm and by
// hold the backward values at [read bases left][haplotype bases left]; bx
// is one row of backward insertion values.
template <class T>
class EngineRH : public PairHMM::Engine {
public:
    EngineRH();
    ~EngineRH() override;
    void init(int maxReadLen, int maxHapLen, int scratchBytes) override;
    void setTransition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp) override;
    double compute(int readLen, const char* read, int hapLen, const char* hap, bool debug) override;
    // The trace of the debug flag, on stderr.
    void dump(int R, int H, const HapSplit& s, double sum) const;

    HapCache cache;
    int32_t stride = 0;
    T* fm = nullptr;
    T* fx = nullptr;
    T* fy = nullptr;
    T* bm = nullptr;
    T* bx = nullptr;
    T* by = nullptr;
    T* trans = nullptr; // mm, gm, mi, ii, md, dd per read position
    T* priorMatch = nullptr;
    T* priorMismatch = nullptr;
};

// Rows are haplotype positions 0..maxHapLen (stride maxReadLen + 1); each
// transition has its own array, so consecutive read positions load as one
// vector.
template <class T>
class EngineHR : public PairHMM::Engine {
public:
    EngineHR();
    ~EngineHR() override;
    void init(int maxReadLen, int maxHapLen, int scratchBytes) override;
    void setTransition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp) override;
    double compute(int readLen, const char* read, int hapLen, const char* hap, bool debug) override;
    void dump(int R, int H, const HapSplit& s, double sum) const;

    HapCache cache;
    int32_t stride = 0;
    T* fm = nullptr;
    T* fx = nullptr;
    T* fy = nullptr;
    T* bm = nullptr;
    T* bx = nullptr;
    T* by = nullptr;
    T* matchToMatch = nullptr;
    T* gapToMatch = nullptr;
    T* matchToInsertion = nullptr;
    T* insertionToInsertion = nullptr;
    T* matchToDeletion = nullptr;
    T* deletionToDeletion = nullptr;
    T* priorMatch = nullptr;
    T* priorMismatch = nullptr;
};

// The vector engines check the processor when they are built (RuntimeError
// when it lacks the instructions).  Their kernels run with denormal results
// flushed to zero and restore the thread's floating-point control state.
template <class T>
class EngineRHSSE : public EngineRH<T> {
public:
    EngineRHSSE();
    double compute(int readLen, const char* read, int hapLen, const char* hap, bool debug) override;
};
template <class T>
class EngineHRSSE : public EngineHR<T> {
public:
    EngineHRSSE();
    double compute(int readLen, const char* read, int hapLen, const char* hap, bool debug) override;
};
template <class T>
class EngineRHAVX : public EngineRH<T> {
public:
    EngineRHAVX();
    double compute(int readLen, const char* read, int hapLen, const char* hap, bool debug) override;
};
template <class T>
class EngineHRAVX : public EngineHR<T> {
public:
    EngineHRAVX();
    double compute(int readLen, const char* read, int hapLen, const char* hap, bool debug) override;
};

extern template class EngineRH<float>;
extern template class EngineRH<double>;
extern template class EngineHR<float>;
extern template class EngineHR<double>;
extern template class EngineRHSSE<float>;
extern template class EngineRHSSE<double>;
extern template class EngineHRSSE<float>;
extern template class EngineHRSSE<double>;
extern template class EngineRHAVX<float>;
extern template class EngineRHAVX<double>;
extern template class EngineHRAVX<float>;
extern template class EngineHRAVX<double>;

// The kernels, one translation unit per instruction set.
double computeSSE(EngineRH<float>& e, int R, const char* read, int H, const char* hap, bool debug);
double computeSSE(EngineRH<double>& e, int R, const char* read, int H, const char* hap, bool debug);
double computeSSE(EngineHR<float>& e, int R, const char* read, int H, const char* hap, bool debug);
double computeSSE(EngineHR<double>& e, int R, const char* read, int H, const char* hap, bool debug);
double computeAVX(EngineRH<float>& e, int R, const char* read, int H, const char* hap, bool debug);
double computeAVX(EngineRH<double>& e, int R, const char* read, int H, const char* hap, bool debug);
double computeAVX(EngineHR<float>& e, int R, const char* read, int H, const char* hap, bool debug);
double computeAVX(EngineHR<double>& e, int R, const char* read, int H, const char* hap, bool debug);

} // namespace pairhmm
