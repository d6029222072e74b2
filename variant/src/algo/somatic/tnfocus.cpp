// The TNfocus algo: options, run modes, the two inner callers, the engine
// that drives both, and the merged output.
#include "algo/somatic/tnfocus.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "algo/option_set.h"
#include "algo/part_merge.h"
#include "algo/sv/coverage_writer.h"
#include "algo/sv/evidence_reader.h"
#include "algo/sv/sv_vcf_output.h"
#include "algo/variant_call_algo.h"
#include "base/env.h"
#include "base/error.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "readdata/fa_handle.h"
#include "readdata/io_handle.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"
#include "readdata/vcf_cache.h"
#include "readdata/vcf_header.h"
#include "readdata/vcf_merge.h"
#include "readdata/vcf_writer.h"

TemplateAlgoBuilder<TNfocus> tnfocusBuilder("TNfocus", "TNfocus");

const char* const SynThresholds::kNames[SynThresholds::kCount] = {
    "min_tlod_lowmq",
    "min_taf_lowmq",
    "min_nlodf_lowmq",
    "min_nlod_lowmq_db",
    "max_pv",
    "max_pv2",
    "alt_in_normal_qss",
    "alt_in_normal_nafhc_lowmq",
    "alt_in_normal_nhc_lowmq",
    "cluster_ecnt",
    "cluster_min_ed",
    "homologuous_ecnt",
    "multievents_alt_in_normal_ecnt",
    "multievents_alt_in_normal_nhc_lowmq",
};
const char* const SynThresholds::kPrefixes[4] = {"snv:", "indel:", "snv:chrx:", "indel:chrx:"};

SynThresholds SYN_THRESHOLDS = {{
    {16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0.0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5, 0, 0},
    {20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0.0, 0.02, 1.5, 0.5, 17.0, 7.5, 2.5, 3.5, 0, 0},
    {12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5, 0, 0},
    {20.3, 0.0, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 0.0, 4.5, 1.5, 0.5, 0, 0},
}};

