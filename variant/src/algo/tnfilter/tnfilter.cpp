/*
 * Filters a tumor VCF with the registered filters. The constructor parses the core options and
 * every filter's option rows, reads the callable count from the input statistics and builds the
 * enabled filters around one shared SomaticClustering. init runs learning traversals in which
 * per-worker engines hold cloned filters, a private threshold and a private model copy; their
 * state is merged back, then filters and model refit, and a last traversal sets the threshold. The
 * writer exists only after that, so later engines predict with the algo's own filters, decide
 * FILTER and AS_FilterStatus and write piece files that output splices; finish writes the
 * statistics.
 */
#include "algo/tnfilter/tnfilter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "algo/frame/option_set.h"
#include "algo/callbase/variant_call_output.h"
#include "algo/callbase/variant_getter.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "base/text_util.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"

namespace {

static TemplateAlgoBuilder<TNFilterAlgo> tnFilterBuilder("TNfilter", "DEdozirereva");

// Learning pieces are at most 1,000,000 bases, each walked in exec steps of 1,000 bases.
constexpr uint32_t kLearnPieceLength = 1000000;
constexpr uint32_t kLearnStepLength = 1000;
constexpr int kLearningPasses = 2; // passes that end with learning; one more chooses the threshold

// The names of the filter option rows -> the filter that declared them (a
// name two filters declare goes to the later one).
std::map<std::string, std::string>& filterOptionOwners()
{
    // Filled by spec() and read by the constructor's parse callback to route each filter option to
    // its filter.
    static std::map<std::string, std::string> owners;
    return owners;
}

TNFilterAlgo& owner(void* o) { return algoOwner<TNFilterAlgo>(o); }

// enable_filter / disable_filter: a comma list of registered filters.
void chooseFilters(void* o, const char* value, bool enable)
{
    TNFilterAlgo& a = owner(o);
    for (const std::string& f : splitString(value, ',')) {
        if (tnFilterRegistry().count(f) == 0)
            throw InvalidArgument(named_error(a.name, "unknown filter %s", f.c_str()));
        if (enable)
            a.enabled.insert(f);
        else
            a.enabled.erase(f);
    }
}

// The filter list of the usage, each filter with its options.
std::string filterListing()
{
    std::string text = "\nAvailable filters:\n";
    for (const auto& [name, builder] : tnFilterRegistry()) {
        char line[256];
        // The name is padded to 22 columns; snprintf cuts a line longer than 255 characters.
        std::snprintf(line, sizeof line, "  %-22s%s\n", name.c_str(), builder->description);
        text += line;
        char* buf = nullptr;
        size_t len = 0;
        // open_memstream collects OptionSet's printed rows in memory; if it cannot be opened, the
        // filter's line appears without its options.
        FILE* mem = open_memstream(&buf, &len);
        if (mem != nullptr) {
            OptionSet(builder->options).print(mem);
            std::fclose(mem);
            if (buf != nullptr) text.append(buf, len);
            std::free(buf);
        }
    }
    return text;
}

[[noreturn]] void writeFailed(const std::string& algo, const std::string& path, const char* error)
{
    throw RuntimeError(named_error(algo, "Failed to write to file %s, %s", path.c_str(), error));
}

std::mutex& debugMutex()
{
    // Serialises debug output so rows of concurrent engines do not interleave.
    static std::mutex m;
    return m;
}

} // namespace

// ---------------------------------------------------------------------------
// Combination and decision

void combineProbabilities(const std::map<const TNFilter*, std::vector<double>>& probs, size_t n,
                          std::vector<std::vector<double>>& kindMax, std::vector<double>& combined)
{
    // kindMax[k][i] is the largest clamped probability any filter of kind k gave allele i; filters
    // of another kind are ignored and a short vector leaves zeros.
    kindMax.assign(3, std::vector<double>(n, 0.0));
    combined.assign(n, 0.0);
    for (const auto& [filter, v] : probs) {
        const int32_t k = filter->kind();
        if (k < 0 || k > 2) continue;
        for (size_t i = 0; i < v.size() && i < n; ++i) {
            // A probability that is no number counts as certain.
            const double p = std::isnan(v[i]) ? 1.0 : std::clamp(v[i], 0.0, 1.0);
            if (p > kindMax[size_t(k)][i]) kindMax[size_t(k)][i] = p;
        }
    }
    // The kinds combine as independent causes: maxima 0.5, 0.2 and 0 give 1 - 0.5 x 0.8 x 1 = 0.6.
    for (size_t i = 0; i < n; ++i) combined[i] = 1 - (1 - kindMax[0][i]) * (1 - kindMax[1][i]) * (1 - kindMax[2][i]);
}

