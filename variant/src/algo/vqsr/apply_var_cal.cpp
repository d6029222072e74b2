/*
 * Implements the ApplyVarCal algo, which copies the input VCF to the output and rewrites FILTER
 * and INFO for the records a recalibration file scores. The constructor builds the VQSRModel list,
 * either from --vqsr_model strings or from the plain options. init() loads each model's tranches
 * and recal cache, opens the writer and writes a merged header. Each Engine works on its own
 * clones of the writer, the input cache and the models; per step it fetches input and recal
 * records over the same range, matches them by position and END, and writes each record to a
 * per-piece file. output() merges those files into the main writer, and finish() closes it.
 */
#include "algo/vqsr/apply_var_cal.h"

#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "algo/frame/option_set.h"
#include "algo/callbase/variant_call_output.h"
#include "algo/vqsr/var_cal.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/parse.h"
#include "base/text_util.h"
#include "base/timer.h"
#include "base/version.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// The text of a refused --sensitivity or --vqslod_cutoff value, worded as
// VQSRModel::parse words it; empty for a good value.
std::string numberProblem(const std::string& algo, const char* key, const char* value)
{
    double number = 0;
    if (std::strcmp(key, "sensitivity") == 0) {
        // Any nonzero code other than 22 is reported as out of range; 22 and NaN fall through to
        // the invalid-value message, as in VQSRModel::parse.
        const int rc = parseDoubleInRange(value, 0.0, 100.0, number);
        if (rc == 0 && !std::isnan(number)) return "";
        if (rc != 22 && rc != 0)
            return named_error(algo, "sensitivity val %s is out of range [0.000000, 100.000000]", value);
    } else if (parseDouble(value, number) == 0 && !std::isnan(number)) {
        return "";
    }
    return named_error(algo, "Invalid %s value %s", key, value);
}

// INFO keys a recalibration record brings; a matched record loses its own
// (from an earlier recalibration) before it takes the new ones.
const char* const kRecalKeys[] = {"VQSLOD", "culprit", "POSITIVE_TRAIN_SITE", "NEGATIVE_TRAIN_SITE"};

// Empty, "." and PASS in any letter case all count as passing.
bool passName(const std::string& f) { return f.empty() || f == "." || strcasecmp(f.c_str(), "PASS") == 0; }

// One whole header line (any length, newline included) into line; false at
// the end of the stream.
bool readLine(IOHandle* in, std::string& line, const std::string& algo, const std::string& path)
{
    // A negative return is a read failure, worded with the handle's own error when it has one, or
    // else errno.
    if (in->readLine(line) < 0)
        throw InputError(named_error(algo, "Failed to read from file %s, %s", path.c_str(),
                                     ((in->error() != 0 ? in->strerror() : std::strerror(errno)))));
    if (in->error() != 0) throw InputError(named_error(algo, "%s: %s", path.c_str(), in->strerror()));
    // An empty line without an error marks the end of the stream.
    return !line.empty();
}

[[noreturn]] void writeFailed(const std::string& algo, const std::string& path, const char* error)
{
    throw RuntimeError(named_error(algo, "Failed to write to file %s, %s", path.c_str(), error));
}

IOHandle* openHeader(const std::string& path, const std::string& algo)
{
    errno = 0;
    // errno is cleared so that a failed open which sets none is reported as ENOENT.
    IOHandle* in = IOHandle::openCompressed(path.c_str(), "r");
    if (in == nullptr)
        throw InputError(
            named_error(algo, "Failed to open file %s, %s", path.c_str(), std::strerror(errno != 0 ? errno : ENOENT)));
    return in;
}

} // namespace

static TemplateAlgoBuilder<ApplyVarCal> applyVarCalBuilder("ApplyVarCal", "VarCal");

