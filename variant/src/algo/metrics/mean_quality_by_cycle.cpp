#include "algo/metrics/mean_quality_by_cycle.h"

#include "algo/option_set.h"
#include "base/error.h"
#include "readdata/read.h"

static TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle", "Metrics");

ReadMetrics* MeanQualityByCycleMetricBuilder::create() { return new MeanQualityByCycleMetric(&options); }

void MeanQualityByCycleMetric::grow(size_t n)
{
    if (firstBaseCounts.size() >= n) return;
    firstQualitySums.resize(n, 0.0);
    secondQualitySums.resize(n, 0.0);
    firstBaseCounts.resize(n, 0);
    secondBaseCounts.resize(n, 0);
}

void MeanQualityByCycleMetric::handleRead(const BAMRead* read, const std::string&, Locus)
{
    const uint32_t flag = read->flag;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    if (options->pf_reads_only && (flag & BAM_FQCFAIL)) return;
    if (options->aligned_reads_only && (flag & BAM_FUNMAP)) return;
    ++readCount;
    if (options->oq_table) return;
    const int len = read->len;
    const uint8_t* quals = reinterpret_cast<const uint8_t*>(read->quals());
    // A record stored without qualities (0xFF) has no quality data.
    if (len <= 0 || quals == nullptr || quals[0] == 0xFF) return;
    grow(static_cast<size_t>(len));
    const bool second = (flag & BAM_FPAIRED) && (flag & BAM_FREAD2);
    double* sums = second ? secondQualitySums.data() : firstQualitySums.data();
    int64_t* counts = second ? secondBaseCounts.data() : firstBaseCounts.data();
    const bool reverse = (flag & BAM_FREVERSE) != 0;
    for (int i = 0; i < len; ++i) {
        if (quals[i] >= 128) continue;
        const int c = reverse ? len - 1 - i : i;
        sums[c] += quals[i];
        ++counts[c];
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other)
{
    const auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
    readCount += o.readCount;
    grow(o.firstBaseCounts.size());
    for (size_t c = 0; c < o.firstBaseCounts.size(); ++c) {
        firstQualitySums[c] += o.firstQualitySums[c];
        secondQualitySums[c] += o.secondQualitySums[c];
        firstBaseCounts[c] += o.firstBaseCounts[c];
        secondBaseCounts[c] += o.secondBaseCounts[c];
    }
}

void MeanQualityByCycleMetric::reset()
{
    firstQualitySums.clear();
    secondQualitySums.clear();
    firstBaseCounts.clear();
    secondBaseCounts.clear();
    readCount = 0;
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, std::string());
    if (!options->oq_table) titles[0] = "CYCLE\tMEAN_QUALITY";
}

void MeanQualityByCycleMetric::getTextOutputs(std::vector<std::vector<std::string>>& tables) const
{
    tables.assign(1, std::vector<std::string>());
    if (options->oq_table) return;
    auto& rows = tables[0];
    const size_t n = firstBaseCounts.size();
    // A cycle without bases prints 0.
    for (size_t c = 0; c < n; ++c)
        rows.push_back(metrics::format("%d\t%lf", static_cast<int>(c + 1),
                                       metrics::ratio(firstQualitySums[c], static_cast<double>(firstBaseCounts[c]))));
    bool anySecond = false;
    for (size_t c = 0; c < n; ++c) anySecond = anySecond || secondBaseCounts[c] > 0;
    if (!anySecond) return;
    for (size_t c = 0; c < n; ++c)
        rows.push_back(metrics::format("%d\t%lf", static_cast<int>(n + 1 + c),
                                       metrics::ratio(secondQualitySums[c], static_cast<double>(secondBaseCounts[c]))));
}

const AlgoSpec& MeanQualityByCycle::spec()
{
    static const AlgoSpec s{.needs = METRICS_NEEDS, .synopsis = "mq_metrics.txt"};
    return s;
}

MeanQualityByCycle::MeanQualityByCycle(const AlgoContext& context, int argc, char** argv)
    : ReadMetricsAlgo(context, argc, argv)
{
    if (!parseArguments(spec(), argc, argv)) return;
    openOutput();
    MeanQualityByCycleMetricBuilder::Options q, oq;
    oq.oq_table = true;
    factories.push_back(new MeanQualityByCycleMetricBuilder(q));
    factories.push_back(new MeanQualityByCycleMetricBuilder(oq));
    createMetrics();
}