TNFilterDecision decideRecord(const std::vector<Allele>& alts,
                              const std::map<const TNFilter*, std::vector<double>>& probs, double t)
{
    const size_t n = alts.size();
    std::vector<std::set<std::string>> statuses(n);
    std::map<std::string, double> sites;
    for (const auto& [filter, v] : probs) {
        if (v.empty()) continue;
        // Each filter maps its vector and the threshold to per-allele status names and weighted
        // site names; emplace keeps the first weight of a repeated site name.
        const std::vector<std::string> per = filter->alleleFilters(v, t);
        for (size_t i = 0; i < per.size() && i < n; ++i) statuses[i].insert(per[i]);
        for (const auto& e : filter->siteFilters(v, t)) sites.emplace(e);
    }
    TNFilterDecision d;
    bool anyPasses = false;
    for (size_t i = 0; i < n; ++i) {
        std::set<std::string>& s = statuses[i];
        // SITE marks a passing allele, so it is dropped once any other status is present.
        if (s.size() > 1) s.erase("SITE");
        std::string text;
        // An allele no filter judged passes, as does a symbolic one.
        if (isSymbolicAllele(alts[i]) || s.empty()) {
            text = "SITE";
        } else {
            // Statuses are joined with commas in name order and alleles separated by |, e.g.
            // strand_bias|SITE for two alleles.
            for (const std::string& name : s) text += (text.empty() ? "" : ",") + name;
        }
        if (text == "SITE") anyPasses = true;
        d.status += (i > 0 ? "|" : "") + text;
    }
    // A record with alleles, no site filter and no passing allele gets FAIL.
    if (n > 0 && sites.empty() && !anyPasses) sites.emplace("FAIL", 1.0);
    // Only site filters weighing more than 0.1 reach FILTER; with none, the record is PASS.
    for (const auto& [name, weight] : sites)
        if (weight > 0.1) d.filter.insert(name);
    if (d.filter.empty()) d.filter.insert("PASS");
    return d;
}

// ---------------------------------------------------------------------------
// The engine

class TNFilterAlgo::Engine : public Algo::Engine {
public:
    // An engine is a learning one while the algo has no writer, which holds through learningPasses
    // because init makes the writer afterwards.
    Engine(const AlgoContext* context, TNFilterAlgo* a)
        : Algo::Engine(context, a), owner(a), reader(std::make_unique<VCFCache>(*a->reader)),
          learning(a->writer == nullptr)
    {
        if (learning) {
            for (const std::unique_ptr<TNFilter>& f : a->filters) {
                // Learning engines change their filters, so each gets clones of the filters as
                // they stand; the threshold copy starts without probabilities and the model copy
                // keeps its looked-up priors.
                clones.push_back(f->clone());
                filters.push_back(clones.back().get());
            }
            thresholdCopy = std::make_unique<TNFilterThreshold>(a->threshold);
            thresholdCopy->probabilities.clear();
            clusteringCopy = std::make_unique<SomaticClustering>(*a->clustering);
            clusteringCopy->keepLookedUpPriors();
        } else {
            // Writing engines share the algo's filters, used only through const calls, and own a
            // writer clone.
            writer.reset(a->writer->clone());
            for (const std::unique_ptr<TNFilter>& f : a->filters) filters.push_back(f.get());
        }
        if (a->debug) {
            // Each engine prints the CSV header once, under the debug lock.
            std::lock_guard<std::mutex> lock(debugMutex());
            std::string line = "Contig,Position";
            for (const TNFilter* f : filters) line += "," + f->name();
            std::printf("%s,NonSomatic,Artifact\n", line.c_str());
        }
    }
    // Learning: folds the clones' state and the collected probabilities
    // into the algo's.
    void mergeInto()
    {
        // Clones were made in the algo's filter order, so index i pairs each clone with its
        // source.
        for (size_t i = 0; i < filters.size(); ++i) owner->filters[i]->merge(*filters[i]);
        owner->threshold.merge(*thresholdCopy, owner->contigs);
        owner->clustering->mergeFrom(*clusteringCopy);
    }

