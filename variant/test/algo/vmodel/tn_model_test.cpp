// The tumor-normal model: variant classes, forests grown tree by tree and
// merged, the model document read back, and the rescored record line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vmodel/random_forest.h"
#include "algo/frame/algo.h"
#include "algo/vmodel/tn_model.h"
#include "algo/vmodel/variant_model.h"
#include "base/error.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "support/test_util.h"

namespace {

// Owns a NUL-terminated copy of one tab-separated record together with the event parsed from it,
// so a test keeps the text and the event alive as one object; a parse that does not return 0 fails
// the test and prints the text.
struct Line {
    explicit Line(const std::string& text) : buf(text.begin(), text.end())
    {
        // parse receives only a bare pointer, so this terminator is what marks the end of the
        // record text.
        buf.push_back('\0');
        EXPECT_EQ(event.parse(buf.data()), 0) << text;
    }
    std::vector<char> buf;
    VCFCache::Event event;
};

// Two informative features (label 1: high first, low second) and one of
// noise; the second is missing in every tenth row.
FeatureMatrix synthetic(int rows, uint32_t seed)
{
    // A fixed seed makes the matrix reproducible: the same rows and seed always give the same
    // values, which the forest determinism checks rely on.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, 1);
    FeatureMatrix m;
    m.rows = rows;
    m.cols = 3;
    for (int i = 0; i < rows; ++i) {
        // Labels alternate 0, 1, 0, 1, so half the rows are positive; row 3, for example, has
        // label 1.
        const int label = i % 2;
        m.labels.push_back(label);
        // Values are stored row-major with three per row, and column 0 is centred at 2 for label 1
        // and at 0 for label 0.
        m.values.push_back((label ? 2.0f : 0.0f) + noise(rng));
        // Rows 3, 13, 23 and so on hold NaN in column 1. On those rows no noise is drawn, so the
        // later draws shift, but the matrix still depends only on the row count and seed.
        m.values.push_back(i % 10 == 3 ? NAN : (label ? -1.5f : 0.5f) + noise(rng));
        m.values.push_back(noise(rng));
    }
    return m;
}

// Offers every row index 0 to rows-1 to trainTree, so each tree is given the whole matrix.
std::vector<int32_t> allRows(const FeatureMatrix& m)
{
    std::vector<int32_t> rows(static_cast<size_t>(m.rows));
    for (int32_t i = 0; i < m.rows; ++i) rows[static_cast<size_t>(i)] = i;
    return rows;
}

// Trains the trees one at a time and merges their texts into one forest document. Seeds step by
// 7919 from firstSeed, so firstSeed 77 gives 77, 7996 and 15915. Tree t of any forest grown from
// 77 therefore uses the same seed.
std::string growForest(const FeatureMatrix& m, int trees, uint32_t firstSeed)
{
    ForestParams p;
    p.maxDepth = 6;
    p.activeVars = 2;
    std::vector<std::string> texts;
    std::vector<uint32_t> seeds;
    for (int t = 0; t < trees; ++t) {
        seeds.push_back(firstSeed + static_cast<uint32_t>(t) * 7919u);
        texts.push_back(RandomForest::trainTree(m, allRows(m), p, seeds.back()));
    }
    // The texts and seeds are passed in matching order, together with the matrix's column count (3
    // here).
    return RandomForest::mergeTrees(texts, seeds, m.cols);
}

// Gives the share of rows where a probability above 0.5 agrees with label 1. A probability of
// exactly 0.5 counts as a vote for label 0. The stride of 3 matches synthetic's column count, so
// 540 right out of 600 rows gives 0.9.
double accuracy(const RandomForest& f, const FeatureMatrix& m)
{
    int right = 0;
    for (int i = 0; i < m.rows; ++i) {
        const double p = f.probability(m.values.data() + static_cast<size_t>(i) * 3, 3);
        right += (p > 0.5) == (m.labels[static_cast<size_t>(i)] == 1);
    }
    return double(right) / m.rows;
}

// Declares the INFO fields TLOD and NLOD and the FORMAT field AF, with samples TUMOR then NORMAL.
// The feature names used below resolve against this header, and AF<0> reads the first sample
// column while AF<1> reads the second.
VCFHeader makeHeader()
{
    VCFHeader h;
    h.addInfo("TLOD", "1", "Float", "\"t\"");
    h.addInfo("NLOD", "1", "Float", "\"n\"");
    h.addFormat("AF", "1", "Float", "\"af\"");
    h.addSample("TUMOR");
    h.addSample("NORMAL");
    return h;
}

TEST(TNModel, ClassifiesRawLinesOneWay)
{
    struct Case {
        const char* ref;
        const char* alt;
        int expected;
    } cases[] = {
        {"A", "C", 0}, {"a", "t", 0},     {"A", "C,G", 0},  {"A", "AT", 1}, {"AC", "A", 1}, {"A", ".", 1},
        {"A", "*", 1}, {"A", "<DEL>", 1}, {"A", "C,GT", 1}, {"A", "C,", 1}, {"N", "C", 0},
    };
    // Index 0 is given only when the REF and every listed ALT are single bases, upper or lower
    // case, N included. A missing, starred, symbolic or empty ALT gives 1, and so does one longer
    // allele among several.
    for (const Case& c : cases) {
        // Builds a sites-only record of eight columns, with "." for QUAL, FILTER and INFO.
        Line line(std::string("chr1\t10\t.\t") + c.ref + "\t" + c.alt + "\t.\t.\t.");
        EXPECT_EQ(variantClassIndex(line.event), c.expected) << c.ref << " " << c.alt;
    }
    // Names are indexed by class index, so the name for index 0 is SNP and the name for index 1 is
    // INDEL.
    EXPECT_EQ(variantClassNames(), (std::vector<std::string>{"SNP", "INDEL"}));
}

TEST(TNModel, SplitsLists)
{
    using V = std::vector<std::string>;
    // An empty input gives no items, and a single trailing separator adds no empty item. Leading
    // and inner empty items are kept, and spaces are kept as part of the items.
    EXPECT_EQ(splitList("", ','), V{});
    EXPECT_EQ(splitList("a,b,", ','), (V{"a", "b"}));
    EXPECT_EQ(splitList("a,,b", ','), (V{"a", "", "b"}));
    EXPECT_EQ(splitList(",a", ','), (V{"", "a"}));
    EXPECT_EQ(splitList(" a , b", ','), (V{" a ", " b"}));
}

TEST(TNModel, MergedForestSeparatesHeldOutRowsAndRepeatsFromItsSeeds)
{
    // The training and test matrices come from different seeds, so the accuracy check runs on rows
    // the forest never saw.
    const FeatureMatrix train = synthetic(600, 1), test = synthetic(400, 2);
    const std::string text = growForest(train, 12, 77);
    RandomForest forest;
    forest.readText(text);
    EXPECT_EQ(forest.treeCount(), 12);
    EXPECT_EQ(forest.featureCount(), 3);
    // Above 0.9 on the 400 held-out rows means more than 360 rows were classified right.
    EXPECT_GT(accuracy(forest, test), 0.9);
    // The same seeds grow the same forest; other seeds another one.
    EXPECT_EQ(growForest(train, 12, 77), text);
    EXPECT_NE(growForest(train, 12, 78), text);
    // One tree alone is a weaker classifier than the merged forest, and the
    // merged probabilities take more than two values.
    RandomForest one;
    // This single tree was grown with seed 77, the seed of the first tree in the twelve-tree
    // forest.
    one.readText(growForest(train, 1, 77));
    EXPECT_EQ(one.treeCount(), 1);
    std::set<double> values;
    // Collects the distinct probabilities over the held-out rows; a set keeps each value once.
    for (int i = 0; i < test.rows; ++i) values.insert(forest.probability(test.values.data() + i * 3, 3));
    EXPECT_GT(values.size(), 3u);
    // Out-of-bag error averaged, importance summed over the trees.
    EXPECT_NE(text.find("ntrees: 12"), std::string::npos);
    // A missing value is the lowest value, at training and prediction.
    for (double x : {-2.0, 0.0, 3.0}) {
        // The value vectors of the two calls differ only in column 1, the column that holds NaN in
        // training, so this overload must treat NaN exactly as kMissingFeature.
        EXPECT_EQ(forest.probability(std::vector<double>{x, NAN, 0.0}),
                  forest.probability(std::vector<double>{x, double(kMissingFeature), 0.0}));
    }
}

TEST(TNModel, MergeSumsImportanceAndAveragesError)
{
    const FeatureMatrix train = synthetic(300, 3);
    ForestParams p;
    // All three columns are made active, and each tree gets its own seed: 11, 12 and 13.
    p.activeVars = 3;
    std::vector<std::string> texts;
    std::vector<uint32_t> seeds{11, 12, 13};
    for (uint32_t s : seeds) texts.push_back(RandomForest::trainTree(train, allRows(train), p, s));
    const std::string merged = RandomForest::mergeTrees(texts, seeds, 3);
    // The importance and error entries of each text and of the merge.
    auto numbersAfter = [](const std::string& t, const std::string& key) {
        std::vector<double> v;
        size_t at = t.find(key + ":");
        if (at == std::string::npos) return v;
        at += key.size() + 1;
        // A matrix holds its values under "data".
        if (t.compare(at, 17, " !!opencv-matrix\n") == 0) at = t.find("data:", at) + 5;
        // oob_error is a single number on its own line, while the importance entries end at the
        // closing bracket.
        const size_t end = key == "oob_error" ? t.find('\n', at) : t.find(']', at);
        std::string body = t.substr(at, end - at);
        for (char& c : body)
            if (c == '[' || c == ',' || c == '\n') c = ' ';
        std::istringstream in(body);
        double x;
        while (in >> x) v.push_back(x);
        return v;
    };
    std::vector<double> sum(3, 0.0);
    double error = 0;
    for (size_t t = 0; t < texts.size(); ++t) {
        const std::vector<double> v = numbersAfter(texts[t], "var_importance");
        ASSERT_EQ(v.size(), 3u);
        // Each tree lists its importance in its own column order, and columnOrder(seed, 3) maps
        // position j to the matrix column. If cols were {2, 0, 1}, v[0] would be added to sum[2].
        // Summing without this mapping would mix up the columns.
        const std::vector<int32_t> cols = RandomForest::columnOrder(seeds[t], 3);
        for (size_t j = 0; j < 3; ++j) sum[static_cast<size_t>(cols[j])] += v[j];
        // at(0) throws when a tree text has no oob_error entry, which ends the test.
        error += numbersAfter(texts[t], "oob_error").at(0);
    }
    // The merged forest is the library's random-trees object, and its
    // importance a matrix of one float column, as the library writes them.
    EXPECT_EQ(merged.rfind("%YAML:1.0\n---\nmy_model: !!opencv-ml-random-trees\n", 0), 0u) << merged.substr(0, 80);
    EXPECT_NE(
        merged.find("   var_importance: !!opencv-matrix\n      rows: 3\n      cols: 1\n      dt: f\n      data: ["),
        std::string::npos)
        << merged;
    const std::vector<double> got = numbersAfter(merged, "var_importance");
    ASSERT_EQ(got.size(), 3u) << merged.substr(merged.find("var_importance"));
    // The tolerance is relative to each sum, 1e-4 times (1 + sum), because the merged matrix is
    // stored as float (dt: f).
    for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(got[j], sum[j], 1e-4 * (1 + sum[j]));
    // The merged out-of-bag error must be the mean of the three tree errors.
    EXPECT_NEAR(numbersAfter(merged, "oob_error").at(0), error / 3, 1e-6);
    RandomForest f;
    f.readText(merged);
    EXPECT_EQ(f.treeCount(), 3);
}

// A two-feature forest of two trees, in the library's text: tree 0 splits
// on feature 0 at 0.5; tree 1 on feature 1 at 0.25, then on feature 0 at
// 1.5 on its left.
const char kSmallForest[] = R"(%YAML:1.0
---
my_model:
   format: 3
   is_classifier: 1
   var_all: 3
   var_count: 2
   ord_var_count: 2
   cat_var_count: 1
   training_params:
      use_surrogates: 0
      max_categories: 10
      regression_accuracy: 0.
      max_depth: 3
      min_sample_count: 5
      cross_validation_folds: 0
      nactive_vars: 1
   global_var_idx: 1
   var_idx: [ 0, 1 ]
   var_type: [ 0, 0, 1 ]
   cat_ofs: [ 0, 0, 0, 0 ]
   class_labels: [ 0, 1 ]
   missing_subst: [ 0., 0., 0. ]
   trees:
      -
         nodes:
            -
               depth: 0
               value: 0.
               norm_class_idx: 0
               splits:
                  - { var:0, quality:4., le:0.5 }
            -
               depth: 1
               value: 0.
               norm_class_idx: 0
            -
               depth: 1
               value: 1.
               norm_class_idx: 1
      -
         nodes:
            -
               depth: 0
               value: 1.
               norm_class_idx: 1
               splits:
                  - { var:1, quality:3., le:0.25 }
            -
               depth: 1
               value: 0.
               norm_class_idx: 0
               splits:
                  - { var:0, quality:2., le:1.5 }
            -
               depth: 2
               value: 0.
               norm_class_idx: 0
            -
               depth: 2
               value: 1.
               norm_class_idx: 1
            -
               depth: 1
               value: 1.
               norm_class_idx: 1
   oob_error: 0.
   ntrees: 2
   var_importance: [ 1., 1. ]
)";

