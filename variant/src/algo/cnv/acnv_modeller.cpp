/*
 * Fits the joint copy-ratio and allele-fraction model to a list of joint segments and writes its
 * result tables. fit() turns each segment into a SNP site range and a vector of copy-ratio signal
 * values, then resets the AllelicFraction data to those ranges. It runs both Markov chains, each
 * from the same RNG state, and stores one posterior summary per segment for each model.
 * mergeSimilarSegments() reads those per-segment summaries by index, so it must follow fit().
 * writeResults() takes its values from the modellers' posteriors and writes one segment table and
 * two parameter tables.
 */
#include "algo/cnv/acnv_modeller.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/cnv/allele_fraction_model.h"
#include "algo/cnv/segmentation.h"
#include "base/error.h"
#include "base/output_file.h"

ACNVModeller::ACNVModeller(std::vector<JointSegment> segmentList, AllelicFraction* model, int32_t crSamples,
                           int32_t crBurnIn, int32_t afSamples, int32_t afBurnIn)
    : segments(std::move(segmentList)), data(model), numCopyRatioSamples(crSamples), numCopyRatioBurnIn(crBurnIn),
      numAlleleFractionSamples(afSamples), numAlleleFractionBurnIn(afBurnIn)
{}

void ACNVModeller::fit()
{
    std::vector<AllelicFraction::SiteRange> ranges;
    std::vector<int32_t> siteCounts;
    std::vector<std::vector<double>> values;
    for (const JointSegment& s : segments) {
        AllelicFraction::SiteRange r;
        // A segment without SNPs gets the empty range 0..0. A segment gets copy-ratio values only
        // when it has targets and a copy-ratio source; the values are the signal over
        // targetBegin..targetEnd.
        r.first = s.numSnps > 0 ? s.snpBegin : 0;
        r.end = s.numSnps > 0 ? s.snpEnd : 0;
        ranges.push_back(r);
        siteCounts.push_back(s.numSnps);
        std::vector<double> v;
        if (s.numTargets > 0 && s.copyRatio != nullptr)
            for (int32_t k = s.targetBegin; k < s.targetEnd; ++k)
                v.push_back(s.copyRatio->signal[static_cast<size_t>(k)]);
        values.push_back(std::move(v));
    }
    data->resetSegments(ranges);
    // The SNP segmentation follows the current segments too: one segment
    // per joint segment over its site range.
    if (data->segmentation) data->segmentation->setFromJointSegments(segments);
    rng.setState(kChainStart);
    copyRatioModeller.initialize(std::move(values));
    alleleFractionModeller.initialize(siteCounts, data);
    copyRatioModeller.runMCMC(rng, numCopyRatioSamples, numCopyRatioBurnIn);
    // Resetting the state before the allele-fraction chain makes it independent of how many draws
    // the copy-ratio chain used.
    rng.setState(kChainStart);
    alleleFractionModeller.runMCMC(rng, numAlleleFractionSamples, numAlleleFractionBurnIn);
    copyRatioSummaries = copyRatioModeller.segmentMeanPosteriors(0.05);
    minorFractionSummaries = alleleFractionModeller.minorFractionPosteriors(0.05);
}

bool ACNVModeller::similarPosteriors(const PosteriorSummary& a, const PosteriorSummary& b, double t)
{
    // A NaN mode counts as similar, so a segment without usable posteriors never blocks a merge.
    if (std::isnan(a.mode) || std::isnan(b.mode)) return true;
    const double d = std::fabs(a.mode - b.mode);
    // For example, a = 1.0 over 0.9..1.1, b = 1.3 and t = 2 give 0.2 × 2 = 0.4 > 0.3, so the two
    // are similar. The test is strict, so an equal value is not similar.
    if ((a.upper - a.lower) * t > d) return true;
    return (b.upper - b.lower) * t > d;
}