    ReadWindow prepare() override
    {
        const ReadWindow window = Algo::Engine::prepare();
        // The reader follows the piece's contig; a writing engine also opens a temporary file for
        // the piece.
        reader->setContig(ctx->piece.contig);
        if (!learning) {
            tempPath = piecePath(owner->outputPath);
            writer->open(tempPath);
            writer->startContig(ctx->piece.contig);
        }
        return window;
    }

    Locus exec(Locus from, Locus to) override
    {
        // Only records from stepLowerBound of the piece up to before to are handled; records with
        // a negative position are skipped.
        const Locus lowest = stepLowerBound(ctx->piece, from);
        events.clear();
        reader->advance(from, to);
        reader->fetch(from, to, events);
        size_t first = 0;
        while (first < events.size() && events[first]->pos >= 0 && Locus(events[first]->pos) < lowest) ++first;
        bool any = false;
        for (size_t i = first; i < events.size(); ++i)
            if (events[i]->pos >= 0 && Locus(events[i]->pos) >= lowest && Locus(events[i]->pos) < to) any = true;
        // The reference is fetched only when some record falls in the window.
        if (!any) return to;
        fetchReference(from, to);
        for (const VCFCache::Event* ev : events) {
            if (ev->pos < 0 || Locus(ev->pos) < lowest || Locus(ev->pos) >= to) continue;
            VCFRecord rec;
            const VariantGetter getter(*ev, owner->header, rec);
            if (learning)
                learnRecord(getter);
            else
                predictRecord(*ev, getter);
        }
        return to;
    }

    std::unique_ptr<Algo::Result> result() override
    {
        // A learning engine has nothing to output and returns null, which output ignores; a
        // writing engine hands over its piece statistics and restarts them empty.
        if (learning) return nullptr;
        auto r = std::make_unique<TNFilterAlgo::Result>();
        r->tempPath = tempPath;
        r->stats = std::move(pieceStats);
        pieceStats = TNFilterStats();
        writer->finishContig(r.get());
        writer->close();
        return r;
    }

private:
    // The bases of [from - 5, to + 100) within the contig, upper case.  A
    // window the reference cannot give leaves ref empty: the records are
    // still judged (and written) by the filters that need no bases.
    void fetchReference(Locus from, Locus to)
    {
        static Timer* timer = Timer::get("fetch_ref");
        Timer::Stage stage(timer);
        // The window starts five bases early, clamped at 0 (from 3 gives refStart 0), and ends 100
        // bases after to; ref is then shrunk to what fetch returned.
        refStart = from < 5 ? 0 : from - 5;
        ref.assign(size_t(to + 100 - refStart), 0);
        const int n = ctx->reference != nullptr ? ctx->reference->fetch(ctx->piece.contig, refStart, to + 100,
                                                                        reinterpret_cast<char*>(ref.data()))
                                                : 0;
        ref.resize(n > 0 ? size_t(n) : 0);
        for (unsigned char& c : ref) c = static_cast<unsigned char>(std::toupper(c));
    }

    void predictAll(const VariantGetter& getter, bool keepEmpty)
    {
        // Learning keeps only non-empty vectors; prediction keeps an entry for every filter, so
        // each one gets to annotate the record.
        probs.clear();
        for (const TNFilter* f : filters) {
            std::vector<double> p = f->predict(getter, ref, refStart);
            if (!p.empty() || keepEmpty) probs[f] = std::move(p);
        }
        combineProbabilities(probs, getter.record().alt.size(), kindMax, combined);
    }

    void learnRecord(const VariantGetter& getter)
    {
        static Timer* timer = Timer::get("\"learn_filter\"");
        Timer::Stage stage(timer);
        predictAll(getter, false);
        const VCFRecord& r = getter.record();
        if (owner->debug) writeDebugRows(r);
        // The threshold learns from each allele's combined probability at the record's position.
        for (const double p : combined) thresholdCopy->add(r.chrom, uint32_t(r.pos), p);
        // Filters accumulate only after all have predicted, so each sees every filter's
        // probabilities for this record.
        for (TNFilter* f : filters) f->accumulate(getter, combined, kindMax, probs);
        clusteringCopy->accumulate(getter, owner->tumorSample, kindMax[TNFilter::kArtifact],
                                   kindMax[TNFilter::kNonSomatic]);
    }

