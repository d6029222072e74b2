/*
 * Tests for ACNVModeller. similarPosteriors and mergePosteriors are checked on hand-made
 * summaries. mergeSimilarSegments is checked on modellers whose summaries are set directly, with
 * no data behind them. A fixture of simulated targets and het sites drives fit, writeResults and a
 * repeat fit, which must give identical output, then covers a segment without targets, chains too
 * short to yield samples, and the rebuilding of the SNP segmentation from the joint segments.
 */
#include "algo/cnv/acnv_modeller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "algo/cnv/allele_fraction_model.h"
#include "algo/cnv/segmentation.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

// The nine deciles run from mode to mode + 0.08 in steps of 0.01, so a merged summary shows which
// side's deciles it kept.
PosteriorSummary summary(double mode, double lower, double upper)
{
    PosteriorSummary s;
    s.mode = mode;
    s.lower = lower;
    s.upper = upper;
    for (size_t j = 0; j < 9; ++j) s.deciles[j] = mode + 0.01 * static_cast<double>(j);
    return s;
}

// A summary whose fields are all NaN stands for a segment without data.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A modeller over segments without data, with the given summaries.
ACNVModeller byHand(const std::vector<std::string>& contigs, const std::vector<PosteriorSummary>& copyRatio,
                    const std::vector<PosteriorSummary>& minor)
{
    // Segments are 100 bases each, and positions keep counting across contigs. Because the
    // summaries are assigned directly, merging can be tested without calling fit.
    std::vector<JointSegment> list;
    uint32_t pos = 0;
    for (const std::string& c : contigs) {
        list.emplace_back(c, pos, pos + 100, nullptr, nullptr);
        pos += 100;
    }
    ACNVModeller m(list, nullptr, 100, 50, 200, 100);
    m.copyRatioSummaries = copyRatio;
    m.minorFractionSummaries = minor;
    return m;
}

} // namespace

TEST(ACNVModellerTest, SimilarAndMergedPosteriors)
{
    const PosteriorSummary a = summary(1.0, 0.9, 1.1);
    // These cases show the test is symmetric in its arguments, that a NaN summary counts as
    // similar even at factor 0, and that zero-width intervals never count as similar.
    EXPECT_TRUE(ACNVModeller::similarPosteriors(a, summary(1.3, 1.25, 1.35), 2.0));          // a's interval decides
    EXPECT_TRUE(ACNVModeller::similarPosteriors(summary(1.3, 1.25, 1.35), a, 2.0));          // in either order
    EXPECT_FALSE(ACNVModeller::similarPosteriors(a, summary(1.5, 1.45, 1.55), 2.0));         // 0.4 < 0.5
    EXPECT_FALSE(ACNVModeller::similarPosteriors(summary(0, -1, 1), summary(4, 3, 5), 2.0)); // 4 > 4 fails
    EXPECT_TRUE(ACNVModeller::similarPosteriors(summary(kNaN, kNaN, kNaN), a, 0.0));
    EXPECT_FALSE(ACNVModeller::similarPosteriors(summary(1, 1, 1), summary(1, 1, 1), 2.0)); // zero width

    // Identical summaries: the mode stays, the interval narrows by sqrt(2),
    // the deciles are the left one's.
    const PosteriorSummary m = ACNVModeller::mergePosteriors(a, summary(1.0, 0.9, 1.1));
    EXPECT_DOUBLE_EQ(m.mode, 1.0);
    EXPECT_NEAR(m.upper - m.lower, 0.2 / std::sqrt(2.0), 1e-12);
    EXPECT_EQ(m.deciles, a.deciles);
    // 1.28 fits weighting each mode by the inverse square of its interval width: (1.0/0.04 +
    // 1.35/0.01) / (1/0.04 + 1/0.01) = 1.28.
    const PosteriorSummary w = ACNVModeller::mergePosteriors(a, summary(1.35, 1.3, 1.4));
    EXPECT_NEAR(w.mode, 1.28, 1e-12);
    // A NaN side gives the other whole.
    const PosteriorSummary b = summary(2.0, 1.0, 3.0);
    EXPECT_EQ(ACNVModeller::mergePosteriors(summary(kNaN, kNaN, kNaN), b).deciles, b.deciles);
    // A NaN mode alone is enough to make a side undefined.
    EXPECT_EQ(ACNVModeller::mergePosteriors(b, summary(kNaN, 0, 0)).mode, 2.0);
}

