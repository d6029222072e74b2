// The regions a haplotype caller traces on standard error, read from the
// dbgloc environment variable: comma-separated interval texts ("*" for
// every contig), optionally followed by "#" and the level bits (default 1).
// Filled once before the workers start, only read afterwards.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "readdata/interval/interval.h"

struct ReadClip;

class DebugRegions {
public:
    // Replaces the regions with those of text; nothing when text is null.
    // Items that are no interval are skipped; a level that is no whole
    // number (decimal, or hexadecimal with 0x) is refused.
    void parse(const char* text, int levelBase = 0);
    // The level bits when a region overlaps [start, end) of contig (or is
    // "*"), else 0.
    int level(const char* contig, Locus start, Locus end) const;

    std::vector<Interval> locations;
    int bits = 0;

private:
    std::vector<std::string> names_; // the intervals' contig names point here
};

// "R<i>\t<name>\t<sloc + 1>\t<bases>[\t<qualities + 33>]" per clip.
void dumpReadClips(const std::vector<ReadClip>& clips, FILE* out);