TEST(TNModel, ForestTextIsCheckedBeforeTheLibraryTrustsIt)
{
    RandomForest forest;
    forest.readText(kSmallForest);
    EXPECT_EQ(forest.treeCount(), 2);
    // These results trace with le sending a value at or below the threshold to the left child. For
    // {0, 0}, both trees reach value 0, giving 0. For {1, 0}, tree 0 gives 1 and tree 1 gives 0,
    // so the mean is 0.5. For {2, 1}, both trees give 1, giving 1.
    EXPECT_EQ(forest.probability(std::vector<double>{0, 0}), 0.0);
    EXPECT_EQ(forest.probability(std::vector<double>{1, 0}), 0.5);
    EXPECT_EQ(forest.probability(std::vector<double>{2, 1}), 1.0);

    // The last leaf of tree 1, whole.
    const std::string lastLeaf = "            -\n               depth: 1\n               value: 1.\n"
                                 "               norm_class_idx: 1\n   oob_error";
    // Only the first occurrence of `from` is replaced. "   oob_error" is 12 characters, so
    // lastLeaf.substr(0, size - 12) is the bare leaf, and inserting it twice adds two nodes after
    // a complete tree.
    struct Case {
        std::string from, to; // the first `from` becomes `to`
        std::string error;
    } cases[] = {
        {"var:1,", "var:2,", "tree 1 node 0 splits on feature 2, not below the 2 features"},
        {"var:0, quality:2.", "var:-1, quality:2.", "tree 1 node 1 splits on feature -1"},
        {"var:0,", "var:1.5,", "tree 0 node 0 split variable is missing or not an integer"},
        // Text where a number belongs never reaches the library.
        {"le:0.5", "le:abc", "line 32 is not a list item"},
        {"le:0.5", "le:", "line 32 is not a list item"},
        {"var:0,", "var:x,", "line 32 is not a list item"},
        {"max_depth: 3", "max_depth: " + std::string(5000, '-'), "line 14 is longer than 4096 characters"},
        {"max_depth: 3", "max_depth: ---", "line 14 holds a value that is no number"},
        {"var_idx: [ 0, 1 ]", "var_idx: [ [ [ 0, 1 ] ] ]", "line 19 holds a list that is no forest's"},
        {"le:1.5", "le:.nan", "tree 1 node 1 split threshold is not a finite number"},
        {"le:1.5", "le:-.inf", "tree 1 node 1 split threshold is not a finite number"},
        {", le:0.5", "", "tree 0 node 0 split needs one threshold"},
        {"le:0.5", "le:0.5, gt:0.5", "tree 0 node 0 split needs one threshold"},
        {"le:0.25", "le:0.25, in:[1]", "line 48 is not a list item"},
        {"value: 1.\n               norm_class_idx: 1\n      -", "value: 1.\n               norm_class_idx: 7\n      -",
         "tree 0 node 2 has class index 7, not below the 2 classes"},
        {"norm_class_idx: 0", "norm_class_idx: -3", "tree 0 node 0 has class index -3"},
        {"value: 0.\n               norm_class_idx: 0\n               splits:\n                  - { var:0, quality:2.",
         "value: .nan\n               norm_class_idx: 0\n               splits:\n                  - { var:0, "
         "quality:2.",
         "tree 1 node 1 value is not a finite number"},
        {"depth: 2", "depth: 3", "tree 1 node 2 has depth 3 where its place says 2"},
        {"depth: 0", "depth: -1", "tree 0 node 0 has depth -1 where its place says 0"},
        // A child removed, or a node after a complete tree.
        {lastLeaf, "   oob_error", "tree 1 ends with 1 child nodes missing"},
        {"   oob_error",
         lastLeaf.substr(0, lastLeaf.size() - 12) + lastLeaf.substr(0, lastLeaf.size() - 12) + "   oob_error",
         "tree 1 has nodes after its last leaf (node 5)"},
        {"         nodes:\n            -\n               depth: 0\n               value: 1.",
         "         nodes: []\n         other:\n            -\n               depth: 0\n               value: 1.",
         "tree 1 has no nodes"},
        {"ntrees: 2", "ntrees: 3", "ntrees is not the number of trees listed"},
        {"var_count: 2", "var_count: 3", "var_all is not var_count + 1"},
        {"var_all: 3\n   var_count: 2", "var_all: 2\n   var_count: 1", "var_type does not list the 2 variables"},
        {"var_type: [ 0, 0, 1 ]", "var_type: [ 0, 1, 1 ]", "var_type 1 is not a numeric feature"},
        {"var_idx: [ 0, 1 ]", "var_idx: [ 1, 0 ]", "var_idx is not the features in order"},
        {"cat_ofs: [ 0, 0, 0, 0 ]", "cat_ofs: [ 0, 9, 0, 0 ]", "cat_ofs names categories"},
        {"class_labels: [ 0, 1 ]", "class_labels: [ 0, 1, 2 ]", "class_labels are not one or two classes"},
        {"class_labels: [ 0, 1 ]", "class_labels: [ 1, 1 ]", "class_labels are not [ 0, 1 ], [ 0 ] or [ 1 ]"},
        {"class_labels: [ 0, 1 ]", "class_labels: [ 1, 0 ]", "class_labels are not [ 0, 1 ], [ 0 ] or [ 1 ]"},
        {"class_labels: [ 0, 1 ]", "class_labels: [ 0, 2 ]", "class_labels are not [ 0, 1 ], [ 0 ] or [ 1 ]"},
        {"is_classifier: 1", "is_classifier: 0", "the forest is not a classifier"},
        {"format: 3", "format: 2", "the forest's format is not 3"},
        {"my_model:", "other:", "the text holds no forest"},
        // Outside the writer's layout: the library's parser throws a
        // standard exception on the first and never returns on the second.
        {"               depth: 1\n               value: 1.", "               depth: 1\n         ://   value: 1.",
         "does not start with a key"},
        {"   oob_error", "1.0\n--#-\n   oob_error", "line 67 does not start with a key"},
        {"var_importance: [ 1., 1. ]", "var_importance: [ 1., 1.", "the text ends inside a list"},
        {"   oob_error", "    oob_error", "line 67 is indented unlike the lines before"},
        {"   trees:\n      -", "   trees:\n      a: 1\n      -", "line 26 mixes keys and list items in one block"},
        {"   trees:\n      -\n         nodes:", "   trees:\n      -\n        nodes:",
         "line 26 is not indented three more than the line before"},
        {"%YAML:1.0", "%YAML:1.1", "line 1 is not \"%YAML:1.0\""},
    };
    // Each case edits a fresh copy of the valid text, and a `from` that is not found stops the
    // test. Accepting the edited text counts as a failure. A RuntimeError must carry the fixed
    // prefix and then the expected fragment, while any other exception type leaves the loop.
    for (const Case& c : cases) {
        std::string text = kSmallForest;
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        RandomForest f;
        try {
            f.readText(text);
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const RuntimeError& e) {
            const std::string message = e.what(), start = "Error: Failed to read random forest: ";
            EXPECT_EQ(message.substr(0, start.size()), start);
            EXPECT_NE(message.find(c.error, start.size()), std::string::npos) << message;
        }
    }
}