    void writeDebugRows(const VCFRecord& r)
    {
        std::string rows;
        char buf[64];
        for (size_t i = 0; i < combined.size(); ++i) {
            rows += r.chrom;
            std::snprintf(buf, sizeof buf, ",%u", unsigned(r.pos));
            rows += buf;
            for (const TNFilter* f : filters) {
                const auto it = probs.find(f);
                const double p = it != probs.end() && i < it->second.size() ? it->second[i] : 0.0;
                std::snprintf(buf, sizeof buf, ",%.10f", p);
                rows += buf;
            }
            // kindMax[1] and kindMax[0] fill the NonSomatic and Artifact columns of the header.
            std::snprintf(buf, sizeof buf, ",%.10f,%.10f\n", kindMax[1][i], kindMax[0][i]);
            rows += buf;
        }
        // Rows are built first and written in one call under the lock.
        std::lock_guard<std::mutex> lock(debugMutex());
        std::fputs(rows.c_str(), stdout);
    }

    void predictRecord(const VCFCache::Event& ev, const VariantGetter& getter)
    {
        static Timer* timer = Timer::get("\"predict_filter\"");
        Timer::Stage stage(timer);
        predictAll(getter, true);
        const double t = clampThreshold(owner->threshold.current);
        // The filters annotate a copy of the record's INFO.
        VCFRecord extra;
        extra.info = getter.record().info;
        // Filters annotate with the same probabilities and threshold the decision uses.
        for (const auto& [f, p] : probs) f->annotate(extra, p, t);
        const TNFilterDecision d = decideRecord(getter.record().alt, probs, t);
        // One more value of the key: a status the input carried stays first.
        if (!d.status.empty()) extra.addInfo("AS_FilterStatus", "%s", d.status.c_str());
        writeLine(ev, d.filter, extra);
        pieceStats.add(probs, combined, t);
        // The index entry spans at least one base, even when the record's end is not after its
        // position.
        writer->addIndexEntry(uint32_t(ev.pos), uint32_t(std::max(ev.end, ev.pos + 1)));
    }

    // The input line with FILTER replaced and INFO as extra holds it: the
    // input's items in their order (with extra's values; an item extra
    // dropped is left out), then the items extra added, in key order.
    void writeLine(const VCFCache::Event& ev, const std::set<std::string>& filter, const VCFRecord& extra)
    {
        std::string line = ev.chrom();
        line += '\t';
        // Positions are held 0-based; the line gets them 1-based.
        line += std::to_string(int64_t(ev.pos) + 1);
        // The four columns between POS and FILTER are copied verbatim from the input line through
        // their offsets.
        for (uint32_t c = 0; c < 4; ++c) {
            line += '\t';
            line += ev.line + ev.cols[c];
        }
        line += '\t';
        bool first = true;
        for (const std::string& f : filter) {
            line += (first ? "" : ";") + f;
            first = false;
        }
        line += '\t';
        std::string info;
        std::set<std::string> written;
        auto item = [&](const std::string& key, const std::vector<std::string>& values) {
            // A key is written once: an input key keeps its input place with extra's values, and
            // the later pass over extra adds only new keys.
            if (!written.insert(key).second) return;
            info += (info.empty() ? "" : ";") + key;
            if (!values.empty()) info += "=" + joinStrings(values, ',');
        };
        // An input without an INFO column, or with '.', gives no key order.
        const char* text = ev.ncols > 5 ? ev.info() : "";
        if (*text != '\0' && std::strcmp(text, ".") != 0) {
            for (const std::string& it : splitString(text, ';')) {
                const std::string key = it.substr(0, it.find('='));
                const auto e = extra.info.find(key);
                if (!key.empty() && e != extra.info.end()) item(key, e->second);
            }
        }
        for (const auto& [key, values] : extra.info) item(key, values);
        // An empty INFO is written as '.'.
        line += info.empty() ? "." : info;
        if (ev.ncols > 6) {
            line += '\t';
            line += ev.format();
        }
        if (ev.ncols > 7) {
            line += '\t';
            line += ev.samples();
        }
        line += '\n';
        IOHandle* out = writer->out;
        out->write(line.data(), line.size());
        // A write error on the piece file ends the run, naming the temporary path.
        if (out->error() != 0) writeFailed(owner->name, tempPath, out->strerror());
    }

