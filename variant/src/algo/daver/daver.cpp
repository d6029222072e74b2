// The DAver algo: options, samples, set-up, the final outputs and merge mode.
#include "algo/daver/daver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/somatic/somatic_samples.h"
#include "algo/frame/option_set.h"
#include "algo/frame/part_merge.h"
#include "base/coop.h"
#include "base/env.h"
#include "base/error.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_header.h"

// Index i names failure bit 1 << i: FAIL_FSTAR_TUMOR_LOD (0x001) is "fstar_tumor_lod" and
// FAIL_TRIALLELIC (0x800) is "triallelic_site". Reordering the list breaks that mapping. The same
// ids are the FILTER lines that writeHeaders adds when more_info_in_vcf is set.
const char* const kDaverFailureNames[12] = {
    "fstar_tumor_lod",
    "nearby_gap_events",
    "possible_contamination",
    "germline_risk",
    "normal_lod",
    "alt_allele_in_normal",
    "clustered_read_position",
    "strand_artifact",
    "poor_mapping_region_mapq0",
    "poor_mapping_region_alternate_allele_mapq",
    "seen_in_panel_of_normals",
    "triallelic_site",
};

namespace {

// A file-scope object of the anonymous namespace, so it is built during static initialisation and
// no other file can name it.
TemplateAlgoBuilder<DAver> daverBuilder("DAver", "DAver");

// Passed as the third argument of parseReadFlagMask with every --read_flag_mask value; its bits
// are not changed by the option handler itself.
constexpr uint32_t kReadFlagFixed = 0x360204;

} // namespace

