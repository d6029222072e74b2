/*
 * Counts, for each sequencing cycle and separately for first and second reads, how many bases were
 * A, C, G, T or other, and prints each as a percentage of the bases read in that cycle. The algo's
 * constructor parses the two filter options, opens the output and adds a builder holding a copy of
 * them. Each metric the builder creates reads those options by pointer, tallies reads in
 * handleRead, is combined with others by merge and prints one table through getTextOutputs.
 */
#include "algo/metrics/base_distribution_by_cycle.h"

#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/nucleotide.h"
#include "readdata/read.h"

namespace {} // namespace

static TemplateAlgoBuilder<BaseDistributionByCycle> baseDistributionByCycleBuilder("BaseDistributionByCycle",
                                                                                   "Metrics");

ReadMetrics* BaseDistributionByCycleMetricsBuilder::create() { return new BaseDistributionByCycleMetrics(&options); }

void BaseDistributionByCycleMetrics::grow(size_t n)
{
    // Vectors only grow. All twelve stay the same length, and firstBaseCounts.size() stands for
    // that length elsewhere.
    if (firstBaseCounts.size() >= n) return;
    for (int k = 0; k < 5; ++k) {
        firstBaseTallies[k].resize(n, 0);
        secondBaseTallies[k].resize(n, 0);
    }
    firstBaseCounts.resize(n, 0);
    secondBaseCounts.resize(n, 0);
}

void BaseDistributionByCycleMetrics::handleRead(const BAMRead* read, const std::string&, Locus)
{
    const uint32_t flag = read->flag;
    // Either filter drops a read only when its option is set; secondary and supplementary records
    // are always dropped.
    if (options->pf_reads_only && (flag & BAM_FQCFAIL)) return;
    if (options->aligned_reads_only && (flag & BAM_FUNMAP)) return;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    // A read that passes counts even when it has no bases.
    ++readCount;
    const int len = read->len;
    if (len <= 0) return;
    grow(static_cast<size_t>(len));
    // Unpaired reads are tallied as first reads.
    const bool second = (flag & BAM_FPAIRED) && (flag & BAM_FREAD2);
    auto& tallies = second ? secondBaseTallies : firstBaseTallies;
    int64_t* counts = second ? secondBaseCounts.data() : firstBaseCounts.data();
    // Rows are indexed by baseCode, which must return 0 to 4.
    int64_t* const byClass[5] = {tallies[0].data(), tallies[1].data(), tallies[2].data(), tallies[3].data(),
                                 tallies[4].data()};
    const char* bases = read->bases();
    // Every cycle up to the read's length takes one base.
    for (int c = 0; c < len; ++c) ++counts[c];
    // A reverse read is stored reversed, so stored base i came from 0-based cycle len-1-i: in a
    // 5-base read, base 0 goes to cycle index 4.
    if (flag & BAM_FREVERSE) {
        for (int i = 0; i < len; ++i) ++byClass[baseCode(bases[i])][len - 1 - i];
    } else {
        for (int i = 0; i < len; ++i) ++byClass[baseCode(bases[i])][i];
    }
}

void BaseDistributionByCycleMetrics::merge(const ReadMetrics& other)
{
    const auto& o = dynamic_cast<const BaseDistributionByCycleMetrics&>(other);
    readCount += o.readCount;
    // Growing to the other's length first keeps every index below n valid on both sides.
    const size_t n = o.firstBaseCounts.size();
    grow(n);
    for (int k = 0; k < 5; ++k)
        for (size_t c = 0; c < n; ++c) {
            firstBaseTallies[k][c] += o.firstBaseTallies[k][c];
            secondBaseTallies[k][c] += o.secondBaseTallies[k][c];
        }
    for (size_t c = 0; c < n; ++c) {
        firstBaseCounts[c] += o.firstBaseCounts[c];
        secondBaseCounts[c] += o.secondBaseCounts[c];
    }
}

void BaseDistributionByCycleMetrics::reset()
{
    for (int k = 0; k < 5; ++k) {
        firstBaseTallies[k].clear();
        secondBaseTallies[k].clear();
    }
    firstBaseCounts.clear();
    secondBaseCounts.clear();
    readCount = 0;
}

void BaseDistributionByCycleMetrics::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void BaseDistributionByCycleMetrics::getTextOutputs(std::vector<std::vector<std::string>>& tables) const
{
    tables.assign(1, std::vector<std::string>());
    auto& rows = tables[0];
    const size_t n = firstBaseCounts.size();
    // A cycle without bases prints 0 in every column.
    auto row = [&](int end, size_t cycle, const std::array<std::vector<int64_t>, 5>& t, size_t c, int64_t count) {
        const double d = static_cast<double>(count);
        auto pct = [&](int k) { return metrics::ratio(100.0 * static_cast<double>(t[k][c]), d); };
        rows.push_back(metrics::format("%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf", end, static_cast<int>(cycle), pct(0), pct(1),
                                       pct(2), pct(3), pct(4)));
    };
    // First-end rows are cycles 1 to n, with n the longest read of either end. Second-end rows
    // continue the numbering at n + 1, so with n = 100 a second read's first cycle prints as 101.
    // They appear only if some second-read base was counted.
    for (size_t c = 0; c < n; ++c) row(1, c + 1, firstBaseTallies, c, firstBaseCounts[c]);
    bool anySecond = false;
    for (size_t c = 0; c < n; ++c) anySecond = anySecond || secondBaseCounts[c] > 0;
    if (!anySecond) return;
    for (size_t c = 0; c < n; ++c) row(2, n + 1 + c, secondBaseTallies, c, secondBaseCounts[c]);
}

const AlgoSpec& BaseDistributionByCycle::spec()
{
    using B = BaseDistributionByCycle;
    // The table ends with a null row.
    static const OptionSpec rows[] = {
        optBool("aligned_reads_only", "Calculate the base distribution over aligned reads only\n(default: false)",
                ALGO_FIELD(B, options.aligned_reads_only))
            .errorLead(kTrueFalseLead),
        optBool("pf_reads_only", "Calculate the base distribution over PF reads only\n(default: false)",
                ALGO_FIELD(B, options.pf_reads_only))
            .errorLead(kTrueFalseLead),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{
        .options = rows, .needs = METRICS_NEEDS, .synopsis = "bd_metrics.txt", .readme = kReadMetricsReadme};
    return s;
}

BaseDistributionByCycle::BaseDistributionByCycle(const AlgoContext& context, int argc, char** argv)
    : ReadMetricsAlgo(context, argc, argv)
{
    // If parsing fails, construction stops with no output opened and no metrics created.
    if (!parseArguments(spec(), argc, argv)) return;
    openOutput();
    factories.push_back(std::make_unique<BaseDistributionByCycleMetricsBuilder>(options));
    createMetrics();
}
