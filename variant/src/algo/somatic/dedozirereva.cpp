// The DEdozirereva algo: options, sample choice, quality tables, resources,
// priors, header and writers, and the per-piece output with the area-info
// table.
#include "algo/frame/part_merge.h"
#include "algo/somatic/dedozirereva.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/frame/algo_read_cache.h"
#include "algo/assembler/assembly_option_rows.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/hapcall/pair_hmm.h"
#include "algo/frame/option_set.h"
#include "algo/somatic/somatic_samples.h"
#include "base/coop.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log_math.h"
#include "base/logger.h"
#include "base/output_file.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/output_read_header.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"

// Builder object built at static initialization; both of its strings are the algo's name.
TemplateAlgoBuilder<DEdozirereva> dedozirerevaBuilder("DEdozirereva", "DEdozirereva");

DebugRegions DEdozirereva::debugRegions;
std::mutex DEdozirereva::debugMutex;
Logger DEdozirereva::logger("Doze2Vozu");
// Shared by every instance and engine; it stays empty until fillTables fills it, after which later
// fillTables calls return at once.
std::vector<std::array<double, 7>> DEdozirereva::qualityTable;

namespace {

using D = DEdozirereva;

// Option callbacks receive the algo as an untyped pointer; algoOwner turns it back into the
// DEdozirereva they set.
D& owner(void* o) { return algoOwner<D>(o); }

int32_t intValue(void* o, const char* option, const char* v, int32_t lo = INT32_MIN, int32_t hi = INT32_MAX)
{
    // The algo's name goes into any parse or range error, and lo and hi default to the whole int32
    // range, so callers that pass no bounds accept any int.
    return intOption(owner(o).name, option, v, lo, hi);
}

// The option sets or clears one bit of filter_flags by its value's low bit.
template <uint8_t Bit>
void flagOption(void* o, const char* v, const char* option)
{
    // Any integer is accepted; only its low bit matters, so "1" and "3" set the bit while "0" and
    // "2" clear it.
    const int32_t x = intValue(o, option, v);
    uint8_t& f = owner(o).param.filter_flags;
    // Other bits of filter_flags are kept, so the options may be given in any order and each
    // touches only its own bit.
    f = (uint8_t)((x & 1) != 0 ? (f | Bit) : (f & ~Bit));
}

std::vector<OptionSpec> rows()
{
    std::vector<OptionSpec> r = {
        optCustom("min_base_qual", 1, "Minimum base quality to consider (default: 10)",
                  [](void* o, const char* v) {
                      // The value must lie in 0..255; values outside that range are rejected
                      // before anything is stored.
                      const int32_t q = intValue(o, "min_base_qual", v, 0, 255);
                      // Both thresholds always get the same value, so "20" makes the minimum base
                      // quality and the clipping minimum both 20.
                      owner(o).param.min_base_qual = owner(o).param.clip_min_base_qual = q;
                  }),
        assemblyRows::pcrIndelModel<D, &D::param>(
            "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)",
            assemblyRows::kAnyValues),
        optCustom("phasing", 1, "Disable/enable phasing: 0 or 1 (default: 1)",
                  [](void* o, const char* v) { owner(o).param.phasing = intValue(o, "phasing", v) != 0; }),
        assemblyRows::phmmChunkSize<D, &D::param>(assemblyRows::kAnyValues),
        assemblyRows::pruneFactor<D, &D::param>("Pruning factor in the kmer graph (default: 2)",
                                                assemblyRows::kAnyValues),
        optInt("assemble_mode", nullptr, ALGO_FIELD(D, param.assemble_mode), 0, 15),
        optInt("resample_depth", nullptr, ALGO_FIELD(D, param.resample_depth), 0),
        optInt("resample_read_len", nullptr, ALGO_FIELD(D, param.resample_read_len), 1, 100000),
    };
    assemblyRows::append(r, assemblyRows::featureGraph<D, &D::param>(assemblyRows::kAnyValues));
    assemblyRows::append(
        r,
        {
            optText("normal_sample", "Normal sample name", ALGO_FIELD(D, normal_sample)),
            optText("tumor_sample", "Tumor sample name", ALGO_FIELD(D, tumor_sample)),
            optPath("dbsnp", "dbSNP file", ALGO_FIELD(D, dbsnp_path)).letter('d'),
            optCustom("cosmic", 1, "Cosmic file",
                      [](void* o, const char* v) {
                          // An empty or missing path is rejected before anything is stored, so no
                          // empty entry reaches the cosmic list.
                          if (v == nullptr || *v == 0)
                              throw InvalidArgument(named_error(owner(o).name, "invalid cosmic (an empty path)"));
                          // Each use of the option appends one path, so the option may be
                          // repeated; the path is also listed as an input file of the run.
                          owner(o).cosmic.emplace_back(v);
                          owner(o).inputFiles.emplace_back(v);
                      }),
            optCustom("pon", 1, "Panel-of-normal file",
                      [](void* o, const char* v) {
                          // Same rule as cosmic: an empty path fails before the pon and input
                          // lists change.
                          if (v == nullptr || *v == 0)
                              throw InvalidArgument(named_error(owner(o).name, "invalid pon (an empty path)"));
                          owner(o).pon.emplace_back(v);
                          owner(o).inputFiles.emplace_back(v);
                      }),
            optFlag("detect_pon", "Turn on PON VCF generation mode", ALGO_FIELD(D, param.detect_pon)),
            optReal("min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 4.0)",
                    ALGO_FIELD(D, param.min_init_tumor_lod)),
            optReal("min_init_normal_lod", "Minimum normalLOD for candidate selection (default: 0.5)",
                    ALGO_FIELD(D, param.min_init_normal_lod)),
            optReal("min_tumor_lod", "Minimum tumorLOD (default: 6.3)", ALGO_FIELD(D, param.min_tumor_lod)),
            optReal("min_normal_lod", "Minimum normalLOD (default: 2.2)", ALGO_FIELD(D, param.min_normal_lod)),
            optReal("min_dbsnp_normal_lod", "Minimum normalLOD at dbSNP site (default: 5.5)",
                    ALGO_FIELD(D, param.min_dbsnp_normal_lod)),
            optInt("max_normal_alt_cnt", nullptr, ALGO_FIELD(D, param.max_normal_alt_cnt)),
            optInt("max_normal_alt_qsum", nullptr, ALGO_FIELD(D, param.max_normal_alt_qsum)),
            optReal("max_normal_alt_frac", nullptr, ALGO_FIELD(D, param.max_normal_alt_frac)),
            optReal("min_tumor_allele_frac", nullptr, ALGO_FIELD(D, param.min_tumor_allele_frac)),
            optReal("tumor_contamination_frac", "Estimated tumor contamination fraction (default: 0.)",
                    ALGO_FIELD(D, param.tumor_contamination_frac), 0, 1),
            optReal("normal_contamination_frac", "Estimated normal contamination fraction (default: 0.)",
                    ALGO_FIELD(D, param.normal_contamination_frac), 0, 1),
            optInt("contamination_downsample_mode", nullptr, ALGO_FIELD(D, param.contamination_downsample_mode)),
            assemblyRows::kmerSizes<D, &D::param>(assemblyRows::kAnyValues),
            optCustom("min_map_qual", 1, nullptr,
                      [](void* o, const char* v) {
                          // No bounds are given, so any int32, negative included, is accepted.
                          const int32_t q = intValue(o, "min_map_qual", v);
                          D& a = owner(o);
                          // The three map-quality thresholds are always set together, so they
                          // cannot drift apart through this option.
                          a.param.min_map_qual = a.param.fg.minMapQual = a.param.calc_min_map_qual = q;
                      }),
            optCustom("no_mapq_cap", 1, nullptr,
                      [](void* o, const char* v) { flagOption<DEDO_NO_MAPQ_CAP>(o, v, "no_mapq_cap"); }),
            optCustom(
                "ignore_normal_lod_loc", 1, nullptr,
                [](void* o, const char* v) { flagOption<DEDO_IGNORE_NORMAL_LOD_LOC>(o, v, "ignore_normal_lod_loc"); }),
            optCustom("filter_str_contraction", 1, nullptr,
                      [](void* o, const char* v) {
                          flagOption<DEDO_FILTER_STR_CONTRACTION>(o, v, "filter_str_contraction");
                      }),
            optCustom("filter_clustered_read_position", 1,
                      "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)",
                      [](void* o, const char* v) {
                          flagOption<DEDO_FILTER_CLUSTERED_READ_POSITION>(o, v, "filter_clustered_read_position");
                      }),
            optReal("min_pir_median",
                    "Threshold of median read position for clustered \nread position filter (default: 10.)",
                    ALGO_FIELD(D, param.min_pir_median)),
            optReal("min_pir_mad", "Threshold of MAD read position for clustered read \nposition filter (default: 3.)",
                    ALGO_FIELD(D, param.min_pir_mad)),
            optCustom("filter_strand_bias", 1, "Disable/enable strand bias filter: 0 or 1 (default: 0)",
                      [](void* o, const char* v) { flagOption<DEDO_FILTER_STRAND_BIAS>(o, v, "filter_strand_bias"); }),
            optReal("min_strand_bias_lod", "Minimum strand bias LOD (default: 2.0)",
                    ALGO_FIELD(D, param.min_strand_bias_lod)),
            optReal("min_strand_bias_power", "Minimum strand bias power (default: 0.9)",
                    ALGO_FIELD(D, param.min_strand_bias_power)),
            optReal("max_error_per_read", nullptr, ALGO_FIELD(D, param.max_error_per_read), 0),
            optCustom(
                "clip_by_minbq", 1, nullptr,
                [](void* o, const char* v) { owner(o).param.clip_by_minbq = intValue(o, "clip_by_minbq", v) != 0; }),
            optReal("filter_t_alt_frac", nullptr, ALGO_FIELD(D, param.filter_t_alt_frac)),
            optReal("min_normalLOD_active", nullptr, ALGO_FIELD(D, param.min_normalLOD_active)),
            optInt("max_normalAlt_active", nullptr, ALGO_FIELD(D, param.max_normalAlt_active)),
            optPath("area_info", nullptr, ALGO_FIELD(D, area_info)).writes(),
            optCustom("merge", 0, nullptr),
            optText("read_flag_mask", nullptr, ALGO_FIELD(D, param.read_flag_mask)),
            optPath("bam_output", nullptr, ALGO_FIELD(D, bam_output)).writes(),
            assemblyRows::trimSoftClip<D, &D::param, &DEdozirerevaParam::read_clip_flags>(),
        });
    // Rows that did not set their own lead get kNameLead.
    for (OptionSpec& row : r)
        if (row.lead == nullptr) row.lead = kNameLead;
    // Only a pointer to the table's data leaves spec(), with no count, so an all-null row marks
    // its end.
    r.push_back({nullptr, 0, 0, nullptr});
    return r;
}

} // namespace