// The option rows and the AlgoSpec are function-local statics, so they are built on the first call
// and every later call, such as the constructor's parse, gets the same objects.
const AlgoSpec& DAver::spec()
{
    using D = DAver;
    // Log-odds thresholds take any finite number, fractions 0 to 1.
    auto lod = [](const char* name, const char* help, OptionField f, const char* def) {
        // No range is given, so a LOD threshold may be negative; the default is given as text and
        // parsed like a user value.
        return optReal(name, help, f).byDefault(def);
    };
    auto fraction = [](const char* name, const char* help, OptionField f, const char* def) {
        // The extra 0 and 1 bound the value, so e.g. --contamination_frac 1.5 is refused at parse
        // time.
        return optReal(name, help, f, 0, 1).byDefault(def);
    };
    auto output = [](const char* name, const char* help, int slot) {
        // A write option with one value and no handler of its own: the slot number rides in bits,
        // which the constructor's callback uses as the index into outputPaths. For example,
        // --power_out p.wig stores "p.wig" at outputPaths[SLOT_POWER], which is 4.
        OptionSpec r = optCustom(name, 1, help).writes();
        r.bits = uint32_t(slot);
        return r;
    };
    // Ends with the all-null row. cosmic and pon append on each use, so they can repeat;
    // pon_sample writes the same tumor_sample field; merge_vcf and merge_txt set merge_mode to 0
    // or 1 for mergeParts.
    static const OptionSpec rows[] = {
        optPath("dbsnp", "dbSNP file", ALGO_FIELD(D, dbsnp)).letter('d'),
        optText("normal_sample", "Normal sample name", ALGO_FIELD(D, normal_sample)),
        optText("tumor_sample", "Tumor sample name", ALGO_FIELD(D, tumor_sample)),
        optCustom("cosmic", 1, "Cosmic file", [](void* o, const char* v) { algoOwner<D>(o).cosmic.emplace_back(v); })
            .reads(),
        optCustom("pon", 1, "Panel-of-normal file", [](void* o, const char* v) { algoOwner<D>(o).pon.emplace_back(v); })
            .reads(),
        output("call_stats_out", "Call stats output file", SLOT_STATS),
        output("stdcov_out", "Standard coverage output file", SLOT_STDCOV),
        output("q20cov_out", "Q20 coverage output file", SLOT_Q20COV),
        output("power_out", "Power output file", SLOT_POWER),
        output("tumor_depth_out", "Tumor read depth output file", SLOT_TUMOR_DEPTH),
        output("normal_depth_out", "Normal read depth output file", SLOT_NORMAL_DEPTH),
        optFlag("detect_pon", "Turn on PON VCF generation mode", ALGO_FIELD(D, detect_pon)),
        optText("pon_sample", nullptr, ALGO_FIELD(D, tumor_sample)),
        optFlag("out_only_pass", nullptr, ALGO_FIELD(D, out_only_pass)),
        lod("min_init_tumor_lod", "Minimum tumor LOD for candidate selection (default: {})",
            ALGO_FIELD(D, min_init_tumor_lod), "4.0"),
        lod("min_tumor_lod", "Minimum tumor LOD (default: {})", ALGO_FIELD(D, min_tumor_lod), "6.3"),
        fraction("contamination_frac", "Estimated contamination fraction (default: {})",
                 ALGO_FIELD(D, contamination_frac), "0.02"),
        fraction("min_cell_mutation_frac", "Minimum fraction of mutated cells (default: {})",
                 ALGO_FIELD(D, min_cell_mutation_frac), "0"),
        lod("min_normal_lod", "Minimum normal LOD (default: {})", ALGO_FIELD(D, min_normal_lod), "2.2"),
        lod("min_strand_bias_lod", "Minimum strand bias LOD (default: {})", ALGO_FIELD(D, min_strand_bias_lod), "2.0"),
        fraction("min_strand_bias_power", "Minimum strand bias power (default: {})",
                 ALGO_FIELD(D, min_strand_bias_power), "0.9"),
        lod("min_dbsnp_normal_lod", "Minimum normal LOD at dbSNP locus (default: {})",
            ALGO_FIELD(D, min_dbsnp_normal_lod), "5.5"),
        fraction("min_normal_allele_frac", "Minimum normal allele fraction (default: {})",
                 ALGO_FIELD(D, min_normal_allele_frac), "0"),
        fraction("min_tumor_allele_frac", "Minimum tumor allele frac (default: {})",
                 ALGO_FIELD(D, min_tumor_allele_frac), "0.005"),
        optInt("min_base_qual", "Minimum base quality to consider (default: {})", ALGO_FIELD(D, min_base_qual), 0, 255)
            .byDefault("5"),
        optInt("max_indel", "Maximum number of reads with nearby indel (default: {})", ALGO_FIELD(D, max_indel), 0)
            .byDefault("3"),
        fraction("max_read_clip_frac", "Maximum ratio of softclip reads (default: {})",
                 ALGO_FIELD(D, max_read_clip_frac), "0.3"),
        fraction("max_mapq0_frac", "Maximum ratio of mapqual 0 reads (default: {})", ALGO_FIELD(D, max_mapq0_frac),
                 "0.5"),
        lod("min_pir_median", "Minimum median of in-read-offset (default: {})", ALGO_FIELD(D, min_pir_median), "10."),
        lod("min_pir_mad", "Minimum MAD of in-read-offset (default: {})", ALGO_FIELD(D, min_pir_mad), "3."),
        optInt("max_alt_mapq", "Minimum tumor max mapqual of alt allele reads\n(default: {})",
               ALGO_FIELD(D, max_alt_mapq), 0, 255)
            .byDefault("20"),
        optInt("max_normal_alt_cnt", "Maximum number of normal alt allele reads (default: {})",
               ALGO_FIELD(D, max_normal_alt_cnt), 0)
            .byDefault("2"),
        optInt("max_normal_alt_qsum", "Maximum normal alt allele qual score sum (default: {})",
               ALGO_FIELD(D, max_normal_alt_qsum), 0)
            .byDefault("20"),
        fraction("max_normal_alt_frac", "Maximum normal alt allele fraction (default: {})",
                 ALGO_FIELD(D, max_normal_alt_frac), "0.03"),
        fraction("power_allele_frac", "Allele frac used in power calc (default: {})", ALGO_FIELD(D, power_allele_frac),
                 "0.3"),
        optFlag("out_all_locus", nullptr, ALGO_FIELD(D, out_all_locus)),
        optFlag("out_all_allele", nullptr, ALGO_FIELD(D, out_all_allele)),
        optFlag("verbose_wiggle_file", nullptr, ALGO_FIELD(D, verbose_wiggle_file)),
        optFlag("more_info_in_vcf", nullptr, ALGO_FIELD(D, more_info_in_vcf)),
        optCustom("merge", 0, nullptr),
        optCustom("merge_vcf", 0, nullptr, [](void* o, const char*) { algoOwner<D>(o).merge_mode = 0; }),
        optCustom("merge_txt", 0, nullptr, [](void* o, const char*) { algoOwner<D>(o).merge_mode = 1; }),
        optCustom("read_flag_mask", 1, nullptr,
                  [](void* o, const char* v) {
                      // The handler passes the mask's current value in and stores the result back.
                      // Each occurrence therefore builds on the mask left by the previous one,
                      // starting from the member's initial value in daver.h.
                      uint32_t& m = algoOwner<D>(o).read_flag_mask;
                      m = (uint32_t)parseReadFlagMask((int)m, v, (int)kReadFlagFixed);
                  }),
        {nullptr, 0, 0, nullptr},
    };
    // modes allows plain runs (bit 0) and sharded runs. merge lets the driver call mergeParts.
    // needs declares that a traversal takes both reads and a reference.
    static const AlgoSpec s{.options = rows,
                            .modes = 1u | (1u << MODE_SHARDED),
                            .merge = true,
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "[algo_options] output.vcf[.gz]",
                            .readme = "DAver"};
    return s;
}

