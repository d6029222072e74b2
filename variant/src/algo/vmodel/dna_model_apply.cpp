/*
 * Applies a trained four-class boosted model to the records of a VCF and writes them back with a
 * verdict. init reads the input's header and first record, loads the JSON model file (SNP and
 * INDEL boosters plus their feature lists) and writes the output header with the rejection filter
 * and ML_PROB lines. Each engine step fetches records with a margin on either side, computes
 * neighbourhood features over all of them, builds one feature matrix per booster for the records
 * inside the step, predicts, and decideGenotype turns each record's rows into a genotype, a
 * probability and a reject flag. Records of type 2 may get a second, mirrored row whose prediction
 * is weighed against their own.
 */
#include "algo/vmodel/dna_model_apply.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "algo/frame/model_file.h"
#include "algo/frame/option_set.h"
#include "algo/callbase/variant_getter.h"
#include "algo/vmodel/nested_message.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/text_util.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

TemplateAlgoBuilder<DNAModelApply> dnaModelApplyBuilder("DNAModelApply", "DNAfocus");

// The FILTER id of a rejected record; exec always erases it before deciding, so rerunning over
// earlier output does not leave a stale verdict.
const char* const kRejected = "MLrejected";
// Neighbourhood features look this far on either side of a record.
const uint32_t kMargin = 1000;

// The genotype text of the first sample: its GT values joined with ',', or
// "./." when the sample or the key is absent.
std::string firstGenotype(const VCFRecord& rec, const std::vector<std::string>& samples)
{
    // Only the first sample is ever read; a record without it or without a GT key counts as "./.",
    // which decideGenotype treats like any genotype that is not 1/2.
    if (samples.empty()) return "./.";
    auto s = rec.format.find(samples.front());
    if (s == rec.format.end()) return "./.";
    auto gt = s->second.find("GT");
    if (gt == s->second.end()) return "./.";
    return joinStrings(gt->second, ',');
}

// Genotype 1/2 in any phasing and order: one copy of each ALT allele.
bool twoAltHet(const std::string& gt) { return gt == "1/2" || gt == "1|2" || gt == "2/1" || gt == "2|1"; }

// Callers test doc.contains(key) before calling, so operator[] on the const document is only
// reached for keys that exist.
std::vector<std::string> stringList(const nlohmann::json& doc, const char* key, const std::string& name,
                                    const std::string& path)
{
    const nlohmann::json& v = doc[key];
    std::vector<std::string> out;
    bool ok = v.is_array();
    // The scan stops at the first non-string element and the whole list is rejected, so a partly
    // valid list never yields a shortened feature set.
    if (ok)
        for (const nlohmann::json& item : v) {
            if (!item.is_string()) {
                ok = false;
                break;
            }
            out.push_back(item.get<std::string>());
        }
    if (!ok)
        throw InputError(
            named_error(name, "The model file %s is invalid, %s is not a list of feature names", path.c_str(), key));
    return out;
}

// Throws InputError unless the value is a JSON string; numbers or objects under the key are not
// converted.
std::string stringMember(const nlohmann::json& doc, const char* key, const std::string& name, const std::string& path)
{
    const nlohmann::json& v = doc[key];
    if (!v.is_string())
        throw InputError(named_error(name, "The model file %s is invalid, %s is not a string", path.c_str(), key));
    return v.get<std::string>();
}

// Parses a booster text, checked to be a four-class model over `width`
// columns (0: any).
void loadBooster(GBMModelText& booster, const std::string& text, const char* kind, size_t width,
                 const std::string& name, const std::string& path)
{
    // A parse failure of the booster text is rethrown as an InputError naming the model kind and
    // file, with the inner error's prefix removed.
    try {
        booster = GBMModelText(text);
    } catch (const Exception& e) {
        throw InputError(named_error(name, "The %s model of %s cannot be read: %s", kind, path.c_str(),
                                     withoutErrorPrefix(e.what())));
    }
    // Four classes with four trees per iteration means one tree per class each round;
    // splitPredictions and decideGenotype both rely on exactly four scores per row.
    if (booster.numClass() != 4 || booster.treesPerIteration() != 4)
        throw InputError(
            named_error(name, "The %s model of %s has %d classes, not 4", kind, path.c_str(), booster.numClass()));
    // Callers pass the feature list's size, so a booster trained on a different column count fails
    // here rather than at prediction.
    if (width != 0 && static_cast<size_t>(booster.numFeatures()) != width)
        throw InputError(named_error(name, "The %s model of %s uses %d features, its feature list names %zu", kind,
                                     path.c_str(), booster.numFeatures(), width));
}

} // namespace