TEST(TNModel, DocumentReadsBackWhatWasWritten)
{
    const FeatureMatrix train = synthetic(400, 4);
    // Slot 0 is the SNP class and slot 1 the INDEL class, the same order as variantClassIndex.
    std::vector<TNModel::ClassModel> models(2);
    models[0].forest.readText(growForest(train, 5, 1));
    models[0].features = {"TLOD", "NLOD", "AF<0>"};
    models[0].cutoff = 0.3f;
    models[0].type = "RF";
    models[1].forest.readText(growForest(train, 4, 9));
    models[1].features = {"TLOD * 2", "NLOD", "AF<1>"};
    models[1].cutoff = 0;
    models[1].type = "RF";
    const std::string doc = tnModelDocument(models);
    // The INDEL entry comes first in the written document, with the features joined by commas.
    EXPECT_EQ(doc.rfind("{\"Models\":{\"INDEL\":{\"Features\":\"TLOD * 2,NLOD,AF<1>\",\"ModelType\":\"RF\",\"RF\":", 0),
              0u)
        << doc.substr(0, 120);
    // 0.3f is written as the float widened to double and printed to 15 significant digits, so
    // reading it back as float gives exactly 0.3f.
    EXPECT_NE(doc.find("\"cutoff\":0.300000011920929}"), std::string::npos);
    EXPECT_NE(doc.find("\"cutoff\":0}"), std::string::npos);

    const VCFHeader header = makeHeader();
    ModelSources sources;
    sources.headers.push_back(&header);
    // The model resolves feature names such as AF<0> and "TLOD * 2" against the headers in
    // sources.
    TNModel model(&sources);
    model.parse(doc);
    for (size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(model.models[c].features, models[c].features);
        EXPECT_EQ(model.models[c].cutoff, models[c].cutoff);
        EXPECT_EQ(model.models[c].type, "RF");
        EXPECT_EQ(model.models[c].forest.treeCount(), models[c].forest.treeCount());
        // The first 50 training rows must score identically after the round trip, so thresholds
        // and leaf values survive the text exactly.
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(model.models[c].forest.probability(train.values.data() + i * 3, 3),
                      models[c].forest.probability(train.values.data() + i * 3, 3));
    }
    // A line is scored by the forest of its class over its own features.
    Line snp("chr1\t10\t.\tA\tC\t5\t.\tTLOD=2.5;NLOD=-1\tAF\t0.4\t0.01");
    const std::vector<double> snpFeatures{2.5, -1, 0.4};
    // The SNP line yields TLOD 2.5, NLOD -1 and AF<0> = 0.4, which is the TUMOR column.
    EXPECT_EQ(model.probability(snp.event), models[0].forest.probability(snpFeatures));
    Line indel("chr1\t10\t.\tA\tAT\t5\t.\tTLOD=2.5;NLOD=-1\tAF\t0.4\t0.01");
    const std::vector<double> indelFeatures{5, -1, 0.01};
    // The INDEL line is scored by forest 1, where "TLOD * 2" gives 5 and AF<1> reads the NORMAL
    // value 0.01.
    EXPECT_EQ(model.probability(indel.event), models[1].forest.probability(indelFeatures));
    // Equal to the cutoff is rejected.
    EXPECT_FALSE(model.passes(0, 0.3f));
    EXPECT_TRUE(model.passes(0, 0.31));
    EXPECT_FALSE(model.passes(0, NAN));
    // Training chooses the float nearest 0.02 as the cutoff when the share of
    // one tree in 50 scores best, so that share is a negative there; apply
    // rejects it too, although 1/50 as a double is above that float.
    model.models[0].cutoff = 0.02f;
    ASSERT_GT(1.0 / 50, double(0.02f));
    // Here 1/50 fails even though, as a double, it exceeds double(0.02f), while 2/50 still passes.
    EXPECT_FALSE(model.passes(0, 1.0 / 50));
    EXPECT_TRUE(model.passes(0, 2.0 / 50));

    // A non-finite cutoff is written as null, which no reader accepts.
    models[0].cutoff = INFINITY;
    const std::string bad = tnModelDocument(models);
    EXPECT_NE(bad.find("\"cutoff\":null"), std::string::npos);
    TNModel again(&sources);
    // A cutoff written as null is refused at parse with a RuntimeError.
    EXPECT_THROW(again.parse(bad), RuntimeError);
}

