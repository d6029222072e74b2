// WgsMetricsAlgo: its command line, the statistics of the summary, the
// sensitivity estimate, and a run over a reference without territory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algo/metrics/wgs_metrics_algo.h"
#include "base/coop.h"
#include "support/test_util.h"

namespace {

// Example data in the source tree: the command-line test takes ref.fa, its .fai index and
// reads.bam from here.
const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

// summarize turns raw counts into statistics. In the histogram, the index is the depth and the
// value is the number of territory positions at that depth.
TEST(WgsStats, MedianDeviationAndFractions)
{
    WgsMetricsOptions o;
    WgsStats s;
    s.genomeTerritory = 4;
    s.highQualityDepthHistogram = {0, 1, 1, 1, 1}; // depths 1, 2, 3, 4
    // Ten bases are dropped for mapping quality, set against the ten high-quality bases the
    // histogram holds (1+2+3+4).
    s.excludedMapq = 10;
    // This is a raw position count at the first depth threshold. summarize divides it by the
    // territory, so 4 of 4 becomes 1.0.
    s.depthAtLeast[0] = 4;
    s.summarize(o);
    // The mean is the depth-weighted count over the territory, (1+2+3+4)/4 = 2.5. With four
    // positions, the median falls between depths 2 and 3.
    EXPECT_DOUBLE_EQ(s.meanCoverage, 2.5);
    EXPECT_DOUBLE_EQ(s.medianCoverage, 2.5);
    // Deviations 0.5, 0.5, 1.5, 1.5: the middle two truncate to 0 and 1.
    EXPECT_DOUBLE_EQ(s.madCoverage, 0.5);
    EXPECT_DOUBLE_EQ(s.excludedMapq, 0.5); // 10 of 10 + 10 bases
    EXPECT_DOUBLE_EQ(s.depthAtLeast[0], 1.0);
    EXPECT_DOUBLE_EQ(s.depthAtLeast[1], 0.0);

    // One position: no NaN standard deviation.
    WgsStats one;
    one.genomeTerritory = 1;
    // Index 7 holds the only count: a single position at depth 7. So mean and median are 7, and
    // the spread must come out 0.
    one.highQualityDepthHistogram = {0, 0, 0, 0, 0, 0, 0, 1};
    one.summarize(o);
    EXPECT_DOUBLE_EQ(one.medianCoverage, 7);
    EXPECT_DOUBLE_EQ(one.sdCoverage, 0);

    // Territory but no reads: fractions 0, not NaN.  No territory: the raw
    // exclusion counts do not show as fractions.
    WgsStats empty, none;
    empty.genomeTerritory = 100;
    // All 100 positions are at depth 0, so there are no high-quality bases. A fraction of excluded
    // over excluded-plus-counted would then be 0 over 0.
    empty.highQualityDepthHistogram = {100};
    empty.summarize(o);
    // Territory is 0 here but there are 500 duplicate bases. The raw count must not remain in
    // excludedDupe after summarize.
    none.excludedDupe = 500;
    none.summarize(o);
    // Each case is checked in the printed text as well as in the fields.
    for (const WgsStats* x : {&empty, &none}) {
        const std::string text = x->text(o);
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        EXPECT_DOUBLE_EQ(x->excludedDupe, 0);
        EXPECT_DOUBLE_EQ(x->excludedTotal, 0);
    }
}

// With coverageCap 3 the histogram has rows for depths 0 to 3, and baseQualHistogram adds the
// unfiltered base-quality column.
TEST(WgsStats, SummaryLineFormat)
{
    WgsMetricsOptions o;
    o.coverageCap = 3;
    o.baseQualHistogram = true;
    WgsStats s;
    s.genomeTerritory = 3000000;
    // One million of three million positions are at depth 1. The mean, 1000000/3000000, prints
    // after the territory to five decimals as 0.33333.
    s.highQualityDepthHistogram = {2000000, 1000000, 0, 0};
    s.unfilteredBaseqHistogram = {0, 0, 0, 7};
    s.summarize(o);
    const auto lines = testutil::lines(s.text(o));
    // There are eight lines: the summary's column names, its values, a blank line, the histogram's
    // column names, and one row for each depth 0 to 3.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1].rfind("3000000\t0.33333\t", 0), 0u) << lines[1];
    // The values row, like the histogram header, ends in a tab.
    EXPECT_EQ(lines[1].back(), '\t');
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t");
    // Each row is the depth, the high-quality count, then the unfiltered base-quality count at the
    // same index, so the 7 at index 3 shows on the last row.
    EXPECT_EQ(lines[4], "0\t2000000\t0");
    EXPECT_EQ(lines[7], "3\t0\t7");
}

// Half the quality weight sits at qualities 30 and 40, every position is at depth 30, and the run
// uses 2000 samples with theta 3.
TEST(WgsStats, HetSensitivityIsReproducibleAndBounded)
{
    std::vector<double> w(41, 0.0), D(31, 0.0);
    w[30] = 0.5;
    w[40] = 0.5;
    D[30] = 1.0;
    // Sampling runs from a fixed seed, so equal inputs give the identical double.
    const double a = theoreticalHetSensitivity(w, D, 2000, 3.0);
    EXPECT_EQ(a, theoreticalHetSensitivity(w, D, 2000, 3.0));
    EXPECT_GT(a, 0.99);
    EXPECT_LE(a, 1.0);
    // Zero samples give 0, matching the early return of the plain estimate below.
    EXPECT_EQ(theoreticalHetSensitivity(w, D, 0, 3.0), 0.0);
    std::vector<double> shallow(3, 0.0);
    shallow[2] = 1.0; // two reads: one alternative read is not enough
    EXPECT_LT(theoreticalHetSensitivity(w, shallow, 2000, 3.0), 0.8);
}

// The estimate as plainly described: one generator step at a time, every
// list of sums sorted and swept.  The fast estimate must match it bit for bit.
double plainHetSensitivity(const std::vector<double>& w, const std::vector<double>& D, int32_t M, double theta)
{
    // Only depths 0 to 1000 are weighed, and deeper entries of D are ignored, as the "depths past
    // 1000" case checks.
    const size_t R = std::min<size_t>(D.size(), 1001);
    // No samples, no depths or no qualities give 0 before any generator step is taken.
    if (M <= 0 || R == 0 || w.empty()) return 0;
    // Weights are scaled by their largest, so the best quality is accepted with probability 1, and
    // a common factor such as the /200 below cancels. std::max(m, NaN) keeps m, so a NaN weight
    // never becomes the maximum. With no positive weight, every p is 0.
    double m = 0;
    for (double x : w) m = std::max(m, x);
    std::vector<double> p(w.size());
    for (size_t i = 0; i < w.size(); ++i) p[i] = m > 0 ? w[i] / m : 0;
    // A 48-bit linear congruential generator, seeded with 51 xor the multiplier. step(bits)
    // advances it once and returns its top bits. The fast estimate must take the same steps in the
    // same order to match bit for bit.
    const uint64_t mul = 0x5DEECE66DULL, mask = (1ULL << 48) - 1;
    uint64_t state = (51 ^ mul) & mask;
    auto step = [&](int bits) {
        state = (state * mul + 11) & mask;
        return state >> (48 - bits);
    };
    // 26 high bits and 27 low bits make a 53-bit integer, which 2^-53 scales into [0, 1).
    auto uniform = [&]() {
        const uint64_t hi = step(26);
        return static_cast<double>((hi << 27) + step(27)) * 0x1.0p-53;
    };
    // Rejection sampling: a uniform index is accepted with probability p[i], and each attempt uses
    // two uniforms, or four generator steps. After 600 rejections the draw is quality 0, which
    // adds nothing to the sum. A NaN p[i] always rejects, since uniform() < NaN is false.
    auto draw = [&]() -> int {
        for (int attempt = 0; attempt < 600; ++attempt) {
            const size_t i = static_cast<size_t>(uniform() * static_cast<double>(p.size()));
            if (uniform() < p[i]) return static_cast<int>(i);
        }
        return 0;
    };
    // For each sample, S[n] collects the sum of its first n drawn qualities. The sum is stored
    // before the next draw, so S[0] is all zeros. Each sample makes R draws, and the last one goes
    // unused but still advances the generator.
    std::vector<std::vector<int32_t>> S(R);
    for (int32_t sample = 0; sample < M; ++sample) {
        int32_t sum = 0;
        for (size_t n = 0; n < R; ++n) {
            S[n].push_back(sum);
            sum += draw();
        }
    }
    // P[k][n] is the fraction of samples whose sum of k qualities reaches T =
    // 10*(n*log10(2)+theta). With theta 3 this gives T = 30 at n = 0 and about 120.3 at n = 30.
    std::vector<std::vector<double>> P(R, std::vector<double>(R, 0.0));
    for (size_t k = 0; k < R; ++k) {
        std::sort(S[k].begin(), S[k].end());
        // T grows with n, so after sorting, one forward sweep of j counts the sums below each T.
        size_t j = 0;
        for (size_t n = 0; n < R; ++n) {
            const double T = (static_cast<double>(n) * std::log10(2.0) + theta) * 10;
            while (j < S[k].size() && S[k][j] < T) ++j;
            // Every sum is below T here, so this n and every larger n keep probability 0.
            if (j >= S[k].size()) break;
            P[k][n] = static_cast<double>(static_cast<size_t>(M) - j) / M;
        }
    }
    // row holds C(n,k)/2^n, built from the previous row as (n/(2k))*C(n-1,k-1)/2^(n-1). For
    // example, n = 2 gives 0.25, 0.5, 0.25.
    double result = 0;
    std::vector<double> prev, row;
    for (size_t n = 0; n < R; ++n) {
        row.assign(n + 1, 0.0);
        if (n == 0) {
            row[0] = 1;
        } else if (n == 1) {
            row[0] = row[1] = 0.5;
        } else {
            row[0] = row[n] = std::pow(0.5, static_cast<double>(n));
            for (size_t k = 1; k < n; ++k)
                row[k] = (0.5 * static_cast<double>(n) / static_cast<double>(k)) * prev[k - 1];
        }
        // Each depth n and count k adds its binomial probability times the depth weight D[n] times
        // P[k][n].
        for (size_t k = 0; k <= n; ++k) result += row[k] * D[n] * P[k][n];
        prev.swap(row);
    }
    return result;
}

// For each case, both the single-threaded and the pooled estimate must equal the plain one
// exactly.
TEST(WgsStats, HetSensitivityMatchesThePlainEstimate)
{
    // Qualities as a sequencer gives them, over the 127 entries of the
    // quality histogram; a spread of depths.
    std::vector<double> sequencer(127, 0.0);
    // Qualities run from 2 to 41, and those from 30 up carry four times the weight of the rest.
    for (int q = 2; q <= 41; ++q) sequencer[q] = (q >= 30 ? 4.0 : 1.0) / 200;
    std::vector<double> depths(61, 0.0);
    double total = 0;
    // The depths form a bell around 30 with width 8, normalised to sum 1.
    for (size_t d = 0; d < depths.size(); ++d) total += depths[d] = std::exp(-std::pow((double(d) - 30) / 8, 2));
    for (double& d : depths) d /= total;
    std::vector<double> deep(1200, 1.0 / 1200); // past the 1001 depths considered
    std::vector<double> oneQuality(41, 0.0);
    // Only quality 37 has weight, so each draw returns 37 once index 37 is picked.
    oneQuality[37] = 1;
    // One candidate in 600: a third of the draws give up after 600 attempts,
    // and some succeed on just the 600th.
    std::vector<double> rare(600, 0.0);
    // Each attempt succeeds with chance 1/600, so all 600 fail with chance (599/600)^600, close to
    // e^-1.
    rare[432] = 1;
    // A weight that is not a number is never accepted.
    std::vector<double> odd = sequencer;
    odd[35] = std::nan("");
    struct Case {
        const char* what;
        const std::vector<double>& w;
        const std::vector<double>& D;
        int32_t M;
        double theta;
    } cases[] = {
        {"sequencer qualities", sequencer, depths, 700, 3.0},
        {"one sample", sequencer, depths, 1, 3.0},
        {"thresholds below zero", sequencer, depths, 300, -4.0},
        {"fractional thresholds", sequencer, depths, 300, 2.37},
        {"one quality", oneQuality, depths, 200, 3.0},
        {"depths past 1000", oneQuality, deep, 20, 3.0},
        {"draws that give up", rare, depths, 200, 3.0},
        {"a weight that is not a number", odd, depths, 100, 3.0},
    };
    // The sampling shared out on a pool gives the same.
    thread_coop pool(nullptr);
    // Three pool threads share the sampling. The pool is passed as the last argument and stopped
    // after all cases.
    pool.start(3);
    for (const Case& c : cases) {
        const double plain = plainHetSensitivity(c.w, c.D, c.M, c.theta);
        EXPECT_EQ(theoreticalHetSensitivity(c.w, c.D, c.M, c.theta), plain) << c.what;
        EXPECT_EQ(theoreticalHetSensitivity(c.w, c.D, c.M, c.theta, &pool), plain) << c.what << ", on a pool";
    }
    pool.stop();
}

TEST(WgsMetricsRun, CommandLineAndATerritoryOfNs)
{
    testutil::TempDir tmp;
    const std::string ref = kExample + "ref.fa", bam = kExample + "reads.bam", out = tmp.file("w.txt");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case must exit with status 1 and print its message on standard error.
    const Case cases[] = {
        {{"--coverage_cap", "0", out}, "WgsMetricsAlgo: coverage_cap should be a positive number"},
        {{"--coverage_cap", "x", out}, "WgsMetricsAlgo: coverage_cap should be a positive number"},
        {{"--bogus", out}, "WgsMetricsAlgo: invalid option?"},
        {{"--include_unpaired", "TRUE", out}, "WgsMetricsAlgo: set true or false for argument include_unpaired"},
        {{}, "WgsMetricsAlgo: missing output file"},
        {{tmp.file("none/w.txt")}, "WgsMetricsAlgo: Failed to open file "},
    };
    for (const Case& c : cases) {
        // Reference, reads and the algorithm come first, and each case appends its options and
        // output path.
        std::vector<std::string> args = {"-r", ref, "-i", bam, "--algo", "WgsMetricsAlgo"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testutil::runDriver(args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Help for the algorithm goes to standard error and must list its options.
    auto help = testutil::runDriver({"-h", "--algo", "WgsMetricsAlgo"});
    EXPECT_NE(help.err.find("--coverage_cap"), std::string::npos) << help.err;

    // The example reference with every base N: no territory, every fraction 0.
    std::string fasta;
    // Sequence lines become N while header lines stay, which keeps every line length, so the
    // original .fai still indexes the copy.
    for (const std::string& line : testutil::lines(testutil::slurp(ref))) {
        std::string l = line;
        if (!l.empty() && l[0] != '>')
            for (char& c : l) c = 'N';
        fasta += l + "\n";
    }
    testutil::writeFile(tmp.file("n.fa"), fasta);
    testutil::writeFile(tmp.file("n.fa.fai"), testutil::slurp(ref + ".fai"));
    auto r = testutil::runDriver(
        {"-t", "2", "-r", tmp.file("n.fa"), "-i", bam, "--algo", "WgsMetricsAlgo", "--coverage_cap=20", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = testutil::lines(testutil::slurp(out));
    // The 26 lines are a first line, the column names, the all-zero values row, a blank line, the
    // histogram's column names and 21 rows for depths 0 to 20.
    ASSERT_EQ(lines.size(), 26u);
    EXPECT_EQ(lines[2], "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t");
    EXPECT_EQ(lines[5], "0\t0");
    EXPECT_EQ(lines[25], "20\t0");
}

// The counting rules on a few reads at known positions: which exclusion a
// read's bases go to, overlapping mates, the base filter, the cap and the
// reference Ns.  Reference chr1 of 40 bases with an N at 31: territory 39.
TEST(WgsMetricsRun, CountingRules)
{
    // samtools builds the index and the BAM, so without it the test is skipped.
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    testutil::TempDir tmp;
    std::string seq;
    // Forty bases of ACGT repeated; index 30 is 1-based position 31, the only N.
    for (int i = 0; i < 10; ++i) seq += "ACGT";
    seq[30] = 'N';
    testutil::writeFile(tmp.file("ref.fa"), ">chr1\n" + seq + "\n");
    ASSERT_EQ(testutil::run("samtools faidx " + tmp.file("ref.fa")), 0);

    // A read of ten aligned bases from a 1-based position; quals overrides
    // the qualities, bases the read bases, from the read's first base on.
    auto rec = [&](const std::string& name, int flag, int pos, int mapq, int mpos, int tlen,
                   const std::string& quals = "", const std::string& bases = "") {
        // The read takes ten reference bases from 1-based pos, with qualities I. A reference N
        // becomes A, so a read holds N only where bases puts one.
        std::string b = seq.substr(pos - 1, 10), q(10, 'I');
        for (char& c : b)
            if (c == 'N') c = 'A';
        b.replace(0, bases.size(), bases);
        q.replace(0, quals.size(), quals);
        // The SAM line has a 10M CIGAR, its mate on the same contig (=), and read group g from the
        // header.
        return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) + "\t" + std::to_string(mapq) +
               "\t10M\t=\t" + std::to_string(mpos) + "\t" + std::to_string(tlen) + "\t" + b + "\t" + q + "\tRG:Z:g";
    };
    // first is paired and first in pair; 99 and 147 are the forward first and reverse second mates
    // of a proper pair.
    const int first = 0x1 | 0x40, pair1 = 99, pair2 = 147;
    struct Case {
        const char* label;
        std::vector<std::string> records; // in position order
        std::vector<std::string> options;
        std::vector<std::pair<const char*, const char*>> expect; // column, printed value
    };
    // Worked values: reads at 1-10 and 6-15 overlap at five positions, so 5 of 20 bases are
    // overlap (0.25) and 15 of 39 positions are covered (0.38462). Three reads at 1-10 with cap 2
    // lose 10 of 30 bases (0.33333), leaving a mean of 20/39 = 0.51282. At 28-37 the mapq-0 read's
    // ten bases against the other read's nine outside the N give 10/19 = 0.52632, and the
    // quality-2 base at 31 counts as no base-quality loss.
    const Case cases[] = {
        {"low mapping quality before duplicate",
         {rec("a", first | 0x400, 1, 10, 21, 30)},
         {},
         {{"PCT_EXC_MAPQ", "1"}, {"PCT_EXC_DUPE", "0"}, {"PCT_EXC_TOTAL", "1"}, {"PCT_1X", "0"}}},
        {"duplicate before unpaired",
         {rec("a", 0x400, 1, 60, 0, 0)},
         {},
         {{"PCT_EXC_DUPE", "1"}, {"PCT_EXC_UNPAIRED", "0"}}},
        {"unpaired and mate unmapped",
         {rec("a", 0, 1, 60, 0, 0), rec("b", first | 0x8, 11, 60, 11, 0)},
         {},
         {{"PCT_EXC_UNPAIRED", "1"}, {"MEAN_COVERAGE", "0"}}},
        {"unpaired included",
         {rec("a", 0, 1, 60, 0, 0), rec("b", first | 0x8, 11, 60, 11, 0)},
         {"--include_unpaired", "true"},
         {{"PCT_EXC_TOTAL", "0"}, {"MEAN_COVERAGE", "0.51282"}, {"PCT_1X", "0.51282"}}},
        {"overlapping mates count once",
         {rec("a", pair1, 1, 60, 6, 15), rec("a", pair2, 6, 60, 1, -15)},
         {},
         {{"PCT_EXC_OVERLAP", "0.25"}, {"PCT_EXC_TOTAL", "0.25"}, {"PCT_1X", "0.38462"}, {"PCT_5X", "0"}}},
        {"a mate's base below min_base_qual is no overlap",
         {rec("a", pair1, 1, 60, 6, 15), rec("a", pair2, 6, 60, 1, -15, "+")},
         {},
         {{"PCT_EXC_BASEQ", "0.05"}, {"PCT_EXC_OVERLAP", "0.2"}, {"PCT_1X", "0.38462"}}},
        {"quality 2 and read N fail even with min_base_qual 0",
         {rec("a", first, 1, 60, 21, 30, "#", "AN")},
         {"--min_base_qual", "0"},
         {{"PCT_EXC_BASEQ", "0.2"}, {"PCT_1X", "0.20513"}}},
        {"depth above the cap",
         {rec("a", first, 1, 60, 21, 30), rec("b", first, 1, 60, 21, 30), rec("c", first, 1, 60, 21, 30)},
         {"--coverage_cap", "2"},
         {{"PCT_EXC_CAPPED", "0.33333"}, {"MEAN_COVERAGE", "0.51282"}, {"PCT_1X", "0.25641"}}},
        {"reference N is no territory",
         {rec("a", first, 28, 60, 1, -30, "III#"), rec("b", first, 28, 0, 1, -30)},
         {},
         {{"GENOME_TERRITORY", "39"}, {"PCT_EXC_MAPQ", "0.52632"}, {"PCT_EXC_BASEQ", "0"}, {"PCT_1X", "0.23077"}}},
    };
    for (const Case& c : cases) {
        // A coordinate-sorted header with the single 40-base contig and the read group the records
        // name.
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:40\n@RG\tID:g\tSM:S\n";
        for (const std::string& r : c.records) sam += r + "\n";
        testutil::writeFile(tmp.file("in.sam"), sam);
        // For every case the SAM is rewritten, converted to BAM and indexed.
        ASSERT_EQ(testutil::run("samtools view -b -o " + tmp.file("in.bam") + " " + tmp.file("in.sam") +
                                " 2>/dev/null && samtools index " + tmp.file("in.bam")),
                  0)
            << c.label;
        // A small sample keeps the sensitivity estimate, not looked at here, cheap.
        std::vector<std::string> args = {
            "-r", tmp.file("ref.fa"), "-i", tmp.file("in.bam"), "--algo", "WgsMetricsAlgo", "--sample_size", "10"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(tmp.file("w.txt"));
        auto r = testutil::runDriver(args);
        ASSERT_EQ(r.status, 0) << c.label << "\n" << r.err;
        const auto lines = testutil::lines(testutil::slurp(tmp.file("w.txt")));
        ASSERT_GE(lines.size(), 3u) << c.label;
        // Fields split at each tab, so a trailing tab leaves an empty last field.
        auto split = [](const std::string& line) {
            std::vector<std::string> f;
            size_t at = 0;
            for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
                f.push_back(line.substr(at, tab - at));
            f.push_back(line.substr(at));
            return f;
        };
        // In the written file the column names are on the second line and the values on the third.
        const auto title = split(lines[1]), row = split(lines[2]);
        for (const auto& [column, value] : c.expect) {
            // Columns are found by name, so only the named ones are checked and their order does
            // not matter.
            auto it = std::find(title.begin(), title.end(), column);
            ASSERT_NE(it, title.end()) << column;
            EXPECT_EQ(row[size_t(it - title.begin())], value) << c.label << ": " << column << "\n" << lines[2];
        }
    }
}

} // namespace
