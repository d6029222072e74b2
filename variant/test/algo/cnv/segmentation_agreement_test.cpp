// The segmentation against Debian's DNAcopy (r-bioc-dnacopy, through
// Rscript): on simulated log2 profiles, with the same parameters and the
// generator seeded alike (set.seed(25)), the segment boundaries agree, and
// so do the early-stopping table, the outlier smoothing and the trimmed
// standard deviation.  Pruning is left out: ours merges one run of
// neighbouring segments, where DNAcopy keeps the best subset of the cuts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/cnv/segmentation.h"
#include "segment_profile.h"
#include "support/test_util.h"

namespace {

using testprofile::Noise;
using testprofile::Profile;
using testprofile::steps;

const std::string kScript = std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/cnv/dnacopy_check.R";

class DnacopyAgreement : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testutil::haveTool("Rscript"))
            GTEST_SKIP() << "Rscript is not installed: the DNAcopy comparison needs r-bioc-dnacopy (scripts/setup.sh)";
    }
    // Runs the R script; its output file's lines.
    std::vector<std::string> r(const std::string& args, const std::string& out)
    {
        std::string text;
        const int rc = testutil::run("Rscript " + kScript + " " + args + " 2>&1", &text);
        EXPECT_EQ(rc, 0) << text;
        return testutil::lines(testutil::slurp(out));
    }
    testutil::TempDir dir_{"rv_dnacopy"};
};

struct Params {
    const char* what;
    bool smooth = false;
    double alpha = 0.01;
    int nperm = 10000;
    int minWidth = 2;
    int kmax = 25;
    int nmin = 200;
    double trim = 0.025;
    const char* undo = "none";
    double prune = 0.05;
    double sd = 3;
};

// Per contig: the piece sizes and log2 means in genome order.
using Pieces = std::map<std::string, std::vector<std::pair<int, double>>>;

Pieces ours(const Profile& prof, const Params& p)
{
    auto segs = prof.segments();
    const std::string undo = std::string(p.undo) == "none" ? "" : p.undo;
    segs->setParameters(p.minWidth, p.nperm, p.kmax, p.nmin, p.alpha, 0.05, p.trim, p.prune, undo, p.sd);
    segs->prepare(p.smooth, false);
    segs->segment();
    Pieces out;
    for (const auto& s : segs->segments) out[s->contig].emplace_back(s->count, std::log2(s->mean));
    return out;
}

std::string describe(const Pieces& pieces)
{
    std::string s;
    for (const auto& kv : pieces) {
        s += kv.first + ":";
        for (const auto& p : kv.second) s += " " + std::to_string(p.first);
        s += "\n";
    }
    return s;
}

