// The builders of the annotators, registered before main in this order, and
// the raw-value accumulators each offers for merging gVCF inputs.
#include <cstring>

#include "algo/annotator/annotators.h"
#include "algo/annotator/phaser.h"
#include "algo/annotator/raw_data.h"

namespace {

// A maker picks the accumulator for one key; returning null gives that key none.
typedef AnnotatorRawData* (*RawDataMaker)(const char* key);

// The builder delegates createRawData to its stored maker, so one template serves every annotator
// and the per-key choice lives in plain functions.
template <class T>
class RawDataBuilder : public TemplateAnnotatorBuilder<T> {
public:
    RawDataBuilder(const AnnotationDef* defs, RawDataMaker maker) : TemplateAnnotatorBuilder<T>(defs), maker(maker) {}
    AnnotatorRawData* createRawData(const char* key) override { return maker(key); }

private:
    RawDataMaker maker;
};

// Exact string equality; key must not be null.
bool is(const char* key, const char* name) { return strcmp(key, name) == 0; }

// Depths and the raw squared mapping qualities add up across inputs, AS_RAW_MQ keeps one summed
// value per allele, QD and AS_QD get no accumulator, and any other key merges by median.
AnnotatorRawData* coverageRawData(const char* key)
{
    if (is(key, "DP") || is(key, "RAW_MQ") || is(key, "UDP")) return new SumRawData(key);
    if (is(key, "AS_RAW_MQ")) return new ASSumRawData<double>(key, 1);
    if (is(key, "QD") || is(key, "AS_QD")) return nullptr;
    return new MedianRawData(key);
}

AnnotatorRawData* rankSumRawData(const char* key)
{
    // Every key beginning with the seven characters AS_RAW_ gets a per-allele key-value
    // accumulator; the finished rank sums merge by median.
    if (strncmp(key, "AS_RAW_", 7) == 0) return new ASKVRawData<int, int>(key);
    return new MedianRawData(key);
}

AnnotatorRawData* strandBiasRawData(const char* key)
{
    // AS_SB_TABLE sums two counts per allele across inputs.
    if (is(key, "AS_SB_TABLE")) return new ASSumRawData<int>(key, 2);
    return new MedianRawData(key);
}

AnnotatorRawData* sumRawData(const char* key) { return new SumRawData(key); }
AnnotatorRawData* medianRawData(const char* key) { return new MedianRawData(key); }

// Each builder is constructed during static initialisation, which registers its annotator and
// definition table in the order listed here.
TemplateAnnotatorBuilder<AlleleCountAnnotator> alleleCountBuilder(kAlleleCountAnnotatorDefs);
RawDataBuilder<CoverageAnnotator> coverageBuilder(kCoverageAnnotatorDefs, coverageRawData);
TemplateAnnotatorBuilder<GQStatAnnotator> gqStatBuilder(kGQStatAnnotatorDefs);
TemplateAnnotatorBuilder<InbreedingAnnotator> inbreedingBuilder(kInbreedingAnnotatorDefs);
RawDataBuilder<MQZeroAnnotator> mqZeroBuilder(kMQZeroAnnotatorDefs, sumRawData);
RawDataBuilder<RankSumAnnotator> rankSumBuilder(kRankSumAnnotatorDefs, rankSumRawData);
RawDataBuilder<StrandBiasAnnotator> strandBiasBuilder(kStrandBiasAnnotatorDefs, strandBiasRawData);
TemplateAnnotatorBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(kTandemRepeatAnnotatorDefs);
TemplateAnnotatorBuilder<GCContentAnnotator> gcContentBuilder(kGCContentAnnotatorDefs);
RawDataBuilder<MedianMetricsAnnotator> medianMetricsBuilder(kMedianMetricsAnnotatorDefs, medianRawData);
RawDataBuilder<PhaserAnnotator> phaserBuilder(kPhaserAnnotatorDefs, medianRawData);
RawDataBuilder<EntropyAnnotator> entropyBuilder(kEntropyAnnotatorDefs, sumRawData);

} // namespace