const AlgoSpec& DEdozirereva::spec()
{
    // Built once and kept for the process's lifetime, so the pointer stored in s stays valid.
    static const std::vector<OptionSpec> table = rows();
    // merge is true and the algo needs both reads and a reference.
    static const AlgoSpec s{.options = table.data(),
                            .merge = true,
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "[algo_options] output.vcf[.gz]",
                            .readme = "DEdozirereva"};
    return s;
}

void DEdozirereva::fillTables()
{
    // The table is computed only on the first call; later calls keep the existing rows.
    if (!qualityTable.empty()) return;
    // One row for each quality from 0 to 256 inclusive, indexed directly by the quality.
    std::vector<std::array<double, 7>> t(257);
    constexpr double kLog2 = 0.3010299956639812, kLog3 = 0.47712125471966244;
    for (int q = 0; q <= 256; ++q) {
        // e is the error probability of quality q, for example q = 20 gives e = 0.01.
        const double e = std::pow(10.0, -q / 10.0);
        std::array<double, 7>& row = t[(size_t)q];
        // Column 0 is log10 of the chance the base is right; at q = 20 that is log10(0.99), about
        // -0.00436. At q = 0, 1 - e is 0, so this column is negative infinity.
        row[0] = std::log10(1 - e);
        // Column 2 is log10(e/3), since -q/10 is log10(e) and kLog3 is log10(3); at q = 20 that is
        // -2 - 0.477 = -2.477.
        row[2] = -q / 10.0 - kLog3;
        // Column 1 is log10 of the mean of the probabilities in columns 0 and 2: each term is
        // lowered by log10(2) before the approximate log-sum.
        row[1] = approximateLog10SumLog10(row[0] - kLog2, row[2] - kLog2);
        // Columns 3 to 5 hold the same quantities as plain probabilities: 1 - e, a third of 1 - e,
        // and a third of e.
        row[3] = 1 - e;
        row[4] = (1 - e) / 3;
        row[5] = e / 3;
        // Column 6 is log10(2(1 - e)/3); like column 0, it is negative infinity at q = 0.
        row[6] = std::log10(2 * (1 - e) / 3);
    }
    // The whole table is built first and installed in one swap.
    qualityTable.swap(t);
}

