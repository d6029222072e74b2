/*
 * Runs the tumor-versus-normal copy-number algo. The constructor parses and checks options, then
 * init, per-piece output and finish run in that order. init loads the tangent-normalised table,
 * puts its rows in reference contig order, and takes the tumor's column and the CNV segments over
 * those rows. It then either reads a tumor pileup file or confirms both samples are in the read
 * input. output gathers each piece's heterozygous sites; finish writes the pileups, segments the
 * tumor sites, joins them with the CNV segments, and fits and merges the joint model. SiteCaller
 * turns base counts into site counts and caches its binomial cutoffs per depth.
 */
#include "algo/cnv/tncnv.h"

#include <unistd.h>

#include <algorithm>
#include <boost/math/distributions/binomial.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "algo/cnv/acnv_modeller.h"
#include "algo/cnv/joint_segment.h"
#include "algo/cnv/read_count_table.h"
#include "algo/cnv/segment_union.h"
#include "algo/cnv/segmentation.h"
#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/interval/interval.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"

// Set by the debug option. When non-zero, the constructor prints the settings and finish prints
// progress lines.
int tncnvDebugLevel = 0;

namespace {

// Unmapped, QC-failed, secondary, duplicate and supplementary reads and the
// malformed and reference-skip read classes are skipped; read_flag_mask may
// change only the secondary, duplicate and supplementary handling (and bits
// outside these).
constexpr uint32_t kLockedFlagBits = 0x220204;

} // namespace

static TemplateAlgoBuilder<TNcnv> tncnvBuilder("TNcnv", "_TNcnv");

const AlgoSpec& TNcnv::spec()
{
    using T = TNcnv;
    // Built once, on the first call; the all-null row ends the table.
    static const OptionSpec rows[] = {
        optText("tumor_sample", "Tumor sample name", ALGO_FIELD(T, tumorSample)),
        optText("normal_sample", "Normal sample name", ALGO_FIELD(T, normalSample)),
        optInt("debug", nullptr, OptionField{[](void*) -> void* { return &tncnvDebugLevel; }, FieldType::Int32}, 0),
        optCustom("tan_normal", 1, "Input tangent normal file for the tumor sample.",
                  [](void* o, const char* v) {
                      T& t = algoOwner<T>(o);
                      t.tangentNormalPath = v;
                      // The table is read during parsing, so a bad file fails at this option and
                      // the constructor only has to test that tangentNormal was set.
                      t.tangentNormal = readTargetWeights(t.tangentNormalPath, true, TableValues::Ratios);
                  }),
        optPath("cnv", "Input CNV variant call result file for the tumor sample.", ALGO_FIELD(T, cnvPath)),
        optInt("min_map_qual", "Minimum mapping quality (default: 30)", ALGO_FIELD(T, minMapQual), 0, 255),
        optInt("min_base_qual", "Minimum base quality (default: 20)", ALGO_FIELD(T, minBaseQual), 0, 255),
        optInt("min_raw_reads", "Minimum number of reads at a locus (default: 15)", ALGO_FIELD(T, minRawReads), 1),
        optReal("pThresh",
                "p-value threshold for binomial test for heterozygous\nSNPs in the normal sample  (default: 0.05)",
                ALGO_FIELD(T, pThreshold), 0, 1)
            .outsideError("pThresh should be between 0 and 1."),
        optFlag("no_merge_neutral", "Whether to merge neutral segments from the CNV result.",
                ALGO_FIELD(T, noMergeNeutral)),
        optInt("max_snp_iter", "Maximum number of iteration for SNP segmentation.", ALGO_FIELD(T, maxSnpIterations), 1)
            .outsideError("Maximum SNP segmentation iteration has to be positive."),
        optInt("min_snp_width", "Mininum SNP segment width.", ALGO_FIELD(T, minSnpWidth), 2, 5)
            .outsideError("Minimum SNP segmentation width has to be between 2 and 5."),
        optPath("tumor_het", "Tumor pileup file.", ALGO_FIELD(T, tumorHetPath)),
        optInt("num_copyratio_samples", "Number of copy ratio MCMC sampling iterations.",
               ALGO_FIELD(T, numCopyRatioSamples), 1),
        optInt("num_allelefraction_samples", "Number of allele fraction MCMC sampling iterations.",
               ALGO_FIELD(T, numAlleleFractionSamples), 1),
        optInt("num_copyratio_burnin", "Number of copy ratio burn-ins to discard.", ALGO_FIELD(T, numCopyRatioBurnin),
               0),
        optInt("num_allelefraction_burnin", "Number of allele fraction burn-ins to discard.",
               ALGO_FIELD(T, numAlleleFractionBurnin), 0),
        optReal("copyratio_thresh", "Number of 95% credible interval widths to use for copy\nratio segment merging.",
                ALGO_FIELD(T, copyRatioThreshold), 0),
        optReal("allelefraction_thresh",
                "Number of 95% credible interval widths to use for allele\nfraction segment merging.",
                ALGO_FIELD(T, alleleFractionThreshold), 0),
        optInt("segment_merging_iter", "Maximum number of similar segment merging iterations.",
               ALGO_FIELD(T, segmentMergingIterations), 0),
        optInt("resample_after_iterations", "Number of iterations after which MCMC sampling is\nupdated.",
               ALGO_FIELD(T, resampleAfterIterations), 0),
        optCustom("read_flag_mask", 1, nullptr,
                  [](void* o, const char* v) {
                      uint32_t& m = algoOwner<T>(o).readFlagMask;
                      // The mask is parsed starting from its current value, with kLockedFlagBits
                      // passed as the locked bits, so a repeated option builds on the earlier
                      // result.
                      m = static_cast<uint32_t>(
                          parseReadFlagMask(static_cast<int>(m), v, static_cast<int>(kLockedFlagBits)));
                  }),
        {nullptr, 0, 0, nullptr},
    };
    // The output name is no file of its own.
    static const AlgoSpec s{.usage = "Usage for %s: \n      driver -r reference.fasta -i input.bam [driver_options] "
                                     "\\\n         --algo %s [algo_options] output.tsv\n"
                                     "\f\nThe output name is the prefix of the files written: output.tsv.seg, "
                                     "output.tsv.af.param,\noutput.tsv.cr.param, output.tsv_normal.het and "
                                     "output.tsv_tumor.het.\n",
                            .options = rows,
                            .unknownOption = "invalid option",
                            .outputPrefix = true,
                            .needs = INPUT_REFERENCE,
                            .takes = INPUT_READS,
                            .readme = "TNcnv"};
    return s;
}

