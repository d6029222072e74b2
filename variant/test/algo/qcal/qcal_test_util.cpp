/*
 * Builds hand-made test inputs: a one-contig header whose read group points back at it, reads
 * built from cigar text, bases and qualities, Z-type aux bytes, and seeded random sequences.
 */
#include "readdata/cigar_test_util.h"
#include "algo/qcal/qcal_test_util.h"

#include <cstdlib>
#include <random>

namespace qcaltest {

TestHeader::TestHeader(uint32_t contigLength)
{
    std::vector<BAMHandle*> none;
    header.reset(new ReadHeader(none, nullptr, 0));
    header->contigIndex["chr1"] = 0;
    // The contig name points at the key stored in contigIndex rather than at a temporary, so it
    // stays valid as long as that entry does.
    header->contigs.push_back({header->contigIndex.find("chr1")->first.c_str(), 0, contigLength});
    rg.header = header.get();
    rg.index = 0;
}

std::unique_ptr<BAMRead> makeRead(const TestHeader& h, int pos, const char* cigar, const std::string& bases,
                                  const std::vector<uint8_t>& quals, uint16_t flag, int32_t mpos, int32_t isize,
                                  const std::string& aux)
{
    bam1_t* b = bam1_init();
    auto c = parseCigar(cigar);
    std::vector<uint8_t> q = quals;
    if (q.empty()) q.assign(bases.size(), 30);
    // The mate is put on contig 0 only when mpos is non-negative, else on -1, and a failed build
    // aborts the test.
    if (bam1_build(b, "r", 1, flag, 0, pos, pos + 1, 60, int(c.size()), c.data(), mpos >= 0 ? 0 : -1, mpos, isize,
                   int(bases.size()), bases.c_str(), q.data(), int(aux.size()),
                   reinterpret_cast<const uint8_t*>(aux.data())) != 0)
        std::abort();
    auto r = std::make_unique<BAMRead>(b, &h.rg, false);
    bam1_destroy(b);
    return r;
}

std::string zTag(const char* tag, const std::string& text)
{
    // For example, zTag("BI", "NN") gives the six bytes B I Z N N and a NUL, which is added
    // explicitly to end the value.
    return std::string(tag, 2) + "Z" + text + std::string(1, '\0');
}

std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    // The same seed always gives the same sequence.
    for (auto& c : s) c = "ACGT"[rng() % 4];
    return s;
}

} // namespace qcaltest
