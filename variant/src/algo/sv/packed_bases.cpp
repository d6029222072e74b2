/*
 * Packs base letters two bits apiece into 64-bit words and works on them without unpacking: it
 * decodes ranges back to letters, reverse-complements whole buffers a 16-bit quarter at a time
 * through a lookup table, and measures how far two packed sequences agree by XOR of 32-base
 * chunks. checkPartialMatch2 uses those match lengths to place one sequence against another at an
 * offset and judge agreement on both sides of a junction. The letter-level complements report
 * unknown letters on stderr.
 */
#include "algo/sv/packed_bases.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Each entry reverses and complements eight bases: base k of w, with code c, goes to base 7 - k as
// 3 - c. For w = 1 (base 0 C, the rest A) the entry holds G at base 7 and T at bases 0 to 6.
std::vector<uint16_t> buildRevCompTable()
{
    std::vector<uint16_t> t(65536);
    for (uint32_t w = 0; w < 65536; ++w) {
        uint32_t r = 0;
        for (int k = 0; k < 8; ++k) {
            const uint32_t c = (w >> (2 * k)) & 3u;
            r |= (3u - c) << (2 * (7 - k));
        }
        t[w] = uint16_t(r);
    }
    return t;
}

const std::vector<uint16_t>& revCompTable()
{
    // Built on the first call; being a function-local static, it exists before
    // PackedBaseRevCompTable takes its data pointer below.
    static const std::vector<uint16_t> t = buildRevCompTable();
    return t;
}

int codeOf(char c)
{
    switch (c) {
    case 'A':
        return 0;
    case 'C':
        return 1;
    case 'G':
        return 2;
    case 'T':
        return 3;
    default:
        return -1;
    }
}

// k bases (1 to 32) from base pos, base pos in the low bits.  Reads only the
// words that hold those bases.
inline uint64_t chunk(const BASE_BIN_TYPE* x, size_t pos, unsigned k)
{
    const size_t w = pos / BASE_PER_DATA;
    const unsigned sh = unsigned(pos % BASE_PER_DATA);
    uint64_t v = x[w] >> (2 * sh);
    // Bases past the word's end come from the next word, shifted above the 32 - sh bases already
    // taken. sh == 0 is excluded because that shift would be 64 bits. For pos 30 and k 4, bases 30
    // and 31 come from word w and bases 32 and 33 from word w + 1.
    if (sh != 0 && sh + k > BASE_PER_DATA) v |= x[w + 1] << (2 * (BASE_PER_DATA - sh));
    if (k < BASE_PER_DATA) v &= (uint64_t(1) << (2 * k)) - 1;
    return v;
}

} // namespace

const uint16_t* const PackedBaseRevCompTable = revCompTable().data();

size_t packBases2(const char* text, size_t n, BASE_BIN_TYPE* out)
{
    // Zeroed because each base is ORed into its word.
    std::memset(out, 0, packedWords(n) * sizeof(BASE_BIN_TYPE));
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        int c = codeOf(text[i]);
        // An unknown letter is counted and packed as code 0, so the output still holds n bases.
        if (c < 0) {
            ++bad;
            c = 0;
        }
        out[i / BASE_PER_DATA] |= BASE_BIN_TYPE(c) << (2 * (i % BASE_PER_DATA));
    }
    return bad;
}

std::string unpackBases(const BASE_BIN_TYPE* bases, size_t from, size_t n)
{
    std::string s(n, 'A');
    for (size_t i = 0; i < n; ++i) s[i] = "ACGT"[packedCode(bases, from + i)];
    return s;
}

char baseAt(const BASE_BIN_TYPE* bases, uint16_t index, char side)
{
    const unsigned c = packedCode(bases, index);
    return "ACGT"[side == 'L' ? c : 3 - c];
}

char complementBase(char base)
{
    switch (base) {
    case 'A':
        return 'T';
    case 'T':
        return 'A';
    case 'C':
        return 'G';
    case 'G':
        return 'C';
    case 'N':
        return 'N';
    default:
        fprintf(stderr, "unrecognized base %c\n", base);
        return 'N';
    }
}

