/*
 * Trains one random forest per variant class from pairs of truth and call VCFs, then writes the
 * sealed model file. The constructor reads the JSON parameters, opens each pair's readers and
 * headers as model sources, builds the TNModelTrain collector and draws every tree seed up front.
 * Each Engine clones that collector and its readers, feeds a piece's records pair by pair in
 * position order, and output() merges each piece's records back into the shared store. finish()
 * checks every class, grows each class's trees (on the pool when there is one), picks a cutoff on
 * a tuning split, and writes the model. The tuning stream and the split shuffler are shared by all
 * classes in turn.
 */
#include "algo/vmodel/tn_model_train_algo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "algo/frame/model_file.h"
#include "algo/frame/option_set.h"
#include "algo/vmodel/model_file_codec.h"
#include "algo/vmodel/nested_message.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/file_copy.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Marked noreturn so callers need no fallthrough path; the message takes errno as it stands when
// called, so it must follow the failing stream operation directly.
[[noreturn]] void tuningWriteFailed(const std::string& algo, const std::string& path)
{
    throw RuntimeError(named_error(algo, "Failed to write file %s: %s", path.c_str(), std::strerror(errno)));
}

// The multiply-with-carry generator the tree seeds are drawn from: state =
// low 32 bits x 4164903690 + high 32 bits, value = the new low 32 bits.  A
// zero seed starts from 0xffffffff.
class SeedGenerator {
public:
    // A negative seed is sign-extended, so its high 32 bits are all ones and the first next()
    // starts with a carry of 0xffffffff; a positive seed starts with no carry.
    explicit SeedGenerator(int32_t seed)
        : state_(seed != 0 ? static_cast<uint64_t>(static_cast<int64_t>(seed)) : 0xffffffffull)
    {}
    uint32_t next()
    {
        // Worked step: from seed 1 the state is 1 x 4164903690 + 0 = 4164903690, which still fits
        // in 32 bits and is the first value returned.
        state_ = (state_ & 0xffffffffull) * 4164903690ull + (state_ >> 32);
        return static_cast<uint32_t>(state_);
    }

private:
    uint64_t state_;
};

// Serializes progress lines from trees grown at the same time; it sits at namespace scope and is
// shared by every class and every instance.
std::mutex progressMutex;

} // namespace

static TemplateAlgoBuilder<TNModelTrainAlgo> tnModelTrainBuilder("TNModelTrain", "_TNModelTrain_");

const AlgoSpec& TNModelTrainAlgo::spec()
{
    // The seed option accepts the whole int32 range, including 0 and negative values, which
    // SeedGenerator handles; the all-null row ends the table.
    static const OptionSpec rows[] = {
        optPath("param", "Model Parameter File", ALGO_FIELD(TNModelTrainAlgo, paramPath)).letter('p'),
        optInt("seed", "RandomTrees Seed", ALGO_FIELD(TNModelTrainAlgo, rngSeed), INT32_MIN, INT32_MAX).letter('s'),
        {nullptr, 0, 0, nullptr},
    };
    // Runs in traversal or sharded mode, needs the reference, and declares no driver output of its
    // own; the model and tuning paths come from the parameter file instead.
    static const AlgoSpec s{.options = rows,
                            .modes = (1u << MODE_TRAVERSAL) | (1u << MODE_SHARDED),
                            .output = false,
                            .needs = INPUT_REFERENCE,
                            .synopsis = "[algo_options] --param/-p modelParam.json",
                            .readme = "TNModelTrain"};
    return s;
}

