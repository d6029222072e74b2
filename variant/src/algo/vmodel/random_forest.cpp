#include "algo/vmodel/random_forest.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/vmodel/nested_message.h"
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

const char* const kForestType = "opencv-ml-random-trees";

// A map the library wrote for a matrix (its "opencv-matrix" object).
bool isMatrixNode(const cv::FileNode& node)
{
    return node.isMap() && node.size() == 4 && !node["rows"].empty() && !node["cols"].empty() && !node["dt"].empty() &&
           !node["data"].empty();
}

// Copies a node into the storage being written, under key when key is not
// empty.  Inside the entries of a "splits" sequence the split variable is
// mapped through columns.  A matrix is written back as a matrix; a value of
// no kind the forest texts hold is reported and left out with its key, so
// that the keys after it stay paired with their own values.
void copyNode(const cv::FileNode& node, cv::FileStorage& out, const std::string& key, const std::string& parentSeq,
              const std::vector<int32_t>& columns)
{
    if (node.isNone()) return; // a key without value: nothing to copy
    if (isMatrixNode(node)) {
        cv::Mat m;
        node >> m;
        if (!key.empty()) out << key;
        out << m;
        return;
    }
    if (node.isMap()) {
        if (!key.empty()) out << key;
        out << (parentSeq == "splits" ? "{:" : "{");
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) {
            const cv::FileNode child = *it;
            if (parentSeq == "splits" && child.name() == "var" && child.isInt()) {
                const int v = static_cast<int>(child);
                out << child.name()
                    << (v >= 0 && v < static_cast<int>(columns.size()) ? columns[static_cast<size_t>(v)] : v);
            } else {
                copyNode(child, out, child.name(), std::string(), columns);
            }
        }
        out << "}";
    } else if (node.isSeq()) {
        if (!key.empty()) out << key;
        const std::string name = node.name();
        const bool flow = name == "in" || name == "not_in" || name == "var_type" || name == "var_idx" ||
                          name == "cat_ofs" || name == "class_labels" || name == "missing_subst" ||
                          name == "var_importance" || name == "cat_map" || name == "priors";
        out << (flow ? "[:" : "[");
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it)
            copyNode(*it, out, std::string(), name, columns);
        out << "]";
    } else if (node.isInt()) {
        if (!key.empty()) out << key;
        out << static_cast<int>(node);
    } else if (node.isReal()) {
        if (!key.empty()) out << key;
        out << static_cast<double>(node);
    } else if (node.isString()) {
        if (!key.empty()) out << key;
        out << static_cast<std::string>(node);
    } else {
        std::fputs("cannot parse YAML object\n", stderr);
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

// Bounds on what a forest text may hold: far above any forest we grow,
// low enough that a hostile text cannot make the library allocate without
// limit.
constexpr int kMaxFeatures = 1 << 16;
constexpr int kMaxTrees = 1 << 20;

std::string str(long long v) { return std::to_string(v); }

[[noreturn]] void refuse(const std::string& why) { throw RuntimeError(format_error("%s", why.c_str())); }

// The integer of a node, or a refusal naming `what`.
int intOf(const cv::FileNode& n, const std::string& what)
{
    if (n.empty() || !n.isInt()) refuse(what + " is missing or not an integer");
    return static_cast<int>(n);
}

// The finite number of a node (integer or real), or a refusal.
double numberOf(const cv::FileNode& n, const std::string& what)
{
    if (n.empty() || !(n.isInt() || n.isReal())) refuse(what + " is missing or not a number");
    const double v = static_cast<double>(n);
    if (!std::isfinite(v)) refuse(what + " is not a finite number");
    return v;
}

// Checks one tree: a pre-order list of nodes where a node with splits is
// followed by its two subtrees and a node without is a leaf.  The library
// rebuilds the tree from exactly this order; a split variable outside the
// features, a class index outside the labels or a node missing or left over
// would make its prediction read out of bounds or never end.
void checkTree(const cv::FileNode& tree, int index, int features, int classes)
{
    const std::string name = "tree " + str(index);
    if (!tree.isMap()) refuse(name + " is not a map");
    const cv::FileNode nodes = tree["nodes"];
    if (nodes.empty() || !nodes.isSeq() || nodes.size() == 0) refuse(name + " has no nodes");
    // Children still owed by the split nodes on the path, with their depth.
    std::vector<int> owed; // depth of each child still to come
    owed.push_back(0);
    size_t k = 0;
    for (cv::FileNodeIterator it = nodes.begin(); it != nodes.end(); ++it, ++k) {
        const std::string where = name + " node " + str(static_cast<long long>(k));
        if (owed.empty()) refuse(name + " has nodes after its last leaf (node " + str(static_cast<long long>(k)) + ")");
        const int depth = owed.back();
        owed.pop_back();
        const cv::FileNode node = *it;
        if (!node.isMap()) refuse(where + " is not a map");
        if (intOf(node["depth"], where + " depth") != depth)
            refuse(where + " has depth " + str(static_cast<int>(node["depth"])) + " where its place says " +
                   str(depth));
        numberOf(node["value"], where + " value");
        const int cls = intOf(node["norm_class_idx"], where + " class index");
        if (cls < 0 || cls >= classes)
            refuse(where + " has class index " + str(cls) + ", not below the " + str(classes) + " classes");
        const cv::FileNode splits = node["splits"];
        if (splits.empty()) continue;
        if (!splits.isSeq() || splits.size() == 0) refuse(where + " has a broken split list");
        for (cv::FileNodeIterator s = splits.begin(); s != splits.end(); ++s) {
            const cv::FileNode split = *s;
            if (!split.isMap()) refuse(where + " has a split that is not a map");
            const int var = intOf(split["var"], where + " split variable");
            if (var < 0 || var >= features)
                refuse(where + " splits on feature " + str(var) + ", not below the " + str(features) + " features");
            const bool le = !split["le"].empty(), gt = !split["gt"].empty();
            if (le == gt) refuse(where + " split needs one threshold (le or gt)");
            numberOf(split[le ? "le" : "gt"], where + " split threshold");
            if (!split["in"].empty() || !split["not_in"].empty())
                refuse(where + " has a categorical split; the features are numbers");
        }
        if (depth >= 1 << 16) refuse(where + " is nested too deep");
        owed.push_back(depth + 1); // right subtree, after the left one
        owed.push_back(depth + 1);
    }
    if (!owed.empty()) refuse(name + " ends with " + str(static_cast<long long>(owed.size())) + " child nodes missing");
}

bool isKeyStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isKeyChar(char c) { return isKeyStart(c) || (c >= '0' && c <= '9'); }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// A number as the writer spells it: an optional sign, digits with an
// optional fraction and exponent ("3", "0.", "4.6e+01", ".5"), or ".nan",
// ".inf" with an optional sign.
bool isNumberText(std::string_view t)
{
    if (t.empty() || t.size() > 40) return false;
    size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
    const std::string_view body = t.substr(i);
    if (body == ".nan" || body == ".NaN" || body == ".inf" || body == ".Inf") return true;
    size_t digits = 0;
    while (i < t.size() && isDigitChar(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && isDigitChar(t[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        const size_t start = i;
        while (i < t.size() && isDigitChar(t[i])) ++i;
        if (i == start) return false;
    }
    return i == t.size();
}

// An entry of a flow sequence or map: a number or "key:number".
bool isFlowEntry(std::string_view t)
{
    if (t.empty() || isNumberText(t)) return true;
    size_t k = 0;
    if (!isKeyStart(t[0])) return false;
    while (k < t.size() && isKeyChar(t[k])) ++k;
    if (k == t.size() || t[k] != ':') return false;
    return isNumberText(t.substr(k + 1));
}

// Counts the brackets of a flow sequence or map (or a piece of one) into
// open; false for an entry no forest text holds.
bool flowPiece(std::string_view piece, int& open)
{
    size_t start = 0;
    for (size_t i = 0; i <= piece.size(); ++i) {
        const char c = i < piece.size() ? piece[i] : ' ';
        if (c != '[' && c != '{' && c != ']' && c != '}' && c != ',' && c != ' ') continue;
        if (!isFlowEntry(piece.substr(start, i - start))) return false;
        start = i + 1;
        if (c == '[' || c == '{') {
            if (++open > 2) return false; // a forest nests one list in another at most
        } else if (c == ']' || c == '}') {
            if (--open < 0) return false;
        }
    }
    return true;
}

// The forest text must be laid out as the library's writer lays it out: the
// lines "%YAML:1.0" and "---", then lines each holding a key with or without
// a plain value, a "-" item, a "- {" flow map item, or the rest of a flow
// sequence or map.  The children of a key without value, and the contents of
// a "-" item, are indented three more than it; a block holds keys or items,
// not both; a line ends a block only by going back to the indentation of an
// enclosing one.  The library's parser never returns on some texts outside
// this form (a bare scalar or "--#-" at the margin, a block indented out of
// step), so they are refused before they reach it.
void checkLayout(const std::string& text)
{
    struct Level {
        size_t indent;
        bool items; // a block of "-" items (else of keys)
    };
    std::vector<Level> levels;
    size_t pos = 0;
    long long number = 0;
    int open = 0;          // brackets of a flow sequence or map still open
    size_t flowIndent = 0; // indentation of the line that opened them
    bool opening = false;  // the last line opened a block: the next one is its first child
    size_t openedAt = 0;   // and the indentation of that line
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        ++number;
        const std::string where = "line " + str(number);
        if (line.size() > 4096) refuse(where + " is longer than 4096 characters");
        if (number == 1 || number == 2) {
            if (line != (number == 1 ? "%YAML:1.0" : "---"))
                refuse(where + " is not " + (number == 1 ? "\"%YAML:1.0\"" : "\"---\""));
            continue;
        }
        size_t indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        std::string_view rest = line.substr(indent);
        if (rest.empty()) refuse(where + " is empty");
        if (open > 0) {
            if (indent <= flowIndent || !flowPiece(rest, open)) refuse(where + " is not the rest of a list");
            continue;
        }
        const bool item = rest[0] == '-';
        // Place the line in the blocks.
        if (levels.empty()) {
            if (indent != 0 || item) refuse(where + " does not start with a key at the margin");
            levels.push_back({0, false});
        } else if (opening) {
            if (indent != openedAt + 3) refuse(where + " is not indented three more than the line before");
            levels.push_back({indent, item});
        } else {
            while (!levels.empty() && levels.back().indent > indent) levels.pop_back();
            if (levels.empty() || levels.back().indent != indent)
                refuse(where + " is indented unlike the lines before");
        }
        if (levels.back().items != item) refuse(where + " mixes keys and list items in one block");
        opening = false;
        if (item) {
            if (rest == "-") {
                opening = true;
                openedAt = indent;
                continue;
            }
            if (rest.substr(0, 3) != "- {" || !flowPiece(rest.substr(2), open) || (open == 0 && rest.back() != '}'))
                refuse(where + " is not a list item");
            flowIndent = indent;
            continue;
        }
        size_t k = 0;
        if (!isKeyStart(rest[0])) refuse(where + " does not start with a key");
        while (k < rest.size() && isKeyChar(rest[k])) ++k;
        if (k == rest.size() || rest[k] != ':') refuse(where + " does not start with a key");
        std::string_view value = rest.substr(k + 1);
        // A key opens a block without value or with the type of the object
        // it holds: the forest itself or a matrix.
        if (value.empty() || value == " !!opencv-ml-random-trees" || value == " !!opencv-matrix") {
            opening = true;
            openedAt = indent;
            continue;
        }
        // The element type of a matrix, one of the library's type letters.
        if (rest.substr(0, k) == "dt" && value.size() == 2 && value[0] == ' ' &&
            std::string_view("ucwsifd").find(value[1]) != std::string_view::npos)
            continue;
        if (value[0] != ' ' || value.size() == 1) refuse(where + " has no value after its key");
        value.remove_prefix(1);
        if (value[0] == '[' || value[0] == '{') {
            if (!flowPiece(value, open)) refuse(where + " holds a list that is no forest's");
            flowIndent = indent;
        } else {
            if (!isNumberText(value)) refuse(where + " holds a value that is no number");
        }
    }
    if (open > 0) refuse("the text ends inside a list");
    if (opening) refuse("the text ends after a key without its value");
}

// Checks what the library takes on trust in a forest text: the header's
// feature and class counts and every tree against them.
void checkForest(const cv::FileNode& model)
{
    // The library reads older layouts (format 2 and before) another way.
    if (intOf(model["format"], "format") != 3) refuse("the forest's format is not 3");
    if (intOf(model["is_classifier"], "is_classifier") != 1) refuse("the forest is not a classifier");
    const int features = intOf(model["var_count"], "var_count");
    if (features < 1 || features > kMaxFeatures)
        refuse("var_count " + str(features) + " is not between 1 and " + str(kMaxFeatures));
    if (intOf(model["var_all"], "var_all") != features + 1)
        refuse("var_all is not var_count + 1 (the features and the response)");
    const cv::FileNode types = model["var_type"];
    if (!types.isSeq() || static_cast<int>(types.size()) != features + 1)
        refuse("var_type does not list the " + str(features + 1) + " variables");
    int k = 0;
    for (cv::FileNodeIterator it = types.begin(); it != types.end(); ++it, ++k)
        if (intOf(*it, "var_type entry") != (k == features ? 1 : 0))
            refuse("var_type " + str(k) + " is not " + (k == features ? "a class response" : "a numeric feature"));
    const cv::FileNode idx = model["var_idx"];
    if (!idx.empty()) {
        if (!idx.isSeq() || static_cast<int>(idx.size()) != features) refuse("var_idx does not list the features");
        k = 0;
        for (cv::FileNodeIterator it = idx.begin(); it != idx.end(); ++it, ++k)
            if (intOf(*it, "var_idx entry") != k) refuse("var_idx is not the features in order");
    }
    const cv::FileNode ofs = model["cat_ofs"];
    if (!ofs.empty()) {
        if (!ofs.isSeq()) refuse("cat_ofs is not a list");
        for (cv::FileNodeIterator it = ofs.begin(); it != ofs.end(); ++it)
            if (intOf(*it, "cat_ofs entry") != 0) refuse("cat_ofs names categories; the features are numbers");
    }
    if (!model["cat_map"].empty() && !(model["cat_map"].isSeq() && model["cat_map"].size() == 0))
        refuse("cat_map names categories; the features are numbers");
    const cv::FileNode labels = model["class_labels"];
    if (!labels.isSeq() || labels.size() == 0 || labels.size() > 2) refuse("class_labels are not one or two classes");
    // The classes are 0 (artifact) and 1 (true variant) in that order: a
    // repeated or swapped label turns the votes of the trees around.
    int previous = -1;
    for (cv::FileNodeIterator it = labels.begin(); it != labels.end(); ++it) {
        const int label = intOf(*it, "class label");
        if (label <= previous || label > 1) refuse("class_labels are not [ 0, 1 ], [ 0 ] or [ 1 ]");
        previous = label;
    }
    const cv::FileNode trees = model["trees"];
    if (trees.empty() || !trees.isSeq() || trees.size() == 0) refuse("the forest has no trees");
    if (trees.size() > static_cast<size_t>(kMaxTrees)) refuse("the forest has more than " + str(kMaxTrees) + " trees");
    if (intOf(model["ntrees"], "ntrees") != static_cast<int>(trees.size()))
        refuse("ntrees is not the number of trees listed");
    k = 0;
    for (cv::FileNodeIterator it = trees.begin(); it != trees.end(); ++it, ++k)
        checkTree(*it, k, features, static_cast<int>(labels.size()));
}

} // namespace

RandomForest::RandomForest() : impl_(std::make_unique<Impl>()) {}
RandomForest::~RandomForest() = default;
RandomForest::RandomForest(RandomForest&&) noexcept = default;
RandomForest& RandomForest::operator=(RandomForest&&) noexcept = default;

void RandomForest::readText(const std::string& text)
{
    try {
        checkLayout(text);
        cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        const cv::FileNode node = fs[kNodeName];
        if (!fs.isOpened() || node.empty() || !node.isMap())
            throw RuntimeError(format_error("the text holds no forest"));
        checkForest(node);
        cv::Ptr<cv::ml::RTrees> model = cv::ml::RTrees::create();
        model->read(node);
        if (!model->isTrained() || model->getVarCount() <= 0)
            throw RuntimeError(format_error("the text holds no trained forest"));
        impl_->model = model;
    } catch (const cv::Exception& e) {
        throw RuntimeError(format_error("Failed to read random forest: %s", cvText(e).c_str()));
    } catch (const RuntimeError& e) {
        throw RuntimeError(format_error("Failed to read random forest: %s", withoutErrorPrefix(e.what())));
    } catch (const std::exception& e) {
        // The library's text parser lets some faults of the text out as
        // standard exceptions (a length_error on a broken scalar).
        throw RuntimeError(format_error("Failed to read random forest: the text is unreadable (%s)", e.what()));
    }
}

std::string RandomForest::writeText() const
{
    if (empty()) throw RuntimeError(format_error("Failed to write random forest: the forest is empty"));
    try {
        cv::FileStorage fs(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        fs << kNodeName << (std::string("{") + kForestType);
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
                out << kNodeName << (std::string("{") + kForestType);
                for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) {
                    const cv::FileNode child = *it;
                    const std::string name = child.name();
                    if (name == "trees" || name == "ntrees" || name == "oob_error" || name == "var_importance")
                        continue;
                    copyNode(child, out, name, kNodeName, columns);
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
            for (cv::FileNodeIterator it = trees.begin(); it != trees.end(); ++it)
                copyNode(*it, out, std::string(), "trees", columns);
        }
        out << "]";
        out << "oob_error" << (total > 0 ? errorSum / total : 0.0);
        out << "ntrees" << total;
        // The summed importance as the library writes a matrix: n rows, one
        // column of 32-bit floats.
        out << "var_importance" << cv::Mat(static_cast<int>(importance.size()), 1, CV_32F, importance.data());
        out << "}";
        return out.releaseAndGetString();
    } catch (const cv::Exception& e) {
        throw RuntimeError(format_error("Failed to merge forest: %s", cvText(e).c_str()));
    }
}
