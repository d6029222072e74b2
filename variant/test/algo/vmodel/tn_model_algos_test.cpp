// TNModelTrain and TNModelApply through the driver on a simulated
// tumor-normal call set whose annotations tell true calls from false ones:
// training is repeatable from its seed at any thread count, the model
// applied to a held-out contig raises precision at high recall, the output
// is a VCF that bcftools reads, and bad command lines and parameter files
// end with a message and a failure status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/frame/model_file.h"
#include "algo/vmodel/model_file_codec.h"
#include "support/test_util.h"
#include "support/vcf_fixture.h"

namespace {

using testutil::shellQuote;

// A VCF header for two contigs with the INFO and FORMAT fields the features read. The two sample
// columns are TUMOR, then NORMAL.
const char kHeader[] = "##fileformat=VCFv4.2\n"
                       "##contig=<ID=chr1,length=200000>\n"
                       "##contig=<ID=chr2,length=100000>\n"
                       "##FILTER=<ID=LowQual,Description=\"low\">\n"
                       "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"tumor lod\">\n"
                       "##INFO=<ID=NLOD,Number=1,Type=Float,Description=\"normal lod\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"gt\">\n"
                       "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"ad\">\n"
                       "##FORMAT=<ID=AF,Number=1,Type=Float,Description=\"af\">\n"
                       "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"dp\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// One simulated call; truth marks whether it also goes into the truth VCF.
struct Site {
    std::string contig;
    int pos; // 1-based
    std::string ref, alt;
    bool truth;
};

// Suite setup builds the shared data once. It makes a key pair, a random reference, training calls
// on chr1, held-out calls on chr2, a truth set, a parameter file, and model.bin trained with one
// thread. Setup problems are stored in missing_ and failure_ rather than asserted. Each test's
// SetUp then reports them through requireSetup.
class TNModelAlgos : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // If any tool is missing, no directory is made, dir_ stays null, and requireSetup stops
        // every test.
        missing_ = testutil::missingTools({"openssl", "samtools", "bgzip", "tabix", "bcftools"});
        if (!missing_.empty()) return;
        dir_ = new testutil::TempDir("rv_tnmodel");
        const testutil::TempDir& d = *dir_;
        if (testutil::run("cd " + d.path +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                          " -subj /CN=model -days 2 2>/dev/null") != 0) {
            failure_ = "openssl could not make a key pair";
            return;
        }
        // A fixed seed makes the reference and the calls identical on every run.
        std::mt19937 rng(2024);
        // The result is a std::map, so contigs are visited in key order, chr1 then chr2. The
        // running index below depends on that order.
        const std::map<std::string, std::string> seqs =
            testutil::writeRandomReference(d, {{"chr1", 200000}, {"chr2", 100000}}, rng);
        std::string calls[2], truth;
        std::normal_distribution<double> unit(0, 1);
        std::uniform_real_distribution<double> u01(0, 1);
        int index = 0;
        for (const auto& [contig, seq] : seqs) {
            // chr1 gets 1600 training sites and chr2 gets 900 held-out sites.
            const int n = contig == "chr1" ? 1600 : 900;
            std::set<int> chosen;
            // The set drops repeated positions, so drawing continues until n distinct ones exist.
            // Positions run from 100 to size - 201, which leaves room for the 3-base and 12-base
            // REF alleles. Inserting 1995 on chr2 gives 900 or 901 sites, depending on whether
            // that position was already drawn.
            while (static_cast<int>(chosen.size()) < n)
                chosen.insert(100 + static_cast<int>(rng() % (seq.size() - 300)));
            // A deletion across a step boundary (1,000-base steps): scored once.
            if (contig == "chr2") chosen.insert(1995);
            for (int pos : chosen) {
                // pos is 1-based, so the base at pos sits at index pos - 1.
                const char base = seq[static_cast<size_t>(pos - 1)];
                // kind is drawn even for position 1995, which keeps the random sequence the same
                // for the sites that follow. Below 0.7 the site is an SNV, below 0.85 an
                // insertion, and otherwise a deletion.
                const double kind = u01(rng);
                // Braced initialisers are evaluated left to right, so kind is drawn before truth.
                // Half the sites are true on average.
                Site s{contig, pos, std::string(1, base), "", u01(rng) < 0.5};
                if (pos == 1995) {
                    // Position 1995 becomes an 11-base deletion: a 12-base REF with its first base
                    // as ALT.
                    s.ref = seq.substr(static_cast<size_t>(pos - 1), 12);
                    s.alt = std::string(1, base);
                } else if (kind < 0.7) {
                    // Takes the three bases other than REF and picks one of them at random.
                    const std::string others = std::string("ACGT").erase(std::string("ACGT").find(base), 1);
                    s.alt = std::string(1, others[rng() % 3]);
                } else if (kind < 0.85) {
                    // An insertion is REF followed by an extra A.
                    s.alt = s.ref + "A";
                } else {
                    s.ref = seq.substr(static_cast<size_t>(pos - 1), 3);
                }
                // A deletion takes the first REF base as ALT, so a 3-base REF gives a 2-base
                // deletion.
                if (kind >= 0.85 && pos != 1995) s.alt = std::string(1, base);
                // TLOD separates true calls (mean 12) from false ones (mean 6), both with spread
                // 3. NLOD is drawn the same way for both, so it carries no signal.
                const double tlod = (s.truth ? 12 : 6) + 3 * unit(rng), nlod = 5 + 2 * unit(rng);
                // AF averages 0.3 for true calls and 0.1 for false ones, and never falls below
                // 0.01.
                const double af = std::max(0.01, (s.truth ? 0.3 : 0.1) + 0.08 * unit(rng));
                // Depth runs from 20 to 79, and alt reads are AF times depth, rounded. For
                // example, AF 0.3 at depth 40 gives 12 alt reads and 28 ref reads.
                const int dp = 20 + static_cast<int>(rng() % 60), ad = static_cast<int>(af * dp + 0.5);
                char line[512];
                // Every twentieth TLOD is missing.
                const std::string tl = ++index % 20 == 0 ? "." : std::to_string(tlod);
                // index counts across both contigs. QUAL is still written as 3 * TLOD when TLOD is
                // '.', and every seventh record gets LowQual. The normal sample is 0/0 with all
                // its depth on REF.
                std::snprintf(line, sizeof line,
                              "%s\t%d\t.\t%s\t%s\t%.1f\t%s\tTLOD=%s;NLOD=%.2f\tGT:AD:AF:DP\t0/1:%d,%d:%.3f:%d\t"
                              "0/0:%d,0:0:%d\n",
                              contig.c_str(), pos, s.ref.c_str(), s.alt.c_str(), 3 * tlod,
                              index % 7 == 0 ? "LowQual" : "PASS", tl.c_str(), nlod, dp - ad, ad, af, dp, dp, dp);
                calls[contig == "chr1" ? 0 : 1] += line;
                if (s.truth) {
                    truth += contig + "\t" + std::to_string(pos) + "\t.\t" + s.ref + "\t" + s.alt +
                             "\t.\t.\t.\tGT\t0/1\t0/0\n";
                    // Keys use the CHROM:POS:REF:ALT form that the bcftools query below prints.
                    truthSites_.insert(contig + ":" + std::to_string(pos) + ":" + s.ref + ":" + s.alt);
                }
            }
        }
        // Each record is one line, so the line count equals the number of held-out records.
        heldOutRecords_ = static_cast<int>(std::count(calls[1].begin(), calls[1].end(), '\n'));
        testutil::bgzipVcf(d, "train.vcf", kHeader + calls[0]);
        testutil::bgzipVcf(d, "heldout.vcf", kHeader + calls[1]);
        // The truth set holds the true sites of both contigs under the same header.
        testutil::bgzipVcf(d, "truth.vcf", kHeader + truth);
        // The setup run writes its tuning report to tuning.txt, which later tests read.
        d.write("params.json", params("model.bin", "\"Tuning_Info\":\"" + d.file("tuning.txt") + "\","));
        // Training reads the chr1 calls with one thread and the default seed. Its standard error
        // is kept in the failure message.
        if (driver("-t 1 -r " + d.file("ref.fa") + " --algo TNModelTrain -p " + d.file("params.json")) != 0)
            failure_ = "TNModelTrain failed on the simulated calls:\n" + testutil::slurp(d.file("err.txt"));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Also sets the key variables in this process, for the readModelFile and writeModelFile calls
    // made directly.
    void SetUp() override
    {
        testutil::requireSetup(missing_, failure_);
        if (dir_ != nullptr) {
            setenv(kModelCertVariable, dir_->file("cert.pem").c_str(), 1);
            setenv(kModelKeyVariable, dir_->file("key.pem").c_str(), 1);
        }
    }
    void TearDown() override
    {
        unsetenv(kModelCertVariable);
        unsetenv(kModelKeyVariable);
    }

