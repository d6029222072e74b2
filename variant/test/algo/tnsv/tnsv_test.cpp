// TNsv's command line and samples: option values that are no numbers or out
// of range, text options given twice, samples the read groups do not match,
// missing inputs; and a run without evidence writes valid empty files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

class TNsvOptions : public testutil::TempDirTest {
protected:
    testutil::SpawnResult run(std::vector<std::string> inputs, const std::vector<std::string>& algoArgs)
    {
        std::vector<std::string> args = inputs;
        args.push_back("--algo");
        args.push_back("TNsv");
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return testutil::runDriver(args);
    }
    std::vector<std::string> one() const { return {"-r", kExample + "ref.fa", "-i", kExample + "reads.bam"}; }
};

TEST_F(TNsvOptions, RefusedCommandLines)
{
    const std::string out = path("out");
    const std::vector<std::string> two = {"-r", kExample + "ref.fa",    "-i", kExample + "reads.bam",
                                          "-i", kExample + "reads2.bam"};
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {one(), {"--tumor_sample", "EX1", "--min_maq_sv", "abc", out}, "TNsv: invalid min_maq_sv value abc"},
        {one(), {"--tumor_sample", "EX1", "--min_maq_sv", "256", out}, "TNsv: invalid min_maq_sv value 256"},
        {one(), {"--tumor_sample", "EX1", "--min_read_support", "3x", out}, "TNsv: invalid min_read_support value 3x"},
        {one(), {"--tumor_sample", "EX1", "--max_locus_gap", "-5", out}, "TNsv: invalid max_locus_gap value -5"},
        {one(), {"--tumor_sample", "EX1", "--min_mut_len", "", out}, "TNsv: invalid min_mut_len value"},
        {one(), {"--tumor_sample", "EX1", "--tumor_sample", "EX2", out}, "TNsv: --tumor_sample given twice"},
        {one(),
         {"--tumor_sample", "EX1", "--data_tmp_output", path("a.vcf.gz"), "--data_tmp_output", path("b.vcf.gz"), out},
         "TNsv: --data_tmp_output given twice"},
        {one(), {"--tumor_sample", "EX1", "--read_flag_mask", "nonsense", out}, "read_flag_mask"},
        {one(), {"--tumor_sample", "EX1"}, "TNsv: missing output file"},
        {one(), {"--tumor_sample", "EX1", out, out}, "TNsv: extra argument after output"},
        {one(), {"--tumor_sample", "EX1", "--bogus", "1", out}, "TNsv: unknown option"},
        {one(), {out}, "TNsv: unmatched sample name"},
        {one(), {"--tumor_sample", "EX2", out}, "TNsv: unmatched sample name"},
        {two, {"--tumor_sample", "EX1", out}, "TNsv: unmatched sample name"},
        {one(), {"--tumor_sample", "EX1", "--normal_sample", "EX9", out}, "TNsv: normal sample id not initialized"},
        {{"-r", kExample + "ref.fa"}, {"--tumor_sample", "EX1", out}, "Error: TNsv: Missing bam input"},
        {{"-i", kExample + "reads.bam"}, {"--tumor_sample", "EX1", out}, "Error: TNsv: Missing reference"},
        {{}, {"--tumor_sample", "EX1", out}, "Error: TNsv: Missing reference and bam input"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        const testutil::SpawnResult r = run(k.inputs, k.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
    }
}

TEST_F(TNsvOptions, HiddenFromTheAlgoList)
{
    const testutil::SpawnResult list = testutil::runDriver({"--help", "algo"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out.find("TNsv"), std::string::npos);
    EXPECT_EQ(list.err.find("TNsv"), std::string::npos);
}

// A region without reads: both evidence files exist, hold a header and no
// record, and bcftools reads them.  Repeating an option with the same value
// and naming the ignored bam_tmp_output change nothing.
TEST_F(TNsvOptions, NoEvidenceGivesValidEmptyFiles)
{
    const std::string data = path("d.vcf.gz"), mate = path("m.vcf.gz");
    std::vector<std::string> inputs = one();
    inputs.insert(inputs.end(), {"--interval", "chrM:1-50"});
    const testutil::SpawnResult r =
        run(inputs, {"--tumor_sample", "EX1", "--tumor_sample", "EX1", "--bam_tmp_output", path("x.bam"),
                     "--data_tmp_output", data, "--mate_tmp_output", mate, path("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(testutil::fileExists(path("x.bam")));
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
    for (const std::string& f : {data, mate}) {
        int status = -1;
        const std::string body = testutil::capture("bcftools view -H " + f, &status);
        EXPECT_EQ(status, 0) << f;
        EXPECT_EQ(body, "") << f;
        EXPECT_NE(testutil::output("bcftools view -h " + f).find("##contig=<ID=chrA"), std::string::npos);
    }
}

} // namespace
