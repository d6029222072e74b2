// GBMModelText: a gradient-boosted tree ensemble read from the plain-text
// model layout of LightGBM ("tree" header, one "Tree=<n>" block per tree,
// "end of trees"), and its prediction.
//
// Each tree block gives num_leaves and, for the num_leaves - 1 internal
// nodes, split_feature, threshold, decision_type, left_child and
// right_child; a child below 0 is the leaf ~child.  decision_type packs
// three things: bit 0 a categorical split (threshold is then an index into
// cat_boundaries, which delimits the 32-bit words of cat_threshold: a
// bitset of the categories that go left), bit 1 "missing goes left", and
// bits 2-3 what counts as missing (0 none, 1 zero, 2 NaN).  On a numerical
// split a NaN value is read as 0 unless NaN is the missing kind; a missing
// value takes the default side; any other value goes left when it is at
// most the threshold.  On a categorical split a NaN or negative value goes
// right.
//
// Trees are grouped by iteration, num_tree_per_iteration of them (one per
// class); a row's raw score of class k is the sum of the outputs of the
// trees k, k + n, k + 2n ...  The objective line decides the transform:
// "multiclass" the softmax over the classes, "binary" and "multiclassova"
// the logistic function (with the "sigmoid:" factor), anything else none.
//
// The reader checks the layout as it goes (array lengths, child indexes
// that only point forward, features within max_feature_idx), so that a
// model it accepts never walks out of a tree; a model it refuses gives a
// RuntimeError whose text says what is wrong.  Linear trees are refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class GBMModelText {
public:
    struct Tree {
        int32_t numLeaves = 1;
        std::vector<int32_t> splitFeature;
        std::vector<double> threshold;
        std::vector<int8_t> decisionType;
        std::vector<int32_t> leftChild;
        std::vector<int32_t> rightChild;
        std::vector<double> leafValue;
        std::vector<int32_t> catBoundaries;
        std::vector<uint32_t> catThreshold;

        // The leaf a row reaches.
        int32_t leafIndex(const double* row) const;
        double predict(const double* row) const { return leafValue[leafIndex(row)]; }
    };

    // Decision-type bits.
    static constexpr int8_t kCategoricalMask = 1;
    static constexpr int8_t kDefaultLeftMask = 2;
    enum MissingType { kMissingNone = 0, kMissingZero = 1, kMissingNaN = 2 };

    GBMModelText() = default;
    // Parses text (a trailing NUL byte and anything after "end of trees"
    // are ignored); throws RuntimeError naming the fault.
    explicit GBMModelText(const std::string& text);

    int32_t numClass() const { return numClass_; }
    int32_t treesPerIteration() const { return treesPerIteration_; }
    // Columns a row must have: max_feature_idx + 1.
    int32_t numFeatures() const { return maxFeatureIdx_ + 1; }
    const std::vector<std::string>& featureNames() const { return featureNames_; }
    const std::vector<Tree>& trees() const { return trees_; }
    const std::string& objective() const { return objective_; }

    // The raw scores of one row (numFeatures() values): treesPerIteration()
    // values into out.
    void predictRaw(const double* row, double* out) const;
    // The transformed scores (class probabilities for a multiclass model).
    void predict(const double* row, double* out) const;
    // predict() for rows stored one after another; out gets
    // treesPerIteration() values per row.
    void predictRows(const std::vector<double>& rows, size_t rowCount, std::vector<double>& out) const;

private:
    int32_t numClass_ = 1;
    int32_t treesPerIteration_ = 1;
    int32_t maxFeatureIdx_ = -1;
    std::string objective_;
    enum Transform { kIdentity, kSoftmax, kSigmoid } transform_ = kIdentity;
    double sigmoid_ = 1.0;
    bool averageOutput_ = false;
    std::vector<std::string> featureNames_;
    std::vector<Tree> trees_;
};