TEST(ACNVModellerTest, MergingPassIsGreedyAndKeepsContigsApart)
{
    const PosteriorSummary none = summary(kNaN, kNaN, kNaN);
    // B is similar to A; C is similar to the merge of A and B (mode 1.28,
    // narrower) but not to A alone; D lies on another contig.
    ACNVModeller m =
        byHand({"chr1", "chr1", "chr1", "chr2"},
               {summary(1.0, 0.9, 1.1), summary(1.35, 1.3, 1.4), summary(1.5, 1.44, 1.56), summary(1.5, 1.44, 1.56)},
               {none, none, none, none});
    // C can join only through the merged A+B summary, so merging must proceed left to right and
    // reuse each merged result.
    EXPECT_FALSE(ACNVModeller::similarPosteriors(m.copyRatioSummaries[0], m.copyRatioSummaries[2], 2.0));
    m.mergeSimilarSegments(2.0, 2.0);
    // A, B and C become chr1 0-300. D keeps its own segment even though its summary matches C's,
    // because merging never crosses contigs.
    ASSERT_EQ(m.segments.size(), 2u);
    EXPECT_EQ(m.segments[0].start, 0);
    EXPECT_EQ(m.segments[0].end, 300);
    EXPECT_EQ(m.segments[1].contig, "chr2");
    EXPECT_EQ(m.copyRatioSummaries.size(), 2u);
    EXPECT_EQ(m.minorFractionSummaries.size(), 2u);

    // The minor-fraction test must pass too.
    ACNVModeller apart = byHand({"chr1", "chr1"}, {summary(1, 0.9, 1.1), summary(1, 0.9, 1.1)},
                                {summary(0.5, 0.48, 0.5), summary(0.2, 0.18, 0.22)});
    // The copy ratios are identical but the minor fractions differ, so the segments must stay
    // apart.
    apart.mergeSimilarSegments(2.0, 2.0);
    EXPECT_EQ(apart.segments.size(), 2u);
    // A segment with neither targets nor sites joins its left neighbour.
    ACNVModeller empty = byHand({"chr1", "chr1"}, {summary(1, 0.9, 1.1), none}, {summary(0.5, 0.48, 0.5), none});
    empty.mergeSimilarSegments(2.0, 2.0);
    EXPECT_EQ(empty.segments.size(), 1u);
    // One segment, and none.
    ACNVModeller one = byHand({"chr1"}, {summary(1, 0.9, 1.1)}, {none});
    one.mergeSimilarSegments(2.0, 2.0);
    EXPECT_EQ(one.segments.size(), 1u);
    ACNVModeller zero = byHand({}, {}, {});
    zero.mergeSimilarSegments(2.0, 2.0);
    EXPECT_TRUE(zero.segments.empty());
}

