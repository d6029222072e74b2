// Hand-made reads for the recalibration model tests: one read group
// ("rg1", index 0) of a header with one contig.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace qcaltest {

struct TestHeader {
    TestHeader(uint32_t contigLength = 1000);
    std::unique_ptr<ReadHeader> header;
    ReadGroup rg;
};

// A read of `bases` at pos with the given cigar; quals default to 30 each.
// aux: raw aux bytes (BI/BD tags, see zTag).
std::unique_ptr<BAMRead> makeRead(const TestHeader& h, int pos, const char* cigar, const std::string& bases,
                                  const std::vector<uint8_t>& quals = {}, uint16_t flag = 0, int32_t mpos = -1,
                                  int32_t isize = 0, const std::string& aux = std::string());

// A Z-type aux field.
std::string zTag(const char* tag, const std::string& text);

// A random sequence of n bases.
std::string randomBases(size_t n, unsigned seed);

} // namespace qcaltest
