/*
 * Builds joint segments from index ranges of a copy-ratio segmentation and an SNP segmentation.
 * The constructor clips each source segment's indices to the targets or sites that fall inside the
 * genomic range. merge joins two neighbours by spanning their index ranges, and updateBounds pulls
 * the genomic ends onto the data held. setFromJointSegments turns a list of joint segments back
 * into SNP segments, one per joint segment, in the same order.
 */
#include "algo/cnv/joint_segment.h"

#include <algorithm>

#include "algo/cnv/segmentation.h"
#include "base/error.h"

JointSegment::JointSegment(std::string c, uint32_t s, uint32_t e, const Segment* copyRatioSegment,
                           const Segment* snpSegment)
    : contig(std::move(c)), start(static_cast<int32_t>(s)), end(static_cast<int32_t>(e)),
      length(static_cast<int32_t>(e - s))
{
    if (copyRatioSegment != nullptr) copyRatio = copyRatioSegment->owner;
    setSnpRange(snpSegment);
    setTargetRange(copyRatioSegment);
}

void JointSegment::setSnpRange(const Segment* snp)
{
    // Resetting first means a null segment leaves the range at −1/−1 with zero sites.
    snpBegin = snpEnd = -1;
    numSnps = 0;
    if (snp == nullptr) return;
    alleles = snp->owner;
    const uint32_t lo = static_cast<uint32_t>(start), hi = static_cast<uint32_t>(end);
    const auto& sites = alleles->targets;
    for (int32_t i = std::max(snp->start, 0); i < snp->end && i < static_cast<int32_t>(sites.size()); ++i) {
        // The break relies on sites sorted by start. A site counts when its start is in [lo, hi),
        // and snpEnd ends one past the last such site.
        if (sites[i]->start >= hi) break;
        if (sites[i]->start >= lo) {
            if (snpBegin < 0) snpBegin = i;
            snpEnd = i + 1;
        }
    }
    if (snpBegin >= 0) numSnps = snpEnd - snpBegin;
}

void JointSegment::setTargetRange(const Segment* cr)
{
    targetBegin = targetEnd = -1;
    numTargets = 0;
    if (cr == nullptr) return;
    copyRatio = cr->owner;
    const uint32_t lo = static_cast<uint32_t>(start), hi = static_cast<uint32_t>(end);
    const auto& targets = copyRatio->targets;
    for (int32_t i = std::max(cr->start, 0); i < cr->end && i < static_cast<int32_t>(targets.size()); ++i) {
        // Worked example: target [100, 200) is kept for the range [150, 300), since 200 > 150 and
        // 100 < 300.
        if (targets[i]->stop <= lo) continue;
        if (targets[i]->start >= hi) break;
        if (targetBegin < 0) targetBegin = i;
        targetEnd = i + 1;
    }
    if (targetBegin >= 0) numTargets = targetEnd - targetBegin;
}

JointSegment JointSegment::merge(const JointSegment& left, const JointSegment& right)
{
    if (left.contig != right.contig) throw RuntimeError(format_error("Cannot merge two segements on two contigs."));
    // The segment is built with null segments so its index ranges start empty; they are filled
    // below.
    JointSegment out(left.contig, static_cast<uint32_t>(left.start), static_cast<uint32_t>(right.end), nullptr,
                     nullptr);
    out.length = right.end - left.start;
    out.alleles = left.alleles != nullptr ? left.alleles : right.alleles;
    out.copyRatio = left.copyRatio != nullptr ? left.copyRatio : right.copyRatio;
    // When both sides hold targets, the range runs from left's begin to right's end and covers any
    // indices between them. Left 3–5 and right 7–9 give 3–9 with 6 targets.
    if (left.numTargets > 0) {
        out.targetBegin = left.targetBegin;
        if (right.numTargets > 0) {
            out.targetEnd = right.targetEnd;
            out.numTargets = out.targetEnd - out.targetBegin;
        } else {
            out.targetEnd = left.targetEnd;
            out.numTargets = left.numTargets;
        }
    } else {
        out.targetBegin = right.targetBegin;
        out.targetEnd = right.targetEnd;
        out.numTargets = right.numTargets;
    }
    if (left.numSnps > 0) {
        out.snpBegin = left.snpBegin;
        if (right.numSnps > 0) {
            out.snpEnd = right.snpEnd;
            out.numSnps = out.snpEnd - out.snpBegin;
        } else {
            out.snpEnd = left.snpEnd;
            out.numSnps = left.numSnps;
        }
    } else {
        out.snpBegin = right.snpBegin;
        out.snpEnd = right.snpEnd;
        out.numSnps = right.numSnps;
    }
    return out;
}

// Worked example: range [0, 1000) with targets spanning [100, 900) and sites spanning [50, 950).
// Start becomes max(0, 100) = 100 and then min(100, 50) = 50; end becomes min(1000, 900) = 900 and
// then max(900, 950) = 950.
void JointSegment::updateBounds()
{
    const bool haveTargets = numTargets > 0 && copyRatio != nullptr;
    const bool haveSnps = numSnps > 0 && alleles != nullptr;
    if (!haveTargets && !haveSnps) return;
    uint32_t s = static_cast<uint32_t>(start), e = static_cast<uint32_t>(end);
    if (!haveTargets) {
        s = alleles->targets[snpBegin]->start;
        e = alleles->targets[snpEnd - 1]->stop;
    } else {
        s = std::max(s, copyRatio->targets[targetBegin]->start);
        e = std::min(e, copyRatio->targets[targetEnd - 1]->stop);
        if (haveSnps) {
            s = std::min(s, alleles->targets[snpBegin]->start);
            e = std::max(e, alleles->targets[snpEnd - 1]->stop);
        }
    }
    start = static_cast<int32_t>(s);
    end = static_cast<int32_t>(e);
}

void Segments::setFromJointSegments(const std::vector<JointSegment>& joints)
{
    segments.clear();
    for (const JointSegment& j : joints) {
        // A joint segment without sites still gets a segment, with indices −1 and no data, so the
        // positions of segments and joint segments line up.
        if (j.snpBegin < 0 || j.snpEnd <= j.snpBegin) {
            auto s = std::make_unique<Segment>(j.contig, -1, -1, this, std::vector<double>{});
            s->hasData = false;
            segments.push_back(std::move(s));
            continue;
        }
        segments.push_back(std::make_unique<Segment>(j.contig, j.snpBegin, j.snpEnd, this));
    }
}