TNModelTrainAlgo::TNModelTrainAlgo(const AlgoContext& context, int argc, char** argv)
    : Algo(context, argc, argv), classModels(variantClassNames().size())
{
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // In help mode the constructor stops here, leaving model_ null; init() and finish() test for
    // this and do nothing.
    if (cl.help) return;
    if (paramPath.empty()) throw InvalidArgument(named_error(name, "no param file available"));
    readParameterFile();

    // Every path of every pair is checked against the reference before any reader is opened, so a
    // bad file fails the run before any work is done.
    for (size_t i = 0; i < truthVcfs.size(); ++i) {
        for (const std::string* path : {&truthVcfs[i], &inputVcfs[i]})
            if (!checkVcfContigs(context.reference, path->c_str(), true))
                throw InvalidArgument(
                    named_error(name, "Contigs in vcf %s are not compatible with reference", path->c_str()));
        // Each pair adds two adjacent sources, truth at index 2i and input at 2i+1; Engine::exec
        // walks readers_ in steps of two and relies on this layout.
        for (int k = 0; k < 2; ++k) {
            const std::string& path = k == 0 ? truthVcfs[i] : inputVcfs[i];
            // Readers and headers are held through unique_ptr so the raw pointers stored in
            // sources_ stay valid while these vectors grow.
            readers_.push_back(std::make_unique<VCFCache>(path, GenomeIndex::Param()));
            headers_.push_back(std::make_unique<VCFHeader>());
            readers_.back()->readHeader(*headers_.back());
            sources_.sources.push_back({readers_.back().get(), headers_.back().get(), k == 0 ? 1 : 0});
            inputFiles.push_back(path);
        }
    }
    // A construction failure in the collector is rethrown as an argument error under this
    // algorithm's name.
    try {
        model_ = std::make_unique<TNModelTrain>(&sources_, snpFeatures, indelFeatures);
    } catch (const RuntimeError& e) {
        throw InvalidArgument(named_error(name, "%s", withoutErrorPrefix(e.what())));
    }
    // The model is sealed when training ends: a certificate that cannot seal
    // it is refused before the records are read and the forests grown.
    if (!modelCertificateReady())
        throw InvalidArgument(named_error(name,
                                          "Cannot seal the model file %s: set %s to a readable X.509 certificate (%s)",
                                          modelPath.c_str(), kModelCertVariable, modelFileError().c_str()));
    // All seeds come from one sequence, class by class: with 100 trees and two classes, 200 seeds
    // are drawn and tree t of class c takes index t + 100c. Because they are drawn here, no tree's
    // seed depends on thread timing.
    SeedGenerator gen(rngSeed);
    for (size_t i = 0; i < static_cast<size_t>(params.maxTrees) * variantClassNames().size(); ++i)
        treeSeeds.push_back(gen.next());
}

TNModelTrainAlgo::~TNModelTrainAlgo() = default;