// Returns the ID value of a "##KEY=<...>" line, or empty when there is no "=<" or no ID field.
// Commas inside double quotes do not split fields, and a quote after a backslash does not toggle
// quoting. For ##INFO=<ID=DP,Description="a,b">, the result is "DP". The field must start exactly
// with "ID=".
std::string headerLineId(const std::string& line)
{
    const size_t open = line.find("=<");
    if (open == std::string::npos) return std::string();
    std::string body = line.substr(open + 2);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    if (!body.empty() && body.back() == '>') body.pop_back();
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size() && body[i] == '"' && (i == 0 || body[i - 1] != '\\')) quoted = !quoted;
        if (i == body.size() || (body[i] == ',' && !quoted)) {
            if (body.compare(start, 3, "ID=") == 0) return body.substr(start + 3, i - start - 3);
            start = i + 1;
        }
    }
    return std::string();
}

// ---------------------------------------------------------------------------
// Records

void RecalRecord::parse()
{
    uint16_t altCount = 0;
    // The type bits are what exec uses to skip records (type 0) and to pick the SNP or INDEL
    // models.
    type = classifyAlleles(event->ref(), event->alt(), altCount);
    filters.clear();
    splitCString(event->filter(), ";", filters);
    info.clear();
    const char* text = event->info();
    // An empty INFO or "." leaves info empty, so write prints "." for it again.
    if (*text != '\0' && std::strcmp(text, ".") != 0) parseKeyValueMap(text, ";", "=", info);
}

// Drops the pass names first. If nothing else is left, the filter becomes just name, which may be
// PASS. Otherwise PASS is not added and a name already present is not repeated. Examples: {"PASS"}
// plus "A" gives {"A"}; {"LowQual"} plus "PASS" gives {"LowQual"}; {"LowQual"} plus "A" gives
// {"LowQual","A"}.
void RecalRecord::addFilter(const std::string& name)
{
    std::vector<std::string> kept;
    for (const std::string& f : filters)
        if (!passName(f)) kept.push_back(f);
    if (kept.empty()) {
        filters.assign(1, name);
        return;
    }
    filters.swap(kept);
    if (strcasecmp(name.c_str(), "PASS") == 0) return;
    for (const std::string& f : filters)
        if (f == name) return;
    filters.push_back(name);
}

void RecalRecord::write(IOHandle* out) const
{
    std::string line = event->chrom();
    line += '\t';
    // pos is held 0-based, and VCF text is 1-based.
    line += std::to_string(static_cast<uint32_t>(event->pos) + 1);
    // Column 4 is FILTER and column 5 is INFO; both are rebuilt from the parsed fields. Every
    // other column is appended from the cached line up to its terminating NUL.
    for (uint32_t c = 0; c < event->ncols && c < 8; ++c) {
        line += '\t';
        if (c == 4) {
            if (filters.empty()) line += "PASS";
            for (size_t i = 0; i < filters.size(); ++i) line += (i > 0 ? ";" : "") + filters[i];
        } else if (c == 5) {
            // A flag key with an empty value is printed bare, with no "=".
            if (info.empty()) line += '.';
            bool first = true;
            for (const auto& [k, v] : info) {
                if (!first) line += ';';
                first = false;
                line += k;
                if (!v.empty()) line += "=" + v;
            }
        } else {
            line += event->line + event->cols[c];
        }
    }
    line += '\n';
    out->write(line.data(), line.size());
}

// Used when no model changed the record: the same layout, with every column exactly as cached.
void RecalRecord::writeOriginal(IOHandle* out) const
{
    std::string line = event->chrom();
    line += '\t';
    line += std::to_string(static_cast<uint32_t>(event->pos) + 1);
    for (uint32_t c = 0; c < event->ncols && c < 8; ++c) {
        line += '\t';
        line += event->line + event->cols[c];
    }
    line += '\n';
    out->write(line.data(), line.size());
}

// ---------------------------------------------------------------------------
// Models

VQSRModel::~VQSRModel()
{
    // The model owns its Tranche pointers; clone deep-copies them, so each copy frees only its
    // own.
    for (Tranche* t : tranches) delete t;
}

