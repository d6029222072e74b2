// CRAM value codecs: Huffman code construction and decoding, the
// single-symbol and zero-bit shortcuts, byte strings, and malformed or
// unimplemented parameters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "readdata/cram/cram_codecs.h"

namespace {

std::vector<unsigned char> itf8s(std::initializer_list<int32_t> vals)
{
    std::vector<unsigned char> out;
    for (int32_t v : vals) {
        unsigned char b[5];
        int n = cram_itf8_store(b, v);
        out.insert(out.end(), b, b + n);
    }
    return out;
}

cram_block_rec* bitsBlock(const std::vector<unsigned char>& bytes)
{
    cram_block_rec* b = cram_block_create(CORE, 0);
    cram_block_append(b, bytes.data(), bytes.size());
    b->uncomp_size = (int32_t)bytes.size();
    b->byte = 0;
    b->bit = 7;
    return b;
}

} // namespace

TEST(CramCodecs, HuffmanCodesFromStatisticsRoundTrip)
{
    // Counts 1, 1, 2, 2: every symbol gets two bits, codes in symbol order.
    cram_stats* st = (cram_stats*)calloc(1, sizeof(cram_stats));
    const int counts[4] = {1, 1, 2, 2};
    for (int v = 0; v < 4; v++)
        for (int k = 0; k < counts[v]; k++) cram_stats_count_value(st, v);
    st->nvals = 4;
    cram_coder* enc = cram_encoder_create(E_HUFFMAN, st, KIND_INT, nullptr, 0x300);
    ASSERT_NE(nullptr, enc);
    ASSERT_EQ(4, enc->e_huffman.nvals);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(i, enc->e_huffman.codes[i].symbol);
        EXPECT_EQ(2, enc->e_huffman.codes[i].length);
        EXPECT_EQ(i, enc->e_huffman.codes[i].code);
    }
    // Encode, store the parameters, build a decoder from them, decode.
    cram_block_rec* out = cram_block_create(CORE, 0);
    enc->out = out;
    // Eight two-bit codes fill two bytes exactly.
    const int32_t vals[8] = {3, 0, 2, 1, 1, 3, 2, 0};
    ASSERT_EQ(0, enc->encode(nullptr, enc, vals, 8));
    EXPECT_EQ(2u, out->byte);
    EXPECT_EQ(7, out->bit);
    out->uncomp_size = (int32_t)(out->byte + (out->bit != 7));
    cram_block_rec* par = cram_block_create(EXTERNAL, 0);
    int stored = enc->store(enc, par, nullptr, 0x300);
    ASSERT_GT(stored, 2);
    // Skip the encoding id and the parameter length.
    int32_t id, len;
    int n1 = cram_itf8_get(par->data, par->data + par->byte, &id);
    int n2 = cram_itf8_get(par->data + n1, par->data + par->byte, &len);
    EXPECT_EQ(E_HUFFMAN, id);
    cram_coder* dec = cram_decoder_create(id, par->data + n1 + n2, len, KIND_INT, 0x300);
    ASSERT_NE(nullptr, dec);
    out->byte = 0;
    out->bit = 7;
    int32_t got[8];
    int count = 8;
    ASSERT_EQ(0, dec->decode(nullptr, dec, out, got, &count));
    EXPECT_EQ(0, std::memcmp(vals, got, sizeof vals));
    // Past the end of the bits: a failure, not an over-read.
    count = 1;
    EXPECT_EQ(-1, dec->decode(nullptr, dec, out, got, &count));
    cram_coder_free(dec);
    cram_coder_free(enc);
    cram_block_destroy(out);
    cram_block_destroy(par);
    cram_stats_release(st);
}