namespace {

// Three segments of 20 targets and 30 sites each, plus one segment of
// targets only: copy ratios 1.0, 1.5, 1.0 and 1.0, minor fractions 0.5,
// 0.33 and 0.1.
class ACNVFitTest : public testutil::TempDirTest {
protected:
    // Seed 17 fixes the data, and so every mode the test expects. All values are pushed before cr
    // takes values.data(), so the pointer stays valid.
    void SetUp() override
    {
        std::mt19937 rng(17);
        std::normal_distribution<double> noise(0, 0.08);
        const double ratios[4] = {1.0, 1.5, 1.0, 1.0};
        const double minor[3] = {0.5, 0.33, 0.1};
        for (int s = 0; s < 4; ++s) {
            for (int k = 0; k < 20; ++k) {
                auto t = std::make_unique<Target>();
                t->contig = "chr1";
                // Targets are 200 bases long, every 400 bases, and segment s starts at 10000 * s.
                // For s = 1, k = 3 the target is 11200-11400.
                t->start = static_cast<uint32_t>(10000 * s + 400 * k);
                t->stop = t->start + 200;
                targets.push_back(t.get());
                store.push_back(std::move(t));
                values.push_back(ratios[s] + noise(rng));
            }
        }
        cr = std::make_unique<Segments>(targets, values.data());
        for (int s = 0; s < 4; ++s) {
            cr->segments.push_back(std::make_unique<Segment>("chr1", 20 * s, 20 * s + 20, cr.get()));
            if (s < 3) {
                for (int k = 0; k < 30; ++k) {
                    // A coin decides which allele is the minor one, then the alt count is drawn
                    // from a binomial over depth 60.
                    const bool altMinor = rng() % 2 == 0;
                    std::binomial_distribution<int> alt(60, altMinor ? minor[s] : 1 - minor[s]);
                    const int a = alt(rng);
                    // Sites k and k + 20 share a target one base apart: for s = 0, k = 3 the
                    // position is 1250, and for k = 23 it is 1251.
                    af.inputSites.push_back(
                        HetSite{"chr1", static_cast<uint32_t>(10000 * s + 400 * (k % 20) + 50 + k / 20), 60 - a, a});
                }
            }
        }
        // The draw order is not sorted by position (k = 19 gives 7650, k = 20 gives 51), so the
        // sites are sorted before they are grouped and prepared.
        std::sort(af.inputSites.begin(), af.inputSites.end(),
                  [](const HetSite& x, const HetSite& y) { return x.position < y.position; });
        af.groupSitesByContig();
        af.prepareSites();
        for (int s = 0; s < 4; ++s) {
            // Each joint segment covers its 20 targets, the last ending at 10000s + 7800. Its site
            // range [30s, 30s + 30) matches the sorted order. Segment 3 is given no sites.
            JointSegment j("chr1", static_cast<uint32_t>(10000 * s), static_cast<uint32_t>(10000 * s + 9000),
                           cr->segments[static_cast<size_t>(s)].get(), nullptr);
            if (s < 3) {
                j.snpBegin = 30 * s;
                j.snpEnd = 30 * s + 30;
                j.numSnps = 30;
            }
            segments.push_back(j);
        }
    }
    std::vector<std::unique_ptr<Target>> store;
    std::vector<const Target*> targets;
    std::vector<double> values;
    std::unique_ptr<Segments> cr;
    AllelicFraction af;
    std::vector<JointSegment> segments;
};

} // namespace

TEST_F(ACNVFitTest, FitsBothModelsAndWritesTheTables)
{
    ACNVModeller m(segments, &af, 100, 50, 200, 100);
    m.fit();
    ASSERT_EQ(m.copyRatioSummaries.size(), 4u);
    const double ratios[4] = {1.0, 1.5, 1.0, 1.0};
    const double minor[3] = {0.5, 0.33, 0.1};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(m.copyRatioSummaries[i].mode, ratios[i], 0.05) << i;
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(m.minorFractionSummaries[i].mode, minor[i], 0.05) << i;
    // Segment 3 has no sites, so its minor-fraction summary is undefined.
    EXPECT_FALSE(m.minorFractionSummaries[3].defined());
    // The data's segments follow the list.
    ASSERT_EQ(af.segments.size(), 4u);
    // fit copies the joint segments' site ranges into the data's segments.
    EXPECT_EQ(af.segments[1].first, 30);
    EXPECT_EQ(af.segments[3].size(), 0);

    // The first and the last two are alike: one pass merges the last two.
    m.mergeSimilarSegments(2.0, 2.0);
    EXPECT_EQ(m.segments.size(), 3u);
    // After the merge the summaries cover the old list, so fit has to run again before
    // writeResults.
    m.fit();
    const std::string out = path("out.tsv");
    m.writeResults(out, "TUMOR");
    const std::vector<std::string> seg = testutil::lines(testutil::slurp(out + ".seg"));
    ASSERT_EQ(seg.size(), 4u);
    EXPECT_EQ(testutil::split(seg[0], '\t').size(), 30u);
    EXPECT_EQ(seg[0].substr(0, 40), "Sample\tChromosome\tStart\tEnd\tNum_Targets\t");
    EXPECT_EQ(testutil::split(seg[0], '\t')[29], "MAF_Post_90");
    const std::vector<std::string> last = testutil::split(seg[3], '\t');
    ASSERT_EQ(last.size(), 30u);
    EXPECT_EQ(last[0], "TUMOR");
    // The last row is segments 2 and 3 merged: it starts at 20000 and has 20 + 20 = 40 targets and
    // 30 sites.
    EXPECT_EQ(last[2], "20000");
    EXPECT_EQ(last[4], "40");
    EXPECT_EQ(last[5], "30");
    for (const char* file : {".af.param", ".cr.param"}) {
        const std::string text = testutil::slurp(out + file);
        const std::vector<std::string> rows = testutil::lines(text);
        // Each row has 13 fields: the name, then mode, low and high, then nine deciles.
        EXPECT_EQ(rows[0], "Parameter\tPost_Mode\tPost_Lo\tPost_Hi\tPost_10\tPost_20\tPost_30\tPost_40\tPost_50\t"
                           "Post_60\tPost_70\tPost_80\tPost_90");
        // A table reader pairs each field with its column name.
        for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(testutil::split(rows[r], '\t').size(), 13u) << file;
        EXPECT_EQ(text.back(), '\n');
    }
    const std::vector<std::string> af = testutil::lines(testutil::slurp(out + ".af.param"));
    ASSERT_EQ(af.size(), 4u);
    EXPECT_EQ(af[1].substr(0, 10), "MEAN_BIAS\t");
    EXPECT_EQ(af[2].substr(0, 14), "BIAS_VARIANCE\t");
    EXPECT_EQ(af[3].substr(0, 20), "OUTLIER_PROBABILITY\t");
    const std::vector<std::string> crp = testutil::lines(testutil::slurp(out + ".cr.param"));
    ASSERT_EQ(crp.size(), 3u);
    EXPECT_EQ(crp[1].substr(0, 9), "VARIANCE\t");

    // A refit of the same list repeats every number.
    const std::string first = testutil::slurp(out + ".seg");
    // The fit is deterministic: a second fit and write reproduce every file byte for byte.
    m.fit();
    m.writeResults(path("again.tsv"), "TUMOR");
    EXPECT_EQ(testutil::slurp(path("again.tsv.seg")), first);
    EXPECT_EQ(testutil::slurp(path("again.tsv.af.param")), testutil::slurp(out + ".af.param"));

    // A directory that is not there.
    EXPECT_THROW(m.writeResults(path("no/such/out"), "TUMOR"), RuntimeError);
}

