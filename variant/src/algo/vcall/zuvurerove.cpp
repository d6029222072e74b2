// The Zuvurerove algo: options, checks, derived settings, the haplotype
// BAM, the dbgloc diagnostics, the merge of partial outputs and the
// per-piece output.
#include "algo/vcall/zuvurerove.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/assembly_option_rows.h"
#include "algo/assembler/haplotype.h"
#include "algo/callbase/gvcf_sample_advice.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/hapcall/pair_hmm.h"
#include "algo/frame/option_set.h"
#include "base/env.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/text_util.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/output_read_header.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"

TemplateAlgoBuilder<Zuvurerove> zuvureroveBuilder("Zuvurerove", "Zuvurerove");
TemplateAlgoBuilder<DNAfocus> dnafocusBuilder("DNAfocus", "DNAfocus");

namespace {

// The rows of both callers, in the order of the usage list; DNAfocus inserts
// its own (kFocusRows) after the named rows.
std::vector<OptionSpec> callerRows()
{
    using Z = Zuvurerove;
    // This is the upper bound for both confidence levels.
    const double kMaxConf = 1e6;
    std::vector<OptionSpec> rows = {
        optCustom("annotation", 1, "Annotations to include, or exclude using '!' prefix",
                  [](void* o, const char* v) {
                      // Repeated annotation options add up. Each value is split on commas, and the
                      // words are parsed in the constructor.
                      for (const std::string& w : splitString(v, ',')) algoOwner<Z>(o).annotationWords.push_back(w);
                  }),
        optPath("dbsnp", "dbSNP file", ALGO_FIELD(Z, dbsnpPath)).letter('d'),
        optReal("call_conf", "Call confidence level (default: 30)", ALGO_FIELD(Z, callConf), 0, kMaxConf),
        optReal("emit_conf", "Emit confidence level (default: 30)", ALGO_FIELD(Z, emitConf), 0, kMaxConf),
        optWords("emit_mode", "Emit mode: variant, confident, all or gvcf\n(default: variant)", ALGO_FIELD(Z, emitMode),
                 "variant|confident|all|gvcf")
            .anyCase()
            .errorLead("unknown emit mode"),
        optWords("genotype_model", "Genotype model: coalescent or multinomial (default: coalescent)",
                 ALGO_FIELD(Z, genotypeModel), "coalescent|multinomial")
            .anyCase()
            .errorLead("unknown genotype model"),
        optPath("given", "Call only the variants given in a vcf file", ALGO_FIELD(Z, givenPath)),
        optCustom("gq_bands", 1, "GQ band thresholds (default: 1-60,60-99/10,99)",
                  [](void* o, const char* v) {
                      Z& z = algoOwner<Z>(o);
                      // A band list that parseGQBands rejects stops option parsing, with the value
                      // quoted in the message.
                      if (!Z::parseGQBands(z.gqBands, v))
                          throw InvalidArgument(named_error(z.name, "invalid GQ bands %s", v));
                  }),
        optReal("indel_heterozygosity", nullptr, ALGO_FIELD(Z, priors.indelHeterozygosity), 0, 1),
        assemblyRows::kmerSizes<Z, &Z::param>(assemblyRows::kBoundedValues),
        optReal("kmer_missing_rate", nullptr, ALGO_FIELD(Z, param.kmer_missing_rate), 0, 1),
        optCustom("merge", 0, nullptr),
        optInt("max_alt_alleles", nullptr, ALGO_FIELD(Z, param.max_alt_alleles), 0),
        optInt("min_base_qual", "Minimum base quality to consider (default: 10)", ALGO_FIELD(Z, param.min_base_qual), 0,
               255),
        optInt("min_map_qual", nullptr, ALGO_FIELD(Z, param.min_map_qual), 0, 255),
        assemblyRows::pcrIndelModel<Z, &Z::param>(
            "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)",
            assemblyRows::kBoundedValues),
        optInt("phasing", "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)",
               ALGO_FIELD(Z, param.phasing), -1, 1),
        assemblyRows::phmmChunkSize<Z, &Z::param>(assemblyRows::kBoundedValues),
        optCustom("phmm_param", 1, nullptr,
                  [](void* o, const char* v) {
                      // Repeated phmm_param options are joined with commas into one string. The
                      // constructor parses that string and checks it against the known names.
                      std::string& p = algoOwner<Z>(o).param.phmm_param;
                      if (!p.empty()) p += ",";
                      p += v;
                  }),
        // The activity and reference-confidence rows hold ploidy + 1 values
        // per position and sample: a ploidy beyond a few dozen serves no
        // sample and only exhausts memory.
        optInt("ploidy", "Sample ploidy (default: 2)", ALGO_FIELD(Z, param.ploidy), 1, 64),
        assemblyRows::pruneFactor<Z, &Z::param>("Pruning factor in the kmer graph (default: 2)",
                                                assemblyRows::kBoundedValues),
        optInt("refconf_margin", nullptr, ALGO_FIELD(Z, param.refconf_margin), 0),
        optReal("snp_heterozygosity", nullptr, ALGO_FIELD(Z, priors.snpHeterozygosity), 0, 1),
        optList("sample", nullptr, ALGO_FIELD(Z, sampleWords)),
        assemblyRows::trimSoftClip<Z, &Z::param, &ZuvureroveParam::trim_flags>(),
        // Bits 0 to 2 choose the assemblers (4 at most), bit 3 the multi-k-mer one.
        optWords("assemble_mode", nullptr, ALGO_FIELD(Z, param.assemble_mode), "0|1|2|3|4|8=8|9=9|10=10|11=11|12=12"),
        optInt("assemble_qlen", nullptr, ALGO_FIELD(Z, param.assemble_qlen)),
        optInt("resample_depth", nullptr, ALGO_FIELD(Z, param.resample_depth), 1),
        optInt("resample_read_len", nullptr, ALGO_FIELD(Z, param.resample_read_len), 1),
    };
    // The feature-graph rows, and then the rows below, come after the main list in this order.
    assemblyRows::append(rows, assemblyRows::featureGraph<Z, &Z::param>(assemblyRows::kBoundedValues));
    assemblyRows::append(
        rows, {
                  optPath("bam_output", nullptr, ALGO_FIELD(Z, bam_output)).writes(),
                  optInt("max_region_size", nullptr, ALGO_FIELD(Z, param.max_region_size), 1),
                  // A scan far ahead of the traversal would reach past the read and
                  // reference window of the piece.
                  optInt("region_extension", nullptr, ALGO_FIELD(Z, param.region_extension), -100, 100000),
                  optInt("expect_dcov_MK", nullptr, ALGO_FIELD(Z, param.expect_dcov_MK), 0),
                  optFlag("output_assemble_metric", nullptr, ALGO_FIELD(Z, param.output_assemble_metric)),
                  optInt("clean_nocall_base", nullptr, ALGO_FIELD(Z, param.clean_nocall_base), 0, 1),
                  optCustom("read_flag_mask", 1, nullptr,
                            [](void* o, const char* v) {
                                ZuvureroveParam& p = algoOwner<Z>(o).param;
                                // Each value updates the current mask; read_flag_mask_fixed is
                                // passed along to parseReadFlagMask.
                                p.read_flag_mask =
                                    (uint32_t)parseReadFlagMask((int)p.read_flag_mask, v, (int)p.read_flag_mask_fixed);
                            }),
                  optInt("coalign_hap", nullptr, ALGO_FIELD(Z, param.coalign_hap), 0, 1),
              });
    // The callers' historical messages: "invalid <option> <value>".
    for (OptionSpec& r : rows)
        if (r.lead == nullptr) r.lead = kNameLead;
    return rows;
}

// Appends the null-name row that ends the option table and returns the vector's data. The vector
// must not grow afterwards; the static row vectors in the spec functions are each finished once.
const OptionSpec* finished(std::vector<OptionSpec>& rows)
{
    rows.push_back({nullptr, 0, 0, nullptr});
    return rows.data();
}

// The command line of both callers over their rows.  The usage lists the
// common options; the manual has them all.
AlgoSpec callerSpec(std::vector<OptionSpec>& rows, const char* readme)
{
    // Both callers allow merging and need reads and a reference.
    return AlgoSpec{.usage = "\f\nAll options: README.md, section \"%s\".\n",
                    .options = finished(rows),
                    .merge = true,
                    .needs = INPUT_READS | INPUT_REFERENCE,
                    .synopsis = "[algo_options] output.vcf[.gz]",
                    .readme = readme};
}

} // namespace