// Rows are flattened four scores at a time; the kept probability is the class-0 score and the
// class is the arg-max, ties going to the lower index. For {0.1, 0.6, 0.2, 0.1} this appends
// probability 0.1 and class 1. A trailing group shorter than four is ignored, and both outputs are
// appended to, not cleared.
void splitPredictions(const std::vector<double>& predictions, std::vector<int32_t>& classes,
                      std::vector<double>& probabilities)
{
    for (size_t i = 0; i + 4 <= predictions.size(); i += 4) {
        probabilities.push_back(predictions[i]);
        int32_t best = 0;
        for (int32_t c = 1; c < 4; ++c)
            if (predictions[i + static_cast<size_t>(c)] > predictions[i + static_cast<size_t>(best)]) best = c;
        classes.push_back(best);
    }
}

// Class 0 rejects, 1 and 2 give a het or hom-alt call, and 3 is the two-ALT call. With one row,
// class 0 rejects without setting a genotype, classes 1 and 2 rewrite only genotypes that are not
// 1/2, and any other case leaves the genotype empty so the input GT is kept.
DNAModelDecision decideGenotype(const std::string& gt, int32_t c1, double p1, bool hasMirror, int32_t c2, double p2)
{
    DNAModelDecision d;
    if (!hasMirror || !twoAltHet(gt)) {
        // One row decides.
        d.prob = p1;
        if (c1 == 0)
            d.reject = true;
        else if (!twoAltHet(gt) && c1 == 1)
            d.genotype = "0/1";
        else if (!twoAltHet(gt) && c1 == 2)
            d.genotype = "1/1";
        return d;
    }
    static const char* const own[4] = {nullptr, "0/1", "1/1", "1/2"};
    static const char* const mirrored[4] = {nullptr, "0/2", "2/2", "1/2"};
    // The & 3 keeps any class value inside the four-entry tables.
    const char* g1 = own[c1 & 3];
    const char* g2 = mirrored[c2 & 3];
    // When both rows accept, the row with the lower class-0 score wins: c1=1, p1=0.2, c2=2, p2=0.1
    // gives "2/2" with probability 0.1; a tie keeps the own row's call.
    if (g1 != nullptr && g2 != nullptr) {
        d.genotype = p2 >= p1 ? g1 : g2;
        d.prob = std::min(p1, p2);
    } else if (g1 != nullptr) {
        d.genotype = g1;
        d.prob = p1;
    } else if (g2 != nullptr) {
        d.genotype = g2;
        d.prob = p2;
    } else {
        // Both rows rejecting keeps the 1/2 call but flags the record with probability 1.
        d.genotype = "1/2";
        d.prob = 1;
        d.reject = true;
    }
    return d;
}

const AlgoSpec& DNAModelApply::spec()
{
    static const OptionSpec rows[] = {
        optCustom("model", 1, "Model File",
                  [](void* o, const char* v) {
                      DNAModelApply& a = algoOwner<DNAModelApply>(o);
                      // Opened, not merely looked up: a URL is a model file too.
                      std::unique_ptr<IOHandle> in(IOHandle::open(v, "r"));
                      if (in == nullptr)
                          throw InvalidArgument(named_error(a.name, "Cannot access the model file %s", v));
                      a.modelPath = v;
                  })
            .letter('m')
            .reads()
            .required("no model file is provided", ALGO_FIELD(DNAModelApply, modelPath)),
        optCustom("vcf", 1, "Input VCF file for model prediction",
                  [](void* o, const char* v) {
                      DNAModelApply& a = algoOwner<DNAModelApply>(o);
                      // The VCF's contigs are checked against the loaded reference as soon as the
                      // option is parsed.
                      if (!checkVcfContigs(a.ctx->reference, v, false))
                          throw InvalidArgument(
                              named_error(a.name, "Contigs in vcf %s are not compatible with reference", v));
                      a.vcfPath = v;
                  })
            .letter('v')
            .reads()
            .required(kNoVcfForAnalysis, ALGO_FIELD(DNAModelApply, vcfPath)),
        {nullptr, 0, 0, nullptr},
    };
    // The algorithm only runs in traversal mode and needs a reference.
    static const AlgoSpec s{.options = rows,
                            .modes = 1u << MODE_TRAVERSAL,
                            .unknownOption = "unkown option",
                            .needs = INPUT_REFERENCE,
                            .synopsis = "-m model -v input.vcf [algo_options] output.vcf",
                            .readme = "DNAModelApply"};
    return s;
}

