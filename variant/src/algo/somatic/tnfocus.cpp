// The TNfocus algo: options, run modes, the two inner callers, the engine
// that drives both, and the merged output.
#include "algo/somatic/tnfocus.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "algo/assembler/assembly_option_rows.h"
#include "algo/frame/option_set.h"
#include "algo/frame/part_merge.h"
#include "algo/sv/coverage_writer.h"
#include "algo/sv/evidence_reader.h"
#include "algo/sv/sv_vcf_output.h"
#include "algo/callbase/variant_call_algo.h"
#include "base/env.h"
#include "base/error.h"
#include "base/named_warning.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "base/text_util.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_merge.h"
#include "readdata/vcf/vcf_writer.h"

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

using T = TNfocus;

constexpr double kNoLimit = HUGE_VAL;

T& owner(void* o) { return algoOwner<T>(o); }

// TNfocus reads its numbers the way strtol and strtod do (an integer may be
// octal or hexadecimal) and words its errors "<option> val <value> is not an
// integer >= 0" and the like; a k-mer size above 255 is no size the
// assemblers build.
const assemblyRows::Reading kReading{&kValStyle, true, 0, false, true, 0, 255};

// An integer option that sets more than one field (or none), read and
// refused like the rows.
int32_t intOf(const std::string& algo, const char* option, const char* value, double lo, double hi)
{
    return int32_t(readIntValue(algo, optInt(option, nullptr, OptionField{}, lo, hi).styled(&kValStyle), value));
}

int32_t intOf(void* o, const char* option, const char* value, double lo, double hi)
{
    return intOf(owner(o).name, option, value, lo, hi);
}

// A 0 or 1 option that clears or sets one bit of the small-variant filter
// flags.
void filterBit(void* o, const char* option, uint8_t bit, const char* value)
{
    uint8_t& flags = owner(o).smallParam.filter_flags;
    flags = intOf(o, option, value, 0, 1) != 0 ? uint8_t(flags | bit) : uint8_t(flags & ~bit);
}

void detectors(void* o, const char* value, bool disable)
{
    T& a = owner(o);
    for (const std::string& item : splitString(value, ',')) {
        if (strcasecmp(item.c_str(), "snv_indel") == 0)
            a.smallDisabled = disable;
        else if (strcasecmp(item.c_str(), "sv") == 0)
            a.svDisabled = disable;
        else
            throw InvalidArgument(named_error(a.name, "Unknown detector %s", item.c_str()));
    }
}

// The synthetic-mode threshold I (set I / kCount, entry I % kCount) as
// given to this TNfocus: it reaches the process-wide SYN_THRESHOLDS only in
// the synthetic mode, known once the whole line is read.
template <size_t I>
void* thresholdAt(void* o)
{
    return &owner(o).givenThresholds.value[I / SynThresholds::kCount][I % SynThresholds::kCount];
}

template <size_t... I>
std::vector<void* (*)(void*)> thresholdFields(std::index_sequence<I...>)
{
    return {&thresholdAt<I>...};
}

// A synthetic-mode threshold given: its value read into this TNfocus's own
// table; a value the row refuses is kept as its error, which counts only in
// the synthetic mode (outside it the thresholds are accepted and ignored).
void thresholdGiven(void* o, const OptionSpec& row, const char* value)
{
    OptionSpec read = row;
    read.rowHandler = nullptr;
    try {
        OptionSet::applyValue(owner(o).name, read, o, value);
        owner(o).thresholdErrors.erase(row.name);
    } catch (const InvalidArgument& e) {
        owner(o).thresholdErrors[row.name] = e.what();
    }
}

// The synthetic-mode thresholds' rows: [begin, end) of the table.
size_t thresholdBegin = 0, thresholdEnd = 0;

void mergeForm(void* o, int32_t mode)
{
    owner(o).mergeMode = mode;
    owner(o).merging = true;
}

// Rows accepted with a value for the command lines of other tools and not
// used.
OptionSpec unused(const char* name) { return {name, 1, 0, nullptr}; }

