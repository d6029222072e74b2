/*
 * Parses a gradient-boosting model text (a header of key=value lines, then one block per "Tree="
 * line, up to "end of trees") into trees, and scores feature rows with them. The constructor
 * checks every field it keeps: counts, ranges, finite values, children that point forward and
 * leaves reached once each. That lets leafIndex walk a tree without bounds checks. predictRaw adds
 * each tree's output to the score of class t % treesPerIteration, averaging it when asked; predict
 * maps the scores through softmax or sigmoid by objective, and predictRows does so for a flat
 * row-major matrix.
 */
#include "algo/vmodel/gbm_model_text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <type_traits>

#include "base/error.h"
#include "base/parse.h"

namespace {

// Values of magnitude at most this count as zero for the "zero" missing kind.
const double kZeroThreshold = static_cast<double>(1e-35f);
// The largest raw score a class may reach: far past any trained model's,
// far below overflow.
constexpr double kMaxScore = 1e100;

// Every parse or consistency failure ends here as a RuntimeError with a common prefix, so a bad
// text never leaves a partly built model behind.
[[noreturn]] void fail(const std::string& what)
{
    throw RuntimeError(format_error("Gradient-boosting model: %s", what.c_str()));
}

// The key=value lines of one block.
typedef std::map<std::string, std::string> Block;

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Reads the space-separated list under key. A missing key is allowed only when expected is 0,
// giving an empty list; otherwise the list must hold exactly expected values. Floats must be
// finite, and integers must fit T: a decision_type of 200 fails for int8_t.
template <class T>
std::vector<T> numbers(const Block& block, const char* key, size_t expected, const std::string& where)
{
    std::vector<T> out;
    auto it = block.find(key);
    if (it == block.end()) {
        if (expected == 0) return out;
        fail(where + " has no " + key);
    }
    for (const std::string& w : words(it->second)) {
        if constexpr (std::is_floating_point_v<T>) {
            // Splits and leaves are finite: a NaN threshold sends every row
            // one way, a NaN leaf makes every score NaN.
            double v = 0;
            if (parseDouble(w.c_str(), v) != 0 || !std::isfinite(v))
                fail(where + ": " + key + " value " + w + " is no finite number");
            out.push_back(static_cast<T>(v));
        } else {
            int64_t v = 0;
            if (parseLongInRange(w.c_str(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v) != 0)
                fail(where + ": " + key + " value " + w + " is no integer in range");
            out.push_back(static_cast<T>(v));
        }
    }
    if (out.size() != expected)
        fail(where + ": " + key + " has " + std::to_string(out.size()) + " values, not " + std::to_string(expected));
    return out;
}

// A required integer field within [lo, hi]; a missing key or a value out of range fails.
int32_t intValue(const Block& block, const char* key, const std::string& where, int32_t lo, int32_t hi)
{
    auto it = block.find(key);
    if (it == block.end()) fail(where + " has no " + key);
    int32_t v = 0;
    if (parseIntInRange(it->second.c_str(), lo, hi, v) != 0)
        fail(where + ": " + key + " value " + it->second + " is out of range");
    return v;
}

// Bit test over a bitset of `words` 32-bit words: value 37 reads bit 5 of word 1, and a value past
// the last word is not in the set.
bool inBitset(const uint32_t* bits, int32_t words, int32_t value)
{
    const int32_t word = value / 32;
    if (word >= words) return false;
    return ((bits[word] >> (value % 32)) & 1u) != 0;
}

} // namespace

// Non-negative node numbers are internal nodes and a negative one is ~leaf, so the walk stops at
// the first leaf and returns its index. A one-leaf tree has no split arrays, hence the early 0.
int32_t GBMModelText::Tree::leafIndex(const double* row) const
{
    if (numLeaves <= 1) return 0;
    int32_t node = 0;
    while (node >= 0) {
        const int8_t dt = decisionType[node];
        double f = row[splitFeature[node]];
        bool left;
        if ((dt & kCategoricalMask) != 0) {
            // Categorical split: NaN, negative or huge values go right. Otherwise the threshold
            // names a category set whose words lie in catThreshold between catBoundaries[cat] and
            // catBoundaries[cat + 1], and members of the set go left.
            if (std::isnan(f) || f < 0 || f >= 2147483647.0) {
                left = false;
            } else {
                const int32_t cat = static_cast<int32_t>(threshold[node]);
                const int32_t begin = catBoundaries[cat];
                left = inBitset(catThreshold.data() + begin, catBoundaries[cat + 1] - begin, static_cast<int32_t>(f));
            }
        } else {
            // Numeric split: bits 2-3 of the decision type give the missing kind. Unless that kind
            // is NaN, a NaN counts as 0. Missing values take the default side; others go left when
            // f <= threshold. With threshold 0.5, kind none and a NaN f: f becomes 0, so the row
            // goes left.
            const int missing = (dt >> 2) & 3;
            if (std::isnan(f) && missing != kMissingNaN) f = 0.0;
            if ((missing == kMissingZero && std::fabs(f) <= kZeroThreshold) ||
                (missing == kMissingNaN && std::isnan(f)))
                left = (dt & kDefaultLeftMask) != 0;
            else
                left = f <= threshold[node];
        }
        node = left ? leftChild[node] : rightChild[node];
    }
    // Turns the negative child back into a leaf index: -3 gives leaf 2.
    return ~node;
}

// Lines before the first "Tree=" fill the header, and each "Tree=" starts a new block; reading
// stops at "end of trees". Then the header and each tree block are checked and converted.
GBMModelText::GBMModelText(const std::string& input)
{
    // The text may end with a NUL byte (the stored form of a saved model).
    const std::string text(input.c_str());
    std::istringstream in(text);
    std::string line;
    Block head;
    std::vector<Block> treeBlocks;
    Block* current = &head;
    bool sawTree = false, sawEnd = false;
    while (std::getline(in, line)) {
        // CRLF line endings are accepted.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line == "end of trees") {
            sawEnd = true;
            break;
        }
        if (line.rfind("Tree=", 0) == 0) {
            treeBlocks.emplace_back();
            current = &treeBlocks.back();
            (*current)["Tree"] = line.substr(5);
            continue;
        }
        // Only the first bare "tree" line in the header marks the format; later ones are read as
        // ordinary header lines.
        if (!sawTree && current == &head && line == "tree") {
            sawTree = true;
            continue;
        }
        const size_t eq = line.find('=');
        // A header line without '=' is kept as a key with an empty value, since keys such as
        // average_output are tested only for presence; such lines in tree blocks are dropped.
        if (eq == std::string::npos) {
            if (current == &head) (*current)[line] = "";
            continue;
        }
        (*current)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!sawTree) fail("the text does not start with the line \"tree\"");
    if (!sawEnd) fail("the text has no \"end of trees\" line");

