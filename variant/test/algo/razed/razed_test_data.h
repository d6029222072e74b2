// Simulated data shared by the duplicate-marking tests: a reference and a
// sorted, indexed BAM of read pairs written by make_pairs.py, and a driver
// runner.  Header-only: the paths come from the test executables' own
// definitions.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace razedtest {

// The folder of the helper scripts.
inline std::string scriptDir() { return std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/razed"; }

// Writes dir/<stem>.fa (+ .fai) and dir/<stem>.bam (+ .bai) from
// make_pairs.py with the seed and pair count; false (with a test failure)
// when a tool fails.
inline bool makePairsBam(const testutil::TempDir& dir, const std::string& stem, int seed, int pairs)
{
    const std::string prefix = dir.file(stem);
    const std::string cmd = "python3 " + scriptDir() + "/make_pairs.py " + prefix + " " + std::to_string(seed) + " " +
                            std::to_string(pairs) + " && samtools faidx " + prefix + ".fa && samtools sort -o " +
                            prefix + ".bam " + prefix + ".sam 2>/dev/null && samtools index " + prefix + ".bam";
    const int status = testutil::run(cmd);
    EXPECT_EQ(status, 0) << cmd;
    return status == 0;
}

// Runs the driver with args (argv[0] "driver").
// The data lines of a VCF-like file (plain or bgzip), decompressed.
inline std::vector<std::string> dataLines(const std::string& path)
{
    std::vector<std::string> out;
    for (const std::string& l : testutil::lines(testutil::output("gzip -dcf " + path)))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

} // namespace razedtest
