// The annotators of the variant callers, one class per family of keys.
// Each unit holds its annotators' classes, definition tables and static
// builders, which register them; the callers reach them through the
// registries, the tests through these classes and tables.
//
// All of them read the shared pileup of the context (one walk of the reads
// per site) or the scored reads, and none writes "nan": a value without a
// defined result is left out, or written "." inside a per-allele list.
#pragma once

#include <vector>

#include "algo/callbase/annotator.h"

// The definition tables of the generic annotators (match 1 for every
// caller), each in its annotator's unit.
extern const AnnotationDef kAlleleCountAnnotatorDefs[];
extern const AnnotationDef kCoverageAnnotatorDefs[];
extern const AnnotationDef kGQStatAnnotatorDefs[];
extern const AnnotationDef kInbreedingAnnotatorDefs[];
extern const AnnotationDef kMQZeroAnnotatorDefs[];
extern const AnnotationDef kRankSumAnnotatorDefs[];
extern const AnnotationDef kStrandBiasAnnotatorDefs[];
extern const AnnotationDef kTandemRepeatAnnotatorDefs[];
extern const AnnotationDef kGCContentAnnotatorDefs[];
extern const AnnotationDef kMedianMetricsAnnotatorDefs[];
extern const AnnotationDef kEntropyAnnotatorDefs[];

// AN, AC, AF, MLEAC, MLEAF from the chosen genotypes and the caller's
// maximum-likelihood allele counts.
class AlleleCountAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// NCC, GQ_MEAN, GQ_STDDEV (CCC is announced only).
class GQStatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// MQ0: reads of mapping quality 0 over the site.
class MQZeroAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// DP, UDP, MQ, RAW_MQ, QD, AS_MQ, AS_RAW_MQ, AS_QD (and MIN_DP of gVCF
// blocks).
class CoverageAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;
};

// A 2x2 table of (reference, alternate) x (forward, reverse) read counts.
struct StrandBiasTable {
    int refForward = 0, refReverse = 0, altForward = 0, altReverse = 0;

    void add(const StrandBiasTable& o);
    int total() const { return refForward + refReverse + altForward + altReverse; }
    // The hypergeometric probability of the table given its margins.
    double probability() const;
    // ln((R + 1/R) * refRatio / altRatio) with a pseudo-count of 1 per cell.
    double symmetricOddsRatio() const;
};

// Fisher's exact test of the table (a table of more than 2 * cap reads is
// scaled down to about cap reads first; the table is changed); two-sided,
// or one-sided as the somatic callers use it.  Capped at 1.
double fisherExactTest(const int* cap, StrandBiasTable& table, bool oneSided);

// FS, SOR, AS_FS, AS_SOR, AS_SB_TABLE and the FORMAT SB and SAC.
class StrandBiasAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;

    int cap = 200;
};

// The rank-sum z score of first against second (NaN when either is empty).
double rankSumOfValues(const int* continuity, const std::vector<int>& first, const std::vector<int>& second);

// BaseQRankSum, ClippingRankSum, MQRankSum, ReadPosRankSum, ReadPosEndDist,
// NBQ and the allele-specific rank sums with their raw histograms.
class RankSumAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;

    int continuity = -1;
};

// The mid-p value of the exact Hardy-Weinberg test for an excess of
// heterozygotes among diploid genotype counts.
double excessHetPValue(int refHom, int het, int homVar);

// InbreedingCoeff, AS_InbreedingCoeff, ExcessHet.
class InbreedingAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// RU, RPA, STR of indels in tandem repeats of the reference.
class TandemRepeatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// GC: the GC percentage of the reference window the caller holds.
class GCContentAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// Entropy of the spread of the scored reads over the haplotypes they were
// realigned to.
class EntropyAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// The median of an int list (the upper-rounded mean of the two middle values
// of an even count; 0 when empty); empties the list.
int medianOf(std::vector<int>& values);

// Per-sample MBQ, MPOS, MFRL, MMQ from the scored reads.
class MedianMetricsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};