    numClass_ = intValue(head, "num_class", "the model header", 1, 1 << 20);
    treesPerIteration_ = head.count("num_tree_per_iteration") != 0
                             ? intValue(head, "num_tree_per_iteration", "the model header", 1, 1 << 20)
                             : numClass_;
    maxFeatureIdx_ = intValue(head, "max_feature_idx", "the model header", 0, (1 << 24));
    if (head.count("feature_names") != 0) featureNames_ = words(head["feature_names"]);
    averageOutput_ = head.count("average_output") != 0;
    objective_ = head.count("objective") != 0 ? head["objective"] : std::string();
    const std::vector<std::string> obj = words(objective_);
    const std::string kind = obj.empty() ? std::string() : obj[0];
    // The objective's first word picks the output transform. For the sigmoid kinds, a "sigmoid:"
    // word sets the factor, which must end up positive.
    if (kind == "multiclass" || kind == "softmax") {
        transform_ = kSoftmax;
    } else if (kind == "binary" || kind == "multiclassova" || kind == "multiclass_ova" || kind == "ova" ||
               kind == "ovr") {
        transform_ = kSigmoid;
        for (const std::string& w : obj)
            if (w.rfind("sigmoid:", 0) == 0 && (parseDouble(w.c_str() + 8, sigmoid_) != 0 || !std::isfinite(sigmoid_)))
                fail("the objective's sigmoid factor " + w.substr(8) + " is no finite number");
        if (!(sigmoid_ > 0)) fail("the objective's sigmoid factor must be positive");
    }
    // Softmax needs exactly one score per class in each iteration.
    if (transform_ == kSoftmax && treesPerIteration_ != numClass_)
        fail("a multiclass model must have one tree per class and iteration");

