// The simulated tumor/normal pair of the somatic callers' run tests
// (bench/simulate_somatic.sh: 0.6 Mb, tumor 60x, normal 30x, purity 1), made
// once for all tests and copied into each test's own directory.
#pragma once

#include <string>

#include "support/test_util.h"

namespace testutil {

inline bool haveSomaticPairTools()
{
    for (const char* t : {"bcftools", "tabix", "bgzip", "samtools", "bwa", "art_illumina", "python3"})
        if (!haveTool(t)) return false;
    return true;
}

struct SomaticPair {
    TempDir dir;
    std::string log; // why the pair could not be made
    bool ok = false;

    // name: the test directory's name; keep: leave it behind.
    explicit SomaticPair(const char* name, bool keep = false) : dir(name)
    {
        dir.keep = keep;
        if (!haveSomaticPairTools()) return;
        ok = copySharedData(
            "somatic_pair_0.6mb_v1",
            [&](const std::string& d) {
                int status = -1;
                log = capture(std::string(RAVELITH_SOURCE_DIR) + "/bench/simulate_somatic.sh " + d +
                                  " 0.6 60 30 1.0 2 2>&1",
                              &status);
                return status == 0;
            },
            dir.path);
        if (!ok && log.empty()) log = "the simulated pair could not be made";
    }
    std::string file(const std::string& n) const { return dir.file(n); }
};

} // namespace testutil

// Skips without the tools the pair needs; fails when it could not be made.
#define NEED_SOMATIC_PAIR(pair)                                                                                        \
    do {                                                                                                               \
        if (!testutil::haveSomaticPairTools()) GTEST_SKIP() << "bcftools, samtools, bwa or art_illumina missing";      \
        ASSERT_TRUE((pair).ok) << (pair).log;                                                                          \
    } while (0)
