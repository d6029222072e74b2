// Circular binary segmentation: the arc searches against brute force, the
// cutting on clear and flat profiles, preparation, the undo steps, the
// calls, the segment file and joint segments.
#include "algo/cnv/segmentation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/joint_segment.h"
#include "algo/cnv/mt_random.h"
#include "base/error.h"
#include "base/input_error.h"
#include "segment_profile.h"
#include "support/test_util.h"

namespace {

using testprofile::Noise;
using testprofile::Profile;
using testprofile::steps;

// Piece sizes of a finished segmentation, in list order.
std::vector<int32_t> counts(const Segments& s)
{
    std::vector<int32_t> c;
    for (const auto& seg : s.segments) c.push_back(seg->count);
    return c;
}

// The best statistic over all arcs a search may examine: lengths in
// [lo, hi] or whose complement length lies there, from the partial sums
// of the centred values (the t statistic as the searches report it).
double bruteForce(const Segment& s, int32_t lo, int32_t hi, bool strict)
{
    const int32_t n = s.count;
    std::vector<double> p(n);
    double acc = 0;
    for (int32_t i = 0; i < n; ++i) p[i] = acc += s.data[i];
    double m = 0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) {
            const int32_t len = j - i;
            if (!((len >= lo && len <= hi) || (n - len >= lo && n - len <= hi))) continue;
            const double d = p[j] - p[i];
            m = std::max(m, d * d * n / (static_cast<double>(len) * (n - len)));
        }
    // Arcs holding the first values: (−1, j) is the complement of (j, n−1).
    for (int32_t j = 0; j < n - 1; ++j) {
        const int32_t len = j + 1;
        if (!((len >= lo && len <= hi) || (n - len >= lo && n - len <= hi))) continue;
        m = std::max(m, p[j] * p[j] * n / (static_cast<double>(len) * (n - len)));
    }
    const bool fallback = strict ? !(m + 0.0001 < s.tss) : !(m + 0.0001 <= s.tss);
    return fallback ? (n - 2) * m : m / ((s.tss - m) / (n - 2));
}

TEST(ArcSearch, ExhaustiveAndShortArcSearchesFindTheBruteForceMaximum)
{
    // Sizes on both sides of the one-block limit (50) and of several
    // blocks, flat noise and noise with a shifted arc.
    for (int n : {8, 23, 49, 50, 51, 97, 160, 333}) {
        for (int shifted = 0; shifted < 2; ++shifted) {
            Noise noise(1000 + n * 2 + shifted);
            Profile prof;
            std::vector<double> v = steps(noise, {{n, 0.0}}, 1.0);
            if (shifted)
                for (int i = n / 3; i < n / 3 + n / 5 + 1; ++i) v[i] += 1.5;
            prof.add("c", v);
            auto segs = prof.segments();
            Segment s("c", 0, n, segs.get());
            s.center();
            const std::unique_ptr<Segment> arc = s.maxArc();
            const double expected = bruteForce(s, s.minWidth, n - s.minWidth, true);
            EXPECT_NEAR(arc->stat, expected, 1e-9 * std::max(1.0, expected)) << "n=" << n << " shifted=" << shifted;
            EXPECT_GT(arc->start, 0);
            EXPECT_EQ(arc->count, arc->end - arc->start);
            // The arc's own statistic is the one reported.
            double sum = 0;
            for (int32_t i = arc->start; i < arc->end; ++i) sum += s.valueAt(i);
            const double len = arc->count;
            const double own = sum * sum * n / (len * (n - len));
            EXPECT_NEAR(own / ((s.tss - own) / (n - 2)), arc->stat, 1e-9 * std::max(1.0, arc->stat));
            if (n >= 50) {
                for (int k : {5, 25}) {
                    if (n < k) continue;
                    EXPECT_NEAR(s.maxShortArcStatistic(k), bruteForce(s, s.minWidth, k, false), 1e-9 * (1 + arc->stat))
                        << "n=" << n << " k=" << k;
                }
            }
        }
    }
}

