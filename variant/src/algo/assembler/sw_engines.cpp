/*
 * Maps an engine name to a new instance of that engine's class. An sse4 name falls back to the
 * sse2 engine of the same family when the processor lacks the needed instructions. An unknown name
 * gives null.
 */
#include "algo/assembler/sw_engines.h"

#include <cstring>

#include "algo/assembler/sw_engine_base.h"
#include "algo/assembler/sw_engine_orig.h"

namespace SMITHWATERMAN {

SWEngine* newEngineByName(const char* name)
{
    const bool sse4 = processorHasSse4();
    if (std::strcmp(name, "orig") == 0) return new SWEngineOrig();
    if (std::strcmp(name, "base-ra") == 0) return new SWEngineRA();
    if (std::strcmp(name, "base-ar") == 0) return new SWEngineAR();
    if (std::strcmp(name, "sse2-ra") == 0) return new SWEngineRASSE2();
    if (std::strcmp(name, "sse2-ar") == 0) return new SWEngineARSSE2();
    // The cast gives both arms of the conditional one pointer type.
    if (std::strcmp(name, "sse4-ra") == 0)
        return sse4 ? static_cast<SWEngine*>(new SWEngineRASSE4()) : new SWEngineRASSE2();
    if (std::strcmp(name, "sse4-ar") == 0)
        return sse4 ? static_cast<SWEngine*>(new SWEngineARSSE4()) : new SWEngineARSSE2();
    return nullptr;
}

} // namespace SMITHWATERMAN
