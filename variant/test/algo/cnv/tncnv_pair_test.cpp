// TNcnv on a simulated tumor/normal pair with a copy-neutral loss of
// heterozygosity, a one-copy gain and a one-copy loss
// (bench/simulate_cnv_pair.sh): the collected het sites agree with the
// allele counts of bcftools mpileup, the SNP segmentation cuts at every
// event edge, every event comes out as a segment with its copy ratio and
// minor-allele fraction, and the tables repeat byte for byte, at any thread
// count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/allele_fraction_model.h"
#include "algo/cnv/order_stats.h"
#include "algo/cnv/segmentation.h"
#include "algo/cnv/tncnv.h"
#include "support/cnv_pair.h"
#include "support/shared_runs.h"
#include "support/test_util.h"

namespace {

struct Counts {
    int32_t ref = 0;
    int32_t alt = 0;
    int32_t top = 0; // the largest allele count
};
// contig:position (1-based) -> counts of one sample.
typedef std::map<std::pair<std::string, uint32_t>, Counts> CountMap;

// Twice the probability of at most `minor` heads in n fair coin tosses,
// summed term by term from the binomial coefficients.
double binomialTwoSidedP(int n, int minor)
{
    long double sum = 0;
    for (int i = 0; i <= minor; ++i)
        sum += std::exp(std::lgamma(n + 1.0L) - std::lgamma(i + 1.0L) - std::lgamma(n - i + 1.0L) - n * std::log(2.0L));
    return static_cast<double>(2 * sum);
}

class TNcnvPairTest : public ::testing::Test {
protected:
    // The simulated pair and bcftools' counts are made once per build tree;
    // the runs of the driver (read counts, tangent-normal ratios, CNV
    // segments and the TNcnv tables the tests read) once per driver build.
    // Every test process of the suite reads them; its own runs write into a
    // directory of its own.
    static void SetUpTestSuite()
    {
        missing = testutil::cnvPairTools();
        if (!missing.empty()) return;
        sim = testutil::cnvPair();
        if (sim.empty()) {
            failure = "bench/simulate_cnv_pair.sh failed";
            return;
        }
        const std::string pileup = testutil::sharedData(
            "tncnv_pair_mpileup_v1", [](const std::string& into) { return mpileup(into + "/counts.txt"); });
        if (pileup.empty()) {
            failure = "bcftools mpileup failed on the simulated pair";
            return;
        }
        runs = testutil::sharedDataOfProgram("tncnv_pair_runs_v1", RAVELITH_DRIVER, makeRuns);
        if (runs.empty()) {
            failure = "the CNV or TNcnv run on the simulated pair failed (its messages are above)";
            return;
        }
        for (const std::string& line : testutil::lines(testutil::slurp(sim + "/events.tsv"))) {
            if (line[0] == '#') continue;
            const auto f = testutil::split(line, '\t');
            events.push_back(Event{f[0], static_cast<uint32_t>(std::stoul(f[1])),
                                   static_cast<uint32_t>(std::stoul(f[2])), f[3], std::stod(f[5]), std::stod(f[6])});
        }
        readCounts(pileup + "/counts.txt");
        own = std::make_unique<testutil::TempDir>("rv_tncnv_pair");
    }