char* reverseComplement(const char* text, size_t length)
{
    char* out = new char[length + 1];
    for (size_t i = 0; i < length; ++i) {
        const char c = text[length - 1 - i];
        switch (c) {
        case 'A':
            out[i] = 'T';
            break;
        case 'T':
            out[i] = 'A';
            break;
        case 'C':
            out[i] = 'G';
            break;
        case 'G':
            out[i] = 'C';
            break;
        case 'N':
            out[i] = 'N';
            break;
        default:
            fprintf(stderr, "unrecognized base %c\n", c);
            // Unlike complementBase, an unknown letter is kept as it is.
            out[i] = c;
        }
    }
    out[length] = '\0';
    return out;
}

std::string reverseComplement(const std::string& text)
{
    char* r = reverseComplement(text.data(), text.size());
    std::string s(r, text.size());
    delete[] r;
    return s;
}

void reverseComplementPacked(const BASE_BIN_TYPE* in, size_t n, BASE_BIN_TYPE* out)
{
    const size_t W = packedWords(n);
    const uint16_t* t = PackedBaseRevCompTable;
    for (size_t i = 0; i < W; ++i) {
        const BASE_BIN_TYPE w = in[i];
        BASE_BIN_TYPE r = 0;
        // Quarter q goes through the table to quarter 3 - q, and word i goes to out[W - 1 - i], so
        // base j of the 32W lands at 32W - 1 - j. For n = 40 (W = 2), the real bases land at 24 to
        // 63.
        for (int q = 0; q < 4; ++q) r |= BASE_BIN_TYPE(t[(w >> (16 * q)) & 0xffff]) << (16 * (3 - q));
        out[W - 1 - i] = r;
    }
}

void decodeRange(int count, const BASE_BIN_TYPE* bases, int a, int b, int extra, bool reverseFirst, bool reverseSecond,
                 std::string& first, std::string& second, int baseOffset, size_t available)
{
    first.clear();
    second.clear();
    // For a = 10, b = 4, extra = 1 and count 5, span is 7 and 5 bases are decoded from base 4 +
    // baseOffset.
    const long span = long(a) - b + extra;
    if (count <= 0 || span <= 0) return;
    const long from = long(b) + baseOffset;
    if (from < 0 || size_t(from) >= available) return;
    const size_t n = std::min<size_t>(size_t(std::min<long>(count, span)), available - size_t(from));
    const std::string s = unpackBases(bases, size_t(from), n);
    first = reverseFirst ? reverseComplement(s) : s;
    second = reverseSecond ? reverseComplement(s) : s;
}

unsigned forwardMatchLength(const BASE_BIN_TYPE* A, size_t aStart, long aOffset, const BASE_BIN_TYPE* B, long bPos,
                            long count, size_t lenA, size_t lenB)
{
    // aOffset is checked against lenA alone; count is then cut to the bases left in each sequence.
    if (count <= 0 || aOffset < 0 || bPos < 0 || size_t(aOffset) >= lenA || size_t(bPos) >= lenB) return 0;
    count = std::min<long>(count, std::min<long>(long(lenA) - aOffset, long(lenB) - bPos));
    const size_t pa = aStart + size_t(aOffset), pb = size_t(bPos);
    long i = 0;
    while (i < count) {
        const unsigned k = unsigned(std::min<long>(BASE_PER_DATA, count - i));
        const uint64_t x = chunk(A, pa + size_t(i), k) ^ chunk(B, pb + size_t(i), k);
        // The lowest set bit of the XOR lies in the first differing base. A difference at chunk
        // base 5 sets bit 10 or 11, so this returns i + 5.
        if (x != 0) return unsigned(i + __builtin_ctzll(x) / 2);
        i += k;
    }
    return unsigned(count);
}

