// DNAModelApply through the driver: a sealed model file made here (SNP and
// indel boosters whose class follows QUAL and AD, so every outcome is known)
// applied to a hand-written DNAfocus-style VCF; the output is read back by
// bcftools with its index.  Also the genotype decision table and the
// option, model and input errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/dna_model_apply.h"
#include "algo/vmodel/model_file_codec.h"
#include "support/test_util.h"
#include "support/vcf_fixture.h"

namespace {

// Builds the header of a text tree model with four classes and four trees per iteration, so each
// iteration scores each class once. max_feature_idx is the highest feature index a tree may split
// on. The tests below pass 1 for the two SNP features and 2 for the three indel features.
std::string treesHeader(int maxFeature)
{
    return "tree\nversion=v3\nnum_class=4\nnum_tree_per_iteration=4\nlabel_index=0\nmax_feature_idx=" +
           std::to_string(maxFeature) + "\nobjective=multiclass num_class:4\n\n";
}

// A one-leaf tree gives class n the constant score v on every row. The models use it with -5 for
// class 3, so that class never wins when another class scores 0 or more.
std::string leafTree(int n, double v)
{
    return "Tree=" + std::to_string(n) + "\nnum_leaves=1\nnum_cat=0\nleaf_value=" + std::to_string(v) +
           "\nshrinkage=1\n\n";
}

// node 0: feature f0 <= t0 ? leaf 0 : (feature f1 <= t1 ? leaf 1 : leaf 2).
std::string twoSplits(int n, int f0, double t0, int f1, double t1, double l0, double l1, double l2)
{
    // The children encode the shape described above. left_child -1 and -2 are leaves 0 and 1.
    // right_child 1 sends node 0's right branch to node 1, and -3 is leaf 2. The 512-byte buffer
    // only has to hold this fixed text with a few short numbers.
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "Tree=%d\nnum_leaves=3\nnum_cat=0\nsplit_feature=%d %d\nsplit_gain=1 1\nthreshold=%g %g\n"
                  "decision_type=2 2\nleft_child=-1 -2\nright_child=1 -3\nleaf_value=%g %g %g\nshrinkage=1\n\n",
                  n, f0, f1, t0, t1, l0, l1, l2);
    return buf;
}

// SNP rows (QUAL, DP): QUAL <= 20 class 0, <= 40 class 1, else class 2.
std::string snpModel()
{
    // Traced per QUAL: at 10 the four class scores are (5, 0, 0, -5), so class 0 wins. At 30 they
    // are (-5, 5, 0, -5), so class 1 wins. At 50 they are (-5, 0, 5, -5), so class 2 wins. A
    // second threshold of 1e9 is never exceeded, so that split only pads the tree to three leaves.
    return treesHeader(1) + twoSplits(0, 0, 20, 0, 1e9, 5, -5, -5) + twoSplits(1, 0, 20, 0, 40, 0, 5, 0) +
           twoSplits(2, 0, 40, 0, 1e9, 0, 5, 5) + leafTree(3, -5) + "end of trees\n";
}

// Indel rows (QUAL, AD_2, RPA_0): QUAL <= 20 class 0; else AD_2 <= 5 class
// 1, else class 2 with a class-0 score of 1 instead of 0.
std::string indelModel()
{
    // Features are indexed 0 QUAL, 1 AD_2 and 2 RPA_0, and no tree splits on RPA_0. For QUAL 10
    // with AD 5,5, AD_2 reads 0, giving (10, 5, 0, -5) and class 0. For QUAL 50 with AD 0,3,9 the
    // scores are (1, 0, 5, -5), class 2. Its mirror, with AD_2 = 3, scores (0, 5, 0, -5), class 1.
    return treesHeader(2) + twoSplits(0, 0, 20, 1, 5, 10, 0, 1) + twoSplits(1, 1, 5, 1, 1e9, 5, 0, 0) +
           twoSplits(2, 1, 5, 1, 1e9, 0, 5, 5) + leafTree(3, -5) + "end of trees\n";
}

// Softmax share of class 0 among the four raw scores, which the tests treat as the reject
// probability. For example, p0(5, 0, 0, -5) = e^5 / (e^5 + 1 + 1 + e^-5) ≈ 148.4 / 150.4 ≈ 0.987.
double p0(double a, double b, double c, double d)
{
    return std::exp(a) / (std::exp(a) + std::exp(b) + std::exp(c) + std::exp(d));
}