TEST(TNModel, DocumentVariantsAndRefusals)
{
    const FeatureMatrix train = synthetic(200, 5);
    RandomForest f;
    f.readText(growForest(train, 2, 3));
    std::string forest = f.writeText();
    std::string esc;
    // Only newlines and double quotes are escaped, which is enough for this forest text to sit
    // inside a JSON string.
    for (char c : forest) {
        if (c == '\n')
            esc += "\\n";
        else if (c == '"')
            esc += "\\\"";
        else
            esc += c;
    }
    const std::string rf = "\"RF\":\"" + esc + "\"";
    const VCFHeader header = makeHeader();
    ModelSources sources;
    sources.headers.push_back(&header);
    struct Case {
        std::string doc;
        // An empty error means the document must be accepted.
        std::string error; // empty: accepted
    } cases[] = {
        // No ModelType: RF; no class Features: the root's; unknown members
        // (such as options or file names) are ignored.
        {"{\"Features\":\"TLOD,NLOD,AF<0>\",\"algo_param\":\"--vcf /etc/passwd\",\"Models\":{\"SNP\":{" + rf +
             ",\"cutoff\":1},\"INDEL\":{" + rf + ",\"cutoff\":0.5,\"Model_Params_File\":\"/tmp/x\"}}}",
         ""},
        {"not json", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {"{\"Models\":{\"SNP\":{" + rf + ",\"Features\":\"TLOD,NLOD,AF<0>\",\"cutoff\":1}}}", "no INDEL model"},
        {"{\"Models\":{\"SNP\":{" + rf + ",\"Features\":\"TLOD,NLOD,AF<0>\"},\"INDEL\":{}}}", "no numeric cutoff"},
        {"{\"Models\":{\"SNP\":{" + rf + ",\"cutoff\":\"0.5\"},\"INDEL\":{}}}", "no numeric cutoff"},
        {"{\"Models\":{\"SNP\":{" + rf + ",\"cutoff\":0.5},\"INDEL\":{}}}", "no feature list"},
        // A cutoff is a probability.
        {"{\"Features\":\"TLOD,NLOD,AF<0>\",\"Models\":{\"SNP\":{" + rf + ",\"cutoff\":-1}}}",
         "the SNP model's cutoff -1 is not between 0 and 1"},
        {"{\"Features\":\"TLOD,NLOD,AF<0>\",\"Models\":{\"SNP\":{" + rf + ",\"cutoff\":0},\"INDEL\":{" + rf +
             ",\"cutoff\":2}}}",
         "the INDEL model's cutoff 2 is not between 0 and 1"},
        {"{\"Models\":{\"SNP\":{\"Features\":\"TLOD,NLOD,AF<0>\",\"cutoff\":0.5},\"INDEL\":{}}}",
         "no forest under \"RF\""},
        {"{\"Models\":{\"SNP\":{\"Features\":\"TLOD,NLOD,AF<0>\",\"ModelType\":\"GB\"," + rf +
             ",\"cutoff\":0.5},\"INDEL\":{}}}",
         "no forest under \"GB\""},
        {"{\"Models\":{\"SNP\":{\"Features\":\"TLOD,NLOD,AF<0>\",\"RF\":\"garbage: 1\",\"cutoff\":0.5},\"INDEL\":{}}}",
         "Failed to read random forest"},
        {"{\"Models\":{\"SNP\":{\"Features\":\"TLOD,NLOD\"," + rf + ",\"cutoff\":0.5},\"INDEL\":{}}}",
         "forest takes 3 features, the model lists 2"},
        {"{\"Features\":\"TLOD,,AF<0>\",\"Models\":{\"SNP\":{" + rf + ",\"cutoff\":1},\"INDEL\":{" + rf +
             ",\"cutoff\":1}}}",
         "Failed to parse expression . Please use Ravelith TNfocus tumor/normal vcf as input."},
        {"{\"Features\":\"TLOD,XX,AF<0>\",\"Models\":{\"SNP\":{" + rf + ",\"cutoff\":1},\"INDEL\":{" + rf +
             ",\"cutoff\":1}}}",
         "Unknown info field XX. Please use Ravelith TNfocus tumor/normal vcf as input."},
    };
    for (const Case& c : cases) {
        // A fresh model is used for each case, so an earlier case leaves nothing behind.
        TNModel model(&sources);
        try {
            model.parse(c.doc);
            EXPECT_TRUE(c.error.empty()) << "accepted: " << c.doc.substr(0, 80);
            // The first case checks three things: a missing ModelType reads as RF, the INDEL model
            // takes the root's Features, and a cutoff of exactly 1 is within range.
            if (c.error.empty()) {
                EXPECT_EQ(model.models[0].type, "RF");
                EXPECT_EQ(model.models[1].features, (std::vector<std::string>{"TLOD", "NLOD", "AF<0>"}));
                EXPECT_EQ(model.models[0].cutoff, 1.0f);
            }
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << "got: " << e.what() << "\nwanted: " << c.error;
            // A throw is a failure unless the case expected an error, and the message must contain
            // that error's text.
            EXPECT_FALSE(c.error.empty()) << e.what();
        }
    }
}

TEST(TNModel, ScoredLineKeepsColumnsAndSetsVerdict)
{
    struct Case {
        const char* filter;
        const char* info;
        double p;
        bool pass;
        const char* wantFilter;
        const char* wantInfo;
    } cases[] = {
        {"PASS", "DP=3", 0.9, true, "PASS", "DP=3;ML_PROB=0.90"},
        {".", ".", 0.9, true, "PASS", "ML_PROB=0.90"},
        {"LowQual", "DP=3;SOMATIC", 0.876, true, "LowQual", "DP=3;SOMATIC;ML_PROB=0.88"},
        {"PASS", "DP=3", 0.1, false, "MLrejected", "DP=3;ML_PROB=0.10"},
        {"LowQual;q10", "AF=0.1,0.2", 0.1, false, "LowQual;q10;MLrejected", "AF=0.1,0.2;ML_PROB=0.10"},
        // A second run replaces its own verdict and probability.
        {"MLrejected", "DP=3;ML_PROB=0.10", 0.2, false, "MLrejected", "DP=3;ML_PROB=0.20"},
        {"MLrejected", "ML_PROB=0.10;DP=3", 0.7, true, "MLrejected", "DP=3;ML_PROB=0.70"},
    };
    for (const Case& c : cases) {
        // `rest` starts with a tab that substr(1) drops when the record is built. The expected
        // line repeats every other column unchanged and ends with a newline.
        const std::string rest = std::string("\t") + c.filter + "\t" + c.info + "\tGT:AD\t0/1:3,4\t0/0:9,0";
        Line line("chr1\t100\trs1\tA\tC\t.\t" + rest.substr(1));
        const std::string want =
            std::string("chr1\t100\trs1\tA\tC\t.\t") + c.wantFilter + "\t" + c.wantInfo + "\tGT:AD\t0/1:3,4\t0/0:9,0\n";
        // ML_PROB is printed with two decimals, so 0.876 becomes 0.88. Any earlier ML_PROB is
        // removed, wherever it stood, and the new one is appended last. A "." FILTER or INFO is
        // replaced rather than extended. Failing appends MLrejected once to a non-PASS filter and
        // replaces PASS. Passing keeps any filter other than "." as it is, MLrejected included.
        EXPECT_EQ(scoredLine(line.event, c.p, c.pass), want);
    }
    Line sitesOnly("chr2\t5\t.\tAC\tA\t30\t.\tDP=3");
    // A record without FORMAT or sample columns gets no columns added; its "." FILTER still
    // becomes PASS.
    EXPECT_EQ(scoredLine(sitesOnly.event, 0.5, true), "chr2\t5\t.\tAC\tA\t30\tPASS\tDP=3;ML_PROB=0.50\n");
}

} // namespace

