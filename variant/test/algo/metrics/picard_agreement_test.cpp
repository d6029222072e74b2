// The metrics against Picard on a simulated paired BAM at 30x (art_illumina +
// bwa, with unmapped, adapter, chimeric, QC-failed and duplicate reads): each
// table agrees column by column with the Picard program that makes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/sequence_artifact_metrics_algo.h"
#include "support/test_util.h"

namespace {

const std::string kHere = std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/metrics/";

// One simulation for every test of the suite (made once per build tree), with a stand-in Rscript: Picard
// draws its charts with R, and the programs finish without them.
class PicardAgreement : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"art_illumina", "bwa", "samtools", "PicardCommandLine", "python3"})
            if (!testutil::haveTool(tool)) {
                missing = tool;
                return;
            }
        tmp = new testutil::TempDir("rv_picard");
        const std::string d = tmp->path;
        ready = testutil::copySharedData(
                    "metrics_sim_30x_v1",
                    [](const std::string& dir) {
                        return testutil::run(kHere + "simulate_reads.sh " + dir + " 30 >/dev/null 2>&1") == 0;
                    },
                    d) &&
                testutil::run("mkdir -p " + d + "/bin && printf '#!/bin/sh\\nexit 0\\n' > " + d +
                              "/bin/Rscript && chmod +x " + d + "/bin/Rscript") == 0;
    }
    static void TearDownTestSuite()
    {
        delete tmp;
        tmp = nullptr;
    }
    void SetUp() override
    {
        if (!missing.empty()) GTEST_SKIP() << missing << " not installed";
        ASSERT_TRUE(ready) << "the simulation failed";
        d = tmp->path;
        picard = "PATH=" + d + "/bin:$PATH PicardCommandLine ";
    }

    static testutil::TempDir* tmp;
    static std::string missing;
    static bool ready;
    std::string d, picard;
    const std::string common = " VALIDATION_STRINGENCY=SILENT QUIET=true >/dev/null 2>&1";
};

testutil::TempDir* PicardAgreement::tmp = nullptr;
std::string PicardAgreement::missing;
bool PicardAgreement::ready = false;

TEST_F(PicardAgreement, ReadLevelMetricsOnSimulatedPairs)
{
    const char* const algos[][2] = {{"AlignmentStat", "alignment"},
                                    {"MeanQualityByCycle", "mean_quality"},
                                    {"QualDistribution", "qual_distribution"},
                                    {"BaseDistributionByCycle", "base_distribution"},
                                    {"QualityYield", "quality_yield"},
                                    {"InsertSizeMetricAlgo", "insert_size"}};
    for (const char* threads : {"1", "8"}) {
        std::string cmd = std::string(RAVELITH_DRIVER) + " -t " + threads + " --traverse_param 50000/1000 -r " + d +
                          "/ref.fa -i " + d + "/in.bam";
        for (const auto& a : algos)
            cmd += std::string(" --algo ") + a[0] + " " + d + "/" + a[1] + "_t" + threads + ".txt";
        ASSERT_EQ(testutil::run(cmd + " 2>" + d + "/driver.err"), 0) << testutil::slurp(d + "/driver.err");
    }
    for (const auto& a : algos) {
        const std::string one = testutil::slurp(d + "/" + a[1] + "_t1.txt");
        const std::string eight = testutil::slurp(d + "/" + a[1] + "_t8.txt");
        EXPECT_EQ(one.substr(one.find('\n')), eight.substr(eight.find('\n')))
            << a[0] << " differs between -t 1 and -t 8";
    }

    // Picard's six programs in one pass over the reads (one JVM), each with
    // the settings it would be given alone; every table goes to its own file.
    const std::string multi = d + "/picard_multi";
    ASSERT_EQ(testutil::run(picard + "CollectMultipleMetrics R=" + d + "/ref.fa I=" + d + "/in.bam O=" + multi +
                            " PROGRAM=null PROGRAM=CollectAlignmentSummaryMetrics PROGRAM=MeanQualityByCycle" +
                            " PROGRAM=QualityScoreDistribution PROGRAM=CollectBaseDistributionByCycle" +
                            " PROGRAM=CollectQualityYieldMetrics PROGRAM=CollectInsertSizeMetrics" +
                            " EXTRA_ARGUMENT=MeanQualityByCycle::PF_READS_ONLY=true" +
                            " EXTRA_ARGUMENT=QualityScoreDistribution::PF_READS_ONLY=true" + common),
              0);
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"alignment", ".alignment_summary_metrics"},
        {"mean_quality", ".quality_by_cycle_metrics"},
        {"qual_distribution", ".quality_distribution_metrics"},
        {"base_distribution", ".base_distribution_by_cycle_metrics"},
        {"quality_yield", ".quality_yield_metrics"},
        {"insert_size", ".insert_size_metrics"},
    };
    for (const auto& t : tables) {
        const std::string picardOut = multi + t.second;
        ASSERT_TRUE(testutil::fileExists(picardOut)) << picardOut;
        std::string diff;
        int status = testutil::run("python3 " + kHere + "picard_compare.py " + t.first + " " + d + "/" + t.first +
                                       "_t1.txt " + picardOut,
                                   &diff);
        EXPECT_EQ(status, 0) << t.first << ":\n" << diff;
    }
    // The data holds what the comparison is meant to cover.
    EXPECT_NE(testutil::slurp(d + "/alignment_t1.txt").find("FIRST_OF_PAIR"), std::string::npos);
}

