/*
 * Formats a GenomeLoc as "contig:start-stop" with a one-based start, and raises an invariant error
 * when the contig name is null.
 */
#include "algo/assembler/genome_loc.h"

#include <cstdio>

#include "algo/assembler/invariant.h"

std::string GenomeLoc::toString() const
{
    RV_INVARIANT(contigName);
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s:%d-%d", contigName, start + 1, stop);
    return buf;
}