// Order matters here: outputPaths must have SLOT_COUNT entries before parsing, because the parse
// callback indexes it by row.bits.
DAver::DAver(const AlgoContext& c, int argc, char** argv) : VariantCallOutputAlgo(c, argc, argv)
{
    setCommandLine(argc, argv);
    outputPaths.assign(SLOT_COUNT, std::string());
    streams.assign(SLOT_COUNT, nullptr);
    // Each output option's value lands in the slot carried by its row; options that have handlers
    // or fields are set through those instead.
    const CommandLine cl = parseCommandLine(spec(), argc, argv, [this](const OptionSpec& row, const char* value) {
        outputPaths[row.bits] = value; // the extra output files
    });
    // The positional output is the VCF slot, and also the merged file in merge mode.
    outputPaths[SLOT_VCF] = cl.output;
    // A merge run has no reads or reference, so it stops before the tables, sample choice and
    // annotation caches, which need them.
    if (cl.merge) return;
    // The larger of the two fractions drives the tumor power table and the contaminant model. With
    // the defaults, 0.02 and 0, it is 0.02; with --min_cell_mutation_frac 0.05 it becomes 0.05.
    effectiveContamination = std::max((double)contamination_frac, (double)min_cell_mutation_frac);
    {
        // The braces bound the Timer::Stage object to the table set-up, so only this block is
        // timed under "algo_cache_init".
        static Timer* timer = Timer::get("algo_cache_init");
        Timer::Stage stage(timer);
        // A 257-entry lookup from base quality to pass/fail. With min_base_qual 5, q = 4 gives 0
        // and q = 5 gives 1. Every q from 0 to 256 is filled.
        for (int q = 0; q <= 256; ++q) passesMinBaseQual[q] = q >= min_base_qual ? 1 : 0;
        // Called only for its effect; the returned value is dropped.
        PileupTables::get();
        tumorPowerTable.init(powerTableSize, powerErrorRate, effectiveContamination, min_tumor_lod, power_allele_frac,
                             1);
        strandArtifactPower.init(powerTableSize, powerErrorRate, 0, min_strand_bias_lod, 1);
        normalPowerNoSnp.init(powerTableSize, powerErrorRate, min_normal_lod);
        normalPowerWithSnp.init(powerTableSize, powerErrorRate, min_dbsnp_normal_lod);
        // The heterozygous model is built at allele fraction 0.5; the contaminant model is built
        // at the effective contamination fraction computed above.
        hetModel.init(0.5, 0);
        contaminantModel.init(effectiveContamination, 0);
    }
    // dbgloc is a comma-separated list. Each item is an interval text for Interval::parse or "*",
    // and may end in "#level". For example, "chr1:100-200#3,*" gives one interval at level 3 and a
    // catch-all entry at the default level 1.
    if (const char* dbg = envSetting("DBGLOC", "dbgloc")) {
        std::string text = dbg;
        size_t at = 0;
        // The <= lets the last item after the final comma be read. For "a,b", item "b" ends at
        // npos, which maps to size 3, so at becomes 4 and the loop stops. A trailing comma yields
        // an empty item, which is skipped below.
        while (at <= text.size()) {
            size_t comma = text.find(',', at);
            if (comma == std::string::npos) comma = text.size();
            std::string item = text.substr(at, comma - at);
            at = comma + 1;
            DebugInterval d;
            const size_t hash = item.find('#');
            if (hash != std::string::npos) {
                // parseInt answers nonzero on failure; a bad level stops set-up with the whole
                // setting quoted in the message.
                if (parseInt(item.c_str() + hash + 1, d.level) != 0)
                    throw InvalidArgument(
                        format_error("dbgloc=%s: the level %s is not a whole number", dbg, item.c_str() + hash + 1));
                // The "#level" suffix is cut off, so only the place is left to parse.
                item.resize(hash);
            }
            // "*" matches every locus. debugLevelAt takes the first matching entry, so a leading
            // "*" shadows every later interval.
            if (item == "*") {
                d.contig = "*";
                debugIntervals.push_back(d);
                continue;
            }
            Interval iv;
            // Interval::parse takes a writable char pointer, so it gets a NUL-terminated copy
            // rather than the string's own buffer.
            std::vector<char> buf(item.begin(), item.end());
            buf.push_back(0);
            // Empty items and items that fail to parse are dropped without an error.
            if (item.empty() || !Interval::parse(iv, buf.data())) continue;
            d.contig = iv.contig;
            d.start = iv.start;
            d.end = iv.end;
            debugIntervals.push_back(d);
        }
    }
    // Runs before the annotation caches are opened, so a sample-name error is reported without
    // opening them first.
    chooseSamples();
    // The annotation files are opened here, so that a missing file or index
    // is a set-up error of the run.
    if (!dbsnp.empty()) dbsnpCache = std::make_unique<VCFCache>(dbsnp, GenomeIndex::Param());
    // One cache per --cosmic or --pon file, in the order the files were given.
    for (const std::string& p : cosmic) cosmicCaches.push_back(std::make_unique<VCFCache>(p, GenomeIndex::Param()));
    for (const std::string& p : pon) ponCaches.push_back(std::make_unique<VCFCache>(p, GenomeIndex::Param()));
}