// Keeps checking after an error so that every bad, unknown or missing parameter is printed before
// false is returned. sensitivity and vqslodCutoff stay at kUnset when they are not given.
bool VQSRModel::parse(const std::map<std::string, std::string>& map)
{
    params = map;
    bool ok = true;
    for (const auto& [key, value] : map) {
        const char* k = key.c_str();
        const char* v = value.c_str();
        if (key == "var_type") {
            if (strcasecmp(v, "SNP") == 0)
                varType = VARTYPE_SNP;
            else if (strcasecmp(v, "INDEL") == 0)
                varType = VARTYPE_INDEL;
            else if (strcasecmp(v, "BOTH") == 0)
                varType = VARTYPE_BOTH;
            else {
                print_named_error(label, "Invalid %s value %s", k, v);
                ok = false;
            }
            // Kept even when the value is refused, so later messages can quote it.
            varTypeText = value;
        } else if (key == "recal") {
            recalPath = value;
        } else if (key == "tranches_file") {
            tranchesPath = value;
        } else if (key == "sensitivity") {
            const double lo = 0.0, hi = 100.0;
            double s = 0;
            const int rc = parseDoubleInRange(v, lo, hi, s);
            if (rc == 22 || (rc == 0 && std::isnan(s))) {
                print_named_error(label, "Invalid %s value %s", k, v);
                ok = false;
            } else if (rc != 0) {
                char l[32], h[32];
                std::snprintf(l, sizeof l, "%f", lo);
                std::snprintf(h, sizeof h, "%f", hi);
                print_named_error(label, "%s val %s is out of range [%s, %s]", k, v, l, h);
                ok = false;
            } else {
                sensitivity = s;
            }
        } else if (key == "vqslod_cutoff") {
            double c = 0;
            if (parseDouble(v, c) != 0 || std::isnan(c)) {
                print_named_error(label, "Invalid %s value %s", k, v);
                ok = false;
            } else {
                vqslodCutoff = c;
            }
        } else {
            print_named_error(label, "Unknown param %s", k);
            ok = false;
        }
    }
    for (const char* key : {"recal", "var_type", "tranches_file"}) {
        if (map.count(key) == 0) {
            print_named_error(label, "Missing param %s", key);
            ok = false;
        }
    }
    return ok;
}

bool VQSRModel::load()
{
    bool ok = true;
    // Setting both is refused. Setting neither selects cutoff mode with a cutoff of 0.
    if (sensitivity != kUnset && vqslodCutoff != kUnset) {
        print_named_error(label, "Cannot set both --sensitivity and --vqslod_cutoff");
        ok = false;
    } else if (sensitivity == kUnset && vqslodCutoff == kUnset) {
        vqslodCutoff = 0.0;
    }
    tranches = readTranchesFile(tranchesPath.c_str());
    if (sensitivity != kUnset) {
        std::vector<Tranche*> kept;
        // Keeps tranches whose targetTruthSensitivity is at least the level and frees the rest.
        // With tranches at 90, 99, 99.9 and 100 and a level of 99, the last three remain.
        // filterFor and the FILTER header lines both read the list as rising in minVQSLod from
        // front to back.
        for (Tranche* t : tranches) {
            if (t->targetTruthSensitivity >= sensitivity)
                kept.push_back(t);
            else
                delete t;
        }
        tranches.swap(kept);
        // Without a tranche at the level every record would pass: refused.
        if (tranches.empty())
            throw InputError(named_error(label,
                                         "No tranche at or above the sensitivity level %.2f in the tranches file %s",
                                         sensitivity, tranchesPath.c_str()));
    } else if (tranches.empty()) {
        std::fprintf(stderr, "Warning: no tranche in the tranches file %s\n", tranchesPath.c_str());
    }
    if (!recalPath.empty()) {
        recal = std::make_unique<VCFCache>(recalPath, GenomeIndex::Param());
        // A recal file without records scores nothing: every record of the
        // input would pass unfiltered.
        VCFHeader h;
        std::vector<char> buf;
        // Only the first record is read, to prove there is at least one.
        if (recal->readFirstRecord(h, buf) == nullptr)
            throw InputError(named_error(label, "The recal file %s holds no records", recalPath.c_str()));
    }
    return ok;
}