DNAModelApply::DNAModelApply(const AlgoContext& c, int argc, char** argv) : VariantCallOutputAlgo(c, argc, argv)
{
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // In help mode nothing else is set, and init and addStats return early on the same condition.
    if (cl.help) return;
    // The header line is added once the input's header is read (init).
    commandText = hideCredentials("\"" + algoCommandLine(argc, argv) + "\"");
    outputPath = cl.output;
}

DNAModelApply::~DNAModelApply() = default;

// The order matters: the header must be read before loadModel, which checks the model ID meta line
// and the DB INFO line in it, and the new header lines go in after the model loaded.
void DNAModelApply::init()
{
    if (helpMode()) return;
    checkMode();
    reader = std::make_unique<VCFCache>(vcfPath, GenomeIndex::Param());
    std::vector<char> buf;
    const VCFCache::Event* first = reader->readFirstRecord(header, buf);
    // Genotypes, features and the rewriting all read the first sample.
    if (header.samples.empty()) throw InputError(named_error(name, "the vcf %s has no sample column", vcfPath.c_str()));
    // An input without records skips the ploidy check.
    if (first != nullptr) {
        VCFRecord rec;
        VariantGetter getter(*first, header, rec);
        const std::string gt = firstGenotype(rec, header.samples);
        // One '/' or '|' means two alleles, so "0/1" and "./." pass while "1" or "0/1/1" are
        // refused.
        const size_t seps =
            static_cast<size_t>(std::count(gt.begin(), gt.end(), '/') + std::count(gt.begin(), gt.end(), '|'));
        if (seps != 1) throw InvalidArgument(named_error(name, "only accept diploid calls "));
    }
    loadModel();

    header.addLine("FILTER", kRejected, "Description", "\"Rejected by machine learning model\"", nullptr);
    header.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
    // A rerun over our own output replaces these lines (addLine).
    commandLineHeader(commandText);

    // The writer's index gets the reference's contigs so records can be indexed in reference
    // order.
    GenomeIndex::Param param;
    param.format = "vcf";
    writer = std::make_unique<VCFWriter>(name, param);
    writer->open(outputPath);
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    ctx->reference->getContigs(contigs, contigIndex);
    if (writer->index != nullptr) writer->index->setContigs(contigs);
    writer->writeHeader(header);
}

void DNAModelApply::loadModel()
{
    const std::string& path = modelPath;
    std::string head, body;
    // readModelFile splits the file into a head and a body; only the body is parsed as JSON.
    if (!readModelFile(path, head, body))
        throw InputError(named_error(name, "Failed to load model file %s: %s", path.c_str(), modelFileError().c_str()));
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        throw InputError(named_error(name, "The model file %s is corrupted, %s", path.c_str(), e.what()));
    }
    // A document that is not a JSON object fails on the first key, with the same message as a
    // missing key.
    for (const char* key : {"model_ID", "algo_name", "algo_param", "SNP_model", "INDEL_model"})
        if (!doc.is_object() || !doc.contains(key))
            throw InputError(
                named_error(name, "The model file %s is invalid, some required parameters are missing", path.c_str()));
    model.modelId = stringMember(doc, "model_ID", name, path);
    // An empty model ID skips the header check entirely; otherwise the input must carry a matching
    // RavelithModelID meta line.
    if (!model.modelId.empty()) {
        size_t at = 0;
        const char* id = header.getMeta("RavelithModelID", at);
        if (id == nullptr)
            throw InvalidArgument(named_error(name, "The DNAfocus output VCF does not contain a model ID. Please "
                                                    "include the model file when running DNAfocus."));
        if (model.modelId != id)
            throw InvalidArgument(named_error(name, "The Model ID does not match. Please check your VCF input."));
    }
    model.snpModel = stringMember(doc, "SNP_model", name, path);
    model.indelModel = stringMember(doc, "INDEL_model", name, path);
    // Absent feature lists fall back to the defaults; present ones must be string lists.
    model.snpFeatures =
        doc.contains("SNP_features") ? stringList(doc, "SNP_features", name, path) : DNAModelData::defaultSnpFeatures();
    model.indelFeatures = doc.contains("INDEL_features") ? stringList(doc, "INDEL_features", name, path)
                                                         : DNAModelData::defaultIndelFeatures();
    // Mirrored rows in exec are only built when the INDEL features include RPA_0.
    model.hasRpaFeature =
        std::find(model.indelFeatures.begin(), model.indelFeatures.end(), "RPA_0") != model.indelFeatures.end();
    const char *number = nullptr, *type = nullptr, *description = nullptr;
    // Records are marked with whether the input header declares a DB INFO field, passed on to
    // markDBPresent in exec.
    model.dbPresent = header.getInfo("DB", number, type, description) ? 1 : 0;
    loadBooster(model.snpBooster, model.snpModel, "SNP", model.snpFeatures.size(), name, path);
    loadBooster(model.indelBooster, model.indelModel, "INDEL", model.indelFeatures.size(), name, path);
}

