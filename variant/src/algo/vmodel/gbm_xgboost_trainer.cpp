/*
 * Trains a four-class XGBoost booster through a C API resolved at run time and turns it into
 * LightGBM model text. loadBoosterRows reads the comma-separated rows and a weight file into
 * BoosterRows. fitBooster wraps those rows as DMatrix handles, maps LightGBM-named parameters to
 * XGBoost settings, and runs rounds with early stopping on the validation metrics. It then saves
 * the model as JSON, converts the kept rounds with xgboostToLightGBMText, and predicts the
 * training rows from a slice of those rounds. Matrix and Booster own the handles, and each
 * status-returning call passes through check, which throws with XGBoost's last error text.
 */
#include "algo/vmodel/gbm_xgboost_trainer.h"

#include <xgboost/c_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/dynamic_library.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/parse.h"

#ifndef RAVELITH_XGBOOST_SONAME
// The #ifndef lets a build definition name another library file.
#define RAVELITH_XGBOOST_SONAME "libxgboost.so.0"
#endif

namespace {

// The XGBoost C functions the trainer calls, from Debian's libxgboost
// (opened on first use: base/dynamic_library.h).
struct XGBoostApi {
    // Each pointer takes the type of the header's declaration, so the bound symbols are called
    // with exactly the header's signatures.
    decltype(&::XGBGetLastError) XGBGetLastError;
    decltype(&::XGBoosterCreate) XGBoosterCreate;
    decltype(&::XGBoosterEvalOneIter) XGBoosterEvalOneIter;
    decltype(&::XGBoosterFree) XGBoosterFree;
    decltype(&::XGBoosterPredict) XGBoosterPredict;
    decltype(&::XGBoosterSaveModelToBuffer) XGBoosterSaveModelToBuffer;
    decltype(&::XGBoosterSetParam) XGBoosterSetParam;
    decltype(&::XGBoosterSlice) XGBoosterSlice;
    decltype(&::XGBoosterUpdateOneIter) XGBoosterUpdateOneIter;
    decltype(&::XGDMatrixCreateFromMat) XGDMatrixCreateFromMat;
    decltype(&::XGDMatrixFree) XGDMatrixFree;
    decltype(&::XGDMatrixSetFloatInfo) XGDMatrixSetFloatInfo;

