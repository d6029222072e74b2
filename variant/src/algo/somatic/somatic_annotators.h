// The annotators of VIzozeruvere2's somatic records and their context: the
// site with every read clip assigned to the allele it supports.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/callbase/annotator.h"

// The definition tables of VIzozeruvere2's annotators (its own and the
// generic classes it binds to other definitions).
extern const AnnotationDef kVIzozeruvere2CoverageAnnotatorDefs[];
extern const AnnotationDef kVIzozeruvere2AlleleDepthAnnotatorDefs[];
extern const AnnotationDef kVIzozeruvere2StrandArtifactAnnotatorDefs[];
extern const AnnotationDef kVIzozeruvere2OxoGReadCountsAnnotatorDefs[];
extern const AnnotationDef kVIzozeruvere2MedianMetricsAnnotatorDefs[];
extern const AnnotationDef kVIzozeruvere2StrandBiasAnnotatorDefs[];

class SomaticAnnotationContext : public AnnotationContext {
public:
    // Assigns the clips (rows of likelihoods, nAlt + 1 log10 values each)
    // to alleles: the best allele by more than 0.2 over the second, an
    // alternate also by more than 0.2 over the reference; reads of mapping
    // quality 0 or 255 and rows without likelihoods stay unassigned.
    void assignClips();

    int32_t normalIndex = -1;
    int32_t tumorIndex = -1;
    std::vector<int32_t> readAllele;  // per clip: allele index, -1 none
    std::vector<int32_t> alleleCount; // per allele
    std::vector<int32_t> readOffset;  // per clip: query offset of the site (negated in a deletion), -9999 none
};

// The median as the annotators write it: upper middle for even counts of
// many small values, rounded half up mean of the middle pair otherwise; 0
// for an empty list.  Reorders the list.
int32_t somaticMedian(std::vector<int32_t>& values);

// The strand artifact model of the tumor's reads by strand (counts of
// informative reads nF, nR and of those supporting the allele aF, aR):
// the posterior probabilities of a forward artifact, a reverse artifact and
// none (empty when they cannot be computed), and the maximum a posteriori
// allele fractions under the first two with the overall fraction (NaN when
// there is no informative read).
void strandArtifact(int64_t nF, int64_t aF, int64_t nR, int64_t aR, std::vector<double>& posterior,
                    std::vector<double>& mapAf);
// The abscissas and weights of the n-point Gauss-Legendre rule on [-1, 1]
// (n from 1 to 100), computed once per thread.
const std::vector<double>& gaussLegendreAbscissas(int n);
const std::vector<double>& gaussLegendreWeights(int n);
