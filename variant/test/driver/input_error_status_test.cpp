// An input the run cannot use ends it with status 1 (as an option or set-up
// error does) whichever algo meets it and whenever: a VCF or BAM without its
// index, or with an index that is no index, read by every algo that takes an
// indexed input, whether the algo opens it while reading its options, in its
// set-up or during the run.  No output is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

// The command line of one algo with `vcf` as its indexed input and its
// outputs in `out`; `bam` is the sample's reads.
struct Case {
    const char* what;
    std::vector<std::string> (*args)(const std::string& vcf, const std::string& bam, const std::string& out);
};

std::vector<std::string> withReads(const std::string& bam, const std::vector<std::string>& algo)
{
    std::vector<std::string> a{"-t", "2", "-r", kExample + "ref.fa", "-i", bam};
    a.insert(a.end(), algo.begin(), algo.end());
    return a;
}

std::vector<std::string> withoutReads(const std::vector<std::string>& algo)
{
    std::vector<std::string> a{"-t", "2", "-r", kExample + "ref.fa"};
    a.insert(a.end(), algo.begin(), algo.end());
    return a;
}

const std::string kKnown = kExample + "known.vcf.gz";
const std::string kResource = "k,known=true,training=true,truth=true,prior=10";

const Case kCases[] = {
    {"QualCal -k",
     [](auto& v, auto& b, auto& o) {
         return withReads(b, {"--algo", "QualCal", "-k", v, o + "/recal.txt"});
     }},
    {"Realigner -k",
     [](auto& v, auto& b, auto& o) {
         return withReads(b, {"--algo", "Realigner", "-k", v, o + "/r.bam"});
     }},
    {"SequenceArtifactMetricsAlgo --dbsnp",
     [](auto& v, auto& b, auto& o) {
         return withReads(b, {"--algo", "SequenceArtifactMetricsAlgo", "--dbsnp", v, o + "/artifacts"});
     }},
    {"Radizoriv -d",
     [](auto& v, auto& b, auto& o) {
         return withReads(b, {"--algo", "Radizoriv", "-d", v, o + "/o.vcf.gz"});
     }},
    {"Zuvurerove -d",
     [](auto& v, auto& b, auto& o) {
         return withReads(b, {"--algo", "Zuvurerove", "-d", v, o + "/o.vcf.gz"});
     }},
    {"Zuvurerove --given",
     [](auto& v, auto& b, auto& o) {
         return withReads(b, {"--algo", "Zuvurerove", "--given", v, o + "/o.vcf.gz"});
     }},
    {"DNAfocus -d",
     [](auto& v, auto& b, auto& o) {
         return withReads(b, {"--algo", "DNAfocus", "-d", v, o + "/o.vcf.gz"});
     }},
    {"DAver --pon",
     [](auto& v, auto&, auto& o) {
         return std::vector<std::string>{"-t",
                                         "2",
                                         "-r",
                                         kExample + "ref.fa",
                                         "-i",
                                         kExample + "tumor.bam",
                                         "-i",
                                         kExample + "germline.bam",
                                         "--algo",
                                         "DAver",
                                         "--tumor_sample",
                                         "TUMOR",
                                         "--normal_sample",
                                         "EX3",
                                         "--pon",
                                         v,
                                         o + "/o.vcf.gz"};
     }},
    {"ContaminationAssessment --pop_vcf",
     [](auto& v, auto& b, auto& o) {
         return withReads(b, {"--algo", "ContaminationAssessment", "--pop_vcf", v, "--genotype_vcf",
                              kExample + "truth.vcf.gz", o + "/c.txt"});
     }},
    {"ContaminationAssessment --genotype_vcf",
     [](auto& v, auto& b, auto& o) {
         return withReads(
             b, {"--algo", "ContaminationAssessment", "--pop_vcf", kKnown, "--genotype_vcf", v, o + "/c.txt"});
     }},
    {"ZIVAvever -v",
     [](auto& v, auto&, auto& o) {
         return withoutReads({"--algo", "ZIVAvever", "-v", v, o + "/j.vcf.gz"});
     }},
    {"VarCal --vcf",
     [](auto& v, auto&, auto& o) {
         return withoutReads({"--algo", "VarCal", "--vcf", v, "--var_type", "SNP", "--resource", kKnown,
                              "--resource_param", kResource, "--annotation", "QD", "--tranches_file", o + "/t.tranches",
                              o + "/r.vcf.gz"});
     }},
    {"VarCal --resource",
     [](auto& v, auto&, auto& o) {
         return withoutReads({"--algo", "VarCal", "--vcf", kKnown, "--var_type", "SNP", "--resource", v,
                              "--resource_param", kResource, "--annotation", "QD", "--tranches_file", o + "/t.tranches",
                              o + "/r.vcf.gz"});
     }},
    {"ApplyVarCal --vcf",
     [](auto& v, auto&, auto& o) {
         return withoutReads(
             {"--algo", "ApplyVarCal", "--vcf", v, "--recal", kKnown, "--tranches_file", kKnown, o + "/a.vcf.gz"});
     }},
    {"ApplyVarCal --recal",
     [](auto& v, auto&, auto& o) {
         return withoutReads(
             {"--algo", "ApplyVarCal", "--vcf", kKnown, "--recal", v, "--tranches_file", kKnown, o + "/a.vcf.gz"});
     }},
    {"VariantEvaluator --eval",
     [](auto& v, auto&, auto& o) {
         return withoutReads({"--algo", "VariantEvaluator", "--eval", v, o + "/e.txt"});
     }},
    {"VariantEvaluator -d",
     [](auto& v, auto&, auto& o) {
         return withoutReads({"--algo", "VariantEvaluator", "--eval", kKnown, "-d", v, o + "/e.txt"});
     }},
    {"CollectVCMetrics -v",
     [](auto& v, auto&, auto& o) {
         return withoutReads({"--algo", "CollectVCMetrics", "-v", v, "-d", kKnown, o + "/m"});
     }},
    {"CollectVCMetrics -d",
     [](auto& v, auto&, auto& o) {
         return withoutReads({"--algo", "CollectVCMetrics", "-v", kKnown, "-d", v, o + "/m"});
     }},
};