PosteriorSummary ACNVModeller::mergePosteriors(const PosteriorSummary& a, const PosteriorSummary& b)
{
    // If only a is NaN, b is returned; if b is NaN, a is returned, which covers the case where
    // both are NaN.
    if (std::isnan(a.mode) && !std::isnan(b.mode)) return b;
    if (std::isnan(b.mode)) return a;
    const double sa = (a.upper - a.lower) / 2, sb = (b.upper - b.lower) / 2;
    // Half of each interval's width serves as a standard deviation, and w is the combined
    // variance. For example, sa = sb = 0.1 give w = 0.005, a mode midway between the two, and a
    // half-width of √0.005 ≈ 0.071.
    const double w = 1 / (1 / (sa * sa) + 1 / (sb * sb));
    PosteriorSummary out = a;
    out.mode = (a.mode / (sa * sa) + b.mode / (sb * sb)) * w;
    out.lower = out.mode - std::sqrt(w);
    out.upper = out.mode + std::sqrt(w);
    return out;
}

void ACNVModeller::mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold)
{
    if (segments.empty()) return;
    // The first segment seeds the output. Each later segment is compared with the accumulated
    // posteriors of the last merged segment, not with its own left neighbour.
    std::vector<JointSegment> outSegments{segments[0]};
    std::vector<PosteriorSummary> outCopyRatio{copyRatioSummaries[0]};
    std::vector<PosteriorSummary> outMinor{minorFractionSummaries[0]};
    for (size_t i = 1; i < segments.size(); ++i) {
        JointSegment& last = outSegments.back();
        if (segments[i].contig == last.contig &&
            similarPosteriors(outCopyRatio.back(), copyRatioSummaries[i], copyRatioThreshold) &&
            similarPosteriors(outMinor.back(), minorFractionSummaries[i], alleleFractionThreshold)) {
            last = JointSegment::merge(last, segments[i]);
            outCopyRatio.back() = mergePosteriors(outCopyRatio.back(), copyRatioSummaries[i]);
            outMinor.back() = mergePosteriors(outMinor.back(), minorFractionSummaries[i]);
        } else {
            outSegments.push_back(segments[i]);
            outCopyRatio.push_back(copyRatioSummaries[i]);
            outMinor.push_back(minorFractionSummaries[i]);
        }
    }
    // Segments and both summary lists are replaced together, so they stay index-aligned.
    segments.swap(outSegments);
    copyRatioSummaries.swap(outCopyRatio);
    minorFractionSummaries.swap(outMinor);
}

namespace {

struct FileCloser {
    // Any file still owned is closed on scope exit, including when a throw happens before
    // closeFile.
    void operator()(FILE* f) const
    {
        if (f != nullptr) std::fclose(f);
    }
};
typedef std::unique_ptr<FILE, FileCloser> File;

void printSummary(FILE* f, const PosteriorSummary& s)
{
    std::fprintf(f, "%.8f\t%.8f\t%.8f\t", s.mode, s.lower, s.upper);
}

void printDeciles(FILE* f, const PosteriorSummary& s)
{
    // The nine deciles are written tab-separated, and the last one ends the row.
    for (size_t j = 0; j < 9; ++j) std::fprintf(f, j < 8 ? "%.8f\t" : "%.8f\n", s.deciles[j]);
}

void closeFile(File& f, const std::string& path)
{
    // The stream error flag and errno are captured before closing, so a failed earlier write is
    // still reported. A failed close reports close's own errno instead.
    const bool failed = std::ferror(f.get()) != 0;
    const int err = errno;
    const int rc = closeOutputFile(f.release());
    if (rc != 0 || failed)
        throw RuntimeError(
            format_error("Failed to close file %s: %s", path.c_str(), std::strerror(rc != 0 ? errno : err)));
}

void printParameterHeader(FILE* f)
{
    // One header field per data field: the bounds are two columns.
    std::fputs("Parameter\tPost_Mode\tPost_Lo\tPost_Hi\t", f);
    // The percentile columns run Post_10 to Post_90 in steps of 10, which is nine columns to match
    // printDeciles.
    for (int p = 10; p <= 90; p += 10) std::fprintf(f, p < 90 ? "Post_%d\t" : "Post_%d\n", p);
}

} // namespace

