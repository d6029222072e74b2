// CoverageMetrics against the independent tools on a simulated BAM of two
// samples and three read groups, limited to a BED file: the per-locus total
// equals `samtools depth -a -b`, each read-group column equals samtools depth
// on that read group's reads, and the percentages above thresholds of the
// interval summary equal `mosdepth --thresholds` per sample.
#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace {

const std::string kHere = std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/metrics/";

TEST(CoverageAgreement, SamtoolsDepthAndMosdepth)
{
    for (const char* tool : {"art_illumina", "bwa", "samtools", "mosdepth", "python3"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " not installed";
    testutil::TempDir tmp("rv_coverage");
    const std::string d = tmp.path;
    ASSERT_TRUE(testutil::copySharedData(
        "coverage_sim_v1",
        [](const std::string& dir) {
            return testutil::run(kHere + "simulate_read_groups.sh " + dir + " >/dev/null 2>&1") == 0;
        },
        d))
        << "the simulation failed";
    const std::string bed = d + "/targets.bed";

    // Counted as both tools count: mates both (samtools) or once (mosdepth).
    for (const char* threads : {"1", "6"})
        ASSERT_EQ(testutil::run(std::string(RAVELITH_DRIVER) + " -t " + threads + " --traverse_param 20000/700 -r " +
                                d + "/ref.fa -i " + d + "/in.bam --interval " + bed +
                                " --algo CoverageMetrics --partition sample --partition readgroup " + d + "/cov_t" +
                                threads +
                                " --algo CoverageMetrics --count_type 1 --omit_base_output --cov_thresh 1 "
                                "--cov_thresh 10 --cov_thresh 20 " +
                                d + "/once 2>" + d + "/driver.err"),
                  0)
            << testutil::slurp(d + "/driver.err");
    EXPECT_EQ(testutil::slurp(d + "/cov_t1"), testutil::slurp(d + "/cov_t6"));
    EXPECT_EQ(testutil::slurp(d + "/cov_t1.readgroup_interval_summary"),
              testutil::slurp(d + "/cov_t6.readgroup_interval_summary"));

    const std::string compare = "python3 " + kHere + "coverage_compare.py ";
    std::string out;
    ASSERT_EQ(testutil::run("samtools depth -a -b " + bed + " " + d + "/in.bam > " + d + "/all.depth"), 0);
    EXPECT_EQ(testutil::run(compare + "depth " + d + "/cov_t1 " + d + "/all.depth Total_Depth", &out), 0) << out;
    for (const char* group : {"SA_rg_rg1", "SA_rg_rg2", "SB_rg_rg3"}) {
        const std::string rg = group;
        const std::string id = rg.substr(rg.rfind('_') + 1);
        ASSERT_EQ(testutil::run("samtools view -b -r " + id + " -o " + d + "/" + id + ".bam " + d +
                                "/in.bam && samtools depth -a -b " + bed + " " + d + "/" + id + ".bam > " + d + "/" +
                                id + ".depth"),
                  0);
        EXPECT_EQ(testutil::run(compare + "depth " + d + "/cov_t1 " + d + "/" + id + ".depth " + rg + "_Depth", &out),
                  0)
            << rg << ": " << out;
    }

    // mosdepth needs libhts.so, which Debian ships in libhts-dev only: a link
    // to the run-time library stands in for it.
    ASSERT_EQ(testutil::run("mkdir -p " + d + "/lib && ln -sf $(ls /usr/lib/*/libhts.so.3 | head -1) " + d +
                            "/lib/libhts.so"),
              0);
    for (const auto& sample : {std::pair<std::string, std::string>{"SA", "rg1,rg2"}, {"SB", "rg3"}}) {
        ASSERT_EQ(testutil::run("cd " + d + " && LD_LIBRARY_PATH=" + d + "/lib mosdepth -n --by " + bed +
                                " --thresholds 1,10,20 -R " + sample.second + " " + sample.first + " in.bam"),
                  0);
        EXPECT_EQ(testutil::run(compare + "thresholds " + d + "/once.sample_interval_summary " + sample.first + " " +
                                    d + "/" + sample.first + ".thresholds.bed.gz",
                                &out),
                  0)
            << sample.first << ": " << out;
    }
}

} // namespace
