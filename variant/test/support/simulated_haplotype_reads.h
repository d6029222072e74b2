// Reads simulated from candidate haplotypes of a window of C. elegans
// chromosome I (Debian's htslib-test), for the assembler tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "readdata/read.h"

namespace simreads {

inline const char* const kCeFasta = "/usr/share/htslib-test/test/ce.fa";

// A read made from text, all qualities q.
struct TestRead : Read {
    TestRead(const std::string& b, int q, const std::string& readName)
        : text(b), qs(b.size(), char(q)), nameText(readName)
    {
        name = nameText.c_str();
        seq = text.c_str();
        qual = qs.data();
        len = int32_t(text.size());
        mapq = 60;
    }
    std::string text, qs, nameText;
};

inline std::string chromosomeI()
{
    std::ifstream in(kCeFasta);
    std::string line, seq;
    bool inFirst = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            if (inFirst) break;
            inFirst = true;
            continue;
        }
        seq += line;
    }
    return seq;
}

// Deterministic generator (the same reads on every platform).
struct Lcg {
    uint64_t s;
    uint32_t next(uint32_t n)
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t((s >> 33) % n);
    }
};

// 30x of 100-base reads, half from each haplotype, cut to the haplotype's
// window (reads may start before it and end after it), 0.2% substitutions.
// Every error is a singleton: the same wrong base at the same place in two
// reads (of either haplotype) would be real support, which pruning rightly
// keeps.
inline std::deque<TestRead> simulateReads(const std::vector<std::string>& haps, uint64_t seed)
{
    std::deque<TestRead> reads;
    Lcg rng{seed};
    std::set<std::string> errors; // the bases around each error made so far
    const int readLength = 100, depth = 30;
    for (size_t h = 0; h < haps.size(); ++h) {
        const std::string& hap = haps[h];
        const int n = int(hap.size()) * depth / readLength / int(haps.size());
        for (int i = 0; i < n; ++i) {
            const int start = int(rng.next(uint32_t(hap.size() + readLength - 40))) - (readLength - 20);
            const int from = std::max(start, 0), to = std::min(start + readLength, int(hap.size()));
            std::string bases = hap.substr(size_t(from), size_t(to - from));
            for (int p = 0; p < int(bases.size()); ++p) {
                const int at = from + p, lo = std::max(at - 12, 0);
                if (rng.next(1000) >= 2 || !errors.insert(hap.substr(size_t(lo), size_t(at + 13 - lo))).second)
                    continue;
                char& c = bases[size_t(p)];
                c = "ACGT"[(std::string("ACGT").find(c) + 1 + rng.next(3)) % 4];
            }
            reads.emplace_back(bases, 30, "h" + std::to_string(h) + "_" + std::to_string(i));
        }
    }
    return reads;
}

inline char otherBase(char c) { return c == 'A' ? 'G' : 'A'; }

} // namespace simreads