TNcnv::TNcnv(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // A help request returns here, before any check, leaving the options unvalidated.
    if (cl.help) return;
    outputPath = cl.output;
    // No read cache means no reads. The tumor sites must then come from tumor_het, and no pileup
    // file is declared or written.
    noReadInput = ctx->readCache == nullptr;
    if (tncnvDebugLevel != 0) printSettings(stderr);
    intervals = ctx->intervals;
    if (intervals == nullptr) throw InvalidArgument(named_error(name, "missing interval list or bed file."));
    if (tumorSample.empty() || normalSample.empty())
        throw InvalidArgument(named_error(name, "required to specify tumor and normal sample name."));
    // With one name for both, every read would count as the normal's and
    // the tumor would get no site at all.
    if (tumorSample == normalSample)
        throw InvalidArgument(named_error(
            name, "the tumor and the normal sample name are the same (%s); they must name two different samples.",
            tumorSample.c_str()));
    if (!tangentNormal) throw InvalidArgument(named_error(name, "missing tangent normal input file"));
    if (cnvPath.empty()) throw InvalidArgument(named_error(name, "missing CNV variant call input file"));
    // A chain keeps its sweeps numbered burn-in and later, up to samples - 1:
    // with a burn-in not below the samples there would be nothing to
    // summarise at the end of the run.
    for (const auto& [samples, burnin, what] :
         {std::tuple{numCopyRatioSamples, numCopyRatioBurnin, "copyratio"},
          std::tuple{numAlleleFractionSamples, numAlleleFractionBurnin, "allelefraction"}}) {
        // Worked bounds: with 100 samples, a burn-in of 99 passes and 100 is refused; a sample
        // count below 2 is refused whatever the burn-in.
        if (samples < 2 || burnin >= samples)
            throw InvalidArgument(
                named_error(name, "num_%s_samples (%s) must be at least 2 and above num_%s_burnin (%s)", what,
                            std::to_string(samples).c_str(), what, std::to_string(burnin).c_str()));
    }
    if (outputPath.empty() || outputPath == "-")
        throw InvalidArgument(named_error(name, "Don't support using \"-\" as output file name"));
    // The output names a prefix: the files are named after it.
    if (!noReadInput) {
        // The pileups exist only when sites are counted from reads; the three model outputs are
        // declared either way.
        declareOutput(outputPath + "_normal.het");
        declareOutput(outputPath + "_tumor.het");
    }
    for (const char* suffix : {".seg", ".af.param", ".cr.param"}) declareOutput(outputPath + suffix);
    // Only inputs that were actually given are recorded.
    for (const std::string* in : {&tangentNormalPath, &cnvPath, &tumorHetPath})
        if (!in->empty()) inputFiles.push_back(*in);
}