const AlgoSpec& Zuvurerove::spec()
{
    // The rows are static so that the table spec().options points into lasts as long as the
    // program.
    static std::vector<OptionSpec> rows = callerRows();
    static const AlgoSpec s = callerSpec(rows, "Zuvurerove");
    return s;
}

const AlgoSpec& DNAfocus::spec()
{
    using Z = Zuvurerove;
    // Each row follows the row named first (a row of the same name is
    // replaced).
    static const std::pair<const char*, OptionSpec> own[] = {
        {"dbsnp", optCustom("var_type", 1,
                            "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)",
                            [](void* o, const char* v) {
                                // var_type starts over at 0, so the option replaces the default
                                // instead of adding to it. snp, indel and bnd set bits 1, 2 and 8,
                                // and all sets 11, the three together. An unknown word fails.
                                Z& z = algoOwner<Z>(o);
                                z.varType = 0;
                                if (strcasecmp(v, "all") == 0) {
                                    z.varType = 11;
                                    return;
                                }
                                for (const std::string& w : splitString(v, ',')) {
                                    if (strcasecmp(w.c_str(), "snp") == 0)
                                        z.varType |= 1;
                                    else if (strcasecmp(w.c_str(), "indel") == 0)
                                        z.varType |= 2;
                                    else if (strcasecmp(w.c_str(), "bnd") == 0)
                                        z.varType |= 8;
                                    else
                                        throw InvalidArgument(
                                            named_error(z.name, "unknown variant type %s", w.c_str()));
                                }
                            })},
        // Any negative value is automatic, any other non-zero one filters.
        {"emit_mode",
         optInt("filter_chimeric_reads", "Filter out chimeric reads during genotyping", ALGO_FIELD(Z, filterChimeric))},
        {"phasing",
         optInt("phasing", "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)",
                ALGO_FIELD(Z, param.phasing), -1, 1)},
        {"sample", optFlag("trim_adaptor", "Trim off adaptor bases", ALGO_FIELD(Z, param.trim_flags), 2)},
        // 0 or less clips nothing.
        {"trim_soft_clip", optInt("trim_str_errors", nullptr, ALGO_FIELD(Z, param.trim_str_errors))},
        {"clean_nocall_base",
         assemblyRows::minBaseQualAsm<Z, &Z::param, &ZuvureroveParam::min_base_qual_asm>(assemblyRows::kBoundedValues)},
    };
    // Each base row is dropped when an own row has the same name; the own rows anchored on that
    // base row's name then follow it. Example: the base phasing row is dropped, and the own
    // phasing row, anchored on phasing, takes its place; var_type follows dbsnp. An own row whose
    // anchor does not exist is never added.
    static std::vector<OptionSpec> rows = [] {
        std::vector<OptionSpec> out;
        for (const OptionSpec& r : callerRows()) {
            bool replaced = false;
            for (const auto& e : own)
                if (std::strcmp(e.second.name, r.name) == 0) replaced = true;
            if (!replaced) out.push_back(r);
            for (const auto& e : own) {
                if (std::strcmp(e.first, r.name) != 0) continue;
                out.push_back(e.second);
                // Own rows without a lead get the same default as the base rows.
                if (out.back().lead == nullptr) out.back().lead = kNameLead;
            }
        }
        return out;
    }();
    static const AlgoSpec s = callerSpec(rows, "DNAfocus");
    return s;
}