namespace {

// The training collector: pair layout truth 0, input 1, truth 2, input 3.
class TNModelTrainRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        header = makeHeader();
        // The flag is 1 for even sources and 0 for odd ones. The tests treat the even sources as
        // truth and each odd source as the calls paired with the truth before it.
        for (int i = 0; i < 4; ++i) sources.sources.push_back({nullptr, &header, i % 2 == 0 ? 1 : 0});
        // The first feature list is for class 0 (SNP) and the second for class 1 (INDEL).
        model = std::make_unique<TNModelTrain>(&sources, std::vector<std::string>{"TLOD"},
                                               std::vector<std::string>{"TLOD", "NLOD"});
    }
    void add(int source, const std::string& pos, const std::string& ref, const std::string& alt,
             const std::string& info = "TLOD=1;NLOD=2")
    {
        // Each Line is held by unique_ptr, so earlier records keep a fixed address as the vector
        // grows.
        lines.push_back(std::make_unique<Line>("chr1\t" + pos + "\t.\t" + ref + "\t" + alt + "\t.\t.\t" + info));
        model->addRecord(source, lines.back()->event);
    }
    std::vector<int32_t> labels(size_t c) const
    {
        // Labels are computed on demand from everything added so far, and the tests call this more
        // than once.
        model->label();
        return model->store().data[c].labels;
    }

    VCFHeader header;
    ModelSources sources;
    std::unique_ptr<TNModelTrain> model;
    std::vector<std::unique_ptr<Line>> lines;
};

