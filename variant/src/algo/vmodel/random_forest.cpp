#include "algo/vmodel/random_forest.h"

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "base/error.h"

struct RandomForest::Impl {
    cv::Ptr<cv::ml::RTrees> model;
};

namespace {

const char* const kNodeName = "my_model";

// In-place shuffle driven by rng (the same on every platform).
void shuffle(std::vector<int32_t>& v, cv::RNG& rng)
{
    for (size_t i = v.size(); i > 1; --i) {
        const size_t j = static_cast<size_t>(rng.uniform(0, static_cast<int>(i)));
        std::swap(v[i - 1], v[j]);
    }
}

std::string cvText(const cv::Exception& e) { return e.err.empty() ? e.what() : e.err; }

// Copies a node into the storage being written.  Inside the entries of a
// "splits" sequence the split variable is mapped through columns.
void copyNode(const cv::FileNode& node, cv::FileStorage& out, const std::string& parentSeq,
              const std::vector<int32_t>& columns)
{
    if (node.isMap()) {
        out << (parentSeq == "splits" ? "{:" : "{");
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) {
            const cv::FileNode child = *it;
            out << child.name();
            if (parentSeq == "splits" && child.name() == "var") {
                const int v = static_cast<int>(child);
                out << (v >= 0 && v < static_cast<int>(columns.size()) ? columns[static_cast<size_t>(v)] : v);
            } else {
                copyNode(child, out, std::string(), columns);
            }
        }
        out << "}";
    } else if (node.isSeq()) {
        const std::string name = node.name();
        const bool flow = name == "in" || name == "not_in" || name == "var_type" || name == "var_idx" ||
                          name == "cat_ofs" || name == "class_labels" || name == "missing_subst" ||
                          name == "var_importance" || name == "cat_map" || name == "priors";
        out << (flow ? "[:" : "[");
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) copyNode(*it, out, name, columns);
        out << "]";
    } else if (node.isInt()) {
        out << static_cast<int>(node);
    } else if (node.isReal()) {
        out << static_cast<double>(node);
    } else if (node.isString()) {
        out << static_cast<std::string>(node);
    } else {
        throw RuntimeError(format_error("Failed to merge forest: a tree holds a value of an unknown kind"));
    }
}

std::vector<float> readFloats(const cv::FileNode& node)
{
    std::vector<float> v;
    if (node.isSeq()) {
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) v.push_back(static_cast<float>(*it));
    } else if (node.isMap()) {
        cv::Mat m;
        node >> m;
        cv::Mat f;
        m.convertTo(f, CV_32F);
        v.assign(f.begin<float>(), f.end<float>());
    }
    return v;
}

} // namespace

RandomForest::RandomForest() : impl_(std::make_unique<Impl>()) {}
RandomForest::~RandomForest() = default;
RandomForest::RandomForest(RandomForest&&) noexcept = default;
RandomForest& RandomForest::operator=(RandomForest&&) noexcept = default;

void RandomForest::readText(const std::string& text)
{
    try {
        cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        const cv::FileNode node = fs[kNodeName];
        if (!fs.isOpened() || node.empty() || !node.isMap())
            throw RuntimeError(format_error("the text holds no forest"));
        cv::Ptr<cv::ml::RTrees> model = cv::ml::RTrees::create();
        model->read(node);
        if (!model->isTrained() || model->getVarCount() <= 0)
            throw RuntimeError(format_error("the text holds no trained forest"));
        impl_->model = model;
    } catch (const cv::Exception& e) {
        throw RuntimeError(format_error("Failed to read random forest: %s", cvText(e).c_str()));
    } catch (const RuntimeError& e) {
        throw RuntimeError(format_error("Failed to read random forest: %s", e.what()));
    }
}