    // Allele counts of both samples at every target position.
    static bool mpileup(const std::string& into)
    {
        const std::string query = "set -o pipefail; bcftools mpileup -f " + sim + "/ref.fa -T " + sim +
                                  "/targets.bed -a FORMAT/AD -q 30 -Q 20 -B -x -A -I " +
                                  "-d 100000 --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -Ou " + sim +
                                  "/normal.bam " + sim +
                                  "/tumor.bam 2>/dev/null | bcftools query -f "
                                  "'%CHROM\\t%POS\\t%REF\\t%ALT[\\t%SAMPLE=%AD]\\n' > " +
                                  into;
        return testutil::run("bash -c " + testutil::shellQuote(query)) == 0;
    }
    static void readCounts(const std::string& path)
    {
        for (const std::string& line : testutil::lines(testutil::slurp(path))) {
            const auto f = testutil::split(line, '\t');
            for (size_t i = 4; i < f.size(); ++i) {
                const size_t eq = f[i].find('=');
                Counts c;
                const auto ad = testutil::split(f[i].substr(eq + 1), ',');
                for (size_t k = 0; k < ad.size(); ++k) {
                    const int32_t v = ad[k] == "." ? 0 : std::stoi(ad[k]);
                    (k == 0 ? c.ref : c.alt) += v;
                    c.top = std::max(c.top, v);
                }
                (f[i].substr(0, eq) == "NORMAL" ? normal : tumor)[{f[0], static_cast<uint32_t>(std::stoul(f[1]))}] = c;
            }
        }
    }

    // The runs the tests read: the tumor's copy ratios (per target the
    // tumor/normal read-count ratio over its median, from the CNV algo's
    // counts), their CNV segments, and TNcnv's tables "out".
    static bool makeRuns(const std::string& d)
    {
        const auto counted =
            testutil::runDriver({"-r", sim + "/ref.fa", "-i", sim + "/tumor.bam", "-i", sim + "/normal.bam", "--algo",
                                 "CNV", "--target", sim + "/targets.bed", "--target_padding", "0", "--target_min_split",
                                 "-1", "--create_coverage", d + "/counts.tsv"});
        if (counted.status != 0) {
            std::fprintf(stderr, "CNV --create_coverage: status %d\n%s", counted.status, counted.err.c_str());
            return false;
        }
        std::vector<std::vector<std::string>> rows;
        std::vector<double> ratios;
        for (const std::string& line : testutil::lines(testutil::slurp(d + "/counts.tsv"))) {
            if (line[0] == '#' || line.rfind("contig", 0) == 0) continue;
            rows.push_back(testutil::split(line, '\t')); // contig start stop name NORMAL TUMOR
            ratios.push_back(std::stod(rows.back()[5]) / std::max(1.0, std::stod(rows.back()[4])));
        }
        if (rows.empty()) return false;
        const double median = computeMedian(ratios.data(), static_cast<int32_t>(ratios.size()));
        std::string tn = "contig\tstart\tstop\tname\tTUMOR\n";
        for (size_t i = 0; i < rows.size(); ++i) {
            ratios[i] /= median;
            char value[32];
            std::snprintf(value, sizeof value, "%.6f", ratios[i]);
            tn += rows[i][0] + "\t" + std::to_string(std::stoul(rows[i][1]) + 1) + "\t" + rows[i][2] + "\t" +
                  rows[i][3] + "\t" + value + "\n";
        }
        testutil::writeFile(d + "/tn.tsv", tn);
        // The CNV segments of the ratios.
        std::vector<std::unique_ptr<Target>> store;
        std::vector<const Target*> targets;
        for (const auto& r : rows) {
            auto t = std::make_unique<Target>();
            t->contig = r[0] == "chr1" ? "chr1" : "chr2";
            t->start = static_cast<uint32_t>(std::stoul(r[1]));
            t->stop = static_cast<uint32_t>(std::stoul(r[2]));
            t->name = r[3];
            targets.push_back(t.get());
            store.push_back(std::move(t));
        }
        Segments cnv(targets, ratios.data());
        cnv.prepare(true, true);
        cnv.segment();
        cnv.callSegments(0.1, 2);
        cnv.write(d + "/cnv.seg", "TUMOR", {"chr1", "chr2"});

        const auto run = tncnvInto(d, d + "/out", "2");
        if (run.status != 0) {
            std::fprintf(stderr, "TNcnv: status %d\n%s", run.status, run.err.c_str());
            return false;
        }
        return true;
    }
    // TNcnv on the pair with the shared ratios and segments, writing the
    // tables `out` (a path prefix).
    static testutil::SpawnResult tncnvInto(const std::string& inputs, const std::string& out,
                                           const std::string& threads)
    {
        return testutil::runDriver({"-r",
                                    sim + "/ref.fa",
                                    "-i",
                                    sim + "/tumor.bam",
                                    "-i",
                                    sim + "/normal.bam",
                                    "--interval",
                                    sim + "/targets.bed",
                                    "-t",
                                    threads,
                                    "--algo",
                                    "TNcnv",
                                    "--tumor_sample",
                                    "TUMOR",
                                    "--normal_sample",
                                    "NORMAL",
                                    "--tan_normal",
                                    inputs + "/tn.tsv",
                                    "--cnv",
                                    inputs + "/cnv.seg",
                                    out});
    }
    // The same into this process's own directory.
    static testutil::SpawnResult tncnv(const std::string& out, const std::string& threads)
    {
        return tncnvInto(runs, own->file(out), threads);
    }