// Expected ML_PROB values are rounded to two decimals, and the test compares the parsed numbers
// exactly. So 0.987 must come back as 0.99, and p0(0, 5, 0, -5) ≈ 0.0066 as 0.01.
std::string twoDecimals(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// The model ID m1 matches the document's model_ID. The contig lengths match the reference written
// in SetUpTestSuite. The ML_PROB line with description "old" and the existing MLrejected filter
// let the test check that the run writes its own header lines over these.
const char* const kHeader = "##fileformat=VCFv4.2\n"
                            "##RavelithModelID=m1\n"
                            "##contig=<ID=chr1,length=5000>\n"
                            "##contig=<ID=chr2,length=3000>\n"
                            "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
                            "##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">\n"
                            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"depth\">\n"
                            "##INFO=<ID=RU,Number=1,Type=String,Description=\"repeat unit\">\n"
                            "##INFO=<ID=RPA,Number=.,Type=Integer,Description=\"repeats\">\n"
                            "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"old\">\n"
                            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"gt\">\n"
                            "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"ad\">\n"
                            "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"gq\">\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// line is one input record in kHeader's columns. The other three fields are what bcftools should
// read back after rescoring.
struct Call {
    std::string line;
    std::string filter, mlProb, gt; // expected
};

// Class 0 marks a call MLrejected and keeps its genotype. Class 1 turns the genotype into 0/1, so
// the 1/1 at 200 becomes 0/1. Class 2 turns it into 1/1. On acceptance the filter keeps its own
// value ("." or PASS), except that an old MLrejected is cleared. Records stay in position order so
// bgzip and tabix can index them.
std::vector<Call> calls()
{
    // The SNP outcomes for QUAL 10, 30 and 50, rounded to match the output. The last two both
    // round to 0.00.
    const std::string rej = twoDecimals(p0(5, 0, 0, -5));
    const std::string snpAccept1 = twoDecimals(p0(-5, 5, 0, -5));
    const std::string snpAccept2 = twoDecimals(p0(-5, 0, 5, -5));
    return {
        {"chr1\t100\t.\tA\tG\t10\t.\tDP=9\tGT:AD:GQ\t0/1:5,4:30", "MLrejected", rej, "0/1"},
        {"chr1\t200\t.\tA\tG\t30\t.\tDP=9\tGT:AD:GQ\t1/1:0,9:30", ".", snpAccept1, "0/1"},
        {"chr1\t300\t.\tC\tT\t50\tPASS\tDP=9\tGT:AD:GQ\t0/1:5,4:30", "PASS", snpAccept2, "1/1"},
        // An SNP and an indel at one position: each has its own prediction.
        {"chr1\t400\t.\tA\tC\t50\t.\tDP=9\tGT:AD:GQ\t0/1:5,4:30", ".", snpAccept2, "1/1"},
        {"chr1\t400\t.\tA\tAT\t10\tPASS\tDP=9;RU=T;RPA=2,3\tGT:AD:GQ\t0/1:5,5:30", "MLrejected",
         twoDecimals(p0(10, 5, 0, -5)), "0/1"},
        // A phased two-ALT indel: own row class 2, mirrored row class 1 with
        // the lower reject probability, which decides.
        {"chr1\t500\t.\tA\tAT,ATT\t50\t.\tDP=12;RU=T;RPA=1,2,3\tGT:AD:GQ\t1|2:0,3,9:30", ".",
         twoDecimals(p0(0, 5, 0, -5)), "0/2"},
        // GQ "." and no genotype: missing values, not a failure.
        {"chr1\t600\t.\tG\tA\t30\t.\tDP=9\tGT:AD:GQ\t./.:5,4:.", ".", snpAccept1, "0/1"},
        // A call rescored before keeps only this run's verdict.
        {"chr1\t700\t.\tG\tA\t50\tMLrejected\tDP=9;ML_PROB=0.99\tGT:AD:GQ\t0/1:5,4:30", ".", snpAccept2, "1/1"},
        {"chr2\t50\t.\tT\tG\t10\t.\tDP=9\tGT:AD:GQ\t0/1:5,4:30", "MLrejected", rej, "0/1"},
    };
}

// The fixture builds one directory per suite holding the random reference, a self-signed
// certificate with its key, and the bgzipped calls. When a tool is missing, dir_ stays null and
// every test skips.
class DNAModelApplyTest : public testutil::TempDirTest {
protected:
    static void SetUpTestSuite()
    {
        // Returning early here leaves dir_ null, which SetUp turns into a skip rather than a
        // failure.
        if (!testutil::missingTools({"bgzip", "tabix", "bcftools", "samtools", "openssl"}).empty()) return;
        dir_ = new testutil::TempDir("rv_dnamodel");
        // The fixed seed makes the reference the same on every run.
        std::mt19937 rng(5);
        testutil::writeRandomReference(*dir_, {{"chr1", 5000}, {"chr2", 3000}}, rng);
        // -nodes leaves the key unencrypted so it can be read without a passphrase. The outcome is
        // stored instead of asserted because a failure here is only reported in SetUp.
        keysMade_ = testutil::run("cd " + dir_->path +
                                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                                  " -subj /CN=model -days 2 2>/dev/null") == 0;
        std::string text = kHeader;
        for (const Call& c : calls()) text += c.line + "\n";
        calls_ = testutil::bgzipVcf(*dir_, "calls.vcf", text);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (dir_ == nullptr) GTEST_SKIP() << "bgzip, tabix, bcftools, samtools or openssl missing";
        ASSERT_TRUE(keysMade_) << "openssl could not make the model key";
        // Both writeModelFile in this process and the spawned driver, which inherits the
        // environment, see these variables. That only holds because they are set before any model
        // is written or applied.
        setenv(kModelCertVariable, dir_->file("cert.pem").c_str(), 1);
        setenv(kModelKeyVariable, dir_->file("key.pem").c_str(), 1);
    }

    // The feature list lengths must equal max_feature_idx + 1, so 2 for SNP and 3 for indel. The
    // wrongWidth case breaks this rule.
    static nlohmann::json document()
    {
        nlohmann::json doc;
        doc["model_ID"] = "m1";
        doc["algo_name"] = "DNAfocus";
        doc["algo_param"] = "";
        doc["SNP_model"] = snpModel();
        doc["INDEL_model"] = indelModel();
        doc["SNP_features"] = {"QUAL", "DP"};
        doc["INDEL_features"] = {"QUAL", "AD_2", "RPA_0"};
        return doc;
    }
    // The file goes into the per-test tmp_. A failed write is recorded, but the path is still
    // returned so the test can go on and show the driver's error.
    std::string model(const nlohmann::json& doc, const std::string& name = "model.bin")
    {
        EXPECT_TRUE(writeModelFile(path(name), "##Created by the test\n", doc.dump()));
        return path(name);
    }
    // The extra options go before the output path. An empty out omits the positional output
    // argument, which the missing-output check relies on.
    testutil::SpawnResult apply(const std::string& modelPath, const std::string& vcf, const std::string& out,
                                const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{
            "-r", dir_->file("ref.fa"), "-t", "2", "--algo", "DNAModelApply", "-m", modelPath, "-v", vcf};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!out.empty()) args.push_back(out);
        return testutil::runDriver(args);
    }

    static testutil::TempDir* dir_;
    static bool keysMade_;
    static std::string calls_;
};