    explicit XGBoostApi(const DynamicLibrary& lib)
    {
        lib.bind(XGBGetLastError, "XGBGetLastError");
        lib.bind(XGBoosterCreate, "XGBoosterCreate");
        lib.bind(XGBoosterEvalOneIter, "XGBoosterEvalOneIter");
        lib.bind(XGBoosterFree, "XGBoosterFree");
        lib.bind(XGBoosterPredict, "XGBoosterPredict");
        lib.bind(XGBoosterSaveModelToBuffer, "XGBoosterSaveModelToBuffer");
        lib.bind(XGBoosterSetParam, "XGBoosterSetParam");
        lib.bind(XGBoosterSlice, "XGBoosterSlice");
        lib.bind(XGBoosterUpdateOneIter, "XGBoosterUpdateOneIter");
        lib.bind(XGDMatrixCreateFromMat, "XGDMatrixCreateFromMat");
        lib.bind(XGDMatrixFree, "XGDMatrixFree");
        lib.bind(XGDMatrixSetFloatInfo, "XGDMatrixSetFloatInfo");
    }
};

const XGBoostApi& xgb() { return loadedApi<XGBoostApi>(RAVELITH_XGBOOST_SONAME, "libxgboost0"); }

[[noreturn]] void trainingFailed(const char* step)
{
    // The message joins the failed step with XGBoost's text for the last failed call.
    throw RuntimeError(format_error("Model Training: %s: %s", step, xgb().XGBGetLastError()));
}

void check(int rc, const char* step)
{
    // XGBoost C functions return 0 on success; any other status becomes a RuntimeError here.
    if (rc != 0) trainingFailed(step);
}

// Owns one matrix handle; the destructor frees it only when set, so a throw after creation still
// releases it.
struct Matrix {
    DMatrixHandle h = nullptr;
    ~Matrix()
    {
        if (h != nullptr) xgb().XGDMatrixFree(h);
    }
};

struct Booster {
    BoosterHandle h = nullptr;
    ~Booster()
    {
        if (h != nullptr) xgb().XGBoosterFree(h);
    }
};

// rows.x must hold rows() * cols floats in row order; NaN is passed as the missing-value marker,
// so NaN features take each split's default branch.
void makeMatrix(const BoosterRows& rows, Matrix& m, const char* what)
{
    std::string step = std::string("Import ") + what;
    check(xgb().XGDMatrixCreateFromMat(rows.x.data(), rows.rows(), rows.cols, std::numeric_limits<float>::quiet_NaN(),
                                       &m.h),
          step.c_str());
    check(xgb().XGDMatrixSetFloatInfo(m.h, "label", rows.label.data(), rows.rows()), step.c_str());
    // Labels and weights both take rows() entries, so the weight vector must be as long as the
    // label vector.
    step = std::string("Setting weights for ") + what;
    check(xgb().XGDMatrixSetFloatInfo(m.h, "weight", rows.weight.data(), rows.rows()), step.c_str());
}

// The value is returned as text without checks; XGBoost itself rejects a bad value when it is set.
std::string param(const std::map<std::string, std::string>& p, const char* name, const char* fallback)
{
    auto it = p.find(name);
    return it != p.end() ? it->second : fallback;
}

// An integer parameter (LightGBM's name) within [lo, hi]: a value that is no
// such integer ("abc", "2.5") is refused, never read as 0.
int intParam(const std::map<std::string, std::string>& p, const char* name, const char* fallback, int lo, int hi)
{
    const std::string text = param(p, name, fallback);
    int32_t v = 0;
    if (parseIntInRange(text.c_str(), lo, hi, v) != 0)
        throw RuntimeError(format_error("Model Training: the parameter %s value %s is no integer from %d to %d", name,
                                        text.c_str(), lo, hi));
    return v;
}

// The metric values of an evaluation text "[i]\tvalid-mlogloss:0.5\t...".
std::vector<std::pair<std::string, double>> metricsOf(const char* text, const char* set)
{
    // Tokens split on whitespace. For "[3]\tvalid-mlogloss:0.5\tvalid-merror:0.1" and set "valid",
    // "[3]" lacks the prefix and is skipped, giving ("mlogloss", 0.5) and ("merror", 0.1) in text
    // order.
    std::vector<std::pair<std::string, double>> out;
    std::istringstream in(text);
    std::string item;
    const std::string prefix = std::string(set) + "-";
    while (in >> item) {
        if (item.rfind(prefix, 0) != 0) continue;
        const size_t colon = item.rfind(':');
        if (colon == std::string::npos) continue;
        // strtod reads 0 when no number follows the colon.
        out.emplace_back(item.substr(prefix.size(), colon - prefix.size()),
                         std::strtod(item.c_str() + colon + 1, nullptr));
    }
    return out;
}

std::string joinNumbers(const std::vector<double>& v)
{
    std::string s;
    char buf[40];
    for (size_t i = 0; i < v.size(); ++i) {
        // %.17g prints enough digits for a double to read back to the same value.
        std::snprintf(buf, sizeof buf, "%.17g", v[i]);
        if (i > 0) s += ' ';
        s += buf;
    }
    return s;
}

std::string joinInts(const std::vector<long>& v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i > 0 ? " " : "") + std::to_string(v[i]);
    return s;
}

} // namespace