// The option rows in table order (stable storage for the generated
// threshold names).
const std::vector<OptionSpec>& optionRows()
{
    static std::vector<std::string> thresholdNames;
    static std::vector<OptionSpec> rows;
    if (!rows.empty()) return rows;
    constexpr double n = INT32_MAX, q = 255;
    const auto bits = [](const char* name, void (*h)(void*, const char*)) { return optCustom(name, 1, nullptr, h); };
    rows = {
        optInt("max_locus_gap", nullptr, ALGO_FIELD(T, svParam.max_locus_gap), 0, n),
        optInt("min_read_support", nullptr, ALGO_FIELD(T, svParam.min_read_support), 0, n),
        optInt("max_seq_padding", nullptr, ALGO_FIELD(T, svParam.max_seq_padding), 0, n),
        optInt("min_mut_len", nullptr, ALGO_FIELD(T, svParam.minClipLen), 0, n),
        optInt("init_min_read_support", nullptr, ALGO_FIELD(T, svParam.init_min_read_support), 0, n),
        // Applied after the line (it overrides min_map_qual wherever it stands).
        optInt("min_maq_sv", nullptr, ALGO_FIELD(T, minMaqSv), 0, q),
        // Outputs of the run, or with --sv_solver its inputs: declared by
        // TNfocus::setRunMode once the mode is known, like --pre_output.
        optPath("sv_data_tmp_output", nullptr, ALGO_FIELD(T, svFiles.data_output)).roleByAlgo(),
        optPath("sv_mate_tmp_output", nullptr, ALGO_FIELD(T, svFiles.mate_output)).roleByAlgo(),
        optInt("SVIntrusionThres", nullptr, ALGO_FIELD(T, svParam.SVIntrusionThres), 0, n),
        optInt("MinSVSize", nullptr, ALGO_FIELD(T, svParam.MinSVSize), 0, n),
        optInt("MaxSVSize", nullptr, ALGO_FIELD(T, svParam.MaxSVSize), 0, n),
        unused("MinMutLen"),
        unused("MinReadSupport"),
        unused("InitMinMutLen"),
        unused("InitMinReadSupport"),
        unused("gaptolinit"),
        optCustom("svtype", 1,
                  "Structural-variant types to call: comma list of DEL, INV,\nDUP, FUS, ALL; -TYPE removes one "
                  "from ALL (ALL,-FUS)\n(default: FUS; DEL,INV,DUP with --syn_mode)",
                  [](void* o, const char* v) {
                      // Checked here: a name the stage would not know fails
                      // the run before the pass, not after it; so does a
                      // list that selects nothing (a removal without ALL).
                      if (parseSvTypeList(v) == 0)
                          throw InvalidArgument(
                              named_error(owner(o).name,
                                          "--svtype %s selects no structural-variant type (a removal counts "
                                          "only after ALL, as in ALL,-FUS)",
                                          v));
                      owner(o).svParam.sv_type = v;
                  }),
        unused("MinSVMatchedLen"),
        unused("isize_margin"),
        unused("MinReadPairSupport"),
        optText("normal_sample", "Normal sample name", ALGO_FIELD(T, smallFiles.normal_sample)),
        optText("tumor_sample", "Tumor sample name", ALGO_FIELD(T, smallFiles.tumor_sample)),
        optCustom("min_map_qual", 1, nullptr,
                  [](void* o, const char* v) {
                      const int32_t mq = intOf(o, "min_map_qual", v, 0, q);
                      DEdozirerevaNovoBase::Param& p = owner(o).smallParam;
                      p.min_map_qual = p.calc_min_map_qual = p.fg.minMapQual = mq;
                      owner(o).svParam.min_maq_sv = mq;
                      owner(o).svParam.min_map_qual_given = true;
                  }),
        optFlag("syn_mode", nullptr, ALGO_FIELD(T, synMode)),
        optInt("max_isize", nullptr, ALGO_FIELD(T, svParam.max_isize), 0, n),
        optInt("min_isize", nullptr, ALGO_FIELD(T, svParam.min_isize), 0, n),
        optInt("min_base_qual", "Minimal base quality to consider in calling\n(default: 15)",
               ALGO_FIELD(T, smallParam.min_base_qual), 0, q),
        assemblyRows::minBaseQualAsm<T, &T::smallParam, &DEdozirerevaParam::clip_min_base_qual>(kReading),
        assemblyRows::pcrIndelModel<T, &T::smallParam>(
            "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)", kReading),
        optInt("phasing", "Disable/enable phasing: 0 or 1 (default: 1)", ALGO_FIELD(T, smallParam.phasing), 0, 1),
        assemblyRows::phmmChunkSize<T, &T::smallParam>(kReading),
        assemblyRows::pruneFactor<T, &T::smallParam>("Pruning factor in the kmer graph (default: 2)", kReading),
    };
    assemblyRows::append(rows, assemblyRows::adaptivePruning<T, &T::smallParam>(kReading));
    assemblyRows::append(rows,
                         {
                             assemblyRows::trimSoftClip<T, &T::smallParam, &DEdozirerevaParam::read_clip_flags>(),
                             optInt("assemble_mode", nullptr, ALGO_FIELD(T, smallParam.assemble_mode), 0, n),
                             optInt("resample_depth", nullptr, ALGO_FIELD(T, smallParam.resample_depth), 0, n),
                             optInt("resample_read_len", nullptr, ALGO_FIELD(T, smallParam.resample_read_len), 0, n),
                         });
    assemblyRows::append(rows, assemblyRows::featureGraph<T, &T::smallParam>(kReading));
    assemblyRows::append(
        rows,
        {
            optText("normal_sample", nullptr, ALGO_FIELD(T, smallFiles.normal_sample)),
            optText("tumor_sample", nullptr, ALGO_FIELD(T, smallFiles.tumor_sample)),
            optPath("dbsnp", "dbSNP file", ALGO_FIELD(T, smallFiles.dbsnp)).letter('d'),
            // One file each: a later value replaces an earlier one.
            optCustom("cosmic", 1, "Cosmic file",
                      [](void* o, const char* v) { owner(o).smallFiles.cosmic.assign(1, v); })
                .reads(),
            optCustom("pon", 1, "Panel-of-normal file",
                      [](void* o, const char* v) { owner(o).smallFiles.pon.assign(1, v); })
                .reads(),
            optReal("min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 4.0)",
                    ALGO_FIELD(T, smallParam.min_init_tumor_lod), 0, kNoLimit),
            optReal("min_init_normal_lod", "Minimum normalLOD for candidate selection (default: 0.5)",
                    ALGO_FIELD(T, smallParam.min_init_normal_lod), 0, kNoLimit),
            optReal("min_tumor_lod", "Minimum tumorLOD (default: 6.3)", ALGO_FIELD(T, smallParam.min_tumor_lod), 0,
                    kNoLimit),
            optReal("min_normal_lod", "Minimum normalLOD (default: 2.2)", ALGO_FIELD(T, smallParam.min_normal_lod), 0,
                    kNoLimit),
            optReal("min_dbsnp_normal_lod", "Minimum normalLOD at dbSNP site (default: 5.5)",
                    ALGO_FIELD(T, smallParam.min_dbsnp_normal_lod), 0, kNoLimit),
            optInt("max_normal_alt_cnt", nullptr, ALGO_FIELD(T, smallParam.max_normal_alt_cnt), 0, n),
            optInt("max_normal_alt_qsum", nullptr, ALGO_FIELD(T, smallParam.max_normal_alt_qsum), 0, n),
            optReal("max_normal_alt_frac", nullptr, ALGO_FIELD(T, smallParam.max_normal_alt_frac), 0, 1),
            optReal("min_tumor_allele_frac", nullptr, ALGO_FIELD(T, smallParam.min_tumor_allele_frac), 0, 1),
            optReal("tumor_contamination_frac", "Estimated tumor contamination fraction (default: 0.)",
                    ALGO_FIELD(T, smallParam.tumor_contamination_frac), 0, 1),
            optReal("normal_contamination_frac", "Estimated normal contamination fraction (default: 0.)",
                    ALGO_FIELD(T, smallParam.normal_contamination_frac), 0, 1),
            optInt("contamination_downsample_mode", nullptr, ALGO_FIELD(T, smallParam.contamination_downsample_mode), 0,
                   n),
            assemblyRows::kmerSizes<T, &T::smallParam>(kReading),
            bits("no_mapq_cap", [](void* o, const char* v) { filterBit(o, "no_mapq_cap", DEDO_NO_MAPQ_CAP, v); }),
            bits("ignore_normal_lod_loc",
                 [](void* o, const char* v) { filterBit(o, "ignore_normal_lod_loc", DEDO_IGNORE_NORMAL_LOD_LOC, v); }),
            bits(
                "filter_str_contraction",
                [](void* o, const char* v) { filterBit(o, "filter_str_contraction", DEDO_FILTER_STR_CONTRACTION, v); }),
            optReal("max_error_per_read", nullptr, ALGO_FIELD(T, smallParam.max_error_per_read), 0, kNoLimit),
            optInt("clip_by_minbq", nullptr, ALGO_FIELD(T, smallParam.clip_by_minbq), 0, 1),
            // The primer table clips by base quality whatever clip_by_minbq says
            // (the row comes after it).
            optCustom("trim_primer", 1, "Trim primer",
                      [](void* o, const char* v) {
                          owner(o).smallParam.trim_primer = v;
                          owner(o).smallParam.clip_by_minbq = true;
                      })
                .reads(),
            optReal("filter_t_alt_frac", nullptr, ALGO_FIELD(T, smallParam.filter_t_alt_frac), 0, 1),
            optReal("min_normalLOD_active", nullptr, ALGO_FIELD(T, smallParam.min_normalLOD_active), 0, kNoLimit),
            optInt("max_normalAlt_active", nullptr, ALGO_FIELD(T, smallParam.max_normalAlt_active), 0, n),
            optReal("max_fisher_pv_active", nullptr, ALGO_FIELD(T, smallParam.max_fisher_pv_active), 0, 1),
            optPath("area_info", nullptr, ALGO_FIELD(T, smallFiles.area_info)).writes(),
            optPath("given", "Call only the variants given in a vcf file", ALGO_FIELD(T, smallFiles.given)),
            optFlag("ann_entropy", nullptr, ALGO_FIELD(T, smallParam.ann_entropy)),
            optPath("bam_output", nullptr, ALGO_FIELD(T, smallFiles.bam_output)).writes(),
        });
    thresholdBegin = rows.size();
    const std::vector<void* (*)(void*)> at = thresholdFields(std::make_index_sequence<4 * SynThresholds::kCount>());
    thresholdNames.reserve(at.size());
    for (int set = 0; set < 4; ++set)
        for (int k = 0; k < SynThresholds::kCount; ++k) {
            thresholdNames.push_back(std::string(SynThresholds::kPrefixes[set]) + "syn_" + SynThresholds::kNames[k]);
            rows.push_back(optReal(thresholdNames.back().c_str(), nullptr,
                                   OptionField{at[size_t(set * SynThresholds::kCount + k)], FieldType::Double}, 0,
                                   kNoLimit));
            rows.back().rowHandler = &thresholdGiven;
        }
    thresholdEnd = rows.size();
    assemblyRows::append(
        rows,
        {
            optInt("sv_mask_ext", nullptr, ALGO_FIELD(T, sv_mask_ext), 0, n),
            optCustom("sv_map_cmd", 1, nullptr,
                      [](void* o, const char* v) {
                          // An empty or blank command would run no aligner:
                          // refused alike, before the pass.
                          if (std::string(v).find_first_not_of(" \t\n") == std::string::npos)
                              throw InvalidArgument(named_error(owner(o).name, "--sv_map_cmd names no command"));
                          owner(o).sv_map_cmd = v;
                      }),
            optFlag("output_sv_pileup",
                    "Weigh deletions and duplications by the per-base depth\nof both samples (temporary files, 4 bytes "
                    "per base\nper sample)",
                    ALGO_FIELD(T, output_sv_pileup)),
            optFlag("sv_debug", nullptr, ALGO_FIELD(T, sv_debug)),
            optCustom("read_flag_mask", 1, nullptr,
                      [](void* o, const char* v) {
                          owner(o).smallParam.read_flag_mask = owner(o).svParam.read_flag_mask = v;
                      }),
            optCustom("disable_detector", 1, "Disable variant detector: snv_indel or sv",
                      [](void* o, const char* v) { detectors(o, v, true); }),
            optCustom("enable_detector", 1, nullptr, [](void* o, const char* v) { detectors(o, v, false); }),
            // The last merge option given wins; each asks for the merge form
            // of the command line.
            optCustom("merge", 0, nullptr, [](void* o, const char*) { mergeForm(o, 1); }),
            optCustom("merge_sv_data", 0, nullptr, [](void* o, const char*) { mergeForm(o, 2); }),
            optCustom("merge_sv_mate", 0, nullptr, [](void* o, const char*) { mergeForm(o, 3); }),
            optFlag("sv_solver", nullptr, ALGO_FIELD(T, sv_solver)),
            optFlag("keep_tmp_output", nullptr, ALGO_FIELD(T, keep_tmp_output)),
            optPath("pre_output", nullptr, ALGO_FIELD(T, smallFiles.pre_output)).roleByAlgo(),
        });
    styleRows(rows, &kValStyle);
    rows.push_back({nullptr, 0, 0, nullptr});
    return rows;
}

} // namespace

