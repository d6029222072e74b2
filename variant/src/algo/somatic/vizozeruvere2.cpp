// The VIzozeruvere2 algo: options, sample choice, set-up of the read
// window, resources, header and writers, the per-piece output and the
// statistics file.
#include "algo/somatic/vizozeruvere2.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/frame/algo_read_cache.h"
#include "algo/assembler/assembly_option_rows.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/hapcall/pair_hmm.h"
#include "algo/frame/option_set.h"
#include "algo/somatic/somatic_samples.h"
#include "algo/tnfilter/tnfilter_threshold.h"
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

TemplateAlgoBuilder<VIzozeruvere2> vizozeruvere2Builder("VIzozeruvere2", "DEdozirereva");

// Shared by every engine: checkSamples fills debugRegions from the dbgloc setting in the
// constructor, before any engine is built.
DebugRegions VIzozeruvere2::debugRegions;
std::mutex VIzozeruvere2::debugMutex;
Logger VIzozeruvere2::logger("VIzozeruvere2");

namespace {

using V = VIzozeruvere2;

// Option handlers get the algo as an untyped pointer; this turns it back into the VIzozeruvere2
// whose fields they set.
V& owner(void* o) { return algoOwner<V>(o); }

// An integer option that sets more than one field.
int32_t intValue(void* o, const char* option, const char* v, int32_t lo = INT32_MIN, int32_t hi = INT32_MAX)
{
    // Range errors name the algo and the option; lo and hi default to the whole int32 range, so
    // only the callers that pass bounds restrict the value.
    return intOption(owner(o).name, option, v, lo, hi);
}

// Builds the option table from inline rows and the shared assembly rows, appended in this order;
// the table order is the order the rows are listed in the usage.
std::vector<OptionSpec> rows()
{
    std::vector<OptionSpec> r = {
        optCustom("min_base_qual", 1, "Minimum base quality to consider (default: 10)",
                  [](void* o, const char* v) {
                      // One value sets both the caller's minimum and the clip minimum, e.g.
                      // --min_base_qual 20 makes both 20; values outside 0 to 255 are refused.
                      const int32_t q = intValue(o, "min_base_qual", v, 0, 255);
                      owner(o).param.min_base_qual = owner(o).param.clip_min_base_qual = q;
                  }),
        assemblyRows::pcrIndelModel<V, &V::param>(
            "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)",
            assemblyRows::kAnyValues),
        optCustom("phasing", 1, nullptr,
                  [](void* o, const char* v) { owner(o).param.phasing = intValue(o, "phasing", v) != 0; }),
        assemblyRows::phmmChunkSize<V, &V::param>(assemblyRows::kAnyValues),
        optCustom("prune_factor", 1, "Pruning factor in the kmer graph. 0 means adaptive \npruning (default: 0)",
                  [](void* o, const char* v) {
                      // The factor must be at least 0, and 0 also switches adaptive pruning on, so
                      // --prune_factor 2 gives prune_factor 2 with adaptive pruning off.
                      const int32_t f = intValue(o, "prune_factor", v, 0);
                      owner(o).param.prune_factor = f;
                      owner(o).param.adaptive_pruning = f == 0;
                  }),
        // Bits 0 to 2 choose the assemblers, bit 3 the multi-k-mer one.
        optInt("assemble_mode", nullptr, ALGO_FIELD(V, param.assemble_mode), 0, 15),
        optInt("resample_depth", nullptr, ALGO_FIELD(V, param.resample_depth), 0),
        // The depth window averages over this many positions.
        optInt("resample_read_len", nullptr, ALGO_FIELD(V, param.resample_read_len), 1, 100000),
    };
    // The feature-graph rows write into param.fg, which min_map_qual below also sets.
    assemblyRows::append(r, assemblyRows::featureGraph<V, &V::param>(assemblyRows::kAnyValues));
    assemblyRows::append(
        r, {
               optText("normal_sample", "Normal sample name", ALGO_FIELD(V, normal_sample)),
               optText("tumor_sample", "Tumor sample name", ALGO_FIELD(V, tumor_sample)),
               optPath("germline_vcf", "Germline VCF file contains allele frequency", ALGO_FIELD(V, germline_vcf)),
               optCustom(
                   "default_af", 1,
                   "Default allele frequency if allele is not found in germline vcf\n(default: 1e-6 for tumor-normal, "
                   "5e-8 for tumor-only)",
                   [](void* o, const char* v) {
                       // The value is parsed through a real row with bounds 0 to 1 and the usual
                       // lead, so it is checked like every optReal row before the copy below.
                       OptionSpec row = optReal("default_af", nullptr, ALGO_FIELD(V, param.default_af), 0, 1);
                       row.lead = kNameLead;
                       OptionSet::applyValue(owner(o).name, row, o, v);
                       // One value serves both modes: the tumor-only default (5e-8 unless given)
                       // is overwritten with the tumor-normal one.
                       owner(o).param.default_af_tumor_only = owner(o).param.default_af;
                   }),
               optReal("max_germline_af", "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)",
                       ALGO_FIELD(V, param.max_germline_af), 0, 1),
               // One panel of normals per run: a second one is refused rather than
               // silently replacing the first.
               optCustom("pon", 1, "Panel-of-normal file",
                         [](void* o, const char* v) {
                             V& a = owner(o);
                             // A null or empty path is refused here rather than failing later when
                             // init opens the file.
                             if (v == nullptr || *v == 0)
                                 throw InvalidArgument(named_error(a.name, "invalid pon (an empty path)"));
                             if (!a.pon.empty())
                                 throw InvalidArgument(named_error(
                                     a.name, "only one panel of normals can be given (--pon %s and --pon %s)",
                                     a.pon[0].c_str(), v));
                             // The vector never holds more than one path; init opens one VCFCache
                             // per entry.
                             a.pon.emplace_back(v);
                         })
                   .reads(),
               optFlag("call_pon_sites", "Whether to call candidates even in the PoN",
                       ALGO_FIELD(V, param.call_pon_sites)),
               optFlag("detect_pon", nullptr, ALGO_FIELD(V, param.detect_pon)),
               optReal("min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 2.0)",
                       ALGO_FIELD(V, param.min_init_tumor_lod)),
               optReal("min_normal_lod", "Minimum normalLOD (default: 2.2)", ALGO_FIELD(V, param.min_normal_lod)),
               optReal("min_tumor_lod", "Minimum tumorLOD to emit (default: 3.0)", ALGO_FIELD(V, param.min_tumor_lod)),
               optReal("tumor_contamination_frac", nullptr, ALGO_FIELD(V, param.tumor_contamination_frac), 0, 1),
               optReal("normal_contamination_frac", nullptr, ALGO_FIELD(V, param.normal_contamination_frac), 0, 1),
               optInt("contamination_downsample_mode", nullptr, ALGO_FIELD(V, param.contamination_downsample_mode)),
               assemblyRows::kmerSizes<V, &V::param>(assemblyRows::kAnyValues),
               optCustom("min_map_qual", 1, nullptr,
                         [](void* o, const char* v) {
                             const int32_t q = intValue(o, "min_map_qual", v);
                             // Sets the caller's read filter threshold and the feature-graph
                             // assembler's minimum together; init hands the first to the
                             // MapQualFilter.
                             owner(o).param.min_map_qual = owner(o).param.fg.minMapQual = q;
                         }),
               optReal("max_error_per_read", nullptr, ALGO_FIELD(V, param.max_error_per_read), 0),
               optCustom("max_mnp_distance", 1, nullptr,
                         [](void* o, const char* v) {
                             const int32_t d = intValue(o, "max_mnp_distance", v);
                             // Negative distances are clamped to 0, e.g. -3 becomes 0.
                             owner(o).param.max_mnp_distance = d < 0 ? 0 : d;
                         }),
               optCustom("independent_mates", 1, nullptr,
                         [](void* o, const char* v) {
                             // Any nonzero integer makes mates independent.
                             owner(o).param.independent_mates = intValue(o, "independent_mates", v) != 0;
                         }),
               optCustom("merge", 0, nullptr),
               optText("read_flag_mask", nullptr, ALGO_FIELD(V, param.read_flag_mask)),
               optPath("bam_output", nullptr, ALGO_FIELD(V, bam_output)).writes(),
               assemblyRows::trimSoftClip<V, &V::param, &VIzozeruvere2Param::read_clip_flags>(),
           });
    // Adaptive-pruning rows come after the sample and PoN rows, keeping their place in the table
    // order.
    assemblyRows::append(r, assemblyRows::adaptivePruning<V, &V::param>(assemblyRows::kAnyValues));
    assemblyRows::append(
        r,
        {
            optInt("callable_depth", "Minimum depth to be considered callable for output \nstatistics (default 10)",
                   ALGO_FIELD(V, param.callable_depth)),
            optInt("trim_itr_errors", nullptr, ALGO_FIELD(V, trim_itr_errors)),
            optPath("given", "Call the variants given in a vcf file, in addition to others", ALGO_FIELD(V, givenPath)),
            optCustom("given_include_all", 1, nullptr,
                      [](void* o, const char* v) {
                          // Any nonzero integer sets given_include_all.
                          owner(o).param.given_include_all = intValue(o, "given_include_all", v) != 0;
                      }),
        });
    // Rows without their own lead get kNameLead, so every row is matched the same way.
    for (OptionSpec& row : r)
        if (row.lead == nullptr) row.lead = kNameLead;
    // An all-null row ends the table, since spec hands only a raw pointer to it.
    r.push_back({nullptr, 0, 0, nullptr});
    return r;
}

} // namespace