namespace {

constexpr int32_t kN = INT32_MAX;
constexpr double kD = 1.7976931348623157e308;

// The option names in table order; a leading '*' marks a row without value.
const char* const kRowNames[] = {
    "max_locus_gap",
    "min_read_support",
    "max_seq_padding",
    "min_mut_len",
    "init_min_read_support",
    "min_maq_sv",
    "sv_data_tmp_output",
    "sv_mate_tmp_output",
    "SVIntrusionThres",
    "MinSVSize",
    "MaxSVSize",
    "MinMutLen",
    "MinReadSupport",
    "InitMinMutLen",
    "InitMinReadSupport",
    "gaptolinit",
    "svtype",
    "MinSVMatchedLen",
    "isize_margin",
    "MinReadPairSupport",
    "normal_sample",
    "tumor_sample",
    "min_map_qual",
    "*syn_mode",
    "max_isize",
    "min_isize",
    "min_base_qual",
    "min_base_qual_asm",
    "pcr_indel_model",
    "phasing",
    "phmm_chunk_size",
    "prune_factor",
    "prune_init_err",
    "prune_min_lod",
    "prune_min_seed_lod",
    "prune_max_variants",
    "*trim_soft_clip",
    "assemble_mode",
    "resample_depth",
    "resample_read_len",
    "fg_min_base_qual",
    "fg_min_depth",
    "fg_min_indel_support",
    "fg_min_indel_ratio",
    "fg_min_snp_support",
    "fg_min_snp_ratio",
    "fg_min_scaffold_support",
    "fg_max_haplotype",
    "fg_extend_softclip",
    "fg_extend_softclip_thresh",
    "dbsnp",
    "cosmic",
    "pon",
    "min_init_tumor_lod",
    "min_init_normal_lod",
    "min_tumor_lod",
    "min_normal_lod",
    "min_dbsnp_normal_lod",
    "max_normal_alt_cnt",
    "max_normal_alt_qsum",
    "max_normal_alt_frac",
    "min_tumor_allele_frac",
    "tumor_contamination_frac",
    "normal_contamination_frac",
    "contamination_downsample_mode",
    "kmer_sizes",
    "no_mapq_cap",
    "ignore_normal_lod_loc",
    "filter_str_contraction",
    "max_error_per_read",
    "clip_by_minbq",
    "trim_primer",
    "filter_t_alt_frac",
    "min_normalLOD_active",
    "max_normalAlt_active",
    "max_fisher_pv_active",
    "area_info",
    "given",
    "*ann_entropy",
    "bam_output",
    "", // the synthetic-mode thresholds go here
    "sv_mask_ext",
    "sv_map_cmd",
    "*output_sv_pileup",
    "*sv_debug",
    "read_flag_mask",
    "disable_detector",
    "enable_detector",
    "*merge",
    "*merge_sv_data",
    "*merge_sv_mate",
    "*sv_solver",
    "*keep_tmp_output",
    "pre_output",
};

const char* helpOf(const std::string& name)
{
    static const std::map<std::string, const char*> help = {
        {"normal_sample", "Normal sample name"},
        {"tumor_sample", "Tumor sample name"},
        {"min_base_qual", "Minimal base quality to consider in calling\n(default: 15)"},
        {"pcr_indel_model",
         "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
        {"phasing", "Disable/enable phasing: 0 or 1 (default: 1)"},
        {"prune_factor", "Pruning factor in the kmer graph (default: 2)"},
        {"trim_soft_clip", "Trim off soft-clipped bases"},
        {"dbsnp", "dbSNP file"},
        {"cosmic", "Cosmic file"},
        {"pon", "Panel-of-normal file"},
        {"min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 4.0)"},
        {"min_init_normal_lod", "Minimum normalLOD for candidate selection (default: 0.5)"},
        {"min_tumor_lod", "Minimum tumorLOD (default: 6.3)"},
        {"min_normal_lod", "Minimum normalLOD (default: 2.2)"},
        {"min_dbsnp_normal_lod", "Minimum normalLOD at dbSNP site (default: 5.5)"},
        {"tumor_contamination_frac", "Estimated tumor contamination fraction (default: 0.)"},
        {"normal_contamination_frac", "Estimated normal contamination fraction (default: 0.)"},
        {"trim_primer", "Trim primer"},
        {"given", "Call only the variants given in a vcf file"},
        {"disable_detector", "Disable variant detector: snv_indel or sv"},
        {"svtype",
         "Structural-variant types to call: comma list of DEL, INV,\nDUP, FUS, ALL; -TYPE removes one (default: ALL)"},
        {"output_sv_pileup", "Weigh deletions and duplications by the per-base depth\nof both samples (temporary "
                             "files, 4 bytes per base\nper sample)"},
    };
    const auto it = help.find(name);
    return it != help.end() ? it->second : nullptr;
}

// The option rows (stable storage for the generated threshold names).
const std::vector<OptionSpec>& optionRows()
{
    static std::vector<std::string> names;
    static std::vector<OptionSpec> rows;
    if (!rows.empty()) return rows;
    std::vector<std::pair<std::string, int>> list;
    for (const char* n : kRowNames) {
        if (*n == 0) {
            for (const char* p : SynThresholds::kPrefixes)
                for (const char* t : SynThresholds::kNames) list.emplace_back(std::string(p) + "syn_" + t, 1);
            continue;
        }
        if (*n == '*')
            list.emplace_back(n + 1, 0);
        else
            list.emplace_back(n, 1);
    }
    names.reserve(list.size());
    for (const auto& [n, arg] : list) names.push_back(n);
    for (size_t i = 0; i < names.size(); ++i) {
        OptionSpec row{names[i].c_str(), list[i].second, 0, helpOf(names[i])};
        if (names[i] == "dbsnp") row = row.letter('d');
        rows.push_back(row);
    }
    rows.push_back({nullptr, 0, 0, nullptr});
    return rows;
}

bool blankTail(const char* p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    return *p == 0;
}

[[noreturn]] void throwRange(const std::string& algo, const char* option, const char* text, const std::string& why)
{
    throw InvalidArgument(format_error("%s: %s val %s is %s", algo.c_str(), option, text, why.c_str()));
}

const char* boolText(bool b) { return b ? "1" : "0"; }

} // namespace

int32_t parseIntOption(const char* text, const char* option, const std::string& algo, int32_t lo, int32_t hi)
{
    const char* t = text != nullptr ? text : "";
    char* end = nullptr;
    errno = 0;
    const long v = strtol(t, &end, 0);
    // A value that is not a number, or a number followed by other text, is
    // refused rather than read as its leading digits.
    if (end == t || !blankTail(end))
        throw InvalidArgument(format_error("%s: Invalid %s value %s", algo.c_str(), option, t));
    if (errno == ERANGE || v < lo || v > hi) {
        char why[96];
        if (hi == INT32_MAX)
            snprintf(why, sizeof why, "not an integer >= %d", lo);
        else if (lo == INT32_MIN)
            snprintf(why, sizeof why, "not an integer <= %d", hi);
        else
            snprintf(why, sizeof why, "out of range [%d, %d]", lo, hi);
        throwRange(algo, option, t, why);
    }
    return (int32_t)v;
}

double parseDoubleOption(const char* text, const char* option, const std::string& algo, double lo, double hi)
{
    const char* t = text != nullptr ? text : "";
    char* end = nullptr;
    errno = 0;
    const double v = strtod(t, &end);
    if (end == t || !blankTail(end) || std::isnan(v))
        throw InvalidArgument(format_error("%s: Invalid %s value %s", algo.c_str(), option, t));
    if (errno == ERANGE || std::isinf(v) || v < lo || v > hi) {
        char why[160];
        if (hi >= kD)
            snprintf(why, sizeof why, "not a double >= %f", lo);
        else if (lo <= -kD)
            snprintf(why, sizeof why, "not a double <= %f", hi);
        else
            snprintf(why, sizeof why, "out of range [%f, %f]", lo, hi);
        throwRange(algo, option, t, why);
    }
    return v;
}

const AlgoSpec& TNfocus::spec()
{
    static const AlgoSpec s{.options = optionRows().data(),
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "[algo_options] output.vcf[.gz]"};
    return s;
}

TNfocus::TNfocus(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv)
{
    svParam.setDefaults();
    // The command line for the header and the haplotype BAM, before
    // anything can fail.
    std::string cl = c.commandLine + " --algo";
    for (int i = 0; i < argc; ++i) cl += std::string(" ") + argv[i];
    smallFiles.command_line = VariantCallOutputAlgo::quotedHeaderText(cl);
    if (helpMode()) {
        modeMask |= 1u << 31;
        printAlgoUsage(stderr, name.c_str(), spec());
        return;
    }
    parseOptions(argc, argv);
}

TNfocus::~TNfocus() = default;

void TNfocus::parseOptions(int argc, char** argv)
{
    OptionSet set(optionRows().data());
    const std::vector<std::string> positionals =
        set.apply(name, static_cast<Algo*>(this), argc, argv, [&](const OptionSpec& row, const char* value) {
            const std::string o = row.name;
            if (o == "sv_mask_ext") {
                sv_mask_ext = parseIntOption(value, "sv_mask_ext", name, 0, kN);
                maskExtGiven = true;
            } else if (o == "sv_map_cmd") {
                // An empty or blank command would run no aligner: refused
                // alike, before the pass.
                if (std::string(value).find_first_not_of(" \t\n") == std::string::npos)
                    throw InvalidArgument(format_error("%s: --sv_map_cmd names no command", name.c_str()));
                sv_map_cmd = value;
            } else if (o == "output_sv_pileup") {
                output_sv_pileup = true;
            } else if (o == "sv_debug") {
                sv_debug = true;
            } else if (o == "sv_solver") {
                sv_solver = true;
            } else if (o == "keep_tmp_output") {
                keep_tmp_output = true;
            } else if (o == "merge") {
                mergeMode = 1;
            } else if (o == "merge_sv_data") {
                mergeMode = 2;
            } else if (o == "merge_sv_mate") {
                mergeMode = 3;
            } else if (o == "disable_detector" || o == "enable_detector") {
                const bool disable = o == "disable_detector";
                std::string items = value;
                size_t at = 0;
                while (at <= items.size()) {
                    const size_t comma = std::min(items.find(',', at), items.size());
                    const std::string item = items.substr(at, comma - at);
                    if (strcasecmp(item.c_str(), "snv_indel") == 0)
                        smallDisabled = disable;
                    else if (strcasecmp(item.c_str(), "sv") == 0)
                        svDisabled = disable;
                    else
                        throw InvalidArgument(format_error("%s: Unknown detector %s", name.c_str(), item.c_str()));
                    at = comma + 1;
                }
            } else if (o == "pre_output") {
                smallFiles.pre_output = value;
                preOutputGiven = true;
            } else if (o == "sv_data_tmp_output") {
                svFiles.data_output = value;
                dataOutputGiven = true;
            } else if (o == "sv_mate_tmp_output") {
                svFiles.mate_output = value;
                mateOutputGiven = true;
            } else if (o == "read_flag_mask") {
                smallParam.read_flag_mask = value;
                svParam.read_flag_mask = value;
            } else {
                optionMap[o] = value;
            }
        });
    // Rows kept for the command lines of other tools: taken with their
    // value and not used; say so rather than ignore them silently.
    for (const char* o : {"MinMutLen", "MinReadSupport", "InitMinMutLen", "InitMinReadSupport", "gaptolinit",
                          "MinSVMatchedLen", "isize_margin", "MinReadPairSupport"})
        if (optionMap.count(o) != 0)
            std::fprintf(stderr, "Warning: %s: option --%s is accepted but not used\n", name.c_str(), o);
    if (output_sv_pileup && (sv_solver || svDisabled || ctx->mode == MODE_SHARDED))
        std::fprintf(stderr,
                     "Warning: %s: option --output_sv_pileup is accepted but not used: depth is counted only by a "
                     "run that calls structural variants during its pass\n",
                     name.c_str());
    if (svDisabled && smallDisabled)
        throw InvalidArgument(format_error("%s: sv and snv_indel detectors cannot be both disabled", name.c_str()));
    if (svDisabled && sv_solver)
        throw InvalidArgument(format_error("%s: Cannot run --sv_solver when --disable_sv is on", name.c_str()));
    applyOptions();
    setRunMode(positionals);
}

void TNfocus::applyOptions()
{
    auto has = [&](const char* o) { return optionMap.count(o) != 0; };
    auto val = [&](const char* o) { return optionMap[o]; };
    auto readInt = [&](const char* o, int32_t lo, int32_t hi) { return parseIntOption(val(o), o, name, lo, hi); };
    auto readDouble = [&](const char* o, double lo, double hi) { return parseDoubleOption(val(o), o, name, lo, hi); };
    auto setInt = [&](const char* o, int32_t& field, int32_t lo = 0, int32_t hi = kN) {
        if (has(o)) field = readInt(o, lo, hi);
    };
    auto setDouble = [&](const char* o, double& field, double lo = 0, double hi = kD) {
        if (has(o)) field = readDouble(o, lo, hi);
    };
    auto setFloat = [&](const char* o, float& field, double lo = 0, double hi = kD) {
        if (has(o)) field = (float)readDouble(o, lo, hi);
    };
    auto setBool = [&](const char* o, bool& field) {
        if (has(o)) field = readInt(o, 0, 1) != 0;
    };
    auto setBit = [&](const char* o, uint8_t bit) {
        if (!has(o)) return;
        if (readInt(o, 0, 1) != 0)
            smallParam.filter_flags |= bit;
        else
            smallParam.filter_flags &= (uint8_t)~bit;
    };
    DEdozirerevaNovoBase::Param& p = smallParam;
    TNsv::OncoSVAlgoParam& s = svParam;

    if (has("given")) {
        svDisabled = true;
        smallFiles.given = val("given");
    }
    // The synthetic mode: 4 with --syn_mode, else the level of syndbgmode.
    synLevel = has("syn_mode") ? 4 : 0;
    if (const char* env = envSetting("SYNDBGMODE", "syndbgmode"))
        synLevel = parseIntOption(env, "syndbgmode", name, 0, 4);
    p.syn_mode = synLevel;
    s.syn_mode = synLevel != 0 ? 1 : 0;
    if (synLevel != 0) {
        p.filter_flags |= DEDO_NO_MAPQ_CAP | DEDO_IGNORE_NORMAL_LOD_LOC;
        p.pcr_indel_model = 0;
        p.min_map_qual = p.calc_min_map_qual = p.fg.minMapQual = 6;
        p.max_error_per_read = 3.0;
        p.assemble_mode = 4;
        for (int set : {SynThresholds::SNV, SynThresholds::SNV_CHRX, SynThresholds::INDEL, SynThresholds::INDEL_CHRX})
            for (int k = 0; k < SynThresholds::kCount; ++k) {
                const std::string o = std::string(SynThresholds::kPrefixes[set]) + "syn_" + SynThresholds::kNames[k];
                const auto it = optionMap.find(o);
                if (it != optionMap.end())
                    SYN_THRESHOLDS.value[set][k] = parseDoubleOption(it->second, o.c_str(), name, 0, kD);
            }
    }
    if (has("normal_sample")) smallFiles.normal_sample = svFiles.normal_sample = val("normal_sample");
    if (has("tumor_sample")) smallFiles.tumor_sample = svFiles.tumor_sample = val("tumor_sample");
    if (has("min_map_qual")) {
        const int32_t q = readInt("min_map_qual", 0, 255);
        p.min_map_qual = p.calc_min_map_qual = p.fg.minMapQual = q;
        s.min_maq_sv = q;
        s.min_map_qual_given = true;
    }
    if (has("MaxSVSize")) {
        s.MaxSVSize = readInt("MaxSVSize", 0, kN);
        s.MaxSVSize_given = true;
    }
    if (has("MinSVSize")) {
        s.MinSVSize = readInt("MinSVSize", 0, kN);
        s.MinSVSize_given = true;
    }
    if (has("SVIntrusionThres")) {
        s.SVIntrusionThres = readInt("SVIntrusionThres", 0, kN);
        s.SVIntrusionThres_given = true;
    }
    if (has("svtype")) {
        // Checked here: a name the stage would not know fails the run before
        // the pass, not after it.
        if (parseSvTypeList(val("svtype")) == 0)
            throw InvalidArgument(
                format_error("%s: --svtype %s selects no structural-variant type", name.c_str(), val("svtype")));
        s.sv_type = val("svtype");
    }
    if (has("ann_entropy")) p.ann_entropy = true;
    setInt("min_base_qual", p.min_base_qual, 0, 255);
    setInt("min_base_qual_asm", p.clip_min_base_qual, 0, 255);
    if (has("pcr_indel_model")) {
        static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
        int model = -1;
        for (int i = 0; i < 4; ++i)
            if (strcasecmp(val("pcr_indel_model"), kModels[i]) == 0) model = i;
        if (model < 0)
            throw InvalidArgument(format_error("%s: invalid PCR indel model %s", name.c_str(), val("pcr_indel_model")));
        p.pcr_indel_model = model;
    }
    setBool("phasing", p.phasing);
    setInt("phmm_chunk_size", p.phmm_chunk_size);
    setInt("prune_factor", p.prune_factor);
    setDouble("prune_init_err", p.prune_init_err, 0, 1);
    setDouble("prune_min_lod", p.prune_min_lod, -20, 200);
    setDouble("prune_min_seed_lod", p.prune_min_seed_lod, -20, 200);
    setInt("prune_max_variants", p.prune_max_variants);
    setInt("assemble_mode", p.assemble_mode);
    setInt("resample_depth", p.resample_depth);
    setInt("resample_read_len", p.resample_read_len);
    setInt("fg_min_base_qual", p.fg.fg_min_base_qual, 0, 255);
    setInt("fg_min_depth", p.fg.fg_min_depth);
    setInt("fg_min_indel_support", p.fg.fg_min_indel_support);
    setDouble("fg_min_indel_ratio", p.fg.fg_min_indel_ratio, 0, 1);
    setInt("fg_min_snp_support", p.fg.fg_min_snp_support);
    setDouble("fg_min_snp_ratio", p.fg.fg_min_snp_ratio, 0, 1);
    setInt("fg_min_scaffold_support", p.fg.fg_min_scaffold_support);
    setInt("fg_max_haplotype", p.fg.fg_max_haplotype);
    setBool("fg_extend_softclip", p.fg.fg_extend_softclip);
    // The threshold is a score per clipped base, negative by default: any
    // integer is accepted.
    setInt("fg_extend_softclip_thresh", p.fg.fg_extend_softclip_thresh, INT32_MIN, kN);
    if (has("dbsnp")) smallFiles.dbsnp = val("dbsnp");
    if (has("cosmic")) smallFiles.cosmic.assign(1, val("cosmic"));
    if (has("pon")) smallFiles.pon.assign(1, val("pon"));
    setFloat("min_init_tumor_lod", p.min_init_tumor_lod);
    setDouble("min_init_normal_lod", p.min_init_normal_lod);
    setFloat("min_tumor_lod", p.min_tumor_lod);
    setDouble("min_normal_lod", p.min_normal_lod);
    setFloat("min_dbsnp_normal_lod", p.min_dbsnp_normal_lod);
    setInt("max_normal_alt_cnt", p.max_normal_alt_cnt);
    setInt("max_normal_alt_qsum", p.max_normal_alt_qsum);
    setDouble("max_normal_alt_frac", p.max_normal_alt_frac, 0, 1);
    setFloat("min_tumor_allele_frac", p.min_tumor_allele_frac, 0, 1);
    setDouble("tumor_contamination_frac", p.tumor_contamination_frac, 0, 1);
    setDouble("normal_contamination_frac", p.normal_contamination_frac, 0, 1);
    setInt("contamination_downsample_mode", p.contamination_downsample_mode);
    if (has("kmer_sizes")) {
        const char* v = val("kmer_sizes");
        const bool append = *v == '+';
        const std::string list = append ? v + 1 : v;
        std::vector<int32_t> sizes = append ? p.kmer_sizes : std::vector<int32_t>();
        size_t at = 0;
        while (at < list.size()) {
            const size_t comma = std::min(list.find(',', at), list.size());
            const std::string item = list.substr(at, comma - at);
            char* end = nullptr;
            errno = 0;
            const long k = strtol(item.c_str(), &end, 0);
            // Every size is a k-mer length the assemblers can use: a whole
            // number from 1 to the largest k-mer they build.
            if (item.empty() || *end != 0 || errno == ERANGE || k < 1 || k > 255)
                throw InvalidArgument(format_error("%s: kmer size list %s", name.c_str(), list.c_str()));
            sizes.push_back((int32_t)k);
            at = comma + 1;
        }
        if (sizes.empty()) throw InvalidArgument(format_error("%s: kmer size list %s", name.c_str(), list.c_str()));
        p.kmer_sizes = sizes;
    }
    if (has("min_map_qual")) {
        const int32_t q = readInt("min_map_qual", 0, 255);
        p.min_map_qual = p.calc_min_map_qual = p.fg.minMapQual = q;
    }
    setBit("no_mapq_cap", DEDO_NO_MAPQ_CAP);
    setBit("ignore_normal_lod_loc", DEDO_IGNORE_NORMAL_LOD_LOC);
    setBit("filter_str_contraction", DEDO_FILTER_STR_CONTRACTION);
    setDouble("max_error_per_read", p.max_error_per_read);
    setBool("clip_by_minbq", p.clip_by_minbq);
    if (has("trim_primer")) {
        p.trim_primer = val("trim_primer");
        p.clip_by_minbq = true;
    }
    setDouble("filter_t_alt_frac", p.filter_t_alt_frac, 0, 1);
    setDouble("min_normalLOD_active", p.min_normalLOD_active);
    setInt("max_normalAlt_active", p.max_normalAlt_active);
    setDouble("max_fisher_pv_active", p.max_fisher_pv_active, 0, 1);
    if (has("area_info")) smallFiles.area_info = val("area_info");
    if (has("bam_output")) smallFiles.bam_output = val("bam_output");
    if (has("trim_soft_clip")) p.read_clip_flags |= 1;
    setInt("max_locus_gap", s.max_locus_gap);
    setInt("min_read_support", s.min_read_support);
    setInt("max_seq_padding", s.max_seq_padding);
    setInt("min_mut_len", s.min_mut_len);
    setInt("init_min_read_support", s.init_min_read_support);
    setInt("max_isize", s.max_isize);
    setInt("min_isize", s.min_isize);
    setInt("min_maq_sv", s.min_maq_sv, 0, 255);
    if (!smallFiles.dbsnp.empty() && ctx->reference != nullptr &&
        !checkVcfContigs(ctx->reference, smallFiles.dbsnp.c_str(), false))
        throw InvalidArgument(format_error("%s: Contigs in vcf %s are not compatible with reference", name.c_str(),
                                           smallFiles.dbsnp.c_str()));
    if (!maskExtGiven && synLevel != 4) sv_mask_ext = 0;
    // The files the run reads and writes, for the output-over-input check.
    for (const std::string* f : {&smallFiles.dbsnp, &smallFiles.given, &p.trim_primer})
        if (!f->empty()) inputFiles.push_back(*f);
    for (const std::vector<std::string>* l : {&smallFiles.cosmic, &smallFiles.pon})
        inputFiles.insert(inputFiles.end(), l->begin(), l->end());
    for (const std::string* f : {&smallFiles.area_info, &smallFiles.bam_output})
        if (!f->empty()) outputFiles.push_back(*f);
    (void)boolText;
}

void TNfocus::setRunMode(const std::vector<std::string>& positionals)
{
    if (positionals.empty()) throw InvalidArgument(format_error("%s: missing output file", name.c_str()));
    if (positionals.size() > 1 && mergeMode == 0)
        throw InvalidArgument(format_error("%s: extra argument after output", name.c_str()));
    outputPath = positionals[0];
    if (mergeMode != 0) {
        if (ctx->mode != MODE_NON_TRAVERSAL)
            throw InvalidArgument(format_error("%s: --merge must not have input reference or bam files", name.c_str()));
        if (positionals.size() < 2) throw InvalidArgument(format_error("%s: no partial files for merge", name.c_str()));
        commandLine.output = outputPath;
        commandLine.parts.assign(positionals.begin() + 1, positionals.end());
        commandLine.merge = true;
        for (const std::string& part : commandLine.parts)
            if (sameFile(outputPath, part))
                throw InvalidArgument(format_error("%s: Output file %s is also an input", name.c_str(), part.c_str()));
        merging = true;
        modeMask |= 1u << MODE_NON_TRAVERSAL;
        inputFiles.insert(inputFiles.end(), commandLine.parts.begin(), commandLine.parts.end());
        outputFiles.push_back(outputPath);
        return;
    }
    refuseOutputOverInput(*ctx, name, outputPath);
    outputFiles.push_back(outputPath);
    if (sv_solver) {
        if (ctx->mode == MODE_SHARDED)
            throw InvalidArgument(format_error("%s: --sv_solver and sharded mode are exclusive", name.c_str()));
        if (!preOutputGiven || !dataOutputGiven || !mateOutputGiven)
            throw InvalidArgument(
                format_error("%s: --sv_solver requires options --pre_output --sv_data_tmp_output --sv_mate_tmp_output",
                             name.c_str()));
        smallVcfPath = smallFiles.pre_output;
        svDataPath = svFiles.data_output;
        svMatePath = svFiles.mate_output;
        for (const std::string* f : {&smallVcfPath, &svDataPath, &svMatePath}) inputFiles.push_back(*f);
    } else if (ctx->mode == MODE_SHARDED) {
        if (preOutputGiven)
            throw InvalidArgument(format_error("%s: sharded mode doesn't need --pre_output", name.c_str()));
        if (!svDisabled && (!dataOutputGiven || !mateOutputGiven))
            throw InvalidArgument(format_error(
                "%s: sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output", name.c_str()));
        smallFiles.pre_output = outputPath;
        smallVcfPath = outputPath;
        svDataPath = svFiles.data_output;
        svMatePath = svFiles.mate_output;
    } else if (svDisabled) {
        smallFiles.pre_output = outputPath;
        smallVcfPath = outputPath;
    }
    if (!sv_solver) {
        for (const std::string* f : {&smallFiles.pre_output, &svFiles.data_output, &svFiles.mate_output})
            if (!f->empty() && *f != outputPath) outputFiles.push_back(*f);
    }
    svFiles.base_name = outputPath + "_sv.data";
    if (smallFiles.pre_output.empty()) smallFiles.default_output = outputPath + "_pre.vcf.gz";
    modeMask |= 1u << MODE_SHARDED;
    if (sv_solver) return;
    smallCaller = std::make_unique<DEdozirerevaNovo>(*ctx, name, smallParam, smallFiles);
    if (!svDisabled)
        svCaller = std::make_unique<TNsv>(*ctx, name, svParam, svFiles.normal_sample, svFiles.tumor_sample,
                                          svFiles.base_name, svFiles.data_output, svFiles.mate_output);
}

void TNfocus::mergeParts(const std::string& output, const std::vector<std::string>& parts)
{
    Algo::init();
    if (mergeMode == 1) {
        GenomeIndex::Param ip;
        ip.format = "vcf";
        ip.gvcf = true;
        mergeVcfParts(name, parts, [&]() {
            VCFHeader none;
            return VariantCallAlgo::createWriter(name, output, {}, none, ip);
        });
        return;
    }
    // The evidence files: each part read through first, so that a damaged
    // or foreign part is refused (naming its file and line) before anything
    // is merged; then merged by position in the contig order of the first
    // one's header.
    for (const std::string& part : parts) checkEvidenceFile(part, mergeMode == 3);
    IOHandle* in = IOHandle::openCompressed(parts[0].c_str(), "r");
    if (in == nullptr)
        throw InvalidArgument(format_error("Failed to open file %s: %s", parts[0].c_str(), strerror(errno)));
    // Evidence files have no sample columns: only the stream's errors and
    // the contig lines matter.
    VCFHeader header;
    header.read(in);
    const std::string err = in->error() != 0 ? in->strerror() : "";
    delete in;
    if (!err.empty()) throw InvalidArgument(format_error("Failed to read file %s: %s", parts[0].c_str(), err.c_str()));
    const std::map<std::string, std::vector<Contig>> sets = header.getContigs();
    if (sets.empty())
        throw InvalidArgument(format_error("%s: partial file %s has no contig lines", name.c_str(), parts[0].c_str()));
    mergeVcfFiles(name, sets.begin()->second, parts, output.c_str(), nullptr, 0, nullptr);
}

void TNfocus::init()
{
    if (helpMode() || ctx->mode == MODE_NON_TRAVERSAL) return;
    Algo::init();
    if (smallCaller) smallCaller->init();
    if (svCaller) svCaller->init();
    // The depth files are read by the structural-variant stage of this run:
    // a sharded run, which calls no structural variants, counts nothing.
    if (output_sv_pileup && svCaller && ctx->mode != MODE_SHARDED) {
        depthFiles = std::make_unique<CoverageWriter>(
            ctx->tempDir, std::vector<std::string>{"sv_normal_pileup", "sv_tumor_pileup"}, keep_tmp_output);
        svCaller->coverage = depthFiles.get();
    }
}

std::unique_ptr<Algo::Engine> TNfocus::createEngine(const AlgoContext& c, int index)
{
    auto e = std::make_unique<Engine>(c, this);
    if (sv_solver) return e;
    if (smallCaller && !smallDisabled) e->small = smallCaller->createEngine(c, index);
    if (svCaller) e->sv = svCaller->createEngine(c, index);
    return e;
}

TNfocus::Engine::Engine(const AlgoContext& c, TNfocus* a) : Algo::Engine(c, a), solverOnly(a->sv_solver) {}

ReadWindow TNfocus::Engine::prepare()
{
    if (solverOnly) return Algo::Engine::prepare();
    ReadWindow w{UINT32_MAX, 0};
    for (Algo::Engine* e : {small.get(), sv.get()}) {
        if (e == nullptr) continue;
        const ReadWindow inner = e->prepare();
        w.start = std::min(w.start, inner.start);
        w.end = std::max(w.end, inner.end);
    }
    if (w.start > w.end) w = Algo::Engine::prepare();
    return w;
}

Locus TNfocus::Engine::exec(Locus from, Locus to)
{
    if (solverOnly) return from;
    Locus low = to;
    for (Algo::Engine* e : {small.get(), sv.get()})
        if (e != nullptr) low = std::min(low, e->exec(from, to));
    return low;
}

std::unique_ptr<Algo::Result> TNfocus::Engine::result()
{
    auto r = std::make_unique<TNfocus::Result>();
    if (solverOnly) return r;
    if (small) r->small = resultAs<DEdozirerevaNovoBase::Result>(small->result());
    if (sv) r->sv = resultAs<TNsv::Result>(sv->result());
    return r;
}

void TNfocus::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    auto r = resultAs<TNfocus::Result>(std::move(result));
    if (sv_solver || r == nullptr) return;
    if (smallCaller && r->small) smallCaller->output(piece, std::move(r->small));
    if (svCaller && r->sv) svCaller->output(piece, std::move(r->sv));
}