const AlgoSpec& TNfocus::spec()
{
    // The inner callers refuse a missing input (a --sv_solver run reads no
    // reads).
    static const AlgoSpec s{.options = optionRows().data(),
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "[algo_options] output.vcf[.gz]",
                            .needsCheckedByAlgo = true,
                            .readme = "TNfocus"};
    return s;
}

TNfocus::TNfocus(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv)
{
    svParam.setDefaults();
    // The command line for the header and the haplotype BAM, before
    // anything can fail.
    smallFiles.command_line = VariantCallOutputAlgo::quotedHeaderText(algoCommandLine(argc, argv));
    parseOptions(argc, argv);
}

TNfocus::~TNfocus() = default;

void TNfocus::parseOptions(int argc, char** argv)
{
    // Options are applied in command-line order; the given ones are noted
    // in optionMap.
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    if (cl.help) return;
    for (const auto& [option, value] : cl.given) optionMap[option] = value;
    // Rows kept for the command lines of other tools: taken with their
    // value and not used; say so rather than ignore them silently.
    for (const char* o : {"MinMutLen", "MinReadSupport", "InitMinMutLen", "InitMinReadSupport", "gaptolinit",
                          "MinSVMatchedLen", "isize_margin", "MinReadPairSupport"})
        if (optionMap.count(o) != 0) print_tagged_warning(name, "option --%s is accepted but not used", o);
    if (output_sv_pileup && (sv_solver || svDisabled || ctx->mode == MODE_SHARDED))
        print_tagged_warning(name, "option --output_sv_pileup is accepted but not used: depth is counted only by a "
                                   "run that calls structural variants during its pass");
    if (svDisabled && smallDisabled)
        throw InvalidArgument(named_error(name, "sv and snv_indel detectors cannot be both disabled"));
    if (svDisabled && sv_solver)
        throw InvalidArgument(named_error(name, "Cannot run --sv_solver when --disable_sv is on"));
    preOutputGiven = !smallFiles.pre_output.empty();
    dataOutputGiven = !svFiles.data_output.empty();
    mateOutputGiven = !svFiles.mate_output.empty();
    applyOptions();
    setRunMode(cl);
}

