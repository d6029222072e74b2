/*
 * Builds training rows and a gradient-boosting model from variant-caller VCF calls. The
 * constructor reads options, feature lists, hyperparameters and the model stencil, and opens a
 * VCFCache per input and truth file; init opens the row and weight files for SNP and INDEL ×
 * train, valid and test. Each Engine copies the caches, labels the calls of its piece from truth
 * records or from INFO LABEL, adds neighbourhood values over a margin, and renders rows into a
 * Result that output appends to the files. finish closes the files and, unless --out_mat is 1,
 * fits one booster per class and saves the model; in non-traversal mode the constructor only packs
 * a model from the parameter file.
 */
#include "algo/vmodel/dna_model_train.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "algo/frame/model_file.h"
#include "algo/frame/option_set.h"
#include "algo/vmodel/gbm_model_text.h"
#include "algo/vmodel/gbm_xgboost_trainer.h"
#include "algo/vmodel/model_file_codec.h"
#include "algo/callbase/variant_getter.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/file_copy.h"
#include "base/input_error.h"
#include "base/parse.h"
#include "base/text_util.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

TemplateAlgoBuilder<DNAModelTrain> dnaModelTrainBuilder("DNAModelTrain", "_DNAModelTrain_");

// Calls this far beyond either end of a piece are read so that neighbourhood values near the edges
// see their neighbours; writeRecords drops the extra rows.
const uint32_t kMargin = 1000;
// Diploid: the reference copy count of an FP-labelled call is 2 minus its ALT copies.
const int32_t kPloidy = 2;

// A FORMAT value of a sample: "." when absent, the values joined by ','.
std::string formatText(const VCFRecord& rec, const std::string& sample, const char* key)
{
    // A missing sample, a missing key and an empty value list all read "."; GT "0/1" comes back
    // unchanged, and a multi-value key such as AD comes back as "3,5".
    auto s = rec.format.find(sample);
    if (s == rec.format.end()) return ".";
    auto it = s->second.find(key);
    if (it == s->second.end() || it->second.empty()) return ".";
    return joinStrings(it->second, ',');
}

std::vector<std::string> altTexts(const VCFRecord& rec)
{
    std::vector<std::string> out;
    for (const Allele& a : rec.alt) out.push_back(a.toString());
    return out;
}

std::string numberText(double v)
{
    char buf[40];
    // 0.123456789 prints as 0.123457 and 1e-7 as 1e-07, so the training files hold rounded values.
    std::snprintf(buf, sizeof buf, "%g", v); // six significant digits
    return buf;
}

// Where a training file is read back from: a kept file sits under its
// written name until the run ends.
std::string readBackName(const std::string& path)
{
    // An empty written name means the file is read from its own path.
    const std::string written = writtenNameOf(path);
    return written.empty() ? path : written;
}

} // namespace

void markCategorical(const std::vector<std::string>& features, std::vector<int32_t>& flags)
{
    // flags gets one entry per feature, 1 where the name is categorical: {"QUAL", "AC"} gives {0,
    // 1}.
    const std::unordered_set<std::string> names(DNAModelData::categoricalFeatureNames.begin(),
                                                DNAModelData::categoricalFeatureNames.end());
    flags.assign(features.size(), 0);
    for (size_t i = 0; i < features.size(); ++i) flags[i] = names.count(features[i]) != 0 ? 1 : 0;
}

