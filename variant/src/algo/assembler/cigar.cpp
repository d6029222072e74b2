/*
 * Parses CIGAR text into packed elements, prints it back, and sums the read or reference bases it
 * spans. Both parsing and appending merge a new element into a last element of the same operation,
 * so neighbouring runs of one operation stay one element.
 */
#include "algo/assembler/cigar.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

Cigar Cigar::fromString(const std::string& text)
{
    Cigar out;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
        char* stop = nullptr;
        // strtol reports overflow only through errno, so errno is cleared first. A count above
        // kMaxLength would not fit the 28 length bits.
        errno = 0;
        const long count = std::strtol(p, &stop, 10);
        if (stop == p || errno == ERANGE || count <= 0 || count > long(kMaxLength)) return Cigar();
        // This is checked before strchr, which would otherwise match the terminating null of
        // kLetters and yield code 10.
        if (stop >= end || *stop == '\0') return Cigar();
        const char* letter = std::strchr(kLetters, *stop);
        if (letter == nullptr) return Cigar();
        const uint8_t code = uint8_t(letter - kLetters);
        // Repeated letters merge, so "3M2M" parses as 5M. A merged length past kMaxLength rejects
        // the whole text.
        if (!out.empty() && getOp(out.back()) == code) {
            const uint64_t sum = uint64_t(getLength(out.back())) + uint64_t(count);
            if (sum > kMaxLength) return Cigar();
            out.back() = makeElement(uint32_t(sum), code);
        } else {
            out.push_back(makeElement(uint32_t(count), code));
        }
        p = stop + 1;
    }
    return out;
}

std::string Cigar::toString() const
{
    std::string s;
    for (uint32_t e : *this) {
        s += std::to_string(getLength(e));
        s += kLetters[getOp(e)];
    }
    return s;
}

void Cigar::appendCigarOp(int length, uint8_t code)
{
    if (!empty() && getOp(back()) == code)
        back() = makeElement(getLength(back()) + uint32_t(length), code);
    else
        push_back(makeElement(uint32_t(length), code));
}

int Cigar::getReferenceLength() const
{
    int n = 0;
    for (uint32_t e : *this)
        if (consumesReferenceBases(getOp(e))) n += int(getLength(e));
    return n;
}

int Cigar::getReadLength() const
{
    int n = 0;
    for (uint32_t e : *this)
        if (consumesReadBases(getOp(e))) n += int(getLength(e));
    return n;
}

bool Cigar::hasSkip() const
{
    for (uint32_t e : *this)
        if (getOp(e) == CigarOperator::N) return true;
    return false;
}
