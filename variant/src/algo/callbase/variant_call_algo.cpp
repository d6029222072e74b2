// The common base of the variant callers: configuration, header, outputs.
#include "algo/callbase/variant_call_algo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "algo/callbase/annotation_registry.h"
#include "algo/callbase/annotator.h"
#include "algo/callbase/gvcf_sample_advice.h"
#include "algo/frame/model_file.h"
#include "algo/frame/option_set.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/named_warning.h"
#include "base/output_file.h"
#include "base/log_math.h"
#include "base/text_util.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"
#include "algo/frame/part_merge.h"

namespace {

// INFO annotations the constructor enables by default. A name the INFO registry does not know is
// dropped without a warning, because the constructor ignores the result of addAnnotation.
const char* const kDefaultAnnotations[] = {
    "AC",
    "AF",
    "AN",
    "DP",
    "MLEAC",
    "MLEAF",
    "MQ",
    "MQ0",
    "QD",
    "FS",
    "SOR",
    "BaseQRankSum",
    "ClippingRankSum",
    "MQRankSum",
    "ReadPosRankSum",
    "InbreedingCoeff",
    "ExcessHet",
};

// Options of the callers that name a file to read or write.
const char* const kFileOptions[] = {
    "dbsnp", "d",        "given",     "bam_output", "merge",    "model", "split_by_sample", "output", "o",
    "input", "i",        "reference", "r",          "interval", "pon",   "hap_bam_output",  "vcf",    "known_sites",
    "k",     "qual_cal", "q",         "temp_dir",
};

// The bands init falls back on in gVCF mode when none were given. "1-60" yields boundaries 1 to
// 59, "60-99/10" yields 60, 70, 80 and 90, and "99" yields 99, then parseGQBands appends
// 2147483647.
const char* const kDefaultGQBands = "1-60,60-99/10,99";

} // namespace

// Builds the header's contig and reference lines from the reference, enables the default
// annotations, and takes every input sample as an output sample.
VariantCallAlgo::VariantCallAlgo(const AlgoContext& c, int argc, char** argv) : VariantCallOutputAlgo(c, argc, argv)
{
    // Each contig gets a contig line with its length and the assembly that guessReferenceBuild
    // infers from the reference path.
    if (c.reference != nullptr) {
        std::vector<Contig> contigs;
        std::map<std::string, int> positions;
        c.reference->getContigs(contigs, positions);
        const char* build = guessReferenceBuild(c.reference->getPath().c_str());
        for (const Contig& ct : contigs) {
            char len[32];
            snprintf(len, sizeof len, "%d", (int)ct.length);
            header.addLine("contig", ct.name, "length", len, "assembly", build, (const char*)nullptr);
        }
        char ref[1024];
        // snprintf cuts the URL at 1023 characters, so a longer reference path is truncated in the
        // header.
        snprintf(ref, sizeof ref, "file://%s", c.reference->getPath().c_str());
        header.addMeta("reference", ref);
    }
    // By default the output samples are the input samples in header order, and sampleIds and
    // sampleIndex are both the identity, as with 0,1,2 for three inputs. selectSamples replaces
    // these.
    if (c.readCache != nullptr && c.readCache->header != nullptr) {
        const std::vector<const char*>& names = c.readCache->header->samples;
        for (size_t i = 0; i < names.size(); ++i) {
            samples.emplace_back(names[i]);
            sampleIds.push_back((int)i);
            sampleIndex.push_back((int)i);
        }
    }
    // addAnnotation places these names in the INFO set only. Annotators are built later, in
    // initAnnotators.
    for (const char* a : kDefaultAnnotations) addAnnotation(a);
    // checkModelWords refuses these names among a model's words, by long or short spelling.
    for (const char* f : kFileOptions) fileOptions.insert(f);
}

VariantCallAlgo::~VariantCallAlgo() = default;

// Only a name that has a builder in the chosen registry can change a set. Adding a present name or
// removing an absent one still returns true, so false always means the name is unknown to that
// registry.
bool VariantCallAlgo::changeAnnotation(bool info, const std::string& name, bool add)
{
    AnnotatorBuilder* b = findAnnotatorBuilder(info ? infoAnnotatorRegistry() : formatAnnotatorRegistry(), name, this);
    if (b == nullptr) return false;
    std::set<std::string>& set = info ? infoAnnotations : formatAnnotations;
    if (add)
        set.insert(name);
    else
        set.erase(name);
    return true;
}

bool VariantCallAlgo::addAnnotation(const std::string& n) { return changeAnnotation(true, n, true); }
bool VariantCallAlgo::addFormatAnnotation(const std::string& n) { return changeAnnotation(false, n, true); }
bool VariantCallAlgo::removeAnnotation(const std::string& n) { return changeAnnotation(true, n, false); }
bool VariantCallAlgo::removeFormatAnnotation(const std::string& n) { return changeAnnotation(false, n, false); }