bool countGenotypeAlleles(const std::string& gt, std::vector<int32_t>& counts)
{
    // Splits on '/' or '|' and adds one to counts[v] for each allele index v, skipping "." items.
    // With counts of size 2, "0/1" gives {1, 1} and true; "1|2" counts the 1 but returns false for
    // the 2; "0//1" has an empty item and returns false. Counting goes on past a bad item, and an
    // empty text returns true with nothing counted.
    size_t p = 0;
    bool ok = true;
    while (p < gt.size()) {
        const size_t sep = gt.find_first_of("/|", p);
        const std::string item = gt.substr(p, sep == std::string::npos ? std::string::npos : sep - p);
        if (item != ".") {
            char* end = nullptr;
            const long v = std::strtol(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0')
                ok = false;
            else if (v >= 0 && static_cast<size_t>(v) < counts.size())
                ++counts[static_cast<size_t>(v)];
            else
                ok = false;
        }
        if (sep == std::string::npos) break;
        p = sep + 1;
    }
    return ok;
}

namespace {
// A genotype that names no allele of its record (7/9 of a one-ALT record, a
// text that is no genotype) stops the run naming the file and position.
[[noreturn]] void badGenotype(const std::string& algo, const std::string& path, const VCFCache::Event& ev,
                              const std::string& gt)
{
    // The position is printed one-based.
    throw InputError(named_error(algo, "The VCF %s has the genotype %s at %s:%s, which names no allele of its record",
                                 path.c_str(), gt.c_str(), ev.chrom(), std::to_string(ev.pos + 1).c_str()));
}
} // namespace

bool allelesMatch(const std::string& tr, const std::string& ta, const std::string& cr, const std::string& ca)
{
    // Tells whether a truth record (tr>ta) and a call (cr>ca) make the same change when one is
    // written with more trailing context. Both must change the length by the same amount, the
    // shorter ALT must prefix the longer, and the longer ALT's extra tail must equal the longer
    // REF's bases past the shorter REF's end. For truth ACT>AT and call AC>A: both shrink by 1,
    // "A" prefixes "AT", and the tail "T" equals tr[2], so they match. Equal-length ALTs must be
    // equal.
    if (static_cast<long>(ca.size()) - static_cast<long>(cr.size()) !=
        static_cast<long>(ta.size()) - static_cast<long>(tr.size()))
        return false;
    const size_t common = std::min(ca.size(), ta.size());
    if (ca.compare(0, common, ta, 0, common) != 0) return false;
    if (ta.size() > ca.size()) {
        const size_t extra = ta.size() - ca.size();
        return tr.size() >= cr.size() + extra && ta.compare(common, extra, tr, cr.size(), extra) == 0;
    }
    if (ca.size() > ta.size()) {
        const size_t extra = ca.size() - ta.size();
        return cr.size() >= tr.size() + extra && ca.compare(common, extra, cr, tr.size(), extra) == 0;
    }
    return true;
}

std::string formatTrainingRow(const DNAModelData::Record& r, const std::vector<std::string>& names)
{
    std::vector<double> values;
    DNAModelData::getFeatures(r, values, names);
    // A row is the label, then the features in the order of names: label 1 with values 30.5 and
    // -999 gives "1,30.5,-999". getFeatures throws for a name the record lacks.
    std::string row = std::to_string(r.label);
    for (double v : values) row += "," + numberText(v);
    return row + "\n";
}

std::string DNAModelTrain::fileSuffix(int index)
{
    static const char* const classes[2] = {".SNP", ".INDEL"};
    static const char* const purposes[3] = {".train", ".valid", ".test"};
    // Bit 0 picks rows or weights, (index mod 6) / 2 the purpose and index / 6 the class: 4 is
    // ".SNP.test" and 7 is ".INDEL.train.weight". writeRecords takes each row file's weights from
    // the next index.
    return std::string(classes[index / 6]) + purposes[(index % 6) / 2] + (index % 2 == 1 ? ".weight" : "");
}

const AlgoSpec& DNAModelTrain::spec()
{
    using T = DNAModelTrain;
    static const OptionSpec rows[] = {
        optCustom("truth", 1, "Truth File", [](void* o, const char* v) { algoOwner<T>(o).truthVcfs.emplace_back(v); })
            .letter('t')
            .reads(),
        optCustom("vcf", 1, "Input VCF file for model prediction",
                  [](void* o, const char* v) { algoOwner<T>(o).inputVcfs.emplace_back(v); })
            .letter('v')
            .reads(),
        optCustom("param", 1, nullptr, [](void* o, const char* v) { algoOwner<T>(o).paramPath = v; })
            .letter('p')
            .reads(),
        optCustom("model", 1, "Model Stencil", [](void* o, const char* v) { algoOwner<T>(o).stencilPath = v; })
            .letter('m')
            .reads(),
        optCustom("weight", 1, "Sample weights",
                  [](void* o, const char* v) {
                      T& a = algoOwner<T>(o);
                      double w = 0;
                      const int rc = parseDouble(v, w);
                      // A weight must parse as a number, be above zero, and stay positive and
                      // finite as a float. "1e-50" passes as a double but rounds to float 0, and
                      // "1e39" overflows to float infinity, so both are out of range; any nonzero
                      // rc other than EINVAL is reported the same way.
                      if (rc == EINVAL || std::isnan(w))
                          throw InvalidArgument(named_error(a.name, "Invalid weights input, only numbers are allowed"));
                      if (!(w > 0) && rc == 0)
                          throw InvalidArgument(named_error(a.name, "Invalid weights input, weight must be positive"));
                      if (rc != 0 || !(static_cast<float>(w) > 0) || std::isinf(static_cast<float>(w)))
                          throw InvalidArgument(
                              named_error(a.name, "Invalid weights input, weight %s is out of range", v));
                      // One weight per --weight, matched to the --vcf files by order; weightGiven
                      // stops the constructor from filling in 1s.
                      a.weights.push_back(static_cast<float>(w));
                      a.weightGiven = true;
                  })
            .letter('w'),
        optCustom("hyper_param", 1, "Model hyperparameters",
                  [](void* o, const char* v) { algoOwner<T>(o).hyperParamPath = v; })
            .letter('h')
            .reads(),
        optCustom("out_mat", 1, nullptr,
                  [](void* o, const char* v) {
                      T& a = algoOwner<T>(o);
                      // Case-insensitive "true" and "false" mean 1 and 0; otherwise an integer
                      // from 0 to 2. finish treats 0 as temporary files removed after training, 1
                      // as files kept and no training, and 2 as files kept and training done.
                      if (strcasecmp(v, "true") == 0) {
                          a.outMat = 1;
                      } else if (strcasecmp(v, "false") == 0) {
                          a.outMat = 0;
                      } else {
                          if (parseIntInRange(v, 0, 2, a.outMat) != 0)
                              throw InvalidArgument(named_error(a.name, "Invalid out_mat value"));
                      }
                  }),
        optCustom("holdout", 1, "The holdout chromosome for testing",
                  [](void* o, const char* v) { algoOwner<T>(o).holdout = v; }),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .modes = (1u << MODE_TRAVERSAL) | (1u << MODE_NON_TRAVERSAL),
                            .unknownOption = "Unkown option",
                            .needs = INPUT_REFERENCE,
                            .onlyTraversing = true,
                            .synopsis = "[algo_options] output_model",
                            .readme = "DNAModelTrain"};
    return s;
}

DNAModelTrain::DNAModelTrain(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv)
{
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // With --help nothing else is read or checked.
    if (cl.help) return;
    outputPath = cl.output;

    // Non-traversal mode only packs the parameter file's JSON into the output model; no VCF is
    // read.
    if (c.mode == MODE_NON_TRAVERSAL) {
        std::string text;
        // Without a --param path the message shows ENOENT's text, because no read set errno.
        if (paramPath.empty() || !readWholeFile(paramPath, text, kMaxParameterFile))
            throw InputError(named_error(name, "Missing parameter file %s: %s", paramPath.c_str(),
                                         std::strerror(paramPath.empty() ? ENOENT : errno)));
        nlohmann::json spec;
        try {
            spec = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception& e) {
            throw InputError(named_error(name, "The parameter file %s is corrupted: %s", paramPath.c_str(), e.what()));
        }
        packModel(name, spec, outputPath);
        return;
    }

    // Kept training files are outputs too: none may replace an input.
    if (outMat != 0)
        for (int i = 0; i < kFiles; ++i) declareOutput(outputPath + fileSuffix(i), true);
    // The default lists stand unless a parameter file gives both SNP_features and INDEL_features;
    // a file with only one of them is refused rather than half applied.
    snpFeatures = DNAModelData::defaultSnpFeatures();
    indelFeatures = DNAModelData::defaultIndelFeatures();
    if (!paramPath.empty()) {
        // A parameter file named but unreadable is an error, never a silent
        // fall-back to the default feature lists.
        std::string text;
        if (!readWholeFile(paramPath, text, kMaxParameterFile))
            throw InputError(
                named_error(name, "Cannot read the parameter file %s: %s", paramPath.c_str(), std::strerror(errno)));
        nlohmann::json p;
        try {
            p = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception& e) {
            throw InputError(named_error(name, "The parameter file %s is corrupted: %s", paramPath.c_str(), e.what()));
        }
        if (!p.is_object() || !p.contains("SNP_features") || !p.contains("INDEL_features"))
            throw InputError(named_error(name, "The parameter file does not contain features information."));
        try {
            snpFeatures = p["SNP_features"].get<std::vector<std::string>>();
            indelFeatures = p["INDEL_features"].get<std::vector<std::string>>();
        } catch (const nlohmann::json::exception&) {
            throw InputError(named_error(name, "The feature lists of the parameter file %s are not lists of names",
                                         paramPath.c_str()));
        }
    }
    // Both hyperparameter sets are checked here, before any VCF is opened.
    readHyperParams(name, hyperParamPath, snpHyperParams, indelHyperParams);
    checkHyperParams(name, snpHyperParams);
    checkHyperParams(name, indelHyperParams);
    if (stencilPath.empty()) throw InvalidArgument(named_error(name, "Missing model stencil"));
    // When the stencil yields a model ID, every input header must carry the same one (checked
    // below).
    const std::string modelId = readModelStencil(name, stencilPath, modelDocument, snpFeatures, indelFeatures);
    // RPA_0 among the indel features gives two-ALT indels per-allele labels and a mirrored second
    // row (see Engine::label).
    hasRpaFeature = std::find(indelFeatures.begin(), indelFeatures.end(), "RPA_0") != indelFeatures.end();
    if (!weightGiven) weights.assign(inputVcfs.size(), 1.0f);
    if (weights.size() != inputVcfs.size())
        throw InvalidArgument(named_error(name, "Number of weights does not match number of training VCF files."));
    // Truth files are optional, but when given they pair with inputs by position: truthVcfs[i]
    // labels inputVcfs[i].
    if (!truthVcfs.empty() && truthVcfs.size() != inputVcfs.size())
        throw InvalidArgument(
            named_error(name, "Number of truth VCF files does not match number of training VCF files."));

    bool invalid = false;
    // Problems are printed and gathered in invalid, so every bad file is reported before the one
    // throw below. A file whose contigs do not fit the reference gets no cache. A truth file needs
    // two samples: label reads the genotype from the first and the BD decision from the second.
    auto open = [&](const std::string& path, std::vector<std::unique_ptr<VCFCache>>& caches,
                    std::vector<VCFHeader>& headers, size_t i, bool truth) {
        if (!checkVcfContigs(c.reference, path.c_str(), true)) {
            print_named_error(name, "Contigs in vcf %s are not compatible with reference", path.c_str());
            invalid = true;
            return;
        }
        caches[i] = std::make_unique<VCFCache>(path, GenomeIndex::Param());
        caches[i]->readHeader(headers[i]);
        if (truth && headers[i].samples.size() != 2) {
            print_named_error(name, "Truth vcf %s has other than 2 samples", path.c_str());
            invalid = true;
        }
        if (!truth && headers[i].samples.empty()) {
            print_named_error(name, "The vcf %s has no sample column", path.c_str());
            invalid = true;
        }
    };
    truthCaches.clear();
    truthCaches.resize(truthVcfs.size());
    truthHeaders.assign(truthVcfs.size(), VCFHeader());
    inputCaches.clear();
    inputCaches.resize(inputVcfs.size());
    inputHeaders.assign(inputVcfs.size(), VCFHeader());
    for (size_t i = 0; i < truthVcfs.size(); ++i) open(truthVcfs[i], truthCaches, truthHeaders, i, true);
    for (size_t i = 0; i < inputVcfs.size(); ++i) open(inputVcfs[i], inputCaches, inputHeaders, i, false);
    if (!modelId.empty()) {
        for (size_t i = 0; i < inputVcfs.size(); ++i) {
            // Inputs without a cache were already reported.
            if (inputCaches[i] == nullptr) continue;
            size_t at = 0;
            const char* id = inputHeaders[i].getMeta("RavelithModelID", at);
            if (id == nullptr) {
                print_named_error(name,
                                  "The DNAfocus output VCF %s does not contain a model ID. Please include the model "
                                  "file when running DNAfocus.",
                                  inputVcfs[i].c_str());
                invalid = true;
            } else if (modelId != id) {
                print_named_error(name, "The Model ID does not match. Please check your VCF input. %s",
                                  inputVcfs[i].c_str());
                invalid = true;
            }
        }
    }
    if (invalid) throw InvalidArgument(named_error(name, "Invalid input files"));
    inputDbPresent.assign(inputVcfs.size(), 0);
    for (size_t i = 0; i < inputVcfs.size(); ++i) {
        const char *number = nullptr, *type = nullptr, *description = nullptr;
        // DB_present of every record of input i tells whether its header declares an INFO DB
        // field, not whether the record carries DB.
        inputDbPresent[i] = inputHeaders[i].getInfo("DB", number, type, description) ? 1 : 0;
    }
    markCategorical(snpFeatures, snpCategorical);
    markCategorical(indelFeatures, indelCategorical);
}

DNAModelTrain::~DNAModelTrain()
{
    // Kept files are closed (and dropped) by their OutputFile.
    if (keptFiles.empty())
        for (FILE* f : trainingFiles)
            if (f != nullptr) std::fclose(f);
}

void DNAModelTrain::init()
{
    checkMode();
    if (helpMode()) return;
    // A model that could not be sealed is refused before any work.
    if (!modelCertificateReady())
        throw InvalidArgument(named_error(name,
                                          "Cannot seal the model file %s: set %s to a readable X.509 certificate (%s)",
                                          outputPath.c_str(), kModelCertVariable, modelFileError().c_str()));
    if (ctx->mode == MODE_NON_TRAVERSAL) return;
    // With --out_mat 0 the files are temporary: each made unique in the
    // temporary directory (beside the model without one), so that neither
    // the clean-up nor a failing run's removal can meet the model itself.
    std::string dir = ctx->tempDir;
    if (dir.empty()) {
        const size_t slash = outputPath.rfind('/');
        // Without a temporary directory the model's directory is used: "out/m.model" gives "out",
        // "/m.model" gives "/" and "m.model" gives ".".
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : outputPath.substr(0, slash);
    }
    trainingBase = outputPath;
    trainingPaths.clear();
    // trainingFiles and trainingPaths share one index per fileSuffix(i). keptFiles is filled only
    // when the files are kept, and finish and the destructor test it for that.
    trainingFiles.assign(kFiles, nullptr);
    keptFiles.clear();
    for (int i = 0; i < kFiles; ++i) {
        const std::string suffix = fileSuffix(i);
        if (outMat != 0) {
            // Written beside their final names, in place when the run ends.
            trainingPaths.push_back(outputPath + suffix);
            // Read back for the training with --out_mat 2: a regular file.
            keptFiles.emplace_back(trainingPaths.back(),
                                   outMat == 2 ? OutputStreaming::Refused : OutputStreaming::Streams, name);
            trainingFiles[size_t(i)] = keptFiles.back().open("w");
            continue;
        }
        trainingPaths.push_back(Algo::tempfile(dir, outputPath + suffix, int(suffix.size())));
        // errno is cleared so the message reports fopen's own failure.
        errno = 0;
        trainingFiles[size_t(i)] = std::fopen(trainingPaths.back().c_str(), "w");
        if (trainingFiles[size_t(i)] == nullptr)
            throw InvalidArgument(named_error(name, "failed to create output file %s: %s", trainingPaths.back().c_str(),
                                              std::strerror(errno)));
    }
}

// One piece's rows, per training file.
class DNAModelTrain::Result : public Algo::Result {
public:
    uint64_t size() const override
    {
        // Estimates the piece's memory as the row texts plus a fixed 1024 bytes.
        uint64_t n = 1024;
        for (const std::string& t : text) n += t.size();
        return n;
    }
    std::string text[kFiles];
};

class DNAModelTrain::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& c, DNAModelTrain* a) : Algo::Engine(c, a), owner(a)
    {
        // Each engine works on its own copies of the constructor's caches, so engines never share
        // one cache object.
        for (const std::unique_ptr<VCFCache>& v : a->truthCaches) truth.push_back(std::make_unique<VCFCache>(*v));
        for (const std::unique_ptr<VCFCache>& v : a->inputCaches) input.push_back(std::make_unique<VCFCache>(*v));
    }

    ReadWindow prepare() override
    {
        const ReadWindow w = Algo::Engine::prepare();
        // Each piece points the caches at its contig and starts an empty Result. result() hands
        // that Result over, so prepare must run before the next exec.
        for (auto& v : input) v->setContig(ctx->piece.contig);
        for (auto& v : truth) v->setContig(ctx->piece.contig);
        piece = std::make_unique<Result>();
        return w;
    }

    Locus exec(Locus start, Locus end) override;

    std::unique_ptr<Algo::Result> result() override { return std::move(piece); }