// The output argument is ignored. The merged file is the VCF slot path that the constructor took
// from the positional output.
void DAver::mergeParts(const std::string& output, const std::vector<std::string>& parts)
{
    (void)output;
    if (merge_mode == 1) {
        // The two header lines are kept from the first part only.
        mergeTextParts(name, outputPaths[SLOT_VCF], parts, 2);
        return;
    }
    // The callback builds and opens the VCF writer on the merged path. Unlike init(), it does not
    // set param.sharded.
    mergeVcfParts(name, parts, [this]() {
        GenomeIndex::Param param;
        param.format = "vcf";
        auto w = std::make_unique<VCFWriter>(name, param);
        w->open(outputPaths[SLOT_VCF]);
        return w;
    });
}

// Maps SM names to the sample indices of the read header. Read groups of a sample that has already
// been assigned are skipped, so one sample may span many groups. With no header, the list is empty
// and the tumor check below throws.
void DAver::chooseSamples()
{
    const ReadHeader* h = ctx->readCache->header;
    const std::vector<ReadGroup> none;
    const std::vector<ReadGroup>& groups = h != nullptr ? h->readGroups : none;
    for (const ReadGroup& rg : groups) {
        const int32_t idx = rg.sampleIdx;
        if (idx == tumorSampleIndex || idx == normalSampleIndex) continue;
        const std::string sm = rg.sample != nullptr ? rg.sample : "";
        // The tumor test comes first, so if normal_sample equals tumor_sample, the group goes to
        // the tumor and the normal is never found; that case is caught below. With detect_pon, the
        // first sample seen becomes the tumor, and a second distinct sample throws.
        if (detect_pon || sm == tumor_sample) {
            if (tumorSampleIndex >= 0) throw InvalidArgument(named_error(name, "multiple tumor sample id"));
            tumorSampleIndex = idx;
            if (tumor_sample.empty()) tumor_sample = sm;
        } else if (sm == normal_sample) {
            if (normalSampleIndex >= 0) throw InvalidArgument(named_error(name, "multiple normal sample id"));
            normalSampleIndex = idx;
        }
    }
    if (tumorSampleIndex < 0)
        throw InvalidArgument(
            named_error(name, "tumor sample SM tag \"%s\" is not present in the bam file (samples present: %s)",
                        tumor_sample.c_str(), sampleNamesOf(groups).c_str()));
    if (!normal_sample.empty() && normalSampleIndex < 0) {
        if (normal_sample == tumor_sample)
            throw InvalidArgument(
                named_error(name, "the tumor and the normal sample are the same sample \"%s\"", normal_sample.c_str()));
        // Distinguishes the case where every read group is the tumor's, which the error message
        // names, from the case where the normal name simply matches no group.
        bool onlyTumor = true;
        for (const ReadGroup& rg : groups)
            if (rg.sampleIdx != tumorSampleIndex) onlyTumor = false;
        if (onlyTumor)
            throw InvalidArgument(named_error(name,
                                              "normal sample SM tag \"%s\" is not present in the bam file: every "
                                              "read group has the tumor's SM \"%s\" (do the tumor and normal inputs "
                                              "have the same sample?)",
                                              normal_sample.c_str(), tumor_sample.c_str()));
        throw InvalidArgument(
            named_error(name, "normal sample SM tag \"%s\" is not present in the bam file (samples present: %s)",
                        normal_sample.c_str(), sampleNamesOf(groups).c_str()));
    }
    // Every read group must belong to the tumor or the normal. Without --normal_sample, a BAM with
    // two samples therefore fails here.
    for (const ReadGroup& rg : groups)
        if (rg.sampleIdx != tumorSampleIndex && rg.sampleIdx != normalSampleIndex)
            throw InvalidArgument(named_error(
                name,
                "the input bam file has SM tags that are not being used: \"%s\"; name them with --tumor_sample "
                "and --normal_sample, or leave their reads out",
                rg.sample != nullptr ? rg.sample : ""));
}