TNcnv::~TNcnv() = default;

void TNcnv::printSettings(FILE* out) const
{
    std::fprintf(out, "cmdline = %s.\n", ctx->commandLine.c_str());
    std::fprintf(out, "tumor_sample = %s.\n", tumorSample.c_str());
    std::fprintf(out, "normal_sample = %s.\n", normalSample.c_str());
}

void TNcnv::checkSitesAgainstReference(const std::vector<HetSite>& sites) const
{
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    ctx->reference->getContigs(contigs, positions);
    for (const HetSite& s : sites) {
        auto it = positions.find(s.contig);
        if (it == positions.end())
            throw InputError(named_error(name, "contig %s of the tumor pileup file %s is not in the reference",
                                         s.contig.c_str(), tumorHetPath.c_str()));
        // Positions are 0-based, so a position equal to the contig length is already past the end.
        // The message shows it 1-based, widened to 64 bits so adding one cannot wrap.
        if (s.position >= contigs[static_cast<size_t>(it->second)].length)
            throw InputError(
                named_error(name, "position %s of contig %s in the tumor pileup file %s lies beyond the contig's end",
                            std::to_string(uint64_t(s.position) + 1).c_str(), s.contig.c_str(), tumorHetPath.c_str()));
    }
}

void TNcnv::init()
{
    checkMode();
    int32_t tumorColumn = -1;
    // When the name fills more than one column, the last match wins.
    for (size_t c = 0; c < tangentNormal->sampleNames.size(); ++c)
        if (tumorSample == tangentNormal->sampleNames[c]) tumorColumn = static_cast<int32_t>(c);
    if (tumorColumn < 0)
        throw InputError(named_error(name, "Tumor sample is not found in the tangent norm input file %s.",
                                     tangentNormalPath.c_str()));

    // The targets the engines count at (BED and Picard lists only), sorted.
    std::map<std::string, std::vector<NamedInterval>> byContig;
    intervals->getTargets(byContig);
    for (auto& kv : byContig) {
        ContigTargets& ct = targetsByContig[kv.first];
        // contigName points at the map's own key, which stays in place while the map lives, so
        // each Target's contig pointer outlives the local byContig.
        const char* contigName = targetsByContig.find(kv.first)->first.c_str();
        uint32_t maxEnd = 0;
        for (const NamedInterval& r : kv.second) {
            ct.targets.push_back(Target{contigName, r.start, r.end, r.strand, r.name});
            maxEnd = std::max(maxEnd, r.end);
            // maxEnd is a running maximum: ends 100, 80 and 150 give 100, 100 and 150.
            ct.maxEnd.push_back(maxEnd);
        }
    }

    // The table's rows in reference contig order: each contig's first run of
    // rows; rows of contigs the reference lacks, and later runs, are left
    // out.
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    ctx->reference->getContigs(contigs, positions);
    const std::vector<const Target*>& rows = tangentNormal->targets;
    std::map<std::string, size_t> firstRun;
    for (size_t i = 0; i < rows.size(); ++i)
        if (i == 0 || std::strcmp(rows[i]->contig, rows[i - 1]->contig) != 0) firstRun.emplace(rows[i]->contig, i);
    tangentRowOrder.clear();
    for (const Contig& c : contigs) {
        auto it = firstRun.find(c.name);
        if (it == firstRun.end()) continue;
        for (size_t i = it->second; i < rows.size() && std::strcmp(rows[i]->contig, c.name) == 0; ++i)
            tangentRowOrder.push_back(rows[i]);
    }
    // From here the table's rows follow tangentRowOrder, so the tumor column and the segments read
    // next are indexed in that order.
    tangentNormal->selectRows(tangentRowOrder);
    tumorCopyRatios = tangentNormal->column(tumorColumn);

    // The CNV segments over the rows, read now rather than after the pass.
    cnvSegments = Segments::read(tumorSample, cnvPath, tangentNormal->targets, tumorCopyRatios.data());

    // Without reads, the pileup file is the only source of sites, so it must be named, hold sites,
    // and lie within the reference.
    if (noReadInput) {
        if (tumorHetPath.empty())
            throw InvalidArgument(
                format_error("Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."));
        tumorHetSites = readTumorPileup(tumorHetPath);
        // Without a site the allelic fractions would be modelled from
        // nothing: an empty file is refused, not taken for a tumor without
        // heterozygous sites.
        if (tumorHetSites.empty())
            throw InputError(named_error(name, "the tumor pileup file %s holds no site.", tumorHetPath.c_str()));
        checkSitesAgainstReference(tumorHetSites);
        return;
    }
    bool haveTumor = false, haveNormal = false;
    for (const char* s : ctx->readCache->header->samples) {
        haveTumor = haveTumor || tumorSample == s;
        haveNormal = haveNormal || normalSample == s;
    }
    if (!haveTumor) throw InvalidArgument(format_error("Tumor sample not found in the input BAM file."));
    if (!haveNormal) throw InvalidArgument(format_error("Normal sample not found in the input BAM file."));

    // The pileup files are written after the pass: make sure they can be.
    for (const char* which : {"normal", "tumor"}) {
        const std::string file = outputPath + "_" + which + ".het";
        FILE* f = openOutputFile(file);
        if (f == nullptr)
            throw RuntimeError(format_error("Failed to create %s pileup output file %s: %s", which, file.c_str(),
                                            std::strerror(errno)));
        discardOutputFile(f);
    }
}

