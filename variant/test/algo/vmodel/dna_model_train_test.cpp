// DNAModelTrain pieces: the hyper-parameter file, the genotype and allele
// rules of the labelling as tables, the training rows at full precision,
// the float split thresholds, and XGBoost's trees written as model text
// that our reader predicts as XGBoost does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/frame/model_file.h"
#include "algo/vmodel/dna_model_document.h"
#include "algo/vmodel/dna_model_record.h"
#include "algo/vmodel/dna_model_train.h"
#include "algo/vmodel/gbm_model_text.h"
#include "algo/vmodel/gbm_xgboost_trainer.h"
#include "algo/vmodel/model_file_codec.h"
#include "base/error.h"
#include "base/input_error.h"
#include "support/test_util.h"
#include "support/vcf_fixture.h"

namespace {

class HyperParamFile : public testutil::TempDirTest {
protected:
    std::string file(const std::string& text) { return tmp_.write("hyper.json", text); }
};

TEST_F(HyperParamFile, CommonValuesAndClassSections)
{
    HyperParams snp, indel;
    // The top-level num_leaves 31 reaches both classes, and the "SNP" section raises it to 63 for
    // SNP alone. feature_fraction appears only inside that section, so the INDEL map lacks it.
    readHyperParams("T",
                    file("{\"num_leaves\": 31, \"learning_rate\": 1.0, \"seed\": \"x\", \"SNP\": "
                         "{\"num_leaves\": 63, \"feature_fraction\": 0.05}}"),
                    snp, indel);
    EXPECT_EQ(snp.at("num_leaves"), "63");
    EXPECT_EQ(indel.at("num_leaves"), "31");
    // Values come back as re-serialised JSON text, not as the source characters: 1.0 is stored as
    // "1".
    EXPECT_EQ(snp.at("learning_rate"), "1");
    EXPECT_EQ(snp.at("feature_fraction"), "0.05");
    EXPECT_EQ(indel.count("feature_fraction"), 0u);
    // A JSON string keeps its quotes, so a later check can tell the string "0.1" from the number
    // 0.1 (see the value table below).
    EXPECT_EQ(indel.at("seed"), "\"x\"");
    HyperParams a, b;
    // An empty object gives two empty maps and raises no error.
    readHyperParams("T", file("{}"), a, b);
    EXPECT_TRUE(a.empty() && b.empty());
    // A missing file, truncated JSON and a class section that is not an object each throw
    // RuntimeError.
    EXPECT_THROW(readHyperParams("T", path("absent.json"), a, b), RuntimeError);
    EXPECT_THROW(readHyperParams("T", file("{\"num_leaves\": "), a, b), RuntimeError);
    EXPECT_THROW(readHyperParams("T", file("{\"SNP\": 3}"), a, b), RuntimeError);
}

// Table of checkHyperParams cases: each case holds one parameter as JSON text, and ok says whether
// that value must pass.
TEST(HyperParamCheck, ValueTable)
{
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    };
    // The ranges these cases pin down: learning_rate must be above 0 and at most 1, and as a
    // quoted string it fails. bagging_freq accepts 0 but not -1. num_trees must be at least 1.
    // num_leaves rejects a non-number. max_depth and seed pass with any text shown here.
    const Case cases[] = {
        {"learning_rate", "0", false},   {"learning_rate", "1", true},      {"learning_rate", "\"0.1\"", false},
        {"learning_rate", "1.5", false}, {"feature_fraction", "0.6", true}, {"bagging_fraction", "-0.1", false},
        {"bagging_freq", "0", true},     {"bagging_freq", "-1", false},     {"num_trees", "0", false},
        {"num_trees", "10", true},       {"num_leaves", "x", false},        {"early_stopping_round", "5", true},
        {"seed", "\"anything\"", true},  {"max_depth", "whatever", true},
    };
    for (const Case& c : cases) {
        const HyperParams p = {{c.name, c.text}};
        // A rejected value is both printed to stderr and thrown as InvalidArgument, so stderr is
        // captured for every case. GetCapturedStderr must end each capture, even when nothing is
        // thrown.
        testing::internal::CaptureStderr();
        bool ok = true;
        try {
            checkHyperParams("T", p);
        } catch (const InvalidArgument& e) {
            ok = false;
            EXPECT_NE(std::string(e.what()).find("Please double check the hyperparameters"), std::string::npos);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.name << " " << c.text;
        // The "Invalid <name> value <text>" line appears exactly when the case is rejected.
        // Accepted values print nothing of that form.
        EXPECT_EQ(err.find(std::string("Invalid ") + c.name + " value " + c.text) != std::string::npos, !c.ok) << err;
    }
}

// countGenotypeAlleles adds per-allele counts into a three-slot vector indexed by allele number.
// Missing alleles "." and an empty genotype count nothing and still succeed. Valid alleles are
// counted even when another allele of the same genotype is bad: "1/5" and "-1/1" both leave
// {0,1,0} and return false.
TEST(Labelling, GenotypeCounts)
{
    struct Case {
        const char* gt;
        std::vector<int32_t> counts;
        bool ok;
    };
    const Case cases[] = {
        {"0/1", {1, 1, 0}, true},   {"1|1", {0, 2, 0}, true},  {"1/2", {0, 1, 1}, true}, {"0/2", {1, 0, 1}, true},
        {"", {0, 0, 0}, true},      {"./.", {0, 0, 0}, true},  {"./1", {0, 1, 0}, true}, {"1/5", {0, 1, 0}, false},
        {"-1/1", {0, 1, 0}, false}, {"a/b", {0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        // Each case starts from zeros, so the whole vector can be compared against the expected
        // counts.
        std::vector<int32_t> counts(3, 0);
        EXPECT_EQ(countGenotypeAlleles(c.gt, counts), c.ok) << c.gt;
        EXPECT_EQ(counts, c.counts) << c.gt;
    }
}

// allelesMatch compares the truth REF/ALT with the call REF/ALT. Two spellings of the same change
// with different shared padding match: ACT>AT and AC>A both delete a C. A different length change
// or a different inserted base does not match. <NON_REF> matches itself.
TEST(Labelling, AlleleMatching)
{
    struct Case {
        const char *tr, *ta, *cr, *ca;
        bool match;
    };
    const Case cases[] = {
        {"A", "G", "A", "G", true},
        {"A", "G", "A", "T", false},
        {"ACT", "AT", "AC", "A", true}, // the same deletion padded by one base
        {"AC", "A", "ACT", "AT", true}, // and the other way round
        {"ACT", "A", "AC", "A", false}, // another length change
        {"A", "AT", "A", "AG", false},
        {"AG", "ATG", "A", "AT", true},
        {"A", "<NON_REF>", "A", "<NON_REF>", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(allelesMatch(c.tr, c.ta, c.cr, c.ca), c.match)
            << c.tr << ">" << c.ta << " vs " << c.cr << ">" << c.ca;
}

TEST(TrainingRows, SixSignificantDigitsAndFileNames)
{
    // The record is encoded first, and formatting then writes the label followed by the chosen
    // features in the given order.
    DNAModelData::Record r;
    r.qual = 123.456789012345;
    r.dp = 7;
    r.label = 2;
    static const DNAModelData::SNPEncoders snp;
    static const DNAModelData::INDELEncoders indel;
    DNAModelData::encodeRecord(r, snp, indel);
    const std::string row = formatTrainingRow(r, {"QUAL", "DP"});
    // Worked example: label 2, QUAL 123.456789012345 printed with six significant digits as
    // 123.457, then DP 7.
    EXPECT_EQ(row, "2,123.457,7\n");
    // An empty feature list writes every encoded feature, giving one label field plus
    // features.size() fields.
    const auto fields = testutil::split(formatTrainingRow(r, {}), ',');
    EXPECT_EQ(fields.size(), 1 + r.features.size());
    // An unknown feature name is an InvalidArgument rather than an empty column.
    EXPECT_THROW(formatTrainingRow(r, {"NO_SUCH"}), InvalidArgument);

    // The expected suffixes are consistent with SNP at indices 0 to 5 and INDEL at 6 to 11, each
    // as train, train.weight, valid, valid.weight, test, test.weight. So 3 is the SNP validation
    // weights and 10 the INDEL test rows. Even indices are data and odd indices are weights, which
    // the run test relies on.
    EXPECT_EQ(DNAModelTrain::fileSuffix(0), ".SNP.train");
    EXPECT_EQ(DNAModelTrain::fileSuffix(3), ".SNP.valid.weight");
    EXPECT_EQ(DNAModelTrain::fileSuffix(10), ".INDEL.test");
    EXPECT_EQ(DNAModelTrain::fileSuffix(11), ".INDEL.test.weight");
    std::vector<int32_t> flags;
    // Of these four names only QUAL is flagged numeric (0); AC, RU and DB_present are flagged
    // categorical (1).
    markCategorical({"QUAL", "AC", "RU", "DB_present"}, flags);
    EXPECT_EQ(flags, (std::vector<int32_t>{0, 1, 1, 1}));
}

// floatSplitThreshold turns a float split into a double t such that x <= t holds exactly when x,
// rounded to float, is below the split. This lets double feature values be compared the way a
// single-precision tree compares them.
TEST(FloatSplit, ThresholdAgreesWithSinglePrecisionComparison)
{
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1000, 1000);
    for (int i = 0; i < 20000; ++i) {
        const float split = static_cast<float>(u(rng));
        const double t = floatSplitThreshold(split);
        // Values around the split, and the double midpoints that round.
        const float below = std::nextafter(split, -INFINITY);
        const double mid = (double(below) + double(split)) / 2;
        // The list also covers a random value and doubles 1e-12 either side of the split, which
        // round back to the split itself.
        for (double x : {double(split), double(below), mid, std::nextafter(mid, INFINITY),
                         std::nextafter(mid, -INFINITY), u(rng), double(split) + 1e-12, double(split) - 1e-12})
            ASSERT_EQ(x <= t, static_cast<float>(x) < split) << "split " << split << " x " << x;
    }
    // A split of -inf has no float below it, so the threshold must be infinite and no finite value
    // falls on the lower side.
    EXPECT_TRUE(std::isinf(floatSplitThreshold(-INFINITY)));
}

// Rows whose class follows two features with noise; a NaN now and then.
BoosterRows makeRows(std::mt19937& rng, size_t n)
{
    // Rows are stored row-major, three floats per row, with a parallel label and weight per row.
    BoosterRows rows;
    rows.cols = 3;
    std::normal_distribution<double> noise(0, 0.3);
    std::uniform_real_distribution<double> u(0, 4);
    for (size_t i = 0; i < n; ++i) {
        const double a = u(rng), b = u(rng), c = u(rng);
        rows.x.push_back(static_cast<float>(a));
        // Every seventeenth row stores NaN for the second column, which exercises missing-value
        // routing in the trees.
        rows.x.push_back(i % 17 == 0 ? NAN : static_cast<float>(b));
        rows.x.push_back(static_cast<float>(c));
        // The label still uses the real b even when the stored column is NaN. Worked example:
        // a=2.3, b=1.0, noise 0.1 gives int(2.9)=2, and %4 plus the clamp keep it in 0..3.
        rows.label.push_back(static_cast<float>(std::min(3, std::max(0, int(a + 0.5 * b + noise(rng)) % 4))));
        // Every fifth row weighs 2, the rest 1, so weighted training is exercised.
        rows.weight.push_back(i % 5 == 0 ? 2.0f : 1.0f);
    }
    return rows;
}

TEST(XGBoostTraining, ModelTextPredictsWhatXGBoostPredicts)
{
    std::mt19937 rng(3);
    // The test set is empty; the validation rows drive early stopping.
    const BoosterRows train = makeRows(rng, 1500), valid = makeRows(rng, 400), test;
    const std::map<std::string, std::string> params = {
        {"num_trees", "60"}, {"early_stopping_round", "5"}, {"learning_rate", "0.3"},
        {"num_leaves", "7"}, {"feature_fraction", "1"},     {"bagging_freq", "0"},
        {"seed", "5"},       {"min_child_weight", "1"},     {"reg_lambda", "1"},
        {"max_depth", "-1"},
    };
    const BoosterFit fit = fitBooster(params, train, valid, test, {"a", "b", "c"}, 2);
    ASSERT_GT(fit.iterations, 0);
    // The model text is parsed by our own reader, whose predictions must then equal XGBoost's
    // training predictions.
    const GBMModelText model(fit.modelText);
    ASSERT_EQ(model.numClass(), 4);
    // Each boosting iteration adds one tree per class, so a four-class fit holds iterations × 4
    // trees.
    ASSERT_EQ(model.trees().size(), size_t(fit.iterations) * 4);
    ASSERT_EQ(fit.trainingPredictions.size(), train.rows() * 4);
    size_t right = 0;
    for (size_t r = 0; r < train.rows(); ++r) {
        double row[3], p[4];
        // The row is widened to double because predict takes doubles. NaN values pass through, so
        // missing handling is compared as well.
        for (int k = 0; k < 3; ++k) row[k] = train.x[r * 3 + size_t(k)];
        model.predict(row, p);
        int best = 0;
        for (int k = 0; k < 4; ++k) {
            ASSERT_NEAR(p[k], fit.trainingPredictions[r * 4 + size_t(k)], 1e-6) << "row " << r << " class " << k;
            // Argmax with ties kept at the lowest class.
            if (p[k] > p[best]) best = k;
        }
        right += best == int(train.label[r]) ? 1 : 0;
    }
    // The model learnt something (four classes: chance is about a quarter).
    EXPECT_GT(right, train.rows() / 2);
}

TEST(XGBoostTraining, EarlyStoppingKeepsTheBestIterations)
{
    std::mt19937 rng(4);
    BoosterRows train = makeRows(rng, 300), valid = makeRows(rng, 200), test;
    // Labels of the validation rows unrelated to the features: the best
    // score comes early and training stops soon after.
    for (float& l : valid.label) l = static_cast<float>(rng() % 4);
    const std::map<std::string, std::string> params = {
        {"num_trees", "200"}, {"early_stopping_round", "3"}, {"learning_rate", "0.5"},
        {"num_leaves", "15"}, {"min_child_weight", "1"},     {"reg_lambda", "0"},
    };
    const BoosterFit fit = fitBooster(params, train, valid, test, {"a", "b", "c"}, 1);
    EXPECT_LT(fit.iterations, 200);
    // The kept model is cut to the reported iteration count, four trees each.
    EXPECT_EQ(GBMModelText(fit.modelText).trees().size(), size_t(fit.iterations) * 4);
    // Training on no rows throws RuntimeError.
    EXPECT_THROW(fitBooster(params, BoosterRows(), valid, test, {"a", "b", "c"}, 1), RuntimeError);
}

TEST(XGBoostTraining, AnEqualScoreIsNoImprovement)
{
    // Rows whose class is the integer part of the first feature, validated
    // on themselves: the error rate reaches its floor within a few rounds
    // and stays there while the log loss still falls.  A score equal to
    // the best is no improvement, so the error rate stops the training
    // three rounds after it reached the floor.
    std::mt19937 rng(5);
    BoosterRows rows = makeRows(rng, 400);
    // The label is floor of the first feature, which lies in [0,4), so the classes are 0 to 3 and
    // exactly learnable.
    for (size_t i = 0; i < rows.label.size(); ++i) rows.label[i] = std::floor(rows.x[i * 3]);
    const std::map<std::string, std::string> params = {
        {"num_trees", "40"},  {"early_stopping_round", "3"}, {"learning_rate", "0.3"},
        {"num_leaves", "15"}, {"min_child_weight", "1"},     {"reg_lambda", "0"},
    };
    // The same rows serve for training and validation; the test set is empty.
    const BoosterFit fit = fitBooster(params, rows, rows, BoosterRows(), {"a", "b", "c"}, 1);
    // 15 is well below the 40 allowed trees: stopping comes soon after the error rate's floor is
    // reached.
    EXPECT_LT(fit.iterations, 15);
    EXPECT_EQ(GBMModelText(fit.modelText).trees().size(), size_t(fit.iterations) * 4);
}

TEST(XGBoostTraining, RefusesParametersThatAreNoIntegers)
{
    std::mt19937 rng(5);
    const BoosterRows train = makeRows(rng, 40), valid = makeRows(rng, 20), test;
    // Non-numeric, zero, fractional, below -1 (max_depth -1 is accepted elsewhere), exponent
    // notation and a word: each must be refused with the parameter's name and text.
    const struct {
        const char *name, *value;
    } cases[] = {{"num_trees", "abc"}, {"num_trees", "0"},      {"early_stopping_round", "2.5"},
                 {"max_depth", "-2"},  {"bagging_freq", "1e3"}, {"num_class", "four"}};
    for (const auto& c : cases) {
        try {
            // A valid num_trees of 2 is the base, and the case then sets or overrides its own
            // parameter.
            std::map<std::string, std::string> params = {{"num_trees", "2"}};
            params[c.name] = c.value;
            fitBooster(params, train, valid, test, {"a", "b", "c"}, 1);
            // Reached only when fitBooster accepted the bad value.
            ADD_FAILURE() << c.name << "=" << c.value << " accepted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("the parameter ") + c.name + " value " + c.value),
                      std::string::npos)
                << e.what();
        }
    }
}

// The expected counts fit one thread plus one per full 50000 rows, capped by the pool size and at
// least one. For example, 120000 rows give 3, 5000000 rows are capped at 8, and a pool of 0 still
// gives 1.
TEST(XGBoostTraining, ThreadsFollowTheRows)
{
    // A few thousand rows are fitted on one thread whatever the pool holds:
    // more made such a fit many times slower.
    const struct {
        int threads;
        size_t rows;
        int expected;
    } cases[] = {{8, 0, 1},      {8, 3000, 1},    {8, 49999, 1},   {8, 50000, 2},
                 {8, 120000, 3}, {8, 5000000, 8}, {2, 1000000, 2}, {0, 1000000, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(boosterThreads(c.threads, c.rows), c.expected) << c.threads << " threads, " << c.rows << " rows";
}

} // namespace

namespace {

// Calls header: the model-ID line, the two contigs at the reference's lengths, INFO fields DP, RU
// and RPA for features, LABEL for pre-labelled input, and one sample.
const char* const kCallsHeader = "##fileformat=VCFv4.2\n"
                                 "##RavelithModelID=m1\n"
                                 "##contig=<ID=chr1,length=5000>\n"
                                 "##contig=<ID=chr2,length=3000>\n"
                                 "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"depth\">\n"
                                 "##INFO=<ID=RU,Number=1,Type=String,Description=\"repeat unit\">\n"
                                 "##INFO=<ID=RPA,Number=.,Type=Integer,Description=\"repeats\">\n"
                                 "##INFO=<ID=LABEL,Number=1,Type=Integer,Description=\"label\">\n"
                                 "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"gt\">\n"
                                 "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"ad\">\n"
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
// Truth header with two samples: TRUTH carries the genotype and QUERY the BD decision (TP or FP).
const char* const kTruthHeader = "##fileformat=VCFv4.2\n"
                                 "##contig=<ID=chr1,length=5000>\n"
                                 "##contig=<ID=chr2,length=3000>\n"
                                 "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"gt\">\n"
                                 "##FORMAT=<ID=BD,Number=1,Type=String,Description=\"decision\">\n"
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n";

// One call, the truth record at its position (empty: none) and the row
// file and row its labelling gives (empty file: no row).
struct LabelCase {
    // call and truth are single VCF body lines; row may hold several lines joined by "\n".
    std::string call, truth, file, row;
};

// The cases are in position order, so their rows concatenate in the order the files are written.
std::vector<LabelCase> labelCases()
{
    // The label comes from the TRUTH genotype of the matched allele: 0/1 gives 1, 1/1 gives 2, and
    // "." at 351 gives 0. For 1/2 both allele rows get 3; for 0/2 AT gets 0 and ATT gets 1. INDEL
    // rows end with RPA_0, the first RPA value. The split uses the 0-based position modulo 100:
    // 1180 (1179) trains, while 1181 (1180) and 1200 (1199) validate.
    return {
        {"chr1\t151\t.\tA\tG\t50\t.\tDP=9\tGT\t0/1", "chr1\t151\t.\tA\tG\t.\t.\t.\tGT:BD\t0/1:TP", ".SNP.train",
         "1,50,9"},
        // Position 180 (0-based) goes to validation.
        {"chr1\t181\t.\tA\tG\t58\t.\tDP=9\tGT\t0/1", "chr1\t181\t.\tA\tG\t.\t.\t.\tGT:BD\t0/1:TP", ".SNP.valid",
         "1,58,9"},
        // Numbers are written with six significant digits.
        {"chr1\t251\t.\tA\tG\t327.77\t.\tDP=9\tGT\t1/1", "chr1\t251\t.\tA\tG\t.\t.\t.\tGT:BD\t1/1:TP", ".SNP.train",
         "2,327.77,9"},
        {"chr1\t351\t.\tA\tC\t1234567\t.\tDP=9\tGT\t0/1", "chr1\t351\t.\tA\tC\t.\t.\t.\tGT:BD\t.:FP", ".SNP.train",
         "0,1.23457e+06,9"},
        // The truth's allele is not the call's: no label.
        {"chr1\t451\t.\tA\tT\t53\t.\tDP=9\tGT\t0/1", "chr1\t451\t.\tA\tG\t.\t.\t.\tGT:BD\t1/1:FP", "", ""},
        // No truth record at the call.
        {"chr1\t551\t.\tA\tC\t54\t.\tDP=9\tGT\t0/1", "", "", ""},
        // The same deletion written with a longer REF.
        {"chr1\t651\t.\tAC\tA\t55\t.\tDP=9;RU=C;RPA=2,1\tGT\t0/1", "chr1\t651\t.\tACT\tAT\t.\t.\t.\tGT:BD\t0/1:FP",
         ".INDEL.train", "1,55,2"},
        // Two ALT alleles, each row labelled by its own allele.
        {"chr1\t751\t.\tA\tAT,ATT\t56\t.\tDP=9;RU=T;RPA=1,2,3\tGT\t1/2",
         "chr1\t751\t.\tA\tAT,ATT\t.\t.\t.\tGT:BD\t1/2:TP", ".INDEL.train", "3,56,1\n3,56,1"},
        {"chr1\t851\t.\tA\tAT,ATT\t57\t.\tDP=9;RU=T;RPA=1,2,3\tGT\t0/2",
         "chr1\t851\t.\tA\tAT,ATT\t.\t.\t.\tGT:BD\t0/2:TP", ".INDEL.train", "0,57,1\n1,57,1"},
        {"chr1\t951\t.\tA\tG\t59\t.\tDP=9\tGT\t0/1", "chr1\t951\t.\tA\tG\t.\t.\t.\tGT:BD\t0/1:XX", "", ""},
        // A true call without a genotype has no label.
        {"chr1\t1051\t.\tA\tG\t60\t.\tDP=9\tGT\t./.", "chr1\t1051\t.\tA\tG\t.\t.\t.\tGT:BD\t0/1:TP", "", ""},
        // Validation takes the 0-based positions 80 to 99 of every hundred.
        {"chr1\t1180\t.\tA\tG\t62\t.\tDP=9\tGT\t0/1", "chr1\t1180\t.\tA\tG\t.\t.\t.\tGT:BD\t0/1:TP", ".SNP.train",
         "1,62,9"},
        {"chr1\t1181\t.\tA\tG\t63\t.\tDP=9\tGT\t0/1", "chr1\t1181\t.\tA\tG\t.\t.\t.\tGT:BD\t0/1:TP", ".SNP.valid",
         "1,63,9"},
        {"chr1\t1200\t.\tA\tG\t64\t.\tDP=9\tGT\t0/1", "chr1\t1200\t.\tA\tG\t.\t.\t.\tGT:BD\t0/1:TP", ".SNP.valid",
         "1,64,9"},
        {"chr1\t1201\t.\tA\tG\t65\t.\tDP=9\tGT\t0/1", "chr1\t1201\t.\tA\tG\t.\t.\t.\tGT:BD\t0/1:TP", ".SNP.train",
         "1,65,9"},
        // The holdout contig goes to the test files.
        {"chr2\t151\t.\tA\tG\t61\t.\tDP=9\tGT\t0/1", "chr2\t151\t.\tA\tG\t.\t.\t.\tGT:BD\t0/1:TP", ".SNP.test",
         "1,61,9"},
    };
}

// SetUp builds a seeded random reference with its index, a self-signed certificate and key
// exported through the model variables, bgzipped calls and truth VCFs, a stencil model, and
// parameter and hyper-parameter files. It skips when a needed tool is absent.
class DNAModelTrainRun : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        const std::string missing = testutil::missingTools({"bgzip", "tabix", "samtools", "openssl"});
        if (!missing.empty()) GTEST_SKIP() << missing << " missing";
        std::mt19937 rng(9);
        std::string fa;
        for (const auto& [name, len] : {std::pair<const char*, int>{"chr1", 5000}, {"chr2", 3000}}) {
            fa += std::string(">") + name + "\n";
            // The comma expression appends a random base, then a newline after every sixtieth
            // base. The lengths match the contig headers.
            for (int i = 0; i < len; ++i) fa += "ACGT"[rng() % 4], fa += (i % 60 == 59 ? "\n" : "");
            fa += "\n";
        }
        tmp_.write("ref.fa", fa);
        ASSERT_EQ(testutil::run("samtools faidx " + path("ref.fa")), 0);
        ASSERT_EQ(testutil::run("cd " + tmp_.path +
                                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                                " -subj /CN=model -days 2 2>/dev/null"),
                  0);
        // Set again on every SetUp, so a test that overrides the certificate does not affect the
        // tests after it.
        setenv(kModelCertVariable, path("cert.pem").c_str(), 1);
        setenv(kModelKeyVariable, path("key.pem").c_str(), 1);
        std::string calls = kCallsHeader, truth = kTruthHeader;
        for (const LabelCase& c : labelCases()) {
            calls += c.call + "\n";
            // "GT:BD\tgt:bd" into the two samples: the truth's GT, the decision.
            if (c.truth.empty()) continue;
            // Worked example: "...\tGT:BD\t0/1:TP" becomes "...\tGT:BD\t0/1:.\t.:TP", giving TRUTH
            // "0/1:." and QUERY ".:TP".
            const size_t tab = c.truth.rfind('\t'), colon = c.truth.rfind(':');
            truth += c.truth.substr(0, tab + 1) + c.truth.substr(tab + 1, colon - tab - 1) +
                     ":.\t.:" + c.truth.substr(colon + 1) + "\n";
        }
        calls_ = testutil::bgzipVcf(tmp_, "calls.vcf", calls);
        truth_ = testutil::bgzipVcf(tmp_, "truth.vcf", truth);
        // The stencil's model_ID and algo_param are carried into the trained model document.
        nlohmann::json stencil = {
            {"model_ID", "m1"}, {"algo_name", "DNAfocus"}, {"algo_param", "--pcr_indel_model none"}};
        ASSERT_TRUE(writeModelFile(path("stencil.model"), "##stencil\n", stencil.dump()));
        // These lists give the three-field rows: label, QUAL and DP for SNPs, and label, QUAL and
        // RPA_0 for INDELs.
        tmp_.write("param.json", "{\"SNP_features\": [\"QUAL\", \"DP\"], \"INDEL_features\": [\"QUAL\", \"RPA_0\"]}");
        tmp_.write("hyper.json", "{\"num_trees\": 20, \"early_stopping_round\": 5}");
    }
    testutil::SpawnResult train(const std::vector<std::string>& extra, const std::string& out)
    {
        // The output path goes last and is left out when empty, which is how the missing-output
        // error is provoked.
        std::vector<std::string> args{"-r", path("ref.fa"), "-t", "2", "--algo", "DNAModelTrain"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!out.empty()) args.push_back(out);
        return testutil::runDriver(args);
    }
    // The standard inputs, with chr2 held out so its calls land in the test files.
    std::vector<std::string> usual() const
    {
        return {"-v",        calls_,
                "-t",        truth_,
                "-m",        path("stencil.model"),
                "-h",        path("hyper.json"),
                "-p",        path("param.json"),
                "--holdout", "chr2"};
    }
    std::string calls_, truth_;
};

TEST_F(DNAModelTrainRun, LabelsAgainstTruthIntoTheTrainingFiles)
{
    std::vector<std::string> args = usual();
    // --out_mat 1 writes only the training files, and -w gives each row the weight 2.5.
    args.insert(args.end(), {"--out_mat", "1", "-w", "2.5"});
    const auto run = train(args, path("out.model"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(testutil::fileExists(path("out.model"))); // --out_mat 1: files only
    std::map<std::string, std::string> expected;
    for (const LabelCase& c : labelCases())
        if (!c.file.empty()) expected[c.file] += c.row + "\n";
    for (int i = 0; i < DNAModelTrain::kFiles; ++i) {
        const std::string suffix = DNAModelTrain::fileSuffix(i);
        ASSERT_TRUE(testutil::fileExists(path("out.model" + suffix))) << suffix;
        const std::string text = testutil::slurp(path("out.model" + suffix));
        // Each odd-indexed file holds one "2.5" line per row of the data file before it, and is
        // empty when that file has no rows.
        if (i % 2 == 0) {
            EXPECT_EQ(text, expected[suffix]) << suffix;
        } else {
            const size_t rows = testutil::lines(expected[DNAModelTrain::fileSuffix(i - 1)]).size();
            std::string weights;
            for (size_t r = 0; r < rows; ++r) weights += "2.5\n";
            EXPECT_EQ(text, weights) << suffix;
        }
    }
}

TEST_F(DNAModelTrainRun, TrainsAModelThatApplies)
{
    // Enough rows for the boosters: the fixture's calls with their LABEL,
    // repeated down the contig.
    std::string calls = kCallsHeader;
    std::mt19937 rng(2);
    // 699 calls, every third one an INDEL. qual is 20 × label plus 0 to 14, so label 0 spans QUAL
    // 0–14, label 1 spans 20–34 and label 2 spans 40–54: QUAL alone separates the classes.
    for (int pos = 10; pos < 4900; pos += 7) {
        const int label = int(rng() % 3);
        const int qual = 20 * label + int(rng() % 15);
        const bool indel = pos % 3 == 0;
        calls += "chr1\t" + std::to_string(pos) + "\t.\t" + (indel ? "A\tAT" : "A\tG") + "\t" + std::to_string(qual) +
                 "\t.\tDP=9;LABEL=" + std::to_string(label) + (indel ? ";RU=T;RPA=2,3" : "") + "\tGT:AD\t0/1:4,5\n";
    }
    // No truth VCF is given, so labels come from the LABEL INFO field.
    const std::string labelled = testutil::bgzipVcf(tmp_, "labelled.vcf", calls);
    tmp_.write("fast.json",
               "{\"num_trees\": 40, \"early_stopping_round\": 10, \"learning_rate\": 0.5, \"feature_fraction\": 1}");
    const auto run = train({"-v", labelled, "-m", path("stencil.model"), "-h", path("fast.json"), "-p",
                            path("param.json"), "--out_mat", "2"},
                           path("trained.model"));
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(testutil::fileExists(path("trained.model.SNP.train"))); // kept with --out_mat 2
    // The model document, read back: identity from the stencil, the lists
    // in force, both boosters four-class models over their lists.
    std::string head, body;
    ASSERT_TRUE(readModelFile(path("trained.model"), head, body));
    // The head must begin with the creation line.
    EXPECT_EQ(head.rfind("##Created on ", 0), 0u) << head;
    const nlohmann::json doc = nlohmann::json::parse(body);
    // Keys are serialised in sorted order, so INDEL_features comes first, followed by the INDEL
    // model text starting with "tree\n".
    EXPECT_EQ(body.rfind("{\"INDEL_features\":[\"QUAL\",\"RPA_0\"],\"INDEL_model\":\"tree\\n", 0), 0u);
    EXPECT_EQ(doc["model_ID"], "m1");
    EXPECT_EQ(doc["algo_param"], "--pcr_indel_model none");
    EXPECT_EQ(doc["SNP_features"], nlohmann::json({"QUAL", "DP"}));
    // Each model text is stored with its terminating NUL.
    for (const char* key : {"SNP_model", "INDEL_model"}) {
        const std::string text = doc[key].get<std::string>();
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\0') << key;
        EXPECT_EQ(text.find('\0'), text.size() - 1) << key;
    }
    // The escaped NUL ends INDEL_model right before the SNP_features key.
    EXPECT_NE(body.find("\\u0000\",\"SNP_features\""), std::string::npos);
    const GBMModelText snp(doc["SNP_model"].get<std::string>());
    EXPECT_EQ(snp.numClass(), 4);
    EXPECT_EQ(snp.numFeatures(), 2);
    // The classes follow QUAL: the model tells them apart.
    double low[2] = {5, 9}, high[2] = {45, 9}, p[4];
    snp.predict(low, p);
    EXPECT_EQ(std::max_element(p, p + 4) - p, 0);
    snp.predict(high, p);
    EXPECT_EQ(std::max_element(p, p + 4) - p, 2);

    // DNAModelApply takes the model.
    const auto apply = testutil::runDriver({"-r", path("ref.fa"), "--algo", "DNAModelApply", "-m",
                                            path("trained.model"), "-v", labelled, path("applied.vcf.gz")});
    EXPECT_EQ(apply.status, 0) << apply.err;

    // Without a temporary directory and --out_mat 0 the training files sit
    // beside the model: they go, the model stays.
    const auto again =
        train({"-v", labelled, "-m", path("stencil.model"), "-h", path("hyper.json"), "-p", path("param.json")},
              path("again.model"));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(testutil::fileExists(path("again.model")));
    EXPECT_FALSE(testutil::fileExists(path("again.model.SNP.train")));
}

TEST_F(DNAModelTrainRun, OptionAndInputErrors)
{
    const std::string oneSample =
        testutil::bgzipVcf(tmp_, "one.vcf", std::string(kCallsHeader) + labelCases().front().call + "\n");
    std::string noIdHeader = kCallsHeader;
    // Removes the model-ID header line; 21 is its length including the newline.
    noIdHeader.erase(noIdHeader.find("##RavelithModelID=m1\n"), 21);
    const std::string noId = testutil::bgzipVcf(tmp_, "noid.vcf", noIdHeader + labelCases().front().call + "\n");
    tmp_.write("bad_hyper.json", "{\"SNP\": {\"num_trees\": 0, \"learning_rate\": 2, \"num_leaves\": \"x\"}}");
    // Truth genotypes naming no allele of their record, a call genotype
    // likewise, and labels that are no label: the run stops naming the file.
    const std::string callAt351 = "chr1\t351\t.\tA\tC\t52\t.\tDP=9\tGT\t0/1\n";
    const std::string calls351 = testutil::bgzipVcf(tmp_, "c351.vcf", kCallsHeader + callAt351);
    const std::string truth79 = testutil::bgzipVcf(
        tmp_, "t79.vcf", std::string(kTruthHeader) + "chr1\t351\t.\tA\tC\t.\t.\t.\tGT:BD\t7/9:.\t.:FP\n");
    const std::string truthBytes = testutil::bgzipVcf(
        tmp_, "tbytes.vcf", std::string(kTruthHeader) + "chr1\t351\t.\tA\tC\t.\t.\t.\tGT:BD\t\x01\x02:.\t.:FP\n");
    const std::string call79 =
        testutil::bgzipVcf(tmp_, "c79.vcf", std::string(kCallsHeader) + "chr1\t151\t.\tA\tG\t50\t.\tDP=9\tGT\t7/9\n");
    const std::string labelAbc = testutil::bgzipVcf(
        tmp_, "labc.vcf", std::string(kCallsHeader) + "chr1\t151\t.\tA\tG\t50\t.\tDP=9;LABEL=abc\tGT\t0/1\n");
    const std::string label9 = testutil::bgzipVcf(
        tmp_, "l9.vcf", std::string(kCallsHeader) + "chr1\t151\t.\tA\tG\t50\t.\tDP=9;LABEL=9\tGT\t0/1\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string m = path("stencil.model"), h = path("hyper.json");
    // Every case must fail with a non-zero status and print its message. /dev/zero stands in for
    // an input past the size limits.
    const std::vector<Case> cases = {
        {{"-v", calls_, "-m", m, "-h", h, "-p", path("absent.json")}, "Cannot read the parameter file"},
        {{"-v", calls_, "-m", m, "-h", path("absent.json")}, "is not readable"},
        {{"-v", calls_, "-m", m}, "DNAModelTrain: No hyper parameter file is given (option --hyper_param)"},
        {{"-v", calls_, "-m", m, "-h", "/dev/zero"}, "Hyper parameter file /dev/zero is not readable: File too large"},
        {{"-v", calls_, "-m", m, "-h", h, "-p", "/dev/zero"}, "parameter file /dev/zero: File too large"},
        {{"-v", calls_, "-m", "/dev/zero", "-h", h}, "longer than 268435456 bytes"},
        {{"-v", calls351, "-t", truth79, "-m", m, "-h", h},
         "The VCF " + truth79 + " has the genotype 7/9 at chr1:351, which names no allele of its record"},
        {{"-v", calls351, "-t", truthBytes, "-m", m, "-h", h}, "The VCF " + truthBytes + " has the genotype "},
        {{"-v", call79, "-t", truth_, "-m", m, "-h", h},
         "The VCF " + call79 + " has the genotype 7/9 at chr1:151, which names no allele of its record"},
        {{"-v", labelAbc, "-m", m, "-h", h}, "The input VCF " + labelAbc + " has LABEL=abc at chr1:151"},
        {{"-v", label9, "-m", m, "-h", h}, "The input VCF " + label9 + " has LABEL=9 at chr1:151"},
        {{"-v", calls_, "-m", m, "-h", h}, "No SNP call of " + calls_ + " has a label to train on"},
        {{"-v", calls_, "-m", m, "-h", path("bad_hyper.json")}, "Please double check the hyperparameters"},
        {{"-v", calls_, "-m", m, "-h", path("bad_hyper.json")}, "Invalid learning_rate value 2"},
        {{"-v", calls_, "-m", m, "-h", h, "--out_mat", "3"}, "Invalid out_mat value"},
        {{"-v", calls_, "-m", m, "-h", h, "-w", "x"}, "only numbers are allowed"},
        {{"-v", calls_, "-m", m, "-h", h, "-w", "0"}, "weight must be positive"},
        {{"-v", calls_, "-m", m, "-h", h, "-w", "inf"}, "weight inf is out of range"},
        {{"-v", calls_, "-m", m, "-h", h, "-w", "1e39"}, "weight 1e39 is out of range"},
        {{"-v", calls_, "-m", m, "-h", h, "-w", "1", "-w", "2"}, "Number of weights does not match"},
        {{"-v", calls_, "-v", calls_, "-t", truth_, "-m", m, "-h", h}, "Number of truth VCF files does not match"},
        {{"-v", calls_, "-t", oneSample, "-m", m, "-h", h}, "has other than 2 samples"},
        {{"-v", noId, "-m", m, "-h", h}, "does not contain a model ID"},
        {{"-v", calls_, "-m", path("absent.model"), "-h", h}, "Failed to load model file"},
        {{"-v", calls_, "-m", m, "-h", h, "--bogus", "1"}, "Unkown option"},
    };
    for (const Case& c : cases) {
        const auto run = train(c.args, path("err.model"));
        EXPECT_NE(run.status, 0) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << "\n" << run.err;
    }
    // With no output path the error names the output file.
    EXPECT_NE(train({"-v", calls_, "-m", m, "-h", h}, "").err.find("output file"), std::string::npos);
}

// Without a certificate to seal the model the run is refused before any
// work, with the status of an option error (as TNModelTrain's), and leaves
// neither model nor training files.
TEST_F(DNAModelTrainRun, RefusedWithoutACertificate)
{
    // Both an empty certificate variable and a path to a missing file must be refused.
    for (const char* cert : {"", "absent.pem"}) {
        SCOPED_TRACE(cert);
        // path(cert) lives until the end of the statement, long enough for setenv to copy the
        // string.
        setenv(kModelCertVariable, *cert ? path(cert).c_str() : "", 1);
        std::vector<std::string> args = usual();
        args.insert(args.end(), {"--out_mat", "2"});
        const auto run = train(args, path("sealed.model"));
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("Error: DNAModelTrain: Cannot seal the model file " + path("sealed.model")),
                  std::string::npos)
            << run.err;
        // Exactly one "Error: " line is printed.
        EXPECT_EQ(run.err.find("Error: "), run.err.rfind("Error: ")) << run.err;
        EXPECT_FALSE(testutil::fileExists(path("sealed.model")));
        EXPECT_FALSE(testutil::fileExists(path("sealed.model.SNP.train")));
    }
}

// In --passthru mode the named model texts are packed into a sealed document without training.
// With no algo_param given, the field reads back as null.
TEST_F(DNAModelTrainRun, PacksModelTextsInTheNonTraversalMode)
{
    tmp_.write("snp.txt", "tree\nSNP text\n");
    tmp_.write("indel.txt", "tree\nINDEL text\n");
    tmp_.write("pack.json", "{\"model_ID\": \"p1\", \"algo_name\": \"DNAfocus\", \"SNP_model\": \"" + path("snp.txt") +
                                "\", \"INDEL_model\": \"" + path("indel.txt") + "\"}");
    const auto run =
        testutil::runDriver({"--passthru", "--algo", "DNAModelTrain", "-p", path("pack.json"), path("packed.model")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string head, body;
    ASSERT_TRUE(readModelFile(path("packed.model"), head, body));
    const nlohmann::json doc = nlohmann::json::parse(body);
    EXPECT_EQ(doc["SNP_model"], "tree\nSNP text\n");
    EXPECT_EQ(doc["INDEL_model"], "tree\nINDEL text\n");
    EXPECT_TRUE(doc["algo_param"].is_null());
    EXPECT_EQ(doc["model_ID"], "p1");
    const auto missing = testutil::runDriver(
        {"--passthru", "--algo", "DNAModelTrain", "-p", path("absent.json"), path("packed2.model")});
    // A missing parameter file in this mode is reported as missing.
    EXPECT_NE(missing.err.find("Missing parameter file"), std::string::npos) << missing.err;
}

} // namespace
