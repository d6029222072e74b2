// Allele counts, GQ statistics and reads of mapping quality 0.
#include <algorithm>
#include <cmath>

#include "algo/annotator/annotators.h"
#include "algo/annotator/annotator_builder.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"

namespace {

// A sample counts as called only when the caller gave it a non-empty likelihood vector; a sample
// past the end of the likelihood list, or with no list at all, is treated as a no-call.
bool hasData(const AnnotationContext& ctx, size_t s)
{
    return ctx.likelihoods != nullptr && s < ctx.likelihoods->size() && !(*ctx.likelihoods)[s].values.empty();
}

// Zero when the context carries no sample list, so every per-sample loop below is skipped.
size_t sampleCount(const AnnotationContext& ctx) { return ctx.samples != nullptr ? ctx.samples->size() : 0; }

} // namespace

void AlleleCountAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    // Without alternates nothing is written, not even AN.
    if (ctx.alts == nullptr || ctx.alts->empty()) return;
    const size_t ns = sampleCount(ctx);
    int an = 0;
    for (size_t s = 0; s < ns; ++s)
        if (hasData(ctx, s)) an += (*ctx.likelihoods)[s].ploidy;
    // AN 0 means no sample was called; returning here keeps AF and MLEAF from dividing by zero.
    if (an == 0) return;
    for (size_t j = 0; j < ctx.alts->size(); ++j) {
        // A zero-length alternate gets no AC, AF, MLEAC or MLEAF entry, so the per-allele lists
        // hold only alternates that have bases.
        if ((*ctx.alts)[j].length == 0) continue;
        int ac = 0;
        // genotypeCounts[s] is indexed by allele with 0 the reference, so alternate j sits at j +
        // 1; a sample whose list is too short adds nothing. Example: diploid called samples with
        // counts {1,1} and {0,2} give AC 3, AN 4, AF 0.75.
        for (size_t s = 0; s < ns; ++s)
            if (hasData(ctx, s) && s < ctx.genotypeCounts.size() && j + 1 < ctx.genotypeCounts[s].size())
                ac += ctx.genotypeCounts[s][j + 1];
        setInfoInt(record, "AC", &ac);
        setInfo(record, "AF", "%.3g", (double)ac / an);
        int mleac = 0;
        // mleCounts has no reference entry, so it is indexed by j, unlike genotypeCounts; a
        // missing count writes 0.
        if (ctx.alleleCounts != nullptr && j < ctx.alleleCounts->mleCounts.size())
            mleac = ctx.alleleCounts->mleCounts[j];
        setInfoInt(record, "MLEAC", &mleac);
        // The MLE count can exceed AN, so the frequency is clamped: MLEAC 5 with AN 4 writes MLEAF
        // 1.
        setInfo(record, "MLEAF", "%.3g", std::min(1.0, (double)mleac / an));
    }
    setInfoInt(record, "AN", &an);
}

void GQStatAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const size_t ns = sampleCount(ctx);
    int ncc = 0;
    // No-calls use the same test as AN, so NCC plus the called samples equals the sample count.
    for (size_t s = 0; s < ns; ++s)
        if (!hasData(ctx, s)) ++ncc;
    setInfoInt(record, "NCC", &ncc);
    // A NaN mean or spread is left out rather than written as nan.
    if (!std::isnan(ctx.gqMean)) setInfoDouble(record, "GQ_MEAN", &ctx.gqMean);
    if (!std::isnan(ctx.gqStdDev)) setInfoDouble(record, "GQ_STDDEV", &ctx.gqStdDev);
}

void MQZeroAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    int n = 0, z = 0;
    // Locus variant types below 2 count the shared pileup, skipping reads outside the fragment;
    // otherwise the scored reads are used.
    if (ctx.variantType < 2 && ctx.reads != nullptr) {
        for (const PileupRead& e : ctx.pileup()) {
            if (!e.inFragment) continue;
            ++n;
            if (e.read->mapq == 0) ++z;
        }
    } else if (ctx.clips != nullptr) {
        // readLikelihoods holds one row of na values per clip; only the first column is read, to
        // tell whether the read was scored.
        const size_t na = (size_t)ctx.alleleCount();
        for (size_t i = 0; i < ctx.clips->size(); ++i) {
            // Reads that a caller's filters rejected carry a negative NaN
            // and still count; a positive NaN leaves the read out.
            const double v = ctx.readLikelihoods[i * na];
            if (std::isnan(v) && !std::signbit(v)) continue;
            ++n;
            if ((*ctx.clips)[i].read->mapq == 0) ++z;
        }
    }
    // With no counted read, MQ0 is left out rather than written as 0.
    if (n == 0) return;
    setInfoInt(record, "MQ0", &z);
}

const AnnotationDef kAlleleCountAnnotatorDefs[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
     "listed\""},
    {1, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// CCC is announced here but annotate never writes it.
const AnnotationDef kGQStatAnnotatorDefs[] = {
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kMQZeroAnnotatorDefs[] = {
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

TemplateAnnotatorBuilder<AlleleCountAnnotator> alleleCountBuilder(kAlleleCountAnnotatorDefs);
TemplateAnnotatorBuilder<GQStatAnnotator> gqStatBuilder(kGQStatAnnotatorDefs);
// MQ0 is a count, so gVCF inputs merge it by summing.
RawDataBuilder<MQZeroAnnotator> mqZeroBuilder(kMQZeroAnnotatorDefs, sumRawData);

} // namespace
