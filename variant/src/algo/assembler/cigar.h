// CIGARs as 32-bit elements: the length in the upper 28 bits, the operation
// code ("MIDNSHP=XB" order) in the low 4 bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The operation codes, used as CigarOperator::M and so on.
struct CigarOperator {
    enum : uint8_t { M = 0, I = 1, D = 2, N = 3, S = 4, H = 5, P = 6, EQ = 7, X = 8, B = 9 };
};

class Cigar : public std::vector<uint32_t> {
public:
    using std::vector<uint32_t>::vector;

    static constexpr const char* kLetters = "MIDNSHP=XB";
    // Longest element length an element can hold (2^28 - 1).
    static constexpr uint32_t kMaxLength = (1u << 28) - 1;

    static uint32_t makeElement(uint32_t length, uint8_t code) { return length << 4 | code; }
    static uint8_t getOp(uint32_t element) { return uint8_t(element & 0xf); }
    static uint32_t getLength(uint32_t element) { return element >> 4; }
    static bool consumesReadBases(uint8_t code) { return (0x193u >> code) & 1; }      // M I S = X
    static bool consumesReferenceBases(uint8_t code) { return (0x18du >> code) & 1; } // M D N = X

    // Parses CIGAR text; empty for empty or malformed text (a count that is
    // not positive or does not fit an element, a missing or unknown letter).
    static Cigar fromString(const std::string& text);
    static std::string toString(const Cigar& cigar) { return cigar.toString(); }
    std::string toString() const;

    // Adds length to the last element when it has the same code, else
    // appends a new element.
    void appendCigarOp(int length, uint8_t code);

    int getReferenceLength() const;
    int getReadLength() const;
    bool hasSkip() const;
};