// Closes any stream still open, for example after a failed run. finish() nulls each stream it
// closes, so none is closed twice.
DAver::~DAver()
{
    for (FILE*& f : streams)
        if (f != nullptr) {
            fclose(f);
            f = nullptr;
        }
}

// Intervals are tried in dbgloc order and the first match wins. Ranges are half-open, so for [100,
// 200) position 200 gives 0. "*" matches even when contig is null.
int32_t DAver::debugLevelAt(const char* contig, uint32_t position) const
{
    for (const DebugInterval& d : debugIntervals) {
        if (d.contig == "*") return d.level;
        if (contig != nullptr && d.contig == contig && position >= d.start && position < d.end) return d.level;
    }
    return 0;
}

// The XT check applies only to reads backed by a BAM record; other Read types skip it.
bool DAver::isNoisyRead(const Read& r, const char* ref, uint32_t refStart, uint32_t refLength) const
{
    if (const BAMRead* b = dynamic_cast<const BAMRead*>(&r)) {
        const uint8_t* xt = bam1_aux_get(&b->rec, "XT");
        if (xt != nullptr && bam1_aux_char(xt) == 'M') return true;
    }
    if (r.len == 0) return true;
    // total sums every CIGAR operation. For 30S70M the clipped fraction is 30/100 = 0.3, which
    // meets the default max_read_clip_frac of 0.3, so the read is noisy. A read with no CIGAR
    // (total 0) skips this test.
    uint64_t total = 0, clipped = 0;
    for (int i = 0; i < r.n_cigar; ++i) {
        total += r.cigarLen(i);
        if (r.cigarOp(i) == BAM_CSOFT_CLIP) clipped += r.cigarLen(i);
    }
    if (total != 0 && (float)clipped / (float)total >= max_read_clip_frac) return true;
    const char* bases = r.bases();
    const char* quals = r.quals();
    int64_t sum = 0;
    Read::SegmentIter it;
    // Only match segments inside the window are scanned. ref must hold the window's bases from
    // refStart onward, since it is indexed by p - refStart.
    r.initSegmentIter(it, refStart, refStart + refLength, SegMatch);
    while (r.nextSegment(it)) {
        if (it.type != SegMatch) continue;
        for (int32_t p = it.sloc; p < it.eloc; ++p) {
            const int32_t off = it.soff + (p - it.sloc);
            // Bases are compared byte for byte with the reference, and each mismatch adds its raw
            // quality byte. Three mismatches of quality 35 sum to 105, above the default
            // maxMismatchQualSum of 100.
            if (bases[off] != ref[p - (int32_t)refStart]) sum += (uint8_t)quals[off];
        }
    }
    return sum > maxMismatchQualSum;
}

