// DEdozirerevaNovo: construction from the TNfocus settings, init with the
// temporary output name, the somatic header and the engine's read
// selection before scoring.
#include "algo/somatic/dedozirereva_novo.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "algo/frame/algo_read_cache.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/hapcall/pair_hmm.h"
#include "base/env.h"
#include "base/error.h"
#include "base/parse.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/output_read_header.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_cache.h"

// Builds the somatic small-variant caller from its settings and file names. The base constructor
// copies the file names into its fields, writes the command-line header and, when a BAM output is
// named, opens the haplotype BAM writer. The derived constructor loads and checks the
// given-alleles VCF against the reference and sets the synthetic level and a pair-HMM parameter.
// init picks the output path and an optional primer-trimming read view before the base init runs,
// and the engine's markPairHmmReads marks which read clips are scored.
DEdozirerevaNovoBase::Param::Param()
{
    min_tumor_allele_frac = 0.03f;
    pcr_indel_model = 3;
    filter_t_alt_frac = 0.015;
    clip_by_minbq = true;
    filter_flags = 0;
    min_base_qual = 15;
    clip_min_base_qual = 20; // the assembly's base-quality bound
    fg_after_long_kmers = true;
}

DEdozirerevaNovoBase::DEdozirerevaNovoBase(const AlgoContext& c, const std::string& algoName, const Param& p,
                                           const FileParam& f)
    : DEdozirereva(c, algoName), novo(p)
{
    // p is copied first, and the lines below overwrite parts of it; copying p after them would
    // lose detect_pon and both read flag values.
    param = p;
    normal_sample = f.normal_sample;
    tumor_sample = f.tumor_sample;
    dbsnp_path = f.dbsnp;
    area_info = f.area_info;
    bam_output = f.bam_output;
    cosmic = f.cosmic;
    pon = f.pon;
    param.detect_pon = f.detect_pon;
    outputPath = f.pre_output;
    param.read_flag_bits = 0x360704;
    param.read_flag_base = 0x360204;
    programCommandLine = f.command_line;
    if (!f.command_line.empty()) commandLineHeader(f.command_line);
    // In help mode construction stops here, so samples are not checked and no BAM writer exists;
    // the derived constructor and init return early the same way.
    if (helpMode()) return;
    checkSamples();
    // Only the bit of value 8 counts: assemble_mode 12 sets protectIndels, while 4 leaves it off.
    trimSettings.protectIndels = (param.assemble_mode & 8) != 0;
    if (!bam_output.empty()) {
        OutputReadHeader out(c.readCache->header);
        out.addProgram("ravelith-" + name, programCommandLine, "");
        hapBamWriter = std::make_unique<HapBAMWriter>(out, std::map<std::string, std::string>());
    }
    // An unpruned graph (prune factor 0) is pruned by likelihood instead.
    param.adaptive_pruning = novo.adaptive_pruning = param.prune_factor == 0;
    // The engine copies novo, so the read flag bits must be stored there as well as in param.
    novo.read_flag_bits = param.read_flag_bits;
}

DEdozirerevaNovo::DEdozirerevaNovo(const AlgoContext& c, const std::string& algoName, const Param& p,
                                   const FileParam& f)
    : DEdozirerevaNovoBase(c, algoName, p, f), defaultOutput(f.default_output)
{
    if (helpMode()) return;
    // An empty given name means no given-alleles VCF, and given stays null.
    if (!f.given.empty()) {
        given = std::make_unique<VCFCache>(f.given);
        // The contig check runs only when a reference is loaded; without one the VCF is accepted
        // unchecked.
        if (c.reference != nullptr) {
            std::vector<Contig> contigs;
            std::map<std::string, int> positions;
            c.reference->getContigs(contigs, positions);
            if (!given->checkContigs(contigs, positions, false))
                throw InvalidArgument(
                    named_error(name, "contigs in vcf %s are not compatible with the reference", f.given.c_str()));
        }
    }
    // The synthetic level may be replaced from the environment; the call gets the bounds 0 and 4
    // and the level already set as its fallback.
    novo.syn_mode = int32_t(envWhole("SYNDBGMODE", "syndbgmode", 0, 4, novo.syn_mode));
    pairHmm->setParam(std::map<std::string, double>{{"filterPoorlyModeledRead", 0.0}});
}