void TNfocus::applyOptions()
{
    DEdozirerevaNovoBase::Param& p = smallParam;
    TNsv::OncoSVAlgoParam& s = svParam;
    // The synthetic mode: 4 with --syn_mode, else the level of syndbgmode.
    synLevel = synMode ? 4 : 0;
    if (const char* env = envSetting("SYNDBGMODE", "syndbgmode")) synLevel = intOf(name, "syndbgmode", env, 0, 4);
    p.syn_mode = synLevel;
    s.syn_mode = synLevel != 0 ? 1 : 0;
    // The synthetic settings, where no option says otherwise; the thresholds
    // count only in the synthetic mode, in table order.
    const auto given = [&](const char* option) { return optionMap.count(option) != 0; };
    if (synLevel != 0) {
        if (!given("no_mapq_cap")) p.filter_flags |= DEDO_NO_MAPQ_CAP;
        if (!given("ignore_normal_lod_loc")) p.filter_flags |= DEDO_IGNORE_NORMAL_LOD_LOC;
        if (!given("pcr_indel_model")) p.pcr_indel_model = 0;
        if (!given("min_map_qual")) p.min_map_qual = p.calc_min_map_qual = p.fg.minMapQual = 6;
        if (!given("max_error_per_read")) p.max_error_per_read = 3.0;
        if (!given("assemble_mode")) p.assemble_mode = 4;
        const std::vector<OptionSpec>& rows = optionRows();
        for (size_t i = thresholdBegin; i < thresholdEnd; ++i)
            if (given(rows[i].name)) {
                if (const auto e = thresholdErrors.find(rows[i].name); e != thresholdErrors.end())
                    throw InvalidArgument(e->second);
                const size_t at = i - thresholdBegin;
                const size_t set = at / SynThresholds::kCount, k = at % SynThresholds::kCount;
                SYN_THRESHOLDS.value[set][k] = givenThresholds.value[set][k];
            }
    }
    // min_maq_sv overrides min_map_qual, wherever it stands; a primer table
    // clips by base quality whatever clip_by_minbq says.
    if (given("min_maq_sv")) s.min_maq_sv = minMaqSv;
    if (given("trim_primer")) p.clip_by_minbq = true;
    svFiles.normal_sample = smallFiles.normal_sample;
    svFiles.tumor_sample = smallFiles.tumor_sample;
    s.MaxSVSize_given = optionMap.count("MaxSVSize") != 0;
    s.MinSVSize_given = optionMap.count("MinSVSize") != 0;
    s.SVIntrusionThres_given = optionMap.count("SVIntrusionThres") != 0;
    if (!smallFiles.given.empty()) svDisabled = true;
    if (!smallFiles.dbsnp.empty() && ctx->reference != nullptr &&
        !checkVcfContigs(ctx->reference, smallFiles.dbsnp.c_str(), false))
        throw InvalidArgument(
            named_error(name, "Contigs in vcf %s are not compatible with reference", smallFiles.dbsnp.c_str()));
    // The mask extension: 1000 at synthetic level 4 unless given, else 0.
    if (sv_mask_ext < 0) sv_mask_ext = synLevel == 4 ? 1000 : 0;
}

