// GBMModelText: the decision of one split for every decision type (numerical
// with each missing kind and default side, categorical) as a table, a
// four-class two-iteration model whose probabilities are worked out here
// from the leaves each row reaches, and the texts the reader refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/vmodel/gbm_model_text.h"
#include "base/error.h"

namespace {

// A quiet NaN used as a feature value. Every comparison with NaN is false, so the side it lands on
// shows how the reader handles missing values, not the plain threshold test.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Builds the header the reader parses before the trees. num_tree_per_iteration is set to the class
// count, so a four-class model needs its trees in multiples of four. max_feature_idx 2 with three
// feature names gives three features.
std::string header(int classes, int maxFeature, const std::string& objective)
{
    return "tree\nversion=v3\nnum_class=" + std::to_string(classes) +
           "\nnum_tree_per_iteration=" + std::to_string(classes) +
           "\nlabel_index=0\nmax_feature_idx=" + std::to_string(maxFeature) + "\nobjective=" + objective +
           "\nfeature_names=f0 f1 f2\nfeature_infos=none none none\n\n";
}

// One split on feature 0: leaf 0 (value 10) on the left, leaf 1 (value 20)
// on the right.
std::string oneSplit(int decisionType, const std::string& threshold, const std::string& categorical = "")
{
    // Leaves are written as negative children: -1 names leaf 0 and -2 names leaf 1. The single
    // node therefore sends its left branch to value 10 and its right branch to value 20. num_cat
    // is 1 only when category sets are passed in.
    std::string t = "Tree=0\nnum_leaves=2\nnum_cat=" + std::string(categorical.empty() ? "0" : "1") +
                    "\nsplit_feature=0\nsplit_gain=1\nthreshold=" + threshold +
                    "\ndecision_type=" + std::to_string(decisionType) +
                    "\nleft_child=-1\nright_child=-2\nleaf_value=10 20\nleaf_weight=1 1\nleaf_count=1 1\n";
    // The cat_boundaries and cat_threshold lines go between the leaf lines and the internal_*
    // lines of the block.
    if (!categorical.empty()) t += categorical;
    // The closing blank line separates this tree block from whatever follows, such as the
    // end-of-trees marker.
    return t + "internal_value=0\ninternal_weight=0\ninternal_count=2\nis_linear=0\nshrinkage=1\n\n";
}

TEST(GBMModelText, SplitDecisionTable)
{
    // Categories 1, 3 and 33 go left: words 0b1010 and 0b10 (bit 33 - 32).
    const std::string cats = "cat_boundaries=0 2\ncat_threshold=10 2\n";
    // One row of the table: the decision type and threshold of the split, the value fed as feature
    // 0, and whether that value must reach the left leaf (10) or the right leaf (20).
    struct Case {
        int decisionType;
        const char* threshold;
        double value;
        bool left;
        const char* what;
    };
    // Decision types read as bits. Bit 0 marks a categorical split, bit 1 a default-left side, and
    // the bits above give the missing kind: 4 for zero, 8 for NaN. So 10 = 8 + 2 is NaN missing
    // with default left, and 6 = 4 + 2 is zero missing with default left. With no missing kind,
    // NaN is compared as 0: 0 <= 1.5 goes left, while 0 > -1 goes right.
    const Case cases[] = {
        {0, "1.5", 1.0, true, "at most the threshold"},
        {0, "1.5", 1.5, true, "equal to the threshold"},
        {0, "1.5", 2.0, false, "above the threshold"},
        {0, "1.5", NaN, true, "no missing kind: NaN reads 0"},
        {0, "-1", NaN, false, "no missing kind: NaN reads 0, above -1"},
        {2, "-1", NaN, false, "no missing kind ignores the default side"},
        {4, "1.5", 0.0, false, "zero missing, default right"},
        {4, "1.5", NaN, false, "zero missing: NaN reads 0, missing"},
        {4, "1.5", 1.0, true, "zero missing, other value compared"},
        {6, "-1", 0.0, true, "zero missing, default left"},
        {6, "-1", 5.0, false, "zero missing, other value compared"},
        {8, "1.5", NaN, false, "NaN missing, default right"},
        {8, "1.5", 0.0, true, "NaN missing: zero is a value"},
        {10, "-1", NaN, true, "NaN missing, default left"},
        {10, "-1", 0.0, false, "NaN missing, default left, zero compared"},
        {1, "0", 3.0, true, "category in the set"},
        {1, "0", 2.0, false, "category outside the set"},
        {1, "0", 33.0, true, "category in the second word"},
        {1, "0", 100.0, false, "category past the bitset"},
        {1, "0", NaN, false, "categorical NaN goes right"},
        {1, "0", -1.0, false, "negative category goes right"},
        {3, "0", NaN, false, "categorical NaN goes right whatever the default"},
    };
    // Each case gets a fresh one-tree regression model, so the prediction is exactly the value of
    // the leaf reached.
    for (const Case& c : cases) {
        // Only the categorical cases receive the category sets. A numerical split gets none, so
        // its num_cat stays 0.
        const bool categorical = (c.decisionType & 1) != 0;
        const GBMModelText model(header(1, 2, "regression") +
                                 oneSplit(c.decisionType, c.threshold, categorical ? cats : "") + "end of trees\n");
        // Only feature 0 is split on, so the other two values never matter here.
        const double row[3] = {c.value, 0, 0};
        double out = 0;
        model.predict(row, &out);
        EXPECT_EQ(out, c.left ? 10.0 : 20.0) << c.what;
    }
}

// Four classes, two iterations (eight trees); the leaves of tree t hold
// t + 0.1 * leaf - 0.35, so that every leaf value differs.
TEST(GBMModelText, FourClassSoftmaxMatchesDirectEvaluation)
{
    // Gives the value of a leaf in a tree; for example, tree 3 leaf 1 is 3 + 0.1 - 0.35 = 2.75.
    // Since no two leaves share a value, reaching a wrong leaf changes the sum.
    auto leaf = [](int tree, int l) { return tree + 0.1 * l - 0.35; };
    std::string text = header(4, 2, "multiclass num_class:4");
    // Trees of shape: node 0 on f0 <= 0.5 (NaN missing, default left) ->
    // node 1 on f1 <= 10 (zero missing, default right) | leaf 2; node 1 ->
    // leaf 0 | leaf 1.  Odd trees split on f2 alone (no missing kind).
    for (int t = 0; t < 8; ++t) {
        char leaves[128];
        // %.17g writes enough digits for each double to parse back to the same value, which keeps
        // the 1e-12 tolerances below meaningful.
        std::snprintf(leaves, sizeof leaves, "%.17g %.17g %.17g", leaf(t, 0), leaf(t, 1), leaf(t, 2));
        // In even trees, left_child "1 -1" and right_child "-3 -2" send node 0 to node 1 or leaf
        // 2, and node 1 to leaf 0 or leaf 1. Decision types 10 and 4 give the two nodes different
        // missing kinds. Odd trees cut the leaf list at its last space, keeping two values for
        // their two leaves.
        if (t % 2 == 0)
            text += "Tree=" + std::to_string(t) +
                    "\nnum_leaves=3\nnum_cat=0\nsplit_feature=0 1\nsplit_gain=1 1\nthreshold=0.5 10\n"
                    "decision_type=10 4\nleft_child=1 -1\nright_child=-3 -2\nleaf_value=" +
                    leaves + "\nshrinkage=0.05\n\n";
        else
            text += "Tree=" + std::to_string(t) +
                    "\nnum_leaves=2\nnum_cat=0\nsplit_feature=2\nsplit_gain=1\nthreshold=-2\n"
                    "decision_type=0\nleft_child=-1\nright_child=-2\nleaf_value=" +
                    std::string(leaves).substr(0, std::string(leaves).rfind(' ')) + "\nshrinkage=0.05\n\n";
    }
    // The reader must skip the sections after the end-of-trees marker without error.
    text += "end of trees\n\nfeature_importances:\nf0=1\n\nparameters:\n[boosting: gbdt]\nend of parameters\n";
    text.push_back('\0'); // the stored form ends with a NUL byte

    const GBMModelText model(text);
    // max_feature_idx 2 yields three features.
    ASSERT_EQ(model.numClass(), 4);
    ASSERT_EQ(model.numFeatures(), 3);
    struct Row {
        double f[3];
        int evenLeaf; // leaf of the even trees
        int oddLeaf;  // leaf of the odd trees
    };
    // Traced leaves: for {0.9, 5, -2}, 0.9 > 0.5 sends even trees to leaf 2, and -2 <= -2 sends
    // odd trees to leaf 0. For {NaN, 5, NaN}, node 0's default left and then 5 <= 10 give leaf 0,
    // while odd trees read NaN as 0 > -2, giving leaf 1. Both {0.2, 0, 0} and {0.2, NaN, 0} count
    // as missing at node 1 and take its default right, leaf 1.
    const Row rows[] = {
        {{0.2, 5, -3}, 0, 0},  {{0.2, 11, -1}, 1, 1}, {{0.9, 5, -2}, 2, 0},
        {{NaN, 5, NaN}, 0, 1}, {{0.2, 0, 0}, 1, 1},   {{0.2, NaN, 0}, 1, 1},
    };
    for (const Row& r : rows) {
        double raw[4] = {0, 0, 0, 0};
        // Tree t scores class t % 4, so class 0 sums trees 0 and 4. For the first row that is
        // leaf(0,0) + leaf(4,0) = -0.35 + 3.65 = 3.3, and class 1 gets leaf(1,0) + leaf(5,0) =
        // 0.65 + 4.65 = 5.3.
        for (int t = 0; t < 8; ++t) raw[t % 4] += leaf(t, t % 2 == 0 ? r.evenLeaf : r.oddLeaf);
        // Subtracting the largest raw score before exp leaves the softmax ratios unchanged and
        // keeps exp from overflowing.
        double top = raw[0], sum = 0, expected[4];
        for (double v : raw) top = std::max(top, v);
        for (int k = 0; k < 4; ++k) sum += expected[k] = std::exp(raw[k] - top);
        double got[4];
        model.predict(r.f, got);
        double gotRaw[4];
        // predictRaw must give the summed leaf values before the softmax is applied.
        model.predictRaw(r.f, gotRaw);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(got[k], expected[k] / sum, 1e-12) << "row f0=" << r.f[0] << " class " << k;
            EXPECT_NEAR(gotRaw[k], raw[k], 1e-12);
        }
    }
}

