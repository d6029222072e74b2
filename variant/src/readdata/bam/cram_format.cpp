/*
 * Holds the single installed set of CRAM functions, and cramFormat throws RuntimeError until
 * registerCramFormat has stored one.
 */
#include "readdata/bam/cram_format.h"

#include "base/error.h"

namespace {

CRAMFormat gFormat;
bool gRegistered = false;

} // namespace

void registerCramFormat(const CRAMFormat& format)
{
    gFormat = format;
    gRegistered = true;
}

const CRAMFormat& cramFormat()
{
    if (!gRegistered) throw RuntimeError(format_error("CRAM support is not linked into this program"));
    return gFormat;
}
