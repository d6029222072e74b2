// Fills of the table-driven engines: the scalar one and the vectorised row
// kernels (8 lanes of 16 bits, values relative to a base per block of 8).
#pragma once

#include <cstddef>
#include <cstdint>

#include "algo/assembler/sw_engine_base.h"

namespace SMITHWATERMAN {

// Scalar fill, 32-bit: profile is letters x innerLen; scratch holds 2 x
// innerLen int32 (H and vertical-gap rows).
void scalarFill(const FillInput& in, const int32_t* profile, int32_t* scratch, FillOutput& out);

// Whether the 16-bit kernels compute exactly what the scalar fill does for
// these scores and lengths.
bool vectorFillExact(const FillInput& in, const int32_t* profile);

// Bytes of scratch a vectorised fill needs (16-byte aligned inside).
size_t vectorScratchBytes(const FillInput& in);

// Vectorised fills (same output as scalarFill under vectorFillExact).
// level 1: SSE2; level 2: SSE4.1 with SSSE3 byte-align and byte-shuffle.
void vectorFillSse2(const FillInput& in, const int32_t* profile, uint8_t* scratch, FillOutput& out);
void vectorFillSse4(const FillInput& in, const int32_t* profile, uint8_t* scratch, FillOutput& out);

} // namespace SMITHWATERMAN