void TNModelTrainAlgo::readParameterFile()
{
    using nlohmann::json;
    // Read whole first: a file that cannot be read (a directory, an I/O
    // error) is refused by name, not met as a broken JSON text.
    std::string text;
    // The read is capped at kMaxParameterFile; errno explains a refused read.
    if (!readWholeFile(paramPath, text, kMaxParameterFile))
        throw InvalidArgument(
            named_error(name, "Cannot read the parameter file %s: %s", paramPath.c_str(), std::strerror(errno)));
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        throw InvalidArgument(
            named_error(name, "The parameter file %s is not valid JSON: %s", paramPath.c_str(), e.what()));
    }
    if (!doc.is_object())
        throw InvalidArgument(named_error(name, "The parameter file %s is not a JSON object", paramPath.c_str()));
    try {
        // The checks run in a fixed order: inputs, pair counts, empty paths, model path, tuning
        // path, features, presets. json::exception from a value of the wrong type (a number where
        // a path is expected) is caught below and reported with the file name.
        if (!doc.contains("TruthVCF") || !doc.contains("InputVCF"))
            throw InvalidArgument(format_error("Missing required inputs in Model Parameters File."));
        truthVcfs = splitList(doc["TruthVCF"].get<std::string>(), ',');
        inputVcfs = splitList(doc["InputVCF"].get<std::string>(), ',');
        if (truthVcfs.size() != inputVcfs.size())
            throw InvalidArgument(
                named_error(name, "Number of truth VCF files do not match number of training VCF files."));
        // The count check comes first, so an empty TruthVCF list with an empty InputVCF list
        // reaches this refusal.
        if (truthVcfs.empty()) throw InvalidArgument(format_error("Missing required inputs in Model Parameters File."));
        for (const std::string& p : truthVcfs)
            if (p.empty()) throw InvalidArgument(named_error(name, "An empty VCF path in TruthVCF."));
        for (const std::string& p : inputVcfs)
            if (p.empty()) throw InvalidArgument(named_error(name, "An empty VCF path in InputVCF."));
        if (!doc.contains("Model_Params_File"))
            throw InvalidArgument(
                named_error(name, "Please provide a path to output model file by adding Model_Params_File."));
        modelPath = doc["Model_Params_File"].get<std::string>();
        if (modelPath.empty())
            throw InvalidArgument(
                named_error(name, "Please provide a path to output model file by adding Model_Params_File."));
        // Outputs are declared while parsing, so the driver can check them against the run's
        // inputs before init() opens them.
        declareOutput(modelPath, true);
        if (doc.contains("Tuning_Info")) {
            tuningEnabled = true;
            tuningPath = doc["Tuning_Info"].get<std::string>();
            declareOutput(tuningPath, true);
        }
        if (doc.contains("Features")) {
            // A single Features list is copied to both classes; otherwise both per-class keys are
            // required, and having only one of them is refused.
            snpFeatures = indelFeatures = splitList(doc["Features"].get<std::string>(), ',');
        } else if (doc.contains("FeaturesSNP") && doc.contains("FeaturesINDEL")) {
            snpFeatures = splitList(doc["FeaturesSNP"].get<std::string>(), ',');
            indelFeatures = splitList(doc["FeaturesINDEL"].get<std::string>(), ',');
        } else {
            throw InvalidArgument(named_error(name, "Features should be specified in Model Parameters File."));
        }
        if (snpFeatures.empty() || indelFeatures.empty())
            throw InvalidArgument(named_error(name, "Features should be specified in Model Parameters File."));
        // A missing or non-object Preset_Params leaves every Settings default as it is, without
        // any message.
        const json& preset = doc.contains("Preset_Params") ? doc["Preset_Params"] : json();
        if (preset.is_object()) {
            // A string, boolean or null value becomes NaN, which fails both bounds below and is
            // refused.
            auto integer = [&](const char* key, int32_t& field) {
                if (preset.contains(key)) {
                    const json& v = preset[key];
                    // A fraction is truncated toward zero (7.9 gives 7); a
                    // number beyond 32 bits is refused.
                    const double d = v.is_number() ? std::trunc(v.get<double>()) : NAN;
                    if (!(d >= INT32_MIN && d <= INT32_MAX))
                        throw InvalidArgument(named_error(name, "%s must be a number within 32-bit integers", key));
                    field = static_cast<int32_t>(d);
                }
            };
            auto real = [&](const char* key, float& field) {
                if (preset.contains(key)) {
                    const json& v = preset[key];
                    // Any non-number becomes NaN and is refused by the finiteness check, so the
                    // field keeps a finite value.
                    const float f = v.is_number() ? v.get<float>() : NAN;
                    if (!std::isfinite(f)) throw InvalidArgument(named_error(name, "%s must be a number", key));
                    field = f;
                }
            };
            // Only JSON true and false are accepted; 1 or "true" is refused.
            auto boolean = [&](const char* key, bool& field) {
                if (preset.contains(key)) {
                    if (!preset[key].is_boolean())
                        throw InvalidArgument(named_error(name, "%s must be true or false", key));
                    field = preset[key].get<bool>();
                }
            };
            integer("max_depth", params.maxDepth);
            integer("min_sample_count", params.minSampleCount);
            real("regression_accuracy", params.regressionAccuracy);
            boolean("use_surrogates", params.useSurrogates);
            integer("max_categories", params.maxCategories);
            boolean("cal_var_importance", params.calcVarImportance);
            integer("nactive_vars", params.nactiveVars);
            integer("max_num_of_tree_in_the_forest", params.maxTrees);
            real("forest_accuracy", params.forestAccuracy);
            real("Training_Percentage", params.trainingPercentage);
        }
    } catch (const json::exception& e) {
        throw InvalidArgument(
            named_error(name, "Invalid value in the parameter file %s: %s", paramPath.c_str(), e.what()));
    }
    // These ranges are checked after parsing, so they also apply to defaults that no preset
    // overrode; the tree bound also limits how many seeds the constructor draws.
    if (params.maxTrees < 1 || params.maxTrees > 100000)
        throw InvalidArgument(named_error(name, "max_num_of_tree_in_the_forest must be between 1 and 100000"));
    // Written as a negated comparison, so NaN would also be refused.
    if (!(params.trainingPercentage > 0))
        throw InvalidArgument(named_error(name, "Training_Percentage must be above 0"));
    if (params.maxDepth < 1) throw InvalidArgument(named_error(name, "max_depth must be at least 1"));
    if (params.minSampleCount < 1) throw InvalidArgument(named_error(name, "min_sample_count must be at least 1"));
}

