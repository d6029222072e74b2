// The union of the copy-ratio and SNP segmentations and the merging of
// small segments, on hand-made segmentations whose every piece is known.
#include "algo/cnv/segment_union.h"

#include <gtest/gtest.h>

#include <memory>

#include "algo/cnv/allele_fraction_model.h"
#include "algo/cnv/neighbour_affinity.h"
#include "algo/cnv/segmentation.h"

namespace {

// Copy-ratio targets and het sites of one or two contigs, with segmentations
// given as index ranges.
struct Fixture {
    std::vector<std::unique_ptr<Target>> targetStore;
    std::vector<const Target*> targets;
    std::vector<double> ratios;
    std::unique_ptr<Segments> cr;
    AllelicFraction af;

    // Targets [start, stop) with their copy ratios.
    void addTarget(const char* contig, uint32_t start, uint32_t stop, double ratio)
    {
        auto t = std::make_unique<Target>();
        t->contig = contig;
        t->start = start;
        t->stop = stop;
        t->name = std::string(contig) + "_" + std::to_string(start);
        targets.push_back(t.get());
        targetStore.push_back(std::move(t));
        ratios.push_back(ratio);
    }
    void addSite(const char* contig, uint32_t position, int32_t ref, int32_t alt)
    {
        af.inputSites.push_back(HetSite{contig, position, ref, alt});
    }
    // The copy-ratio segments as target index ranges, the SNP segments as
    // site index ranges.
    void segment(const std::vector<std::pair<int32_t, int32_t>>& crRanges,
                 const std::vector<std::pair<int32_t, int32_t>>& snpRanges)
    {
        cr = std::make_unique<Segments>(targets, ratios.data());
        for (auto [b, e] : crRanges)
            cr->segments.push_back(std::make_unique<Segment>(targets[static_cast<size_t>(b)]->contig, b, e, cr.get()));
        af.groupSitesByContig();
        af.prepareSites();
        std::vector<const Target*> probes;
        for (const auto& p : af.probes) probes.push_back(p.get());
        std::vector<double> fractions(af.siteFractionCache);
        af.segmentationSignal = fractions;
        af.segmentation = std::make_shared<Segments>(probes, af.segmentationSignal.data());
        af.segments.clear();
        for (auto [b, e] : snpRanges) {
            af.segmentation->segments.push_back(
                std::make_unique<Segment>(af.sites[static_cast<size_t>(b)].contig, b, e, af.segmentation.get()));
            af.segments.push_back(AllelicFraction::SiteRange{b, e});
        }
    }
};

std::vector<std::string> spans(const std::vector<JointSegment>& list)
{
    std::vector<std::string> out;
    for (const JointSegment& s : list)
        out.push_back(s.contig + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + " t" +
                      std::to_string(s.numTargets) + " s" + std::to_string(s.numSnps));
    return out;
}

// Six targets of chr1 at [100 + 200 k, 200 + 200 k), one site in the middle
// of each (150, 350, ..., 1150).
class SegmentUnionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tncnvDebugLevel = 0;
        for (uint32_t k = 0; k < 6; ++k) {
            f.addTarget("chr1", 100 + 200 * k, 200 + 200 * k, k < 4 ? 1.0 + 0.02 * (k % 2) : 2.0 + 0.1 * (k % 2));
            f.addSite("chr1", 150 + 200 * k, 20, 20 - static_cast<int32_t>(3 * k));
        }
    }
    Fixture f;
};

} // namespace

TEST_F(SegmentUnionTest, CopyRatioSegmentsAroundAndBetweenSnpSegments)
{
    // An SNP segment inside a copy-ratio segment: the head and the tail
    // join it, one segment.
    f.segment({{0, 6}}, {{2, 4}});
    EXPECT_EQ(spans(mergeSegmentations(f.af, *f.cr)), (std::vector<std::string>{"chr1:100-1200 t6 s2"}));

    // A copy-ratio segment without any SNP segment keeps its own bounds.
    Fixture g;
    for (uint32_t k = 0; k < 6; ++k) {
        g.addTarget("chr1", 100 + 200 * k, 200 + 200 * k, 1.0);
        g.addSite("chr1", 150 + 200 * k, 20, 20);
    }
    g.segment({{0, 3}, {3, 6}}, {{0, 2}});
    EXPECT_EQ(spans(mergeSegmentations(g.af, *g.cr)),
              (std::vector<std::string>{"chr1:100-600 t3 s2", "chr1:700-1200 t3 s0"}));
}

TEST_F(SegmentUnionTest, SpuriousMiddleFoldsTowardsItsCopyRatioNeighbour)
{
    // Two SNP segments in one copy-ratio segment leave a middle of targets
    // only; its values (1.02, 1.0, 1.02 and 2.0) lie nearer the left side's
    // (1.0, 1.02) than the right side's (2.0, 2.1).
    f.segment({{0, 6}}, {{0, 2}, {4, 6}});
    const std::vector<JointSegment> out = mergeSegmentations(f.af, *f.cr);
    EXPECT_EQ(spans(out), (std::vector<std::string>{"chr1:100-950 t5 s2", "chr1:950-1200 t2 s2"}));
}

TEST_F(SegmentUnionTest, SmallSegmentsAndContigOrder)
{
    // chr1: copy-ratio segments of 1, 1 and 4 targets; chr2: one segment of
    // one target; chr10: one of two.  Every het site lies in one SNP segment
    // per contig.
    Fixture g;
    for (uint32_t k = 0; k < 6; ++k) g.addTarget("chr1", 100 + 200 * k, 200 + 200 * k, 1.0);
    g.addTarget("chr10", 100, 200, 1.0);
    g.addTarget("chr10", 300, 400, 1.0);
    g.addTarget("chr2", 100, 200, 1.0);
    for (uint32_t k = 0; k < 6; ++k) g.addSite("chr1", 150 + 200 * k, 20, 18);
    g.addSite("chr10", 150, 20, 20);
    g.addSite("chr10", 350, 20, 20);
    g.addSite("chr2", 150, 20, 20);
    g.segment({{0, 1}, {1, 2}, {2, 6}, {6, 8}, {8, 9}}, {{0, 6}, {6, 8}, {8, 9}});
    std::vector<JointSegment> united = mergeSegmentations(g.af, *g.cr);
    ASSERT_EQ(spans(united),
              (std::vector<std::string>{"chr1:100-200 t1 s1", "chr1:300-400 t1 s1", "chr1:500-1200 t4 s4",
                                        "chr10:100-400 t2 s2", "chr2:100-200 t1 s1"}));
    for (JointSegment& s : united) s.updateBounds();
    // The first two fold forward one after the other; the lone small
    // segment of chr2 stays.
    const std::vector<JointSegment> merged = mergeSmallSegments(g.af, united, 3);
    EXPECT_EQ(spans(merged),
              (std::vector<std::string>{"chr1:100-1200 t6 s6", "chr10:100-400 t2 s2", "chr2:100-200 t1 s1"}));
}
