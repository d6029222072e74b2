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

// One vectorised row state (H and vertical-gap vectors, block bases), a
// multiple of 16 bytes; the 16-bit profile (letters x blocks of 8).
size_t vectorStateBytes(const FillInput& in);
size_t vectorProfileBytes(const FillInput& in);

// The 16-bit profile and the state of the row above the first (both 16-byte
// aligned), and the absolute H values of a row state.
void vectorPrepare(const FillInput& in, const int32_t* profile, uint8_t* prof16, uint8_t* state0);
void vectorReadRow(const FillInput& in, const uint8_t* state, int32_t* h);

// Outer rows first .. last - 1 of a batch, resumed from a kept row: row i
// reads the state at states + i * stride (16-byte aligned) and writes the
// next one, its direction codes at dir + i * innerLen (up to 7 bytes past
// the row), and H(i, inner - 1) at edge[i + 1].
void vectorRowsSse2(const FillInput& in, const uint8_t* prof16, int first, int last, uint8_t* states, size_t stride,
                    uint8_t* dir, int32_t* edge);
void vectorRowsSse4(const FillInput& in, const uint8_t* prof16, int first, int last, uint8_t* states, size_t stride,
                    uint8_t* dir, int32_t* edge);

// Vectorised fills (same output as scalarFill under vectorFillExact).
// level 1: SSE2; level 2: SSE4.1 with SSSE3 byte-align and byte-shuffle.
void vectorFillSse2(const FillInput& in, const int32_t* profile, uint8_t* scratch, FillOutput& out);
void vectorFillSse4(const FillInput& in, const int32_t* profile, uint8_t* scratch, FillOutput& out);

} // namespace SMITHWATERMAN