private:
    void label(const VCFCache::Event* call, const std::vector<const VCFCache::Event*>& truthHere, size_t i,
               std::vector<DNAModelData::Record>& rows);
    void writeRecords(std::vector<DNAModelData::Record>& rows, Locus begin, Locus end, float weight);

    DNAModelTrain* owner;
    std::vector<std::unique_ptr<VCFCache>> truth, input;
    std::unique_ptr<Result> piece;
    VCFRecord callRec, truthRec;
};

// Labels one call from the truth records at its position and appends one row, or two when a
// two-ALT indel is mirrored. A TP decision takes the call's own genotype. FP decisions take the
// truth's first-sample genotype and credit each copy of a truth allele to the call alleles it
// matches. ac counts copies per call allele, with index 0 for REF.
void DNAModelTrain::Engine::label(const VCFCache::Event* call, const std::vector<const VCFCache::Event*>& truthHere,
                                  size_t i, std::vector<DNAModelData::Record>& rows)
{
    const VCFHeader& header = owner->inputHeaders[i];
    const VCFHeader& truthHeader = owner->truthHeaders[i];
    VariantGetter getter(*call, header, callRec);
    const std::string callRef = callRec.ref.toString();
    const std::vector<std::string> callAlts = altTexts(callRec);
    std::vector<int32_t> ac(callAlts.size() + 1, 0);
    int32_t matched = 0, unmatched = 0;
    bool tp = false, unusable = false;
    for (const VCFCache::Event* t : truthHere) {
        VariantGetter tg(*t, truthHeader, truthRec);
        const std::string decision = formatText(truthRec, truthHeader.samples[1], "BD");
        if (decision == "TP") {
            // A true call without a genotype has no label.
            const std::string gt = formatText(callRec, header.samples.front(), "GT");
            // A GT with any "." (e.g. "./." or "0/.") leaves the row unusable, so it is kept with
            // label -1.
            if (gt.find('.') != std::string::npos)
                unusable = true;
            else if (!countGenotypeAlleles(gt, ac))
                badGenotype(owner->name, owner->inputVcfs[i], *call, gt);
            // A TP decision ends the search and clears earlier unmatched counts.
            matched = 1;
            unmatched = 0;
            tp = true;
            break;
        }
        // Decisions other than TP and FP, including an absent BD ("."), do not label the call.
        if (decision != "FP") continue;
        const std::string truthRef = truthRec.ref.toString();
        const std::vector<std::string> truthAlts = altTexts(truthRec);
        std::vector<int32_t> tac(truthAlts.size() + 1, 0);
        const std::string gt = formatText(truthRec, truthHeader.samples[0], "GT");
        // A truth genotype of "." counts nothing, so only the reference copies below are set.
        if (gt != "." && !countGenotypeAlleles(gt, tac)) badGenotype(owner->name, owner->truthVcfs[i], *t, gt);
        // Each truth ALT that matches some call ALT counts as matched, and its copies go to every
        // call ALT it matches. A truth ALT that matches none but is present in the genotype counts
        // as unmatched and blocks the label. A matching ALT with GT 0/1 gives ac[1] = 1; with GT
        // 0/0 the match still counts and ac[1] stays 0, a label of 0.
        for (size_t u = 1; u <= truthAlts.size(); ++u) {
            bool any = false;
            for (size_t v = 1; v <= callAlts.size(); ++v)
                if (allelesMatch(truthRef, truthAlts[u - 1], callRef, callAlts[v - 1])) {
                    ac[v] += tac[u];
                    any = true;
                }
            if (any)
                ++matched;
            else if (tac[u] != 0)
                ++unmatched;
        }
    }
    // Without TP, reference copies fill up the diploid count: ac[1] = 1 gives ac[0] = 1. More than
    // two ALT copies, possible across several truth records, leave no label.
    if (!tp) {
        int32_t sum = 0;
        for (size_t k = 1; k < ac.size(); ++k) sum += ac[k];
        if (sum > kPloidy) unusable = true; // no label rule: left out
        ac[0] = kPloidy - sum;
    }
    DNAModelData::Record r;
    DNAModelData::parseRecord(getter, header, r);
    // Rows without a label are still kept with -1 so they take part in the neighbourhood values;
    // writeRecords leaves them out of the files.
    if (matched == 0 || unmatched > 0 || unusable || callAlts.size() > 2 || callAlts.empty()) {
        r.label = -1;
        rows.push_back(r);
        return;
    }
    // With one ALT, the label is its copy count, 0, 1 or 2.
    if (callAlts.size() == 1) {
        r.label = ac[1];
        rows.push_back(r);
        return;
    }
    // With two ALTs, a 1/2 genotype is class 3. With an RPA feature the first row gets the first
    // ALT's copies and the mirrored row the second's, so GT 0/2 gives 0 and then 1; without it the
    // label sums both, so 0/2 gives 1.
    const bool het = ac[1] == 1 && ac[2] == 1;
    r.label = het ? 3 : owner->hasRpaFeature ? ac[1] : ac[1] + ac[2];
    rows.push_back(r);
    // mirrorRecord succeeds only for type 2, so a two-ALT SNP or an indel without RU gets the
    // first row only.
    if (owner->hasRpaFeature && DNAModelData::mirrorRecord(r)) {
        r.label = het ? 3 : ac[2];
        rows.push_back(r);
    }
}