    // Builds parameter JSON for training the chr1 calls against the truth set. extra is inserted
    // before Features, so it must end with a comma. The five features are TLOD, NLOD, tumor AF,
    // tumor alt depth over tumor depth, and QUAL.
    static std::string params(const std::string& model, const std::string& extra = "")
    {
        return "{\"TruthVCF\":\"" + dir_->file("truth.vcf.gz") + "\",\"InputVCF\":\"" + dir_->file("train.vcf.gz") +
               "\",\"Model_Params_File\":\"" + dir_->file(model) + "\"," + extra +
               "\"Features\":\"TLOD,NLOD,AF<0>,AD<0>[1] / DP<0>,QUAL\","
               "\"Preset_Params\":{\"max_num_of_tree_in_the_forest\":25,\"max_depth\":10}}";
    }
    // Runs the driver with the test's keys; standard error in err.txt,
    // standard output in *out.
    static int driver(const std::string& args, std::string* out = nullptr)
    {
        // The keys are passed on the command line, so the child driver receives them whatever this
        // process holds.
        const std::string env = "RAVELITH_MODEL_CERT=" + shellQuote(dir_->file("cert.pem")) +
                                " RAVELITH_MODEL_KEY=" + shellQuote(dir_->file("key.pem")) + " ";
        // Every run rewrites err.txt, so it holds only the last run's messages.
        return testutil::run("cd " + shellQuote(dir_->path) + " && " + env + RAVELITH_DRIVER + " " + args + " 2>" +
                                 shellQuote(dir_->file("err.txt")),
                             out);
    }
    // Opens a sealed model with the test keys and requires a header starting with "##Created on ".
    // Returns the document so runs can be compared.
    static std::string body(const std::string& model)
    {
        std::string header, doc;
        EXPECT_TRUE(readModelFile(dir_->file(model), header, doc)) << model;
        EXPECT_EQ(header.rfind("##Created on ", 0), 0u) << header;
        return doc;
    }