    static void TearDownTestSuite()
    {
        own.reset();
        normal.clear();
        tumor.clear();
        events.clear();
    }
    void SetUp() override { testutil::requireSetup(missing, failure); }

    // The sites of one of our pileup files.
    static std::vector<HetSite> sites(const std::string& which)
    {
        std::vector<HetSite> out;
        for (const std::string& line : testutil::lines(testutil::slurp(runs + "/out_" + which + ".het"))) {
            const auto f = testutil::split(line, '\t');
            if (f[0] == "CONTIG") continue;
            out.push_back(HetSite{f[0], static_cast<uint32_t>(std::stoul(f[1])), std::stoi(f[2]), std::stoi(f[3])});
        }
        return out;
    }

    struct Event {
        std::string contig;
        uint32_t start, end;
        std::string type;
        double minorFraction, copyRatio;
    };
    static inline std::vector<Event> events;
    static inline std::string missing, failure;
    static inline std::string sim, runs; // the shared simulation and driver runs
    static inline std::unique_ptr<testutil::TempDir> own;
    static inline CountMap normal, tumor;
};

} // namespace

TEST_F(TNcnvPairTest, HetSitesEqualTheMpileupCounts)
{
    const std::vector<HetSite> normalSites = sites("normal"), tumorSites = sites("tumor");
    ASSERT_GT(normalSites.size(), 200u);
    // Every site of ours carries bcftools' counts (positions are 1-based in
    // both).
    for (const auto& [list, counts, what] :
         {std::tuple{&normalSites, &normal, "normal"}, std::tuple{&tumorSites, &tumor, "tumor"}}) {
        for (const HetSite& s : *list) {
            auto it = counts->find({s.contig, s.position});
            ASSERT_NE(it, counts->end()) << what << " " << s.contig << ":" << s.position;
            EXPECT_EQ(std::make_pair(s.refCount, s.altCount), std::make_pair(it->second.ref, it->second.alt))
                << what << " " << s.contig << ":" << s.position;
        }
    }
    // Every position whose bcftools counts pass the test is one of ours
    // (ours may hold more where N bases reach the raw-read minimum), and a
    // tumor site stands at every normal site with enough tumor reads.
    std::map<std::pair<std::string, uint32_t>, bool> ours;
    for (const HetSite& s : normalSites) ours[{s.contig, s.position}] = true;
    size_t expected = 0;
    for (const auto& [key, c] : normal) {
        const bool het = c.ref + c.alt >= 15 && c.top < c.ref + c.alt &&
                         binomialTwoSidedP(c.ref + c.alt, c.ref + c.alt - c.top) > 0.05;
        if (!het) continue;
        ++expected;
        EXPECT_TRUE(ours.count(key)) << "missed " << key.first << ":" << key.second << " " << c.ref << "/" << c.alt;
    }
    EXPECT_GE(normalSites.size(), expected);
    size_t withTumor = 0;
    for (const HetSite& s : normalSites) {
        auto it = tumor.find({s.contig, s.position});
        if (it != tumor.end() && it->second.ref + it->second.alt >= 15) ++withTumor;
    }
    EXPECT_EQ(tumorSites.size(), withTumor);
}