TEST_F(DnacopyAgreement, SegmentBoundariesOnSimulatedProfiles)
{
    // Clear and weak steps, a short inner arc on a contig long enough for
    // the hybrid test, contigs whose byte order differs from their list
    // order, a flat short contig, lone outliers for the smoothing.
    Noise noise(2024);
    Profile mixed;
    mixed.add("1", steps(noise, {{40, 0}, {30, 0.8}, {80, 0}}, 0.25));
    mixed.add("2", steps(noise, {{40, 0}, {40, 0.35}}, 0.3));
    std::vector<double> long10 = steps(noise, {{100, 0}, {12, 0.9}, {148, -0.4}}, 0.25);
    long10[30] += 2.5;
    long10[200] -= 2.5;
    mixed.add("10", long10);
    mixed.add("3", steps(noise, {{6, 0}}, 0.25));
    // Many small changes in heavy noise: most cuts are settled by the
    // permutation tests and their early stopping.
    Profile noisy;
    {
        std::vector<std::pair<int, double>> pieces;
        for (int i = 0; i < 14; ++i) pieces.emplace_back(15 + (i * 7) % 40, ((i * 5) % 7 - 3) * 0.15);
        noisy.add("chrA", steps(noise, pieces, 0.3));
        noisy.add("chrB", steps(noise, {{90, 0.1}, {5, 0.9}, {90, 0.1}}, 0.3));
    }
    const Params params[] = {
        {"defaults"},
        {"smoothed", true},
        {"sdundo", true, 0.01, 10000, 2, 25, 200, 0.025, "sdundo", 0.05, 1},
        {"other test settings", false, 0.05, 1000, 3, 10, 60, 0.05},
    };
    int cut = 0;
    for (const Profile* prof : {&mixed, &noisy}) {
        const std::string in = dir_.write("profile.tsv", prof->tsv());
        for (const Params& p : params) {
            const Pieces mine = ours(*prof, p);
            char args[512];
            std::snprintf(args, sizeof args, "segment %s %s %d %g %d %d %d %d %g %s %g %g 25", in.c_str(),
                          (dir_ / "out.tsv").c_str(), p.smooth ? 1 : 0, p.alpha, p.nperm, p.minWidth, p.kmax, p.nmin,
                          p.trim, p.undo, p.prune, p.sd);
            Pieces theirs;
            for (const std::string& line : r(args, dir_ / "out.tsv")) {
                const std::vector<std::string> f = testutil::split(line, '\t');
                ASSERT_EQ(f.size(), 3u) << line;
                theirs[f[0]].emplace_back(std::stoi(f[1]), std::stod(f[2]));
            }
            ASSERT_EQ(describe(mine), describe(theirs)) << p.what;
            for (const auto& kv : mine)
                for (size_t i = 0; i < kv.second.size(); ++i)
                    EXPECT_NEAR(kv.second[i].second, theirs[kv.first][i].second, 1e-4) << p.what << " " << kv.first;
            for (const auto& kv : mine) cut += static_cast<int>(kv.second.size()) - 1;
        }
    }
    EXPECT_GT(cut, 20) << "the profiles should be cut";
}

TEST_F(DnacopyAgreement, StoppingTableSmoothingAndTrimmedDeviation)
{
    for (const auto& np : {std::make_pair(10000, 0.01), std::make_pair(1000, 0.05)}) {
        buildStoppingBoundary(np.first, np.second, 0.05);
        const int maxOnes = static_cast<int>(std::floor(np.first * np.second)) + 1;
        const std::vector<std::string> theirs =
            r("bdry 0.05 " + std::to_string(np.first) + " " + std::to_string(maxOnes) + " " + (dir_ / "b.txt"),
              dir_ / "b.txt");
        ASSERT_EQ(theirs.size(), stoppingBoundary().size());
        // The boundary search settles each section's error level next to a
        // jump of the entries, so rounding decides a few entries: they may
        // differ by one permutation, in no more than one entry in 200.
        size_t differ = 0;
        for (size_t i = 0; i < theirs.size(); ++i) {
            const int d = std::stoi(theirs[i]) - stoppingBoundary()[i];
            EXPECT_LE(std::abs(d), 1) << "entry " << i;
            differ += d != 0;
        }
        EXPECT_LE(differ * 200, theirs.size()) << np.first;
    }

    Noise noise(99);
    Profile prof;
    std::vector<double> a = steps(noise, {{60, 0}, {40, 1}}, 0.2);
    a[7] = 4;
    a[70] = -3;
    a[71] = -2.9;
    prof.add("1", a);
    prof.add("2", steps(noise, {{1, 0}, {25, 0.5}}, 0.2));
    const std::string in = dir_.write("p.tsv", prof.tsv());
    auto segs = prof.segments();
    segs->prepare(true, false);
    const std::vector<std::string> smooth = r("smooth " + in + " " + (dir_ / "s.txt"), dir_ / "s.txt");
    ASSERT_EQ(smooth.size(), segs->signal.size());
    for (size_t i = 0; i < smooth.size(); ++i) EXPECT_NEAR(std::stod(smooth[i]), segs->signal[i], 1e-12) << i;
    for (double trim : {0.025, 0.1}) {
        const std::vector<std::string> sd =
            r("trimsd " + in + " " + std::to_string(trim) + " " + (dir_ / "t.txt"), dir_ / "t.txt");
        ASSERT_EQ(sd.size(), 1u);
        EXPECT_NEAR(std::stod(sd[0]), prof.segments()->trimmedStandardDeviation(trim), 1e-9);
    }
}

} // namespace
