// Cigar text ("10S90M") to BAM cigar words, for hand-made test records.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "readdata/bam/bam_record.h"

inline std::vector<uint32_t> parseCigar(const char* s)
{
    std::vector<uint32_t> v;
    uint32_t n = 0;
    for (; *s; ++s) {
        if (*s >= '0' && *s <= '9') {
            n = n * 10 + uint32_t(*s - '0');
            continue;
        }
        v.push_back(n << 4 | uint32_t(std::strchr(kCigarOps, *s) - kCigarOps));
        n = 0;
    }
    return v;
}
