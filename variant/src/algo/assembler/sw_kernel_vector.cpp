#include "algo/assembler/sw_kernel.h"

namespace SMITHWATERMAN {

// The 16-bit row kernels are not built yet: every fill takes the exact
// 32-bit scalar path.
bool vectorFillExact(const FillInput&, const int32_t*)
{
    return false;
}

size_t vectorScratchBytes(const FillInput&)
{
    return 0;
}

void vectorFillSse2(const FillInput& in, const int32_t* profile, uint8_t*, FillOutput& out)
{
    (void)in, (void)profile, (void)out;
}

void vectorFillSse4(const FillInput& in, const int32_t* profile, uint8_t*, FillOutput& out)
{
    (void)in, (void)profile, (void)out;
}

} // namespace SMITHWATERMAN
