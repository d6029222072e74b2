// Packed bases: the reverse-complement table and buffers, base letters,
// decoded ranges that stop at the buffer's end, word-wise match lengths
// against a base-by-base count, and the placements the partial matcher
// accepts or rejects.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/sv/packed_bases.h"
#include "support/sv_breakpoints.h"

namespace {

using testutil::randomBases;

std::vector<BASE_BIN_TYPE> pack(const std::string& s)
{
    std::vector<BASE_BIN_TYPE> w(std::max<size_t>(packedWords(s.size()), 1));
    packBases2(s.data(), s.size(), w.data());
    return w;
}

TEST(PackedBases, ReverseComplementTable)
{
    EXPECT_EQ(PackedBaseRevCompTable[0], 65535);
    EXPECT_EQ(PackedBaseRevCompTable[1], 49151);
    EXPECT_EQ(PackedBaseRevCompTable[65535], 0);
    EXPECT_EQ(packedWords(0), 0u);
    EXPECT_EQ(packedWords(32), 1u);
    EXPECT_EQ(packedWords(33), 2u);
    for (size_t n : {1u, 31u, 32u, 33u, 64u, 100u}) {
        const std::string s = randomBases(n, unsigned(n));
        const auto w = pack(s);
        std::vector<BASE_BIN_TYPE> r(w.size());
        reverseComplementPacked(w.data(), n, r.data());
        const size_t off = BASE_PER_DATA * packedWords(n) - n;
        EXPECT_EQ(unpackBases(r.data(), off, n), reverseComplement(s)) << n;
        if (n == 33) {
            EXPECT_EQ(off, 31u);
        }
    }
}

TEST(PackedBases, LettersAndComplements)
{
    // An 'R' breakpoint stores rc(clip) + rc(anchor): base clipLen is the
    // complement of the last anchored base, and baseAt gives it back.
    const std::string clip = "GGGTT", anchor = "ACGTAC";
    const auto w = pack(reverseComplement(clip) + reverseComplement(anchor));
    EXPECT_EQ(baseAt(w.data(), uint16_t(clip.size()), 'R'), 'C');
    const auto l = pack(clip + anchor);
    EXPECT_EQ(baseAt(l.data(), uint16_t(clip.size()), 'L'), 'A');
    EXPECT_EQ(reverseComplement(std::string("ACGTN")), "NACGT");
    EXPECT_EQ(complementBase('G'), 'C');
    EXPECT_EQ(complementBase('x'), 'N');
    EXPECT_EQ(reverseComplement(std::string("AxC")), "GxT");
}

TEST(PackedBases, DecodeRangeStopsAtTheBuffer)
{
    const std::string s = randomBases(40, 3);
    const auto w = pack(s);
    std::string a, b;
    decodeRange(5, w.data(), 12, 10, 8, false, true, a, b, 0, 40);
    EXPECT_EQ(a, s.substr(10, 5));
    EXPECT_EQ(b, reverseComplement(s.substr(10, 5)));
    decodeRange(30, w.data(), 30, 10, 20, false, false, a, b, 0, 40); // 30 asked, 30 left from 10
    EXPECT_EQ(a, s.substr(10, 30));
    decodeRange(30, w.data(), 30, 30, 20, false, false, a, b, 0, 40); // only 10 left
    EXPECT_EQ(a, s.substr(30, 10));
    decodeRange(0, w.data(), 30, 10, 20, false, false, a, b, 0, 40);
    EXPECT_EQ(a, "");
    decodeRange(5, w.data(), 10, 30, 0, false, false, a, b, 0, 40); // a - b + extra < 0
    EXPECT_EQ(a, "");
    decodeRange(5, w.data(), 100, 50, 0, false, false, a, b, 0, 40); // starts past the end
    EXPECT_EQ(a, "");
}

// Random pairs with planted differences: the word-wise lengths equal a
// base-by-base count, at every alignment of the two buffers.
TEST(PackedBases, MatchLengthsAgreeWithBaseByBase)
{
    std::mt19937 g(5);
    for (int round = 0; round < 400; ++round) {
        const size_t la = 20 + g() % 150, lb = 20 + g() % 150;
        const std::string a = randomBases(la, unsigned(g()));
        std::string b = randomBases(lb, unsigned(g()));
        const long pa = long(g() % la), pb = long(g() % lb);
        // Copy a stretch of a into b so that long matches occur.
        for (long k = 0; pa + k < long(la) && pb + k < long(lb) && k < long(g() % 100); ++k)
            b[size_t(pb + k)] = a[size_t(pa + k)];
        const auto wa = pack(a), wb = pack(b);
        const long count = long(g() % 200);
        long f = 0;
        while (f < count && pa + f < long(la) && pb + f < long(lb) && a[size_t(pa + f)] == b[size_t(pb + f)]) ++f;
        EXPECT_EQ(forwardMatchLength(wa.data(), 0, pa, wb.data(), pb, count, la, lb), unsigned(f));
        long r = 0;
        while (r < count && pa - r >= 0 && pb - r >= 0 && a[size_t(pa - r)] == b[size_t(pb - r)]) ++r;
        EXPECT_EQ(backwardMatchLength(wa.data(), 0, pa, wb.data(), pb, count, la, lb), unsigned(r));
    }
    // Out-of-range starts give 0 and read nothing.
    const auto w = pack("ACGT");
    EXPECT_EQ(forwardMatchLength(w.data(), 0, 4, w.data(), 0, 10, 4, 4), 0u);
    EXPECT_EQ(backwardMatchLength(w.data(), 0, -1, w.data(), 0, 10, 4, 4), 0u);
}

TEST(PackedBases, PartialMatchPlacements)
{
    unsigned sa, sb, fw, bw;
    int ov;
    // Identical 64-base sequences at offset 0: the whole overlap matches,
    // the lengths are taken around A's junction.
    const std::string s = randomBases(64, 9);
    const auto w = pack(s);
    EXPECT_FALSE(checkPartialMatch2(w.data(), 64, 0, w.data(), 64, 0, sa, sb, ov, 40, 20, 30, 10, fw, bw));
    EXPECT_EQ(ov, 64);
    EXPECT_EQ(fw, 64u - 20u);
    EXPECT_EQ(bw, 20u);
    // Offset -5 against 100-base sequences.
    const std::string a100 = randomBases(100, 10);
    const auto wa = pack(a100);
    checkPartialMatch2(wa.data(), 100, 0, wa.data(), 100, -5, sa, sb, ov, 40, 50, 50, 10, fw, bw);
    EXPECT_EQ(sa, 0u);
    EXPECT_EQ(sb, 5u);
    EXPECT_EQ(ov, 95);
    // A mismatch exactly at B's junction: forward 0, rejected.
    std::string b = s;
    b[30] = b[30] == 'A' ? 'C' : 'A';
    const auto wb = pack(b);
    EXPECT_TRUE(checkPartialMatch2(w.data(), 64, 0, wb.data(), 64, 0, sa, sb, ov, 40, 30, 30, 5, fw, bw));
    EXPECT_EQ(fw, 0u);
    // A mismatch far from the junction leaves flanks long enough.
    b = s;
    b[60] = b[60] == 'A' ? 'C' : 'A';
    const auto wc = pack(b);
    EXPECT_FALSE(checkPartialMatch2(w.data(), 64, 0, wc.data(), 64, 0, sa, sb, ov, 40, 30, 30, 10, fw, bw));
    EXPECT_EQ(fw, 30u);
    EXPECT_EQ(bw, 31u);
    // Overlaps under the minimum, or under one word even when the minimum
    // allows them, are rejected without reading past either sequence.
    const std::string small = randomBases(20, 11);
    const auto ws = pack(small);
    EXPECT_TRUE(checkPartialMatch2(ws.data(), 20, 0, ws.data(), 20, 0, sa, sb, ov, 10, 10, 10, 2, fw, bw));
    EXPECT_EQ(ov, 20);
    EXPECT_TRUE(checkPartialMatch2(w.data(), 64, 0, w.data(), 64, 40, sa, sb, ov, 10, 10, 10, 2, fw, bw));
    EXPECT_EQ(ov, 24);
    EXPECT_TRUE(checkPartialMatch2(w.data(), 64, 0, w.data(), 64, 70, sa, sb, ov, 0, 10, 10, 2, fw, bw));
}

} // namespace
