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
// aligned); that row is H(-1, j) = topC0 + j topE0 (the fills use c0, e0).
// vectorReadRow gives the absolute H values of a row state and, when v is
// not null, its vertical gaps (the gap entering the next row).
void vectorPrepare(const FillInput& in, const int32_t* profile, uint8_t* prof16, uint8_t* state0, int32_t topC0,
                   int32_t topE0);
void vectorReadRow(const FillInput& in, const uint8_t* state, int32_t* h, int32_t* v = nullptr);

// One value of a row state of a kernel over nb blocks: H or the vertical gap
// at inner position j.
inline int32_t stateH(const uint8_t* state, int nb, int j)
{
    return reinterpret_cast<const int32_t*>(state + 32 * size_t(nb))[j / 8] +
           reinterpret_cast<const int16_t*>(state)[j];
}
inline int32_t stateV(const uint8_t* state, int nb, int j)
{
    return reinterpret_cast<const int32_t*>(state + 32 * size_t(nb))[j / 8] +
           reinterpret_cast<const int16_t*>(state + 16 * size_t(nb))[j];
}

// Outer rows first .. last - 1 of a batch, resumed from a kept row: row i
// reads the state at states + i * stride (16-byte aligned) and writes the
// next one, its direction codes at dir + i * dirStride (up to 7 bytes past
// the row), H(i, inner - 1) at edge[i + 1] and, when wEdge is not null, the
// horizontal gap W(i, inner - 1) at wEdge[i + 1].  With moves set, each
// cell's byte is the set of moves that give its values (see vectorRow)
// instead of its direction code.
void vectorRowsSse2(const FillInput& in, const uint8_t* prof16, int first, int last, uint8_t* states, size_t stride,
                    uint8_t* dir, size_t dirStride, int32_t* edge, int32_t* wEdge, bool moves);
void vectorRowsSse4(const FillInput& in, const uint8_t* prof16, int first, int last, uint8_t* states, size_t stride,
                    uint8_t* dir, size_t dirStride, int32_t* edge, int32_t* wEdge, bool moves);

// Vectorised fills (same output as scalarFill under vectorFillExact).
// level 1: SSE2; level 2: SSE4.1 with SSSE3 byte-align and byte-shuffle.
void vectorFillSse2(const FillInput& in, const int32_t* profile, uint8_t* scratch, FillOutput& out);
void vectorFillSse4(const FillInput& in, const int32_t* profile, uint8_t* scratch, FillOutput& out);

} // namespace SMITHWATERMAN
