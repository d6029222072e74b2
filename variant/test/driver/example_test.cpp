// The example jobs and the README's quick start run with the driver of this
// build on the data in example/ and write what the tools of the field say
// they should: the germline pipeline finds the sample's truth, the quick
// start's commands run as written.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "support/test_util.h"

namespace {

const std::string kTop = RAVELITH_SOURCE_DIR;

bool haveTools()
{
    return testutil::haveTool("samtools") && testutil::haveTool("bcftools") && testutil::haveTool("tabix");
}

// The directory of this build's driver, to put first on the PATH.
std::string driverDir()
{
    const std::string d = RAVELITH_DRIVER;
    return d.substr(0, d.rfind('/'));
}

// The shell code of the fenced "sh" blocks of one section ("## title") of
// the README, in order.
std::string readmeShellBlocks(const std::string& title)
{
    const std::string readme = testutil::slurp(kTop + "/README.md");
    const size_t begin = readme.find("\n## " + title + "\n");
    if (begin == std::string::npos) return "";
    const size_t end = readme.find("\n## ", begin + 4);
    std::istringstream in(readme.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    std::string code, line;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (!inBlock && line == "```sh") {
            inBlock = true;
        } else if (inBlock && line == "```") {
            inBlock = false;
        } else if (inBlock) {
            code += line + "\n";
        }
    }
    return code;
}

// CHROM:POS:REF:ALT of the records of a VCF that bcftools selects.
std::set<std::string> sites(const std::string& vcf, const std::string& options = "")
{
    std::set<std::string> out;
    for (const std::string& l : testutil::lines(testutil::output(
             "bcftools query " + options + " -f '%CHROM:%POS:%REF:%ALT\\n' " + testutil::shellQuote(vcf))))
        if (!l.empty()) out.insert(l);
    return out;
}

} // namespace

TEST(ExampleJob, ReadWriterJobWritesTheExpectedRecords)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    testutil::TempDir dir("rv_example");
    std::string out;
    const int status = testutil::run(
        "bash " + kTop + "/example/run_read_writer.sh " + RAVELITH_DRIVER + " " + dir.path + " 2>&1", &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("samtools quickcheck: ok"), std::string::npos) << out;
    EXPECT_NE(out.find("== records written: 7566 (samtools view -q 20 -L region.bed on the inputs: 7566)"),
              std::string::npos)
        << out;
}

// The germline pipeline of scripts/example.sh: its summary, and the calls
// against the example truth by bcftools, both as the script reports them and
// counted here again.
TEST(ExampleJob, GermlinePipelineFindsTheTruth)
{
    if (!haveTools()) GTEST_SKIP() << "samtools, bcftools or tabix not installed";
    testutil::TempDir dir("rv_example_pipeline");
    std::string out;
    const int status = testutil::run(
        "THREADS=2 bash " + kTop + "/example/run_example.sh " + RAVELITH_DRIVER + " " + dir.path + " 2>&1", &out);
    ASSERT_EQ(status, 0) << out;
    for (const char* shown :
         {"== duplicates (dedup_metrics.txt): PERCENT_DUPLICATION ", "== alignment (aln_metrics.txt",
          "== calls of calls.vcf.gz: ", "== first records of joint.vcf.gz (samples EX3 EX2)"})
        EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;

    unsigned matched = 0, truth = 0, called = 0;
    double recall = 0, precision = 0;
    const size_t at = out.find("== against truth.vcf.gz: ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(5, std::sscanf(out.c_str() + at,
                             "== against truth.vcf.gz: %u of %u true variants called, %u calls: recall %lf, "
                             "precision %lf",
                             &matched, &truth, &called, &recall, &precision))
        << out.substr(at);
    EXPECT_GE(truth, 100u);
    EXPECT_GE(recall, 0.98) << out.substr(at);
    EXPECT_GE(precision, 0.98) << out.substr(at);

    // The same figures from the files, matched here by position and alleles.
    const std::set<std::string> want = sites(kTop + "/example/truth.vcf.gz");
    const std::set<std::string> got = sites(dir / "calls.norm.vcf.gz");
    unsigned common = 0;
    for (const std::string& s : got) common += want.count(s);
    EXPECT_EQ(want.size(), truth);
    EXPECT_EQ(got.size(), called);
    EXPECT_EQ(common, matched);

    // The joint VCF holds both samples, and EX3 carries there the alleles of
    // its own calls.
    EXPECT_EQ("EX3\nEX2\n", testutil::output("bcftools query -l " + dir / "joint.vcf.gz"));
    EXPECT_EQ(sites(dir / "calls.vcf.gz"), sites(dir / "joint.vcf.gz", "-i 'GT[0]=\"alt\"'"));
}

// Every command of the README's quick start, as written, from a directory
// holding example/ (the clone's) and out/, with this build's driver first on
// the PATH; then what the text says the commands wrote.
TEST(ExampleJob, QuickStartCommandsRunAsWritten)
{
    if (!haveTools()) GTEST_SKIP() << "samtools, bcftools or tabix not installed";
    const std::string code = readmeShellBlocks("Quick start");
    ASSERT_NE(code.find("--algo LocusCollector"), std::string::npos) << code;
    ASSERT_NE(code.find("--algo DAver"), std::string::npos) << code;
    testutil::TempDir dir("rv_quick_start");
    const std::string script = dir.write("quick_start.sh", "set -e\n" + code);
    std::string out;
    const int status = testutil::run("cd " + dir.path + " && ln -s " + kTop + "/example example && mkdir out && " +
                                         "PATH=" + driverDir() + ":$PATH bash -x quick_start.sh 2>&1",
                                     &out);
    ASSERT_EQ(status, 0) << out;

    for (const char* f :
         {"score.txt.gz.tbi", "dedup.bam.bai", "dedup_metrics.txt", "recal.txt", "EX3.vcf.gz.tbi", "EX3.g.vcf.gz.tbi",
          "EX2.g.vcf.gz.tbi", "joint.vcf.gz.tbi", "aln_metrics.txt", "is_metrics.txt", "qd_metrics.txt",
          "mq_metrics.txt", "gc_metrics.txt", "gc_summary.txt", "wgs_metrics.txt", "somatic.vcf.gz.tbi"})
        EXPECT_TRUE(testutil::fileExists(dir / ("out/" + std::string(f)))) << f;
    EXPECT_EQ(0, testutil::run("samtools quickcheck " + dir / "out/dedup.bam"));
    // "PASS for the somatic calls (here the eleven SNVs of example/somatic.vcf.gz)"
    const std::set<std::string> somatic = sites(kTop + "/example/somatic.vcf.gz");
    EXPECT_EQ(11u, somatic.size());
    EXPECT_EQ(somatic, sites(dir / "out/somatic.vcf.gz", "-i 'FILTER=\"PASS\"'"));
}
