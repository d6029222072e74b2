// The graph assembly of the somatic callers: the settings of one caller
// reach the single-k-mer assembler, here the shortest dangling branch that
// is joined back to the reference.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/hapcall/somatic_assembly.h"
#include "base/logger.h"
#include "clip_set_test_util.h"
#include "readdata/read.h"

namespace {

const int32_t kStart = 1000;

// A SNV at offset 100 that the alternate reads show two bases before their
// end: the k-mers after it form a dangling branch of three vertices that
// never meets the reference again.  It becomes a haplotype only when
// branches that short are joined back.
TEST(SomaticAssembly, ShortDanglingBranchJoinedBackOnlyWhenTheSettingAllowsIt)
{
    std::mt19937 rng(11);
    std::string ref;
    for (int i = 0; i < 200; ++i) ref += "ACGT"[rng() % 4];
    std::string alt = ref;
    alt[100] = ref[100] == 'A' ? 'C' : 'A';
    hapcalltest::ClipSet reads(kStart, -1);
    for (int s = 0; s + 60 <= 200; s += 10)
        for (int copy = 0; copy < 2; ++copy) reads.add(ref.substr((size_t)s, 60), s);
    for (int copy = 0; copy < 4; ++copy) reads.add(alt.substr(40, 63), 40);

    GenomeLoc loc;
    loc.start = kStart;
    loc.stop = kStart + 200;
    loc.contigName = "chr1";
    Cigar cigar;
    cigar.appendCigarOp(200, CigarOperator::M);
    const Haplotype refHap(ref.c_str(), ref.size(), loc, true, 0, cigar);
    const Interval X{"chr1", (Locus)kStart, (Locus)kStart + 200};
    const std::vector<int32_t> kmers{10, 25};
    Logger log("SomaticAssemblyTest");

    struct Case {
        int32_t danglingMinLength;
        bool cycleCheckAfterPruning;
        bool snvAssembled;
    };
    for (const Case& c : std::vector<Case>{{0, false, true}, {0, true, true}, {4, false, false}, {4, true, false}}) {
        SCOPED_TRACE("dangling minimum " + std::to_string(c.danglingMinLength));
        SomaticAssemblySettings s;
        s.assembleMode = 0; // the graph alone
        s.kmerSizes = &kmers;
        s.danglingMinLength = c.danglingMinLength;
        s.cycleCheckAfterPruning = c.cycleCheckAfterPruning;
        s.log = &log;
        AssemblyResultSet result;
        assembleSomaticRegion(s, X, refHap, reads.clips, result, 20, 0, nullptr);
        bool snv = false;
        for (const Haplotype* h : result.haplotypes)
            if (h->length() == ref.size() && std::string(h->bases, h->length()) == alt) snv = true;
        EXPECT_EQ(snv, c.snvAssembled);
    }
}

} // namespace
