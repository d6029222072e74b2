/*
 * Checks the base lookups against expectations built from the four letters for all 256 byte
 * values, then reverse complement on short strings.
 */
#include "base/nucleotide.h"

#include <gtest/gtest.h>

// Every byte value, so a table slot set by mistake (or one left unset) shows.
TEST(Nucleotide, CodesAndComplementOfEveryByte)
{
    for (int i = 0; i < 256; ++i) {
        const char b = static_cast<char>(i);
        const char* upper = "ACGT";
        const char* lower = "acgt";
        const char* complement = "TGCA";
        // Defaults for any byte other than A, C, G or T in either case: code 4 and complement N.
        int expectCode = 4, expectUpper = 4;
        char expectComplement = 'N';
        for (int k = 0; k < 4; ++k) {
            if (b == upper[k]) expectCode = expectUpper = k;
            if (b == lower[k]) expectCode = k;
            if (b == upper[k] || b == lower[k]) expectComplement = complement[k];
        }
        SCOPED_TRACE(i);
        EXPECT_EQ(baseCode(b), expectCode);
        EXPECT_EQ(upperBaseCode(b), expectUpper);
        EXPECT_EQ(complementBase(b), expectComplement);
        EXPECT_EQ(isRegularBase(b), expectCode < 4);
        EXPECT_EQ(isBaseOrN(b), expectCode < 4 || b == 'N' || b == 'n');
    }
}

TEST(Nucleotide, ReverseComplement)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""}, {"A", "T"}, {"ACG", "CGT"}, {"AACCGGTT", "AACCGGTT"}, {"acgN*", "NNCGT"}, {"GATTACA", "TGTAATC"},
    };
    // For "acgN*", the reversed text "*Ngca" maps to "NNCGT": lower case comes back upper, and N
    // or any other byte becomes N.
    for (const auto& c : cases) EXPECT_EQ(reverseComplement(c.in), c.out) << c.in;
}