testutil::TempDir* DNAModelApplyTest::dir_ = nullptr;
bool DNAModelApplyTest::keysMade_ = false;
std::string DNAModelApplyTest::calls_;

// Records are compared one by one, so the output must keep the input order. That includes the SNP
// before the indel at chr1:400.
TEST_F(DNAModelApplyTest, RescoresEveryCallInOrder)
{
    const std::string out = path("out.vcf.gz");
    const auto run = apply(model(document()), calls_, out);
    ASSERT_EQ(run.status, 0) << run.err;
    // The .tbi index must exist next to the compressed output; the chr2 region query below reads
    // through it.
    ASSERT_TRUE(testutil::fileExists(out + ".tbi"));
    const std::string got = testutil::output(
        "bcftools query -f '%CHROM\\t%POS\\t%ALT\\t%FILTER\\t%INFO/ML_PROB\\t[%GT]\\n' " + testutil::shellQuote(out));
    const auto lines = testutil::lines(got);
    const std::vector<Call> cs = calls();
    ASSERT_EQ(lines.size(), cs.size()) << got;
    for (size_t i = 0; i < cs.size(); ++i) {
        const auto in = testutil::split(cs[i].line, '\t');
        const auto got = testutil::split(lines[i], '\t');
        ASSERT_EQ(got.size(), 6u) << lines[i];
        EXPECT_EQ(got[0] + ":" + got[1] + " " + got[2], in[0] + ":" + in[1] + " " + in[4]);
        EXPECT_EQ(got[3], cs[i].filter) << cs[i].line;
        // Comparing parsed numbers makes "0.00" and "0" equal. Only the rounded value matters.
        EXPECT_EQ(std::stod(got[4]), std::stod(cs[i].mlProb)) << cs[i].line;
        EXPECT_EQ(got[5], cs[i].gt) << cs[i].line;
    }
    const std::string head = testutil::output("bcftools view -h " + testutil::shellQuote(out));
    EXPECT_NE(head.find("##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">"),
              std::string::npos);
    EXPECT_NE(head.find("##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning reject probability\">"),
              std::string::npos);
    EXPECT_NE(head.find("##RavelithCommandLine.DNAModelApply=<ID=DNAModelApply"), std::string::npos);
    // Region queries through the index find the records.
    EXPECT_EQ(testutil::lines(testutil::output("bcftools view -H " + testutil::shellQuote(out) + " chr2")).size(), 1u);

    // A second pass over our own output replaces the added header lines.
    const std::string again = path("again.vcf.gz");
    // The second pass reuses model.bin from this test's tmp_. It passes the model-ID check only if
    // the first output kept the ##RavelithModelID=m1 line.
    const auto run2 = apply(path("model.bin"), out, again);
    ASSERT_EQ(run2.status, 0) << run2.err;
    const std::string head2 = testutil::output("bcftools view -h " + testutil::shellQuote(again));
    // A second find starting just past the first hit must fail, so each added header line appears
    // exactly once.
    for (const char* key : {"##FILTER=<ID=MLrejected", "##INFO=<ID=ML_PROB", "##RavelithCommandLine.DNAModelApply"}) {
        const size_t first = head2.find(key);
        EXPECT_NE(first, std::string::npos) << key;
        EXPECT_EQ(head2.find(key, first + 1), std::string::npos) << key;
    }
    EXPECT_EQ(testutil::lines(testutil::output("bcftools view -H " + testutil::shellQuote(again))).size(), cs.size());
}

TEST_F(DNAModelApplyTest, EmptyInputGivesTheExtendedHeaderOnly)
{
    // The input is the bare header, with no records.
    const std::string in = testutil::bgzipVcf(tmp_, "empty.vcf", kHeader);
    const std::string out = path("empty.out.vcf.gz");
    const auto run = apply(model(document()), in, out);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testutil::output("bcftools view -H " + testutil::shellQuote(out)), "");
    EXPECT_NE(testutil::output("bcftools view -h " + testutil::shellQuote(out)).find("ML_PROB"), std::string::npos);
}