// Words apply in order. "none" clears the defaults and everything enabled before it, and later
// words can enable names again, so ["none", "DP"] leaves only DP.
void VariantCallAlgo::parseAnnotations(const std::vector<std::string>& words)
{
    int errors = 0;
    for (const std::string& w : words) {
        if (w.empty()) continue;
        if (w == "none") {
            infoAnnotations.clear();
            formatAnnotations.clear();
            continue;
        }
        // Every unknown name gets its own warning, and the throw comes only after all words are
        // processed.
        bool ok;
        std::string n = w;
        if (w[0] == '!') {
            n = w.substr(1);
            // The short-circuit tries INFO before FORMAT. A name known to both registries
            // therefore only ever changes the INFO set.
            ok = removeAnnotation(n) || removeFormatAnnotation(n);
        } else {
            ok = addAnnotation(n) || addFormatAnnotation(n);
        }
        if (!ok) {
            print_named_warning(name, "unknown annotation %s", n.c_str());
            ++errors;
        }
    }
    if (errors != 0) throw InvalidArgument(named_error(name, "unknown annotations"));
}

// Each item adds lower band boundaries, and the result always ends with INT_MAX as the open top.
// For example, "10,20-40/10" gives 10, 20, 30 and INT_MAX, which is the bands [0,10), [10,20),
// [20,30), [30,40) and [30... no: [30,INT_MAX).
bool VariantCallAlgo::parseGQBands(std::vector<int>& bands, const char* spec)
{
    bands.clear();
    // A null spec gives a single boundary, so one band [0, INT_MAX) holds every GQ.
    if (spec == nullptr) {
        bands.push_back(INT_MAX);
        return true;
    }
    // An empty spec is malformed. Note that splitting "" would produce no items, and the function
    // would silently return just INT_MAX.
    if (*spec == 0) return false;
    int64_t last = 0;
    for (const std::string& item : splitString(spec, ',')) {
        int from = 0, to = 0, step = 1, used = 0;
        if (sscanf(item.c_str(), "%d%n", &from, &used) != 1) return false;
        const char* rest = item.c_str() + used;
        // A single number stands for one boundary, because end is from + 1.
        int64_t end = (int64_t)from + 1;
        if (*rest != 0) {
            int used2 = 0;
            // A character after the first number that is not '-' fails this sscanf, so "5x" is
            // rejected.
            if (sscanf(rest, "-%d%n", &to, &used2) != 1) return false;
            end = to;
            rest += used2;
            if (*rest != 0) {
                int used3 = 0;
                // rest[used3] must be the terminator, so anything after the step, as in "1-9/2x",
                // is rejected.
                if (sscanf(rest, "/%d%n", &step, &used3) != 1 || rest[used3] != 0) return false;
            }
        }
        // Boundaries must strictly increase across items. Because last starts at 0, the first
        // value must be at least 1. "5-5" is rejected because its range is empty.
        if (from <= last || end <= from || step <= 0) return false;
        // The 64-bit b keeps from + 1 from overflowing when from is INT_MAX.
        for (int64_t b = from; b < end; b += step) {
            bands.push_back((int)b);
            last = b;
        }
    }
    // INT_MAX is already last only when the spec itself reached 2147483647. Otherwise it is
    // appended.
    if (bands.empty() || bands.back() != INT_MAX) bands.push_back(INT_MAX);
    return true;
}

// Each line holds tab-separated fields: a group name, which is also that group's output path, then
// sample names. An empty first field continues the previous line's group.
void VariantCallAlgo::loadSplitConfig(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        throw InvalidArgument(
            named_error(name, "failed to open split config file %s, %s", path.c_str(), strerror(errno)));
    char* line = nullptr;
    size_t cap = 0;
    size_t lineNo = 0;
    std::string group;
    bool failed = false;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        ++lineNo;
        std::string text(line, (size_t)n);
        // Comment lines are recognized before trimming, so only a '#' in the very first column
        // marks one.
        if (!text.empty() && text[0] == '#') continue;
        while (!text.empty() && (text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) continue;
        std::vector<std::string> fields = splitString(text, '\t');
        // The group name carries over, so a group's samples can continue onto following lines that
        // start with a tab.
        if (!fields[0].empty()) group = fields[0];
        // A continuation line with no earlier group has no name to attach to, and loading stops
        // there.
        if (group.empty()) {
            print_named_warning(name, "Missing split group name at line %zu in file %s", lineNo, path.c_str());
            failed = true;
            break;
        }
        // A group named again appends to its existing list instead of replacing it.
        std::vector<std::string>& list = splitGroups[group];
        for (size_t i = 1; i < fields.size(); ++i)
            if (!fields[i].empty()) list.push_back(fields[i]);
    }
    free(line);
    fclose(f);
    // The error is raised only after the buffer and file are released.
    if (failed) throw InvalidArgument(named_error(name, "failed to load split config file %s", path.c_str()));
    // A group's name is the path of its output: like the main output it may
    // not name an input (checked by the driver before anything is written).
    inputFiles.push_back(path);
    for (const auto& g : splitGroups) declareOutput(g.first);
}