DEdozirereva::DEdozirereva(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argc, argv)
{
    programCommandLine = algoCommandLine(argc, argv);
    setCommandLine(argc, argv);
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    outputPath = cl.output;
    // Merge and help runs stop here, so they skip the dbSNP check, sample selection and BAM writer
    // setup.
    if (cl.merge || cl.help) return;
    // The dbSNP contig check runs only when a dbSNP path is given and the context has a reference.
    if (!dbsnp_path.empty() && c.reference != nullptr && !checkVcfContigs(c.reference, dbsnp_path.c_str(), false))
        throw InvalidArgument(
            named_error(name, "Contigs in vcf %s are not compatible with reference", dbsnp_path.c_str()));
    checkSamples();
    // Bit 8 of assemble_mode (range 0..15) turns on indel protection, so 9 sets it while 7 does
    // not.
    trimSettings.protectIndels = (param.assemble_mode & 8) != 0;
    // The haplotype BAM writer exists only when bam_output is given; its header copies the read
    // header and adds this run's program line.
    if (!bam_output.empty()) {
        OutputReadHeader out(c.readCache->header);
        out.addProgram("ravelith-" + name, programCommandLine, "");
        hapBamWriter = std::make_unique<HapBAMWriter>(out, std::map<std::string, std::string>());
    }
}

