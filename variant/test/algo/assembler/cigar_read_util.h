// Reads made from a position, CIGAR text and bases, and their read clips,
// for the tests of the per-locus assembly code.
#pragma once

#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"

struct CigarRead : Read {
    // bases: the whole query, soft clips included; every quality q.
    CigarRead(int32_t start, const std::string& cigarText, const std::string& b, int q = 30,
              const std::string& readName = "r")
        : text(b), qs(b.size(), char(q)), nameText(readName)
    {
        const Cigar c = Cigar::fromString(cigarText);
        ops.assign(c.begin(), c.end());
        cigar = ops.data();
        n_cigar = int32_t(ops.size());
        name = nameText.c_str();
        seq = text.c_str();
        qual = qs.data();
        len = int32_t(text.size());
        mapq = 60;
        tid = 0;
        pos = start;
        end = uint32_t(start + c.getReferenceLength());
        EXPECT_EQ(c.getReadLength(), len) << cigarText;
    }
    CigarRead(const CigarRead&) = delete;

    std::string text, qs, nameText;
    std::vector<uint32_t> ops;
};

// The clip of the whole read, its reference span widened by its soft clips.
inline ReadClip wholeClip(const CigarRead& r)
{
    int front = 0, back = 0;
    r.getSoftClips(front, back);
    ReadClip c;
    c.read = &r;
    c.soff = 0;
    c.eoff = r.len;
    c.sloc = uint32_t(r.pos - front);
    c.eloc = r.end + uint32_t(back);
    return c;
}