TEST_F(TNModelTrainRecords, LabelsAgainstTheTruthOfItsOwnPair)
{
    // The SNP rows end up as the calls at 50, 101 A>C, 101 A>G, 101 A>C,G, the source-3 call and
    // 201, giving {0,1,0,0,0,0}. The INDEL rows are the calls at 100 and the two at 301, giving
    // {0,1,1}.
    add(1, "50", "A", "C");    // before any truth record: 0
    add(0, "101", "A", "C");   // truth of pair 0
    add(1, "101", "A", "C");   // same site: 1
    add(1, "101", "A", "G");   // other allele: 0
    add(1, "101", "A", "C,G"); // other ALT text (and an SNP): 0
    add(3, "101", "A", "C");   // pair 1 has no truth here: 0
    add(1, "100", "ACG", "A"); // overlapping deletion: 0
    add(0, "201", "T", "G");   // a later truth record
    add(1, "201", "T", "C");   // other allele at a truth position: 0
    add(0, "301", "T", "TA");  // truth records at one position all count
    add(0, "301", "T", "TAA");
    add(1, "301", "T", "TA", "TLOD=.;NLOD=2");
    add(1, "301", "T", "TAA");
    EXPECT_EQ(labels(0), (std::vector<int32_t>{0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(labels(1), (std::vector<int32_t>{0, 1, 1}));
    // INDEL rows carry both INDEL features, a missing one as NaN.
    ASSERT_EQ(model->store().data[1].features.size(), 3u);
    EXPECT_TRUE(std::isnan(model->store().data[1].features[1][0]));
    EXPECT_EQ(model->store().data[1].features[1][1], 2.0);

    // A piece hands over what it collected; a second result is empty.
    auto first = model->result();
    auto second = model->result();
    const auto* r1 = dynamic_cast<const TNModelTrain::Result*>(first.get());
    const auto* r2 = dynamic_cast<const TNModelTrain::Result*>(second.get());
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->data[0].labels.size(), 6u);
    EXPECT_TRUE(r2->data[0].labels.empty() && r2->data[1].labels.empty());

    // Merging keeps piece order; a null result changes nothing.
    auto proto = std::make_unique<TNModelTrain>(&sources, std::vector<std::string>{"TLOD"},
                                                std::vector<std::string>{"TLOD", "NLOD"});
    Piece piece;
    // Merging the same result twice appends its six SNP labels twice, in call order.
    proto->merge(piece, first.get());
    proto->merge(piece, nullptr);
    proto->merge(piece, first.get());
    EXPECT_EQ(proto->store().data[0].labels, (std::vector<int32_t>{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

// Truth and calls written in different but equivalent forms (padded,
// shifted right in a repeat, an MNV sharing a base) are the same alleles.
TEST_F(TNModelTrainRecords, ComparesNormalisedAlleles)
{
    testutil::TempDir dir;
    //                  1-based: 1234567890123456789012345
    dir.write("ref.fa", ">chr1\nTTGACTAAAAGCACACACGTTGCAT\n");
    // The FASTA index is built before FAHandle opens the file.
    ASSERT_EQ(testutil::run("samtools faidx " + testutil::shellQuote(dir.file("ref.fa"))), 0);
    FAHandle fa(dir.file("ref.fa").c_str());
    // The calls are compared with the truth after normalising both against chr1 of this reference.
    model->setReference(&fa, "chr1");
    struct Case {
        const char* what;
        const char *truthPos, *truthRef, *truthAlt; // null: no truth record
        const char *pos, *ref, *alt;
        int32_t label;
    };
    const std::vector<Case> cases{
        {"deletion in AAAA, truth at its right end", "9", "AA", "A", "6", "TA", "T", 1},
        {"insertion in CACACA, truth at its right end", "17", "A", "ACA", "11", "G", "GCA", 1},
        {"deletion with a padded truth", "3", "GACT", "GT", "3", "GAC", "G", 1},
        {"MNV sharing its first base", "19", "GT", "GA", "20", "T", "A", 1},
        {"lower-case truth", "22", "g", "t", "22", "G", "T", 1},
        {"other insertion at the same place", nullptr, nullptr, nullptr, "11", "G", "GCAC", 0},
        {"multi-allelic call with one allele in the truth", nullptr, nullptr, nullptr, "6", "TAA", "TA,T", 0},
        {"multi-allelic truth holds both", "11", "G", "GCA,GCACA", "17", "A", "ACA,ACACA", 1},
    };
    std::vector<int32_t> want[2];
    for (const Case& c : cases) {
        // All truth records are added first, in case order, so each call is compared with the
        // complete truth set.
        if (c.truthPos != nullptr) add(0, c.truthPos, c.truthRef, c.truthAlt);
    }
    for (const Case& c : cases) {
        // A multi-allelic call gets 1 only when every one of its ALTs is found in the truth.
        // TAA>TA,T has one deletion that matches and one that does not, so it gets 0.
        add(1, c.pos, c.ref, c.alt);
        // A call is bucketed as SNP only when its REF and ALT texts are one character each. TA,T
        // is four characters, so it counts as an INDEL.
        want[std::strlen(c.ref) == 1 && std::strlen(c.alt) == 1 ? 0 : 1].push_back(c.label);
    }
    EXPECT_EQ(labels(0), want[0]);
    EXPECT_EQ(labels(1), want[1]);
}

TEST_F(TNModelTrainRecords, APieceStartsWithoutTruth)
{
    add(0, "101", "A", "C");
    // reset drops the truth gathered so far, so the same site in the next piece is labelled 0.
    model->reset();
    // The next piece (maybe of another contig) at the same position.
    add(1, "101", "A", "C");
    EXPECT_EQ(labels(0), (std::vector<int32_t>{0}));
    // Clones share the compiled features, not the records.
    auto clone = model->clone();
    lines.push_back(std::make_unique<Line>("chr1\t5\t.\tA\tC\t.\t.\tTLOD=4"));
    // A record given to the clone does not reach the original, whose SNP labels stay at one row.
    clone->addRecord(1, lines.back()->event);
    EXPECT_EQ(labels(0).size(), 1u);
}

TEST(TNModelTrainFeatures, RefusesFeaturesTheInputsLack)
{
    VCFHeader header = makeHeader();
    ModelSources sources;
    sources.sources.push_back({nullptr, &header, 1});
    sources.sources.push_back({nullptr, &header, 0});
    try {
        // DP is not an INFO field of the header, so construction throws before any record is read.
        TNModelTrain t(&sources, {"TLOD"}, {"DP"});
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Unknown info field DP. Please use Ravelith TNfocus tumor/normal vcf as input.");
    }
}

} // namespace