    TNFilterAlgo* owner;
    std::unique_ptr<VCFCache> reader;
    std::unique_ptr<VCFWriter> writer;
    bool learning;
    // The algo's filters, or in a learning pass the engine's own copies.
    std::vector<std::unique_ptr<TNFilter>> clones;
    std::vector<TNFilter*> filters;
    std::unique_ptr<TNFilterThreshold> thresholdCopy;
    std::unique_ptr<SomaticClustering> clusteringCopy;
    std::string tempPath;
    std::vector<VCFCache::Event*> events;
    std::vector<unsigned char> ref;
    Locus refStart = 0;
    std::map<const TNFilter*, std::vector<double>> probs;
    std::vector<std::vector<double>> kindMax;
    std::vector<double> combined;
    TNFilterStats pieceStats;
};

// ---------------------------------------------------------------------------
// The algo

const AlgoSpec& TNFilterAlgo::spec()
{
    // Built once: the core rows, then every registered filter's rows, then a terminating null row.
    static const std::vector<OptionSpec> rows = []() {
        using A = TNFilterAlgo;
        std::vector<OptionSpec> r = {
            optCustom("enable_filter", 1, nullptr, [](void* o, const char* v) { chooseFilters(o, v, true); }),
            optCustom("disable_filter", 1, nullptr, [](void* o, const char* v) { chooseFilters(o, v, false); }),
            optPath("vcf", "Input vcf file", ALGO_FIELD(A, inputPath)).letter('v'),
            optPath("input_stats", nullptr, ALGO_FIELD(A, inputStatsPath)),
            optText("tumor_sample", "Tumor sample name", ALGO_FIELD(A, tumorSample)),
            optText("normal_sample",
                    "Normal sample name. \nIf not set, normal artifact filter is disabled for tumor-only mode",
                    ALGO_FIELD(A, normalSample)),
            optWords("threshold_strategy",
                     "Method to determine filtering threshold. \nOptions: f_score, precision, constant (default: "
                     "f_score)",
                     ALGO_FIELD(A, threshold.strategy), "f_score=1|precision=2|constant=0")
                .anyCase()
                .says([](const std::string& who, const OptionSpec&, const char*, bool) -> std::string {
                    return named_error(who, "unknown threshold strategy (f_score, precision, or constant).");
                }),
            optReal("f_score_beta",
                    "Relative weight of recall to precision. \nFor 'f_score' strategy only (default: 1)",
                    ALGO_FIELD(A, threshold.fScoreBeta), 0)
                .says([](const std::string& who, const OptionSpec& row, const char* v, bool outside) -> std::string {
                    double beta = 0;
                    if (outside && parseDouble(v, beta) == 0 && beta < 0)
                        return named_error(who, "fscore_beta has to be non-negative.");
                    return named_error(who, "Invalid %s value %s.", row.name, v);
                }),
            optReal("max_fp_rate",
                    "Maximum expected false positive rate. \nFor 'precision' strategy only (default: 0.05)",
                    ALGO_FIELD(A, threshold.maxFalsePositiveRate), 0, 1),
            optReal("threshold", "Threshold for 'constant' strategy only (default: 0.1)",
                    ALGO_FIELD(A, threshold.constant), 0, 1),
            optPath("output_stats", nullptr, ALGO_FIELD(A, outputStatsPath)).writes(),
            optInt("debug_prob", nullptr, ALGO_FIELD(A, debug)),
        };
        styleRows(r, &kValueIsStyle);
        // Every filter's rows, filter by filter in name order, printed with
        // their filter in the listing after the options.  They reach the
        // parse without their fields: a filter reads its values when it is
        // built, so the values of a filter left out are never read.
        for (const auto& [name, builder] : tnFilterRegistry()) {
            // Each filter's options array ends with a row whose name is null.
            for (const OptionSpec* o = builder->options; o != nullptr && o->name != nullptr; ++o) {
                // A row naming a table keeps its file role: the table is an
                // input of the run that no output may replace.
                OptionSpec row{o->name, 1, 0, nullptr};
                row.file = o->file;
                r.push_back(row);
                filterOptionOwners()[o->name] = name;
            }
        }
        r.push_back({nullptr, 0, 0, nullptr});
        return r;
    }();
    static const std::string usage = "\f" + filterListing();
    static AlgoSpec s{usage.c_str(), rows.data(), 1u << MODE_TRAVERSAL};
    s.restAfterOutput = true;
    s.needs = INPUT_REFERENCE;
    s.synopsis = "-v input.vcf[.gz] [algo_options] output.vcf[.gz]";
    s.readme = "TNfilter";
    return s;
}