// Walks the model's words as a command line: every word must be an option, and a value word is
// skipped together with its option. Any other word is refused.
void VariantCallAlgo::checkModelWords(const OptionSpec* options) const
{
    auto refuse = [&](const std::string& word, const char* why) {
        throw InvalidArgument(
            named_error(name, "model file %s may not give \"%s\": %s", modelPath.c_str(), word.c_str(), why));
    };
    for (size_t i = 0; i < modelArgs.size(); ++i) {
        const std::string& w = modelArgs[i];
        if (w.empty()) continue;
        // A word that reaches this point without being skipped as a value, such as a bare path, is
        // refused here.
        if (w[0] != '-' || w.size() == 1 || w == "--") refuse(w, "only options that tune the caller are allowed");
        std::string opt;
        bool attached = false;
        const OptionSpec* row = nullptr;
        // For a long option, the name is the text between "--" and an optional "=". With "=" the
        // value is attached and no following word is consumed.
        if (w[1] == '-') {
            const size_t eq = w.find('=');
            opt = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            attached = eq != std::string::npos;
            if (options != nullptr)
                for (const OptionSpec* r = options; r->name != nullptr; ++r)
                    if (opt == r->name) row = r;
        } else {
            // For a short option, any characters after the letter are its attached value, as in
            // "-q30".
            opt = w.substr(1, 1);
            attached = w.size() > 2;
            if (options != nullptr)
                for (const OptionSpec* r = options; r->name != nullptr; ++r)
                    if (r->val == (unsigned char)w[1]) row = r;
        }
        // The option's row is checked by its long name as well. A short alias of a file option is
        // refused even when its letter is not in fileOptions.
        if (fileOptions.count(opt) != 0 || (row != nullptr && fileOptions.count(row->name) != 0))
            refuse(w, "options naming files are not allowed");
        // Without an option table, any option not naming a file is let through.
        if (options != nullptr && row == nullptr) refuse(w, "unknown option");
        // With a table, has_arg 1 (a required argument) decides whether a value follows. Without a
        // table, the next word is taken as a value whenever it is non-empty and does not start
        // with '-'.
        const bool takesValue =
            row != nullptr ? row->has_arg == 1
                           : i + 1 < modelArgs.size() && !modelArgs[i + 1].empty() && modelArgs[i + 1][0] != '-';
        if (takesValue && !attached) ++i;
    }
}

// Only the first "--model" decides the file. When no model is given, argc and argv are returned
// untouched.
void VariantCallAlgo::loadModel(int& argc, char**& argv, const OptionSpec* options)
{
    std::string path;
    int at = -1;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--model") == 0) {
            if (i + 1 >= argc) throw InvalidArgument(named_error(name, "Missing model file name"));
            path = argv[i + 1];
            at = i;
            break;
        }
        // "--model=" is 8 characters, so path is whatever follows the '='.
        if (strncmp(argv[i], "--model=", 8) == 0) {
            path = argv[i] + 8;
            at = i;
            break;
        }
    }
    if (at < 0) return;
    std::string head, body;
    // readModelFile splits the file into head and body. Only the body is parsed here, as JSON.
    if (!readModelFile(path, head, body))
        throw InvalidArgument(
            named_error(name, "Failed to load from model file %s: %s", path.c_str(), modelFileError().c_str()));
    modelPath = path;
    // Parsing without exceptions gives a discarded value on bad JSON, which is reported as an
    // invalid model file instead of propagating.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        throw InvalidArgument(named_error(name, "Invalid model file %s", path.c_str()));
    // A model naming a different algorithm is refused. A model with no algo_name is accepted.
    if (doc.contains("algo_name") && !(doc["algo_name"].is_string() && doc["algo_name"].get<std::string>() == name))
        throw InvalidArgument(named_error(name, "Incompatible model file %s", path.c_str()));
    if (doc.contains("model_ID") && doc["model_ID"].is_string()) {
        modelId = doc["model_ID"].get<std::string>();
        // A non-empty model_ID is recorded in the output header's meta lines.
        if (!modelId.empty()) header.addMeta("RavelithModelID", modelId.c_str());
    }
    modelArgs.clear();
    if (doc.contains("algo_param")) {
        if (!doc["algo_param"].is_string())
            throw InvalidArgument(named_error(name, "Invalid model file %s", path.c_str()));
        // The words are split at single spaces, and checkModelWords skips empty words from
        // repeated spaces.
        modelArgs = splitString(doc["algo_param"].get<std::string>(), ' ');
    }
    checkModelWords(options);
    // The new argv has every "--model" option (and its separate value) replaced in place by the
    // model's words. Other arguments keep their order.
    std::vector<char*> out;
    for (int i = 0; i < argc; ++i) {
        const bool bare = strcmp(argv[i], "--model") == 0 && i + 1 < argc;
        if (bare || strncmp(argv[i], "--model=", 8) == 0) {
            // These pointers point into modelArgs' strings, so modelArgs must not be changed while
            // the returned argv is in use.
            for (std::string& w : modelArgs) out.push_back(w.data());
            if (bare) ++i;
        } else {
            out.push_back(argv[i]);
        }
    }
    // argc counts the words but not the null terminator pushed next, as argv conventions require.
    argc = (int)out.size();
    out.push_back(nullptr);
    // modelArgv owns the pointer array the caller's argv now refers to.
    modelArgv.swap(out);
    argv = modelArgv.data();
}

