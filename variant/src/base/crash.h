// Crash reports and small process probes.
//
// installCrashHandlers() (first thing in main) turns a fatal signal into a
// register dump and a backtrace on standard error, after which the process
// still dies of its signal, and an uncaught exception into one line
// "Uncaught exception \"<type>\": <message>" followed by abort(), unless a
// handler takes uncaught exceptions over (setUncaughtExceptionHandler).
#pragma once

#include <cstddef>
#include <cstdint>

void installCrashHandlers();

// Gives an uncaught exception of any thread to `handler` (with its text, see
// exceptionText) instead of the abort: a run ends it as an orderly failure.
// The handler does not return.  Null restores the abort.
void setUncaughtExceptionHandler(void (*handler)(const char* message));

// Description of the operating system and processor for the run header
// (filled on the first call; call it before starting other threads).
const char* describeCpu();

// Wall-clock time in seconds.
double wallTime();
// Peak resident memory of the process in bytes (0 when unknown).
int64_t peakRss();
// Current resident memory in bytes (0 when unknown).
int64_t currentRss();

namespace crash_detail {
// One processor information query: fills EAX, EBX, ECX, EDX of a leaf.
using CpuidFn = void (*)(unsigned leaf, unsigned subleaf, unsigned regs[4]);
// Writes the description into buf (cap bytes) from the given system name and
// release (null when unknown) and processor query (null when there is none).
void formatCpuDescription(char* buf, size_t cap, const char* sysname, const char* release, CpuidFn cpuid);
} // namespace crash_detail