std::unique_ptr<VQSRModel> VQSRModel::clone() const
{
    auto m = std::make_unique<VQSRModel>();
    m->label = label;
    m->params = params;
    m->varType = varType;
    m->varTypeText = varTypeText;
    m->recalPath = recalPath;
    m->tranchesPath = tranchesPath;
    // Deep copies, so the clone and the prototype never free the same Tranche.
    for (const Tranche* t : tranches) m->tranches.push_back(new Tranche(*t));
    // Each clone gets its own VCFCache object, built by copy, which its engine advances.
    if (recal != nullptr) m->recal = std::make_unique<VCFCache>(*recal);
    m->sensitivity = sensitivity;
    m->vqslodCutoff = vqslodCutoff;
    return m;
}

void VQSRModel::fetchStep(const char* contig, uint32_t from, uint32_t to)
{
    // Per-step data is cleared first, so a model without a recal file matches nothing.
    stepEvents.clear();
    eventsByPos.clear();
    if (recal == nullptr) return;
    recal->setContig(contig);
    recal->advance(from, to);
    recal->fetch(from, to, stepEvents);
    // A multimap from position to index into stepEvents, since several recal records can share a
    // position.
    for (size_t i = 0; i < stepEvents.size(); ++i) eventsByPos.emplace(stepEvents[i]->pos, static_cast<int32_t>(i));
}

// Takes the first recal record at the same position that has VQSLOD and a numeric END equal to
// rec.end(). Its INFO, except END, replaces the record's old recalibration keys. The filter is
// then set from whatever VQSLOD the record now holds, so an input VQSLOD from an earlier
// recalibration is re-judged even when no recal record matches.
bool VQSRModel::apply(RecalRecord& rec)
{
    bool changed = false;
    const auto range = eventsByPos.equal_range(rec.event->pos);
    for (auto it = range.first; it != range.second; ++it) {
        RecalRecord cand;
        cand.event = stepEvents[static_cast<size_t>(it->second)];
        cand.parse();
        const auto end = cand.info.find("END");
        if (end == cand.info.end() || cand.info.count("VQSLOD") == 0) continue;
        char* stop = nullptr;
        const long value = std::strtol(end->second.c_str(), &stop, 10);
        // strtol accepts trailing text after the digits; only an END with no leading number is
        // skipped.
        if (stop == end->second.c_str() || value != rec.end()) continue;
        for (const char* key : kRecalKeys) rec.info.erase(key);
        for (const auto& [k, v] : cand.info)
            if (k != "END") rec.info[k] = v;
        changed = true;
        break;
    }
    const auto lod = rec.info.find("VQSLOD");
    if (lod != rec.info.end()) {
        double value = 0;
        // Text that is no number is refused (NaN is a number the tranches judge).
        if (parseDouble(lod->second.c_str(), value) != 0)
            throw InputError(format_error("ApplyVarCal: VQSLOD \"%s\" in recalibration file %s is no number",
                                          lod->second.c_str(), recalPath.c_str()));
        // Setting a filter counts as a change, so the record is rewritten.
        rec.addFilter(filterFor(value));
        changed = true;
    }
    return changed;
}

// In sensitivity mode, a value at or above the last tranche's minVQSLod passes. Below that, the
// highest earlier tranche whose minVQSLod does not exceed the value names the filter, and a value
// below every tranche gets the first name plus "+". With minVQSLod -5, -1 and 2 named A, B and C:
// 3 passes, 0 gives B, -2 gives A, and -7 or NaN gives "A+".
std::string VQSRModel::filterFor(double vqslod) const
{
    std::string name;
    if (sensitivityMode() && !tranches.empty()) {
        if (vqslod >= tranches.back()->minVQSLod) {
            name = "PASS";
        } else {
            for (size_t i = tranches.size() - 1; i-- > 0;) {
                if (tranches[i]->minVQSLod <= vqslod) {
                    name = tranches[i]->name;
                    break;
                }
            }
            if (name.empty()) name = tranches.front()->name + "+";
        }
    } else {
        // A VQSLOD that is not a number never passes.
        name = std::isnan(vqslod) || vqslod < vqslodCutoff ? "LOW_VQSLOD" : "PASS";
    }
    // A tranche with an empty name passes.
    return name.empty() ? "PASS" : name;
}