// Builds one annotator per builder from the enabled INFO and FORMAT names, then writes their
// header lines. Unknown names throw here, even though the sets were filled through
// changeAnnotation.
void VariantCallAlgo::initAnnotators()
{
    annotators.clear();
    // gVCF mode is passed to every builder's create.
    const bool gvcf = emitMode == EMIT_GVCF;
    std::map<AnnotatorBuilder*, Annotator*> made;
    auto take = [&](bool info, const std::string& key) {
        AnnotatorBuilder* b =
            findAnnotatorBuilder(info ? infoAnnotatorRegistry() : formatAnnotatorRegistry(), key, this);
        if (b == nullptr) throw InvalidArgument(named_error(name, "unknown annotation %s", key.c_str()));
        // The map is keyed by builder, so several keys served by one builder share one annotator,
        // which records each key it must serve.
        Annotator*& a = made[b];
        if (a == nullptr) {
            annotators.push_back(b->create(gvcf));
            a = annotators.back().get();
        }
        (info ? a->infoKeys : a->formatKeys).insert(key);
    };
    for (const std::string& k : infoAnnotations) take(true, k);
    for (const std::string& k : formatAnnotations) take(false, k);
    for (const std::unique_ptr<Annotator>& a : annotators) a->addHeaderLines(header);
    // Each annotator drops the lines of the keys it does not serve; a key
    // that a caller-specific annotator took over from a general one must
    // keep the line of the annotator that serves it.
    for (const std::unique_ptr<Annotator>& a : annotators)
        for (const AnnotationDef* d = a->defs; d != nullptr && d->id != nullptr; ++d) {
            // Only definitions whose kind and key are enabled on this annotator are written again.
            // This lets the line of the annotator that serves a key win over lines another
            // annotator dropped.
            if (d->kind == ANNOTATION_INFO && a->infoEnabled(d->id))
                header.addInfo(d->id, d->number, d->type, d->description);
            else if (d->kind == ANNOTATION_FORMAT && a->formatEnabled(d->id))
                header.addFormat(d->id, d->number, d->type, d->description);
        }
}

// Returns a single-file writer, or, for unsharded output with split groups, a writer with one
// column set per group. All group errors are reported before one throw.
std::unique_ptr<VCFWriter> VariantCallAlgo::createWriter(const std::string& algoName, const std::string& path,
                                                         const std::map<std::string, std::vector<std::string>>& groups,
                                                         VCFHeader& header, const GenomeIndex::Param& param)
{
    // Sharded runs write pieces with every sample and ignore groups. Splitting happens when the
    // pieces are merged.
    if (groups.empty() || param.sharded) {
        auto w = std::make_unique<GVCFWriter>(algoName, param);
        w->open(path);
        return w;
    }
    // The split outputs link the parts of one record through this INFO key.
    header.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    std::map<std::string, int> position;
    // Maps each header sample to its column index, which becomes the group's column list.
    for (size_t i = 0; i < header.samples.size(); ++i) position.emplace(header.samples[i], (int)i);
    std::map<std::string, std::string> placed;
    std::map<std::string, std::vector<int>> columns;
    int errors = 0;
    const char* an = algoName.c_str();
    for (const auto& g : groups) {
        // An empty group counts as an error and is skipped.
        if (g.second.empty()) {
            print_named_warning(an, "empty split group '%s'", g.first.c_str());
            ++errors;
            continue;
        }
        for (const std::string& s : g.second) {
            auto p = position.find(s);
            if (p == position.end()) {
                print_named_warning(an, "unknown sample name '%s' in split group '%s'", s.c_str(), g.first.c_str());
                ++errors;
            } else if (placed.count(s) != 0) {
                print_named_warning(an, "sample name '%s' in both split group '%s' and '%s'", s.c_str(),
                                    g.first.c_str(), placed[s].c_str());
                ++errors;
            } else {
                placed[s] = g.first;
                columns[g.first].push_back(p->second);
            }
        }
    }
    // Every header sample must belong to exactly one group. An unplaced sample is an error too.
    for (const std::string& s : header.samples)
        if (placed.count(s) == 0) {
            print_named_warning(an, "sample name '%s' not in any split group", s.c_str());
            ++errors;
        }
    if (errors != 0) throw InvalidArgument(named_error(an, "split group configuration error"));
    auto w = std::make_unique<VCFSplitWriter>(algoName, param);
    // columns holds, per group name, the header column indices in the order the config listed
    // them.
    w->open(path, columns);
    return w;
}