void DAver::init()
{
    // In non-traversal mode, such as a merge, nothing is opened.
    if (ctx->mode == MODE_NON_TRAVERSAL) return;
    Algo::init();
    // Only slots with a path are opened. The VCF slot gets a VCFWriter, marked sharded in a
    // sharded run; its stream entry stays null. The other slots get plain files, and a failure is
    // reported through perror before the throw.
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        const std::string& p = outputPaths[slot];
        if (p.empty()) continue;
        if (slot == SLOT_VCF) {
            GenomeIndex::Param param;
            param.format = "vcf";
            param.sharded = ctx->mode == MODE_SHARDED;
            writer = std::make_unique<VCFWriter>(name, param);
            writer->open(p);
        } else {
            streams[slot] = openOutputFile(p);
            if (streams[slot] == nullptr) {
                perror(p.c_str());
                throw RuntimeError(named_error(name, "failed to open output file"));
            }
        }
    }
    // Headers need the outputs open, so this runs after the loop.
    writeHeaders();
}

void DAver::writeHeaders()
{
    // The call statistics file starts with exactly two header lines, this one and the column line.
    // That matches the 2 header lines mergeParts keeps from the first part in text mode.
    if (FILE* f = streams[SLOT_STATS]) {
        fprintf(f, "##Ravelith %s\n", name.c_str());
        static const char* const columns[] = {"contig",
                                              "position",
                                              "context",
                                              "ref_allele",
                                              "alt_allele",
                                              "tumor_name",
                                              "normal_name",
                                              "score",
                                              "dbsnp_site",
                                              "covered",
                                              "power",
                                              "tumor_power",
                                              "normal_power",
                                              "normal_power_nsp",
                                              "normal_power_wsp",
                                              "total_reads",
                                              "map_Q0_reads",
                                              "init_t_lod",
                                              "t_lod_fstar",
                                              "t_lod_fstar_forward",
                                              "t_lod_fstar_reverse",
                                              "tumor_f",
                                              "contaminant_fraction",
                                              "contaminant_lod",
                                              "t_q20_count",
                                              "t_ref_count",
                                              "t_alt_count",
                                              "t_ref_sum",
                                              "t_alt_sum",
                                              "t_ref_max_mapq",
                                              "t_alt_max_mapq",
                                              "t_ins_count",
                                              "t_del_count",
                                              "normal_best_gt",
                                              "init_n_lod",
                                              "normal_f",
                                              "n_q20_count",
                                              "n_ref_count",
                                              "n_alt_count",
                                              "n_ref_sum",
                                              "n_alt_sum",
                                              "power_to_detect_positive_strand_artifact",
                                              "power_to_detect_negative_strand_artifact",
                                              "strand_bias_counts",
                                              "tumor_alt_fpir_median",
                                              "tumor_alt_fpir_mad",
                                              "tumor_alt_rpir_median",
                                              "tumor_alt_rpir_mad",
                                              "observed_in_normals_count",
                                              "failure_reasons",
                                              "judgement"};
        // The 51 column names are tab-separated, with no tab before the first.
        for (size_t i = 0; i < sizeof columns / sizeof columns[0]; ++i) fprintf(f, "%s%s", i ? "\t" : "", columns[i]);
        fputc('\n', f);
    }
    if (writer != nullptr) {
        std::vector<Contig> contigs;
        std::map<std::string, int> positions;
        ctx->reference->getContigs(contigs, positions);
        const char* build = guessReferenceBuild(ctx->reference->getPath().c_str());
        // One contig line per reference contig, giving its length and the build guessed from the
        // reference path.
        for (const Contig& ct : contigs) {
            char len[32];
            snprintf(len, sizeof len, "%d", (int)ct.length);
            header.addLine("contig", ct.name, "length", len, "assembly", build, (const char*)nullptr);
        }
        const std::string ref = "file://" + ctx->reference->getPath();
        header.addMeta("reference", ref.c_str());
        // FILTER descriptions are wrapped in double quotes here; the addFormat and addInfo texts
        // below carry their own quotes.
        auto filter = [&](const char* id, const char* text) {
            const std::string d = std::string("\"") + text + "\"";
            header.addLine("FILTER", id, "Description", d.c_str(), (const char*)nullptr);
        };
        filter("PASS", "Accept as a confident somatic mutation");
        filter("REJECT", "Rejected as a confident somatic mutation");
        if (more_info_in_vcf) {
            filter("fstar_tumor_lod", "Rejected due to low fstar tumor lod");
            filter("nearby_gap_events", "Rejected due to nearby indels");
            filter("possible_contamination", "Rejected due to possible contamination");
            filter("germline_risk", "Rejected due to germline risk");
            filter("normal_lod", "Rejected due to low normal lod");
            filter("alt_allele_in_normal", "Rejected due to alt allele in normal");
            filter("clustered_read_position", "Rejected due to clustered read position");
            filter("strand_artifact", "Rejected due to strand artifact");
            filter("poor_mapping_region_mapq0", "Rejected due to too many mapq0 reads in poor_mapping_region");
            filter("poor_mapping_region_alternate_allele_mapq",
                   "Rejected due to low alternate_allele_mapq in poor_mapping_region");
            filter("seen_in_panel_of_normals", "Rejected due to panel_of_normals has the same variant");
            filter("triallelic_site", "Rejected due to triallelic site");
            header.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
            header.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
            header.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
        }
        header.addStandardFormat("AD");
        header.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
        header.addFormat("DP", "1", "Integer",
                         "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
        header.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
        header.addStandardFormat("GQ");
        header.addStandardFormat("GT");
        header.addStandardFormat("PL");
        header.addFormat("SS", "1", "Integer",
                         "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4="
                         "post-transcriptional modification,5=unknown\"");
        header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
        header.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
        header.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
        header.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
        if (more_info_in_vcf) {
            header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
            header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
        }
        // The tumor is always the first sample column; the normal column is added only when
        // --normal_sample was given.
        header.addSample(tumor_sample.c_str());
        if (hasNormal()) header.addSample(normal_sample.c_str());
        const std::map<std::string, std::vector<Contig>> groups = header.getContigs();
        // The index gets the chosen contig group only if the header has contigs and the writer has
        // an index.
        if (!groups.empty() && writer->index != nullptr)
            writer->index->setContigs(chooseContigGroup(groups, std::vector<Contig>()));
        // Index building is handed to the thread pool only when it has two or more threads.
        if (ctx->pool != nullptr && ctx->pool->size() >= 2) writer->enableAsyncIndex(ctx->pool);
        writer->writeHeader(header);
    }
    // Slots SLOT_STDCOV through SLOT_NORMAL_DEPTH are the five wiggle tracks, and each one that is
    // open gets the track line.
    for (int slot = SLOT_STDCOV; slot < SLOT_COUNT; ++slot)
        if (FILE* f = streams[slot]) fputs("track type=wiggle_0 name=SomaticCoverage\n", f);
}

void DAver::appendFile(int slot, const std::string& temp)
{
    appendPartFile(name, temp, streams[slot], outputPaths[slot]);
}

// Takes each piece's result in genome order. A null result is ignored.
void DAver::output(const Piece&, std::unique_ptr<Algo::Result> result)
{
    if (result == nullptr) return;
    std::unique_ptr<Result> r = resultAs<Result>(std::move(result));
    bool segment = false;
    // A new fixedStep line is needed on the first coverage, in verbose mode, or when this piece
    // does not start where the last one stopped. For example, if the last piece ended at chr1:1000
    // and this one starts at chr1:1000, the data just continues; a start at 1500 opens a new
    // block.
    if (!r->coverageEmpty && (verbose_wiggle_file || coverageFirst || r->coverageStartContig != coverageContig ||
                              r->coverageStartPos != coveragePos)) {
        // segment is decided once, before the loop, so all five tracks break at the same places.
        segment = true;
        coverageFirst = false;
        coverageContig = r->coverageStartContig;
        coveragePos = r->coverageStartPos;
    }
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        // Slots with no output path, or beyond the result's temp list, are skipped.
        if (outputPaths[slot].empty() || (size_t)slot >= r->tempPaths.size()) continue;
        const std::string& temp = r->tempPaths[slot];
        if (temp.empty()) continue;
        if (slot == SLOT_VCF) {
            // The VCF piece goes through the writer's own merge, not a plain append.
            writer->mergePieceFile(r.get(), temp);
            continue;
        }
        if (slot >= SLOT_STDCOV) {
            // Empty coverage writes nothing: the temp file is deleted and not appended.
            if (r->coverageEmpty) {
                unlink(temp.c_str());
                continue;
            }
            // start is one higher than coverageStartPos, so a stored 999 prints start=1000. A
            // failed write stops the run with errno's text.
            if (segment && fprintf(streams[slot], "fixedStep chrom=%s start=%d step=1\n",
                                   r->coverageStartContig.c_str(), r->coverageStartPos + 1) < 0)
                throw RuntimeError(
                    named_error(name, "Failed to write to file %s: %s", outputPaths[slot].c_str(), strerror(errno)));
        }
        appendFile(slot, temp);
    }
    // Updated after the loop, so the next piece is compared against where this one ended and not
    // where it began.
    if (!r->coverageEmpty) {
        coverageContig = r->coverageContig;
        coveragePos = r->coverageNextPos;
    }
}