void TNfocus::finish()
{
    if (helpMode() || ctx->mode == MODE_NON_TRAVERSAL) return;
    std::unique_ptr<TNsv> sv;
    if (svCaller) {
        svCaller->finish();
        svDataPath = svCaller->data_tmp_output;
        svMatePath = svCaller->mate_tmp_output;
        sv = std::move(svCaller);
    } else if (sv_solver) {
        // The given evidence files are read as they are: the inner caller
        // only resolves the samples and is never finished.
        sv = std::make_unique<TNsv>(*ctx, name, svParam, svFiles.normal_sample, svFiles.tumor_sample, svFiles.base_name,
                                    svFiles.data_output, svFiles.mate_output);
    }
    if (smallCaller) {
        smallCaller->finish();
        smallVcfPath = smallCaller->outputPath;
        smallCaller.reset();
    }
    if (ctx->mode == MODE_SHARDED) return;
    // The files read back below are complete: in place now, not at the end
    // of the run.
    for (const std::string* f : {&smallVcfPath, &svDataPath, &svMatePath})
        if (!f->empty()) commitOutputNow(*f);
    // The intermediate files nobody asked for are removed after the merge,
    // and also when the run fails before: none is left looking like a
    // result.
    if (!keep_tmp_output) {
        if (!preOutputGiven && !smallVcfPath.empty()) registerTemporaryFile(smallVcfPath);
        if (!dataOutputGiven && !svDataPath.empty()) registerTemporaryFile(svDataPath);
        if (!mateOutputGiven && !svMatePath.empty()) registerTemporaryFile(svMatePath);
    }
    if (sv) callStructuralVariants(*sv);
    mergeCalls();
}