void DNAModelApply::addStats(Stats& stats)
{
    if (outputPath.empty() || helpMode()) return;
    stats["output file size"].push_back(std::to_string(static_cast<long>(IOHandle::fileSize(outputPath.c_str()))));
}

// Each engine holds its own copy of the owner's reader, positioned on its piece's contig, while
// model and header are shared read-only through owner.
class DNAModelApply::Engine : public VariantCallOutputAlgo::Engine {
public:
    Engine(const AlgoContext& c, DNAModelApply* a)
        : VariantCallOutputAlgo::Engine(c, a, &a->header.samples), owner(a),
          reader(std::make_unique<VCFCache>(*a->reader))
    {}

    ReadWindow prepare() override
    {
        const ReadWindow window = Algo::Engine::prepare();
        beginPiece(owner->outputPath);
        reader->setContig(ctx->piece.contig);
        return window;
    }

    Locus exec(Locus from, Locus to) override;

    std::unique_ptr<Algo::Result> result() override { return endPiece(); }

private:
    // One booster's rows of a step.
    struct Batch {
        std::vector<double> matrix;
        std::vector<size_t> owners; // the prediction slot of each row
        size_t rows() const { return owners.size(); }
    };
    void predict(const GBMModelText& booster, Batch& batch, const char* kind);

    DNAModelApply* owner;
    std::unique_ptr<VCFCache> reader;
    std::vector<VCFCache::Event*> events;
    std::vector<DNAModelData::Record> records;
    std::vector<int32_t> recordOf;        // per event: its record, -1 for none
    std::vector<int32_t> predClass;       // per prediction slot
    std::vector<double> predProb;         // per prediction slot
    std::vector<int64_t> ownSlot, mirror; // per record: slots of its own and mirrored row (-1: none)
};

// The width is derived from the matrix: 3 rows in 30 doubles give 10, which must equal the
// booster's feature count or the step fails.
void DNAModelApply::Engine::predict(const GBMModelText& booster, Batch& batch, const char* kind)
{
    if (batch.rows() == 0) return;
    const size_t width = batch.matrix.size() / batch.rows();
    if (width != static_cast<size_t>(booster.numFeatures()))
        throw InputError(named_error(owner->name, "the %s model uses %d features, the records give %zu", kind,
                                     booster.numFeatures(), width));
    std::vector<double> out;
    booster.predictRows(batch.matrix, batch.rows(), out);
    std::vector<int32_t> classes;
    std::vector<double> probs;
    splitPredictions(out, classes, probs);
    // Each row must yield exactly one class and one probability, otherwise slots would be
    // misassigned.
    if (classes.size() != batch.rows() || probs.size() != batch.rows())
        throw RuntimeError(format_error("wrong prediction result"));
    for (size_t i = 0; i < batch.rows(); ++i) {
        predClass[batch.owners[i]] = classes[i];
        predProb[batch.owners[i]] = probs[i];
    }
}