// The SNP segmentation of the tumor sites cuts within 5 sites of every event
// edge.
TEST_F(TNcnvPairTest, SnpSegmentationCutsAtEveryEventEdge)
{
    AllelicFraction af;
    af.inputSites = readTumorPileup(runs + "/out_tumor.het");
    af.groupSitesByContig();
    af.prepareSites();
    af.runSnpSegmentation(25);
    ASSERT_GT(af.sites.size(), 300u);
    std::vector<std::pair<std::string, int32_t>> cuts; // contig, site index of the cut
    for (size_t i = 0; i + 1 < af.segments.size(); ++i)
        cuts.push_back({af.sites[static_cast<size_t>(af.segments[i].end - 1)].contig, af.segments[i].end});
    for (const Event& e : events) {
        for (uint32_t edge : {e.start, e.end}) {
            // The index of the first site at or after the edge.
            int32_t at = 0;
            while (static_cast<size_t>(at) < af.sites.size() &&
                   (af.sites[static_cast<size_t>(at)].contig < e.contig ||
                    (af.sites[static_cast<size_t>(at)].contig == e.contig &&
                     af.sites[static_cast<size_t>(at)].position < edge)))
                ++at;
            int32_t best = INT32_MAX;
            for (const auto& [contig, index] : cuts)
                if (contig == e.contig) best = std::min(best, std::abs(index - at));
            EXPECT_LE(best, 5) << e.type << " edge " << e.contig << ":" << edge;
        }
    }
    // No more cuts than the six edges and a few more.
    EXPECT_LE(cuts.size(), 12u);
}

namespace {

// The rows of a ".seg" table: contig, start, end, copy-ratio mode and
// minor-fraction mode.
struct SegRow {
    std::string contig;
    uint32_t start, end;
    int32_t targets, sites;
    double copyRatio, minorFraction;
};

std::vector<SegRow> readSeg(const std::string& path)
{
    std::vector<SegRow> out;
    for (const std::string& line : testutil::lines(testutil::slurp(path))) {
        const auto f = testutil::split(line, '\t');
        if (f[0] == "Sample") continue;
        out.push_back(SegRow{f[1], static_cast<uint32_t>(std::stoul(f[2])), static_cast<uint32_t>(std::stoul(f[3])),
                             std::stoi(f[4]), std::stoi(f[5]), std::stod(f[6]), std::stod(f[18])});
    }
    return out;
}

} // namespace

// Every event is a segment of its own with its copy ratio (within 10%) and
// its minor-allele fraction (within 0.05); the copy-neutral stretches
// between them are not cut up.
TEST_F(TNcnvPairTest, EveryEventIsASegmentWithItsCopyRatioAndMinorFraction)
{
    const std::vector<SegRow> rows = readSeg(runs + "/out.seg");
    ASSERT_FALSE(rows.empty());
    for (const Event& e : events) {
        const uint32_t middle = e.start + (e.end - e.start) / 2;
        auto it = std::find_if(rows.begin(), rows.end(), [&](const SegRow& r) {
            return r.contig == e.contig && r.start <= middle && middle < r.end;
        });
        ASSERT_NE(it, rows.end()) << e.type;
        EXPECT_NEAR(it->copyRatio, e.copyRatio, 0.1 * e.copyRatio) << e.type;
        EXPECT_NEAR(it->minorFraction, e.minorFraction, 0.05) << e.type;
        // The segment is the event: its ends lie within a target gap or two
        // of the event's edges.
        EXPECT_LT(std::abs(static_cast<int64_t>(it->start) - e.start), 2000) << e.type;
        EXPECT_LT(std::abs(static_cast<int64_t>(it->end) - e.end), 2000) << e.type;
    }
    // chr1 holds three neutral stretches and two events, chr2 two neutral
    // stretches and one event: one segment each.
    EXPECT_EQ(rows.size(), 8u);
    for (const SegRow& r : rows) {
        bool inEvent = false;
        for (const Event& e : events) inEvent = inEvent || (r.contig == e.contig && r.start < e.end && e.start < r.end);
        if (inEvent) continue;
        EXPECT_NEAR(r.copyRatio, 1.0, 0.1) << r.contig << ":" << r.start;
        EXPECT_GT(r.minorFraction, 0.4) << r.contig << ":" << r.start;
    }
}