TNFilterAlgo::TNFilterAlgo(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    commandLineText = algoCommandLine(argc, argv);
    // Every registered filter starts enabled; enable_filter and disable_filter edit the set during
    // the parse.
    for (const auto& [n, b] : tnFilterRegistry()) enabled.insert(n);
    const CommandLine cl = parseCommandLine(spec(), argc, argv, [&](const OptionSpec& row, const char* value) {
        // A filter's option: the first value given stays.
        const auto it = filterOptionOwners().find(row.name);
        if (it == filterOptionOwners().end()) throw InvalidArgument(named_error(name, "unknown option %s", row.name));
        // An option given without a value is stored as empty text.
        filterOptions[it->second].emplace(row.name, value != nullptr ? value : "");
    });
    if (cl.help) return;
    outputPath = cl.output;
    // One extra argument after the output is the input VCF, allowed only when -v gave none.
    if (!cl.rest.empty()) {
        if (cl.rest.size() > 1 || !inputPath.empty())
            throw InvalidArgument(named_error(name, "extra argument after output"));
        inputPath = cl.rest[0];
        inputFiles.push_back(inputPath);
    }
    if (tumorSample.empty()) throw InvalidArgument(named_error(name, "%s", kMissingTumorSample));
    if (inputPath.empty()) throw InvalidArgument(named_error(name, "Missing input VCF"));
    if (!checkVcfContigs(context.reference, inputPath.c_str(), true))
        throw InputError(
            format_error("contigs in input vcf %s are not compatible with the reference", inputPath.c_str()));
    reader = std::make_unique<VCFCache>(inputPath, GenomeIndex::Param());
    reader->readHeader(header);
    // The tumor sample is required; the normal sample is checked only when given.
    for (const std::string* s : {&tumorSample, &normalSample}) {
        if (s->empty()) continue;
        if (std::find(header.samples.begin(), header.samples.end(), *s) == header.samples.end())
            throw InputError(named_error(name, "sample %s is not in the input VCF %s", s->c_str(), inputPath.c_str()));
    }
    context.reference->getContigs(contigs, contigIndex);

    addCommandLineHeader(header, name, "\"" + hideCredentials(commandLineText) + "\"");

    // Without --input_stats the file beside the input VCF is used and must exist.
    if (inputStatsPath.empty()) {
        inputStatsPath = inputPath + ".stats";
        inputFiles.push_back(inputStatsPath);
        // Only VIzozeruvere2 writes the statistics beside its VCF: the
        // calls of another caller need a file named by --input_stats.
        if (::access(inputStatsPath.c_str(), F_OK) != 0) {
            const int err = errno;
            throw InputError(
                named_error(name,
                            "cannot open file %s, %s; only VIzozeruvere2 writes this statistics file beside its VCF: "
                            "for the calls of another caller, name with --input_stats a file whose \"callable\" line "
                            "gives the number of callable sites",
                            inputStatsPath.c_str(), std::strerror(err)));
        }
    }
    inputStats = readTNFilterInputStats(name, inputStatsPath);
    callable = callableOf(name, inputStats, inputStatsPath);

    // The threshold starts at the constant value until threshold.compute runs in the final
    // learning traversal.
    threshold.current = threshold.constant;

    clustering = std::make_unique<SomaticClustering>(callable);
    // Filters are built with a pointer to the run's model, which learning refits between passes.
    TNFilterContext fc{tumorSample, normalSample, clustering.get(), &contigs};
    for (const std::string& f : enabled) {
        static const TNFilterOptions none;
        const auto texts = filterOptions.find(f);
        // A filter with no options on the command line gets an empty option set.
        filters.push_back(tnFilterRegistry().at(f)->create(texts != filterOptions.end() ? texts->second : none, fc, f));
    }
    if (outputStatsPath.empty()) {
        // The default statistics path is declared as an output of the run.
        outputStatsPath = outputPath + ".stats";
        declareOutput(outputStatsPath, true);
    }
}

