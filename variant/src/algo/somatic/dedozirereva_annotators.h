// The annotators of DEdozirereva's records and their context: one site and
// the one alternate allele being written, with the values the caller's
// filters take back (normal alternate depth and quality sum, tumor read
// positions, the tandem repeat).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/callbase/annotator.h"

// The definition tables of DEdozirereva's annotators, which the TNfocus
// small-variant caller shares.
extern const AnnotationDef kSomaticPositionInReadAnnotatorDefs[];
extern const AnnotationDef kSomaticOxoGReadCountsAnnotatorDefs[];
extern const AnnotationDef kSomaticRankSumPerSampleAnnotatorDefs[];
extern const AnnotationDef kSomaticBaseQualSumPerAlleleAnnotatorDefs[];
extern const AnnotationDef kSomaticDepthPerAlleleAnnotatorDefs[];
extern const AnnotationDef kSomaticTandemRepeatAnnotatorDefs[];

struct RepeatInfo {
    int32_t unitLength = 0;
    std::string unit;
    int32_t refCount = 0;
    int32_t altCount = 0;
};

class AnnotationContextTNnovo : public AnnotationContext {
public:
    int32_t normalIndex = -1;
    int32_t tumorIndex = -1;
    Allele siteRef;
    const std::vector<Allele>* altEvents = nullptr;
    const std::vector<uint32_t>* readStatus = nullptr;
    uint32_t annotateMask = 0x80;
    int32_t altIndex = 0;
    // Outputs.
    mutable int32_t normalAltQualSum = 0;
    mutable int32_t normalAltCount = 0;
    mutable std::array<double, 4> positionStats{-1, -1, -1, -1}; // median left, right, MAD left, right
    mutable RepeatInfo repeat;
};

// Turns on the diagnostic lines of the depth, quality-sum and read-position
// annotators for the rest of the run.
void dedoziTraceAnnotators();

// The tandem repeat of an allele at a site: ref and alt with their anchor
// base, context the reference bases after the anchor.  False (info left
// alone) when nothing is to be written.
bool tandemRepeatOf(const std::string& ref, const std::string& alt, const std::string& context, RepeatInfo& info);
