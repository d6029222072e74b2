// The engine classes by name, for the engine choice of the front end.
#pragma once

#include "algo/assembler/smith_waterman.h"

namespace SMITHWATERMAN {

// A new engine of the named class ("orig", "base-ra", "sse2-ar", ...); null
// for an unknown name.  An "sse4" name on a processor without SSE4.1 and
// SSSE3 gives the "sse2" engine of the same family (same results).
SWEngine* newEngineByName(const char* name);

} // namespace SMITHWATERMAN