// Runs every case with `vcf`; each must end with status 1, `message` (with
// the file's name) on standard error, and nothing in its output directory.
void expectInputErrors(const testutil::TempDir& tmp, const std::string& vcf, const std::string& message)
{
    const std::string bam = kExample + "reads.bam";
    for (const Case& c : kCases) {
        const std::string out = tmp.file("out");
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        const testutil::SpawnResult r = testutil::runDriver(c.args(vcf, bam, out));
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << c.what << "\n" << r.err;
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(out)) left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << c.what << " left " << testing::PrintToString(left);
    }
}

} // namespace

TEST(InputErrorStatus, VcfWithoutItsIndex)
{
    testutil::TempDir tmp;
    const std::string vcf = tmp.file("calls.vcf.gz");
    std::filesystem::copy_file(kKnown, vcf);
    expectInputErrors(tmp, vcf, "Failed to load index for " + vcf);
}

TEST(InputErrorStatus, VcfWithAnIndexThatIsNoIndex)
{
    testutil::TempDir tmp;
    const std::string vcf = tmp.file("calls.vcf.gz");
    std::filesystem::copy_file(kKnown, vcf);
    // The index of the reads in place of the tabix index: a file of another kind.
    std::filesystem::copy_file(kExample + "reads.bam.bai", vcf + ".tbi");
    expectInputErrors(tmp, vcf, "Failed to load index for " + vcf);
}

// The reads' index: missing, or another BAM's, found by the driver before any
// algo starts; the same status.
TEST(InputErrorStatus, BamWithoutOrWithAForeignIndex)
{
    testutil::TempDir tmp;
    const std::string bam = tmp.file("reads.bam");
    std::filesystem::copy_file(kExample + "reads.bam", bam);
    for (const bool foreign : {false, true}) {
        if (foreign) testutil::writeFile(bam + ".bai", "BAI\1 these bytes are no index");
        const std::string out = tmp.file(foreign ? "f" : "m");
        std::filesystem::create_directory(out);
        for (const char* algo : {"LocusCollector", "Zuvurerove"}) {
            const testutil::SpawnResult r = testutil::runDriver(
                {"-t", "2", "-r", kExample + "ref.fa", "-i", bam, "--algo", algo, out + "/o.vcf.gz"});
            EXPECT_EQ(r.status, 1) << algo << "\n" << r.err;
            EXPECT_NE(r.err.find(bam + ".bai"), std::string::npos) << algo << "\n" << r.err;
            EXPECT_TRUE(std::filesystem::is_empty(out)) << algo;
        }
    }
}