const AlgoSpec& VIzozeruvere2::spec()
{
    // Static, so the rows are built once and the pointer in the spec stays valid for the whole
    // program.
    static const std::vector<OptionSpec> table = rows();
    static const AlgoSpec s{.options = table.data(),
                            .merge = true,
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "[algo_options] output.vcf[.gz]",
                            .readme = "VIzozeruvere2"};
    return s;
}

VIzozeruvere2::VIzozeruvere2(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argc, argv)
{
    // Kept for the @PG line of the haplotype BAM written below.
    programCommandLine = algoCommandLine(argc, argv);
    setCommandLine(argc, argv);
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    outputPath = cl.output;
    // Annotations are set after the options are read, because the phasing choice decides the phase
    // fields.
    setDefaultAnnotations();
    if (cl.merge) {
        // The merged call set's callable count is the parts' counts summed,
        // so that TNfilter sees the same count as after one whole run.
        for (const std::string& part : cl.parts) {
            // Each part's statistics file follows statsPath's naming, e.g. part1.vcf.gz reads
            // part1.vcf.gz.stats.
            const std::string stats = part + ".stats";
            callableCount += (int64_t)callableOf(name, readTNFilterInputStats(name, stats), stats);
            inputFiles.push_back(stats);
        }
        // Merge runs stop here: no sample, reference or germline checks run, so they need neither
        // -r nor -i.
        return;
    }
    // Contig compatibility is checked only when a reference is loaded; the germline file itself is
    // opened in init.
    if (!germline_vcf.empty() && c.reference != nullptr && !checkVcfContigs(c.reference, germline_vcf.c_str(), false))
        throw InvalidArgument(
            named_error(name, "Contigs in vcf %s are not compatible with reference", germline_vcf.c_str()));
    if (!givenPath.empty()) {
        // The given VCF is opened in the constructor, unlike the germline and PoN files, so its
        // contigs can be checked against the reference at once.
        given = std::make_unique<VCFCache>(givenPath, GenomeIndex::Param());
        if (c.reference != nullptr) {
            std::vector<Contig> contigs;
            std::map<std::string, int> positions;
            c.reference->getContigs(contigs, positions);
            if (!given->checkContigs(contigs, positions, false))
                throw InvalidArgument(
                    named_error(name, "contigs in vcf %s are not compatible with the reference", givenPath.c_str()));
        }
    }
    checkSamples();
    // Bit 3 of assemble_mode (the multi-k-mer assembler) also turns on indel protection in
    // trimming, e.g. assemble_mode 9 sets it and 1 does not.
    trimSettings.protectIndels = (param.assemble_mode & 8) != 0;
    if (!bam_output.empty()) {
        // The BAM header copies the input read header plus this run's program line; the file
        // itself is opened in init.
        OutputReadHeader out(c.readCache->header);
        out.addProgram("ravelith-" + name, programCommandLine, "");
        hapBamWriter = std::make_unique<HapBAMWriter>(out, std::map<std::string, std::string>());
    }
}