unsigned backwardMatchLength(const BASE_BIN_TYPE* A, size_t aStart, long aOffset, const BASE_BIN_TYPE* B, long bPos,
                             long count, size_t lenA, size_t lenB)
{
    if (count <= 0 || aOffset < 0 || bPos < 0 || size_t(aOffset) >= lenA || size_t(bPos) >= lenB) return 0;
    count = std::min<long>(count, std::min<long>(aOffset + 1, bPos + 1));
    const size_t pa = aStart + size_t(aOffset), pb = size_t(bPos);
    long i = 0;
    while (i < count) {
        const unsigned k = unsigned(std::min<long>(BASE_PER_DATA, count - i));
        // Each chunk ends at pa - i and pb - i, so the starting side sits at its top.
        const uint64_t x = chunk(A, pa - size_t(i) - k + 1, k) ^ chunk(B, pb - size_t(i) - k + 1, k);
        if (x != 0) {
            const unsigned high = unsigned(63 - __builtin_clzll(x)) / 2; // the base nearest the start
            // If k is 32 and high is 29, two bases matched.
            return unsigned(i + long(k - 1 - high));
        }
        i += k;
    }
    return unsigned(count);
}

bool checkPartialMatch2(const BASE_BIN_TYPE* A, size_t lenA, size_t aStart, const BASE_BIN_TYPE* B, size_t lenB,
                        int offset, unsigned& startA, unsigned& startB, int& overlap, int minOverlap,
                        unsigned junctionA, unsigned junctionB, unsigned minFlank, unsigned& forward,
                        unsigned& backward)
{
    const long la = long(lenA), lb = long(lenB);
    // For lenA 100, lenB 60 and offset 50: startA is 50, startB is 0 and ov is 50.
    startA = unsigned(std::max(offset, 0));
    startB = unsigned(std::max(-offset, 0));
    const long ov = std::min(la - long(startA), lb - long(startB));
    overlap = int(std::max<long>(std::min<long>(ov, INT32_MAX), INT32_MIN));
    if (ov < minOverlap || long(startA) >= la || long(startB) >= lb) return true;
    // The matchers compare whole words: a shorter overlap is no placement.
    if (ov < long(BASE_PER_DATA)) return true;
    forward = backward = 0;
    const long jb = long(junctionB), sb = long(startB);
    // o is B's junction placed in A. Past A's base 0, the comparison starts at the junction in
    // both sequences; otherwise it starts at A's base 0 against B's base -offset. In the example
    // with junctionB 20: o is 70, span is 30 and g is 20.
    long o = long(offset) + jb, g, span;
    if (o > 0) {
        span = std::min(la - o, lb - jb);
        g = jb;
    } else {
        span = std::min(lb + offset, la);
        o = 0;
        g = -long(offset);
    }
    forward = forwardMatchLength(A, aStart, o, B, g, span, lenA, lenB);
    if (span > 0 && long(forward) < span) {
        // A mismatch before span ends rejects the placement unless minFlank bases matched and the
        // junction lies minFlank bases inside the overlap on each side.
        if (forward < minFlank || jb < long(minFlank) + sb || jb + long(minFlank) > ov + sb) return true;
    }
    unsigned back;
    // The run goes down from the base before the junction toward the overlap start. If o was set
    // to 0, aOffset -1 gives 0. If o lies past A's end, the run starts at A's last base.
    if (o - 1 < la)
        back = backwardMatchLength(A, aStart, o - 1, B, g - 1, jb - sb, lenA, lenB);
    else
        back = backwardMatchLength(A, aStart, la - 1, B, g + la - o - 1, g + la - o - sb, lenA, lenB);
    backward = back + 1;
    // Matches covering the whole overlap accept the placement (20 + 30 = 50 in the example).
    // forward and backward then become the overlap's bases in A after and before junctionA.
    if (long(backward - 1) + long(forward) == ov) {
        forward = unsigned(std::max<long>(ov + long(startA), long(junctionA)) - long(junctionA));
        backward = startA <= junctionA ? junctionA - startA : 0;
        return false;
    }
    // backward holds one more than its matched bases, so > minFlank means at least minFlank
    // matched.
    return !(jb >= long(minFlank) + sb && jb + long(minFlank) <= ov + sb && forward >= minFlank &&
             backward > minFlank && long(backward) + long(forward) >= minOverlap);
}