void ACNVModeller::writeResults(const std::string& outputPath, const std::string& sampleName) const
{
    const PosteriorSummary meanBias = alleleFractionModeller.meanBiasPosterior(0.05);
    const PosteriorSummary biasVariance = alleleFractionModeller.biasVariancePosterior(0.05);
    const PosteriorSummary afOutliers = alleleFractionModeller.outlierProbabilityPosterior(0.05);
    const std::vector<PosteriorSummary> minor = alleleFractionModeller.minorFractionPosteriors(0.05);
    const PosteriorSummary crOutliers = copyRatioModeller.outlierProbabilityPosterior(0.05);
    const std::vector<PosteriorSummary> means = copyRatioModeller.segmentMeanPosteriors(0.05);
    const PosteriorSummary variance = copyRatioModeller.variancePosterior(0.05);

    const std::string paths[3] = {outputPath + ".seg", outputPath + ".af.param", outputPath + ".cr.param"};
    File files[3];
    // All three files are opened before anything is written. An open failure therefore throws
    // before any table is written, and the files already opened are closed by File.
    for (int i = 0; i < 3; ++i) files[i].reset(openOutputFile(paths[i]));
    for (int i = 0; i < 3; ++i)
        if (!files[i])
            throw RuntimeError(format_error("Failed to open file %s: %s", paths[i].c_str(), std::strerror(errno)));

    FILE* seg = files[0].get();
    std::fputs("Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
               "Segment_Mean_Post_Hi\t",
               seg);
    for (int p = 10; p <= 90; p += 10) std::fprintf(seg, "Segment_Mean_Post_%d\t", p);
    std::fputs("MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t", seg);
    for (int p = 10; p <= 90; p += 10) std::fprintf(seg, p < 90 ? "MAF_Post_%d\t" : "MAF_Post_%d\n", p);
    for (size_t i = 0; i < segments.size(); ++i) {
        const JointSegment& s = segments[i];
        std::fprintf(seg, "%s\t%s\t%u\t%u\t", sampleName.c_str(), s.contig.c_str(), static_cast<uint32_t>(s.start),
                     static_cast<uint32_t>(s.end));
        std::fprintf(seg, "%d\t%d\t", s.numTargets, s.numSnps);
        printSummary(seg, means[i]);
        // Every copy-ratio decile ends with a tab because the MAF columns follow on the same row.
        for (double d : means[i].deciles) std::fprintf(seg, "%.8f\t", d);
        printSummary(seg, minor[i]);
        printDeciles(seg, minor[i]);
    }
    // The segment file is closed and checked before the parameter files are written.
    closeFile(files[0], paths[0]);

    FILE* af = files[1].get();
    printParameterHeader(af);
    std::fputs("MEAN_BIAS\t", af);
    printSummary(af, meanBias);
    printDeciles(af, meanBias);
    std::fputs("BIAS_VARIANCE\t", af);
    printSummary(af, biasVariance);
    printDeciles(af, biasVariance);
    std::fputs("OUTLIER_PROBABILITY\t", af);
    printSummary(af, afOutliers);
    printDeciles(af, afOutliers);
    closeFile(files[1], paths[1]);

    FILE* cr = files[2].get();
    printParameterHeader(cr);
    std::fputs("VARIANCE\t", cr);
    printSummary(cr, variance);
    printDeciles(cr, variance);
    std::fputs("OUTLIER_PROBABILITY\t", cr);
    printSummary(cr, crOutliers);
    printDeciles(cr, crOutliers);
    closeFile(files[2], paths[2]);
}
