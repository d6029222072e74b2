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

#include "algo/vmodel/dna_model_document.h"
#include "algo/vmodel/dna_model_record.h"
#include "algo/vmodel/dna_model_train.h"
#include "algo/vmodel/gbm_model_text.h"
#include "algo/vmodel/gbm_xgboost_trainer.h"
#include "base/error.h"
#include "base/input_error.h"
#include "support/test_util.h"

namespace {

class HyperParamFile : public testutil::TempDirTest {
protected:
    std::string file(const std::string& text) { return tmp_.write("hyper.json", text); }
};

TEST_F(HyperParamFile, CommonValuesAndClassSections)
{
    HyperParams snp, indel;
    readHyperParams("T",
                    file("{\"num_leaves\": 31, \"learning_rate\": 1.0, \"seed\": \"x\", \"SNP\": "
                         "{\"num_leaves\": 63, \"feature_fraction\": 0.05}}"),
                    snp, indel);
    EXPECT_EQ(snp.at("num_leaves"), "63");
    EXPECT_EQ(indel.at("num_leaves"), "31");
    EXPECT_EQ(snp.at("learning_rate"), "1");
    EXPECT_EQ(snp.at("feature_fraction"), "0.05");
    EXPECT_EQ(indel.count("feature_fraction"), 0u);
    EXPECT_EQ(indel.at("seed"), "\"x\"");
    HyperParams a, b;
    readHyperParams("T", file("{}"), a, b);
    EXPECT_TRUE(a.empty() && b.empty());
    EXPECT_THROW(readHyperParams("T", path("absent.json"), a, b), RuntimeError);
    EXPECT_THROW(readHyperParams("T", file("{\"num_leaves\": "), a, b), RuntimeError);
    EXPECT_THROW(readHyperParams("T", file("{\"SNP\": 3}"), a, b), RuntimeError);
}

TEST(HyperParamCheck, ValueTable)
{
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"learning_rate", "0", false},   {"learning_rate", "1", true},      {"learning_rate", "\"0.1\"", false},
        {"learning_rate", "1.5", false}, {"feature_fraction", "0.6", true}, {"bagging_fraction", "-0.1", false},
        {"bagging_freq", "0", true},     {"bagging_freq", "-1", false},     {"num_trees", "0", false},
        {"num_trees", "10", true},       {"num_leaves", "x", false},        {"early_stopping_round", "5", true},
        {"seed", "\"anything\"", true},  {"max_depth", "whatever", true},
    };
    for (const Case& c : cases) {
        const HyperParams p = {{c.name, c.text}};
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
        EXPECT_EQ(err.find(std::string("Invalid ") + c.name + " value " + c.text) != std::string::npos, !c.ok) << err;
    }
}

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
        std::vector<int32_t> counts(3, 0);
        EXPECT_EQ(countGenotypeAlleles(c.gt, counts), c.ok) << c.gt;
        EXPECT_EQ(counts, c.counts) << c.gt;
    }
}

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

TEST(TrainingRows, FullPrecisionAndFileNames)
{
    DNAModelData::Record r;
    r.qual = 123.456789012345;
    r.dp = 7;
    r.label = 2;
    static const DNAModelData::SNPEncoders snp;
    static const DNAModelData::INDELEncoders indel;
    DNAModelData::encodeRecord(r, snp, indel);
    const std::string row = formatTrainingRow(r, {"QUAL", "DP"});
    EXPECT_EQ(row, "2,123.456789012345,7\n");
    const auto fields = testutil::split(formatTrainingRow(r, {}), ',');
    EXPECT_EQ(fields.size(), 1 + r.features.size());
    EXPECT_THROW(formatTrainingRow(r, {"NO_SUCH"}), InvalidArgument);

    EXPECT_EQ(DNAModelTrain::fileSuffix(0), ".SNP.train");
    EXPECT_EQ(DNAModelTrain::fileSuffix(3), ".SNP.valid.weight");
    EXPECT_EQ(DNAModelTrain::fileSuffix(10), ".INDEL.test");
    EXPECT_EQ(DNAModelTrain::fileSuffix(11), ".INDEL.test.weight");
    std::vector<int32_t> flags;
    markCategorical({"QUAL", "AC", "RU", "DB_present"}, flags);
    EXPECT_EQ(flags, (std::vector<int32_t>{0, 1, 1, 1}));
}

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
        for (double x : {double(split), double(below), mid, std::nextafter(mid, INFINITY),
                         std::nextafter(mid, -INFINITY), u(rng), double(split) + 1e-12, double(split) - 1e-12})
            ASSERT_EQ(x <= t, static_cast<float>(x) < split) << "split " << split << " x " << x;
    }
    EXPECT_TRUE(std::isinf(floatSplitThreshold(-INFINITY)));
}

// Rows whose class follows two features with noise; a NaN now and then.
BoosterRows makeRows(std::mt19937& rng, size_t n)
{
    BoosterRows rows;
    rows.cols = 3;
    std::normal_distribution<double> noise(0, 0.3);
    std::uniform_real_distribution<double> u(0, 4);
    for (size_t i = 0; i < n; ++i) {
        const double a = u(rng), b = u(rng), c = u(rng);
        rows.x.push_back(static_cast<float>(a));
        rows.x.push_back(i % 17 == 0 ? NAN : static_cast<float>(b));
        rows.x.push_back(static_cast<float>(c));
        rows.label.push_back(static_cast<float>(std::min(3, std::max(0, int(a + 0.5 * b + noise(rng)) % 4))));
        rows.weight.push_back(i % 5 == 0 ? 2.0f : 1.0f);
    }
    return rows;
}

TEST(XGBoostTraining, ModelTextPredictsWhatXGBoostPredicts)
{
    std::mt19937 rng(3);
    const BoosterRows train = makeRows(rng, 1500), valid = makeRows(rng, 400), test;
    const std::map<std::string, std::string> params = {
        {"num_trees", "60"}, {"early_stopping_round", "5"}, {"learning_rate", "0.3"},
        {"num_leaves", "7"}, {"feature_fraction", "1"},     {"bagging_freq", "0"},
        {"seed", "5"},       {"min_child_weight", "1"},     {"reg_lambda", "1"},
        {"max_depth", "-1"},
    };
    const BoosterFit fit = fitBooster(params, train, valid, test, {"a", "b", "c"}, 2);
    ASSERT_GT(fit.iterations, 0);
    const GBMModelText model(fit.modelText);
    ASSERT_EQ(model.numClass(), 4);
    ASSERT_EQ(model.trees().size(), size_t(fit.iterations) * 4);
    ASSERT_EQ(fit.trainingPredictions.size(), train.rows() * 4);
    size_t right = 0;
    for (size_t r = 0; r < train.rows(); ++r) {
        double row[3], p[4];
        for (int k = 0; k < 3; ++k) row[k] = train.x[r * 3 + size_t(k)];
        model.predict(row, p);
        int best = 0;
        for (int k = 0; k < 4; ++k) {
            ASSERT_NEAR(p[k], fit.trainingPredictions[r * 4 + size_t(k)], 1e-6) << "row " << r << " class " << k;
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
    EXPECT_EQ(GBMModelText(fit.modelText).trees().size(), size_t(fit.iterations) * 4);
    EXPECT_THROW(fitBooster(params, BoosterRows(), valid, test, {"a", "b", "c"}, 1), RuntimeError);
}

} // namespace