    // A raw pointer created in SetUpTestSuite, deleted in TearDownTestSuite, and shared by every
    // test of the suite.
    static inline testutil::TempDir* dir_ = nullptr;
    static inline std::string missing_, failure_;
    static inline std::set<std::string> truthSites_;
    static inline int heldOutRecords_ = 0;
};

TEST_F(TNModelAlgos, TrainingRepeatsFromItsSeedAtAnyThreadCount)
{
    // model.bin comes from the one-thread training in the suite setup.
    const std::string one = body("model.bin");
    ASSERT_FALSE(one.empty());
    // A depth of 10.9 is read as 10: the same forests.
    std::string p4 = params("model4.bin");
    // 14 is the length of "max_depth":10, counting its quotes and colon.
    p4.replace(p4.find("\"max_depth\":10"), 14, "\"max_depth\":10.9");
    dir_->write("p4.json", p4);
    ASSERT_EQ(driver("-t 4 -r " + dir_->file("ref.fa") + " --algo TNModelTrain -p " + dir_->file("p4.json")), 0)
        << testutil::slurp(dir_->file("err.txt"));
    // Four threads with the default seed must give byte for byte the same document as one thread.
    EXPECT_EQ(body("model4.bin"), one);
    // The same settings with seed 7 must give a different forest.
    ASSERT_EQ(driver("-t 4 -r " + dir_->file("ref.fa") + " --algo TNModelTrain --seed 7 -p " + dir_->file("p4.json")),
              0);
    EXPECT_NE(body("model4.bin"), one);
    // p4.json has no Tuning_Info, so tuning.txt is still the report from the suite setup run.
    const std::string tuning = testutil::slurp(dir_->file("tuning.txt"));
    EXPECT_NE(tuning.find("*******Best cutoff chosen is "), std::string::npos);
    EXPECT_NE(tuning.find("============prediction: TP "), std::string::npos);
    // err.txt now holds the output of the seed-7 run.
    const std::string err = testutil::slurp(dir_->file("err.txt"));
    EXPECT_NE(err.find("Start building SNP Model."), std::string::npos);
    EXPECT_NE(err.find("progress 100%"), std::string::npos);
}