namespace {

// The argument vector of a caller built by another algo: its name alone.
struct NameOnly {
    std::string name;
    // A single name followed by a null terminator, matching the argc of 1 passed below.
    char* argv[2];
    // argv points into this object's own string, so it is valid only while the NameOnly object
    // lives.
    explicit NameOnly(const std::string& n) : name(n), argv{name.data(), nullptr} {}
};

} // namespace

// The temporary NameOnly lives until the end of this initializer, so its argv is valid only while
// the base constructor runs. This constructor does none of the first constructor's parsing or
// checks.
DEdozirereva::DEdozirereva(const AlgoContext& c, const std::string& algoName)
    : VariantCallAlgo(c, 1, NameOnly(algoName).argv)
{}

DEdozirereva::~DEdozirereva()
{
    // finish clears areaInfoFile after closing it, so this branch runs only when the table was
    // left open, and the partial file is discarded.
    if (areaInfoFile != nullptr) discardOutputFile(areaInfoFile);
}

void DEdozirereva::checkSamples()
{
    // The bit set is rebuilt from the mask text, the base value and the bits already held.
    param.read_flag_bits =
        (uint32_t)parseReadFlagMask((int)param.read_flag_bits, param.read_flag_mask.c_str(), (int)param.read_flag_base);
    // Also the check of TNfocus's caller, whose command line is not declared.
    requireReferenceAndReads(*ctx, name);
    fillTables();
    power.init(param.power_max_depth, param.power_error_rate, 0.0, (double)param.min_strand_bias_lod, 0.0);
    debugRegions.parse(envSetting("DBGLOC", "dbgloc"));
    // This sets tumorIndex and normalIndex, which the PairHMM below and addSampleColumns in init
    // depend on, so it must run first.
    selectSomaticSamples(name, ctx->readCache->header, param.detect_pon, tumor_sample, normal_sample, tumorIndex,
                         normalIndex);
    // The area-info column header is written once, here; pieces are appended to the file later by
    // output.
    if (!area_info.empty()) {
        areaInfoFile = openOutputFile(area_info);
        if (areaInfoFile == nullptr) throw RuntimeError(named_error(name, "failed to create area info file."));
        fputs("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio"
              "\tentropy\thap_cnt\tphase_span\n",
              areaInfoFile);
    }
    pairHmm = std::make_unique<PairHMM>(param.pcr_indel_model, normalIndex);
    // Only when the no_mapq_cap bit is set does the PairHMM receive a tumor map-quality cap of 60.
    if (param.flag(DEDO_NO_MAPQ_CAP)) pairHmm->setParam(std::map<std::string, double>{{"tumor:mapQualCap", 60.0}});
    emitMode = EMIT_VARIANT;
    // These annotations are dropped from what the base caller would emit.
    for (const char* a : {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum",
                          "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"})
        removeAnnotation(a);
    trimSettings.snpPadding = 50;
}

