/*
 * Fills three insert-size histograms, one per pair orientation, from one read of each mapped pair,
 * then merges them across pieces and turns them into summary rows and a histogram table.
 * handleRead counts reads and merge adds another piece's histograms. finalize then takes the pair
 * counts from the histograms and computes statistics only for orientations holding more than
 * minimumPct of all pairs. getTitles and getTextOutputs use the same reported() test, so summary
 * rows and histogram columns name the same orientations; both need finalize to have run, since
 * before it every count is zero and nothing is reported.
 */
#include "algo/metrics/insert_size_metric_algo.h"

#include <cmath>

#include "algo/frame/option_set.h"
#include "base/error.h"
#include "readdata/read.h"

namespace {

// Indexed by PairOrientation, so FR, TANDEM and RF must keep the values 0, 1 and 2.
const char* const kOrientationNames[3] = {"FR", "TANDEM", "RF"};
// Each header starts with its own tab because it is appended straight after "insert_size".
const char* const kHistogramColumns[3] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count", "\tAll_Reads.rf_count"};

// The median of a histogram by the rank rule (N > 1): the keys at ranks
// r1 = N/2 (+1 when N is odd) and r2 = N/2 + 1.
template <class K>
void middleKeys(const std::map<K, int64_t>& h, int64_t n, K& x1, K& x2)
{
    // For n = 4 the ranks are 2 and 3; for n = 5 both are 3, so the two keys coincide. With h =
    // {10:1, 20:2, 30:1}, ranks 2 and 3 both land on 20.
    const int64_t r1 = n / 2 + (n % 2 != 0 ? 1 : 0);
    const int64_t r2 = n / 2 + 1;
    int64_t sum = 0;
    bool have1 = false;
    for (const auto& kv : h) {
        sum += kv.second;
        if (!have1 && sum >= r1) {
            x1 = kv.first;
            have1 = true;
        }
        if (sum >= r2) {
            x2 = kv.first;
            return;
        }
    }
}

// Mean and sample standard deviation of a histogram; one pair has no
// deviation (0 / 0, printed as a NaN), an empty histogram gives zeros.
void meanAndDeviation(const InsertSizeMetric::Histogram& h, double& mean, double& sd)
{
    int64_t n = 0;
    double sum = 0;
    for (const auto& kv : h) {
        n += kv.second;
        sum += static_cast<double>(kv.first * kv.second);
    }
    mean = n > 0 ? sum / n : 0;
    double sq = 0;
    for (const auto& kv : h) sq += kv.second * (kv.first - mean) * (kv.first - mean);
    sd = n > 0 ? std::sqrt(sq / static_cast<double>(n - 1)) : 0;
}

} // namespace

static TemplateAlgoBuilder<InsertSizeMetricAlgo> insertSizeMetricAlgoBuilder("InsertSizeMetricAlgo", "Metrics");

ReadMetrics* InsertSizeMetricBuilder::create() { return new InsertSizeMetric(); }

void InsertSizeMetric::handleRead(const BAMRead* read, const std::string&, Locus)
{
    const uint32_t flag = read->flag;
    if (!(flag & BAM_FPAIRED)) return;
    // Dropping the first read of each pair counts every pair once, through its second read;
    // duplicates, secondary and supplementary records and pairs with an unmapped member are
    // ignored.
    if (flag & (BAM_FUNMAP | BAM_FMUNMAP | BAM_FREAD1 | BAM_FSECONDARY | BAM_FDUP | BAM_FSUPPLEMENTARY)) return;
    const int64_t isize = read->isize;
    // A zero insert size carries no orientation or length, so the read is skipped.
    if (isize == 0) return;
    const bool reverse = (flag & BAM_FREVERSE) != 0;
    const bool mateReverse = (flag & BAM_FMREVERSE) != 0;
    int o;
    if (reverse == mateReverse)
        o = TANDEM;
    else if (reverse)
        o = static_cast<int64_t>(read->mpos) < static_cast<int64_t>(read->end) ? FR : RF;
    else
        o = isize > 0 ? FR : RF; // start < start + insert size, in signed arithmetic
    // Keys are absolute sizes, so a pair seen with insert size -350 and one with 350 share the key
    // 350.
    ++histograms[o][std::llabs(isize)];
}

void InsertSizeMetric::merge(const ReadMetrics& other)
{
    // A reference dynamic_cast throws std::bad_cast if the other metric is of another type. Only
    // histograms are merged; finalize recomputes counts from them.
    const auto& m = dynamic_cast<const InsertSizeMetric&>(other);
    for (int o = 0; o < 3; ++o)
        for (const auto& kv : m.histograms[o]) histograms[o][kv.first] += kv.second;
}

void InsertSizeMetric::reset()
{
    for (int o = 0; o < 3; ++o) {
        histograms[o].clear();
        counts[o] = 0;
        stats[o] = InsertSizeStats();
    }
    totalPairs = 0;
}

bool InsertSizeMetric::reported(int o) const
{
    // The threshold is truncated and the test is strict: with 100 pairs and 0.05 the threshold is
    // 5, so 5 pairs are not reported but 6 are. With no pairs nothing is reported.
    const int64_t threshold = static_cast<int64_t>(totalPairs * minimumPct);
    return threshold < counts[o];
}

void InsertSizeMetric::finalize()
{
    totalPairs = 0;
    for (int o = 0; o < 3; ++o) {
        counts[o] = 0;
        for (const auto& kv : histograms[o]) counts[o] += kv.second;
        totalPairs += counts[o];
    }
    for (int o = 0; o < 3; ++o)
        if (reported(o)) computeStats(histograms[o], counts[o], stats[o]);
}

