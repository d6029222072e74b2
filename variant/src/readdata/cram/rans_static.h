// The rANS block codec of CRAM 3.0 (order 0 and order 1, four interleaved
// states).  Every function takes an input buffer and its length and returns
// a malloc'ed buffer the caller frees, with its length in *out_size, or null.
#pragma once

#include <cstdint>

// Order flag 0: order 0; any other value: order 1.
unsigned char* rans_compress_any(const unsigned char* in, uint32_t in_size, uint32_t* out_size, int order);
// Chooses the decoder by the stream's first byte (0: order 0, else order 1).
unsigned char* rans_uncompress_any(const unsigned char* in, uint32_t in_size, uint32_t* out_size);

unsigned char* rans_compress_O0(const unsigned char* in, uint32_t in_size, uint32_t* out_size);
// Inputs of 3 bytes or fewer come out as order-0 streams.
unsigned char* rans_compress_O1(const unsigned char* in, uint32_t in_size, uint32_t* out_size);

// Null for a wrong order byte, a compressed-size field other than
// in_size - 9, a malformed frequency table, a stream that ends early, or an
// uncompressed size above rans_max_output.
unsigned char* rans_uncompress_O0(const unsigned char* in, uint32_t in_size, uint32_t* out_size);
unsigned char* rans_uncompress_O1(const unsigned char* in, uint32_t in_size, uint32_t* out_size);

// Largest uncompressed size the decoders allocate (default 1 GiB).
extern uint32_t rans_max_output;