TNFilterAlgo::~TNFilterAlgo() = default;

void TNFilterAlgo::learningPasses()
{
    // The regions: the interval list's, sorted and merged per contig, in
    // reference order (cut at the contig's end), else whole contigs.
    std::vector<Interval> regions;
    // Interval spans are clipped to the contig, sorted and merged when they overlap or touch:
    // [0,100), [50,200), [200,300) become [0,300); a contig absent from the interval list is
    // skipped.
    for (const Contig& c : contigs) {
        std::vector<std::pair<uint32_t, uint32_t>> spans;
        if (ctx->intervals != nullptr) {
            const auto it = ctx->intervals->contigIndex.find(c.name);
            if (it == ctx->intervals->contigIndex.end()) continue;
            for (const NamedInterval& iv : ctx->intervals->byContig[size_t(it->second)])
                spans.emplace_back(iv.start, std::min(iv.end, c.length));
            std::sort(spans.begin(), spans.end());
        } else {
            spans.emplace_back(0, c.length);
        }
        for (const auto& [s, e] : spans) {
            if (s >= e) continue;
            if (!regions.empty() && regions.back().contig == c.name && s <= regions.back().end)
                regions.back().end = std::max(regions.back().end, e);
            else
                regions.push_back(Interval{c.name, s, e});
        }
    }
    std::vector<Piece> pieces;
    for (size_t r = 0; r < regions.size(); ++r) {
        int32_t seq = 0;
        // A region of 2,500,000 bases gives pieces of 1,000,000, 1,000,000 and 500,000; p.interval
        // points into regions, which is not resized after this loop.
        for (uint64_t s = regions[r].start; s < regions[r].end; s += kLearnPieceLength) {
            Piece p;
            p.contig = regions[r].contig;
            p.start = uint32_t(s);
            p.end = uint32_t(std::min<uint64_t>(s + kLearnPieceLength, regions[r].end));
            p.region = int32_t(r);
            p.seq = seq++;
            p.interval = &regions[r];
            pieces.push_back(p);
        }
    }

    thread_coop* pool = ctx->pool;
    const size_t workers = pool != nullptr && pool->size() > 0 ? size_t(pool->size()) : 1;
    std::vector<std::unique_ptr<FAHandle>> refs;
    // Each worker gets its own context and reference handle.
    std::vector<AlgoContext> contexts(workers, *ctx);
    for (AlgoContext& c : contexts) {
        refs.push_back(std::make_unique<FAHandle>(*ctx->reference));
        c.reference = refs.back().get();
    }

    // Engines are made anew each pass, so their clones copy the filters as last refit.
    for (int pass = 0; pass <= kLearningPasses; ++pass) {
        std::vector<std::unique_ptr<Engine>> engines;
        for (AlgoContext& c : contexts) engines.push_back(std::make_unique<Engine>(&c, this));
        auto runPiece = [&](const Piece& p) {
            int i = thread_coop::index();
            // A thread whose index is out of range uses slot 0.
            if (i < 0 || size_t(i) >= workers) i = 0;
            AlgoContext& c = contexts[size_t(i)];
            c.piece = p;
            const auto tid = contigIndex.find(p.contig);
            c.contig = tid != contigIndex.end() ? &contigs[size_t(tid->second)] : nullptr;
            Engine& e = *engines[size_t(i)];
            (void)e.prepare();
            for (uint64_t from = p.start; from < p.end; from += kLearnStepLength)
                (void)e.exec(Locus(from), Locus(std::min<uint64_t>(from + kLearnStepLength, p.end)));
            (void)e.result();
        };
        if (pool != nullptr && pool->size() > 0) {
            std::vector<std::future<void>> done;
            for (const Piece& p : pieces) done.push_back(pool->async([&runPiece, &p]() { runPiece(p); }));
            // The waiting thread helps run queued tasks; the later get rethrows the first failure
            // in piece order.
            for (std::future<void>& f : done) {
                pool->run(0);
                f.wait();
            }
            // The failure of the earliest piece is the one reported.
            for (std::future<void>& f : done) f.get();
        } else {
            for (const Piece& p : pieces) runPiece(p);
        }
        // Each engine merges its clones, threshold probabilities and model copy into the algo,
        // then is destroyed.
        for (std::unique_ptr<Engine>& e : engines) {
            e->mergeInto();
            e.reset();
        }
        if (pass < kLearningPasses) {
            for (std::unique_ptr<TNFilter>& f : filters) f->learn();
            clustering->learn(contigs);
            // Probabilities of refitting passes are dropped: only the last traversal's set the
            // threshold.
            threshold.probabilities.clear();
        } else {
            threshold.compute(contigs);
            threshold.probabilities.clear();
        }
    }
}