TEST(ArcSearch, FlatValuesAndRefusedShortSearch)
{
    Profile prof;
    prof.add("c", std::vector<double>(30, 0.7));
    auto segs = prof.segments();
    Segment s("c", 0, 30, segs.get());
    s.center();
    EXPECT_EQ(s.maxArc()->stat, 0);
    EXPECT_EQ(s.maxArc()->count, 0);
    // Fewer values than the longest short arc: refused, not searched.
    EXPECT_THROW(s.maxShortArcStatistic(31), InvalidArgument);
    // A short arc below the minimum width examines nothing.
    s.minWidth = 3;
    EXPECT_EQ(s.maxShortArcStatistic(2), 0);
    // Two values leave no arc with a rest to compare against.
    Segment pair("c", 0, 2, segs.get());
    pair.center();
    EXPECT_EQ(pair.maxArc()->stat, 0);
}

TEST(Segmentation, ClearStepsAreCutAndFlatOrShortContigsAreNot)
{
    Noise noise(7);
    Profile prof;
    // Runs in byte order: "chr1", "chr10", "chr2"; listed in target order.
    prof.add("chr1", steps(noise, {{40, 0}, {30, 1.2}, {50, 0}}, 0.2));
    prof.add("chr2", std::vector<double>(25, 0.3));
    prof.add("chr10", steps(noise, {{3, 0}}, 0.2));
    prof.add("chr3", steps(noise, {{60, 0}, {50, -1.0}}, 0.2));
    auto segs = prof.segments();
    segs->prepare(false, false);
    segs->segment();
    EXPECT_EQ(counts(*segs), (std::vector<int32_t>{40, 30, 50, 25, 3, 60, 50}));
    std::vector<std::string> contigs;
    for (const auto& s : segs->segments) contigs.push_back(s->contig);
    EXPECT_EQ(contigs, (std::vector<std::string>{"chr1", "chr1", "chr1", "chr2", "chr10", "chr3", "chr3"}));
    // The mean is the linear ratio of the segment's average.
    EXPECT_NEAR(segs->segments[3]->mean, std::pow(2.0, 0.3), 1e-12);
    EXPECT_NEAR(std::log2(segs->segments[1]->mean), 1.2, 0.15);

    // The same data segmented again gives the same pieces (the generator
    // starts over at each segmentation).
    auto again = prof.segments();
    again->prepare(false, false);
    again->segment();
    EXPECT_EQ(counts(*again), counts(*segs));
}

TEST(Segmentation, UngroupedContigRunsAreEachCutOnce)
{
    Noise noise(3);
    Profile prof;
    prof.add("a", steps(noise, {{20, 0}, {20, 1.5}}, 0.1));
    prof.add("b", steps(noise, {{10, 0}}, 0.1));
    prof.add("a", steps(noise, {{15, -1}}, 0.1));
    auto segs = prof.segments();
    segs->prepare(false, false);
    segs->segment();
    EXPECT_EQ(counts(*segs), (std::vector<int32_t>{20, 20, 10, 15}));
}

