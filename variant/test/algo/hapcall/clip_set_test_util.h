// The test reads of the somatic region steps: reads of quality 30 and
// mapping quality 60, aligned with one M operation at offsets from a
// haplotype start, with their clips.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "readdata/read.h"
#include "readdata/read_clip.h"

namespace hapcalltest {

struct ClipSet {
    explicit ClipSet(int32_t haplotypeStart = 1000, int32_t contig = 0) : start(haplotypeStart), tid(contig) {}

    int32_t start;
    int32_t tid;
    std::deque<std::string> bases, quals;
    std::deque<uint32_t> cigars;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;

    void add(const std::string& b, int32_t offset)
    {
        bases.push_back(b);
        quals.emplace_back(b.size(), (char)30);
        cigars.push_back((uint32_t)b.size() << 4);
        reads.emplace_back();
        Read& r = reads.back();
        r.name = "r";
        r.seq = bases.back().c_str();
        r.qual = quals.back().c_str();
        r.len = (int32_t)b.size();
        r.mapq = 60;
        r.tid = tid;
        r.pos = start + offset;
        r.end = (uint32_t)(r.pos + r.len);
        r.cigar = &cigars.back();
        r.n_cigar = 1;
        ReadClip c;
        c.read = &r;
        c.soff = 0;
        c.eoff = r.len;
        c.sloc = (uint32_t)r.pos;
        c.eloc = r.end;
        clips.push_back(c);
    }
};

} // namespace hapcalltest