TEST_F(TNModelAlgos, AppliedModelRaisesPrecisionOnHeldOutCalls)
{
    std::string out;
    // Applies the model to the chr2 calls it never saw; the long --vcf form is used here and the
    // short -v form later.
    ASSERT_EQ(driver("-t 2 -r " + dir_->file("ref.fa") + " --algo TNModelApply --vcf " + dir_->file("heldout.vcf.gz") +
                         " -m " + dir_->file("model.bin") + " " + dir_->file("scored.vcf.gz"),
                     &out),
              0)
        << testutil::slurp(dir_->file("err.txt"));
    EXPECT_NE(out.find("Output File " + dir_->file("scored.vcf.gz") + " is produced\n"), std::string::npos) << out;
    // The summary must count every held-out record.
    EXPECT_NE(out.find(", out of total " + std::to_string(heldOutRecords_) + " records. The rate is "),
              std::string::npos)
        << out;

    // bcftools reads the output, with its two new header lines.
    const std::string header = testutil::output("bcftools view -h " + shellQuote(dir_->file("scored.vcf.gz")));
    EXPECT_NE(header.find("##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning probability\">"),
              std::string::npos);
    EXPECT_NE(header.find("##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">"),
              std::string::npos);
    // Each record gives four fields with no spaces (a missing TLOD prints '.'), so reading with >>
    // stays aligned.
    const std::string rows =
        testutil::output("bcftools query -f '%CHROM:%POS:%REF:%ALT\\t%FILTER\\t%INFO/ML_PROB\\t%INFO/"
                         "TLOD\\n' " +
                         shellQuote(dir_->file("scored.vcf.gz")));
    std::istringstream in(rows);
    std::string key, filter, prob, tlod;
    int records = 0, truePos = 0, trueAll = 0, passed = 0, positives = 0;
    while (in >> key >> filter >> prob >> tlod) {
        ++records;
        const bool isTrue = truthSites_.count(key) > 0;
        trueAll += isTrue;
        EXPECT_NE(prob, ".") << key;
        // A passing record keeps its own filter (LowQual) or becomes PASS.
        const bool pass = filter.find("MLrejected") == std::string::npos;
        // Records the model did not reject keep their own filter, so LowQual records count among
        // the passes.
        positives += pass;
        if (pass && filter == "PASS") {
            ++passed;
            truePos += isTrue;
        }
    }
    EXPECT_EQ(records, heldOutRecords_);
    // positives includes the LowQual records the model kept.
    EXPECT_NE(out.find("Total predicted positive cases: " + std::to_string(positives) + ","), std::string::npos);
    char rate[64];
    // The rate goes through float and is printed with %f; for example, 450 of 900 gives "The rate
    // is 0.500000".
    std::snprintf(rate, sizeof rate, "The rate is %f", double(float(double(positives) / records)));
    EXPECT_NE(out.find(rate), std::string::npos) << out;
    // Without a model every call passes: precision is the share of true calls.
    const double baseline = double(trueAll) / records;
    // About half the sites were drawn true, so the baseline sits near 0.5 and precision must
    // exceed roughly 0.8.
    int truePass = 0, allPass = 0;
    std::istringstream again(rows);
    while (again >> key >> filter >> prob >> tlod) {
        if (filter.find("MLrejected") != std::string::npos) continue;
        ++allPass;
        truePass += truthSites_.count(key) > 0;
    }
    // Precision is measured over the records the model kept, recall over all true held-out
    // records.
    const double precision = double(truePass) / allPass, recall = double(truePass) / trueAll;
    EXPECT_GT(precision, baseline + 0.3) << "baseline " << baseline;
    EXPECT_GT(recall, 0.85);

    // The same records with one thread.
    ASSERT_EQ(driver("-t 1 -r " + dir_->file("ref.fa") + " --algo TNModelApply -v " + dir_->file("heldout.vcf.gz") +
                     " -m " + dir_->file("model.bin") + " " + dir_->file("scored1.vcf")),
              0);
    // One thread and two threads must give the same records. bcftools view -H reads both the plain
    // and the compressed output.
    EXPECT_EQ(testutil::output("bcftools view -H " + shellQuote(dir_->file("scored1.vcf"))),
              testutil::output("bcftools view -H " + shellQuote(dir_->file("scored.vcf.gz"))));

    // Scoring the output again replaces the added lines and values.
    ASSERT_EQ(driver("-t 2 -r " + dir_->file("ref.fa") + " --algo TNModelApply -v " + dir_->file("scored.vcf.gz") +
                     " -m " + dir_->file("model.bin") + " " + dir_->file("rescored.vcf.gz")),
              0)
        << testutil::slurp(dir_->file("err.txt"));
    // The input here already carries ML_PROB, MLrejected and the command-line header line from the
    // first scoring.
    const std::string header2 = testutil::output("bcftools view -h " + shellQuote(dir_->file("rescored.vcf.gz")));
    for (const char* line : {"##INFO=<ID=ML_PROB", "##FILTER=<ID=MLrejected", "##RavelithCommandLine.TNModelApply"}) {
        // Each line must be found once and not again after its first position.
        const size_t first = header2.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        EXPECT_EQ(header2.find(line, first + 1), std::string::npos) << line;
    }
    // Rescoring gives the same filters and probabilities, so the old values do not feed into the
    // new ones.
    EXPECT_EQ(
        testutil::output("bcftools query -f '%FILTER %INFO/ML_PROB\\n' " + shellQuote(dir_->file("rescored.vcf.gz"))),
        testutil::output("bcftools query -f '%FILTER %INFO/ML_PROB\\n' " + shellQuote(dir_->file("scored.vcf.gz"))));
}

// The tuning report of a training run, one block per class: the rows, the
// training rows, each cutoff with its performance, the chosen cutoff and the
// rebalancing line when there was one.
struct TuningBlock {
    // -1 marks a value the report did not contain.
    int rows = -1, trainingRows = -1;
    std::vector<std::pair<std::string, double>> cutoffs;
    std::string chosen;
    int rebalancedPositives = -1, rebalancedNegatives = -1;
};

// Splits the report into one block per class. A block starts at the imbalance warning, or at
// "Params used:" unless the open block came from a warning, has its REBALANCE line and has no rows
// yet. So warning, REBALANCE, Params used make a single block.
std::vector<TuningBlock> tuningBlocks(const std::string& text)
{
    std::vector<TuningBlock> blocks;
    std::istringstream in(text);
    std::string line, cutoff;
    while (std::getline(in, line)) {
        int a = 0, b = 0, c = 0;
        if (line.rfind("WARNING: The input data are highly imbalanced", 0) == 0) blocks.emplace_back();
        // REBALANCE lines update the open block, so a warning must already have opened one.
        if (std::sscanf(line.c_str(), "REBALANCE: positive cases-%d | negative cases-%d | total-%d", &a, &b, &c) == 3) {
            blocks.back().rebalancedPositives = a;
            blocks.back().rebalancedNegatives = b;
        }
        if (line.rfind("Params used:", 0) == 0 &&
            (blocks.empty() || blocks.back().rows >= 0 || blocks.back().rebalancedPositives < 0))
            blocks.emplace_back();
        if (std::sscanf(line.c_str(), "Dimension of X %d,", &a) == 1) blocks.back().rows = a;
        if (std::sscanf(line.c_str(), "Dimension of X_train %d,", &a) == 1) blocks.back().trainingRows = a;
        // 23, 27 and 29 are the lengths of the three prefixes. The cutoff text is kept until its
        // performance line arrives.
        if (line.rfind("============cutoff is  ", 0) == 0) cutoff = line.substr(23);
        // Once a cutoff has been chosen, later performance lines belong to the final prediction
        // and are skipped.
        if (line.rfind("============performance is ", 0) == 0 && blocks.back().chosen.empty())
            blocks.back().cutoffs.emplace_back(cutoff, std::atof(line.substr(27).c_str()));
        if (line.rfind("*******Best cutoff chosen is ", 0) == 0) blocks.back().chosen = line.substr(29);
    }
    return blocks;
}

TEST_F(TNModelAlgos, SplitCutoffAndRebalancingOfTheTuningReport)
{
    // The default split trains on the first 80% (rounded up) of the shuffled
    // records; the cutoff is the smallest of those with the best
    // performance (25 trees vote in steps of 0.04, so neighbouring cutoffs
    // tie).
    const std::vector<TuningBlock> blocks = tuningBlocks(testutil::slurp(dir_->file("tuning.txt")));
    // There are two blocks, one for the SNP model and one for the INDEL model.
    ASSERT_EQ(blocks.size(), 2u);
    bool tied = false;
    for (const TuningBlock& b : blocks) {
        ASSERT_GT(b.rows, 0);
        // For example, 1001 rows give ceil(800.8) = 801 training rows.
        EXPECT_EQ(b.trainingRows, int(std::ceil(b.rows * 0.8)));
        EXPECT_EQ(b.rebalancedPositives, -1); // half the calls are true: no rebalancing
        ASSERT_EQ(b.cutoffs.size(), 49u);
        double best = 0;
        std::string want = "0";
        // Strict > keeps the earliest listed cutoff among equal best performances, which is the
        // cutoff the report must choose.
        for (const auto& [k, perf] : b.cutoffs)
            if (perf > best) {
                best = perf;
                want = k;
            }
        // Records whether another cutoff tied the best, which shows the tie rule was exercised.
        for (const auto& [k, perf] : b.cutoffs) tied = tied || (perf == best && k != want);
        EXPECT_EQ(b.chosen, want);
    }
    EXPECT_TRUE(tied) << "no tie at the best performance: the tie rule went untested";

    // A truth set with one true call in eight of the others: the rare true
    // calls are kept, the false ones cut to twice as many.
    std::string sparse = kHeader;
    int n = 0;
    // Keeps truth records 0, 8, 16 and so on, one in eight.
    for (const std::string& line :
         testutil::lines(testutil::output("bcftools view -H " + shellQuote(dir_->file("truth.vcf.gz")))))
        if (n++ % 8 == 0) sparse += line + "\n";
    testutil::bgzipVcf(*dir_, "sparse.vcf", sparse);
    std::string p = params("sparse.bin", "\"Tuning_Info\":\"" + dir_->file("sparse.txt") + "\",");
    // Swaps the truth file path in the parameters for the sparse one.
    p.replace(p.find(dir_->file("truth.vcf.gz")), dir_->file("truth.vcf.gz").size(), dir_->file("sparse.vcf.gz"));
    dir_->write("sparse.json", p);
    ASSERT_EQ(driver("-t 2 -r " + dir_->file("ref.fa") + " --algo TNModelTrain -p " + dir_->file("sparse.json")), 0)
        << testutil::slurp(dir_->file("err.txt"));
    const std::vector<TuningBlock> rebalanced = tuningBlocks(testutil::slurp(dir_->file("sparse.txt")));
    ASSERT_EQ(rebalanced.size(), 2u);
    for (const TuningBlock& b : rebalanced) {
        ASSERT_GT(b.rebalancedPositives, 0);
        // The false calls are cut to twice the true ones, and the training rows are exactly the
        // two groups together.
        EXPECT_EQ(b.rebalancedNegatives, 2 * b.rebalancedPositives);
        EXPECT_EQ(b.trainingRows, 3 * b.rebalancedPositives);
        // With one truth record in eight kept, the true calls stay below a fifth of the training
        // share.
        EXPECT_LT(b.rebalancedPositives, int(std::ceil(b.rows * 0.8)) / 5); // fewer than 20% true
    }
}

TEST_F(TNModelAlgos, RefusesBadCommandLinesAndParameterFiles)
{
    const std::string ref = " -r " + dir_->file("ref.fa");
    const std::string apply = ref + " --algo TNModelApply ";
    // The JSON stops partway through the object.
    dir_->write("notjson.json", "{\"TruthVCF\": ");
    // Two truth files are given for one input file.
    dir_->write("nopairs.json", "{\"TruthVCF\":\"a.vcf.gz,b.vcf.gz\",\"InputVCF\":\"a.vcf.gz\"}");
    // Gives FeaturesSNP alone, with no Features key.
    dir_->write("nofeatures.json", "{\"TruthVCF\":\"" + dir_->file("truth.vcf.gz") + "\",\"InputVCF\":\"" +
                                       dir_->file("train.vcf.gz") +
                                       "\",\"Model_Params_File\":\"x.bin\",\"FeaturesSNP\":\"TLOD\"}");
    // Has no Model_Params_File, so there is nowhere to write the model.
    dir_->write("nomodel.json", "{\"TruthVCF\":\"" + dir_->file("truth.vcf.gz") + "\",\"InputVCF\":\"" +
                                    dir_->file("train.vcf.gz") + "\",\"Features\":\"TLOD\"}");
    // use_surrogates is given as a number rather than a boolean, in place of max_depth.
    dir_->write("badtype.json",
                params("x.bin").replace(params("x.bin").find("\"max_depth\":10"), 14, "\"use_surrogates\":1"));
    dir_->write("badfeature.json", "{\"TruthVCF\":\"" + dir_->file("truth.vcf.gz") + "\",\"InputVCF\":\"" +
                                       dir_->file("train.vcf.gz") +
                                       "\",\"Model_Params_File\":\"x.bin\",\"Features\":\"TLOD,GT<0>\"}");
    // A depth of 0.9 truncates to 0, 1e20 lies beyond 32-bit integers, and a Training_Percentage
    // of 1e300 is out of range.
    for (const auto& [file, value] : {std::pair<const char*, const char*>{"halfdepth.json", "\"max_depth\":0.9"},
                                      {"hugedepth.json", "\"max_depth\":1e20"},
                                      {"hugeshare.json", "\"Training_Percentage\":1e300"}})
        dir_->write(file, params("x.bin").replace(params("x.bin").find("\"max_depth\":10"), 14, value));
    // Sets the tree count to 0.
    dir_->write("notrees.json", params("x.bin").replace(params("x.bin").find("25"), 2, "0"));
    dir_->write("nototal.json",
                params("x.bin").replace(params("x.bin").find("\"max_depth\":10"), 14, "\"Training_Percentage\":0"));
    // Nothing is true: the truth set pairs with nothing.
    dir_->write("notruth.json", "{\"TruthVCF\":\"" + dir_->file("heldout.vcf.gz") + "\",\"InputVCF\":\"" +
                                    dir_->file("train.vcf.gz") + "\",\"Model_Params_File\":\"" +
                                    dir_->file("untrained.bin") + "\",\"Features\":\"TLOD\"}");
    // One header line followed by a tiny base64 body the codec cannot unseal.
    dir_->write("garbage.bin", "#not a model\nAAAA\n");
    // A single header line of 2 MiB, beyond the 1048576-byte bound.
    dir_->write("longheader.bin", "#" + std::string(size_t(1) << 21, 'x') + "\nAAAA\n");
    // The model written over one of the run's inputs.
    dir_->write("overinput.json", "{\"TruthVCF\":\"" + dir_->file("truth.vcf.gz") + "\",\"InputVCF\":\"" +
                                      dir_->file("train.vcf.gz") + "\",\"Model_Params_File\":\"" +
                                      dir_->file("truth.vcf.gz") + "\",\"Features\":\"TLOD\"}");
    // A call set without indels: the INDEL model cannot be trained.
    ASSERT_EQ(testutil::run("cd " + shellQuote(dir_->path) +
                            " && bcftools view -v snps -Oz -o snvs.vcf.gz train.vcf.gz && tabix -f snvs.vcf.gz"),
              0);
    // Trains on the SNV-only copy of the training calls, indexed so it can be read.
    dir_->write("snvs.json", "{\"TruthVCF\":\"" + dir_->file("truth.vcf.gz") + "\",\"InputVCF\":\"" +
                                 dir_->file("snvs.vcf.gz") + "\",\"Model_Params_File\":\"" +
                                 dir_->file("untrained.bin") + "\",\"Features\":\"TLOD\"}");
    // Keeps the truth file's bytes before the runs. overinput.json names that file as the model
    // output, and it must come out unchanged.
    const std::string truthBefore = testutil::slurp(dir_->file("truth.vcf.gz"));
    // A feature of 100,000 terms: refused, not a stack overflow.
    std::string chain = "TLOD";
    // Joins 100000 TLOD terms with '+'.
    for (int i = 1; i < 100000; ++i) chain += "+TLOD";
    // Replaces the first "TLOD," in the feature list with the chain.
    dir_->write("longchain.json", params("chain.bin").replace(params("chain.bin").find("TLOD,"), 5, chain + ","));
    // The trained model with a split of its SNP forest moved to a feature it
    // does not have.
    std::string doc = body("model.bin");
    // Finds the first "var:" in the model document. It and the next character become "var:7", a
    // feature index beyond the five features, so loading must fail with the expected message.
    const size_t var = doc.find("var:");
    ASSERT_NE(var, std::string::npos);
    doc.replace(var, 5, "var:7");
    // Sealed again with a header line, so only the forest is broken.
    ASSERT_TRUE(writeModelFile(dir_->file("badsplit.bin"), "##test\n", doc));
    // Each case pairs driver arguments with a text its standard error must contain. notruth.json
    // fails because its truth calls come from chr2 while the input calls lie on chr1, so no calls
    // pair up.
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {ref + " --algo TNModelTrain", "TNModelTrain: no param file available"},
        {ref + " --algo TNModelTrain -p " + dir_->path, "TNModelTrain: Cannot read the parameter file"},
        {ref + " --algo TNModelTrain -p " + dir_->file("notjson.json"), "is not valid JSON"},
        {ref + " --algo TNModelTrain -p " + dir_->file("nopairs.json"),
         "Number of truth VCF files do not match number of training VCF files."},
        {ref + " --algo TNModelTrain -p " + dir_->file("nofeatures.json"),
         "Features should be specified in Model Parameters File."},
        {ref + " --algo TNModelTrain -p " + dir_->file("nomodel.json"),
         "Please provide a path to output model file by adding Model_Params_File."},
        {ref + " --algo TNModelTrain -p " + dir_->file("badtype.json"), "use_surrogates must be true or false"},
        {ref + " --algo TNModelTrain -p " + dir_->file("badfeature.json"),
         "Non-numeric field GT. Please use Ravelith TNfocus tumor/normal vcf as input."},
        {ref + " --algo TNModelTrain -p " + dir_->file("notrees.json"), "max_num_of_tree_in_the_forest must be"},
        {ref + " --algo TNModelTrain -p " + dir_->file("nototal.json"), "Training_Percentage must be above 0"},
        // A fraction is truncated toward zero: 0.9 is a depth of 0.
        {ref + " --algo TNModelTrain -p " + dir_->file("halfdepth.json"), "max_depth must be at least 1"},
        {ref + " --algo TNModelTrain -p " + dir_->file("hugedepth.json"),
         "max_depth must be a number within 32-bit integers"},
        {ref + " --algo TNModelTrain -p " + dir_->file("hugeshare.json"), "Training_Percentage must be a number"},
        {ref + " --algo TNModelTrain -p " + dir_->file("notruth.json"), "hold no true calls"},
        {ref + " --algo TNModelTrain -p " + dir_->file("snvs.json"), "No INDEL records to train the INDEL model on"},
        {" --algo TNModelTrain -p " + dir_->file("params.json"), "TNModelTrain: Missing reference"},
        {ref + " --algo TNModelTrain -p " + dir_->file("overinput.json"), "truth.vcf.gz"},
        {apply + "-v " + dir_->file("heldout.vcf.gz") + " out.vcf", "TNModelApply: no model file is provided"},
        {apply + "-m " + dir_->file("model.bin") + " out.vcf", "TNModelApply: no vcf file for analysis"},
        {apply + "-v " + dir_->file("heldout.vcf.gz") + " -m " + dir_->file("none.bin") + " out.vcf",
         "TNModelApply: Cannot access the model file"},
        {apply + "-v " + dir_->file("heldout.vcf.gz") + " -m " + dir_->file("garbage.bin") + " out.vcf",
         "Error: TNModelApply: Failed to load the model file"},
        {apply + "-v " + dir_->file("heldout.vcf.gz") + " -m " + dir_->file("badsplit.bin") + " out.vcf",
         "the INDEL model: Failed to read random forest: tree 0 node 0 splits on feature 7, not below the 5 features"},
        // Endless inputs end at a bound.
        {apply + "-v " + dir_->file("heldout.vcf.gz") + " -m /dev/zero out.vcf", "longer than 268435456 bytes"},
        {apply + "-v " + dir_->file("heldout.vcf.gz") + " -m " + dir_->file("longheader.bin") + " out.vcf",
         "a header line is longer than 1048576 bytes"},
        {ref + " --algo TNModelTrain -p /dev/zero", "Cannot read the parameter file /dev/zero: File too large"},
        {ref + " --algo TNModelTrain -p " + dir_->file("longchain.json"), "Failed to parse expression TLOD+TLOD+"},
        {apply + "-v " + dir_->file("heldout.vcf.gz") + " -m " + dir_->file("model.bin"), "missing output file"},
    };
    // Each run must fail, print its message, and not have started growing a forest.
    for (const Case& c : cases) {
        const int status = driver(c.args);
        const std::string err = testutil::slurp(dir_->file("err.txt"));
        EXPECT_NE(status, 0) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        // What can be checked is checked before any forest is grown.
        EXPECT_EQ(err.find("Start building"), std::string::npos) << c.args << "\n" << err;
    }
    // Without a certificate to seal the model the run ends before it reads
    // a record.
    const std::string noCert = "cd " + shellQuote(dir_->path) + " && RAVELITH_MODEL_CERT= " + RAVELITH_DRIVER + ref +
                               " --algo TNModelTrain -p " + dir_->file("params.json") + " 2>" +
                               shellQuote(dir_->file("err.txt"));
    // The empty assignment overrides the certificate path exported in SetUp for this one command;
    // the key is still inherited.
    EXPECT_NE(testutil::run(noCert), 0);
    const std::string noCertErr = testutil::slurp(dir_->file("err.txt"));
    EXPECT_NE(noCertErr.find("TNModelTrain: Cannot seal the model file"), std::string::npos) << noCertErr;
    // The seal check happens before training starts.
    EXPECT_EQ(noCertErr.find("Start building"), std::string::npos) << noCertErr;
    // A failed training leaves no model file behind.
    EXPECT_FALSE(testutil::fileExists(dir_->file("untrained.bin")));
    // Neither failed run that named untrained.bin left that file behind, and the run aimed at the
    // truth file did not change it.
    EXPECT_EQ(testutil::slurp(dir_->file("truth.vcf.gz")), truthBefore);
}

} // namespace