// Merges partial files into output in place of init, with the same output-path checks.
void VariantCallAlgo::mergeParts(const std::string& output, const std::vector<std::string>& parts)
{
    modeMask |= (1u << MODE_SHARDED) | (1u << MODE_NON_TRAVERSAL);
    Algo::init();
    outputPath = output;
    if (outputPath.empty()) throw InvalidArgument(named_error(name, "Missing output file name"));
    // Output to stdout is refused for merges just as in init.
    if (outputPath == "-") throw InvalidArgument(named_error(name, "Output to stdout not supported"));
    GenomeIndex::Param param;
    param.format = "vcf";
    param.gvcf = true;
    // The header is needed only for the split writers. Without groups, or with no parts, nothing
    // is read here.
    if (!splitGroups.empty() && !parts.empty()) {
        // The partial files hold every sample: the split outputs take their
        // samples from the first one's header, read with the compression
        // that the output name implies.
        // (The probe stream is a file of its own beside the output, which
        // is not touched before the merge is complete.)
        const std::string probe = stageOutput(outputPath, OutputStreaming::Streams, name);
        // The input handle is opened through the output handle, so the part is read with the
        // compression the output name implies.
        IOHandle* out = IOHandle::openCompressed(probe.c_str(), "w");
        IOHandle* in = out != nullptr ? out->openAnother(parts[0].c_str(), "r") : nullptr;
        const bool ok = in != nullptr && header.read(in);
        delete in;
        if (out != nullptr) {
            out->close();
            delete out;
        }
        // The probe file is removed whether or not reading succeeded, before a failure is
        // reported.
        discardOutput(probe);
        if (!ok)
            throw InvalidArgument(named_error(name,
                                              "failed to read the header of partial file %s for the split "
                                              "outputs",
                                              parts[0].c_str()));
    }
    // The writer is built inside the merge through this factory, using the header read above and
    // the same split and async-index rules as init.
    mergeVcfParts(name, parts, [&]() {
        std::unique_ptr<VCFWriter> w = createWriter(name, outputPath, splitGroups, header, param);
        if (ctx != nullptr && ctx->pool != nullptr && ctx->pool->size() >= 2) w->enableAsyncIndex(ctx->pool);
        // The lambda writes the header itself only for split outputs.
        if (!splitGroups.empty()) w->writeHeader(header);
        return w;
    });
    // The parts are recorded as inputs so addStats reports their sizes.
    inputs.insert(inputs.end(), parts.begin(), parts.end());
}

// Rebuilds the output samples from names. sampleIds maps output column to input position, and
// sampleIndex maps input position to output column or -1. For example, inputs [A,B,C] with names
// [C,A] give sampleIds [2,0] and sampleIndex [1,-1,0].
void VariantCallAlgo::selectSamples(const std::vector<std::string>& names)
{
    std::vector<const char*> inputNames;
    if (ctx->readCache != nullptr && ctx->readCache->header != nullptr) inputNames = ctx->readCache->header->samples;
    samples.clear();
    sampleIds.clear();
    sampleIndex.assign(inputNames.size(), -1);
    bool mistake = false;
    for (const std::string& s : names) {
        int id = -1;
        // When an input name repeats, the last matching position is used.
        for (size_t k = 0; k < inputNames.size(); ++k)
            if (s == inputNames[k]) id = (int)k;
        // The duplicate check runs before the lookup, so a repeated name is reported as duplicate
        // even if it is also missing from the inputs.
        bool already = false;
        for (const std::string& t : samples) already = already || t == s;
        if (already) {
            print_named_warning(name, "sample name %s is already specified", s.c_str());
            mistake = true;
        } else if (id < 0) {
            print_named_warning(name, "sample name %s is not in input", s.c_str());
            mistake = true;
        } else {
            // Entries for unselected inputs stay -1.
            sampleIndex[(size_t)id] = (int)samples.size();
            samples.push_back(s);
            sampleIds.push_back(id);
        }
    }
    if (mistake) throw InvalidArgument(named_error(name, "invalid sample list"));
}