void TNFilterAlgo::init()
{
    if (helpMode()) return;
    checkMode();
    // Learning runs before the writer exists, which is what makes those engines learning ones.
    learningPasses();
    header.addLine("FILTER", "PASS", "Description", "\"Site contains at least one allele that passes filters\"",
                   nullptr);
    header.addLine("FILTER", "FAIL", "Description", "\"Fail the site if all alleles fail but for different reasons.\"",
                   nullptr);
    header.addInfo("AS_FilterStatus", "1", "String",
                   "\"Filter status for each allele, as assessed by ApplyRecalibration. Note that the VCF filter "
                   "field will reflect the most lenient/sensitive status across all alleles.\"");
    // Filter header lines follow the fixed ones, in filter order.
    for (const std::unique_ptr<TNFilter>& f : filters) f->addHeader(header);
    GenomeIndex::Param param;
    param.format = "vcf";
    auto w = std::make_unique<VCFWriter>(name, param);
    w->open(outputPath);
    w->index->setContigs(contigs);
    w->writeHeader(header);
    writer = std::move(w);
}

std::unique_ptr<Algo::Engine> TNFilterAlgo::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(&context, this);
}

void TNFilterAlgo::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    // Null results, those of learning engines, are skipped.
    if (result == nullptr) return;
    std::unique_ptr<Result> r = resultAs<Result>(std::move(result));
    // Each piece file is spliced into the output and its statistics merged.
    writer->mergePieceFile(r.get(), r->tempPath);
    stats.merge(r->stats);
}

void TNFilterAlgo::finish()
{
    if (helpMode() || writer == nullptr) return;
    // The writer is moved out, so a repeated finish returns early.
    std::unique_ptr<VCFWriter> w = std::move(writer);
    w->close();
    if (outputStatsPath.empty()) return;
    // errno is cleared so a failing call's own code is reported, EIO when none was set.
    errno = 0;
    FILE* f = openOutputFile(outputStatsPath);
    if (f == nullptr)
        throw RuntimeError(named_error(name, "cannot open file %s, %s", outputStatsPath.c_str(),
                                       std::strerror(errno != 0 ? errno : EIO)));
    // The statistics file holds the model's parameter lines, then the run's statistics with the
    // final threshold; a failed write discards the file.
    if (!clustering->writeParams(f) || !stats.write(f, threshold.current)) {
        const int e = errno != 0 ? errno : EIO;
        discardOutputFile(f);
        throw RuntimeError(format_error("Failed to close file %s: %s", outputStatsPath.c_str(), std::strerror(e)));
    }
    if (closeOutputFile(f) != 0)
        throw RuntimeError(format_error("Failed to close file %s: %s", outputStatsPath.c_str(),
                                        std::strerror(errno != 0 ? errno : EIO)));
}

void TNFilterAlgo::addStats(Stats& s)
{
    // Sizes are reported only when there is an output.
    if (outputPath.empty()) return;
    if (!inputPath.empty())
        s["input file size"].push_back(std::to_string(static_cast<long>(IOHandle::fileSize(inputPath.c_str()))));
    s["output file size"].push_back(std::to_string(static_cast<long>(IOHandle::fileSize(outputPath.c_str()))));
}