DebugRegions Zuvurerove::debugRegions;
std::mutex Zuvurerove::debugMutex;
std::mutex Zuvurerove::metricsMutex;
Logger Zuvurerove::logger("Zuvurerove");
Logger Zuvurerove::focusLogger("DNAfocus");

// Histogram bins are summed element by element over the common length; bins past the shorter one
// are left as they are.
void AssemblyMetrics::add(const AssemblyMetrics& o)
{
    auto sum = [](std::vector<int64_t>& a, const std::vector<int64_t>& b) {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    };
    sum(hist_org_hcnt, o.hist_org_hcnt);
    sum(hist_unmatched_read_ratio, o.hist_unmatched_read_ratio);
    sum(hist_hcnt, o.hist_hcnt);
    sum(hist_poor_read_ratio, o.hist_poor_read_ratio);
}

// Each histogram prints its bins tab-separated on one line, followed by its total. counts runs as
// an argument, before snprintf reuses buf, so the shared buffer is not overwritten while it is in
// use.
std::string AssemblyMetrics::format() const
{
    std::string s;
    char buf[64];
    auto counts = [&](const std::vector<int64_t>& h) {
        int64_t total = 0;
        for (int64_t v : h) {
            snprintf(buf, sizeof buf, "%ld\t", (long)v);
            s += buf;
            total += v;
        }
        return total;
    };
    s += "hist_org_hcnt : \n";
    snprintf(buf, sizeof buf, "\ntot_cnt=%ld\n", (long)counts(hist_org_hcnt));
    s += buf;
    s += "hist_unmatched_read_ratio : \n";
    snprintf(buf, sizeof buf, "\ntot_cnt=%ld\n", (long)counts(hist_unmatched_read_ratio));
    s += buf;
    s += "hist_hcnt : \n";
    snprintf(buf, sizeof buf, "\ntot_cnt=%ld\n", (long)counts(hist_hcnt));
    s += buf;
    s += "hist_poor_read_ratio : \n";
    snprintf(buf, sizeof buf, "\ntot_cnt=%ld\n", (long)counts(hist_poor_read_ratio));
    s += buf;
    return s;
}

