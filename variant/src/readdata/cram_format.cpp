/*
 * Holds the one CRAM format registered by the linked CRAM library; asking for it before any
 * registration throws a RuntimeError.
 */
#include "readdata/cram_format.h"

#include "base/error.h"

namespace {

CramFormat gFormat;
bool gRegistered = false;

}  // namespace

void registerCramFormat(const CramFormat& format)
{
    gFormat = format;
    gRegistered = true;
}

const CramFormat& cramFormat()
{
    if (!gRegistered) throw RuntimeError(format_error("CRAM support is not linked into this program"));
    return gFormat;
}