void TNModelTrainAlgo::init()
{
    // checkMode() comes after the help test, so a help run never checks the run mode.
    if (helpMode()) return;
    checkMode();
    // The outputs are opened only here, after the driver checked them
    // against every input of the run.  The model is written at the end: a
    // folder it cannot be written in is found now, before the training.
    OutputFile(modelPath, OutputStreaming::Streams, name).discard();
    if (tuningEnabled) {
        tuningFile_ = OutputFile(tuningPath, OutputStreaming::Streams, name);
        // The stream writes to the staged location held by tuningFile_ and truncates anything
        // already there.
        tuningOut_.open(tuningFile_.written(), std::ios::out | std::ios::trunc);
        if (!tuningOut_)
            throw RuntimeError(
                named_error(name, "Failed to open the tuning info file %s to write.", tuningPath.c_str()));
    }
    // Clears anything collected in the shared store before the traversal starts merging piece
    // results into it.
    model_->reset();
}

// Each engine owns a clone of the collector and copies of the readers, so engines can run at the
// same time without sharing reader positions; only output() touches the algorithm's own model_.
class TNModelTrainAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, TNModelTrainAlgo* a) : Algo::Engine(context, a), model_(a->model_->clone())
    {
        // The copies keep the source order, so index k in readers_ is also the source index passed
        // to addRecord.
        for (const ModelSource& s : a->sources_.sources) readers_.push_back(std::make_unique<VCFCache>(*s.reader));
    }

    ReadWindow prepare() override
    {
        const ReadWindow window = Algo::Engine::prepare();
        for (auto& r : readers_) r->setContig(ctx->piece.contig);
        // Clearing the clone per piece means result() carries only this piece's records.
        model_->reset();
        static_cast<TNModelTrain*>(model_.get())->setReference(ctx->reference, ctx->piece.contig);
        return window;
    }

    Locus exec(Locus from, Locus to) override
    {
        // Each record counts once, in the step where it starts.
        const Locus lowest = stepLowerBound(ctx->piece, from);
        // Pairs are fed one after another: all of a step's records from pair 0 come before those
        // from pair 1.
        for (size_t pair = 0; pair + 1 < readers_.size(); pair += 2) {
            tagged_.clear();
            for (size_t k = pair; k < pair + 2; ++k) {
                events_.clear();
                readers_[k]->advance(from, to);
                readers_[k]->fetch(from, to, events_);
                // fetch can return records that began before this step. Only records starting at
                // or after the step's lower bound and before `to` are kept, and negative positions
                // are dropped.
                for (const VCFCache::Event* ev : events_)
                    if (ev->pos >= 0 && static_cast<Locus>(ev->pos) >= lowest && static_cast<Locus>(ev->pos) < to)
                        tagged_.push_back({ev, static_cast<int>(k)});
            }
            // Sort by start, then end, then source. Truth has the lower index in its pair, so at
            // equal start and end the truth record comes before the call record. The stable sort
            // keeps file order among a file's own exact ties.
            std::stable_sort(tagged_.begin(), tagged_.end(), [](const Tagged& a, const Tagged& b) {
                if (a.ev->pos != b.ev->pos) return static_cast<uint32_t>(a.ev->pos) < static_cast<uint32_t>(b.ev->pos);
                // Ends are compared as unsigned, so a negative end sorts after every non-negative
                // one.
                if (a.ev->end != b.ev->end) return static_cast<uint32_t>(a.ev->end) < static_cast<uint32_t>(b.ev->end);
                return a.source < b.source;
            });
            for (const Tagged& t : tagged_) model_->addRecord(t.source, *t.ev);
        }
        return to;
    }

    std::unique_ptr<Algo::Result> result() override
    {
        auto r = std::make_unique<TNModelTrainAlgo::Result>();
        r->modelResult = model_->result();
        return r;
    }