void DNAModelTrain::Engine::writeRecords(std::vector<DNAModelData::Record>& rows, Locus begin, Locus end, float weight)
{
    const std::string weightRow = numberText(weight) + "\n";
    for (DNAModelData::Record& r : rows) {
        // Margin rows belong to neighbouring pieces, and unlabelled rows are not trained on; both
        // are dropped only here, after the neighbourhood values used them.
        if (r.pos < 0 || static_cast<Locus>(r.pos) < begin || static_cast<Locus>(r.pos) >= end || r.label < 0) continue;
        DNAModelData::encodeRecord(r, owner->snpEncoders, owner->indelEncoders);
        const bool indel = r.type != 0;
        // The split depends only on chromosome and position, so it does not change with how pieces
        // are cut. The holdout chromosome is test; elsewhere, last two digits of 80 to 99 mean
        // validation (1285 gives valid, 1234 gives train).
        const int purpose = r.chrom == owner->holdout ? 2 : r.pos % 100 >= 80 ? 1 : 0;
        const int f = fileIndex(indel, purpose);
        // Row and weight lines are appended together, so line k of a weight file weighs line k of
        // its row file.
        piece->text[f] += formatTrainingRow(r, indel ? owner->indelFeatures : owner->snpFeatures);
        piece->text[f + 1] += weightRow;
    }
}