int32_t Zuvurerove::deriveMaxAltAlleles(int ploidy)
{
    // C(p + n, p) for n = 2, 3, ... until it exceeds a million; computed
    // incrementally (exact, and without the overflow of a falling product
    // for large ploidies).
    const unsigned __int128 limit = 1000000;
    // C(p + n, p) is the genotype count for ploidy p and n ALT alleles, and the result is the
    // largest n whose count is at most a million. Example: ploidy 2 gives 1412, since C(1414, 2) =
    // 998991 and C(1415, 2) = 1000405. Ploidy 64 gives 4, since C(68, 4) = 814385 and C(69, 5) =
    // 11238513.
    for (int64_t n = 2;; ++n) {
        const int64_t lo = std::min<int64_t>(n, ploidy), hi = std::max<int64_t>(n, ploidy);
        // Multiplying before dividing keeps every step an exact binomial: after step i, c is C(hi
        // + i, i). Stopping once c passes 10^12 keeps c * (hi + i) far below the 128-bit limit.
        unsigned __int128 c = 1;
        bool over = false;
        for (int64_t i = 1; i <= lo; ++i) {
            c = c * (unsigned __int128)(hi + i) / (unsigned __int128)i;
            if (c > limit * 1000000) {
                over = true;
                break;
            }
        }
        if (over || c > limit) return (int32_t)(n - 1);
    }
}

bool Zuvurerove::parseKmerSizes(const char* text, std::vector<int32_t>& sizes)
{
    return assemblyRows::parseKmerSizes(text, sizes);
}

// Reads comma-separated name=value items into out; a later item with the same name overwrites an
// earlier one. The whole text fails on any item without '=', with an empty value, or whose value
// is not wholly a number. An empty text or a trailing comma gives an empty item and fails too.
bool Zuvurerove::parsePhmmParam(const std::string& text, std::map<std::string, double>& out)
{
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(at, comma - at);
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq + 1 >= item.size()) return false;
        const std::string value = item.substr(eq + 1);
        char* end = nullptr;
        const double v = strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != 0) return false;
        out[item.substr(0, eq)] = v;
        if (comma == text.size()) break;
        at = comma + 1;
    }
    return true;
}

void Zuvurerove::parseDebugLocations(const char* text) { debugRegions.parse(text, 10); }