private:
    struct Tagged {
        // Points into the reader's cache; it is used only within this exec call.
        const VCFCache::Event* ev;
        int source;
    };
    std::unique_ptr<VariantModel> model_;
    std::vector<std::unique_ptr<VCFCache>> readers_;
    std::vector<VCFCache::Event*> events_;
    std::vector<Tagged> tagged_;
};

std::unique_ptr<Algo::Engine> TNModelTrainAlgo::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void TNModelTrainAlgo::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    // A piece without a result adds nothing to the store.
    if (result == nullptr) return;
    std::unique_ptr<Result> r = resultAs<Result>(std::move(result));
    // The piece's collected records are added to the algorithm's store, which checkClass and
    // trainClass read in finish().
    model_->merge(piece, r->modelResult.get());
}

void TNModelTrainAlgo::finish()
{
    // Returns on a help run or when the constructor stopped early.
    if (helpMode() || !model_) return;
    const std::vector<std::string>& names = variantClassNames();
    // Every class must be trainable before the first forest is grown.
    for (size_t c = 0; c < names.size(); ++c) checkClass(c);
    for (size_t c = 0; c < names.size(); ++c) {
        std::fprintf(stderr, "Start building %s Model.\n", names[c].c_str());
        trainClass(c);
    }
    if (tuningEnabled) {
        // Closing flushes the stream, so a write error that was still buffered is seen here,
        // before the model is written.
        tuningOut_.close();
        if (!tuningOut_) tuningWriteFailed(name, tuningPath);
    }
    writeModel();
    // The staged tuning file is completed only after writeModel succeeded; a throw above leaves it
    // unfinished.
    if (tuningEnabled) tuningFile_.close();
}

namespace {

// A forward shuffle: for a vector of 3, element 1 swaps with index 0 or 1, then element 2 with
// index 0, 1 or 2. The result depends only on the generator's state.
template <class T>
void shuffleWith(std::vector<T>& v, std::mt19937& gen)
{
    for (size_t i = 1; i < v.size(); ++i) {
        const size_t j = gen() % (i + 1);
        if (i != j) std::swap(v[i], v[j]);
    }
}

} // namespace

// Any label other than 1 counts as a false call here, so the last check rejects a class whose
// every label is 1.
void TNModelTrainAlgo::checkClass(size_t c) const
{
    const std::string& className = variantClassNames()[c];
    const std::vector<int32_t>& labels = model_->store().data[c].labels;
    if (labels.empty())
        throw RuntimeError(
            named_error(name, "No %s records to train the %s model on", className.c_str(), className.c_str()));
    const size_t positives = size_t(std::count(labels.begin(), labels.end(), 1));
    if (positives == 0)
        throw RuntimeError(
            named_error(name, "The %s training records hold no true calls: the truth sets cannot teach the model",
                        className.c_str()));
    if (positives == labels.size())
        throw RuntimeError(
            named_error(name, "The %s training records hold no false calls: the truth sets cannot teach the model",
                        className.c_str()));
}