// ---------------------------------------------------------------------------
// The algo

const AlgoSpec& ApplyVarCal::spec()
{
    // The model rows are collected in the constructor: --vqsr_model and the
    // five plain ones are exclusive, and the plain ones make one model.
    static const OptionSpec rows[] = {
        optCustom("vcf", 1, "VCF file",
                  [](void* o, const char* v) {
                      // The contigs are checked as soon as --vcf is parsed, before the other
                      // options are seen.
                      ApplyVarCal& a = algoOwner<ApplyVarCal>(o);
                      a.inputPath = v;
                      if (!checkVcfContigs(a.ctx->reference, v, true))
                          throw InvalidArgument(named_error(
                              a.name, "Contigs in vcf %s are not compatible with reference", a.inputPath.c_str()));
                  })
            .letter('v')
            .reads(),
        {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
        OptionSpec{"recal", 1, 0, "Recalibration file, output from algo VarCal "}.reads(),
        {"vqsr_model", 1, 0, nullptr},
        {"ignore_input_filters", 1, 0, nullptr},
        OptionSpec{"tranches_file", 1, 0, "Tranches file, output from algo VarCal"}.reads(),
        // Checked where the model values are collected, in the model's words.
        optReal("sensitivity", "Truth sensitivity level", OptionField{}, 0, 100),
        optReal("vqslod_cutoff", nullptr, OptionField{}),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            // A sharded run filters the records of its shards.
                            .modes = (1u << MODE_TRAVERSAL) | (1u << MODE_SHARDED),
                            .needs = INPUT_REFERENCE,
                            .synopsis = "--vcf input.vcf --var_type SNP \\\n"
                                        "         --recal recal.vcf --sensitivity 99 \\\n"
                                        "         --tranches_file tranches_file [algo_options] output.recal.vcf",
                            .readme = "ApplyVarCal"};
    return s;
}

// Option values go through the callback, which collects --vqsr_model models, the ignored filter
// names and the plain option values. The plain values become one model only after parsing, so that
// mixing the two forms can be refused.
ApplyVarCal::ApplyVarCal(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    commandLine = algoCommandLine(argc, argv);

    std::map<std::string, std::string> plain;
    std::set<std::string> ignored;
    // What the block builds is owned by members: a refused line frees it.
    {
        const CommandLine cl = parseCommandLine(spec(), argc, argv, [&](const OptionSpec& row, const char* value) {
            const std::string opt = row.name;
            const std::string arg = value;
            if (opt == "vqsr_model") {
                auto m = std::make_unique<VQSRModel>();
                m->label = "recal_mode";
                std::map<std::string, std::string> map;
                parseKeyValueMap(arg, ",", "=", map);
                if (!m->parse(map))
                    throw InvalidArgument(named_error(name, "Failed to parse recal model \"%s\"", arg.c_str()));
                // The label changes only after parsing, so parse errors name "recal_mode".
                m->label = "vqsl_model_" + m->varTypeText;
                for (const auto& other : models) {
                    // The same var_type is a duplicate. Overlapping bits, as with BOTH next to
                    // SNP, are a conflict.
                    if (other->varType == m->varType)
                        throw InvalidArgument(
                            named_error(name, "Duplicated vqsr model for var_type %s", m->varTypeText.c_str()));
                    if ((other->varType & m->varType) != 0)
                        throw InvalidArgument(named_error(name,
                                                          "vqsr model for var_type %s is conflicting with some other "
                                                          "vqsr model var_type %s",
                                                          m->varTypeText.c_str(), other->varTypeText.c_str()));
                }
                models.push_back(std::move(m));
            } else if (opt == "ignore_input_filters") {
                std::vector<std::string> names;
                splitCString(arg, ",", names);
                for (const std::string& f : names)
                    if (f != ".") ignored.insert(f);
            } else {
                if (row.kind == OptionKind::Real) {
                    // The Real rows are checked here rather than by their declared range, so the
                    // messages match the model's.
                    const std::string problem = numberProblem(name, row.name, value);
                    if (!problem.empty()) throw InvalidArgument(problem);
                }
                plain[opt] = arg;
            }
        });
        // With --help, nothing more is built; init and finish return early in help mode.
        if (cl.help) return;
        outputPath = cl.output;
        if (inputPath.empty()) throw InvalidArgument(named_error(name, "missing input vcf file"));
        if (models.empty()) {
            auto m = std::make_unique<VQSRModel>();
            m->label = name;
            // The plain options default var_type to SNP; recal and tranches_file remain required
            // by parse.
            if (plain.count("var_type") == 0) plain["var_type"] = "SNP";
            if (!m->parse(plain)) throw InvalidArgument(named_error(name, "Failed to parse recal model"));
            models.push_back(std::move(m));
        } else if (!plain.empty()) {
            throw InvalidArgument(named_error(name, "--vqsr_model and other options in [var_type, recal, "
                                                    "tranches_file, sensitivity, vqslod_cutoff] are exclusive"));
        }
        std::vector<std::string> inputs{inputPath};
        for (const auto& m : models) {
            inputs.push_back(m->recalPath);
            inputs.push_back(m->tranchesPath);
            // Only the recal file's contigs are checked against the reference; tranche files are
            // not VCF.
            if (!m->recalPath.empty() && !checkVcfContigs(context.reference, m->recalPath.c_str(), true))
                throw InvalidArgument(named_error(name, "Contigs in recal file %s are not compatible with reference",
                                                  m->recalPath.c_str()));
        }
        // The files the models name: the driver refuses an output over them.
        for (const std::string& in : inputs)
            if (!in.empty()) inputFiles.push_back(in);
    }
    context.reference->getContigs(contigs, contigIndex);
    ignoreFilters = std::move(ignored);
    GenomeIndex::Param param;
    param.format = "vcf";
    param.sharded = context.mode == MODE_SHARDED;
    // In a sharded run the writer is told so through its parameters.
    writer = std::make_unique<VCFWriter>(name, param);
}

ApplyVarCal::~ApplyVarCal() = default;

void ApplyVarCal::init()
{
    if (helpMode()) return;
    checkMode();
    // The models are loaded before the header is written, because the FILTER lines depend on their
    // tranches and cutoff.
    input = std::make_unique<VCFCache>(inputPath, GenomeIndex::Param());
    for (const auto& m : models)
        if (!m->load()) throw InvalidArgument(named_error(m->label, "Failed to load vqsr model"));
    writer->open(outputPath);
    writer->index->setContigs(contigs);
    writeHeader();
}

// Collects the ##INFO lines and command-line lines of every recal header, plus the FILTER lines
// each model can produce, then streams the input header. The input's ##INFO and ##FILTER lines
// join the maps. emplace keeps the first line for an ID, so recal INFO lines and generated FILTER
// lines win over input lines with the same ID. All other input lines are copied in order.
void ApplyVarCal::writeHeader()
{
    std::map<std::string, std::string> infoLines, filterLines;
    std::vector<std::string> commandLines;
    std::string line;
    for (const auto& m : models) {
        std::unique_ptr<IOHandle> in(openHeader(m->recalPath, name));
        while (readLine(in.get(), line, name, m->recalPath)) {
            if (line.rfind("#CHROM", 0) == 0) break;
            if (line.rfind("##INFO", 0) == 0)
                infoLines.emplace(headerLineId(line), line);
            else if (line.rfind("##RavelithCommandLine", 0) == 0)
                commandLines.push_back(line);
        }
        // snprintf truncates any line longer than the buffer.
        char buf[4096];
        auto addFilter = [&](const char* fmt, auto... args) {
            std::snprintf(buf, sizeof buf, fmt, args...);
            filterLines.emplace(headerLineId(buf), buf);
        };
        if (m->sensitivityMode()) {
            // Each adjacent pair gives a FILTER for the lower tranche, covering [its minVQSLod,
            // the next one's). The last tranche gets no FILTER because values there pass.
            for (size_t i = 0; i + 1 < m->tranches.size(); ++i) {
                const Tranche* t = m->tranches[i];
                addFilter("##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f "
                          "<= x < %f\">\n",
                          t->name.c_str(), modelName(t->model).c_str(), t->minVQSLod, m->tranches[i + 1]->minVQSLod);
            }
            if (!m->tranches.empty()) {
                const Tranche* t = m->tranches.front();
                addFilter("##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < "
                          "%f\">\n",
                          t->name.c_str(), modelName(t->model).c_str(), t->minVQSLod);
            }
        } else {
            addFilter("##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", m->vqslodCutoff);
        }
        // Added once per model; later emplaces of PASS have no effect.
        filterLines.emplace("PASS", "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
    }

    char stamp[32];
    const time_t now = std::time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    // UTC time, in ISO form.
    std::strftime(stamp, sizeof stamp, "%FT%TZ", &tmv);
    const std::string own =
        "##RavelithCommandLine." + name + "=<ID=" + name + ",Version=\"" + kProductVersion + "\",Date=\"" + stamp +
        "\",CommandLine=" + VariantCallOutputAlgo::quotedHeaderText(hideCredentials(commandLine)) + ">\n";
    IOHandle* out = writer->out;
    bool blockWritten = false, inBlock = false;
    auto writeBlock = [&]() {
        for (const std::string& l : commandLines) out->write(l.data(), l.size());
        out->write(own.data(), own.size());
        blockWritten = true;
    };
    std::unique_ptr<IOHandle> in(openHeader(inputPath, name));
    bool sawColumns = false;
    while (readLine(in.get(), line, name, inputPath)) {
        if (line.rfind("#CHROM", 0) == 0) {
            // The FILTER and INFO lines are written in ID order, just before #CHROM.
            for (const auto& [id, l] : filterLines) out->write(l.data(), l.size());
            for (const auto& [id, l] : infoLines) out->write(l.data(), l.size());
            // Without any input command-line lines, the command-line block goes right before
            // #CHROM.
            if (!blockWritten) writeBlock();
            if (line.back() != '\n') line += '\n';
            out->write(line.data(), line.size());
            sawColumns = true;
            break;
        }
        // Any line containing "CommandLine." belongs to the run of command lines. The collected
        // block is written at the first other line after that run.
        const bool isCommand = line.find("CommandLine.") != std::string::npos;
        if (isCommand) {
            inBlock = true;
        } else if (inBlock && !blockWritten) {
            writeBlock();
        }
        if (line.rfind("##INFO", 0) == 0)
            infoLines.emplace(headerLineId(line), line);
        else if (line.rfind("##FILTER", 0) == 0)
            filterLines.emplace(headerLineId(line), line);
        else
            out->write(line.data(), line.size());
    }
    if (!sawColumns) throw InputError(named_error(name, "no #CHROM line in the header of %s", inputPath.c_str()));
    if (out->error() != 0)
        throw RuntimeError(
            named_error(name, "Failed to write vcf header to file %s, %s", outputPath.c_str(), out->strerror()));
}

class ApplyVarCal::Engine : public Algo::Engine {
public:
    // Each engine owns its own writer, input cache and model clones, so engines never advance each
    // other's caches.
    Engine(const AlgoContext& context, ApplyVarCal* a)
        : Algo::Engine(context, a), owner(a), writer(a->writer->clone()), input(std::make_unique<VCFCache>(*a->input))
    {
        for (const auto& m : a->models) models.push_back(m->clone());
    }

    ReadWindow prepare() override
    {
        const ReadWindow window = Algo::Engine::prepare();
        tempPath = piecePath(owner->outputPath);
        // Each piece goes to its own temporary file, which output() merges later.
        writer->open(tempPath);
        writer->startContig(ctx->piece.contig);
        input->setContig(ctx->piece.contig);
        return window;
    }

    Locus exec(Locus from, Locus to) override
    {
        static Timer* timer = Timer::get("fetch_db");
        Timer::Stage stage(timer);
        const Locus lowest = stepLowerBound(ctx->piece, from);
        for (const auto& m : models) m->fetchStep(ctx->piece.contig, from, to);
        events.clear();
        input->advance(from, to);
        input->fetch(from, to, events);
        IOHandle* out = writer->out;
        for (const VCFCache::Event* ev : events) {
            // Only records starting at or after stepLowerBound(piece, from) and before to are
            // written.
            if (ev->pos < 0 || static_cast<Locus>(ev->pos) < lowest || static_cast<Locus>(ev->pos) >= to) continue;
            RecalRecord rec;
            rec.event = ev;
            rec.parse();
            bool changed = false;
            // Records of type 0, and records carrying a filter that is neither a pass name nor
            // ignored, keep their original text. Bit 2 selects the INDEL models and otherwise the
            // SNP ones; a BOTH model serves both.
            if (rec.type != 0 && recalibrated(rec)) {
                const int bit = (rec.type & 2) != 0 ? VARTYPE_INDEL : VARTYPE_SNP;
                for (const auto& m : models)
                    if ((m->varType & bit) != 0) changed |= m->apply(rec);
            }
            if (changed)
                rec.write(out);
            else
                rec.writeOriginal(out);
            if (out->error() != 0) writeFailed(owner->name, tempPath, out->strerror());
            // The index span is at least one base, even when end does not lie past pos.
            writer->addIndexEntry(static_cast<uint32_t>(ev->pos),
                                  static_cast<uint32_t>(std::max(ev->end, ev->pos + 1)));
        }
        return to;
    }

    std::unique_ptr<Algo::Result> result() override
    {
        auto r = std::make_unique<ApplyVarCal::Result>();
        r->tempPath = tempPath;
        // The contig is finished before the writer is closed, so the result carries the piece's
        // data.
        writer->finishContig(r.get());
        writer->close();
        return r;
    }

private:
    // Whether the record's FILTER lets it be recalibrated: only PASS, '.'
    // and the ignored names.
    bool recalibrated(const RecalRecord& rec) const
    {
        // An empty filter list also passes.
        for (const std::string& f : rec.filters)
            if (!passName(f) && owner->ignoreFilters.count(f) == 0) return false;
        return true;
    }

    ApplyVarCal* owner;
    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<VCFCache> input;
    std::vector<std::unique_ptr<VQSRModel>> models;
    std::vector<VCFCache::Event*> events;
    std::string tempPath;
};

std::unique_ptr<Algo::Engine> ApplyVarCal::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void ApplyVarCal::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    // A piece with no result adds nothing to the output.
    if (result == nullptr) return;
    std::unique_ptr<Result> r = resultAs<Result>(std::move(result));
    writer->mergePieceFile(r.get(), r->tempPath);
}

// The writer is moved out so it is closed once, and a later finish finds it null and returns.
void ApplyVarCal::finish()
{
    if (helpMode() || writer == nullptr) return;
    input.reset();
    models.clear();
    ignoreFilters.clear();
    const std::unique_ptr<VCFWriter> w = std::move(writer);
    w->close();
}

void ApplyVarCal::addStats(Stats& stats)
{
    if (outputPath.empty()) return;
    // The size is reported as a signed integer in decimal text.
    stats["output file size"].push_back(std::to_string(static_cast<long>(IOHandle::fileSize(outputPath.c_str()))));
}