TEST(CramCodecs, ShortcutsAndParameterChecks)
{
    cram_block_rec* bits = bitsBlock({0xA5, 0x5A});
    // One symbol of length 0: every value is that symbol, no bit is read.
    auto one = itf8s({1, 65, 1, 0});
    cram_coder* h = cram_decoder_create(E_HUFFMAN, one.data(), (int)one.size(), KIND_BYTE, 0x300);
    ASSERT_NE(nullptr, h);
    char bytes[3];
    int count = 3;
    ASSERT_EQ(0, h->decode(nullptr, h, bits, bytes, &count));
    EXPECT_EQ(std::string("AAA"), std::string(bytes, 3));
    EXPECT_EQ(0u, bits->byte);
    EXPECT_EQ(7, bits->bit);
    cram_coder_free(h);
    // BETA with bit count 0 and offset -5: every value is 5.
    auto beta = itf8s({-5, 0});
    cram_coder* b = cram_decoder_create(E_BETA, beta.data(), (int)beta.size(), KIND_INT, 0x300);
    ASSERT_NE(nullptr, b);
    int32_t v[2];
    count = 2;
    ASSERT_EQ(0, b->decode(nullptr, b, bits, v, &count));
    EXPECT_EQ(5, v[0]);
    EXPECT_EQ(5, v[1]);
    EXPECT_EQ(0u, bits->byte);
    cram_coder_free(b);
    // BETA of 4 bits reads 1010 then 0101.
    auto beta4 = itf8s({0, 4});
    b = cram_decoder_create(E_BETA, beta4.data(), (int)beta4.size(), KIND_INT, 0x300);
    count = 2;
    ASSERT_EQ(0, b->decode(nullptr, b, bits, v, &count));
    EXPECT_EQ(10, v[0]);
    EXPECT_EQ(5, v[1]);
    cram_coder_free(b);
    cram_block_destroy(bits);

    struct Bad {
        int codec;
        std::vector<unsigned char> params;
        int kind;
    } bad[] = {
        {E_HUFFMAN, itf8s({2, 1, 2, 3, 1, 1}), KIND_INT},      // second count differs
        {E_HUFFMAN, itf8s({2, 1, 2, 2, 2, 1}), KIND_INT},      // longest code not below count
        {E_HUFFMAN, itf8s({1, 65, 1, 0, 7}), KIND_INT},        // trailing byte
        {E_BETA, itf8s({0}), KIND_INT},                        // cut short
        {E_EXTERNAL, itf8s({1, 2}), KIND_INT},                 // extra value
        {E_BYTE_ARRAY_STOP, {}, KIND_BYTE_ARRAY},              // empty
        {E_BYTE_ARRAY_LEN, itf8s({1, 9, 1}), KIND_BYTE_ARRAY}, // length runs past
        {E_GOLOMB, itf8s({0, 1}), KIND_INT},                   // not implemented
        {E_GOLOMB_RICE, itf8s({0, 1}), KIND_INT},
        {12, itf8s({0}), KIND_INT},
        {E_HUFFMAN, itf8s({1, 65, 1, 0}), KIND_BYTE_ARRAY_BLOCK}, // cannot fill a block
        {E_GAMMA, itf8s({0}), KIND_BYTE},                         // integers only
    };
    for (const Bad& c : bad)
        EXPECT_EQ(nullptr, cram_decoder_create(c.codec, c.params.data(), (int)c.params.size(), c.kind, 0x300))
            << c.codec;
    // BYTE_ARRAY_STOP parameters of 1.x carry a 4-byte content id.
    const unsigned char v1[5] = {'\t', 7, 0, 0, 0};
    cram_coder* s = cram_decoder_create(E_BYTE_ARRAY_STOP, v1, 5, KIND_BYTE_ARRAY_BLOCK, 0x100);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(7, s->byte_array_stop.content_id);
    EXPECT_EQ('\t', s->byte_array_stop.stop);
    cram_coder_free(s);
    EXPECT_STREQ("GOLOMB_RICE", cram_encoding_name(E_GOLOMB_RICE));
    EXPECT_STREQ("?", cram_encoding_name(12));
}

// Bit codes of the older files: GAMMA (zeros, a one, as many bits) and
// SUBEXP (ones up to a zero, then k or u + k - 1 bits), both less their
// offset; and the 5-byte ITF8 whose first byte gives bits 28-31.
TEST(CramCodecs, GammaSubexpAndLongItf8)
{
    // GAMMA offset 1: 1 | 010 | 00101 are 1, 2 and 5, less 1.
    cram_block_rec* bits = bitsBlock({0xA2, 0x80});
    auto gp = itf8s({1});
    cram_coder* g = cram_decoder_create(E_GAMMA, gp.data(), (int)gp.size(), KIND_INT, 0x200);
    ASSERT_NE(nullptr, g);
    int32_t v[3] = {0, 0, 0};
    int count = 3;
    ASSERT_EQ(0, g->decode(nullptr, g, bits, v, &count));
    EXPECT_EQ(0, v[0]);
    EXPECT_EQ(1, v[1]);
    EXPECT_EQ(4, v[2]);
    // Only zero bits left: no terminating one, a failure.
    count = 1;
    EXPECT_EQ(-1, g->decode(nullptr, g, bits, v, &count));
    cram_coder_free(g);
    cram_block_destroy(bits);

    // SUBEXP k 2, offset 0: 0|11 | 10|10 | 110|001 are 3, 6 and 9.
    bits = bitsBlock({0x75, 0x88});
    auto sp = itf8s({0, 2});
    cram_coder* s = cram_decoder_create(E_SUBEXP, sp.data(), (int)sp.size(), KIND_INT, 0x200);
    ASSERT_NE(nullptr, s);
    count = 3;
    ASSERT_EQ(0, s->decode(nullptr, s, bits, v, &count));
    EXPECT_EQ(3, v[0]);
    EXPECT_EQ(6, v[1]);
    EXPECT_EQ(9, v[2]);
    cram_coder_free(s);
    cram_block_destroy(bits);

    const unsigned char five[5] = {0xF5, 0x12, 0x34, 0x56, 0x07};
    int32_t x = 0;
    EXPECT_EQ(5, cram_itf8_get(five, five + 5, &x));
    EXPECT_EQ((int32_t)0x51234567, x);
    EXPECT_EQ(-1, cram_itf8_get(five, five + 4, &x)); // cut short
    unsigned char out[5];
    EXPECT_EQ(5, cram_itf8_store(out, (int32_t)0x51234567));
    EXPECT_EQ(0, std::memcmp(five, out, 5));
}