VIzozeruvere2::~VIzozeruvere2() = default;

void VIzozeruvere2::setDefaultAnnotations()
{
    // DP stays both as an INFO field here and as a FORMAT field below.
    for (const char* a : {"DP", "AS_SB_TABLE", "MBQ", "MFRL", "MMQ", "MPOS", "POPAF", "RPA", "RU", "STR"})
        addAnnotation(a);
    for (const char* a :
         {"AS_FS", "FS", "AS_SOR", "SOR", "AC", "AF", "AN", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "GERMQ",
          "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"})
        removeAnnotation(a);
    for (const char* a : {"AD", "DP", "F1R2", "F2R1", "SB"}) addFormatAnnotation(a);
    for (const char* a : {"SA_MAP_AF", "SA_POST_PROB", "MBQ", "MFRL", "MMQ", "MPOS"}) removeFormatAnnotation(a);
    for (const char* a : {"PID", "PGT", "PS"}) {
        // Phase fields follow the phasing option, which is on by default.
        if (param.phasing)
            addFormatAnnotation(a);
        else
            removeFormatAnnotation(a);
    }
}

void VIzozeruvere2::checkSamples()
{
    // Applies the read_flag_mask text over the default bits, starting from read_flag_base; the
    // result is the mask the read cache uses in init.
    param.read_flag_bits =
        (uint32_t)parseReadFlagMask((int)param.read_flag_bits, param.read_flag_mask.c_str(), (int)param.read_flag_base);
    debugRegions.parse(envSetting("DBGLOC", "dbgloc"));
    // Resolves the tumor and normal sample names to read-header sample indices; normalIndex stays
    // negative in tumor-only runs.
    selectSomaticSamples(name, ctx->readCache->header, param.detect_pon, tumor_sample, normal_sample, tumorIndex,
                         normalIndex);
    // One PairHMM with the chosen PCR indel model is built here; engines hold a const pointer to
    // it.
    pairHmm = std::make_unique<PairHMM>(param.pcr_indel_model);
    pairHmm->setParam(std::map<std::string, double>{{"useSymmetricalCap", 1.0}});
    emitMode = EMIT_VARIANT;
    // Fixed trimming reach: 75 bases around indels, 20 around SNPs, 75 extra in repeats and at
    // most 100 of extension.
    trimSettings.indelPadding = 75;
    trimSettings.snpPadding = 20;
    trimSettings.repeatExtra = 75;
    trimSettings.maxExtension = 100;
}

