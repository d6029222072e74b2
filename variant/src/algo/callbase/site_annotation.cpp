// Annotation of one emitted site by a caller engine: the record's columns
// and genotype fields, then every annotator of the caller, then the filter,
// the dbSNP ID and the record line.
#include "algo/callbase/annotator.h"
#include "algo/callbase/variant_call_algo.h"
#include "base/timer.h"

void VariantCallAlgo::Engine::annotate(Locus pos, const Allele& ref, const std::vector<Allele>& alts,
                                       std::vector<GenotypeLikelihoods>& likelihoods, const std::list<Read*>* reads,
                                       double qual, const std::vector<ReadClip>* clips, const double* readLikelihoods)
{
    static Timer* timer = Timer::get("annotate");
    {
        Timer::Stage stage(timer);
        AnnotationContext c;
        c.pos = pos;
        c.ref = &ref;
        c.alts = &alts;
        c.qual = qual;
        c.likelihoods = &likelihoods;
        c.reads = reads;
        c.clips = clips;
        c.readLikelihoods = readLikelihoods;
        c.alleleCounts = &alleleCountResult;
        c.refStart = refStart;
        c.refEnd = refEnd;
        c.refBases = &refBases;
        c.samples = sampleNames;
        c.sampleIds = sampleIds;
        c.sampleIndex = sampleIndex;
        c.variantType = getVariantType(ref, alts);
        c.header = header;
        c.algoContext = ctx;
        c.fillSite(record);
        c.fillGenotypes(record);
        for (const std::unique_ptr<Annotator>& a : *annotators) a->annotate(record, c);
    }
    if (callConf > qual) record.filter.insert("LowQual");
    finishSite();
}
