// Breakpoint sequences as 2-bit packed bases, 32 to a 64-bit word (base i in
// word i / 32 at bits 2 (i % 32) and up; A 0, C 1, G 2, T 3), compared a
// word at a time; reverse complements through a table of eight bases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef uint64_t BASE_BIN_TYPE;
constexpr unsigned BASE_PER_DATA = 32;

// Words of a sequence of n bases (ceil(n / 32)).
inline size_t packedWords(size_t n) { return ((n + 3) / 4 + 7) / 8; }

// Entry w: the reverse complement of the eight bases packed in w.
extern const uint16_t* const PackedBaseRevCompTable;

// Packs n letters into out (packedWords(n) words, zeroed first).  Letters
// other than A, C, G and T pack as A; their number is returned.
size_t packBases2(const char* text, size_t n, BASE_BIN_TYPE* out);
// The 2-bit code of base i.
inline unsigned packedCode(const BASE_BIN_TYPE* bases, size_t i)
{
    return unsigned(bases[i / BASE_PER_DATA] >> (2 * (i % BASE_PER_DATA))) & 3u;
}
// Letters of n bases from base `from`.
std::string unpackBases(const BASE_BIN_TYPE* bases, size_t from, size_t n);

// The letter of base `index`; its complement unless side is 'L'.
char baseAt(const BASE_BIN_TYPE* bases, uint16_t index, char side);
// A<->T, C<->G, N->N; anything else is reported and gives N.
char complementBase(char base);
// The reverse complement of the first length characters (a new array the
// caller deletes[]); characters other than ACGTN are reported and kept.
char* reverseComplement(const char* text, size_t length);
std::string reverseComplement(const std::string& text);

// The reverse complement of n packed bases into out (packedWords(n) words):
// its bases start at base offset 32 * packedWords(n) - n of out.
void reverseComplementPacked(const BASE_BIN_TYPE* in, size_t n, BASE_BIN_TYPE* out);

// Clears first and second; when count > 0 and a - b + extra > 0, decodes
// min(count, a - b + extra) bases from base b + baseOffset (never past the
// `available` bases of the buffer) into both, each reverse-complemented when
// asked.
void decodeRange(int count, const BASE_BIN_TYPE* bases, int a, int b, int extra, bool reverseFirst, bool reverseSecond,
                 std::string& first, std::string& second, int baseOffset, size_t available);

// Equal bases of A (from base aStart + aOffset) and B (from base bPos),
// going up (forward) or down (backward) from there, at most count; never
// past either sequence: lenA and lenB are the bases of the two buffers.
unsigned forwardMatchLength(const BASE_BIN_TYPE* A, size_t aStart, long aOffset, const BASE_BIN_TYPE* B, long bPos,
                            long count, size_t lenA, size_t lenB);
unsigned backwardMatchLength(const BASE_BIN_TYPE* A, size_t aStart, long aOffset, const BASE_BIN_TYPE* B, long bPos,
                             long count, size_t lenA, size_t lenB);

// Whether B placed with its base 0 against A's base `offset` fails to agree
// across B's junction (true: rejected).  A's bases start at aStart of its
// buffer.  An overlap shorter than 32 bases is rejected.
bool checkPartialMatch2(const BASE_BIN_TYPE* A, size_t lenA, size_t aStart, const BASE_BIN_TYPE* B, size_t lenB,
                        int offset, unsigned& startA, unsigned& startB, int& overlap, int minOverlap,
                        unsigned junctionA, unsigned junctionB, unsigned minFlank, unsigned& forward,
                        unsigned& backward);