TEST_F(TNcnvPairTest, TablesRepeatAtAnyThreadCount)
{
    const auto again = tncnv("again", "2");
    const auto one = tncnv("one", "1");
    const auto eight = tncnv("eight", "8");
    for (const auto* r : {&again, &one, &eight}) ASSERT_EQ(r->status, 0) << r->err;
    for (const char* suffix : {".seg", ".af.param", ".cr.param", "_tumor.het", "_normal.het"}) {
        const std::string want = testutil::slurp(runs + "/out" + suffix);
        EXPECT_FALSE(want.empty()) << suffix;
        for (const char* other : {"again", "one", "eight"})
            EXPECT_EQ(testutil::slurp(own->file(std::string(other) + suffix)), want) << other << suffix;
    }
}

// From the tumor pileup file alone: the same tables, no pileup files; the
// progress lines of the debug level follow the merging loop's options.
TEST_F(TNcnvPairTest, PileupInputAndTheMergingLoop)
{
    const std::string d = own->path;
    auto fromFile = [&](const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args{"-r",
                                      sim + "/ref.fa",
                                      "--interval",
                                      sim + "/targets.bed",
                                      "--algo",
                                      "TNcnv",
                                      "--tumor_sample",
                                      "TUMOR",
                                      "--normal_sample",
                                      "NORMAL",
                                      "--tan_normal",
                                      runs + "/tn.tsv",
                                      "--cnv",
                                      runs + "/cnv.seg",
                                      "--tumor_het",
                                      runs + "/out_tumor.het"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(d + "/" + out);
        return testutil::runDriver(args);
    };
    const auto plain = fromFile("file", {});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(testutil::slurp(d + "/file.seg"), testutil::slurp(runs + "/out.seg"));
    EXPECT_FALSE(testutil::fileExists(d + "/file_tumor.het"));
    EXPECT_EQ(plain.err.find("Performing SNP segmentation."), std::string::npos);

    // No merging pass: the tables of the first fit, no pass reported.
    const auto none = fromFile("none", {"--debug", "1", "--segment_merging_iter", "0"});
    ASSERT_EQ(none.status, 0) << none.err;
    size_t at = 0;
    for (const char* line :
         {"Performing SNP segmentation.", "Number of SNP segments: ", "Merging SNP and CNV segments.",
          "Number of segments after initial merging: ", "Starts merging neighboring similar segments."}) {
        const size_t found = none.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << none.err;
        at = found;
    }
    EXPECT_EQ(none.err.find("Iteration 1:"), std::string::npos);
    EXPECT_TRUE(testutil::fileExists(d + "/none_segmentation_signal_1"));
    // Merging joins segments: without it there are more.
    EXPECT_GT(readSeg(d + "/none.seg").size(), readSeg(runs + "/out.seg").size());
    // The default loop reports its passes until the count converges.
    const auto loop = fromFile("loop", {"--debug", "1"});
    EXPECT_NE(loop.err.find("Iteration 1: before merging: "), std::string::npos) << loop.err;
    EXPECT_NE(loop.err.find("Performing final model fitting."), std::string::npos);
    EXPECT_EQ(testutil::slurp(d + "/loop.seg"), testutil::slurp(runs + "/out.seg"));
}