void TNfocus::callStructuralVariants(TNsv& inner)
{
    if (svDisabled) return;
    // The stage writes its calls as bgzip with an index.
    svVcfPath = Algo::tempfile(ctx->tempDir, outputPath + "_sv.vcf.gz", 7);
    inner.data_tmp_output = svDataPath;
    inner.mate_tmp_output = svMatePath;
    inner.call_output = svVcfPath;
    // The command is shell text; the file names reach it as arguments.
    inner.map_command = sv_map_cmd;
    inner.map_messages = sv_debug;
    inner.somatic_stage = true;
    inner.stage_debug = sv_debug;
    if (depthFiles) {
        inner.depth_prefixes = depthFiles->prefixes();
        inner.mean_depth = {depthFiles->meanDepth(0), depthFiles->meanDepth(1)};
    }
    inner.coverage = nullptr;
    inner.finish();
    depthFiles.reset();
    commitOutputNow(svVcfPath);
    if (!keep_tmp_output) registerTemporaryFile(svVcfPath);
}

namespace {

// One data line of either input while merging.
struct MergeRecord {
    std::string line;
    int32_t contig = -1;
    uint32_t pos = 0;
    int32_t end = 0;
    int32_t maskStart = 0, maskEnd = 0;
};

// Reads one line (the line end kept) into line; false at the end.  A read
// error ends the run rather than the merge quietly losing the records after it.
bool readLine(IOHandle* in, std::string& line, const std::string& algo, const std::string& path)
{
    if (in->readLine(line) < 0)
        throw RuntimeError(format_error("%s: Failed to read from file %s, %s", algo.c_str(), path.c_str(),
                                        in->error() != 0 ? in->strerror() : std::strerror(errno)));
    return !line.empty();
}

// Parses a data line into rec (contig, pos, end); false when it is not one.
bool parseRecord(const std::string& text, const std::map<std::string, int>& contigs, MergeRecord& rec,
                 std::string* info, std::string* filter)
{
    std::string copy = text;
    while (!copy.empty() && (copy.back() == '\n' || copy.back() == '\r')) copy.pop_back();
    VCFCache::Event e;
    if (e.parse(copy.data()) < 0) return false;
    const auto it = contigs.find(e.chrom());
    if (it == contigs.end()) return false;
    rec.contig = it->second;
    rec.pos = (uint32_t)e.pos;
    rec.end = e.end;
    if (info != nullptr) *info = e.info();
    if (filter != nullptr) *filter = e.filter();
    return true;
}

// The whole number of INFO text starting at `at` (up to ',' or ';'); false,
// with value unchanged, when it is no number.
bool infoLong(const std::string& info, size_t at, int64_t& value)
{
    const size_t stop = std::min(info.find_first_of(",;", at), info.size());
    int64_t v = 0;
    if (parseLong(info.substr(at, stop - at).c_str(), v) != 0) return false;
    value = v;
    return true;
}

// The masked span of a structural-variant record.
void svRecordSpan(const MergeRecord& rec, const std::string& info, int32_t ext, int32_t& start, int32_t& end)
{
    int64_t s = rec.pos, e = rec.end;
    size_t at = 0;
    while (at < info.size()) {
        const size_t semi = std::min(info.find(';', at), info.size());
        if (info.compare(at, 4, "END=") == 0) {
            infoLong(info, at + 4, e);
            break;
        }
        at = semi + 1;
    }
    if (info.find("IMPRECISE") != std::string::npos) {
        const size_t cp = info.find("CIPOS=");
        int64_t shift = 0;
        if (cp != std::string::npos && infoLong(info, cp + 6, shift)) s = std::max<int64_t>(0, s + shift);
        const size_t ce = info.find("CIEND=");
        if (ce != std::string::npos) {
            const size_t comma = info.find(',', ce);
            if (comma != std::string::npos && infoLong(info, comma + 1, shift)) e = std::max<int64_t>(0, e + shift);
        }
    }
    s = ext < s ? s - ext : 0;
    e += ext;
    start = (int32_t)std::min<int64_t>(s, INT32_MAX);
    end = (int32_t)std::min<int64_t>(e, INT32_MAX);
}

int removeFileAndIndex(const std::string& path)
{
    static const char* const kSuffixes[][2] = {{".bam", ".bai"}, {".cram", ".crai"}, {".cram", ".bai"},
                                               {".vcf", ".idx"}, {".gvcf", ".idx"},  {".gz", ".tbi"}};
    std::vector<std::string> files{path};
    for (const auto& s : kSuffixes) {
        const size_t n = strlen(s[0]);
        if (path.size() >= n && path.compare(path.size() - n, n, s[0]) == 0) files.push_back(path + s[1]);
    }
    for (const std::string& f : files)
        if (remove(f.c_str()) != 0) return -1;
    return 0;
}

} // namespace

