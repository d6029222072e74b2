// Hand-made reads for the realignment unit tests: one read group of a
// header with one contig, reads built from cigar text.  Header-only.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cigar_test_util.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace realigntest {

// Cigar text ("10S90M") to BAM cigar words.
inline std::string cigarText(const std::vector<uint32_t>& v)
{
    std::string s;
    for (uint32_t w : v) s += std::to_string(w >> 4) + kCigarOps[w & 0xf];
    return s;
}

struct TestHeader {
    explicit TestHeader(uint32_t contigLength = 100000)
    {
        std::vector<BAMHandle*> none;
        header.reset(new ReadHeader(none, nullptr, 0));
        header->contigIndex["chr1"] = 0;
        header->contigs.push_back({header->contigIndex.find("chr1")->first.c_str(), 0, contigLength});
        rg.header = header.get();
        rg.index = 0;
    }
    std::unique_ptr<ReadHeader> header;
    ReadGroup rg;
};

struct ReadSpec {
    const char* name = "r";
    int pos = 0;
    const char* cigar = "";
    std::string bases;
    uint16_t flag = 0;
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
    uint8_t mapq = 60;
    std::string aux;            // raw aux bytes
    std::vector<uint8_t> quals; // 30 each when empty
    int32_t tid = 0;
};

// A raw record (owned by the caller, bam1_destroy).
inline bam1_t* makeRecord(const ReadSpec& s)
{
    bam1_t* b = bam1_init();
    auto c = parseCigar(s.cigar);
    std::vector<uint8_t> q = s.quals;
    if (q.empty()) q.assign(s.bases.size(), 30);
    int32_t end = s.pos + 1;
    if (!c.empty()) {
        int32_t r = 0;
        for (uint32_t w : c)
            if (bam_cigar_ref(int(w & 0xf))) r += int32_t(w >> 4);
        if (r > 0) end = s.pos + r;
    }
    if (bam1_build(b, s.name, int(std::strlen(s.name)), s.flag, s.tid, s.pos, end, s.mapq, int(c.size()), c.data(),
                   s.mtid, s.mpos, s.isize, int(s.bases.size()), s.bases.c_str(), q.data(), int(s.aux.size()),
                   reinterpret_cast<const uint8_t*>(s.aux.data())) != 0)
        std::abort();
    return b;
}

inline std::unique_ptr<BAMRead> makeRead(const TestHeader& h, const ReadSpec& s)
{
    bam1_t* b = makeRecord(s);
    auto r = std::make_unique<BAMRead>(b, &h.rg, false);
    bam1_destroy(b);
    return r;
}

// An aux field of a type with a fixed-size value, or Z text.
inline std::string auxInt(const char* tag, char type, int32_t v)
{
    std::string s(tag, 2);
    s += type;
    const int n = bam1_aux_type_size(type);
    s.append(reinterpret_cast<const char*>(&v), size_t(n));
    return s;
}
inline std::string auxText(const char* tag, const std::string& text) { return std::string(tag, 2) + "Z" + text + '\0'; }

} // namespace realigntest