void TNcnv::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    std::unique_ptr<Result> r = resultAs<Result>(std::move(result));
    // Without reads, or with a null result, nothing is added. The piece is unused because sites
    // are appended in call order.
    if (noReadInput || !r) return;
    normalHetSites.insert(normalHetSites.end(), std::make_move_iterator(r->normalSites.begin()),
                          std::make_move_iterator(r->normalSites.end()));
    tumorHetSites.insert(tumorHetSites.end(), std::make_move_iterator(r->tumorSites.begin()),
                         std::make_move_iterator(r->tumorSites.end()));
}

void TNcnv::writePileups()
{
    struct File {
        std::string path;
        const std::vector<HetSite>* sites;
        bool header;
        const char* what;
    };
    const File files[2] = {{outputPath + "_normal.het", &normalHetSites, true, "normal"},
                           {outputPath + "_tumor.het", &tumorHetSites, false, "tumor"}};
    for (const File& file : files) {
        FILE* f = openOutputFile(file.path);
        if (f == nullptr)
            throw RuntimeError(format_error("Failed to create %s pileup output file %s", file.what, file.path.c_str()));
        const bool written = writeHetSites(f, *file.sites, file.header);
        // errno is saved before discardOutputFile can change it, so a failed write reports its own
        // cause, while a failed close reports errno as the close left it.
        const int writeErrno = errno;
        if (!written) discardOutputFile(f);
        if (!written || closeOutputFile(f) != 0)
            throw RuntimeError(named_error(name, "Failed to close file %s: %s", file.path.c_str(),
                                           std::strerror(written ? errno : writeErrno)));
    }
}