TEST(Preparation, Log2FilterDropsNonPositiveValuesWithTheirTargets)
{
    Profile prof;
    prof.add("a", {2, 0, 4, -1});
    prof.add("b", {std::nan(""), 8});
    auto segs = prof.segments();
    segs->log2Filter();
    ASSERT_EQ(segs->size, 3);
    EXPECT_EQ(segs->signal, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(segs->targets[2], prof.targets[5]);
    EXPECT_EQ(segs->sourceIndex, (std::vector<int32_t>{0, 2, 5}));
}

TEST(Preparation, SmoothingPullsLoneOutliersTowardsTheWindowMedian)
{
    Noise noise(11);
    Profile prof;
    std::vector<double> a = steps(noise, {{200, 0}}, 0.1);
    a[10] = 3;  // above every neighbour
    a[50] = -3; // below every neighbour
    a[150] = 2; // above all but one close neighbour: kept
    a[153] = 2.1;
    prof.add("a", a);
    prof.add("b", {5}); // alone in its run: kept
    auto segs = prof.segments();
    segs->prepare(true, false);
    const double tau = prof.segments()->trimmedStandardDeviation(0.025);
    ASSERT_LT(tau, 0.3);
    auto median = [&](int i) {
        std::vector<double> w(a.begin() + std::max(0, i - 10), a.begin() + std::min(199, i + 10) + 1);
        std::sort(w.begin(), w.end());
        return w.size() % 2 ? w[w.size() / 2] : (w[w.size() / 2 - 1] + w[w.size() / 2]) / 2;
    };
    EXPECT_NEAR(segs->signal[10], median(10) + 2 * tau, 1e-12);
    EXPECT_NEAR(segs->signal[50], median(50) - 2 * tau, 1e-12);
    EXPECT_EQ(segs->signal[200], 5);
    for (int i : {0, 5, 15, 150, 153, 199}) EXPECT_EQ(segs->signal[i], a[i]) << i;
}

TEST(Preparation, TrimmedStandardDeviationEdges)
{
    Profile one;
    one.add("a", {4});
    EXPECT_EQ(one.segments()->trimmedStandardDeviation(0.025), 0);
    // Nothing trimmed at 0: the root mean square of the differences / sqrt 2.
    Profile p;
    p.add("a", {0, 1, 1, 3});
    EXPECT_NEAR(p.segments()->trimmedStandardDeviation(0), std::sqrt((1 + 0 + 4) / 2.0 / 3), 1e-12);
}

TEST(Significance, StoppingTableHasItsSectionsAndIsRebuiltForOtherValues)
{
    buildStoppingBoundary(10000, 0.01, 0.05);
    ASSERT_EQ(stoppingBoundary().size(), 5151u);
    EXPECT_EQ(stoppingBoundary()[0], 9500);
    // Each section rises.
    for (int z = 2; z <= 101; ++z)
        for (int k = 1; k < z; ++k) {
            const size_t at = static_cast<size_t>(z - 1) * z / 2 + k;
            ASSERT_LT(stoppingBoundary()[at - 1], stoppingBoundary()[at]) << z << " " << k;
        }
    Profile prof;
    prof.add("a", std::vector<double>(10, 0));
    auto segs = prof.segments();
    segs->setParameters(2, 1000, 25, 200, 0.05, 0.05, 0.025, 0.05, "", 3);
    segs->prepare(false, false);
    EXPECT_EQ(stoppingBoundary().size(), 51u * 52 / 2);
    EXPECT_EQ(stoppingBoundary()[0], 950);
}

TEST(Significance, PermutationPValueShortcutsDrawNothing)
{
    Profile prof;
    prof.add("a", std::vector<double>(40, 0));
    auto segs = prof.segments();
    Segment s("a", 0, 40, segs.get());
    std::vector<double> x(40, 0);
    for (int i = 20; i < 40; ++i) x[i] = 5 + 0.01 * i;
    for (int i = 0; i < 20; ++i) x[i] = 0.01 * i;
    mtRandom().seed(25);
    const double first = mtRandom().uniform();
    mtRandom().seed(25);
    EXPECT_EQ(s.permutationPValue(1, 39, x.data()), 1);
    EXPECT_EQ(s.permutationPValue(20, 20, x.data()), 0);
    EXPECT_EQ(mtRandom().uniform(), first);
    // A real test draws; no difference at all is never significant.
    std::vector<double> flat(12, 1.0);
    EXPECT_EQ(s.permutationPValue(6, 6, flat.data()), 1);
}

TEST(Undo, PruneAndSdUndoMergeWeakCuts)
{
    Noise noise(5);
    Profile prof;
    // A weak step (0.25 at noise 0.05) and a strong one: joining the weak
    // step adds about 4 x the residual sum of squares, the strong one 300 x.
    prof.add("a", steps(noise, {{40, 0}, {40, 0.25}, {40, 2.0}}, 0.05));
    struct Case {
        const char* undo;
        double prune, sd;
        std::vector<int32_t> pieces;
    } cases[] = {
        {"", 0.05, 3, {40, 40, 40}},       {"sdundo", 0.05, 8, {80, 40}},    // the weak step lies within 8 SD
        {"sdundo", 0.05, 3, {40, 40, 40}}, {"prune", 10, 3, {80, 40}},       // within 1 + 10 times the RSS
        {"prune", 0.05, 3, {40, 40, 40}},  {"prune", 1000, 3, {40, 40, 40}}, // every merge within: the loop never stops
    };
    for (const Case& c : cases) {
        auto segs = prof.segments();
        segs->setParameters(2, 10000, 25, 200, 0.01, 0.05, 0.025, c.prune, c.undo, c.sd);
        segs->prepare(false, false);
        segs->segment();
        EXPECT_EQ(counts(*segs), c.pieces) << c.undo << " " << c.prune << " " << c.sd;
    }
}

TEST(Undo, NeutralNeighboursJoinOnlyWithinAContig)
{
    Profile prof;
    prof.add("a", {0, 0, 0, 0, 0, 0});
    prof.add("b", {0, 0});
    auto segs = prof.segments();
    segs->mergeNeutralNeighbours(); // empty list stays empty
    EXPECT_TRUE(segs->segments.empty());
    const int bounds[][3] = {{0, 2, 0}, {2, 3, 0}, {3, 4, 1}, {4, 6, 0}, {6, 8, 0}};
    for (const auto& b : bounds) {
        auto s = std::make_unique<Segment>(b[0] < 6 ? "a" : "b", b[0], b[1], segs.get());
        s->call = b[2];
        segs->segments.push_back(std::move(s));
    }
    segs->mergeNeutralNeighbours();
    EXPECT_EQ(counts(*segs), (std::vector<int32_t>{3, 1, 2, 2}));
    EXPECT_EQ(segs->segments[0]->end, 3);
    EXPECT_EQ(segs->segments[0]->data.size(), 3u);
}

// Segments with given ranges and means over one contig of ten targets.
std::unique_ptr<Segments> withSegments(const Profile& prof, const std::vector<std::pair<int, double>>& pieces)
{
    auto segs = prof.segments();
    segs->prepare(false, false);
    int at = 0;
    for (const auto& p : pieces) {
        auto s = std::make_unique<Segment>(prof.targets[at]->contig, at, at + p.first, segs.get());
        s->mean = std::pow(2.0, p.second);
        segs->segments.push_back(std::move(s));
        at += p.first;
    }
    return segs;
}

TEST(Calls, ThresholdFromNeutralValues)
{
    Profile prof;
    prof.add("a", {0.1, -0.1, 0.12, -0.08, 0.05, 0.9, 1.1, -1.0, -1.2, 0.1});
    struct Case {
        const char* what;
        std::vector<std::pair<int, double>> pieces;
        double cutoff;
        std::vector<int32_t> calls;
    };
    const Case cases[] = {
        {"gain and loss against the neutral spread", {{5, 0.02}, {2, 1.0}, {2, -1.1}, {1, 0.05}}, 0.1, {0, 1, -1, 0}},
        // A log2 mean equal to the cutoff is not neutral: the neutral values
        // are the last segment's only (sd 0.7), which is then not a loss.
        {"mean at the cutoff", {{5, 1.0}, {2, 2.0}, {3, -0.5}}, 1.0, {1, 1, 0}},
        // A single neutral value: the threshold falls back on the noise of
        // the signal instead of becoming undefined (every call 0).
        {"one neutral value", {{9, 1.0}, {1, 0.01}}, 0.1, {1, 0}},
    };
    for (const Case& c : cases) {
        auto segs = withSegments(prof, c.pieces);
        segs->callSegments(c.cutoff, 2);
        std::vector<int32_t> calls;
        for (const auto& s : segs->segments) calls.push_back(s->call);
        EXPECT_EQ(calls, c.calls) << c.what;
    }
}

TEST(SegmentFile, WritesInContigOrderAndReadsBack)
{
    testutil::TempDir dir("rv_seg_file");
    Profile prof;
    prof.add("chr2", {0, 0, 0, 1, 1});
    prof.add("chr1", {0, 0, 0});
    prof.add("chrX", {0, 0});
    auto segs = withSegments(prof, {{3, 0}, {2, 1.0}, {3, -1.0}, {2, 0}});
    segs->segments[1]->call = 1;
    segs->segments[2]->call = -1;
    const std::string path = dir / "seg.tsv";
    // chrX is not in the contig list: left out.
    segs->write(path, "T1", {"chr1", "chr2", "chr3"});
    segs->write(path, "T2", {"chr1"}, true);
    EXPECT_EQ(testutil::slurp(path), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                     "T1\tchr1\t1001\t1600\t3\t0.500000\t-\n"
                                     "T1\tchr2\t1001\t1600\t3\t1.000000\t0\n"
                                     "T1\tchr2\t1751\t2100\t2\t2.000000\t+\n"
                                     "T2\tchr1\t1001\t1600\t3\t0.500000\t-\n");

    // Read back over targets in the file's order.
    Profile back;
    back.add("chr1", {0, 0, 0});
    back.add("chr2", {0, 0, 0, 1, 1});
    const std::string mine =
        dir.write("mine.tsv", "#c\nSample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                              "T1\tchr1\t1001\t1600\t3\t0.500000\t-\n# mid\n"
                              "T1\tchr2\t1001\t1600\t3\t1.000000\t0\nT1\tchr2\t1751\t2100\t2\t2.100000\t+\n");
    auto read = Segments::read("T1", mine, back.targets, back.values().data());
    ASSERT_EQ(read->segments.size(), 3u);
    EXPECT_EQ(read->segments[2]->start, 6);
    EXPECT_EQ(read->segments[2]->end, 8);
    EXPECT_EQ(read->segments[2]->call, 1);
    EXPECT_EQ(read->segments[0]->call, -1);
    EXPECT_EQ(read->segments[2]->mean, static_cast<double>(2.1f));
    EXPECT_EQ(read->segments[2]->valueAt(7), 1);

    // A homozygous deletion (log2 ratio -30) keeps its value instead of
    // printing as 0 with six decimals, and reads back.
    Profile del;
    del.add("chr1", {0, 0, 0});
    auto deleted = withSegments(del, {{3, -30.0}});
    deleted->segments[0]->call = -1;
    deleted->write(dir / "del.tsv", "T1", {"chr1"});
    EXPECT_EQ(testutil::lines(testutil::slurp(dir / "del.tsv"))[1], "T1\tchr1\t1001\t1600\t3\t9.313226e-10\t-");
    auto back2 = Segments::read("T1", dir / "del.tsv", del.targets, del.values().data());
    EXPECT_EQ(back2->segments[0]->mean, static_cast<float>(std::pow(2.0, -30.0)));
}

TEST(SegmentFile, MalformedFilesAreRefused)
{
    testutil::TempDir dir("rv_seg_bad");
    Profile prof;
    prof.add("chr1", {0, 0, 0, 0});
    const std::string head = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {"S\tchr1\t1001\t1600\t3\t1.0\n", "bad.tsv is ill-formed at line 2: 6 fields where 7 are needed"},
        {"\n", "bad.tsv is ill-formed at line 2"},
        {"", "bad.tsv holds no segment"},
        {"S\tchr1\t1001\t1600\t3\tnan\t0\n", "at line 2: a segment mean that is not a copy ratio: nan"},
        {"S\tchr1\t1001\t1600\t3\t-0.5\t0\n", "at line 2: a segment mean that is not a copy ratio: -0.5"},
        {"S\tchr1\t1001\t1600\t3\t1.0\tgain\n", "at line 2: a call other than +, - or 0"},
        {"X\tchr1\t1001\t1600\t3\t1.0\t0\n", "Sample name of the CNV result file does not match."},
        {"S\tchr1\t1001\t1350\t3\t1.0\t0\n", "does not match those in the CNV result file"},
        {"S\tchr2\t1001\t1600\t3\t1.0\t0\n", "does not match those in the CNV result file"},
        {"S\tchr1\t1001\t1600\t0\t1.0\t0\n", "not a positive whole number"},
        {"S\tchr1\t1001\t1600\t-1\t1.0\t0\n", "not a positive whole number"},
        {"S\tchr1\t0x3e9\t1600\t3\t1.0\t0\n", "not a positive whole number"},
        {"S\tchr1\t1001\t1600\t3\t1.0\t0\nS\tchr1\t1751\t2100\t2\t1.0\t0\n", "more than the 1 targets left"},
        {"S\tchr1\t1001\t1600\t3\tabc\t0\n", "segment mean that is not a number"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write("bad.tsv", head + c.body);
        try {
            Segments::read("S", path, prof.targets, prof.values().data());
            ADD_FAILURE() << "accepted: " << c.body;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(Segments::read("S", dir / "missing.tsv", prof.targets, nullptr), InputError);
    // A directory and an endless line are refused with the path.
    for (const std::string& p : {dir / "", std::string("/dev/zero")}) {
        try {
            Segments::read("S", p, prof.targets, prof.values().data());
            ADD_FAILURE() << "accepted " << p;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
        }
    }
    // A sample whose name begins with "Sample" keeps its lines.
    const std::string ok = dir.write("ok.tsv", head + "Sample1\tchr1\t1001\t1850\t4\t1.0\t0\n");
    EXPECT_EQ(Segments::read("Sample1", ok, prof.targets, prof.values().data())->segments.size(), 1u);
}

TEST(JointSegments, RangesMergeAndBounds)
{
    Profile cr;
    cr.add("c", std::vector<double>(6, 0)); // targets [1000,1100), [1250,1350), ... [2250,2350)
    Profile snp;
    snp.add("c", std::vector<double>(6, 0.5));
    auto crs = cr.segments();
    auto snps = snp.segments();
    Segment crSeg("c", 0, 6, crs.get());
    Segment snpSeg("c", 0, 6, snps.get());

    // A target overlapping the start counts; a site at the end does not.
    JointSegment j("c", 1300, 1750, &crSeg, &snpSeg);
    EXPECT_EQ(j.targetBegin, 1);
    EXPECT_EQ(j.targetEnd, 3);
    EXPECT_EQ(j.numTargets, 2);
    EXPECT_EQ(j.snpBegin, 2);
    EXPECT_EQ(j.snpEnd, 3);
    EXPECT_EQ(j.numSnps, 1);

    JointSegment none("c", 10, 20, nullptr, nullptr);
    EXPECT_EQ(none.targetBegin, -1);
    EXPECT_EQ(none.snpEnd, -1);
    none.updateBounds();
    EXPECT_EQ(none.start, 10);
    EXPECT_EQ(none.end, 20);

    // Only sites: the bounds move onto the first and last.
    JointSegment sites("c", 1100, 2300, nullptr, &snpSeg);
    sites.updateBounds();
    EXPECT_EQ(sites.start, 1250);
    EXPECT_EQ(sites.end, 2350);

    JointSegment noTargets("c", 0, 900, nullptr, &snpSeg);
    const JointSegment merged = JointSegment::merge(noTargets, j);
    EXPECT_EQ(merged.targetBegin, 1);
    EXPECT_EQ(merged.numTargets, 2);
    EXPECT_EQ(merged.start, 0);
    EXPECT_EQ(merged.end, 1750);
    JointSegment other("d", 0, 5, nullptr, nullptr);
    EXPECT_THROW(JointSegment::merge(j, other), RuntimeError);

    // Back to segments over the SNP signal; one without sites is empty.
    snps->setFromJointSegments({j, none});
    ASSERT_EQ(snps->segments.size(), 2u);
    EXPECT_EQ(snps->segments[0]->start, 2);
    EXPECT_EQ(snps->segments[0]->count, 1);
    EXPECT_EQ(snps->segments[1]->count, 0);
    EXPECT_THROW(snps->segments[1]->valueAt(0), InvalidArgument);
}

} // namespace