    if (treeBlocks.empty()) fail("the model has no tree");
    // Trees come in whole iterations, and tree t adds to class t % treesPerIteration.
    if (treeBlocks.size() % static_cast<size_t>(treesPerIteration_) != 0)
        fail("the number of trees is not a multiple of num_tree_per_iteration");
    trees_.reserve(treeBlocks.size());
    for (size_t t = 0; t < treeBlocks.size(); ++t) {
        const Block& b = treeBlocks[t];
        const std::string where = "tree " + std::to_string(t);
        if (b.count("is_linear") != 0 && b.at("is_linear") != "0") fail(where + " is a linear tree (not supported)");
        Tree tree;
        tree.numLeaves = intValue(b, "num_leaves", where, 1, 1 << 24);
        // A tree of n leaves has n - 1 internal nodes, and each split array holds one value per
        // internal node.
        const size_t internal = static_cast<size_t>(tree.numLeaves - 1);
        tree.leafValue = numbers<double>(b, "leaf_value", static_cast<size_t>(tree.numLeaves), where);
        if (internal > 0) {
            tree.splitFeature = numbers<int32_t>(b, "split_feature", internal, where);
            tree.threshold = numbers<double>(b, "threshold", internal, where);
            tree.decisionType = numbers<int8_t>(b, "decision_type", internal, where);
            tree.leftChild = numbers<int32_t>(b, "left_child", internal, where);
            tree.rightChild = numbers<int32_t>(b, "right_child", internal, where);
        }
        const int32_t numCat = b.count("num_cat") != 0 ? intValue(b, "num_cat", where, 0, 1 << 24) : 0;
        if (numCat > 0) {
            tree.catBoundaries = numbers<int32_t>(b, "cat_boundaries", static_cast<size_t>(numCat) + 1, where);
            auto it = b.find("cat_threshold");
            if (it == b.end()) fail(where + " has no cat_threshold");
            // cat_threshold may hold any count, so numbers only checks parsing here; the boundary
            // check below ties that count to the sets.
            const size_t words_ = words(it->second).size();
            tree.catThreshold = numbers<uint32_t>(b, "cat_threshold", words_, where);
            // The boundaries must start at 0, end at the word count and not decrease, so each set
            // is a valid slice of cat_threshold.
            if (tree.catBoundaries.front() != 0 ||
                static_cast<size_t>(tree.catBoundaries.back()) != tree.catThreshold.size() ||
                !std::is_sorted(tree.catBoundaries.begin(), tree.catBoundaries.end()))
                fail(where + ": cat_boundaries do not delimit cat_threshold");
        }
        // Every child points forward (or at a leaf), so a walk always ends.
        std::vector<int> leafSeen(static_cast<size_t>(tree.numLeaves), 0);
        for (size_t n = 0; n < internal; ++n) {
            // leafIndex reads row[splitFeature], so split features must lie within
            // max_feature_idx.
            if (tree.splitFeature[n] < 0 || tree.splitFeature[n] > maxFeatureIdx_)
                fail(where + ": split feature " + std::to_string(tree.splitFeature[n]) + " out of range");
            for (int32_t child : {tree.leftChild[n], tree.rightChild[n]}) {
                if (child >= 0) {
                    // An internal child must have a higher index than its parent and must exist,
                    // so a walk cannot loop; a negative child must name a leaf.
                    if (static_cast<size_t>(child) <= n || static_cast<size_t>(child) >= internal)
                        fail(where + ": node " + std::to_string(n) + " has a bad child " + std::to_string(child));
                } else {
                    const int32_t leaf = ~child;
                    if (leaf >= tree.numLeaves) fail(where + ": leaf " + std::to_string(leaf) + " out of range");
                    ++leafSeen[static_cast<size_t>(leaf)];
                }
            }
            if ((tree.decisionType[n] & kCategoricalMask) != 0) {
                const double c = tree.threshold[n];
                // A categorical threshold must be a whole set index below num_cat; with num_cat 0,
                // every categorical split fails.
                if (!(c >= 0) || c != std::floor(c) || c >= numCat)
                    fail(where + ": categorical split " + std::to_string(n) + " names no category set");
            }
        }
        // Each leaf must be reached exactly once; a one-leaf tree has no children to check.
        if (internal > 0)
            for (int seen : leafSeen)
                if (seen != 1) fail(where + ": its leaves are not each reached once");
        trees_.push_back(std::move(tree));
    }
    // The trees of a class add their leaves: leaves whose sum can leave the
    // finite numbers give NaN scores, not probabilities.
    const size_t k = static_cast<size_t>(treesPerIteration_);
    // reach[c] bounds the raw score of class c by summing the largest |leaf| of each of its trees.
    // Two trees whose largest leaves are 3 and -4 give at most 7. The negated test also catches
    // infinite sums.
    std::vector<double> reach(k, 0.0);
    for (size_t t = 0; t < trees_.size(); ++t) {
        double most = 0;
        for (double v : trees_[t].leafValue) most = std::max(most, std::fabs(v));
        reach[t % k] += most;
    }
    for (double r : reach)
        if (!(r <= kMaxScore)) fail("the leaf values of its trees add up past 1e100");
}

