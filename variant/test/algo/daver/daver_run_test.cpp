// DAver on a tumor/normal pair simulated at test time
// (bench/simulate_somatic.sh: 60x tumor with somatic SNVs and indels at
// allele fractions 0.05 to 0.5, 30x normal, art_illumina + bwa mem): recall
// and precision of the PASS calls against the truth, no germline variant
// called somatic, the same outputs at -t 1 and -t 8 with pieces of another
// size, and from two shards merged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/somatic_pair.h"
#include "support/test_util.h"

namespace {

const std::string kDriver = RAVELITH_DRIVER;
const std::string kSource = RAVELITH_SOURCE_DIR;

struct Data : testutil::SomaticPair {
    Data() : SomaticPair("daver_run", getenv("DAVER_RUN_KEEP") != nullptr) {}
    // Runs DAver on the pair; the outputs get the given prefix.
    int run(const std::string& prefix, const std::string& driverArgs, std::string* err = nullptr)
    {
        const std::string p = file(prefix);
        const std::string cmd = "cd " + dir.path + " && " + kDriver + " -r ref.fa -i tumor.bam -i normal.bam " +
                                driverArgs + " --algo DAver --tumor_sample TUMOR --normal_sample NORMAL" +
                                " --call_stats_out " + p + ".stats.txt --stdcov_out " + p + ".std.wig" +
                                " --q20cov_out " + p + ".q20.wig --power_out " + p + ".power.wig" +
                                " --tumor_depth_out " + p + ".td.wig --normal_depth_out " + p + ".nd.wig " + p +
                                ".vcf.gz 2> " + p + ".log";
        const int status = testutil::run(cmd);
        if (err) *err = testutil::slurp(p + ".log");
        return status;
    }
};

Data& data()
{
    static Data d;
    return d;
}

#define NEED_DATA() NEED_SOMATIC_PAIR(data())

std::string body(const std::string& vcf) { return testutil::capture("bcftools view -H " + vcf); }

void accuracyOnTheSimulatedPair()
{
    std::string err;
    ASSERT_EQ(data().run("t8", "-t 8", &err), 0) << err;
    std::map<std::string, std::string> m;
    const std::string acc =
        testutil::output("python3 " + kSource + "/bench/somatic_accuracy.py " + data().file("somatic.vcf.gz") + " " +
                         data().file("germline.vcf.gz") + " " + data().file("t8.vcf.gz"));
    for (const std::string& l : testutil::lines(acc)) {
        std::stringstream ss(l);
        std::string k, v;
        std::getline(ss, k, '\t');
        std::getline(ss, v, '\t');
        m[k] = v;
    }
    ASSERT_TRUE(m.count("recall_af_ge_0.2")) << acc;
    EXPECT_GE(atof(m["recall_af_ge_0.2"].c_str()), 0.9) << acc;
    EXPECT_GE(atof(m["precision"].c_str()), 0.9) << acc;
    EXPECT_EQ(m["germline_called"], "0") << acc;
    // Germline variants of the normal show up as rejected candidates, never
    // as PASS: the normal LOD works.
    const std::string rejected = testutil::output(
        "bcftools view -H -f REJECT " + data().file("t8.vcf.gz") + " | cut -f 1,2 | sort > " +
        data().file("rejected.txt") + " && bcftools query -f '%CHROM\\t%POS\\n' " + data().file("germline.vcf.gz") +
        " | sort | comm -12 - " + data().file("rejected.txt") + " | wc -l");
    EXPECT_GT(atoi(rejected.c_str()), 100) << rejected;

    // The call statistics table: a header line, the 51 columns, one line per
    // VCF record.
    const std::vector<std::string> stats = testutil::lines(testutil::slurp(data().file("t8.stats.txt")));
    ASSERT_GT(stats.size(), 2u);
    EXPECT_EQ(stats[0], "##Ravelith DAver");
    const std::string columns =
        "contig position context ref_allele alt_allele tumor_name normal_name score dbsnp_site covered power "
        "tumor_power normal_power normal_power_nsp normal_power_wsp total_reads map_Q0_reads init_t_lod t_lod_fstar "
        "t_lod_fstar_forward t_lod_fstar_reverse tumor_f contaminant_fraction contaminant_lod t_q20_count "
        "t_ref_count t_alt_count t_ref_sum t_alt_sum t_ref_max_mapq t_alt_max_mapq t_ins_count t_del_count "
        "normal_best_gt init_n_lod normal_f n_q20_count n_ref_count n_alt_count n_ref_sum n_alt_sum "
        "power_to_detect_positive_strand_artifact power_to_detect_negative_strand_artifact strand_bias_counts "
        "tumor_alt_fpir_median tumor_alt_fpir_mad tumor_alt_rpir_median tumor_alt_rpir_mad "
        "observed_in_normals_count failure_reasons judgement";
    std::string tabbed = columns;
    for (char& c : tabbed)
        if (c == ' ') c = '\t';
    EXPECT_EQ(stats[1], tabbed);
    const std::string records = body(data().file("t8.vcf.gz"));
    EXPECT_EQ(testutil::lines(records).size(), stats.size() - 2);
    EXPECT_EQ(testutil::run("bcftools view " + data().file("t8.vcf.gz") + " > /dev/null"), 0);
}

void threadsPiecesAndShardsGiveTheSameOutputs()
{
    std::string err;
    ASSERT_EQ(data().run("t1", "-t 1", &err), 0) << err;
    // Small pieces: the coverage tracks are joined across piece borders.
    ASSERT_EQ(data().run("t8p", "-t 8 --traverse_param 50000/1000", &err), 0) << err;
    for (const char* suffix : {".stats.txt", ".std.wig", ".q20.wig", ".power.wig", ".td.wig", ".nd.wig"}) {
        const std::string a = testutil::slurp(data().file(std::string("t1") + suffix));
        EXPECT_FALSE(a.empty()) << suffix;
        EXPECT_EQ(testutil::firstDifference(a, testutil::slurp(data().file(std::string("t8p") + suffix))), "")
            << suffix;
    }
    const std::string one = body(data().file("t1.vcf.gz"));
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(testutil::firstDifference(one, body(data().file("t8p.vcf.gz"))), "");

    ASSERT_EQ(data().run("s1", "-t 4 --shard chr1:1-150000", &err), 0) << err;
    ASSERT_EQ(data().run("s2", "-t 4 --shard chr1:150001-,chr2,chr3", &err), 0) << err;
    const std::string d = data().dir.path + "/";
    const testutil::SpawnResult mv =
        testutil::runDriver({"--algo", "DAver", "--merge", d + "m.vcf.gz", d + "s1.vcf.gz", d + "s2.vcf.gz"});
    ASSERT_EQ(mv.status, 0) << mv.err;
    const testutil::SpawnResult mt = testutil::runDriver(
        {"--algo", "DAver", "--merge", "--merge_txt", d + "m.stats.txt", d + "s1.stats.txt", d + "s2.stats.txt"});
    ASSERT_EQ(mt.status, 0) << mt.err;
    EXPECT_EQ(testutil::firstDifference(one, body(d + "m.vcf.gz")), "");
    EXPECT_EQ(testutil::firstDifference(testutil::slurp(d + "t1.stats.txt"), testutil::slurp(d + "m.stats.txt")), "");
    EXPECT_EQ(testutil::run("tabix -l " + d + "m.vcf.gz | tr '\\n' ' ' | grep -qx 'chr1 chr2 chr3 '"), 0);
    // Merged shards out of genome order are refused.
    const testutil::SpawnResult bad =
        testutil::runDriver({"--algo", "DAver", "--merge", d + "x.vcf.gz", d + "s2.vcf.gz", d + "s1.vcf.gz"});
    EXPECT_NE(bad.status, 0);
}

// One simulation (a minute of bwa and art) serves both checks.
TEST(DaverRun, AccuracyThreadsPiecesAndShards)
{
    NEED_DATA();
    accuracyOnTheSimulatedPair();
    threadsPiecesAndShardsGiveTheSameOutputs();
}

} // namespace