void VariantCallAlgo::init()
{
    modeMask |= (1u << MODE_SHARDED) | (1u << MODE_NON_TRAVERSAL);
    Algo::init();
    // In help mode, nothing past Algo::init runs, so no output is checked or opened.
    if (helpMode()) return;
    if (outputPath.empty()) throw InvalidArgument(named_error(name, "Missing output file name"));
    if (outputPath == "-") throw InvalidArgument(named_error(name, "Output to stdout not supported"));
    // Non-traversal mode only makes sense through mergeParts, which this path does not take.
    if (ctx->mode == MODE_NON_TRAVERSAL)
        throw InvalidArgument(named_error(name, "nothing to do without a traversal (no partial files to merge)"));
    for (const std::string& s : samples) header.addSample(s.c_str());
    // The log10 cache is sized 2 × samples + 1, for example 21 entries for 10 samples.
    ensureLog10Cache(2 * (int)samples.size() + 1);
    // Multinomial priors come from the heterozygosity and its spread. With the defaults,
    // refPseudoCount is 0.001 / 0.0001 = 10, snpPseudoCount is 0.01, and indelPseudoCount is
    // 0.00125.
    if (genotypeModel == GENOTYPE_MULTINOMIAL) {
        priors.refPseudoCount = priors.snpHeterozygosity / (priors.heterozygosityStdDev * priors.heterozygosityStdDev);
        priors.snpPseudoCount = priors.snpHeterozygosity * priors.refPseudoCount;
        priors.indelPseudoCount = priors.refPseudoCount * priors.indelHeterozygosity;
    }
    // LowQual is declared whenever a record below callConf can be written: when emitConf is lower
    // than callConf, when every site is emitted, or when given alleles are forced.
    if (callConf > emitConf || emitMode == EMIT_ALL || given != nullptr)
        header.addLine("FILTER", "LowQual", "Description", "\"Low quality\"", (const char*)nullptr);
    // Bit 8 of varType turns on structural-variant INFO lines. The default of 3 leaves it off.
    if (varType & 8) {
        header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
        header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
    }
    if (!dbsnpPath.empty()) {
        dbsnp.reset();
        // The dbSNP reader is reopened on each init, and its contigs must agree with the reference
        // when one is loaded.
        dbsnp = std::make_unique<VCFCache>(dbsnpPath, GenomeIndex::Param());
        if (ctx->reference != nullptr) {
            std::vector<Contig> contigs;
            std::map<std::string, int> positions;
            ctx->reference->getContigs(contigs, positions);
            if (!dbsnp->checkContigs(contigs, positions, true))
                throw InvalidArgument(
                    named_error(name, "contigs in vcf %s are not compatible with the reference", dbsnpPath.c_str()));
        }
        header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    }
    for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(f);
    if (emitMode == EMIT_GVCF) {
        // gVCF supports only one sample. The advice lists the samples and the option that chooses
        // one before the error is thrown.
        if (samples.size() != 1) {
            printGvcfSampleAdvice(name, samples);
            throw InvalidArgument(named_error(name, "Only a single sample is allowed in GVCF emit mode"));
        }
        header.addLine("ALT", "NON_REF", "Description",
                       "\"Represents any possible alternative allele at this location\"", (const char*)nullptr);
        header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        if (gqBands.empty()) parseGQBands(gqBands, kDefaultGQBands);
        int lo = 0;
        // Writes one meta line per band, from the previous boundary (0 at first) to this one.
        // Bands [20, INT_MAX] give GVCFBlock0-20 and GVCFBlock20-2147483647.
        for (int b : gqBands) {
            char key[64], value[96];
            snprintf(key, sizeof key, "GVCFBlock%d-%d", lo, b);
            snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lo, b);
            header.addMeta(key, value);
            lo = b;
        }
    }
    // Annotators add their lines after the fixed ones above, so header.getFormat below sees any
    // MIN_DP line an annotator declared.
    initAnnotators();
    if (emitMode == EMIT_GVCF) {
        // Every reference block carries MIN_DP, whichever annotations are on.
        const char *number, *type, *description;
        if (!header.getFormat("MIN_DP", number, type, description))
            header.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
    }
    GenomeIndex::Param param;
    param.format = "vcf";
    // Sharded runs create a single-file writer for each piece (see createWriter).
    param.sharded = ctx->mode == MODE_SHARDED;
    param.gvcf = emitMode == EMIT_GVCF;
    writer = createWriter(name, outputPath, splitGroups, header, param);
    const std::map<std::string, std::vector<Contig>> contigs = header.getContigs();
    // The index gets the contig group that chooseContigGroup picks from the header's contig
    // groups.
    if (!contigs.empty() && writer->index != nullptr)
        writer->index->setContigs(chooseContigGroup(contigs, std::vector<Contig>()));
    // Indexing runs asynchronously only when the pool has at least two threads.
    if (ctx->pool != nullptr && ctx->pool->size() >= 2) writer->enableAsyncIndex(ctx->pool);
    writer->writeHeader(header);
}