void GBMModelText::predictRaw(const double* row, double* out) const
{
    // out must have room for treesPerIteration scores.
    const size_t k = static_cast<size_t>(treesPerIteration_);
    std::fill(out, out + k, 0.0);
    for (size_t t = 0; t < trees_.size(); ++t) out[t % k] += trees_[t].predict(row);
    // With average_output the sums are divided by the iteration count: 8 trees with 4 per
    // iteration divide by 2.
    if (averageOutput_) {
        const double iterations = static_cast<double>(trees_.size() / k);
        for (size_t c = 0; c < k; ++c) out[c] /= iterations;
    }
}

void GBMModelText::predict(const double* row, double* out) const
{
    predictRaw(row, out);
    const size_t k = static_cast<size_t>(treesPerIteration_);
    if (transform_ == kSoftmax) {
        // Subtracting the top score keeps every exp at most 1, so it cannot overflow, and the top
        // class adds 1, so the sum is never 0. Scores 2 and 0 give 1 and e^-2, which normalise to
        // 0.881 and 0.119.
        const double top = *std::max_element(out, out + k);
        double sum = 0;
        for (size_t c = 0; c < k; ++c) {
            out[c] = std::exp(out[c] - top);
            sum += out[c];
        }
        for (size_t c = 0; c < k; ++c) out[c] /= sum;
    } else if (transform_ == kSigmoid) {
        // Each class is mapped on its own, so these outputs need not sum to 1.
        for (size_t c = 0; c < k; ++c) out[c] = 1.0 / (1.0 + std::exp(-sigmoid_ * out[c]));
    }
}

void GBMModelText::predictRows(const std::vector<double>& rows, size_t rowCount, std::vector<double>& out) const
{
    // rows holds rowCount rows of numFeatures() values, row-major, and out receives
    // treesPerIteration values per row.
    const size_t width = static_cast<size_t>(numFeatures());
    const size_t k = static_cast<size_t>(treesPerIteration_);
    if (rows.size() != rowCount * width)
        fail("a prediction matrix of " + std::to_string(rows.size()) + " values is no " + std::to_string(rowCount) +
             " rows of " + std::to_string(width) + " features");
    out.assign(rowCount * k, 0.0);
    for (size_t r = 0; r < rowCount; ++r) predict(rows.data() + r * width, out.data() + r * k);
}