TEST_F(DNAModelApplyTest, ModelAndInputErrors)
{
    const std::string good = model(document());
    nlohmann::json otherId = document();
    otherId["model_ID"] = "m2";
    nlohmann::json noParam = document();
    noParam.erase("algo_param");
    nlohmann::json wrongWidth = document();
    wrongWidth["SNP_features"] = {"QUAL"};
    nlohmann::json unknownName = document();
    unknownName["SNP_features"] = {"QUAL", "NO_SUCH"};
    nlohmann::json threeClasses = document();
    // This turns the SNP model into three classes. Each key's trailing 4 becomes 3, and class 3's
    // tree, from "Tree=3" up to the end marker, is removed so the tree count fits three per
    // iteration.
    std::string text = snpModel();
    for (const char* four : {"num_class=4", "num_tree_per_iteration=4", "num_class:4"})
        text.replace(text.find(four), std::strlen(four), std::string(four, std::strlen(four) - 1) + "3");
    text.erase(text.find("Tree=3"), text.find("end of trees") - text.find("Tree=3"));
    threeClasses["SNP_model"] = text;
    nlohmann::json badTrees = document();
    // The model text ends after its class count, with no trees, and the error must name the indel
    // model.
    badTrees["INDEL_model"] = "tree\nnum_class=4\n";
    nlohmann::json emptyId = document();
    emptyId["model_ID"] = "";

    std::string withoutId = kHeader;
    // 21 is the length of "##RavelithModelID=m1\n", so exactly that header line is removed.
    withoutId.erase(withoutId.find("##RavelithModelID=m1\n"), 21);
    const std::string noId = testutil::bgzipVcf(tmp_, "noid.vcf", withoutId + calls().front().line + "\n");
    // A one-allele and a three-allele genotype, both outside the diploid calls the tool accepts.
    const std::string haploid =
        testutil::bgzipVcf(tmp_, "haploid.vcf", std::string(kHeader) + "chr1\t100\t.\tA\tG\t10\t.\t.\tGT\t1\n");
    const std::string triploid =
        testutil::bgzipVcf(tmp_, "triploid.vcf", std::string(kHeader) + "chr1\t100\t.\tA\tG\t10\t.\t.\tGT\t0/1/1\n");

    struct Case {
        std::string model, vcf;
        std::vector<std::string> extra;
        const char* message;
    };
    // Each message is matched as a substring of stderr, exactly as the driver prints it.
    const std::vector<Case> cases = {
        {model(otherId, "other.bin"), calls_, {}, "The Model ID does not match"},
        {good, noId, {}, "does not contain a model ID"},
        {model(noParam, "noparam.bin"), calls_, {}, "some required parameters are missing"},
        {model(wrongWidth, "width.bin"), calls_, {}, "uses 2 features, its feature list names 1"},
        {model(unknownName, "unknown.bin"), calls_, {}, "model file does not match the software version"},
        {model(threeClasses, "three.bin"), calls_, {}, "has 3 classes, not 4"},
        {model(badTrees, "bad.bin"), calls_, {}, "The INDEL model of"},
        {path("absent.bin"), calls_, {}, "Cannot access the model file"},
        {good, haploid, {}, "only accept diploid calls"},
        {good, triploid, {}, "only accept diploid calls"},
        {good, calls_, {"--bogus", "x"}, "unkown option"},
    };
    // Every case must exit with a nonzero status and print its message.
    for (const Case& c : cases) {
        const auto run = apply(c.model, c.vcf, path("err.vcf.gz"), c.extra);
        EXPECT_NE(run.status, 0) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << "\n" << run.err;
    }
    // An empty model ID is accepted for any input, also one without an ID.
    const auto run = apply(model(emptyId, "empty.bin"), noId, path("ok.vcf.gz"));
    // The empty ID skips the match, so even the input with no ID line succeeds.
    EXPECT_EQ(run.status, 0) << run.err;

    // Without a positional output only the message is checked. The same holds for the three runs
    // below, which each leave out -v, -m or -r in turn.
    const auto noOutput = apply(good, calls_, "");
    EXPECT_NE(noOutput.err.find("missing output file"), std::string::npos) << noOutput.err;
    const auto noVcf =
        testutil::runDriver({"-r", dir_->file("ref.fa"), "--algo", "DNAModelApply", "-m", good, path("x.vcf.gz")});
    EXPECT_NE(noVcf.err.find("no vcf file for analysis"), std::string::npos) << noVcf.err;
    const auto noModel =
        testutil::runDriver({"-r", dir_->file("ref.fa"), "--algo", "DNAModelApply", "-v", calls_, path("x.vcf.gz")});
    EXPECT_NE(noModel.err.find("no model file is provided"), std::string::npos) << noModel.err;
    const auto noRef = testutil::runDriver({"--algo", "DNAModelApply", "-m", good, "-v", calls_, path("x.vcf.gz")});
    EXPECT_NE(noRef.err.find("Missing reference"), std::string::npos) << noRef.err;
}