void VIzozeruvere2::init()
{
    // Help runs build nothing.
    if (helpMode()) return;
    if (ctx->mode == MODE_NON_TRAVERSAL) {
        // The merge of partial outputs (the base checks the output and runs
        // the merge); no engine runs.
        VariantCallAlgo::init();
        return;
    }
    // Allows the sharded and the non-traversal (merge) run modes before the base init checks the
    // mode.
    modeMask |= (1u << MODE_SHARDED) | (1u << MODE_NON_TRAVERSAL);
    Algo::init();
    // Refused because the statistics file is named after the output path.
    if (outputPath == "-") throw InvalidArgument(named_error(name, "Output to stdout not supported"));
    readCache = std::make_unique<AlgoReadCache>(&name, ctx, (int)param.read_flag_bits);
    char buf[256];
    snprintf(buf, sizeof buf, "min_map_qual=%d", param.min_map_qual);
    // Reads below min_map_qual are dropped before any engine sees them; a filter that cannot be
    // built is fatal.
    if (!readCache->add("MapQualFilter", buf))
        throw RuntimeError(named_error(name, "failed to instantiate the \"MapQualFilter\" read filter"));
    // Reads shorter than 30 bases are dropped.
    snprintf(buf, sizeof buf, "min_read_len=%d", 30);
    if (!readCache->add("ReadLengthFilter", buf))
        throw RuntimeError(named_error(name, "failed to instantiate the \"ReadLengthFilter\" read filter"));
    // trim_itr_errors is 1 by default, so the palindrome clipping runs unless it is set to 0.
    if (trim_itr_errors != 0) {
        snprintf(buf, sizeof buf, "min_palindrome_size=%d", 5);
        if (!readCache->add("ClipPalindromeReadTransform", buf))
            throw RuntimeError(
                named_error(name, "failed to instantiate the \"ClipPalindromeReadTransform\" read filter"));
    }
    // Fills the log10 lookup cache before engines use it.
    ensureLog10Cache<double>(5);
    if (!germline_vcf.empty()) germlineCache = std::make_unique<VCFCache>(germline_vcf, GenomeIndex::Param());
    for (const std::string& p : pon) ponCaches.push_back(std::make_unique<VCFCache>(p, GenomeIndex::Param()));
    // Annotators and header lines must be in place before the writer is created, since the header
    // is written at once.
    initAnnotators();
    addHeaderLines();
    GenomeIndex::Param ip;
    ip.format = "vcf";
    // Sharded runs get a sharded index so the partial outputs can be merged later.
    ip.sharded = ctx->mode == MODE_SHARDED;
    ip.gvcf = emitMode == EMIT_GVCF;
    writer = createWriter(name, outputPath, splitGroups, header, ip);
    const std::map<std::string, std::vector<Contig>> contigs = header.getContigs();
    // The index takes the contigs of the first header group only, and only when that group has
    // contigs.
    if (!contigs.empty() && writer->index != nullptr && !contigs.begin()->second.empty())
        writer->index->setContigs(contigs.begin()->second);
    // Indexing moves to the pool only with at least two threads, so a single worker is not shared.
    if (ctx->pool != nullptr && ctx->pool->size() >= 2) writer->enableAsyncIndex(ctx->pool);
    writer->writeHeader(header);
    // Opened only when --bam_output was given; output merges each piece's part into it.
    if (hapBamWriter != nullptr) hapBamWriter->open(bam_output.c_str());
}

