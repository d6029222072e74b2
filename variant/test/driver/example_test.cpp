// The example jobs and the README's quick start run with the driver of this
// build on the data in example/ and write what the tools of the field say
// they should: the germline pipeline finds the sample's truth, the quick
// start's commands run as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// The shell code of the fenced "sh" blocks of one section of the README
// ("## title" up to the next "## ", or "### title" up to the next "## " or
// "### "), in order.
std::string readmeShellBlocks(const std::string& heading)
{
    const std::string readme = testutil::slurp(kTop + "/README.md");
    const size_t begin = readme.find("\n" + heading + "\n");
    if (begin == std::string::npos) return "";
    size_t end = readme.find("\n## ", begin + 1);
    if (heading.rfind("### ", 0) == 0) end = std::min(end, readme.find("\n### ", begin + 1));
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

// Runs shell code with bash -x in a new directory that holds example/ and
// bench/ (links to the clone's) and, with makeOut, an empty out/, with this
// build's driver first on the PATH; the exit status, the output in *out.
int runInExampleDir(const testutil::TempDir& dir, const std::string& code, std::string* out, bool makeOut = true)
{
    const std::string script = dir.write("commands.sh", "set -e\n" + code);
    return testutil::run("cd " + dir.path + " && ln -s " + kTop + "/example example && ln -s " + kTop +
                             "/bench bench && " + (makeOut ? "mkdir out && " : "") + "PATH=" + driverDir() +
                             ":$PATH bash -x commands.sh 2>&1",
                         out);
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
    const std::string code = readmeShellBlocks("## Quick start");
    for (const char* algo : {"--algo LocusCollector", "--algo VIzozeruvere2", "--algo OrientationBias",
                             "--algo ContaminationModel", "--algo TNfilter", "--algo DAver"})
        ASSERT_NE(code.find(algo), std::string::npos) << algo << "\n" << code;
    testutil::TempDir dir("rv_quick_start");
    std::string out;
    // The blocks make out/ themselves, as a reader who copies them needs.
    ASSERT_EQ(runInExampleDir(dir, code, &out, false), 0) << out;

    for (const char* f : {"score.txt.gz.tbi",
                          "dedup.bam.bai",
                          "dedup_metrics.txt",
                          "recal.txt",
                          "EX3.vcf.gz.tbi",
                          "EX3.g.vcf.gz.tbi",
                          "EX2.g.vcf.gz.tbi",
                          "joint.vcf.gz.tbi",
                          "aln_metrics.txt",
                          "is_metrics.txt",
                          "qd_metrics.txt",
                          "mq_metrics.txt",
                          "gc_metrics.txt",
                          "gc_summary.txt",
                          "wgs_metrics.txt",
                          "tumor_calls.vcf.gz.tbi",
                          "tumor_calls.vcf.gz.stats",
                          "priors.tsv",
                          "contamination.tsv",
                          "segments.tsv",
                          "tumor_filtered.vcf.gz.tbi",
                          "tumor_filtered.vcf.gz.stats",
                          "somatic.vcf.gz.tbi"})
        EXPECT_TRUE(testutil::fileExists(dir / ("out/" + std::string(f)))) << f;
    EXPECT_EQ(0, testutil::run("samtools quickcheck " + dir / "out/dedup.bam"));
    // "all 20 somatic variants (11 SNVs, 9 indels) are called and PASS, and
    // no other call does"
    const std::set<std::string> somatic = sites(kTop + "/example/somatic.vcf.gz");
    const std::set<std::string> snvs = sites(kTop + "/example/somatic.vcf.gz", "-i 'TYPE=\"snp\"'");
    EXPECT_EQ(20u, somatic.size());
    EXPECT_EQ(11u, snvs.size());
    EXPECT_EQ(somatic, sites(dir / "out/tumor_filtered.vcf.gz", "-i 'FILTER=\"PASS\"'"));
    // The bcftools line of the recipe printed those calls.
    for (const std::string& s : somatic) {
        std::string tab = s;
        std::replace(tab.begin(), tab.end(), ':', '\t');
        const size_t pos = tab.find('\t', tab.find('\t') + 1);
        tab.insert(pos, "\t.");
        EXPECT_NE(out.find(tab), std::string::npos) << tab;
    }
    // "PASS for the somatic calls (here the eleven SNVs of example/somatic.vcf.gz)"
    EXPECT_EQ(snvs, sites(dir / "out/somatic.vcf.gz", "-i 'FILTER=\"PASS\"'"));
}

// The somatic job: the summary line per variant type, matched again here by
// position and alleles against the truth, and the contamination estimate of
// a tumor that holds no other individual's reads.  The output folder is
// given relative to the working directory (the job works inside it).
TEST(ExampleJob, SomaticPipelineFindsTheSomaticTruth)
{
    if (!haveTools()) GTEST_SKIP() << "samtools, bcftools or tabix not installed";
    testutil::TempDir dir("rv_example_somatic");
    std::string out;
    const int status = testutil::run("cd " + dir.path + " && THREADS=2 bash " + kTop + "/example/run_somatic.sh " +
                                         RAVELITH_DRIVER + " job 2>&1",
                                     &out);
    ASSERT_EQ(status, 0) << out;
    struct Kind {
        const char* name;
        const char* type;
        unsigned truth;
    };
    for (const Kind& k : {Kind{"snps", "snp", 11}, Kind{"indels", "indel", 9}}) {
        const std::string head = std::string("== ") + k.name + " against somatic.vcf.gz: ";
        const size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        unsigned matched = 0, truth = 0, called = 0;
        double recall = 0, precision = 0;
        ASSERT_EQ(5, std::sscanf(out.c_str() + at + head.size(),
                                 "%u of %u somatic variants called, %u PASS calls: recall %lf, precision %lf", &matched,
                                 &truth, &called, &recall, &precision))
            << out.substr(at);
        EXPECT_EQ(truth, k.truth) << k.name;
        EXPECT_EQ(matched, truth) << out.substr(at);
        EXPECT_EQ(called, truth) << out.substr(at);
        EXPECT_DOUBLE_EQ(recall, 1.0);
        EXPECT_DOUBLE_EQ(precision, 1.0);
        const std::string type = std::string("-i 'TYPE=\"") + k.type + "\"'";
        EXPECT_EQ(sites(kTop + "/example/somatic.vcf.gz", type), sites(dir / "job/pass.norm.vcf.gz", type)) << k.name;
    }
    // Every candidate was filtered with the three tables.
    const std::string header = testutil::output("bcftools view -h " + dir / "job/filtered.vcf.gz");
    for (const char* option :
         {"--orientation_priors priors.tsv", "--contamination contamination.tsv", "--tumor_segments segments.tsv"})
        EXPECT_NE(header.find(option), std::string::npos) << option;
    EXPECT_EQ(sites(dir / "job/calls.vcf.gz"), sites(dir / "job/filtered.vcf.gz"));
    const std::vector<std::string> table = testutil::lines(testutil::slurp(dir / "job/contamination.tsv"));
    ASSERT_GE(table.size(), 2u);
    const std::vector<std::string> row = testutil::split(table[1], '\t');
    ASSERT_EQ(row.size(), 3u) << table[1];
    EXPECT_EQ(row[0], "TUMOR");
    EXPECT_LT(std::atof(row[1].c_str()), 0.01) << table[1];
}

// The recipes of the model algos, as written in their README sections,
// trainers before appliers, from one directory; then what the text says
// they wrote.
TEST(ExampleJob, ModelRecipesRunAsWritten)
{
    if (!haveTools() || !testutil::haveTool("openssl") || !testutil::haveTool("python3") ||
        !testutil::haveTool("bgzip"))
        GTEST_SKIP() << "samtools, bcftools, tabix, bgzip, openssl or python3 not installed";
    std::string code;
    // A reader meets each trainer's recipe before the applier's that needs it.
    const std::string readme = testutil::slurp(kTop + "/README.md");
    EXPECT_LT(readme.find("\n### DNAModelTrain\n"), readme.find("\n### DNAModelApply\n"));
    EXPECT_LT(readme.find("\n### TNModelTrain\n"), readme.find("\n### TNModelApply\n"));
    for (const char* section : {"### DNAModelTrain", "### DNAModelApply", "### TNModelTrain", "### TNModelApply"}) {
        const std::string block = readmeShellBlocks(section);
        ASSERT_NE(block.find("driver "), std::string::npos) << section;
        code += block;
    }
    testutil::TempDir dir("rv_model_recipes");
    std::string out;
    ASSERT_EQ(runInExampleDir(dir, code, &out), 0) << out;

    // DNAModelApply: every record of EX3's calls again, each with ML_PROB,
    // "only a few" rejected.
    const std::string calls = dir / "out/EX3.dnafocus.vcf.gz", rescored = dir / "out/EX3.rescored.vcf.gz";
    const std::set<std::string> dnaCalls = sites(calls);
    ASSERT_GE(dnaCalls.size(), 100u);
    EXPECT_EQ(dnaCalls, sites(rescored));
    EXPECT_EQ(dnaCalls.size(), sites(rescored, "-i 'INFO/ML_PROB>=0'").size());
    EXPECT_LE(sites(rescored, "-i 'FILTER~\"MLrejected\"'").size(), dnaCalls.size() / 10);

    // TNModelApply: "passes all 20 somatic variants ... and rejects most of
    // the germline variants among the 177 calls".
    const std::string scored = dir / "out/tumor_only.scored.vcf.gz";
    const std::set<std::string> somatic = sites(kTop + "/example/somatic.vcf.gz");
    const std::set<std::string> all = sites(scored), passed = sites(scored, "-i 'FILTER=\"PASS\"'");
    EXPECT_EQ(all.size(), 177u);
    for (const std::string& s : somatic) EXPECT_EQ(passed.count(s), 1u) << s;
    EXPECT_LT(passed.size() - somatic.size(), (all.size() - somatic.size()) / 2) << passed.size();
    EXPECT_NE(out.find("Total predicted positive cases: " + std::to_string(passed.size()) + ", out of total 177"),
              std::string::npos)
        << out;
}