// decideGenotype takes the genotype, the own row's class and reject probability, whether a
// mirrored row exists, and the mirrored row's class and probability. Class 0 rejects, class 1
// gives 0/1, class 2 gives 1/1, and class 3 keeps the genotype. For a two-ALT genotype with a
// mirror, the row with the lower reject probability decides, and the own row wins ties. For
// example, 0.30 against 0.20 lets the mirror's class 2 write 2/2, and a mirror's class 1 gives
// 0/2.
TEST(DNAModelDecision, GenotypeTable)
{
    struct Case {
        const char* gt;
        int c1;
        double p1;
        bool mirror;
        int c2;
        double p2;
        // An empty string means the genotype is left as it was. The mirrored cases instead write
        // an unphased genotype even when it equals the old one.
        const char* genotype; // "" unchanged
        bool reject;
        double prob;
    };
    const Case cases[] = {
        {"0/1", 0, 0.9, false, 0, 0, "", true, 0.9},
        {"0/1", 1, 0.1, false, 0, 0, "0/1", false, 0.1},
        {"0/1", 2, 0.1, false, 0, 0, "1/1", false, 0.1},
        {"0/1", 3, 0.1, false, 0, 0, "", false, 0.1},
        {"1/2", 1, 0.1, false, 0, 0, "", false, 0.1},
        {"1|2", 1, 0.1, false, 0, 0, "", false, 0.1},
        {"1/2", 0, 0.8, false, 0, 0, "", true, 0.8},
        {"1/2", 1, 0.30, true, 2, 0.20, "2/2", false, 0.20},
        {"1/2", 1, 0.20, true, 2, 0.20, "0/1", false, 0.20},
        {"2|1", 2, 0.10, true, 1, 0.30, "1/1", false, 0.10},
        {"1/2", 3, 0.10, true, 0, 0.90, "1/2", false, 0.10},
        {"1/2", 0, 0.90, true, 1, 0.40, "0/2", false, 0.40},
        {"1/2", 0, 0.90, true, 0, 0.80, "1/2", true, 1.0},
        // Not a two-ALT genotype: the record's own row decides.
        {"0/1", 2, 0.25, true, 1, 0.05, "1/1", false, 0.25},
        {"./.", 0, 0.70, true, 1, 0.05, "", true, 0.70},
    };
    // Rows where both the own and the mirrored class are 0 expect a probability of 1.0, not either
    // row's own value.
    for (const Case& c : cases) {
        const DNAModelDecision d = decideGenotype(c.gt, c.c1, c.p1, c.mirror, c.c2, c.p2);
        EXPECT_EQ(d.genotype, c.genotype) << c.gt << " " << c.c1 << "/" << c.c2;
        EXPECT_EQ(d.reject, c.reject) << c.gt << " " << c.c1 << "/" << c.c2;
        EXPECT_DOUBLE_EQ(d.prob, c.prob) << c.gt << " " << c.c1 << "/" << c.c2;
    }
}