std::string RandomForest::writeText() const
{
    if (empty()) throw RuntimeError(format_error("Failed to write random forest: the forest is empty"));
    try {
        cv::FileStorage fs(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        fs << kNodeName << "{";
        impl_->model->write(fs);
        fs << "}";
        return fs.releaseAndGetString();
    } catch (const cv::Exception& e) {
        throw RuntimeError(format_error("Failed to write random forest: %s", cvText(e).c_str()));
    }
}

bool RandomForest::empty() const { return !impl_->model || !impl_->model->isTrained(); }

int32_t RandomForest::treeCount() const { return empty() ? 0 : static_cast<int32_t>(impl_->model->getRoots().size()); }

int32_t RandomForest::featureCount() const { return empty() ? 0 : impl_->model->getVarCount(); }

double RandomForest::probability(const std::vector<double>& features) const
{
    std::vector<float> row(features.size());
    for (size_t i = 0; i < features.size(); ++i) row[i] = static_cast<float>(features[i]);
    return probability(row.data(), static_cast<int32_t>(row.size()));
}

double RandomForest::probability(const float* features, int32_t count) const
{
    if (empty()) return NAN;
    cv::Mat sample(1, count, CV_32F);
    for (int32_t i = 0; i < count; ++i) {
        const float v = features[i];
        sample.at<float>(0, i) = std::isnan(v) ? kMissingFeature : v;
    }
    cv::Mat votes;
    try {
        impl_->model->getVotes(sample, votes, 0);
    } catch (const cv::Exception& e) {
        throw RuntimeError(format_error("Failed to predict with random forest: %s", cvText(e).c_str()));
    }
    if (votes.rows < 2) return NAN;
    double total = 0, positive = 0;
    for (int c = 0; c < votes.cols; ++c) {
        const int n = votes.at<int>(1, c);
        total += n;
        if (votes.at<int>(0, c) == 1) positive += n;
    }
    return total > 0 ? positive / total : NAN;
}

std::vector<int32_t> RandomForest::columnOrder(uint32_t seed, int32_t cols)
{
    std::vector<int32_t> order(static_cast<size_t>(std::max(cols, 0)));
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    cv::RNG rng(static_cast<uint64_t>(seed) ^ 0x5bd1e995u);
    shuffle(order, rng);
    return order;
}

std::string RandomForest::trainTree(const FeatureMatrix& data, const std::vector<int32_t>& rows,
                                    const ForestParams& params, uint32_t seed)
{
    const std::vector<int32_t> columns = columnOrder(seed, data.cols);
    std::vector<int32_t> order(rows);
    cv::RNG rng(static_cast<uint64_t>(seed));
    shuffle(order, rng);

    const int n = static_cast<int>(order.size());
    const int f = data.cols;
    cv::Mat x(n, f, CV_32F), y(n, 1, CV_32S);
    for (int i = 0; i < n; ++i) {
        const size_t r = static_cast<size_t>(order[static_cast<size_t>(i)]);
        const float* src = data.values.data() + r * static_cast<size_t>(f);
        float* dst = x.ptr<float>(i);
        for (int k = 0; k < f; ++k) {
            const float v = src[columns[static_cast<size_t>(k)]];
            dst[k] = std::isnan(v) ? kMissingFeature : v;
        }
        y.at<int>(i, 0) = data.labels[r];
    }
    cv::Mat varType(f + 1, 1, CV_8U, cv::Scalar(0));
    varType.at<uchar>(f, 0) = 1; // the response is a class

    try {
        // The library draws the tree's bootstrap and split candidates from
        // the running thread's generator: restart it from the tree's seed so
        // that a tree depends on its seed only, whichever thread grows it.
        cv::theRNG() = cv::RNG(static_cast<uint64_t>(seed) * 2654435761u + 1);
        cv::Ptr<cv::ml::RTrees> model = cv::ml::RTrees::create();
        model->setMaxDepth(params.maxDepth);
        model->setMinSampleCount(params.minSampleCount);
        model->setRegressionAccuracy(params.regressionAccuracy);
        // The library's trees have no surrogate splits: the setting is kept
        // in the model's parameters only.
        model->setUseSurrogates(false);
        model->setMaxCategories(params.maxCategories);
        model->setCalculateVarImportance(params.calcVarImportance);
        model->setActiveVarCount(std::max(1, std::min(params.activeVars, f)));
        model->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER, 1, 0));
        cv::Ptr<cv::ml::TrainData> td =
            cv::ml::TrainData::create(x, cv::ml::ROW_SAMPLE, y, cv::noArray(), cv::noArray(), cv::noArray(), varType);
        if (!model->train(td)) throw RuntimeError(format_error("Failed to train model"));
        cv::FileStorage fs(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        fs << kNodeName << "{";
        model->write(fs);
        fs << "}";
        return fs.releaseAndGetString();
    } catch (const cv::Exception& e) {
        throw RuntimeError(format_error("Failed to train model: %s", cvText(e).c_str()));
    }
}

std::string RandomForest::mergeTrees(const std::vector<std::string>& texts, const std::vector<uint32_t>& seeds,
                                     int32_t cols)
{
    if (texts.empty()) throw RuntimeError(format_error("Failed to merge forest: no trees"));
    try {
        cv::FileStorage out(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        double errorSum = 0;
        int total = 0;
        std::vector<float> importance(static_cast<size_t>(cols), 0.0f);
        for (size_t t = 0; t < texts.size(); ++t) {
            const std::vector<int32_t> columns = columnOrder(seeds[t], cols);
            cv::FileStorage in(texts[t], cv::FileStorage::READ | cv::FileStorage::MEMORY);
            const cv::FileNode node = in[kNodeName];
            if (node.empty() || !node.isMap())
                throw RuntimeError(format_error("Failed to merge forest: tree text without forest"));
            if (t == 0) {
                out << kNodeName << "{";
                for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) {
                    const cv::FileNode child = *it;
                    const std::string name = child.name();
                    if (name == "trees" || name == "ntrees" || name == "oob_error" || name == "var_importance")
                        continue;
                    out << name;
                    copyNode(child, out, std::string(), columns);
                }
                out << "trees"
                    << "[";
            }
            const int ntrees = static_cast<int>(node["ntrees"]);
            total += ntrees;
            errorSum += static_cast<double>(static_cast<float>(node["oob_error"]));
            const std::vector<float> v = readFloats(node["var_importance"]);
            for (size_t j = 0; j < v.size() && j < columns.size(); ++j)
                importance[static_cast<size_t>(columns[j])] += v[j];
            const cv::FileNode trees = node["trees"];
            for (cv::FileNodeIterator it = trees.begin(); it != trees.end(); ++it) copyNode(*it, out, "trees", columns);
        }
        out << "]";
        out << "oob_error" << (total > 0 ? errorSum / total : 0.0);
        out << "ntrees" << total;
        out << "var_importance"
            << "[:";
        for (float v : importance) out << v;
        out << "]";
        out << "}";
        return out.releaseAndGetString();
    } catch (const cv::Exception& e) {
        throw RuntimeError(format_error("Failed to merge forest: %s", cvText(e).c_str()));
    }
}