void VariantCallAlgo::addStats(Stats& stats)
{
    std::vector<std::string>& in = stats["input file size"];
    // The sizes are recorded as decimal strings in bytes, as IOHandle::fileSize reports them.
    for (const std::string& p : inputs) in.push_back(std::to_string((long)IOHandle::fileSize(p.c_str())));
    stats["output file size"].push_back(std::to_string((long)IOHandle::fileSize(outputPath.c_str())));
}

// ---------------------------------------------------------------------------

VariantCallAlgo::Engine::Engine(const AlgoContext& c, VariantCallAlgo* a)
    : VariantCallOutputAlgo::Engine(c, a, &a->samples), header(&a->header), annotators(&a->annotators),
      sampleNames(&a->samples), sampleIds(&a->sampleIds), sampleIndex(&a->sampleIndex), outputPath(a->outputPath),
      callConf(a->callConf), emitConf(a->emitConf), emitMode(a->emitMode), genotypeModel(a->genotypeModel),
      varType(a->varType), gqBands(&a->gqBands), priors(a->priors)
{
    // A block with start == end is empty. A firstBlock start of -1 marks that no block or site has
    // been seen yet, which finishSite checks.
    block.clear(0);
    firstBlock.clear(-1);
    // Each engine reads through its own copy of the shared dbSNP and given-allele caches.
    if (a->dbsnp != nullptr) dbsnp = std::make_unique<VCFCache>(*a->dbsnp);
    if (a->given != nullptr) given = std::make_unique<VCFCache>(*a->given);
}

VariantCallAlgo::Engine::~Engine() = default;

ReadWindow VariantCallAlgo::Engine::prepare()
{
    // Every piece starts a new piece file and an empty dbSNP event list, and both caches move to
    // the piece's contig.
    const ReadWindow window = Algo::Engine::prepare();
    beginPiece(outputPath);
    dbsnpEvents.clear();
    if (dbsnp != nullptr) dbsnp->setContig(ctx->piece.contig);
    if (given != nullptr) given->setContig(ctx->piece.contig);
    return window;
}

std::unique_ptr<Algo::Result> VariantCallAlgo::Engine::result() { return endPiece(); }

// A block in which end < start is the state finishSite leaves: start is the first position after
// the record, and end is the record's start. Positions before start are covered by the record and
// get no reference confidence.
int VariantCallAlgo::Engine::addRefConfidence(int from, int to, const char* bases, const int* depths,
                                              const double* likelihoods, int n)
{
    int first;
    if (block.end < block.start) {
        // After a record: positions under it are not reference positions.
        if (block.start >= to) return block.start;
        const int s = block.start;
        block.end = s;
        block.refBases.clear();
        // The record ended before from, so the block restarts at from. Otherwise it starts where
        // the record ended.
        if (s < from) block.start = block.end = from;
        first = std::max(from, s);
    } else {
        // Positions already in the block are not added again.
        if (block.end >= to) return block.start;
        if (block.end >= from) {
            first = block.end;
        } else {
            // A gap before from ends the current block, which is flushed if it holds positions,
            // and a new one starts at from.
            if (block.start < block.end) flushBlock();
            block.clear(from);
            first = from;
        }
    }
    const std::vector<int>& bands = *gqBands;
    for (int i = first; i < to; ++i) {
        // Row i holds n + 1 log10 genotype likelihoods, so with n = 2 the row for from + 3 begins
        // at offset 9.
        const double* l = likelihoods + (size_t)(i - from) * (size_t)(n + 1);
        double best = l[0], second = -INFINITY;
        for (int g = 1; g <= n; ++g) {
            if (l[g] > best) {
                second = best;
                best = l[g];
            } else if (l[g] > second) {
                second = l[g];
            }
        }
        // GQ is the phred-scaled gap between the best and second-best likelihoods. Best -0.1 and
        // second -3.5 give 34. With n = 0, second stays -infinity, and the GQ is capped at 99.
        const double q = -10.0 * (second - best);
        const int gq = q >= 99.0 ? 99 : (int)q;
        // A GQ outside the current band ends the block at i and starts a new one at i.
        if (gq < block.minGQ || gq >= block.maxGQ) {
            block.end = i;
            if (block.start < block.end)
                flushBlock();
            else
                block.clear(i);
            // With the default bands, GQ 34 gives the band [34,35), GQ 0 gives [0,1), and GQ 99
            // gives [99, INT_MAX).
            auto hi = std::upper_bound(bands.begin(), bands.end(), gq);
            block.maxGQ = hi != bands.end() ? *hi : INT_MAX;
            block.minGQ = hi == bands.begin() ? 0 : *(hi - 1);
            block.start = i;
        }
        block.GQs.push_back(gq);
        block.DPs.push_back(depths[i - from]);
        block.refBases.push_back(bases[i - from]);
        // minPL has n + 1 entries per block and keeps the smallest PL of each genotype over the
        // block's positions.
        if (block.minPL.empty()) block.minPL.assign((size_t)n + 1, INT_MAX);
        for (int g = 0; g <= n; ++g) {
            const double pl = std::round(-10.0 * (l[g] - best));
            // Infinite or out-of-range PLs, from likelihoods of -infinity, leave the minimum
            // unchanged.
            if (!(pl < (double)INT_MAX)) continue;
            block.minPL[(size_t)g] = std::min(block.minPL[(size_t)g], (int32_t)pl);
        }
        block.end = i + 1;
    }
    // The block always ends at to here, whether or not the loop added the last positions itself.
    block.end = to;
    return to;
}