void TNfocus::setRunMode(const CommandLine& cl)
{
    outputPath = cl.output;
    if (cl.merge) return;
    if (sv_solver) {
        if (ctx->mode == MODE_SHARDED)
            throw InvalidArgument(named_error(name, "--sv_solver and sharded mode are exclusive"));
        if (!preOutputGiven || !dataOutputGiven || !mateOutputGiven)
            throw InvalidArgument(named_error(
                name, "--sv_solver requires options --pre_output --sv_data_tmp_output --sv_mate_tmp_output"));
        smallVcfPath = smallFiles.pre_output;
        svDataPath = svFiles.data_output;
        svMatePath = svFiles.mate_output;
        for (const std::string* f : {&smallVcfPath, &svDataPath, &svMatePath}) inputFiles.push_back(*f);
    } else if (ctx->mode == MODE_SHARDED) {
        if (preOutputGiven) throw InvalidArgument(named_error(name, "sharded mode doesn't need --pre_output"));
        if (!svDisabled && (!dataOutputGiven || !mateOutputGiven))
            throw InvalidArgument(
                named_error(name, "sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output"));
        smallFiles.pre_output = outputPath;
        smallVcfPath = outputPath;
        svDataPath = svFiles.data_output;
        svMatePath = svFiles.mate_output;
        smallCallsAreOutput = true;
    } else if (svDisabled) {
        smallFiles.pre_output = outputPath;
        smallVcfPath = outputPath;
        smallCallsAreOutput = true;
    }
    if (!sv_solver) {
        // Every other file is an output of its own, also one named like the
        // output (refused then, as two outputs of one file).
        for (const std::string* f : {&smallFiles.pre_output, &svFiles.data_output, &svFiles.mate_output})
            if (!(f == &smallFiles.pre_output && smallCallsAreOutput)) declareOutput(*f, true);
    }
    svFiles.base_name = outputPath + "_sv.data";
    if (smallFiles.pre_output.empty()) smallFiles.default_output = outputPath + "_pre.vcf.gz";
    modeMask |= 1u << MODE_SHARDED;
    if (sv_solver) return;
    // The small-variant caller is built (its VCF holds the header of the
    // merged output) even when its detector is off; it then does no work.
    smallCaller = children.build<DEdozirerevaNovo>(*ctx, name, smallParam, smallFiles);
    if (smallDisabled) children.withoutEngines(smallCaller);
    if (!svDisabled)
        svCaller = children.build<TNsv>(*ctx, name, svParam, svFiles.normal_sample, svFiles.tumor_sample,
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
    // One part given twice would merge each of its records twice.
    std::map<std::pair<dev_t, ino_t>, const std::string*> seen;
    for (const std::string& part : parts) {
        struct stat st;
        if (stat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue; // the reader names what is wrong
        auto [it, fresh] = seen.emplace(std::make_pair(st.st_dev, st.st_ino), &part);
        if (!fresh)
            throw InvalidArgument(named_error(name, "the partial file %s is given twice (also as %s)", part.c_str(),
                                              it->second->c_str()));
    }
    for (const std::string& part : parts) checkEvidenceFile(part, mergeMode == 3);
    IOHandle* in = IOHandle::openCompressed(parts[0].c_str(), "r");
    if (in == nullptr)
        throw RuntimeError(format_error("Failed to open file %s: %s", parts[0].c_str(), strerror(errno)));
    // Evidence files have no sample columns: only the stream's errors and
    // the contig lines matter.
    VCFHeader header;
    header.read(in);
    const std::string err = in->error() != 0 ? in->strerror() : "";
    delete in;
    if (!err.empty()) throw RuntimeError(format_error("Failed to read file %s: %s", parts[0].c_str(), err.c_str()));
    // The contig lines by assembly: one set in the usual case.
    const std::map<std::string, std::vector<Contig>> sets = header.getContigs();
    fprintf(stderr, "hdr contig set size %d\n", (int)sets.size());
    if (sets.empty()) throw InvalidArgument(named_error(name, "partial file %s has no contig lines", parts[0].c_str()));
    mergeVcfFiles(name, sets.begin()->second, parts, output.c_str(), nullptr, 0, nullptr);
}

void TNfocus::init()
{
    if (helpMode() || ctx->mode == MODE_NON_TRAVERSAL) return;
    Algo::init();
    // Evidence the calls of this run read back must be a file: a device or a
    // pipe given for it is refused now.
    if (svCaller && ctx->mode != MODE_SHARDED)
        for (const std::string* p : {&svFiles.data_output, &svFiles.mate_output})
            if (!p->empty()) discardOutput(stageOutput(*p, OutputStreaming::Refused, name));
    children.init();
    // The depth files are read by the structural-variant stage of this run:
    // a sharded run, which calls no structural variants, counts nothing.
    if (output_sv_pileup && svCaller && ctx->mode != MODE_SHARDED) {
        depthFiles = std::make_unique<CoverageWriter>(
            ctx->tempDir, std::vector<std::string>{"sv_normal_pileup", "sv_tumor_pileup"}, keep_tmp_output);
        svCaller->countDepthInto(depthFiles.get());
    }
}

std::unique_ptr<Algo::Engine> TNfocus::createEngine(const AlgoContext& c, int index)
{
    auto e = std::make_unique<Engine>(c, this);
    e->children = children.createEngines(c, index);
    return e;
}

void TNfocus::destroyEngine(std::unique_ptr<Algo::Engine> engine, int index)
{
    auto* e = static_cast<Engine*>(engine.get());
    if (e != nullptr && e->children) children.destroyEngines(*e->children, index);
}

TNfocus::Engine::Engine(const AlgoContext& c, TNfocus* a) : Algo::Engine(c, a) {}

ReadWindow TNfocus::Engine::prepare() { return children->prepare(); }

Locus TNfocus::Engine::exec(Locus from, Locus to) { return children->exec(from, to); }

std::unique_ptr<Algo::Result> TNfocus::Engine::result()
{
    auto r = std::make_unique<TNfocus::Result>();
    r->children = children->results();
    return r;
}

void TNfocus::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    auto r = resultAs<TNfocus::Result>(std::move(result));
    if (r != nullptr) children.output(piece, std::move(r->children));
}

void TNfocus::finish()
{
    if (helpMode() || ctx->mode == MODE_NON_TRAVERSAL) return;
    // The files the children write, named by their init.
    if (smallCaller) smallVcfPath = smallCaller->outputPath;
    if (svCaller) {
        svDataPath = svCaller->data_tmp_output;
        svMatePath = svCaller->mate_tmp_output;
    }
    const bool collected = svCaller != nullptr;
    smallCaller = nullptr;
    svCaller = nullptr;
    children.finish();
    if (ctx->mode == MODE_SHARDED) return;
    // The files read back below are complete.  Those nobody asked for are put
    // in place now (the run removes them after the merge); those asked for
    // wait for the end of the run like every output (a run that fails leaves
    // an earlier file of the name as it was) and are read under the names
    // they are written under.
    const std::pair<const std::string*, bool> readBack[] = {{&smallVcfPath, preOutputGiven || smallCallsAreOutput},
                                                            {&svDataPath, dataOutputGiven},
                                                            {&svMatePath, mateOutputGiven}};
    for (const auto& [f, asked] : readBack)
        if (!f->empty() && !asked) commitOutputNow(*f);
    // The intermediate files nobody asked for are removed after the merge,
    // and also when the run fails before: none is left looking like a
    // result.
    if (!keep_tmp_output) {
        if (!preOutputGiven && !smallVcfPath.empty()) registerTemporaryFile(smallVcfPath);
        if (!dataOutputGiven && !svDataPath.empty()) registerTemporaryFile(svDataPath);
        if (!mateOutputGiven && !svMatePath.empty()) registerTemporaryFile(svMatePath);
    }
    if (collected || sv_solver) callStructuralVariants();
    mergeCalls();
}

void TNfocus::callStructuralVariants()
{
    if (svDisabled) return;
    // The stage reads the evidence files as they are (those of this run's
    // pass, or those given to --sv_solver): the caller only resolves the
    // samples.
    const TNsv inner(*ctx, name, svParam, svFiles.normal_sample, svFiles.tumor_sample, svFiles.base_name,
                     svFiles.data_output, svFiles.mate_output);
    // The stage writes its calls as bgzip with an index.
    svVcfPath = Algo::tempfile(ctx->tempDir, outputPath + "_sv.vcf.gz", 7);
    TNsv::CallStage stage;
    stage.dataEvidence = svDataPath;
    stage.mateEvidence = svMatePath;
    stage.output = svVcfPath;
    // The command is shell text; the file names reach it as arguments.
    stage.mapCommand = sv_map_cmd;
    stage.mapMessages = sv_debug;
    stage.somatic = true;
    stage.debug = sv_debug;
    if (depthFiles) {
        stage.depthPrefixes = depthFiles->prefixes();
        stage.meanDepth = {depthFiles->meanDepth(0), depthFiles->meanDepth(1)};
    }
    inner.callVariants(stage);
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
        throw RuntimeError(named_error(algo, "Failed to read from file %s, %s", path.c_str(),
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
    const std::string written = writtenNameOf(smallVcfPath);
    std::unique_ptr<IOHandle> small(IOHandle::openCompressed((written.empty() ? smallVcfPath : written).c_str(), "r"));
    if (!small) throw RuntimeError(format_error("Failed to open file %s, %s", smallVcfPath.c_str(), strerror(errno)));
    std::unique_ptr<IOHandle> sv(IOHandle::openCompressed(svVcfPath.c_str(), "r"));
    if (!sv) throw RuntimeError(format_error("Failed to open file %s, %s", svVcfPath.c_str(), strerror(errno)));
    VCFHeader a, b;
    if (!a.read(small.get()))
        throw RuntimeError(named_error(name, "failed to read the header of %s", smallVcfPath.c_str()));
    if (!b.read(sv.get())) throw RuntimeError(named_error(name, "failed to read the header of %s", svVcfPath.c_str()));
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
            throw RuntimeError(
                named_error(name, "Failed to write to file %s: %s", outputPath.c_str(), writer.out->strerror()));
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
            throw RuntimeError(
                named_error(name, "unexpected record in %s: %s", smallVcfPath.c_str(), line.substr(0, 200).c_str()));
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
    if (smallBad) throw RuntimeError(named_error(name, "%s", smallErr.c_str()));
    if (svBad) throw RuntimeError(named_error(name, "%s", svErr.c_str()));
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