int Zuvurerove::regionDebugLevel(const char* contig, Locus start, Locus end)
{
    return debugRegions.level(contig, start, end);
}

Zuvurerove::Zuvurerove(const AlgoContext& c, int argc, char** argv) : Zuvurerove(c, argc, argv, false) {}

// The focus defaults are set before parsing so that options can override them. For Zuvurerove, the
// assembly base quality follows min_base_qual, and only after parsing.
Zuvurerove::Zuvurerove(const AlgoContext& c, int argc, char** argv, bool focus) : VariantCallAlgo(c, argc, argv)
{
    const AlgoSpec& spec = focus ? DNAfocus::spec() : Zuvurerove::spec();
    param.focus = focus;
    if (focus) {
        param.genotype_read_mask = 0;
        param.trim_flags = 0;
        param.assemble_mode = 8;
        param.min_base_qual_asm = 6;
    }
    programCommandLine = algoCommandLine(argc, argv);
    setCommandLine(argc, argv);
    loadModel(argc, argv, spec.options);
    const CommandLine cl = parseCommandLine(spec, argc, argv);
    if (!focus) param.min_base_qual_asm = param.min_base_qual;
    outputPath = cl.output;
    // A merge run needs only the output path, so all call set-up below is skipped.
    if (cl.merge) return;
    // A given VCF cannot be combined with gVCF output, and its contigs must match the reference.
    if (!givenPath.empty()) {
        if (emitMode == EMIT_GVCF)
            throw InvalidArgument(named_error(name, "cannot specify a given vcf in gvcf emit mode"));
        given = std::make_unique<VCFCache>(givenPath, GenomeIndex::Param());
        std::vector<Contig> contigs;
        std::map<std::string, int> positions;
        c.reference->getContigs(contigs, positions);
        if (!given->checkContigs(contigs, positions, true))
            throw InvalidArgument(
                named_error(name, "contigs in vcf %s are not compatible with the reference", givenPath.c_str()));
    }
    if (!sampleWords.empty()) selectSamples(sampleWords);
    // Reads are called per sample of their read group: without one, a run
    // would write a file without calls and report success.
    if (samples.empty())
        throw InvalidArgument(
            named_error(name, "the inputs name no sample (their reads need read groups with an SM tag)"));
    // Checked again by the base at init; here it is a set-up error like the
    // other option checks.
    if (emitMode == EMIT_GVCF && samples.size() != 1) {
        printGvcfSampleAdvice(name, samples);
        throw InvalidArgument(named_error(name, "Only a single sample is allowed in GVCF emit mode"));
    }
    removeAnnotation("MQ0");
    if (!annotationWords.empty()) parseAnnotations(annotationWords);
    // gVCF output calls and emits at any confidence and drops the AC, AF, AN and QD annotations.
    if (emitMode == EMIT_GVCF) {
        callConf = emitConf = 0;
        for (const char* a : {"AC", "AF", "AN", "QD"}) removeAnnotation(a);
    }
    // Phasing: Zuvurerove phases gVCF runs only, DNAfocus every run; both
    // only diploid samples.
    if (emitMode == EMIT_GVCF || focus) {
        // Phasing applies only to gVCF runs of Zuvurerove and to every DNAfocus run. A value of 0
        // drops PID and PGT, and a diploid run keeps them. Asking for 1 with another ploidy fails,
        // while the automatic -1 with another ploidy becomes 0.
        if (param.phasing == 0) {
            removeFormatAnnotation("PID");
            removeFormatAnnotation("PGT");
        } else if (param.ploidy == 2) {
            addFormatAnnotation("PID");
            addFormatAnnotation("PGT");
        } else if (param.phasing > 0) {
            throw InvalidArgument(named_error(name, "phasing is only support for diploid samples"));
        } else {
            param.phasing = 0;
            removeFormatAnnotation("PID");
            removeFormatAnnotation("PGT");
        }
    } else {
        param.phasing = 0;
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }
    // The pair HMM is built with the PCR indel model, and the phmm_param settings are then
    // applied. Every name must appear in known, and setParam must accept the values.
    hmm = std::make_unique<PairHMM>(param.pcr_indel_model);
    if (!param.phmm_param.empty()) {
        std::map<std::string, double> settings;
        if (!parsePhmmParam(param.phmm_param, settings))
            throw InvalidArgument(named_error(name, "invalid phmm_param format %s", param.phmm_param.c_str()));
        // The haplotype model ignores names it does not know: a misspelt
        // setting must not pass unnoticed.
        static const char* const known[] = {"insQualCap",
                                            "delQualCap",
                                            "constantGCP",
                                            "mapQualCap",
                                            "baseQualThresh",
                                            "log10MismapRate",
                                            "maxErrorRatePerBase",
                                            "maxErrorsForRead",
                                            "log10QualPerBase",
                                            "pcrErrorRate",
                                            "filterPoorlyModeledRead",
                                            "useSymmetricalCap"};
        bool allKnown = true;
        for (const auto& kv : settings) {
            bool k = false;
            for (const char* n : known) k = k || kv.first == n;
            allKnown = allKnown && k;
        }
        if (!allKnown || !hmm->setParam(settings))
            throw InvalidArgument(named_error(name, "invalid phmm_param settings %s", param.phmm_param.c_str()));
    }
    // A max_alt_alleles of 0 is derived from the ploidy, for example 1412 for diploids.
    if (param.max_alt_alleles == 0) param.max_alt_alleles = deriveMaxAltAlleles(param.ploidy);
    ploidyTable.build(param.ploidy);
    // The k-mer estimate uses the smallest k-mer size.
    int32_t kMin = INT32_MAX;
    for (int32_t k : param.kmer_sizes) kMin = std::min(kMin, k);
    param.kmer_estimate.init(kMin, param.prune_factor, 0.5 / param.ploidy, param.kmer_missing_rate, 80);
    if (focus) {
        // Chimeric pairs stay in genotyping when breakends are called.
        if (filterChimeric < 0) filterChimeric = (varType & 8) ? 0 : 1;
        if (filterChimeric != 0) param.genotype_read_mask |= 0x10000;
    }
    // The haplotype BAM header copies the read header and adds a program line carrying the command
    // line.
    if (!bam_output.empty()) {
        OutputReadHeader out(c.readCache->header);
        out.addProgram("ravelith-" + name, programCommandLine, "");
        hapBamWriter = std::make_unique<HapBAMWriter>(out, std::map<std::string, std::string>());
    }
    // Debug regions are parsed from the DBGLOC setting at construction.
    parseDebugLocations(envSetting("DBGLOC", "dbgloc"));
}