// Does nothing in non-traversal mode, matching init().
void DAver::finish()
{
    if (ctx->mode == MODE_NON_TRAVERSAL) return;
    VariantCallOutputAlgo::finish();
    std::string failure;
    // Every stream is closed even after a failure, but only the first failure is reported. Each
    // entry is nulled first so the destructor will not close it again.
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        FILE* f = streams[slot];
        if (f == nullptr) continue;
        streams[slot] = nullptr;
        const bool bad = ferror(f) != 0;
        // errno is saved before closing because closing may change it. If the stream had an error
        // but errno was 0, EIO is reported.
        const int saved = errno;
        const int rc = closeOutputFile(f);
        if ((bad || rc != 0) && failure.empty())
            failure = named_error(name, "Failed to close file %s: %s", outputPaths[slot].c_str(),
                                  strerror(bad ? (saved != 0 ? saved : EIO) : errno));
    }
    // The throw comes after every stream has been closed.
    if (!failure.empty()) throw RuntimeError(failure);
}

void DAver::addStats(Stats& stats)
{
    // The VCF output's size is recorded only when a VCF path was given.
    if (!outputPaths[SLOT_VCF].empty())
        stats["output file size"].push_back(std::to_string((long)IOHandle::fileSize(outputPaths[SLOT_VCF].c_str())));
}

// Each engine holds a pointer back to this DAver for its options and tables. The index argument is
// not used.
std::unique_ptr<Algo::Engine> DAver::createEngine(const AlgoContext& c, int)
{
    return std::make_unique<Engine>(c, this);
}