double floatSplitThreshold(float split)
{
    // float(x) < split exactly when x lies below the midpoint m between the
    // float before split and split, or at m when m rounds down (the float
    // below has the even mantissa).
    if (std::isnan(split)) return std::numeric_limits<double>::quiet_NaN();
    if (split == -std::numeric_limits<float>::infinity()) return -std::numeric_limits<double>::infinity();
    // Example: split 1.0f gives below 1 - 2^-24 and m = 1 - 2^-25. The bits of below end in 1, so
    // the tie at m rounds up to 1.0f, and the result is the double just under m.
    const float below = std::nextafter(split, -std::numeric_limits<float>::infinity());
    if (std::isinf(below)) // split is the lowest float: only -inf and values rounding to it
        return std::nextafter(static_cast<double>(below), 0.0);
    const double m = (static_cast<double>(below) + static_cast<double>(split)) / 2;
    uint32_t bits = 0;
    std::memcpy(&bits, &below, sizeof bits);
    const bool roundsDown = (bits & 1u) == 0;
    return roundsDown ? m : std::nextafter(m, -std::numeric_limits<double>::infinity());
}

// Example: 3000 rows with 8 threads gives 3000 / 50000 + 1 = 1 thread; 120000 rows with 2 threads
// gives min(3, 2) = 2. A count of 0 or less counts as 1.
int boosterThreads(int threads, size_t rows)
{
    const size_t wanted = rows / 50000 + 1;
    return static_cast<int>(std::max<size_t>(1, std::min<size_t>(wanted, static_cast<size_t>(std::max(threads, 1)))));
}

void loadBoosterRows(const std::string& dataPath, const std::string& weightPath, size_t cols, BoosterRows& out)
{
    // Resetting out first means no rows from an earlier call survive.
    out = BoosterRows();
    out.cols = cols;
    std::ifstream data(dataPath);
    if (!data) throw InputError(format_error("Model Training: cannot read %s", dataPath.c_str()));
    std::string line;
    size_t n = 0;
    while (std::getline(data, line)) {
        ++n;
        // Empty lines are skipped but still counted, so error line numbers match the file.
        if (line.empty()) continue;
        const char* p = line.c_str();
        size_t values = 0;
        for (;;) {
            char* end = nullptr;
            const double v = std::strtod(p, &end);
            // strtod skips leading whitespace; no progress at all means the text at p is not a
            // number, and a trailing comma fails here on the next value.
            if (end == p)
                throw InputError(
                    format_error("Model Training: %s line %zu: a value is no number", dataPath.c_str(), n));
            // The first value on each line is the label, and the rest are features.
            if (values == 0)
                out.label.push_back(static_cast<float>(v));
            else
                out.x.push_back(static_cast<float>(v));
            ++values;
            if (*end == '\0') break;
            if (*end != ',')
                throw InputError(
                    format_error("Model Training: %s line %zu: a value is no number", dataPath.c_str(), n));
            p = end + 1;
        }
        // Every row must carry exactly cols features after its label.
        if (values != cols + 1)
            throw InputError(format_error("Model Training: %s line %zu has %zu features, not %zu", dataPath.c_str(), n,
                                          values - 1, cols));
    }
    std::ifstream w(weightPath);
    if (!w) throw RuntimeError(format_error("Model Training: Error loading weights"));
    size_t wn = 0;
    // Weights end at the first empty line or at end of file.
    while (std::getline(w, line) && !line.empty()) {
        ++wn;
        double v = 0;
        // !(v >= 0) refuses negative weights and NaN alike.
        if (parseDouble(line.c_str(), v) != 0 || !(v >= 0))
            throw InputError(format_error("Model Training: %s line %zu: the weight %s is no number", weightPath.c_str(),
                                          wn, line.c_str()));
        out.weight.push_back(static_cast<float>(v));
    }
    // The weights pair with the rows by position, so their counts must match.
    if (out.weight.size() != out.label.size())
        throw InputError(format_error("Model Training: %s holds %zu weights for %zu rows", weightPath.c_str(),
                                      out.weight.size(), out.label.size()));
}