// Runs after checkClass accepted the class. It uses shuffler_, which starts from 1024 rather than
// --seed, and each class continues its stream, so class 1's split depends on the draws made for
// class 0.
void TNModelTrainAlgo::trainClass(size_t c)
{
    const std::string& className = variantClassNames()[c];
    const TNModel::TrainingData& records = model_->store().data[c];
    // Class 0 uses the SNP features; every other class uses the INDEL features.
    const std::vector<std::string>& features = c == 0 ? snpFeatures : indelFeatures;
    const int32_t R = static_cast<int32_t>(records.labels.size());
    const int32_t F = static_cast<int32_t>(features.size());
    if (R == 0)
        throw RuntimeError(
            named_error(name, "No %s records to train the %s model on", className.c_str(), className.c_str()));

    // Builds a row-major R x F matrix. Row i, column j sits at i*F + j, and a record with fewer
    // values is padded with NaN: with F = 3, the record [a, b] becomes [a, b, NaN].
    FeatureMatrix data;
    data.rows = R;
    data.cols = F;
    data.values.resize(static_cast<size_t>(R) * static_cast<size_t>(F));
    data.labels = records.labels;
    int64_t positives = 0;
    for (int32_t i = 0; i < R; ++i) {
        const std::vector<double>& f = records.features[static_cast<size_t>(i)];
        for (int32_t j = 0; j < F; ++j)
            data.values[static_cast<size_t>(i) * static_cast<size_t>(F) + static_cast<size_t>(j)] =
                j < static_cast<int32_t>(f.size()) ? static_cast<float>(f[static_cast<size_t>(j)]) : NAN;
        if (records.labels[static_cast<size_t>(i)] == 1) ++positives;
    }
    // The ratio counts all of the class's records, not only the training rows: 30 positives out of
    // 200 give 0.15, which triggers the rebalancing below.
    const float ratio = static_cast<float>(static_cast<double>(positives) / R);
    // Defaults to ceil(sqrt(F)): 10 features give 4 variables per split.
    const int32_t activeVars =
        params.nactiveVars >= 1 ? params.nactiveVars : static_cast<int32_t>(std::ceil(std::sqrt(double(F))));

    std::vector<int32_t> order(static_cast<size_t>(R));
    for (int32_t i = 0; i < R; ++i) order[static_cast<size_t>(i)] = i;
    shuffleWith(order, shuffler_);
    std::vector<int32_t> training, tuning, heldOut;
    const float p = params.trainingPercentage;
    // Exactly 1 gives an 80/20 split, so R = 101 gives ceil(80.8) = 81 training rows and 20 tuning
    // rows, with none held out. A value above 1 trains and tunes on every row.
    if (p == 1.0f) {
        const size_t n = static_cast<size_t>(std::ceil(R * 0.8));
        training.assign(order.begin(), order.begin() + static_cast<long>(n));
        tuning.assign(order.begin() + static_cast<long>(n), order.end());
    } else if (p > 1.0f) {
        training = tuning = order;
    } else {
        // Below 1, for example R = 100 and p = 0.6: 60 training rows, half of the other 40 (20)
        // for tuning, and 20 held out; an odd remainder of 21 gives 10 tuning and 11 held out. The
        // min stops float rounding from giving more than R rows.
        const size_t n = std::min(static_cast<size_t>(R), static_cast<size_t>(std::ceil(static_cast<float>(R) * p)));
        const size_t half = (static_cast<size_t>(R) - n) / 2;
        training.assign(order.begin(), order.begin() + static_cast<long>(n));
        tuning.assign(order.begin() + static_cast<long>(n), order.begin() + static_cast<long>(n + half));
        heldOut.assign(order.begin() + static_cast<long>(n + half), order.end());
    }

    // Outside [0.2, 0.8], the training rows are rebuilt. Labels other than 0 and 1 are dropped,
    // and the larger side is shuffled and cut to at most twice the smaller. With 10 positives and
    // 90 negatives, 20 negatives are kept, listed before the 10 positives, for 30 rows. On a tie,
    // the positives are shuffled but not cut.
    if (static_cast<double>(ratio) < 0.2 || static_cast<double>(ratio) > 0.8) {
        report("WARNING: The input data are highly imbalanced. Positive cases percentage is: ");
        report(ratio);
        report(" This might lead to prediction failure. The software will rebalance the training sample.\n");
        std::vector<int32_t> pos, neg;
        for (int32_t r : training) {
            const int32_t label = data.labels[static_cast<size_t>(r)];
            if (label == 1)
                pos.push_back(r);
            else if (label == 0)
                neg.push_back(r);
        }
        training.clear();
        if (pos.size() < neg.size()) {
            shuffleWith(neg, shuffler_);
            neg.resize(std::min(neg.size(), 2 * pos.size()));
        } else {
            shuffleWith(pos, shuffler_);
            pos.resize(std::min(pos.size(), 2 * neg.size()));
        }
        if (pos.size() < neg.size()) {
            training = neg;
            training.insert(training.end(), pos.begin(), pos.end());
        } else {
            training = pos;
            training.insert(training.end(), neg.begin(), neg.end());
        }
        report("REBALANCE: positive cases-" + std::to_string(pos.size()) + " | negative cases-" +
               std::to_string(neg.size()) + " | total-" + std::to_string(training.size()) + "\n");
    }
    // A forest needs both kinds of calls to learn from.
    size_t trainingPositives = 0;
    // checkClass tested all records; this repeats the test on the training rows, which a small
    // split or the rebalancing can leave without one kind. For example, 5 records with p = 0.2
    // leave a single training row.
    for (int32_t r : training) trainingPositives += data.labels[static_cast<size_t>(r)] == 1;
    if (positives == 0 || trainingPositives == 0)
        throw RuntimeError(
            named_error(name, "The %s training records hold no true calls: the truth sets cannot teach the model",
                        className.c_str()));
    if (positives == R || trainingPositives == training.size())
        throw RuntimeError(
            named_error(name, "The %s training records hold no false calls: the truth sets cannot teach the model",
                        className.c_str()));

    if (tuningEnabled) {
        tuningOut_ << "Params used: max depth: " << params.maxDepth << ", min sample count: " << params.minSampleCount
                   << ", regression accuracy: " << params.regressionAccuracy
                   << ", use surrogates: " << params.useSurrogates << ", max categories: " << params.maxCategories
                   << ", cal var importance: " << params.calcVarImportance << ", nactive vars: " << activeVars
                   << ", max num of tree in the forest: " << params.maxTrees
                   << ", forest accuracy: " << params.forestAccuracy << ", training sample number: " << training.size()
                   << ", \n";
        tuningOut_ << "Dimension of X " << R << "," << F << "\n"
                   << "Dimension of Y " << R << ",1\n";
        tuningOut_ << "Dimension of X_train " << training.size() << "," << F << "\n"
                   << "Dimension of Y_train " << training.size() << ",1\n";
    }

    // Copies the base forest settings and adds the resolved number of active variables.
    ForestParams fp = params;
    fp.activeVars = activeVars;
    const int32_t trees = params.maxTrees;
    std::vector<std::string> texts(static_cast<size_t>(trees));
    std::vector<uint32_t> seeds(static_cast<size_t>(trees));
    for (int32_t t = 0; t < trees; ++t)
        seeds[static_cast<size_t>(t)] = treeSeeds[static_cast<size_t>(t) + static_cast<size_t>(trees) * c];
    // Progress is printed every ceil(10%) of trees: 100 trees print at 10, 20, ... 100. Only the
    // thread that finds the threshold unchanged under the lock prints and raises it, capped at
    // trees, so each threshold prints once.
    std::atomic<int> done{0};
    std::atomic<int> threshold{static_cast<int>(std::ceil(trees * 0.1))};
    const int step = static_cast<int>(std::ceil(trees * 0.1));
    auto grow = [&](int32_t t) {
        // Each tree writes only its own slot of texts; data, training and fp are only read, so no
        // lock is needed.
        texts[static_cast<size_t>(t)] = RandomForest::trainTree(data, training, fp, seeds[static_cast<size_t>(t)]);
        const int now = ++done;
        const int seen = threshold.load();
        if (now >= seen) {
            std::lock_guard<std::mutex> lock(progressMutex);
            if (threshold.load() == seen) {
                std::fprintf(stderr, "progress %d%%\n", static_cast<int>(std::ceil(done.load() * 100.0 / trees)));
                threshold.store(std::min(seen + step, trees));
            }
        }
    };
    thread_coop* pool = ctx->pool;
    if (pool == nullptr || pool->size() <= 1) {
        // With no pool or a single thread, the trees are grown in order on this thread.
        for (int32_t t = 0; t < trees; ++t) grow(t);
    } else {
        std::vector<std::future<void>> futures;
        for (int32_t t = 0; t < trees; ++t) futures.push_back(pool->async([&grow, t] { grow(t); }));
        pool->run(0);
        // Every tree finishes before the first error is raised.
        for (auto& f : futures) f.wait();
        for (auto& f : futures) f.get();
    }

    TNModel::ClassModel& cm = classModels[c];
    // The tree texts are merged with their seeds and the column count, then loaded as the class's
    // forest; the feature names are stored with it.
    cm.forest.readText(RandomForest::mergeTrees(texts, seeds, F));
    cm.type = "RF";
    cm.features = features;

    std::vector<float> grid;
    // Each step adds 0.02 in double and rounds back to float; the loop stops once the value passes
    // 0.98.
    for (float x = 0.02f; static_cast<double>(x) <= 0.98; x = static_cast<float>(static_cast<double>(x) + 0.02))
        grid.push_back(x);
    const std::vector<float> performance = evaluate(cm.forest, data, tuning, grid);
    float best = 0, bestPerformance = 0;
    // Only a strictly higher score replaces the best, so the lowest of equal cutoffs wins. A NaN
    // score never wins, and if no cutoff scores above 0 the cutoff stays 0.
    for (size_t k = 0; k < grid.size(); ++k) {
        if (performance[k] > bestPerformance) {
            bestPerformance = performance[k];
            best = grid[k];
        }
    }
    cm.cutoff = best;
    // The held-out scores are not used for anything; evaluate only writes them to the tuning
    // report.
    if (!heldOut.empty()) {
        report("Testing data performance:-------\n");
        evaluate(cm.forest, data, heldOut, {best});
    }
    report("*******Best cutoff chosen is ");
    report(best);
    report("\n");
}