Zuvurerove::~Zuvurerove() = default;

// In non-traversal mode the BAM is not opened; otherwise reach is set before the BAM is opened.
void Zuvurerove::init()
{
    VariantCallAlgo::init();
    if (ctx->mode == MODE_NON_TRAVERSAL) return;
    if (hapBamWriter != nullptr) {
        hapBamWriter->reach = param.region_extension;
        hapBamWriter->open(bam_output.c_str());
    }
}

std::unique_ptr<Algo::Engine> Zuvurerove::createEngine(const AlgoContext& c, int)
{
    return std::make_unique<Engine>(c, this);
}

// A null result means there is nothing for the piece. The VCF part goes to the base. The piece's
// BAM part, if any, is merged into the haplotype BAM up to the piece end. Metrics add up only when
// output_assemble_metric is set.
void Zuvurerove::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    if (result == nullptr) return;
    auto r = resultAs<Result>(std::move(result));
    VariantCallAlgo::output(piece, std::move(r->vcfResult));
    if (hapBamWriter != nullptr && !r->bamPartPath.empty())
        hapBamWriter->merge(r->bamPartPath.c_str(), piece.contig, piece.end);
    if (param.output_assemble_metric) metrics.add(r->metrics);
}

// The base finishes first, then the BAM is closed, and then the summed metrics are printed to
// stdout.
void Zuvurerove::finish()
{
    VariantCallAlgo::finish();
    if (hapBamWriter != nullptr) hapBamWriter->close();
    if (param.output_assemble_metric) {
        const std::string s = metrics.format();
        fwrite(s.data(), 1, s.size(), stdout);
        fflush(stdout);
    }
}