std::string xgboostToLightGBMText(const std::string& xgboostJson, int iterations, int numClass,
                                  const std::vector<std::string>& featureNames)
{
    const nlohmann::json model = nlohmann::json::parse(xgboostJson);
    const nlohmann::json& trees = model.at("learner").at("gradient_booster").at("model").at("trees");
    // Only the first iterations * numClass trees are converted, so the rounds after the kept ones
    // are dropped.
    const size_t wanted = static_cast<size_t>(iterations) * static_cast<size_t>(numClass);
    if (trees.size() < wanted) throw RuntimeError(format_error("Model Training: the trained model has too few trees"));

    // num_tree_per_iteration equals num_class, so GBMModelText sums tree k + i * numClass into
    // class k, and the multiclass objective makes it apply a softmax.
    std::string text = "tree\nversion=v3\nnum_class=" + std::to_string(numClass) +
                       "\nnum_tree_per_iteration=" + std::to_string(numClass) +
                       "\nlabel_index=0\nmax_feature_idx=" + std::to_string(int(featureNames.size()) - 1) +
                       "\nobjective=multiclass num_class:" + std::to_string(numClass) + "\nfeature_names=";
    for (size_t i = 0; i < featureNames.size(); ++i) text += (i > 0 ? " " : "") + featureNames[i];
    text += "\nfeature_infos=";
    for (size_t i = 0; i < featureNames.size(); ++i) text += i > 0 ? " none" : "none";
    text += "\n\n";

    for (size_t t = 0; t < wanted; ++t) {
        const nlohmann::json& tree = trees[t];
        const std::vector<long> left = tree.at("left_children").get<std::vector<long>>();
        const std::vector<long> right = tree.at("right_children").get<std::vector<long>>();
        const std::vector<long> feature = tree.at("split_indices").get<std::vector<long>>();
        const std::vector<double> cond = tree.at("split_conditions").get<std::vector<double>>();
        const std::vector<long> defaultLeft = tree.at("default_left").get<std::vector<long>>();
        if (tree.contains("split_type"))
            for (long s : tree.at("split_type").get<std::vector<long>>())
                if (s != 0) throw RuntimeError(format_error("Model Training: categorical splits are not supported"));
        // Internal nodes numbered breadth first (children after parents),
        // leaves in the order met.
        std::vector<long> internalOf(left.size(), -1), leafOf(left.size(), -1);
        std::vector<long> order;
        std::deque<long> queue{0};
        long leaves = 0;
        while (!queue.empty()) {
            const long n = queue.front();
            queue.pop_front();
            // A negative left child marks a leaf node in the JSON arrays.
            if (left[size_t(n)] < 0) {
                leafOf[size_t(n)] = leaves++;
                continue;
            }
            internalOf[size_t(n)] = long(order.size());
            order.push_back(n);
            // The queue order gives every child a higher internal index than its parent, which the
            // reader's forward-only child check demands.
            queue.push_back(left[size_t(n)]);
            queue.push_back(right[size_t(n)]);
        }
        text += "Tree=" + std::to_string(t) + "\nnum_leaves=" + std::to_string(leaves) + "\nnum_cat=0\n";
        std::vector<double> leafValues(size_t(leaves), 0.0);
        for (size_t n = 0; n < left.size(); ++n)
            if (leafOf[n] >= 0) leafValues[size_t(leafOf[n])] = cond[n];
        // A single-leaf tree has no internal nodes, so no split arrays are written.
        if (!order.empty()) {
            std::vector<long> splitFeature, decision, lc, rc;
            std::vector<double> threshold, zeros(order.size(), 0.0);
            // A leaf becomes ~leafIndex (leaf 0 gives -1, leaf 2 gives -3), and an internal node
            // becomes its breadth-first index.
            auto child = [&](long c) { return left[size_t(c)] < 0 ? ~leafOf[size_t(c)] : internalOf[size_t(c)]; };
            for (long n : order) {
                // Each decision_type is 8 (missing means NaN, going right) or 10 (NaN going left);
                // the categorical bit stays clear.
                splitFeature.push_back(feature[size_t(n)]);
                threshold.push_back(floatSplitThreshold(static_cast<float>(cond[size_t(n)])));
                // Missing values are NaN; XGBoost sends them its default way.
                decision.push_back((2 << 2) | (defaultLeft[size_t(n)] != 0 ? 2 : 0));
                lc.push_back(child(left[size_t(n)]));
                rc.push_back(child(right[size_t(n)]));
            }
            // Gains, weights and counts are not carried over; those lines hold zeros of the right
            // length.
            text += "split_feature=" + joinInts(splitFeature) + "\nsplit_gain=" + joinNumbers(zeros) +
                    "\nthreshold=" + joinNumbers(threshold) + "\ndecision_type=" + joinInts(decision) +
                    "\nleft_child=" + joinInts(lc) + "\nright_child=" + joinInts(rc) + "\n";
        }
        const std::vector<double> leafZeros(size_t(leaves), 0.0);
        text += "leaf_value=" + joinNumbers(leafValues) + "\nleaf_weight=" + joinNumbers(leafZeros) +
                "\nleaf_count=" + joinInts(std::vector<long>(size_t(leaves), 0)) + "\n";
        if (!order.empty())
            text += "internal_value=" + joinNumbers(std::vector<double>(order.size(), 0.0)) +
                    "\ninternal_weight=" + joinNumbers(std::vector<double>(order.size(), 0.0)) +
                    "\ninternal_count=" + joinInts(std::vector<long>(order.size(), 0)) + "\n";
        // A shrinkage of 1 leaves the leaf values as written, and is_linear=0 keeps the tree
        // acceptable to the reader.
        text += "is_linear=0\nshrinkage=1\n\n\n";
    }
    text += "end of trees\n";
    return text;
}