TEST_F(PicardAgreement, WholeGenomeMetricsOnSimulatedPairs)
{
    // Whole-genome coverage.  Picard books the bases of QC-failed reads in its
    // mapping-quality and duplicate exclusions, where we leave those reads out
    // altogether; the comparison runs on a copy without QC-failed flags.
    ASSERT_EQ(testutil::run("samtools view -h " + d +
                            "/in.bam | awk 'BEGIN { OFS = \"\\t\" } /^@/ { print; next } "
                            "{ if (int($2 / 512) % 2 == 1) $2 -= 512; print }' | samtools view -b -o " +
                            d + "/pf.bam - && samtools index " + d + "/pf.bam"),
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
    EXPECT_NE(w1.find("\n30\t"), std::string::npos);
}

// The six artefact files at one and at eight threads are the same, and the
// detail, summary and error summary counts are Picard's.
TEST_F(PicardAgreement, SequenceArtifactMetrics)
{
    for (const char* threads : {"1", "8"})
        ASSERT_EQ(testutil::run(std::string(RAVELITH_DRIVER) + " -t " + threads + " --traverse_param 50000/1000 -r " +
                                d + "/ref.fa -i " + d + "/in.bam --algo SequenceArtifactMetricsAlgo " + d + "/art_t" +
                                threads + " 2>" + d + "/art.err"),
                  0)
            << testutil::slurp(d + "/art.err");
    for (const char* suffix : SequenceArtifactMetricsAlgo::kSuffixes) {
        const std::string one = testutil::slurp(d + "/art_t1" + suffix),
                          eight = testutil::slurp(d + "/art_t8" + suffix);
        ASSERT_FALSE(one.empty()) << suffix;
        EXPECT_EQ(one.substr(one.find('\n')), eight.substr(eight.find('\n'))) << suffix;
    }
    ASSERT_EQ(testutil::run(picard + "CollectSequencingArtifactMetrics R=" + d + "/ref.fa I=" + d + "/in.bam O=" + d +
                            "/picard_art" + common),
              0);
    std::string diff;
    EXPECT_EQ(
        testutil::run("python3 " + kHere + "picard_compare.py artifact " + d + "/art_t1 " + d + "/picard_art", &diff),
        0)
        << diff;
    // Real counts were compared.
    const std::string detail = testutil::slurp(d + "/art_t1.pre_adapter_detail_metrics");
    EXPECT_EQ(detail.find("\tA\tC\tACA\t0\t"), std::string::npos);
}

// G>T errors on first-of-pair forward reads (oxidation of G before adapter
// ligation) make G>T the worst pre-adapter substitution, named OxoG, here
// with two context bases on each side; Picard agrees on the counts.
TEST_F(PicardAgreement, InjectedOxidationIsTheWorstPreAdapterRow)
{
    ASSERT_EQ(testutil::run("samtools view -h " + d + "/in.bam | python3 " + kHere + "inject_oxog.py " + d +
                            "/ref.fa 0.02 | samtools view -b -o " + d + "/oxo.bam - && samtools index " + d +
                            "/oxo.bam"),
              0);
    ASSERT_EQ(testutil::run(std::string(RAVELITH_DRIVER) + " -t 4 -r " + d + "/ref.fa -i " + d +
                            "/oxo.bam --algo SequenceArtifactMetricsAlgo --context_size 2 " + d + "/oxo 2>" + d +
                            "/oxo.err"),
              0)
        << testutil::slurp(d + "/oxo.err");
    ASSERT_EQ(testutil::run(picard + "CollectSequencingArtifactMetrics CONTEXT_SIZE=2 R=" + d + "/ref.fa I=" + d +
                            "/oxo.bam O=" + d + "/picard_oxo" + common),
              0);
    std::string diff;
    EXPECT_EQ(
        testutil::run("python3 " + kHere + "picard_compare.py artifact " + d + "/oxo " + d + "/picard_oxo", &diff), 0)
        << diff;

    const auto lines = testutil::lines(testutil::slurp(d + "/oxo.pre_adapter_summary_metrics"));
    ASSERT_EQ(lines.size(), 14u);
    std::string worst, name;
    double lowest = 1000, second = 1000;
    for (size_t i = 2; i < lines.size(); ++i) {
        std::vector<std::string> f;
        for (size_t from = 0;;) {
            const size_t tab = lines[i].find('\t', from);
            f.push_back(lines[i].substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        ASSERT_EQ(f.size(), 12u);
        const double q = std::stod(f[4]);
        if (q < lowest) {
            second = lowest;
            lowest = q;
            worst = f[2] + ">" + f[3];
            name = f[11];
        } else if (q < second) {
            second = q;
        }
    }
    EXPECT_EQ(worst, "G>T");
    EXPECT_EQ(name, "OxoG");
    EXPECT_LT(lowest + 10, second) << "the artefact stands out";
}

} // namespace
