// Nucleotide letters: the 0..3 code of a base, the complement of a base and
// the reverse complement of a sequence.  Codes and complements are one table
// lookup each, fit for inner loops.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Letter -> code: A 0, C 1, G 2, T 3, anything else 4.  With lowerToo the
// lower-case letters get the same codes; without it they are 4.
struct BaseCodeTable {
    uint8_t v[256];
    constexpr explicit BaseCodeTable(bool lowerToo) : v()
    {
        for (uint8_t& c : v) c = 4;
        const char* bases = "ACGT";
        for (uint8_t k = 0; k < 4; ++k) {
            v[static_cast<uint8_t>(bases[k])] = k;
            if (lowerToo) v[static_cast<uint8_t>(bases[k] - 'A' + 'a')] = k;
        }
    }
    constexpr uint8_t operator[](uint8_t b) const { return v[b]; }
};
// Capitals only (kBaseCode) and either case (kAnyCaseBaseCode).
inline constexpr BaseCodeTable kBaseCode(false);
inline constexpr BaseCodeTable kAnyCaseBaseCode(true);

// A/a 0, C/c 1, G/g 2, T/t 3; anything else 4.
inline uint8_t baseCode(char b) { return kAnyCaseBaseCode.v[static_cast<uint8_t>(b)]; }
// A 0, C 1, G 2, T 3; anything else, lower case included, 4.
inline uint8_t upperBaseCode(char b) { return kBaseCode.v[static_cast<uint8_t>(b)]; }

// A, C, G or T in either case.
inline bool isRegularBase(char b) { return baseCode(b) < 4; }
// A, C, G, T or N in either case.
inline bool isBaseOrN(char b) { return baseCode(b) < 4 || b == 'N' || b == 'n'; }

struct BaseComplementTable {
    char v[256];
    constexpr BaseComplementTable() : v()
    {
        for (char& c : v) c = 'N';
        v[int('A')] = v[int('a')] = 'T';
        v[int('C')] = v[int('c')] = 'G';
        v[int('G')] = v[int('g')] = 'C';
        v[int('T')] = v[int('t')] = 'A';
    }
};
inline constexpr BaseComplementTable kBaseComplement;

// A<->T and C<->G in either case, answered in capitals; any other letter
// (N, IUPAC codes, deletions) gives 'N'.
inline char complementBase(char b) { return kBaseComplement.v[static_cast<uint8_t>(b)]; }

// The sequence reversed and complemented base by base.
inline std::string reverseComplement(std::string_view s)
{
    std::string out(s.size(), 'N');
    for (size_t i = 0, n = s.size(); i < n; ++i) out[n - 1 - i] = complementBase(s[i]);
    return out;
}