BoosterFit fitBooster(const std::map<std::string, std::string>& p, const BoosterRows& train, const BoosterRows& valid,
                      const BoosterRows& test, const std::vector<std::string>& featureNames, int threads)
{
    // Training and early stopping both need rows, so empty sets fail before any handle is made.
    if (train.rows() == 0) throw RuntimeError(format_error("Model Training: Import training data: no training rows"));
    if (valid.rows() == 0)
        throw RuntimeError(format_error("Model Training: Import validation data: no validation rows"));
    const int numClass = intParam(p, "num_class", "4", 1, 1 << 20);
    // num_class is parsed and range-checked first, so a non-integer fails with the parameter
    // message rather than the class-count one.
    if (numClass != 4) throw RuntimeError(format_error("Model Training: the model must have 4 classes"));
    Matrix dtrain, dvalid, dtest;
    makeMatrix(train, dtrain, "training data");
    makeMatrix(valid, dvalid, "validation data");
    if (test.rows() > 0) makeMatrix(test, dtest, "testing data");

    Booster booster;
    // dtest.h stays null without test rows; the count of 2 keeps it out of the booster's cached
    // sets.
    DMatrixHandle sets[3] = {dtrain.h, dvalid.h, dtest.h};
    check(xgb().XGBoosterCreate(sets, test.rows() > 0 ? 3 : 2, &booster.h), "Model Initialization");
    const int maxDepth = intParam(p, "max_depth", "-1", -1, INT32_MAX);
    const int baggingFreq = intParam(p, "bagging_freq", "0", 0, INT32_MAX);
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"booster", "gbtree"},
        {"objective", "multi:softprob"},
        {"num_class", std::to_string(numClass)},
        {"tree_method", "hist"},
        {"grow_policy", "lossguide"},
        {"max_leaves", param(p, "num_leaves", "31")},
        {"max_depth", std::to_string(maxDepth < 0 ? 0 : maxDepth)},
        {"eta", param(p, "learning_rate", "0.1")},
        {"colsample_bytree", param(p, "feature_fraction", "1")},
        {"subsample", baggingFreq > 0 ? param(p, "bagging_fraction", "1") : "1"},
        {"min_child_weight", param(p, "min_child_weight", "1")},
        {"gamma", param(p, "min_split_gain", "0")},
        {"alpha", param(p, "reg_alpha", "0")},
        {"lambda", param(p, "reg_lambda", "0")},
        {"seed", param(p, "seed", "0")},
        {"nthread", std::to_string(boosterThreads(threads, train.rows()))},
        {"verbosity", "0"},
        {"eval_metric", "mlogloss"},
        {"eval_metric", "merror"},
    };
    // Settings apply in list order, and setting eval_metric twice gives two metrics in each
    // evaluation text.
    for (const auto& [k, v] : settings)
        check(xgb().XGBoosterSetParam(booster.h, k.c_str(), v.c_str()), "Model Initialization");

    const int numTrees = intParam(p, "num_trees", "100", 1, INT32_MAX);
    const int earlyStop = intParam(p, "early_stopping_round", "0", 0, INT32_MAX);
    // For each metric, best holds the negated best value and bestIteration the round that reached
    // it.
    std::vector<double> best;
    std::vector<int> bestIteration;
    int kept = numTrees;
    for (int i = 0; i < numTrees; ++i) {
        check(xgb().XGBoosterUpdateOneIter(booster.h, i, dtrain.h), "Error updating");
        DMatrixHandle evalSet[1] = {dvalid.h};
        const char* names[1] = {"valid"};
        const char* result = nullptr;
        check(xgb().XGBoosterEvalOneIter(booster.h, i, evalSet, names, 1, &result),
              "Get evaluation result for validation");
        const auto metrics = metricsOf(result, "valid");
        if (metrics.empty()) throw RuntimeError(format_error("Model Training: Evaluation metrics do not exist."));
        if (best.empty()) {
            // The slots are sized on the first round from however many metrics the evaluation text
            // reports.
            best.assign(metrics.size(), -std::numeric_limits<double>::infinity());
            bestIteration.assign(metrics.size(), 0);
        }
        bool stop = false;
        for (size_t m = 0; m < metrics.size() && m < best.size() && !stop; ++m) {
            if (metrics[m].first != "mlogloss" && metrics[m].first != "merror")
                throw RuntimeError(format_error("Model Training: Evaluation metrics do not exist."));
            const double score = -metrics[m].second; // lower is better for both
            // Only a strictly lower value counts as a gain, so a tie does not reset the patience
            // count.
            if (score > best[m]) {
                best[m] = score;
                bestIteration[m] = i;
            } else if (earlyStop > 0 && i - bestIteration[m] >= earlyStop) {
                stop = true;
                kept = bestIteration[m] + 1;
            }
        }
        if (stop) break;
    }

    BoosterFit fit;
    // When no stop occurs, kept stays at num_trees.
    fit.iterations = kept;
    bst_ulong len = 0;
    const char* json = nullptr;
    check(xgb().XGBoosterSaveModelToBuffer(booster.h, "{\"format\": \"json\"}", &len, &json), "Saving the model");
    // len bounds the buffer, so the JSON text need not end with a NUL byte.
    fit.modelText = xgboostToLightGBMText(std::string(json, len), kept, numClass, featureNames);

    // XGBoost's own probabilities of the training rows for the kept rounds.
    Booster sliced;
    // The slice covers rounds 0 to kept - 1 with step 1, so its predictions match the converted
    // text.
    check(xgb().XGBoosterSlice(booster.h, 0, kept, 1, &sliced.h), "Keeping the best iterations");
    const float* out = nullptr;
    bst_ulong outLen = 0;
    // With a zero option mask the output holds softmax probabilities, numClass values per training
    // row.
    check(xgb().XGBoosterPredict(sliced.h, dtrain.h, 0, 0, 0, &outLen, &out), "Predicting the training rows");
    // The probabilities are copied into fit before the sliced booster that holds the buffer is
    // freed.
    fit.trainingPredictions.assign(out, out + outLen);
    return fit;
}