void DEdozirereva::init()
{
    // Help runs open nothing.
    if (helpMode()) return;
    // In non-traversal mode the base init does all the setup and none of the steps below run.
    if (ctx->mode == MODE_NON_TRAVERSAL) {
        VariantCallAlgo::init();
        return;
    }
    // Sharded and non-traversal modes are added to the modes this algo accepts.
    modeMask |= (1u << MODE_SHARDED) | (1u << MODE_NON_TRAVERSAL);
    Algo::init();
    if (outputPath == "-") throw InvalidArgument(named_error(name, "Output to stdout not supported"));
    ensureLog10Cache<double>(5);
    // One VCF cache is made for the dbSNP file, if given, and one for each cosmic and pon path, in
    // the order the options were given.
    if (!dbsnp_path.empty()) dbsnpCache = std::make_unique<VCFCache>(dbsnp_path, GenomeIndex::Param());
    for (const std::string& p : cosmic) cosmicCaches.push_back(std::make_unique<VCFCache>(p, GenomeIndex::Param()));
    for (const std::string& p : pon) ponCaches.push_back(std::make_unique<VCFCache>(p, GenomeIndex::Param()));
    // Genotype priors of 2 and 4 chromosomes.
    auto priorsOf = [](double h) {
        std::vector<std::vector<double>> out;
        for (int k : {2, 4}) {
            std::vector<double> v((size_t)k + 1);
            double sum = 0;
            for (int i = 1; i <= k; ++i) {
                v[(size_t)i] = std::log10(h / i);
                sum += h / i;
            }
            v[0] = std::log10(1 - sum);
            out.push_back(v);
        }
        return out;
    };
    // In each result, entry 0 holds the priors for 2 chromosomes and entry 1 those for 4.
    snpPriors = priorsOf(0.001);
    indelPriors = priorsOf(1.25e-4);
    // The header must be complete before writeHeader below. Building it also adds the sample
    // columns, which need the indices chosen in checkSamples.
    addHeaderLines();
    initAnnotators();
    GenomeIndex::Param ip;
    ip.format = "vcf";
    ip.sharded = ctx->mode == MODE_SHARDED;
    ip.gvcf = false;
    writer = createWriter(name, outputPath, splitGroups, header, ip);
    const std::map<std::string, std::vector<Contig>> contigs = header.getContigs();
    // The index gets its contigs from the first group of the header's contig map, and only when
    // that group exists, is non-empty and the writer has an index.
    if (!contigs.empty() && writer->index != nullptr && !contigs.begin()->second.empty())
        writer->index->setContigs(contigs.begin()->second);
    // Index building runs asynchronously only when the pool has at least two threads.
    if (ctx->pool != nullptr && ctx->pool->size() >= 2) writer->enableAsyncIndex(ctx->pool);
    writer->writeHeader(header);
    // The BAM file is opened last, after the VCF header is written.
    if (hapBamWriter != nullptr) hapBamWriter->open(bam_output.c_str());
}

void DEdozirereva::addSampleColumns()
{
    // PID and PGT appear in the format columns only when phasing is on.
    for (const char* a : {"PID", "PGT"}) {
        if (param.phasing)
            addFormatAnnotation(a);
        else
            removeFormatAnnotation(a);
    }
    // The tumor is the first column, the normal (when there is one) the second.
    samples.clear();
    sampleIds.clear();
    // Entries are reset to -1 so that read-header samples not chosen map to no column.
    for (int& s : sampleIndex) s = -1;
    std::vector<std::pair<std::string, int32_t>> columns{{tumor_sample, tumorIndex}};
    // The normal column is added only when a normal sample was selected (normalIndex is not -1).
    if (normalIndex != -1) columns.emplace_back(normal_sample, normalIndex);
    for (size_t c = 0; c < columns.size(); ++c) {
        samples.push_back(columns[c].first);
        sampleIds.push_back(columns[c].second);
        // Maps a read-header sample index to its column. For example, tumorIndex 2 and normalIndex
        // 0 give sampleIndex[2] = 0 and sampleIndex[0] = 1. Indices outside the array are skipped.
        if (columns[c].second >= 0 && (size_t)columns[c].second < sampleIndex.size())
            sampleIndex[(size_t)columns[c].second] = (int)c;
    }
    for (const std::string& s : samples) header.addSample(s.c_str());
}