// Compares the change each pair makes. Event A→AT and site AC→ATC both insert one base. Their alts
// share the prefix "AT", and the site's extra alt base "C" equals the site ref's base beyond the
// event ref, so they match.
bool dbsnpAlleleMatches(const Allele& er, const Allele& ea, const Allele& sr, const Allele& sa)
{
    // Both pairs must change the length by the same amount.
    if (sa.length - ea.length != sr.length - er.length) return false;
    const int common = std::min(sa.length, ea.length);
    if (memcmp(sa.bases, ea.bases, (size_t)common) != 0) return false;
    if (sa.length > ea.length)
        return memcmp(sa.bases + ea.length, sr.bases + er.length, (size_t)(sa.length - ea.length)) == 0;
    if (ea.length > sa.length)
        return memcmp(ea.bases + sa.length, er.bases + sr.length, (size_t)(ea.length - sa.length)) == 0;
    return true;
}

// The scan stops at the first event past the site, so it relies on dbsnpEvents being in position
// order. Null slots are events already passed.
void VariantCallAlgo::Engine::tagDbsnp(VCFRecord& rec)
{
    const VCFCache::Event* best = nullptr;
    int bestPairs = 0, bestUnmatched = 0;
    std::vector<Allele> alts;
    for (VCFCache::Event*& slot : dbsnpEvents) {
        if (slot == nullptr) continue;
        if (slot->pos > rec.pos) break;
        if (slot->pos < rec.pos) {
            // Events before the site can never match a later site, so their slots are cleared.
            slot = nullptr;
            continue;
        }
        const Allele eref(slot->ref(), (int32_t)slot->refLength());
        alts.clear();
        const char* a = slot->alt();
        const size_t altLen = strlen(a);
        splitFields(a, altLen, ',', [&](const char* p, size_t len) {
            // A symbolic allele "<...>" becomes the matching special allele of length 1.
            if (len > 2 && p[0] == '<' && p[len - 1] == '>')
                alts.emplace_back(findSpecialAllele(p, (int)len), 1);
            else
                alts.emplace_back(p, (int32_t)len);
            return true;
        });
        int pairs = 0, matchedAlts = 0;
        for (const Allele& ea : alts) {
            bool any = false;
            for (const Allele& sa : rec.alt)
                if (sa.length > 0 && eref.length > 0 && dbsnpAlleleMatches(eref, ea, rec.ref, sa)) {
                    ++pairs;
                    any = true;
                }
            if (any) ++matchedAlts;
        }
        if (pairs == 0) continue;
        const int unmatched = (int)alts.size() - matchedAlts;
        // The event with the most matching pairs wins. A tie goes to the event with fewer
        // unmatched alternates, then to the earliest event.
        if (best == nullptr || pairs > bestPairs || (pairs == bestPairs && unmatched < bestUnmatched)) {
            best = slot;
            bestPairs = pairs;
            bestUnmatched = unmatched;
        }
    }
    if (best != nullptr) {
        rec.id = best->id();
        rec.setInfoFlag("DB", true);
    }
}

void VariantCallAlgo::Engine::finishSite()
{
    if (!dbsnpEvents.empty()) tagDbsnp(record);
    // A pending reference block is written before the record, keeping the output in position
    // order. With no block yet, the first site fixes firstBlock's start.
    if (block.start < block.end)
        flushBlock();
    else if (firstBlock.start == -1)
        firstBlock.clear(record.pos);
    writeRecord(record);
    // e is the first position after the record's REF.
    const int32_t e = record.pos + record.ref.length;
    block.clear(e);
    block.end = record.pos;
    // The block keeps the reference base at e, or '.' when e lies outside the loaded reference
    // window.
    block.refBases.push_back(e >= refStart && e < refEnd ? refBases[(size_t)(e - refStart)] : '.');
    record.clear();
}