TEST(GBMModelText, BinaryObjectiveUsesTheSigmoidFactor)
{
    // The objective is binary with sigmoid:2. Feature 0 is 1 > 0, so the row reaches the right
    // leaf (20) and the probability is 1 / (1 + exp(-2 * 20)).
    const GBMModelText model(header(1, 2, "binary sigmoid:2") + oneSplit(0, "0") + "end of trees\n");
    const double row[3] = {1, 0, 0}; // leaf value 20
    double out = 0;
    model.predict(row, &out);
    EXPECT_NEAR(out, 1.0 / (1.0 + std::exp(-40.0)), 1e-15);
}

TEST(GBMModelText, RefusesBrokenTexts)
{
    // A valid tree block without header or end marker. Each broken case changes one field of it.
    const std::string ok = oneSplit(0, "0");
    // Replaces the first occurrence of from in the valid block.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = ok;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        std::string text;
        const char* fault;
    };
    // The two-tree case reuses the block with its first six characters, "Tree=0", cut off, so it
    // follows "Tree=1". Each tree sends a row to 1e308 or -1e308, and 1e308 + 1e308 exceeds the
    // largest double (about 1.8e308), so sums turn infinite or NaN although every leaf is finite.
    // The 1e101 leaf is refused although it is finite, and 1e999 cannot be read as a double at
    // all.
    const Case cases[] = {
        {"", "no tree line"},
        {header(1, 2, "regression") + ok, "no end of trees"},
        {header(1, 2, "regression") + "end of trees\n", "no tree"},
        {header(1, 2, "regression") + replaced("leaf_value=10 20", "leaf_value=10") + "end of trees\n",
         "too few leaf values"},
        {header(1, 2, "regression") + replaced("split_feature=0", "split_feature=7") + "end of trees\n",
         "feature past max_feature_idx"},
        {header(1, 2, "regression") + replaced("left_child=-1", "left_child=0") + "end of trees\n",
         "a child pointing back (a loop)"},
        {header(1, 2, "regression") + replaced("right_child=-2", "right_child=-5") + "end of trees\n",
         "a leaf out of range"},
        {header(1, 2, "regression") + replaced("threshold=0", "threshold=x") + "end of trees\n", "no number"},
        {header(1, 2, "regression") + replaced("is_linear=0", "is_linear=1") + "end of trees\n", "linear tree"},
        {header(1, 2, "regression") + replaced("decision_type=0", "decision_type=1") + "end of trees\n",
         "categorical split without category sets"},
        {header(4, 2, "multiclass num_class:4") + ok + "end of trees\n", "trees not a multiple of the classes"},
        // Numbers that are not finite.
        {header(1, 2, "regression") + replaced("leaf_value=10 20", "leaf_value=10 nan") + "end of trees\n",
         "a NaN leaf"},
        {header(1, 2, "regression") + replaced("leaf_value=10 20", "leaf_value=inf 20") + "end of trees\n",
         "an infinite leaf"},
        {header(1, 2, "regression") + replaced("threshold=0", "threshold=nan") + "end of trees\n", "a NaN threshold"},
        // Finite leaves whose sum over the trees is not (NaN scores).
        {header(1, 2, "binary sigmoid:1") + replaced("leaf_value=10 20", "leaf_value=1e308 -1e308") + "Tree=1" +
             replaced("leaf_value=10 20", "leaf_value=1e308 -1e308").substr(6) + "end of trees\n",
         "leaves adding up past the finite numbers"},
        {header(1, 2, "binary sigmoid:1") + replaced("leaf_value=10 20", "leaf_value=1e101 20") + "end of trees\n",
         "a leaf past any trained score"},
        {header(1, 2, "regression") + replaced("threshold=0", "threshold=1e999") + "end of trees\n",
         "a threshold beyond double"},
    };
    // Constructing a model from each text must throw RuntimeError; a case fails if a model gets
    // built anyway.
    for (const Case& c : cases) EXPECT_THROW(GBMModelText{c.text}, RuntimeError) << c.fault;
}

} // namespace
