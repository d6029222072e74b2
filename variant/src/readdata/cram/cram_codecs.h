// The value codecs of CRAM slices: every data series and every optional tag
// is read (and written) through a coder built from an encoding id and its
// serialised parameters.  Decoders: EXTERNAL, HUFFMAN, BYTE_ARRAY_LEN,
// BYTE_ARRAY_STOP, BETA, SUBEXP, GAMMA.  Encoders: EXTERNAL, HUFFMAN,
// BYTE_ARRAY_LEN, BYTE_ARRAY_STOP, BETA.
//
// Results follow the file layer: 0 on success, -1 on failure; nothing throws.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_io.h"

enum cram_encoding : int32_t {
    E_NULL = 0,
    E_EXTERNAL = 1,
    E_GOLOMB = 2,
    E_HUFFMAN = 3,
    E_BYTE_ARRAY_LEN = 4,
    E_BYTE_ARRAY_STOP = 5,
    E_BETA = 6,
    E_SUBEXP = 7,
    E_GOLOMB_RICE = 8,
    E_GAMMA = 9,
};

// The kind of value a coder produces or takes.
enum cram_value_kind : int32_t {
    KIND_INT = 1,
    KIND_LONG = 2, // treated as KIND_INT
    KIND_BYTE = 3,
    KIND_BYTE_ARRAY = 4,       // bytes into a caller's buffer
    KIND_BYTE_ARRAY_BLOCK = 5, // bytes appended to a caller's cram_block_rec
};

const char* cram_encoding_name(int id);

// Value statistics of one data series of a container being written: counts
// of the values 0..1023 and of every other value.
struct cram_stats {
    int32_t freqs[1024];
    void* overflow; // CramOverflowCounts of the other values (owned), null until needed
    int32_t nsamp;
    int32_t nvals;
};
// The values outside 0..1023 with their counts, in increasing order.
// Filled into caller arrays of cram_stats_other_count(st) entries.
int cram_stats_other_count(const cram_stats* st);
void cram_stats_other_values(const cram_stats* st, int32_t* vals, int32_t* counts);
// One more occurrence of v (the values outside 0..1023 go to the overflow
// counts).
void cram_stats_count_overflow(cram_stats* st, int32_t v);
inline void cram_stats_count_value(cram_stats* st, int32_t v)
{
    st->nsamp++;
    if ((uint32_t)v < 1024)
        st->freqs[v]++;
    else
        cram_stats_count_overflow(st, v);
}
void cram_stats_release(cram_stats* st);

struct cram_huffman_code {
    int32_t symbol;
    int32_t base;
    int32_t code;
    int32_t length;
};

struct cram_coder;
typedef int (*cram_decode_fn)(cram_slice_rec* s, cram_coder* c, cram_block_rec* in, void* out, int* count);
typedef int (*cram_encode_fn)(cram_slice_rec* s, cram_coder* c, const void* in, int count);
typedef int (*cram_store_fn)(cram_coder* c, cram_block_rec* b, const char* prefix, int version);

struct cram_coder {
    int32_t codec;
    int32_t kind;
    cram_block_rec* out; // output block of an encoder
    void (*free)(cram_coder* c);
    cram_decode_fn decode;
    cram_encode_fn encode;
    cram_store_fn store;
    struct {
        int32_t content_id;
    } external;
    struct {
        int32_t ncodes;
        cram_huffman_code* codes;
    } huffman;
    struct {
        int32_t nvals;
        cram_huffman_code* codes;  // base unused
        int32_t symbol_index[129]; // symbol + 1 -> entry, -1 when absent
    } e_huffman;
    struct {
        int32_t offset;
        int32_t nbits;
    } beta;
    struct {
        int32_t offset;
        int32_t k;
    } subexp;
    struct {
        int32_t offset;
    } gamma;
    struct {
        cram_coder* len_codec;
        cram_coder* val_codec;
    } byte_array_len;
    struct {
        unsigned char stop;
        int32_t content_id;
    } byte_array_stop;
};

// A decoder from its serialised parameters; version = major * 256 + minor.
// Prints the reason and returns null for an unimplemented encoding or a
// malformed parameter block.
cram_coder* cram_decoder_create(int codec, const unsigned char* data, int size, int kind, int version);

// Encoder parameters (the meaning depends on the encoding; see the .cpp).
struct cram_encoder_params {
    int32_t content_id = 0;    // EXTERNAL, BYTE_ARRAY_STOP
    unsigned char stop = 0;    // BYTE_ARRAY_STOP
    int32_t min = 0, max = -1; // BETA bounds; max < min: from the statistics
    // BYTE_ARRAY_LEN: the sub-encodings and their parameters.
    int32_t len_codec = 0, val_codec = 0;
    const cram_encoder_params* len_params = nullptr;
    const cram_encoder_params* val_params = nullptr;
};
// An encoder; null when the statistics hold no value, or on failure.
cram_coder* cram_encoder_create(int codec, cram_stats* st, int kind, const cram_encoder_params* params, int version);
cram_coder* cram_beta_encode_init(cram_stats* st, int kind, const cram_encoder_params* params, int version);
cram_coder* cram_huffman_encode_init(cram_stats* st, int kind, int version);

void cram_coder_free(cram_coder* c);

// Reads n bits (n <= 31) from the block's bit cursor, most significant first;
// -1 when the block holds fewer bits.
int cram_block_get_bits(cram_block_rec* b, int n, int32_t* val);
