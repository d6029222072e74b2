// The simulated tumor/normal pair of the somatic callers' run tests
// (bench/simulate_somatic.sh: 0.6 Mb, tumor 60x, normal 30x, purity 1), made
// once for all tests and copied into each test's own directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A reference cut short of what its index promises: the pair's reference
// in cut/ of its directory, its last contig without its last 2000 bases
// (34 lines of 60), beside the whole index.  A run of algo over that contig
// ends with an input error naming it and leaves no output; args: the run's
// arguments (the interval at [10]).
inline void expectCutReferenceEndsTheRun(const SomaticPair& pair, const char* algo,
                                         std::vector<std::string>* args = nullptr)
{
    const std::string d = pair.dir.path + "/";
    const std::string cut = d + "cut/";
    ASSERT_EQ(
        run("mkdir -p " + cut + " && head -n -34 " + d + "ref.fa > " + cut + "ref.fa && cp " + d + "ref.fa.fai " + cut),
        0);
    const std::string last = split(lines(slurp(d + "ref.fa.fai")).back(), '\t')[0];
    const std::vector<std::string> a = {
        "driver",     "-t", "2",      "-r", cut + "ref.fa",   "-i",    d + "tumor.bam",   "-i",     d + "normal.bam",
        "--interval", last, "--algo", algo, "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", cut + "out.vcf.gz"};
    const SpawnResult r = spawnProgram(RAVELITH_DRIVER, a);
    EXPECT_EQ(r.status, 1) << r.err;
    // The reference's fault is told once, naming the file and the contig.
    EXPECT_NE(r.err.find("Error: Truncated contig " + last + " in FASTA file " + cut + "ref.fa"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Error: "), r.err.rfind("Error: ")) << r.err;
    EXPECT_FALSE(fileExists(cut + "out.vcf.gz"));
    if (args != nullptr) *args = a;
}

} // namespace testutil

// Skips without the tools the pair needs; fails when it could not be made.
#define NEED_SOMATIC_PAIR(pair)                                                                                        \
    do {                                                                                                               \
        if (!testutil::haveSomaticPairTools()) GTEST_SKIP() << "bcftools, samtools, bwa or art_illumina missing";      \
        ASSERT_TRUE((pair).ok) << (pair).log;                                                                          \
    } while (0)
