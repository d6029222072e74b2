/*
 * Holds the run-time parts of the Smith-Waterman unit: the scoring parameters' owned letter table,
 * the start-up lookup tables, the environment switches and the engine choice. setAlphabet builds
 * the 256-entry letter index that score reads, and copies rebuild their own. The engine name comes
 * from the swimpl setting or, without it, from a CPUID query that tests can replace.
 * checkEngineSetting validates the setting at start-up, and threadEngine creates one engine per
 * thread on first use through SWEngine::create.
 */
#include "algo/assembler/smith_waterman.h"

#include <cpuid.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "algo/assembler/sw_engines.h"
#include "base/env.h"
#include "base/error.h"
#include "base/parse.h"
#include "base/startup_check.h"

namespace SMITHWATERMAN {

// letterIndex starts null from its member initializer and is rebuilt from the alphabet, so each
// copy owns its own table while the matrix and alphabet stay shared borrowed pointers.
Parameters::Parameters(const Parameters& o)
    : w_match(o.w_match), w_mismatch(o.w_mismatch), w_open(o.w_open), w_extend(o.w_extend), w_matrix(o.w_matrix)
{
    setAlphabet(o.alphabet);
}

Parameters& Parameters::operator=(const Parameters& o)
{
    if (this != &o) {
        w_match = o.w_match;
        w_mismatch = o.w_mismatch;
        w_open = o.w_open;
        w_extend = o.w_extend;
        w_matrix = o.w_matrix;
        setAlphabet(o.alphabet);
    }
    return *this;
}

Parameters::~Parameters() { delete[] letterIndex; }

void Parameters::setAlphabet(const char* letters)
{
    delete[] letterIndex;
    letterIndex = nullptr;
    alphabet = letters;
    if (letters == nullptr) {
        dim = 0;
        return;
    }
    // Example: "ACGT" gives dim 5, maps A/a to 0 through T/t to 3 and every other byte to 4, so a
    // matrix must have 5 x 5 entries; a letter listed twice keeps its later index.
    dim = int32_t(std::strlen(letters)) + 1;
    letterIndex = new uint8_t[256];
    std::memset(letterIndex, uint8_t(dim - 1), 256);
    for (int i = 0; letters[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(letters[i]);
        letterIndex[static_cast<unsigned char>(std::toupper(c))] = uint8_t(i);
        letterIndex[static_cast<unsigned char>(std::tolower(c))] = uint8_t(i);
    }
}

const Parameters defaultParameters(200, -150, -260, -11);

void SWPairwiseAlignmentResult::reset()
{
    if (cigar != nullptr) cigar->clear();
    score = 0;
    refStart = refEnd = altEnd = -1;
    markedLongGap = alternativePath = edgeIndelShiftable = false;
}

namespace {

// Each of the 16 codes is decoded mechanically. With bit 3 clear the result gets 0x20; with it
// set, the low three bits are complemented first. Bit 2 of that value then either flips the other
// two bits or adds 4, and bit 1, or else bit 0, adds the first or second flag. With
// insertionIsHorizontal, d=5 gives 0x21, d=9 gives 0x02, d=0 gives 0x24 and d=15 gives 0x04. The
// two tables differ only by swapping flags 1 and 2.
void makeDirectionTable(uint8_t* table, bool insertionIsHorizontal)
{
    for (int d = 0; d < 16; ++d) {
        int s = d, c = 0;
        if (d < 8) {
            c = 0x20;
        } else {
            s = d ^ 15;
        }
        if (s & 4)
            s ^= 7;
        else
            c |= 4;
        const int first = insertionIsHorizontal ? 1 : 2, second = insertionIsHorizontal ? 2 : 1;
        if (s & 2)
            c |= first;
        else if (s & 1)
            c |= second;
        table[d] = uint8_t(c);
    }
}

// Adapts the __cpuid macro to the CpuidFunction signature so the processor query can be replaced.
void processorCpuid(unsigned leaf, unsigned regs[4]) { __cpuid(leaf, regs[0], regs[1], regs[2], regs[3]); }

// Atomic, so a test can swap the query while other threads call processorHasSse4 without a data
// race.
std::atomic<CpuidFunction> cpuidFunction{&processorCpuid};

struct EngineDeleter {
    void operator()(SWEngine* e) const { delete e; }
};
thread_local std::unique_ptr<SWEngine, EngineDeleter> tlsEngine;

// The engine name asked for: swimpl, or the processor's choice.
const char* wantedEngineName()
{
    // A null setting means swimpl is unset, and the processor's choice applies.
    const char* v = envSetting("SWIMPL", "swimpl");
    return v != nullptr ? v : processorEngineName();
}

[[noreturn]] void unknownEngine(const char* value)
{
    throw InvalidArgument(format_error("Unknown Smith-Waterman engine swimpl=%s (use orig, base-ra, base-ar, "
                                       "sse2-ra, sse2-ar, sse4-ra or sse4-ar)",
                                       value));
}

} // namespace

const uint8_t baseCodeTable[256] = {
#define RV_B4(x) 4, 4, 4, 4
#define RV_B16 RV_B4(0), RV_B4(0), RV_B4(0), RV_B4(0)
    RV_B16,
    RV_B16,
    RV_B16,
    RV_B16,
    // 64: '@' A B C D E F G H I J K L M N O
    4,
    0,
    4,
    1,
    4,
    4,
    4,
    2,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    // 80: P Q R S T ...
    4,
    4,
    4,
    4,
    3,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    // 96: '`' a b c d e f g ...
    4,
    0,
    4,
    1,
    4,
    4,
    4,
    2,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    // 112: p q r s t ...
    4,
    4,
    4,
    4,
    3,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    4,
    RV_B16,
    RV_B16,
    RV_B16,
    RV_B16,
    RV_B16,
    RV_B16,
    RV_B16,
    RV_B16,
#undef RV_B16
#undef RV_B4
};

void makeDirectionTableA(uint8_t* table) { makeDirectionTable(table, true); }

void makeDirectionTableB(uint8_t* table) { makeDirectionTable(table, false); }

namespace {
// This static object runs both builders during this unit's dynamic initialization; code in other
// units' static initialization may still see the tables as zeros, since the order across units is
// unspecified.
struct TableInit {
    TableInit()
    {
        makeDirectionTableA(directionTableA);
        makeDirectionTableB(directionTableB);
    }
};
} // namespace

uint8_t directionTableA[16];
uint8_t directionTableB[16];
static TableInit tableInit;

int getenvInt(const char* name, const char* oldName, int def)
{
    return int(envWhole(name, oldName, INT32_MIN, INT32_MAX, def));
}

// Read once during static initialization; later changes to the environment have no effect, only
// assignments to these variables do.
int swVerbose = getenvInt("SWDBG", "swdbg", 0);
int stitchMode = getenvInt("STITCH", "stitch", 1);

const char* const kEngineNames[7] = {"orig", "sse2-ra", "sse2-ar", "sse4-ra", "sse4-ar", "base-ra", "base-ar"};

void setCpuidFunction(CpuidFunction f) { cpuidFunction.store(f != nullptr ? f : &processorCpuid); }

bool processorHasSse4()
{
    const CpuidFunction f = cpuidFunction.load();
    unsigned regs[4] = {0, 0, 0, 0};
    f(0, regs);
    // After leaf 0, eax holds the highest standard leaf number.
    if (regs[0] == 0) return false; // no leaf 1
    f(1, regs);
    const unsigned ecx = regs[2];
    return (ecx >> 19 & 1) && (ecx >> 9 & 1); // SSE4.1 and SSSE3
}

const char* processorEngineName() { return processorHasSse4() ? "sse4-ar" : "sse2-ar"; }

void checkEngineSetting()
{
    const char* v = envSetting("SWIMPL", "swimpl");
    if (v == nullptr) return;
    // Each name is compared in full, so a prefix such as "sse4" alone is refused. Only sse4 names
    // are checked against the processor. An unset swimpl passes, because processorEngineName picks
    // an sse4 engine only when processorHasSse4 holds.
    bool known = false;
    for (const char* name : kEngineNames) known = known || std::strcmp(v, name) == 0;
    if (!known) unknownEngine(v);
    if (std::strncmp(v, "sse4", 4) == 0 && !processorHasSse4())
        throw InvalidArgument(
            format_error("Smith-Waterman engine swimpl=%s needs a processor with SSE4.1 and SSSE3", v));
}

SWEngine* SWEngine::create()
{
    const char* name = wantedEngineName();
    // A null result means the name is unknown; the caller owns the returned engine.
    SWEngine* e = newEngineByName(name);
    if (e == nullptr) unknownEngine(name);
    return e;
}

SWEngine* threadEngine()
{
    // Made on the thread's first call and reused after that; pointers held by SWPairwiseAlignment
    // and SWMultipleAlignment stay valid until the thread exits.
    if (!tlsEngine) tlsEngine.reset(SWEngine::create());
    return tlsEngine.get();
}

} // namespace SMITHWATERMAN

// A wrong swimpl is refused before any work.
static StartupCheck swimplCheck("assembler: swimpl", SMITHWATERMAN::checkEngineSetting);
