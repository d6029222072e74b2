// The union of TNcnv's two segmentations of a tumor: the copy-ratio
// segments of its targets and the SNP segments of its het sites are cut at
// every breakpoint of either into joint segments, fragments that an SNP
// breakpoint cut out of a copy-ratio segment without bringing any site are
// folded back, and segments with too few targets are folded into a
// neighbour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/joint_segment.h"

class AllelicFraction;
class Segments;

// "contig:start:end".
std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end);

// The joint segments of af's SNP segmentation and the copy-ratio
// segmentation cr, in genome order (contigs in byte-wise name order).
std::vector<JointSegment> mergeSegmentations(const AllelicFraction& af, const Segments& cr);
// Folds every segment with fewer than minWidth copy-ratio targets into a
// neighbour of its contig.
std::vector<JointSegment> mergeSmallSegments(const AllelicFraction& af, std::vector<JointSegment> list,
                                             int32_t minWidth);