void VIzozeruvere2::addHeaderLines()
{
    header.addFormat("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
    header.addFormat("GT", "1", "String", "\"Genotype\"");
    header.addFormat("PS", "1", "Integer", "\"Phasing set (typically the position of the first variant in the set)\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("NALOD", "A", "Float",
                   "\"Negative log 10 odds of artifact in normal with same allele fraction as tumor\"");
    header.addInfo("NLOD", "A", "Float", "\"Normal log 10 likelihood ratio of diploid het or hom alt genotypes\"");
    header.addInfo("PON", "0", "Flag", "\"site found in panel of normals\"");
    header.addInfo("POPAF", "A", "Float", "\"negative log 10 population allele frequencies of alt alleles\"");
    header.addInfo("TLOD", "A", "Float", "\"Log 10 likelihood ratio score of variant existing versus not existing\"");
    // Resets the sample tables so that a second call does not add columns twice.
    samples.clear();
    sampleIds.clear();
    for (int& s : sampleIndex) s = -1;
    std::vector<std::pair<std::string, int32_t>> columns;
    header.addMeta("tumor_sample", tumor_sample.c_str());
    // Tumor-only: one column, and no normal_sample meta line.
    if (normalIndex < 0) {
        columns.emplace_back(tumor_sample, tumorIndex);
    } else {
        // An empty normal name is written as NORMAL in the meta line, though the column keeps the
        // empty name.
        header.addMeta("normal_sample", normal_sample.empty() ? "NORMAL" : normal_sample.c_str());
        // Columns follow the names' string order, e.g. normal N1 and tumor T1 give N1 then T1;
        // tumor A and normal B give A then B.
        if (normal_sample < tumor_sample) {
            columns.emplace_back(normal_sample, normalIndex);
            columns.emplace_back(tumor_sample, tumorIndex);
        } else {
            columns.emplace_back(tumor_sample, tumorIndex);
            columns.emplace_back(normal_sample, normalIndex);
        }
    }
    for (size_t c = 0; c < columns.size(); ++c) {
        samples.push_back(columns[c].first);
        sampleIds.push_back(columns[c].second);
        // Maps each read-group sample index to its VCF column; an index outside sampleIndex is
        // left unmapped.
        if (columns[c].second >= 0 && (size_t)columns[c].second < sampleIndex.size())
            sampleIndex[(size_t)columns[c].second] = (int)c;
    }
    for (const std::string& s : samples) header.addSample(s.c_str());
}

std::unique_ptr<Algo::Engine> VIzozeruvere2::createEngine(const AlgoContext& c, int)
{
    // Every engine gets the algo itself and copies its settings from it.
    return std::make_unique<Engine>(c, this);
}

void VIzozeruvere2::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    // A piece without a result adds nothing, not even to the callable count.
    if (result == nullptr) return;
    auto r = resultAs<Result>(std::move(result));
    VariantCallAlgo::output(piece, std::move(r->vcfResult));
    if (hapBamWriter != nullptr && !r->hapBamPart.empty())
        hapBamWriter->merge(r->hapBamPart.c_str(), piece.contig, piece.end);
    // Summed over pieces, this is the callable count written to the statistics file.
    callableCount += r->callable;
}

void VIzozeruvere2::finish()
{
    // The writer is absent in merge runs (the merge wrote the output): the
    // base closes only what was opened.
    VariantCallAlgo::finish();
    // Lets the read filters finish; a failure there fails the run.
    if (readCache != nullptr && !readCache->finish())
        throw RuntimeError(named_error(name, "a read filter failed to finish"));
    // Written in every run with an output, merges included, so a merge leaves the summed count for
    // the next step.
    if (!outputPath.empty()) {
        const std::string path = statsPath();
        FILE* f = openOutputFile(path);
        if (f == nullptr)
            throw RuntimeError(named_error(name, "Failed to write to file %s: %s", path.c_str(), strerror(errno)));
        // The file holds a header row and one row, e.g. "callable\t12345"; a failed write discards
        // the file before the error.
        const bool written = fprintf(f, "statistic\tvalue\ncallable\t%ld\n", (long)callableCount) > 0;
        if (!written) discardOutputFile(f);
        if (!written || closeOutputFile(f) != 0)
            throw RuntimeError(named_error(name, "Failed to close file %s: %s", path.c_str(), strerror(errno)));
    }
    // Closed after the statistics, once every piece's BAM part has been merged.
    if (hapBamWriter != nullptr) hapBamWriter->close();
}
