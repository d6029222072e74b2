// Multi-class gradient boosting with XGBoost (Debian's libxgboost, C API),
// the trees written as LightGBM model text (GBMModelText reads it back and
// predicts what XGBoost predicts).
//
// Parameters come in LightGBM's names and are mapped to XGBoost's:
//   exactly: learning_rate (eta), num_leaves (max_leaves, with leaf-wise
//     "lossguide" growth), max_depth (-1: no limit), feature_fraction
//     (colsample_bytree), min_child_weight, min_split_gain (gamma),
//     reg_alpha (alpha), reg_lambda (lambda), num_class, num_trees
//     (rounds), early_stopping_round (on the validation rows, metrics
//     multi_logloss and multi_error);
//   approximately: bagging_fraction with bagging_freq (XGBoost draws a new
//     row sample every round; bagging_freq 0 turns sampling off), seed
//     (XGBoost's own random streams: repeatable, not LightGBM's model),
//     num_threads (see boosterThreads),
//     categorical features (treated as ordered codes), min_data_in_leaf
//     (no XGBoost equivalent; min_child_weight bounds leaves instead).
//
// XGBoost compares single-precision values ("value < split"); the written
// threshold is the largest double t with (x <= t) == (float(x) < split) for
// every double x, so the text predicts XGBoost's classes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

struct BoosterRows {
    std::vector<float> x; // row-major
    std::vector<float> label;
    std::vector<float> weight;
    size_t cols = 0;
    size_t rows() const { return label.size(); }
};

// Reads a data file ("label,value,...") and its weight file into rows with
// `cols` values each; InputError naming the file and line for a row of
// another width or a value that is no number.
void loadBoosterRows(const std::string& dataPath, const std::string& weightPath, size_t cols, BoosterRows& out);

struct BoosterFit {
    std::string modelText;                  // LightGBM model text
    int iterations = 0;                     // iterations kept
    std::vector<float> trainingPredictions; // XGBoost's class probabilities of the training rows
};

// Fits a four-class booster; test rows (may be empty) are evaluated only.
// Failures are RuntimeError "Model Training: ..." with XGBoost's reason.
BoosterFit fitBooster(const std::map<std::string, std::string>& params, const BoosterRows& train,
                      const BoosterRows& valid, const BoosterRows& test, const std::vector<std::string>& featureNames,
                      int threads);

// The trees of the first `iterations` rounds of an XGBoost JSON model as
// LightGBM model text.
std::string xgboostToLightGBMText(const std::string& xgboostJson, int iterations, int numClass,
                                  const std::vector<std::string>& featureNames);

// The threshold t with (x <= t) == (float(x) < split) for every double x.
double floatSplitThreshold(float split);

// XGBoost's thread count for a fit over `rows` training rows with `threads`
// available: one per 50000 rows, at least one, at most `threads`.  Every
// tree node is a parallel region; on a few thousand rows their start-up
// costs far more than the work, and on a busy machine spinning threads
// wait for descheduled ones (a 3000-row fit took 11 s on one thread, 56 s
// on two and over ten minutes on six).
int boosterThreads(int threads, size_t rows);