// Input is four class probabilities per row. For each row the class is the first index holding the
// maximum, and the probability kept is that row's class-0 value. Row (0.1, 0.4, 0.4, 0.1) gives
// class 1, not 2, with 0.1. Row (0.2, 0.2, 0.2, 0.4) gives class 3 with 0.2.
TEST(DNAModelDecision, SplitPredictionsTakesTheFirstOfEqualMaxima)
{
    std::vector<int32_t> classes;
    std::vector<double> probs;
    splitPredictions({0.1, 0.4, 0.4, 0.1, 0.7, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.4}, classes, probs);
    EXPECT_EQ(classes, (std::vector<int32_t>{1, 0, 3}));
    EXPECT_EQ(probs, (std::vector<double>{0.1, 0.7, 0.2}));
}

} // namespace

namespace {

// DNAfocus calls of the shared simulated sample (bench/simulate_sample.sh),
// rescored with the default feature lists: a model whose class follows QUAL
// and GQ over the full feature vectors of real calls.
class DNAModelApplySimulated : public testutil::TempDirTest {
protected:
    // sharedData returns the cached sample directory, building it once with the script when
    // absent. It returns an empty string when the build fails, and the script log is then shown.
    // Keys are made per test in tmp_.
    void SetUp() override
    {
        const std::string missing = testutil::missingTools(
            {"bcftools", "tabix", "bgzip", "samtools", "bwa", "art_illumina", "python3", "openssl"});
        if (!missing.empty()) GTEST_SKIP() << missing << " missing";
        std::string log;
        src_ = testutil::sharedData("diploid_sample_0.3mb_30x_v1", [&](const std::string& d) {
            int status = -1;
            log = testutil::capture(
                std::string(RAVELITH_SOURCE_DIR) + "/bench/simulate_sample.sh " + d + " 0.3 30 2 2>&1", &status);
            return status == 0;
        });
        ASSERT_FALSE(src_.empty()) << log;
        ASSERT_EQ(testutil::run("cd " + tmp_.path +
                                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                                " -subj /CN=model -days 2 2>/dev/null"),
                  0);
        setenv(kModelCertVariable, path("cert.pem").c_str(), 1);
        setenv(kModelKeyVariable, path("key.pem").c_str(), 1);
    }
    // The simulated sample's directory, holding ref.fa and sample.bam.
    std::string src_;
};

// Class 0 for QUAL <= 100, class 1 for GQ <= 50, class 2 above; class 3
// never.  Feature 0 is QUAL and 8 GQ in both default lists.
std::string defaultListModel(int maxFeature)
{
    // QUAL at or below 100 scores (5, 0, 0, -5). Above that, GQ at or below 50 scores (-5, 5, 0,
    // -5), and anything higher scores (-5, 0, 5, -5). Passing 70 and 73 gives widths of 71 and 74,
    // the sizes of the default SNP and indel lists.
    return treesHeader(maxFeature) + twoSplits(0, 0, 100, 0, 1e9, 5, -5, -5) + twoSplits(1, 0, 100, 8, 50, 0, 5, 0) +
           twoSplits(2, 0, 100, 8, 50, 0, 0, 5) + leafTree(3, -5) + "end of trees\n";
}

TEST_F(DNAModelApplySimulated, DNAfocusCallsKeepTheirOrderWithVerdicts)
{
    const std::string calls = path("calls.vcf.gz");
    auto run = testutil::runDriver(
        {"-r", src_ + "/ref.fa", "-i", src_ + "/sample.bam", "-t", "2", "--algo", "DNAfocus", calls});
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json doc;
    // An empty model ID is accepted for calls without an ID header line, which DNAfocus output is
    // not shown to carry.
    doc["model_ID"] = "";
    doc["algo_name"] = "DNAfocus";
    doc["algo_param"] = "";
    doc["SNP_model"] = defaultListModel(70);
    doc["INDEL_model"] = defaultListModel(73);
    ASSERT_TRUE(writeModelFile(path("model.bin"), "##Created by the test\n", doc.dump()));
    const std::string out = path("rescored.vcf.gz");
    run = testutil::runDriver(
        {"-r", src_ + "/ref.fa", "-t", "3", "--algo", "DNAModelApply", "-m", path("model.bin"), "-v", calls, out});
    ASSERT_EQ(run.status, 0) << run.err;

    const std::string site = "%CHROM\\t%POS\\t%REF\\t%ALT\\n";
    const std::string before = testutil::output("bcftools query -f '" + site + "' " + calls);
    // The same sites in the same order before and after show that no record was dropped, added or
    // moved.
    EXPECT_EQ(testutil::output("bcftools query -f '" + site + "' " + out), before);
    const auto rows = testutil::lines(
        testutil::output("bcftools query -f '%QUAL\\t%FILTER\\t%INFO/ML_PROB\\t[%GT]\\t[%GQ]\\n' " + out));
    ASSERT_GT(rows.size(), 100u);
    size_t rejected = 0, rewritten = 0;
    for (const std::string& row : rows) {
        const auto f = testutil::split(row, '\t');
        ASSERT_EQ(f.size(), 5u) << row;
        // Rejected rows expect p0(5, 0, 0, -5) ≈ 0.987, printed as 0.99, and accepted rows expect
        // about 0.00005. The 0.006 tolerance covers the two-decimal rounding. Class 2 scores give
        // the same class-0 probability as class 1, so one expected value serves both.
        const bool low = std::stod(f[0]) <= 100;
        EXPECT_EQ(f[1].find("MLrejected") != std::string::npos, low) << row;
        ASSERT_NE(f[2], ".") << row;
        EXPECT_NEAR(std::stod(f[2]), low ? p0(5, 0, 0, -5) : p0(-5, 5, 0, -5), 0.006) << row;
        rejected += low ? 1 : 0;
        // Two-ALT genotypes are skipped because the mirrored row can change them. A GQ of "." is
        // read as -999, which falls at or below 50 and so leads to 0/1.
        if (!low && f[3] != "1/2" && f[3] != "1|2") {
            const bool lowGq = f[4] == "." || std::stod(f[4]) <= 50;
            EXPECT_EQ(f[3], lowGq ? "0/1" : "1/1") << row;
            ++rewritten;
        }
    }
    EXPECT_GT(rejected, 0u);
    EXPECT_GT(rewritten, 0u);
    // index -n counts records through the index, so a zero exit shows the index is readable.
    EXPECT_EQ(testutil::run("bcftools index -n " + out + " > /dev/null"), 0);
}

} // namespace