void DEdozirerevaNovo::init()
{
    if (helpMode() || ctx->mode == MODE_NON_TRAVERSAL) return;
    // Without a default name, outputPath keeps the pre_output set by the base constructor.
    if (!defaultOutput.empty()) outputPath = Algo::tempfile(ctx->tempDir, defaultOutput, 7);
    // Amplicon primers are trimmed in this caller's own view of the reads.
    if (!novo.trim_primer.empty()) {
        readView = std::make_unique<AlgoReadCache>(&name, ctx, (int)param.read_flag_bits);
        // A failed add of the trim transform is fatal rather than running with untrimmed amplicon
        // reads.
        if (!readView->add("TrimPrimerReadTransform", ("amplicon_table=" + novo.trim_primer).c_str()))
            throw InvalidArgument(
                named_error(name, "failed to instantiate the \"TrimPrimerReadTransform\" read filter"));
    }
    // The base init runs last, after outputPath and readView are settled.
    DEdozirereva::init();
}

std::unique_ptr<Algo::Engine> DEdozirerevaNovo::createEngine(const AlgoContext& c, int)
{
    return std::make_unique<Engine>(c, this);
}

void DEdozirerevaNovo::addHeaderLines()
{
    addFilterLines();
    addInfoLines();
    // Per-sample rank sums are always on under TNfocus.
    for (const char* a :
         {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"})
        addFormatAnnotation(a);
    addSampleColumns();
    if (novo.ann_entropy) header.addFormat("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
    for (const char* a : {"FS", "SOR"}) addAnnotation(a);
    // Each row holds the FORMAT key, its type and its quoted description; every entry is written
    // with count 1.
    static const char* const kFormats[][3] = {
        {"AFDP", "Integer", "\"Read depth to calculate AF\""},
        {"DPHC", "Integer", "\"Read depth of high confidence alt and ref\""},
        {"ALTHC", "Integer", "\"Depth of high confidence alt\""},
        {"AFLOWMQ", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\""},
        {"AFDPLOWMQ", "Integer", "\"Read depth to calculate AF with low mapq reads\""},
        {"DPHCLOWMQ", "Integer", "\"Read depth of high confidence alt and ref with low mapq reads\""},
        {"ALTHCLOWMQ", "Integer", "\"Depth of high confidence alt with low mapq reads\""},
    };
    for (const auto& f : kFormats) header.addFormat(f[0], "1", f[1], f[2]);
    header.addInfo("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
    header.addInfo("PV", "1", "Float", "\"Fisher's exact test p-value\"");
    header.addInfo("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
    // The low-mapping-quality values are written from synthetic level 1 on.
    if (novo.syn_mode >= 1) {
        static const char* const kLowMapq[][2] = {
            {"NLODLOWMQ", "\"Normal LOD score with low mapq reads\""},
            {"NLODFLOWMQ", "\"Normal LOD score at tumor frac with low mapq reads\""},
            {"TLODLOWMQ", "\"Tumor LOD score with low mapq reads\""},
            {"PVLOWMQ", "\"Fisher's exact test p-value for reads with lowmq\""},
            {"PVLOWMQ2", "\"Fisher's exact test p-value for high-confidence reads with lowmq\""},
        };
        for (const auto& l : kLowMapq) header.addInfo(l[0], "1", "Float", l[1]);
    }
}

DEdozirerevaNovo::Engine::Engine(const AlgoContext& c, DEdozirerevaNovo* a) : DEdozirereva::Engine(c, a), novo(a->novo)
{
    scoredClipFlags = read_clip_flags;
    clipLineTabAlways = true;
    // The haplotype entropy counts every scored read of a region.
    scoreSiteClipsOnly = !novo.ann_entropy;
}

void DEdozirerevaNovo::Engine::markPairHmmReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                                std::vector<uint32_t>& status, std::vector<double>& likelihoods)
{
    const size_t n = alleles.size();
    // Levels 1 to 4 count as synthetic; there the length test is the only one.
    const bool synthetic = novo.syn_mode >= 1 && novo.syn_mode <= 4;
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read& r = *clips[i].read;
        // The clip span is eoff minus soff: soff 10 and eoff 39 give 29, so that read is not
        // scored.
        const bool longEnough = clips[i].eoff - clips[i].soff >= 30;
        // A read without a read group gets sample -1.
        const int sample = r.readGroup != nullptr ? r.readGroup->sampleIdx : -1;
        bool keep = longEnough;
        // Outside synthetic mode, a read whose sample is not normalIndex must also reach
        // min_map_qual and have bit 0 of cls clear.
        if (!synthetic && sample != normalIndex) keep = keep && r.mapq >= min_map_qual && (r.cls & 1) == 0;
        // A kept read gets bit 0 in its status. A rejected read gets NaN as the first value of its
        // likelihood row, which starts at i times the allele count; this is skipped when there are
        // no alleles, since the row would then be empty.
        if (keep)
            status[i] |= 1;
        else if (n > 0)
            likelihoods[i * n] = std::numeric_limits<double>::quiet_NaN();
    }
}