Locus DNAModelApply::Engine::exec(Locus start, Locus end)
{
    static Timer* collectTimer = Timer::get("collect_data");
    static Timer* writeDataTimer = Timer::get("write_data");
    static Timer* predictTimer = Timer::get("predict");
    static Timer* writeVcfTimer = Timer::get("write_vcf");
    const Model& model = owner->model;
    const VCFHeader& header = owner->header;
    // Records of the first step of a region reach back into the gap before it.
    const Locus lowest = stepLowerBound(ctx->piece, start);
    VCFRecord rec;
    {
        Timer::Stage stage(collectTimer);
        // The margin is clamped at both ends so lowest below 1000 starts at 0 and end near the top
        // of the range does not wrap.
        const Locus from = lowest > kMargin ? lowest - kMargin : 0;
        const Locus to = end > UINT32_MAX - kMargin ? UINT32_MAX : end + kMargin;
        events.clear();
        reader->advance(from, to);
        reader->fetch(from, to, events);
        records.clear();
        recordOf.assign(events.size(), -1);
        for (size_t e = 0; e < events.size(); ++e) {
            const VCFCache::Event* ev = events[e];
            // Events more than the margin before lowest are left without a record (recordOf -1)
            // and are neither featured nor written.
            if (ev->pos < 0 || static_cast<int64_t>(ev->pos) + kMargin < lowest) continue;
            VariantGetter getter(*ev, header, rec);
            records.emplace_back();
            DNAModelData::parseRecord(getter, header, records.back());
            recordOf[e] = static_cast<int32_t>(records.size() - 1);
        }
        bool any = false;
        for (const VCFCache::Event* ev : events)
            if (ev->pos >= 0 && static_cast<Locus>(ev->pos) >= lowest && static_cast<Locus>(ev->pos) < end) any = true;
        // A step with no record inside [lowest, end) writes nothing, skipping feature work for
        // margin records alone.
        if (!any) return end;
        DNAModelData::markDBPresent(records, model.dbPresent);
        // Neighbour features are computed over margin records too, so records near a step edge see
        // their neighbours in adjacent steps.
        DNAModelData::computeNeighbourFeatures(records);
    }

    Batch snp, indel;
    ownSlot.assign(records.size(), -1);
    mirror.assign(records.size(), -1);
    size_t slots = 0;
    {
        Timer::Stage stage(writeDataTimer);
        for (size_t i = 0; i < records.size(); ++i) {
            DNAModelData::Record& r = records[i];
            // Only records inside the step get rows; margin records served only as neighbours.
            if (static_cast<Locus>(r.pos) < lowest || static_cast<Locus>(r.pos) >= end) continue;
            DNAModelData::encodeRecord(r, model.snpEncoders, model.indelEncoders);
            Batch& batch = r.type == 0 ? snp : indel;
            DNAModelData::getFeatures(r, batch.matrix, r.type == 0 ? model.snpFeatures : model.indelFeatures);
            // Slots are numbered across both batches, so one predClass/predProb array serves SNP
            // and INDEL rows alike.
            ownSlot[i] = static_cast<int64_t>(slots);
            batch.owners.push_back(slots++);
            // mirrorRecord changes r in place, so it is encoded again before its second row is
            // taken.
            if (r.type == 2 && model.hasRpaFeature && DNAModelData::mirrorRecord(r)) {
                DNAModelData::encodeRecord(r, model.snpEncoders, model.indelEncoders);
                DNAModelData::getFeatures(r, indel.matrix, model.indelFeatures);
                mirror[i] = static_cast<int64_t>(slots);
                indel.owners.push_back(slots++);
            }
        }
    }
    {
        Timer::Stage stage(predictTimer);
        predClass.assign(slots, 0);
        predProb.assign(slots, 0.0);
        predict(model.snpBooster, snp, "SNP");
        predict(model.indelBooster, indel, "INDEL");
    }
    {
        Timer::Stage stage(writeVcfTimer);
        const std::string& sample = header.samples.front();
        // Records are written in fetch order; events whose record has no own slot lie outside the
        // step and are skipped.
        for (size_t e = 0; e < events.size(); ++e) {
            const int32_t ri = recordOf[e];
            if (ri < 0 || ownSlot[static_cast<size_t>(ri)] < 0) continue;
            const size_t own = static_cast<size_t>(ownSlot[static_cast<size_t>(ri)]);
            const int64_t m = mirror[static_cast<size_t>(ri)];
            VariantGetter getter(*events[e], header, rec);
            const std::string gt = firstGenotype(rec, header.samples);
            const DNAModelDecision d =
                decideGenotype(gt, predClass[own], predProb[own], m >= 0, m >= 0 ? predClass[size_t(m)] : 0,
                               m >= 0 ? predProb[size_t(m)] : 0.0);
            // An empty genotype keeps the input's GT as it was.
            if (!d.genotype.empty()) {
                rec.format[sample].erase("GT");
                rec.addFormat(sample, "GT", "%s", d.genotype.c_str());
            }
            // A rescored record carries this run's verdict only.
            rec.info.erase("ML_PROB");
            rec.addInfoDouble("ML_PROB", d.prob);
            rec.filter.erase(kRejected);
            // PASS is dropped only on rejection; an accepted record keeps its other filters.
            if (d.reject) {
                rec.filter.erase("PASS");
                rec.filter.insert(kRejected);
            }
            writeRecord(rec);
        }
    }
    // The whole step is always consumed, whatever was written.
    return end;
}

std::unique_ptr<Algo::Engine> DNAModelApply::createEngine(const AlgoContext& c, int index)
{
    (void)index;
    return std::make_unique<Engine>(c, this);
}