Locus DNAModelTrain::Engine::exec(Locus start, Locus end)
{
    const Locus lowest = stepLowerBound(ctx->piece, start);
    // The window reaches kMargin past the piece on both sides, clamped at 0 and UINT32_MAX: a
    // lowest bound of 500 gives from = 0, and an end of 5,000 gives to = 6,000.
    const Locus from = lowest > kMargin ? lowest - kMargin : 0;
    const Locus to = end > UINT32_MAX - kMargin ? UINT32_MAX : end + kMargin;
    std::vector<VCFCache::Event*> events;
    for (size_t i = 0; i < input.size(); ++i) {
        std::vector<DNAModelData::Record> rows;
        const VCFHeader& header = owner->inputHeaders[i];
        // Without truth files the label comes from INFO LABEL, and a call without one is kept with
        // -1.
        if (truth.empty()) {
            events.clear();
            input[i]->advance(from, to);
            input[i]->fetch(from, to, events);
            for (const VCFCache::Event* ev : events) {
                if (ev->pos < 0 || static_cast<Locus>(ev->pos) < from) continue;
                VariantGetter getter(*ev, header, callRec);
                DNAModelData::Record r;
                DNAModelData::parseRecord(getter, header, r);
                r.label = -1;
                // A label is 0 to 3, or -1 for none; anything else is a
                // fault of the input, not a call to leave out unsaid.
                if (const std::string* l = getter.info("LABEL"))
                    if (parseIntInRange(l->c_str(), -1, 3, r.label) != 0)
                        throw InputError(named_error(
                            owner->name, "The input VCF %s has LABEL=%s at %s:%s; a label is 0 to 3",
                            owner->inputVcfs[i].c_str(), l->c_str(), ev->chrom(), std::to_string(ev->pos + 1).c_str()));
                rows.push_back(std::move(r));
            }
        } else {
            std::vector<std::pair<int32_t, const VCFCache::Event*>> pairs;
            events.clear();
            truth[i]->advance(from, to);
            truth[i]->fetch(from, to, events);
            // Truth events are tagged 0 and calls 1, so after the sort each position lists its
            // truth records first.
            for (const VCFCache::Event* ev : events) pairs.emplace_back(0, ev);
            events.clear();
            input[i]->advance(from, to);
            input[i]->fetch(from, to, events);
            for (const VCFCache::Event* ev : events) pairs.emplace_back(1, ev);
            // Every truth record of a position comes before the calls there,
            // whatever its length: a truth record written with a longer REF
            // (ACT>AT for the call AC>A) still labels the call.
            std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
                if (a.second->pos != b.second->pos) return uint32_t(a.second->pos) < uint32_t(b.second->pos);
                if (a.first != b.first) return a.first < b.first;
                return DNAModelData::lessEvent(a, b);
            });
            std::vector<const VCFCache::Event*> here;
            for (const auto& [source, ev] : pairs) {
                if (ev->pos < 0 || static_cast<Locus>(ev->pos) < from) continue;
                // here holds the truth records of the current position and is emptied at a later
                // one. A call with no truth record at its position gets no row at all, so unlike a
                // -1 row it also stays out of the neighbourhood values.
                if (!here.empty() && here.front()->pos < ev->pos) here.clear();
                if (source == 0)
                    here.push_back(ev);
                else if (!here.empty())
                    label(ev, here, i, rows);
            }
        }
        // DB presence and neighbourhood values cover every row of the window, margin included;
        // only writeRecords narrows to [lowest, end).
        DNAModelData::markDBPresent(rows, owner->inputDbPresent[i]);
        DNAModelData::computeNeighbourFeatures(rows);
        writeRecords(rows, lowest, end, owner->weights[i]);
    }
    return end;
}

