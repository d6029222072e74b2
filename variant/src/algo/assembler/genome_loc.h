// A reference span: 0-based start, exclusive stop, borrowed contig name.
#pragma once

#include <cstdint>
#include <string>

struct GenomeLoc {
    int32_t start = 0;
    int32_t stop = 0;
    const char* contigName = nullptr;

    // "contig:start+1-stop" (cut at 1023 characters).
    std::string toString() const;
};