TEST_F(ACNVFitTest, SegmentWithoutTargetsAndEmptyChains)
{
    // A segment holding sites only prints NaN copy-ratio columns.
    JointSegment sitesOnly("chr1", 95000, 96000, nullptr, nullptr);
    segments.push_back(sitesOnly);
    ACNVModeller m(segments, &af, 20, 5, 20, 5);
    m.fit();
    m.writeResults(path("o"), "T");
    const std::vector<std::string> seg = testutil::lines(testutil::slurp(path("o.seg")));
    // The header plus the four fixture segments and the added one make six lines.
    ASSERT_EQ(seg.size(), 6u);
    const std::vector<std::string> f = testutil::split(seg[5], '\t');
    EXPECT_NE(f[6].find("nan"), std::string::npos) << seg[5];
    EXPECT_NE(f[20].find("nan"), std::string::npos) << seg[5];

    // Chains too short to keep a sample fail the fit.
    ACNVModeller none(segments, &af, 1, 0, 20, 5);
    try {
        none.fit();
        FAIL() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot get posterior for zero-length dataset."), std::string::npos);
    }
}

TEST_F(ACNVFitTest, FitRebuildsTheSnpSegmentationFromTheSegments)
{
    // After a segmentation pass of its own, the model's SNP segmentation is
    // replaced by one segment per joint segment over its site range.
    af.runSnpSegmentation(1);
    ASSERT_NE(af.segmentation, nullptr);
    ACNVModeller m(segments, &af, 20, 5, 20, 5);
    m.fit();
    const auto& rebuilt = af.segmentation->segments;
    ASSERT_EQ(rebuilt.size(), 4u);
    for (size_t s = 0; s < 3; ++s) {
        EXPECT_EQ(rebuilt[s]->contig, "chr1");
        EXPECT_EQ(rebuilt[s]->start, static_cast<int32_t>(30 * s)) << s;
        EXPECT_EQ(rebuilt[s]->end, static_cast<int32_t>(30 * s + 30)) << s;
    }
    EXPECT_FALSE(rebuilt[3]->hasData); // no sites: an empty segment
    EXPECT_EQ(rebuilt[3]->start, -1);
}
