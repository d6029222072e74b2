// Joint copy-ratio and SNP segments: a genomic stretch of one contig that
// knows which targets of a copy-ratio segmentation and which sites of an SNP
// segmentation it holds.  The tumor-normal copy-number model builds them
// from both segmentations, merges neighbours, and turns them back into
// segments of the SNP signal (Segments::setFromJointSegments).
#pragma once

#include <cstdint>
#include <string>

class Segment;
class Segments;

struct JointSegment {
    // [start, end) on contig.  A target belongs when it overlaps the range,
    // a site when its start lies in it; both walks run over the indices of
    // the given segments (either may be null).
    JointSegment(std::string contig, uint32_t start, uint32_t end, const Segment* copyRatioSegment,
                 const Segment* snpSegment);

    // The joint segment spanning both (left's start, right's end).
    // RuntimeError when they lie on different contigs.
    static JointSegment merge(const JointSegment& left, const JointSegment& right);
    // Moves start and end onto the targets and sites held.
    void updateBounds();
    // Recompute one index range from a segment (null: none).
    void setTargetRange(const Segment* copyRatioSegment);
    void setSnpRange(const Segment* snpSegment);

    std::string contig;
    int32_t start = 0;
    int32_t end = 0;
    int32_t length = 0;
    Segments* copyRatio = nullptr;
    Segments* alleles = nullptr;
    int32_t numTargets = 0;
    int32_t numSnps = 0;
    int32_t targetBegin = -1, targetEnd = -1;
    int32_t snpBegin = -1, snpEnd = -1;
};
