#include "algo/assembler/assembly_option_rows.h"

#include <cerrno>
#include <cstdlib>

#include "base/error.h"

namespace assemblyRows {

bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes)
{
    const char* p = text;
    if (*p == '+')
        ++p;
    else
        sizes.clear();
    while (*p != 0) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(p, &end, 0);
        if (end == p && *p != ',') return false;
        if (*end != ',' && *end != 0) return false;
        if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
        sizes.push_back((int32_t)v);
        if (*end == 0) break;
        p = end + 1;
    }
    return true;
}

void readKmerSizes(const std::string& who, const char* text, std::vector<int32_t>& sizes, int32_t maxSize)
{
    // Sizes of 0 or below (an empty item gives 0) and an empty list would
    // leave the assemblers without a usable k-mer size.
    const char* shown = text[0] == '+' ? text + 1 : text;
    bool ok = parseKmerSizes(text, sizes) && !sizes.empty();
    for (int32_t k : sizes) ok = ok && k >= 1 && k <= maxSize;
    if (!ok) throw InvalidArgument(named_error(who, "kmer size list %s", shown));
}

} // namespace assemblyRows
