// GCBias and HsMetricAlgo against Picard's CollectGcBiasMetrics and
// CollectHsMetrics on a simulated paired BAM (art_illumina + bwa, with
// unmapped, chimeric, QC-failed and duplicate reads), with targets and baits
// spread over every contig (converted for Picard with BedToIntervalList).
#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace {

const std::string kHere = std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/metrics/";

TEST(GcHsPicardAgreement, SimulatedPairs)
{
    for (const char* tool : {"art_illumina", "bwa", "samtools", "PicardCommandLine", "python3"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " not installed";
    testutil::TempDir tmp("rv_gc_hs");
    const std::string d = tmp.path;
    ASSERT_TRUE(testutil::copySharedData(
        "metrics_sim_20x_v1",
        [](const std::string& dir) {
            return testutil::run(kHere + "simulate_reads.sh " + dir + " 20 >/dev/null 2>&1") == 0;
        },
        d))
        << "the simulation failed";
    // A platform unit, so that the read-group level is named alike on both sides.
    ASSERT_EQ(testutil::run("samtools reheader -c 'sed \"s/^@RG.*/&\\tPU:unit1/\"' " + d + "/in.bam > " + d +
                            "/pu.bam && samtools index " + d + "/pu.bam"),
              0);
    // Targets of 100 to 400 bases every 0.5 to 5 kb; baits 60 bases wider on
    // both sides.
    ASSERT_EQ(testutil::run(
                  "python3 -c \"\nimport random\nr = random.Random(5)\n"
                  "t = open('" +
                  d + "/targets.bed', 'w'); b = open('" + d +
                  "/baits.bed', 'w')\n"
                  "for c, l in (('chr1', 400000), ('chr2', 250000), ('chr3', 150000)):\n"
                  "    pos = 1000\n"
                  "    while pos < l - 2000:\n"
                  "        s = pos; e = s + r.randint(100, 400)\n"
                  "        t.write('%s\\t%d\\t%d\\n' % (c, s, e)); b.write('%s\\t%d\\t%d\\n' % (c, s - 60, e + 60))\n"
                  "        pos = e + r.randint(500, 5000)\n\""),
              0);

    for (const char* threads : {"1", "6"}) {
        const std::string t = threads;
        ASSERT_EQ(testutil::run(std::string(RAVELITH_DRIVER) + " -t " + t + " --traverse_param 40000/700 -r " + d +
                                "/ref.fa -i " + d + "/pu.bam --algo GCBias --summary " + d + "/gcs_t" + t +
                                ".txt --also_ignore_duplicates --accum_level ALL_READS,SAMPLE,LIBRARY,READ_GROUP " + d +
                                "/gc_t" + t + ".txt --algo HsMetricAlgo --targets_list " + d +
                                "/targets.bed --baits_list " + d + "/baits.bed " + d + "/hs_t" + t + ".txt 2>" + d +
                                "/driver.err"),
                  0)
            << testutil::slurp(d + "/driver.err");
    }
    for (const char* f : {"gc", "gcs", "hs"}) {
        const std::string one = testutil::slurp(d + "/" + f + "_t1.txt");
        const std::string six = testutil::slurp(d + "/" + f + "_t6.txt");
        EXPECT_EQ(one.substr(one.find('\n')), six.substr(six.find('\n'))) << f << " differs between -t 1 and -t 6";
    }

    ASSERT_EQ(testutil::run("mkdir -p " + d + "/bin && printf '#!/bin/sh\\nexit 0\\n' > " + d +
                            "/bin/Rscript && chmod +x " + d + "/bin/Rscript"),
              0);
    const std::string picard = "PATH=" + d + "/bin:$PATH PicardCommandLine ";
    const std::string quiet = " QUIET=true >/dev/null 2>&1";
    const std::string common = " VALIDATION_STRINGENCY=SILENT" + quiet;
    ASSERT_EQ(testutil::run(picard + "CreateSequenceDictionary R=" + d + "/ref.fa O=" + d + "/ref.dict" + quiet), 0);
    for (const char* list : {"targets", "baits"})
        ASSERT_EQ(testutil::run(picard + "BedToIntervalList I=" + d + "/" + list + ".bed O=" + d + "/" + list +
                                ".interval_list SD=" + d + "/ref.dict" + quiet),
                  0);
    ASSERT_EQ(testutil::run(picard + "CollectGcBiasMetrics I=" + d + "/pu.bam R=" + d + "/ref.fa O=" + d +
                            "/p_gc.txt S=" + d + "/p_gcs.txt CHART=" + d + "/gc.pdf ALSO_IGNORE_DUPLICATES=true " +
                            "LEVEL=ALL_READS LEVEL=SAMPLE LEVEL=LIBRARY LEVEL=READ_GROUP" + common),
              0);
    ASSERT_EQ(testutil::run(picard + "CollectHsMetrics I=" + d + "/pu.bam R=" + d + "/ref.fa O=" + d +
                            "/p_hs.txt TARGET_INTERVALS=" + d + "/targets.interval_list BAIT_INTERVALS=" + d +
                            "/baits.interval_list" + common),
              0);

    const std::string cmp = "python3 " + kHere + "gc_hs_compare.py ";
    std::string diff;
    // WINDOWS, READ_STARTS, MEAN_BASE_QUALITY, NORMALIZED_COVERAGE and
    // ERROR_BAR_WIDTH of every category and GC bin.
    EXPECT_EQ(testutil::run(cmp + "gc_detail " + d + "/gc_t1.txt " + d + "/p_gc.txt", &diff), 0) << diff;
    // Picard adds the GC 50 bin to AT_DROPOUT only; we add it to both.
    EXPECT_EQ(testutil::run(cmp + "gc_summary " + d + "/gcs_t1.txt " + d + "/p_gcs.txt --skip GC_DROPOUT", &diff), 0)
        << diff;
    // The penalties come from a search that stops within 0.1% of its goal.
    // Picard's newer columns, which our table does not have, are named one
    // by one: any other column of Picard's must be in ours.
    std::string absent;
    for (const char* c :
         {"PF_BASES", "MEDIAN_TARGET_COVERAGE", "MAX_TARGET_COVERAGE", "MIN_TARGET_COVERAGE", "PCT_EXC_ADAPTER",
          "PCT_TARGET_BASES_250X", "PCT_TARGET_BASES_500X", "PCT_TARGET_BASES_1000X", "PCT_TARGET_BASES_2500X",
          "PCT_TARGET_BASES_5000X", "PCT_TARGET_BASES_10000X", "PCT_TARGET_BASES_25000X", "PCT_TARGET_BASES_50000X",
          "PCT_TARGET_BASES_100000X", "HET_SNP_SENSITIVITY", "HET_SNP_Q", "SAMPLE", "LIBRARY", "READ_GROUP"})
        absent += std::string(" --absent ") + c;
    EXPECT_EQ(testutil::run(cmp + "hs " + d + "/hs_t1.txt " + d + "/p_hs.txt --loose HS_PENALTY_10X --loose " +
                                "HS_PENALTY_20X --loose HS_PENALTY_30X --loose HS_PENALTY_40X --loose " +
                                "HS_PENALTY_50X --loose HS_PENALTY_100X" + absent,
                            &diff),
              0)
        << diff;
    // The comparison covered the columns that matter.
    std::string compared = diff.substr(0, diff.find('\n')) + " ";
    for (const char* c : {"ON_BAIT_BASES", "ON_TARGET_BASES", "MEAN_TARGET_COVERAGE", "FOLD_80_BASE_PENALTY",
                          "PCT_EXC_OVERLAP", "HS_LIBRARY_SIZE", "AT_DROPOUT", "GC_DROPOUT"})
        EXPECT_NE(compared.find(std::string(" ") + c + " "), std::string::npos) << c << " not compared";
    const std::string detail = testutil::slurp(d + "/gc_t1.txt");
    EXPECT_NE(detail.find("Read Group\tUNIQUE\t50\t"), std::string::npos);
}

} // namespace