void InsertSizeMetric::computeStats(Histogram& h, int64_t count, InsertSizeStats& s) const
{
    int64_t n = 0;
    for (const auto& kv : h) n += kv.second;
    // An empty histogram leaves the stats at their zero defaults.
    if (n <= 0) return;
    s.readPairs = count;
    s.minInsertSize = h.begin()->first;
    s.maxInsertSize = h.rbegin()->first;

    if (n == 1) {
        s.median = static_cast<double>(h.begin()->first);
    } else {
        int64_t x1 = 0, x2 = 0;
        middleKeys(h, n, x1, x2);
        s.median = static_cast<double>(x1 + x2) * 0.5;
    }

    std::map<double, int64_t> deviationsHist;
    for (const auto& kv : h) deviationsHist[std::fabs(static_cast<double>(kv.first) - s.median)] += kv.second;
    if (n == 1) {
        s.medianAbsoluteDeviation = 0;
    } else {
        double d1 = 0, d2 = 0;
        middleKeys(deviationsHist, n, d1, d2);
        // Deviation keys are truncated to whole numbers before averaging, so deviations 2.5 and
        // 3.5 give 2 + 3 = 5, halved to 2.5.
        s.medianAbsoluteDeviation = static_cast<double>(static_cast<int64_t>(d1) + static_cast<int64_t>(d2)) * 0.5;
    }

    meanAndDeviation(h, s.mean, s.standardDeviation);

    // Widths of the smallest ranges around the median that hold 10% ... 99%.
    static const double kLevels[10] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.99};
    // The search starts at the truncated median, e.g. 100.5 becomes 100, and widens by one size on
    // each side per step.
    const int64_t m = static_cast<int64_t>(s.median);
    int64_t i = m, j = m, g = 1, covered = 0;
    // Worked case: median 100, h = {99:5, 100:2, 101:3}, 10 pairs. Width 1 covers 2 (20%), setting
    // the 10% and 20% widths to 1; width 3 covers all 10, setting the rest to 3.
    while (i >= s.minInsertSize || j <= s.maxInsertSize) {
        auto lo = h.find(i);
        if (lo != h.end()) covered += lo->second;
        if (j != i) {
            auto hi = h.find(j);
            if (hi != h.end()) covered += hi->second;
        }
        const double f = static_cast<double>(covered) / static_cast<double>(s.readPairs);
        for (int k = 0; k < 10; ++k)
            if (s.widths[k] == 0 && f >= kLevels[k]) s.widths[k] = g;
        // Once the 99% width is set, every lower level is set too, so the walk stops.
        if (s.widths[9] != 0) break;
        --i;
        ++j;
        g += 2;
    }

    // Outliers beyond median + deviations x MAD leave the histogram; mean and
    // standard deviation are those of what remains.
    const int64_t limit = static_cast<int64_t>(s.median + deviations * s.medianAbsoluteDeviation);
    // Only the high side is trimmed, e.g. median 300, MAD 20 and 10 deviations give limit 500, so
    // sizes above 500 are dropped. Because finalize passes histograms[o] itself, the histogram
    // table written later also lacks them.
    h.erase(h.upper_bound(limit), h.end());
    meanAndDeviation(h, s.mean, s.standardDeviation);
}

void InsertSizeMetric::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(2, std::string());
    titles[0] =
        "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
        "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
        "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\t"
        "WIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT";
    titles[1] = "insert_size";
    for (int o = 0; o < 3; ++o)
        if (reported(o)) titles[1] += kHistogramColumns[o];
}

void InsertSizeMetric::getTextOutputs(std::vector<std::vector<std::string>>& tables) const
{
    tables.assign(2, std::vector<std::string>());
    // The key union over reported orientations gives one row per size, in ascending order; an
    // orientation without that size prints 0.
    std::map<int64_t, bool> keys;
    for (int o = 0; o < 3; ++o) {
        if (!reported(o)) continue;
        const InsertSizeStats& s = stats[o];
        tables[0].push_back(metrics::format(
            "%lf\t%lf\t%ld\t%ld\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld", s.median,
            s.medianAbsoluteDeviation, (long)s.minInsertSize, (long)s.maxInsertSize, s.mean, s.standardDeviation,
            (long)s.readPairs, kOrientationNames[o], (long)s.widths[0], (long)s.widths[1], (long)s.widths[2],
            (long)s.widths[3], (long)s.widths[4], (long)s.widths[5], (long)s.widths[6], (long)s.widths[7],
            (long)s.widths[8], (long)s.widths[9]));
        for (const auto& kv : histograms[o]) keys[kv.first] = true;
    }
    for (const auto& k : keys) {
        std::string row = metrics::format("%ld", (long)k.first);
        for (int o = 0; o < 3; ++o) {
            if (!reported(o)) continue;
            auto it = histograms[o].find(k.first);
            row += metrics::format("\t%ld", (long)(it != histograms[o].end() ? it->second : 0));
        }
        tables[1].push_back(row);
    }
}

const AlgoSpec& InsertSizeMetricAlgo::spec()
{
    // The usage is laid out with two tabs before "--algo".
    static const AlgoSpec s{.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] "
                                     "\\\n\t\t  --algo %s is_metrics\n\n",
                            .needs = METRICS_NEEDS,
                            .readme = kReadMetricsReadme};
    return s;
}

InsertSizeMetricAlgo::InsertSizeMetricAlgo(const AlgoContext& context, int argc, char** argv)
    : ReadMetricsAlgo(context, argc, argv)
{
    // On a parse failure no output is opened and no metric is created.
    if (!parseArguments(spec(), argc, argv)) return;
    openOutput();
    factories.push_back(std::make_unique<InsertSizeMetricBuilder>());
    createMetrics();
}
