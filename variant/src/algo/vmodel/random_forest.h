// RandomForest: a two-class random forest (OpenCV's random trees behind an
// opaque handle, so that no OpenCV header reaches the includers), read from
// and written to the library's YAML storage text under the node "my_model".
//
// Missing feature values (NaN) enter the forest as kMissingFeature, a value
// below every real one, at training and prediction alike: a missing value
// always takes the branch of the lowest values.
//
// Training grows one tree at a time (trainTree) so that trees can be grown
// on separate threads from seeds of their own; mergeTrees joins the one-tree
// texts into the text of one forest.  The library restarts its own generator
// for every training call, so the per-tree randomness is drawn here: each
// tree sees the rows in an order and the features in a column order drawn
// from its seed; the merge maps the columns back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr float kMissingFeature = -1e30f;

struct ForestParams {
    int32_t maxDepth = 15;
    int32_t minSampleCount = 5;
    float regressionAccuracy = 0;
    bool useSurrogates = true; // read and reported; the library grows no surrogate splits
    int32_t maxCategories = 10;
    bool calcVarImportance = true;
    int32_t activeVars = 1; // features tried per split (at least 1)
};

// Rows of features (row-major, NaN for missing) with 0/1 labels.
struct FeatureMatrix {
    int32_t rows = 0;
    int32_t cols = 0;
    std::vector<float> values;
    std::vector<int32_t> labels;
};

class RandomForest {
public:
    RandomForest();
    ~RandomForest();
    RandomForest(RandomForest&&) noexcept;
    RandomForest& operator=(RandomForest&&) noexcept;

    // Replaces the forest by the one under "my_model" in a YAML storage
    // text; RuntimeError when the text holds no readable forest.
    void readText(const std::string& text);
    // The forest's YAML storage text under "my_model".
    std::string writeText() const;
    bool empty() const;
    int32_t treeCount() const;
    int32_t featureCount() const;

    // The fraction of trees voting for label 1.  Thread-safe.
    double probability(const std::vector<double>& features) const;
    double probability(const float* features, int32_t count) const;

    // Grows a one-tree forest on the rows `rows` of data (in that order) and
    // returns its text.  The row order and column order the tree sees come
    // from seed; columns(seed, cols) gives the column order.  RuntimeError
    // "Failed to train model" when the library refuses.
    static std::string trainTree(const FeatureMatrix& data, const std::vector<int32_t>& rows,
                                 const ForestParams& params, uint32_t seed);
    static std::vector<int32_t> columnOrder(uint32_t seed, int32_t cols);
    // One forest from one-tree texts: the trees in order with their columns
    // mapped back (columnOrder of each tree's seed), the out-of-bag error
    // averaged and the variable importance summed.
    static std::string mergeTrees(const std::vector<std::string>& texts, const std::vector<uint32_t>& seeds,
                                  int32_t cols);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