void TNfocus::mergeCalls()
{
    if (svDisabled) return;
    std::unique_ptr<IOHandle> small(IOHandle::openCompressed(smallVcfPath.c_str(), "r"));
    if (!small) throw RuntimeError(format_error("Failed to open file %s, %s", smallVcfPath.c_str(), strerror(errno)));
    std::unique_ptr<IOHandle> sv(IOHandle::openCompressed(svVcfPath.c_str(), "r"));
    if (!sv) throw RuntimeError(format_error("Failed to open file %s, %s", svVcfPath.c_str(), strerror(errno)));
    VCFHeader a, b;
    if (!a.read(small.get()))
        throw RuntimeError(format_error("%s: failed to read the header of %s", name.c_str(), smallVcfPath.c_str()));
    if (!b.read(sv.get()))
        throw RuntimeError(format_error("%s: failed to read the header of %s", name.c_str(), svVcfPath.c_str()));
    b.samples.clear();
    std::vector<int> sampleIndex;
    a.merge(b, sampleIndex);
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    ctx->reference->getContigs(contigs, contigIndex);

    // The structural-variant records that pass, sorted.
    std::deque<MergeRecord> svRecords;
    {
        sv->seek(0, SEEK_SET);
        std::string line, info, filter;
        while (readLine(sv.get(), line, name, svVcfPath)) {
            if (line[0] == '#') continue;
            MergeRecord rec;
            if (!parseRecord(line, contigIndex, rec, &info, &filter)) continue;
            if (filter != "." && filter != "PASS") continue;
            svRecordSpan(rec, info, sv_mask_ext, rec.maskStart, rec.maskEnd);
            rec.line = line;
            if (rec.line.back() != '\n') rec.line += '\n';
            svRecords.push_back(std::move(rec));
        }
    }
    std::stable_sort(svRecords.begin(), svRecords.end(), [](const MergeRecord& x, const MergeRecord& y) {
        return x.contig != y.contig ? x.contig < y.contig : x.pos < y.pos;
    });

    GenomeIndex::Param ip;
    ip.format = "vcf";
    VCFWriter writer(name, ip);
    writer.open(outputPath);
    if (writer.index != nullptr) writer.index->setContigs(contigs);
    writer.writeHeader(a);
    int32_t current = -1;
    auto write = [&](const MergeRecord& rec) {
        if (rec.contig != current) {
            if (current >= 0) writer.endContig(false);
            writer.startContig(contigs[(size_t)rec.contig].name);
            current = rec.contig;
        }
        if (writer.out->write(rec.line.data(), rec.line.size()) != (ssize_t)rec.line.size())
            throw RuntimeError(format_error("%s: Failed to write to file %s: %s", name.c_str(), outputPath.c_str(),
                                            writer.out->strerror()));
        writer.addIndexEntry(rec.pos, (uint32_t)std::max<int32_t>(rec.end, (int32_t)rec.pos + 1));
    };
    const MergeRecord* next = svRecords.empty() ? nullptr : &svRecords.front();
    const MergeRecord* prev = nullptr;
    auto masked = [&](const MergeRecord& r) {
        if (sv_mask_ext == 0) return false;
        for (const MergeRecord* m : {next, prev})
            if (m != nullptr && m->contig == r.contig && m->maskStart < r.end && (int64_t)r.pos < m->maskEnd)
                return true;
        return false;
    };
    size_t svAt = 0;
    small->seek(0, SEEK_SET);
    std::string line;
    while (readLine(small.get(), line, name, smallVcfPath)) {
        if (line[0] == '#') continue;
        MergeRecord rec;
        if (!parseRecord(line, contigIndex, rec, nullptr, nullptr))
            throw RuntimeError(format_error("%s: unexpected record in %s: %s", name.c_str(), smallVcfPath.c_str(),
                                            line.substr(0, 200).c_str()));
        rec.line = line;
        if (rec.line.back() != '\n') rec.line += '\n';
        while (svAt < svRecords.size()) {
            const MergeRecord& s = svRecords[svAt];
            if (s.contig > rec.contig || (s.contig == rec.contig && s.pos > rec.pos)) break;
            write(s);
            prev = &s;
            ++svAt;
            if (svAt < svRecords.size()) next = &svRecords[svAt];
        }
        if (!masked(rec)) write(rec);
    }
    for (; svAt < svRecords.size(); ++svAt) write(svRecords[svAt]);
    const bool smallBad = small->error() != 0, svBad = sv->error() != 0;
    const std::string smallErr = smallBad ? small->strerror() : "", svErr = svBad ? sv->strerror() : "";
    if (smallBad) throw RuntimeError(format_error("%s: %s", name.c_str(), smallErr.c_str()));
    if (svBad) throw RuntimeError(format_error("%s: %s", name.c_str(), svErr.c_str()));
    if (current >= 0) writer.endContig(false);
    writer.close();
    small.reset();
    sv.reset();
    if (keep_tmp_output) return;
    if (!preOutputGiven && !smallVcfPath.empty()) removeFileAndIndex(smallVcfPath);
    removeFileAndIndex(svVcfPath);
    if (!dataOutputGiven && !svDataPath.empty()) removeFileAndIndex(svDataPath);
    if (!mateOutputGiven && !svMatePath.empty()) removeFileAndIndex(svMatePath);
}

void TNfocus::addStats(Stats& stats)
{
    stats["output file size"].push_back(std::to_string((long)IOHandle::fileSize(outputPath.c_str())));
}