std::unique_ptr<Algo::Engine> DNAModelTrain::createEngine(const AlgoContext& c, int index)
{
    (void)index;
    return std::make_unique<Engine>(c, this);
}

void DNAModelTrain::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    // A null result adds nothing; each non-empty text is appended to its file, and a short write
    // names that file.
    if (result == nullptr) return;
    std::unique_ptr<Result> r = resultAs<Result>(std::move(result));
    for (int i = 0; i < kFiles; ++i) {
        const std::string& t = r->text[i];
        if (!t.empty() && std::fwrite(t.data(), 1, t.size(), trainingFiles[size_t(i)]) != t.size())
            throw RuntimeError(named_error(name, "Failed to write to file %s: %s", trainingPaths[size_t(i)].c_str(),
                                           std::strerror(errno)));
    }
}

void DNAModelTrain::finish()
{
    if (helpMode() || ctx->mode == MODE_NON_TRAVERSAL) return;
    for (int i = 0; i < kFiles; ++i) {
        FILE* f = trainingFiles[size_t(i)];
        // The entry is nulled before closing, so the destructor cannot close it again even when
        // fclose fails and throws.
        trainingFiles[size_t(i)] = nullptr;
        if (!keptFiles.empty()) {
            keptFiles[size_t(i)].close();
            continue;
        }
        if (f != nullptr && std::fclose(f) != 0)
            throw RuntimeError(named_error(name, "Failed to close file %s: %s", trainingPaths[size_t(i)].c_str(),
                                           std::strerror(errno)));
    }
    // --out_mat 1 stops with the files written and no model; 2 trains and keeps the files; 0
    // trains and then removes them.
    if (outMat == 1) return;
    train();
    if (outMat == 2) return;
    // A path equal to the model's path is never unlinked.
    for (const std::string& p : trainingPaths)
        if (p != outputPath) unlink(p.c_str());
}