void DEdozirereva::addFilterLines()
{
    static const char* const kFilters[][2] = {
        {"PASS", "\"Accept as a confident somatic mutation\""},
        {"alt_allele_in_normal", "\"Evidence seen in the normal sample\""},
        {"clustered_events", "\"Clustered events observed in the tumor\""},
        {"germline_risk", "\"Evidence indicates this site is germline, not somatic\""},
        {"homologous_mapping_event", "\"More than three events were observed in the tumor\""},
        {"multi_event_alt_allele_in_normal", "\"Multiple events observed in tumor and normal\""},
        {"panel_of_normals", "\"Seen in at least 2 samples in the panel of normals\""},
        {"str_contraction", "\"Site filtered due to contraction of short tandem repeat region\""},
        {"t_lod_fstar", "\"Tumor does not meet likelihood threshold\""},
        {"triallelic_site", "\"Site filtered because more than two alt alleles pass tumor LOD\""},
        {"low_t_alt_frac", "\"Site filtered due to low alt allele fraction\""},
    };
    // Each pair becomes one FILTER header line with the given ID and description.
    for (const auto& f : kFilters) header.addLine("FILTER", f[0], "Description", f[1], (const char*)nullptr);
    header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
}

void DEdozirereva::addInfoLines()
{
    for (const char* f : {"GQ", "GT", "PL"}) header.addStandardFormat(f);
    header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\"");
    header.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
    header.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
    header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
    header.addInfo("PON", "1", "Integer", "\"Count from Panel of Normals\"");
    header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    for (const char* a : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"}) addFormatAnnotation(a);
    for (const char* a : {"RPA", "RU", "STR"}) addAnnotation(a);
}

void DEdozirereva::addHeaderLines()
{
    addFilterLines();
    header.addFormat("DP", "1", "Integer",
                     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    addInfoLines();
    addSampleColumns();
    // The clustered-read-position filter line and its four offset annotations appear only when
    // that flag bit is set.
    if (param.flag(DEDO_FILTER_CLUSTERED_READ_POSITION)) {
        header.addLine("FILTER", "clustered_read_position", "Description",
                       "\"Evidence for somatic variant clusters near the ends of reads\"", (const char*)nullptr);
        for (const char* a : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
            addAnnotation(a);
    }
    // The strand-artifact filter and its four INFO fields appear only when the strand-bias bit is
    // set.
    if (param.flag(DEDO_FILTER_STRAND_BIAS)) {
        header.addLine("FILTER", "strand_artifact", "Description",
                       "\"Evidence for alt allele comes from one read direction only\"", (const char*)nullptr);
        header.addInfo("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
        header.addInfo("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
        header.addInfo("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
        header.addInfo("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
    }
}

std::unique_ptr<Algo::Engine> DEdozirereva::createEngine(const AlgoContext& c, int)
{
    // Each engine keeps a pointer to this algo; the engine index is not used.
    return std::make_unique<Engine>(c, this);
}

void DEdozirereva::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    // A piece with no result writes nothing.
    if (result == nullptr) return;
    const auto r = resultAs<Result>(std::move(result));
    // The VCF part goes to the base writer first, then the piece's BAM part is merged using its
    // contig and end, and then its area-info part is appended.
    VariantCallAlgo::output(piece, std::move(r->vcfResult));
    if (hapBamWriter != nullptr && !r->hapBamPart.empty())
        hapBamWriter->merge(r->hapBamPart.c_str(), piece.contig, piece.end);
    if (areaInfoFile != nullptr && !r->areaInfoPart.empty())
        appendPartFile(name, r->areaInfoPart, areaInfoFile, area_info);
}

void DEdozirereva::finish()
{
    VariantCallAlgo::finish();
    // A read view that fails to finish turns the run into an error after the VCF is finished.
    if (readView != nullptr && !readView->finish())
        throw RuntimeError(named_error(name, "a read filter failed to finish"));
    if (hapBamWriter != nullptr) hapBamWriter->close();
    if (areaInfoFile != nullptr) {
        // The table must be complete on disk when the run ends.
        FILE* f = areaInfoFile;
        // The pointer is cleared before closing, so the destructor never discards the file, even
        // when closing fails and this throws.
        areaInfoFile = nullptr;
        if (closeOutputFile(f) != 0)
            throw RuntimeError(named_error(name, "Failed to close file %s: %s", area_info.c_str(), strerror(errno)));
    }
}
