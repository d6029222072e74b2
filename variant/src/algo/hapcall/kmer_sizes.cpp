/*
 * Parses a comma-separated list of k-mer sizes into a vector, replacing its contents or, after a
 * leading '+', appending to them.
 */
#include "algo/hapcall/kmer_sizes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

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
        // Base 0 reads "0x" as hexadecimal and a leading 0 as octal, so "010" gives 8.
        const long v = strtol(p, &end, 0);
        if (end == p && *p != ',') return false;
        if (*end != ',' && *end != 0) return false;
        if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
        sizes.push_back((int32_t)v);
        if (*end == 0) break;
        p = end + 1;
    }
    return true;
}