void DNAModelTrain::train()
{
    // Settings of both boosters: a four-class model, one class per label from 0 to 3.
    const std::map<std::string, std::string> defaults = {
        {"objective", "multiclass"}, {"num_class", "4"},
        {"boosting", "gbdt"},        {"metric", "multi_logloss,multi_error"},
        {"num_trees", "10000"},      {"early_stopping_round", "1000"},
        {"learning_rate", "0.05"},   {"num_leaves", "21"},
        {"feature_fraction", "0.6"}, {"bagging_freq", "5"},
        {"bagging_fraction", "0.8"}, {"min_data_in_leaf", "20"},
        {"max_depth", "-1"},         {"min_child_weight", "10"},
        {"min_split_gain", "0"},     {"reg_alpha", "0.5"},
        {"reg_lambda", "0.07"},      {"seed", "2019"},
    };
    // These INDEL values replace the defaults before the hyperparameter file applies.
    const std::map<std::string, std::string> indelOverrides = {
        {"max_depth", "7"}, {"min_child_weight", "1"}, {"reg_alpha", "1.3"}, {"reg_lambda", "3"}};
    // Only these keys are taken from the hyperparameter file, and any other is ignored: max_depth
    // stays 7 for INDEL whatever the file says.
    const std::unordered_set<std::string> tunable = {
        "early_stopping_round", "num_trees",    "learning_rate",    "num_leaves",
        "feature_fraction",     "bagging_freq", "bagging_fraction", "seed"};
    // A single thread without a pool.
    const int threads = ctx->pool != nullptr ? static_cast<int>(ctx->pool->size()) : 1;
    for (int k = 0; k < 2; ++k) {
        const bool indel = k == 1;
        std::map<std::string, std::string> params = defaults;
        if (indel)
            for (const auto& [n, v] : indelOverrides) params[n] = v;
        for (const auto& [n, v] : indel ? indelHyperParams : snpHyperParams)
            if (tunable.count(n) != 0) params[n] = v;
        const std::vector<std::string>& features = indel ? indelFeatures : snpFeatures;
        // An empty list stands for every feature of the class's records.
        std::vector<std::string> columns = features;
        if (columns.empty()) {
            DNAModelData::Record probe;
            probe.type = indel ? 1 : 0;
            DNAModelData::computeFeatures(probe);
            columns = probe.featureNames;
        }
        // rows[0], rows[1] and rows[2] are the train, valid and test sets, each loaded from a row
        // file and the weight file after it.
        BoosterRows rows[3];
        for (int purpose = 0; purpose < 3; ++purpose) {
            const int f = fileIndex(indel, purpose);
            loadBoosterRows(readBackName(trainingPaths[size_t(f)]), readBackName(trainingPaths[size_t(f + 1)]),
                            columns.size(), rows[purpose]);
        }
        // Stops with an error when no row of this class reached any of the three sets.
        if (rows[0].rows() == 0 && rows[1].rows() == 0 && rows[2].rows() == 0) {
            // Name what was read: no call of the inputs got a label.
            std::string inputs;
            for (size_t v = 0; v < inputVcfs.size(); ++v)
                inputs +=
                    (v > 0 ? ", " : "") + inputVcfs[v] + (v < truthVcfs.size() ? " (truth " + truthVcfs[v] + ")" : "");
            throw InputError(named_error(
                name, "No %s call of %s has a label to train on (%s)", indel ? "indel" : "SNP", inputs.c_str(),
                truthVcfs.empty() ? "INFO LABEL of 0 to 3" : "a truth record with BD TP or FP at its position"));
        }
        const BoosterFit fit = fitBooster(params, rows[0], rows[1], rows[2], columns, threads);
        // Stored with its terminating NUL, as the library's saved text counts
        // it; readers take the text up to the NUL.
        modelDocument[indel ? "INDEL_model" : "SNP_model"] = fit.modelText + std::string(1, '\0');
    }
    // One document holds both boosters and is saved only after both have been fitted.
    saveModel(name, modelDocument, outputPath);
}
