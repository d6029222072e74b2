// The metrics against Picard on a simulated paired BAM at 30x (art_illumina +
// bwa, with unmapped, adapter, chimeric, QC-failed and duplicate reads): each
// table agrees column by column with the Picard program that makes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

const std::string kHere = std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/metrics/";

TEST(PicardAgreement, ReadLevelMetricsOnSimulatedPairs)
{
    for (const char* tool : {"art_illumina", "bwa", "samtools", "PicardCommandLine", "python3"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " not installed";
    testutil::TempDir tmp("rv_picard");
    const std::string d = tmp.path;
    ASSERT_EQ(testutil::run(kHere + "simulate_reads.sh " + d + " 30 >/dev/null 2>&1"), 0);

    const char* const algos[][2] = {{"AlignmentStat", "alignment"},        {"MeanQualityByCycle", "mean_quality"},
                                    {"QualDistribution", "qual_distribution"}, {"BaseDistributionByCycle", "base_distribution"},
                                    {"QualityYield", "quality_yield"},     {"InsertSizeMetricAlgo", "insert_size"}};
    for (const char* threads : {"1", "8"}) {
        std::string cmd = std::string(RAVELITH_DRIVER) + " -t " + threads + " --traverse_param 50000/1000 -r " + d +
                          "/ref.fa -i " + d + "/in.bam";
        for (const auto& a : algos) cmd += std::string(" --algo ") + a[0] + " " + d + "/" + a[1] + "_t" + threads + ".txt";
        ASSERT_EQ(testutil::run(cmd + " 2>" + d + "/driver.err"), 0) << testutil::slurp(d + "/driver.err");
    }
    for (const auto& a : algos) {
        const std::string one = testutil::slurp(d + "/" + a[1] + "_t1.txt");
        const std::string eight = testutil::slurp(d + "/" + a[1] + "_t8.txt");
        EXPECT_EQ(one.substr(one.find('\n')), eight.substr(eight.find('\n'))) << a[0] << " differs between -t 1 and -t 8";
    }

    // Picard draws its charts with R; a stand-in Rscript lets the programs
    // finish without them.
    ASSERT_EQ(testutil::run("mkdir -p " + d + "/bin && printf '#!/bin/sh\\nexit 0\\n' > " + d +
                            "/bin/Rscript && chmod +x " + d + "/bin/Rscript"),
              0);
    const std::string picard = "PATH=" + d + "/bin:$PATH PicardCommandLine ";
    const std::string common = " VALIDATION_STRINGENCY=SILENT QUIET=true >/dev/null 2>&1";
    const std::string in = " I=" + d + "/in.bam";
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"alignment", "CollectAlignmentSummaryMetrics R=" + d + "/ref.fa" + in},
        {"mean_quality", "MeanQualityByCycle PF_READS_ONLY=true CHART=" + d + "/mq.pdf" + in},
        {"qual_distribution", "QualityScoreDistribution PF_READS_ONLY=true CHART=" + d + "/qd.pdf" + in},
        {"base_distribution", "CollectBaseDistributionByCycle CHART=" + d + "/bd.pdf" + in},
        {"quality_yield", "CollectQualityYieldMetrics" + in},
        {"insert_size", "CollectInsertSizeMetrics H=" + d + "/is.pdf" + in},
    };
    for (const auto& r : runs) {
        const std::string picardOut = d + "/picard_" + r.first + ".txt";
        ASSERT_EQ(testutil::run(picard + r.second + " O=" + picardOut + common), 0) << r.second;
        std::string diff;
        int status = testutil::run("python3 " + kHere + "picard_compare.py " + r.first + " " + d + "/" + r.first +
                                       "_t1.txt " + picardOut,
                                   &diff);
        EXPECT_EQ(status, 0) << r.first << ":\n" << diff;
    }
    // Whole-genome coverage.  Picard books the bases of QC-failed reads in its
    // mapping-quality and duplicate exclusions, where we leave those reads out
    // altogether; the comparison runs on a copy without QC-failed flags.
    ASSERT_EQ(testutil::run("samtools view -h " + d + "/in.bam | awk 'BEGIN { OFS = \"\\t\" } /^@/ { print; next } "
                            "{ if (int($2 / 512) % 2 == 1) $2 -= 512; print }' | samtools view -b -o " + d +
                            "/pf.bam - && samtools index " + d + "/pf.bam"),
              0);
    for (const char* threads : {"1", "8"})
        ASSERT_EQ(testutil::run(std::string(RAVELITH_DRIVER) + " -t " + threads + " --traverse_param 50000/1000 -r " +
                                d + "/ref.fa -i " + d + "/pf.bam --algo WgsMetricsAlgo " + d + "/wgs_t" + threads +
                                ".txt 2>/dev/null"),
                  0);
    const std::string w1 = testutil::slurp(d + "/wgs_t1.txt"), w8 = testutil::slurp(d + "/wgs_t8.txt");
    EXPECT_EQ(w1.substr(w1.find('\n')), w8.substr(w8.find('\n')));
    ASSERT_EQ(testutil::run(picard + "CollectWgsMetrics R=" + d + "/ref.fa I=" + d + "/pf.bam O=" + d +
                            "/picard_wgs.txt" + common),
              0);
    std::string diff;
    EXPECT_EQ(testutil::run("python3 " + kHere + "picard_compare.py wgs " + d + "/wgs_t1.txt " + d + "/picard_wgs.txt",
                            &diff),
              0)
        << diff;

    // The data holds what the comparison is meant to cover.
    const std::string aln = testutil::slurp(d + "/alignment_t1.txt");
    EXPECT_NE(aln.find("FIRST_OF_PAIR"), std::string::npos);
    EXPECT_NE(w1.find("\n30\t"), std::string::npos);
}

} // namespace