// Each row's probability is computed once and then counted against every cutoff. For example, TP
// 40, FN 10, TN 45, FP 5 give sensitivity 0.8, specificity 0.9 and a score of 0.7.
std::vector<float> TNModelTrainAlgo::evaluate(const RandomForest& forest, const FeatureMatrix& data,
                                              const std::vector<int32_t>& rows, const std::vector<float>& cutoffs)
{
    std::vector<float> predictions(rows.size());
    for (size_t m = 0; m < rows.size(); ++m)
        predictions[m] = static_cast<float>(forest.probability(
            data.values.data() + static_cast<size_t>(rows[m]) * static_cast<size_t>(data.cols), data.cols));
    std::vector<float> out;
    for (float k : cutoffs) {
        int64_t tp = 0, tn = 0, fp = 0, fn = 0;
        for (size_t m = 0; m < rows.size(); ++m) {
            const bool positive = tnModelPositive(predictions[m], k);
            const bool truth = data.labels[static_cast<size_t>(rows[m])] == 1;
            if (positive == truth)
                (positive ? tp : tn)++;
            else
                (positive ? fp : fn)++;
        }
        // Rows without true calls make this 0/0, so that cutoff's score is NaN; the same holds for
        // specificity when the rows hold no false calls.
        const float sensitivity = static_cast<float>(tp) / static_cast<float>(tp + fn);
        const float specificity = static_cast<float>(tn) / static_cast<float>(tn + fp);
        const float perf = sensitivity + specificity - 1;
        out.push_back(perf);
        if (tuningEnabled) {
            // These extra measures are computed only for the report and do not affect the returned
            // scores.
            const float precision1 = static_cast<float>(tp) / static_cast<float>(tp + fp);
            const float recall1 = sensitivity;
            const float precision0 = static_cast<float>(tn) / static_cast<float>(tn + fn);
            const float recall0 = specificity;
            tuningOut_ << "============prediction: TP " << tp << ", TN " << tn << ", FP " << fp << ", FN " << fn << "\n"
                       << "============cutoff is  " << k << "\n"
                       << "============performance is " << perf << "\n"
                       << "1-PRECISION " << precision1 << std::endl
                       << "1-RECALL " << recall1 << std::endl
                       << "1-Fscore " << 2 * recall1 * precision1 / (recall1 + precision1) << std::endl
                       << "0-PRECISION " << precision0 << std::endl
                       << "0-RECALL " << recall0 << std::endl
                       << "0-Fscore " << 2 * recall0 * precision0 / (recall0 + precision0) << std::endl;
        }
    }
    return out;
}

std::string TNModelTrainAlgo::modelDocument() const { return tnModelDocument(classModels); }

void TNModelTrainAlgo::writeModel() const
{
    // The header line gives the local date with year, tm_mon + 1 and day, without zero padding.
    const time_t now = std::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    const std::string header = "##Created on " + std::to_string(tmv.tm_year + 1900) + "-" +
                               std::to_string(tmv.tm_mon + 1) + "-" + std::to_string(tmv.tm_mday) +
                               " by Ravelith Inc \n";
    // writeModelFile writes a temporary file beside the model and renames
    // it: a failed write leaves no model, a finished one is never removed.
    if (!writeModelFile(modelPath, header, modelDocument()))
        throw RuntimeError(named_error(name, "Failed to open the model file to write. %s: %s", modelPath.c_str(),
                                       modelFileError().c_str()));
}
