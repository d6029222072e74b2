// The structural-variant VCF: header templates, the three record forms
// (insertions, mated breakend pairs, imprecise typed variants) and the
// structural-variant type names and bits.
//
// Writers print to an open plain-text stream and neither sort nor index.
// Every write is checked: a failed write throws RuntimeError.  A header
// written by writeSvHeader declares everything the records use: the AD
// FORMAT key, the quality filter "q<min>" of the run, every symbolic ALT
// and the contigs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "readdata/interval/interval.h"

// Type names.
extern const char* const kSvTypeBnd; // "BND"
extern const char* const kSvTypeIns; // "INS"
extern const char* const kSvTypeFus; // "FUS": imprecise, ends on two contigs
extern const char* const kSvTypeDup; // "DUP"
extern const char* const kSvTypeDel; // "DEL"
extern const char* const kSvTypeInv; // "INV"

// Type bits of a type selection.
enum : uint32_t {
    SV_DEL = 1,
    SV_INV = 2,
    SV_DUP = 4,
    SV_FUS = 8,
    SV_ALL = 0xffffffffu,
};

// True while records carry a second (normal) sample column; set by
// writeSvHeader.  Process-wide: one structural-variant output per run.
extern bool svTwoSamples;

// The two header templates: the shared INFO/FORMAT lines plus the ALT lines
// of breakend/insertion output or of typed output, ending with the column
// line (no newline, no sample names).
extern const char* const svHeaderBreakend;
extern const char* const svHeaderTyped;

// Rounds a quality the way records print it: x + 0.5 truncated toward zero.
int svRoundQual(double x);

// Writes the header: the template's lines, then (before the column line) the
// ALT lines of INV, DUP, DEL and INS the template lacks, a "contig" line per
// contig of the list, the AD FORMAT line and a FILTER line
// for "q<round(minQuality)>", then the column line with the tumor sample and,
// when normalSample is not empty, the normal sample.  Sets svTwoSamples.
void writeSvHeader(FILE* out, const char* headerTemplate, const std::vector<Contig>& contigs, double minQuality,
                   const std::string& tumorSample, const std::string& normalSample);

// One insertion line; the counts of its two breakpoints are added.  The
// counter grows by 1.
void writeInsRecord(FILE* out, const char* contig, int pos, char refBase, int support1, int depth1, double quality,
                    double minQuality, int support2, int depth2, int& counter);

// The two mated lines of one breakend pair (IDs bnd_<n>, bnd_<n+1>); the
// counter grows by 2.  firstLeft: the first breakpoint's clip lies left of
// its junction; secondRight: the second's lies right of it.  The inserted
// bases may be of any length.
void writeBndPair(FILE* out, bool firstLeft, bool secondRight, const char* insert1, const char* insert2,
                  const char* contig1, double quality, double minQuality, const char* contig2, int pos1, int pos2,
                  char ref1, char ref2, int support1, int depth1, int support2, int depth2, int& counter);

// The breakend ALT texts of writeBndPair.
std::string svBreakendAlt1(bool firstLeft, bool secondRight, const char* insert1, char ref1, const char* contig2,
                           int pos2);
std::string svBreakendAlt2(bool firstLeft, bool secondRight, const char* insert2, char ref2, const char* contig1,
                           int pos1);

// One imprecise record of a typed variant from a to b (either order; b the
// last base); the counter grows by 1 although the ID is ".".
void writeImpreciseRecord(FILE* out, const char* svType, const char* contig, unsigned a, unsigned b, int& counter,
                          char refBase);

// The bit of one type name (case ignored; the first `length` characters of
// text, stopping at a NUL): DEL 1, INV 2, DUP 4, FUS 8, -1 for ALL, 0 for an
// unknown name.
int parseSvType(const char* text, size_t length);
// The types selected by a comma-separated list: with ALL in the list (added
// or removed), every type but those removed ("-NAME"); otherwise the types
// the list adds, its removals ignored ("-DEL" selects none, "DEL,DUP,-DEL"
// DEL and DUP).  An unknown name is an InvalidArgument ("unrecognized SV
// Type: " and the name).
uint32_t parseSvTypeList(const char* text);
