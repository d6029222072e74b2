// The simulated structural-variant pair of the SV run tests
// (bench/simulate_sv_pair.sh: known somatic deletions, duplications,
// inversions, insertions and a translocation, tumor 40x, normal 30x), made
// once per build tree and copied into each test's own directory.
#pragma once

#include <string>

#include "support/test_util.h"

namespace testutil {

// The tools the pair needs that are not installed ("" when all are).
inline std::string missingSVPairTools()
{
    return missingTools({"samtools", "bcftools", "tabix", "bgzip", "bwa", "art_illumina", "python3"});
}

struct SVPair {
    TempDir dir;
    std::string failure; // why the pair could not be made, or a later set-up step failed

    // name: the test directory's name; keep: leave it behind.
    explicit SVPair(const char* name, bool keep = false) : dir(name)
    {
        dir.keep = keep;
        if (!missingSVPairTools().empty()) return;
        std::string log;
        const bool ok = copySharedData(
            "sv_pair_v1",
            [&](const std::string& d) {
                int status = -1;
                log = capture(std::string(RAVELITH_SOURCE_DIR) + "/bench/simulate_sv_pair.sh " + d + " 40 30 2 2>&1",
                              &status);
                return status == 0;
            },
            dir.path);
        if (!ok) failure = "the simulated pair could not be made: " + log;
    }
    // The pair is in place: the tools are there and it was made.
    bool ready() const { return failure.empty() && missingSVPairTools().empty(); }
    std::string file(const std::string& n) const { return dir.file(n); }
};

} // namespace testutil

// Skips without the tools the pair needs; fails when it, or a set-up step
// after it, failed.
#define NEED_SV_PAIR(pair)                                                                                             \
    do {                                                                                                               \
        testutil::requireSetup(testutil::missingSVPairTools(), (pair).failure);                                        \
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;                                \
    } while (0)
