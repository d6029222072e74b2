// The per-thread area the block compressors (gzip, rANS) write into.  A
// compressor asks for room, writes its stream there and hands out an
// exact-size copy, so that a block keeps only its compressed bytes instead of
// a worst-case buffer.  One area serves every compressor of a thread: each
// has copied its stream out before the next one starts.
#pragma once

#include <cstddef>

// At least n bytes of the calling thread's area (kept between calls), or
// null when they cannot be allocated.
unsigned char* compressScratch(size_t n);
// Gives the area back when an unusually large block grew it past 16 MiB.
void trimCompressScratch();