void TNcnv::finish()
{
    // The pileups are written before modelling, so they exist even if a later step throws.
    if (!noReadInput) writePileups();
    const bool progress = tncnvDebugLevel != 0;
    if (!noMergeNeutral) cnvSegments->mergeNeutralNeighbours();

    // The model gets a copy of the tumor sites. Grouping, preparing and SNP segmentation must run
    // in this order before the union with the CNV segments.
    alleleFraction.inputSites = tumorHetSites;
    alleleFraction.debugPrefix = outputPath;
    alleleFraction.groupSitesByContig();
    alleleFraction.prepareSites();
    if (progress) std::fprintf(stderr, "Performing SNP segmentation.\n");
    alleleFraction.runSnpSegmentation(maxSnpIterations);
    if (progress) {
        std::fprintf(stderr, "Number of SNP segments: %zu.\n", alleleFraction.segments.size());
        std::fprintf(stderr, "Merging SNP and CNV segments.\n");
    }
    std::vector<JointSegment> united = mergeSegmentations(alleleFraction, *cnvSegments);
    // Bounds are refreshed on every united segment before small segments are merged.
    for (JointSegment& s : united) s.updateBounds();
    std::vector<JointSegment> working = mergeSmallSegments(alleleFraction, united, minSnpWidth);
    if (progress) {
        std::fprintf(stderr, "Number of segments after initial merging: %zu.\n", working.size());
        std::fprintf(stderr, "Starts merging neighboring similar segments.\n");
    }

    ACNVModeller modeller(working, &alleleFraction, numCopyRatioSamples, numCopyRatioBurnin, numAlleleFractionSamples,
                          numAlleleFractionBurnin);
    modeller.fit();
    // Each pass merges similar neighbours. If the count did not change, the model is refitted once
    // and the loop ends. On the last pass the model is refitted as the final fit. Otherwise it is
    // refitted every resampleAfterIterations passes, and never when that is 0. With the defaults 2
    // and 1, a merging first pass refits and so does the second. With segmentMergingIterations 0
    // the loop is skipped and the first fit is the one written.
    for (int32_t i = 1; i <= segmentMergingIterations; ++i) {
        const size_t before = modeller.segments.size();
        modeller.mergeSimilarSegments(copyRatioThreshold, alleleFractionThreshold);
        const size_t after = modeller.segments.size();
        if (progress)
            std::fprintf(stderr, "Iteration %d: before merging: %zu segments, after merging: %zu segments.\n", i,
                         before, after);
        if (after == before) {
            if (progress)
                std::fprintf(stderr, "Number of segments have converged. \nPerforming final model fitting.\n");
            modeller.fit();
            break;
        }
        if (i == segmentMergingIterations) {
            if (progress) std::fprintf(stderr, "Performing final model fitting.\n");
            modeller.fit();
        } else if (resampleAfterIterations != 0 && i % resampleAfterIterations == 0) {
            modeller.fit();
        }
    }
    modeller.writeResults(outputPath, tumorSample);
}

// ---- site calling ------------------------------------------------------------

double TNcnv::SiteCaller::twoSidedP(int32_t total, int32_t k)
{
    const boost::math::binomial_distribution<double> dist(total, 0.5);
    // Doubles the lower tail at a one-half share. For total 20, F(5) ≈ 0.0207 gives 0.041 and F(6)
    // ≈ 0.0577 gives 0.115.
    return 2 * boost::math::cdf(dist, k);
}

std::pair<int32_t, int32_t> TNcnv::SiteCaller::siteCounts(const int32_t counts[5], char refBase, bool test)
{
    const int64_t total64 = int64_t(counts[0]) + counts[1] + counts[2] + counts[3];
    // The read floor counts the other slot too, but the site counts use only A, C, G and T. For
    // example, counts 10, 4, 0, 0, 2 with minRawReads 15 make 16 reads and pass, with total 14.
    if (total64 + counts[4] < minRawReads) return {0, 0};
    const int slot = baseSlot(refBase);
    // A reference letter other than A, C, G, T names no allele to count.
    if (slot > 3) return {0, 0};
    const int32_t total = static_cast<int32_t>(total64);
    const int32_t refCount = counts[slot];
    // Without the test, every position with enough reads and a plain reference base yields counts.
    if (!test) return {refCount, total - refCount};
    // top includes the other slot, so when non-ACGT bases are the most common, top can reach total
    // and the site is dropped.
    const int32_t top = *std::max_element(counts, counts + 5);
    // One base only, or other bases outnumbering the counted ones.
    if (top == 0 || top >= total) return {0, 0};
    // 2 F(total - top) grows with total - top: the test passes from the
    // least minor count on whose p-value exceeds the threshold.
    if (leastMinor.size() <= static_cast<size_t>(total)) leastMinor.resize(static_cast<size_t>(total) + 1, -1);
    // least is a reference into the vector; nothing resizes the vector before the last use of
    // least below.
    int32_t& least = leastMinor[static_cast<size_t>(total)];
    if (least < 0) {
        least = 0;
        while (least <= total && !(twoSidedP(total, least) > pThreshold)) ++least;
    }
    // total - top is the count outside the largest base. Counts 10, 4, 0, 0, 2 give 4, which is
    // not below 3, so the site passes as ref 10 and alt 4 when the reference base is A.
    if (total - top < least) return {0, 0};
    return {refCount, total - refCount};
}
