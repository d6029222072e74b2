#include "algo/metrics/qual_distribution.h"

#include <algorithm>

#include "algo/option_set.h"
#include "base/error.h"
#include "readdata/read.h"

static TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution", "Metrics");

ReadMetrics* QualityDistributionMetricBuilder::create() { return new QualityDistributionMetric(&options); }

void QualityDistributionMetric::handleRead(const BAMRead* read, const std::string&, Locus)
{
    const uint32_t flag = read->flag;
    if (options->pf_reads_only && (flag & BAM_FQCFAIL)) return;
    if (options->aligned_reads_only && (flag & BAM_FUNMAP)) return;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    if (options->oq_table) return;
    ++readCount;
    const int len = read->len;
    const uint8_t* quals = reinterpret_cast<const uint8_t*>(read->quals());
    // A record stored without qualities (0xFF) has no quality data; a value
    // of 128 or more has no bin.
    if (len <= 0 || quals == nullptr || quals[0] == 0xFF) return;
    const char* bases = read->bases();
    for (int i = 0; i < len; ++i) {
        const char b = bases[i];
        if (b == '.' || b == 'n' || b == 'N') continue;
        if (quals[i] < 128) ++qualityCounts[quals[i]];
    }
}

void QualityDistributionMetric::merge(const ReadMetrics& other)
{
    const auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
    readCount += o.readCount;
    for (size_t q = 0; q < qualityCounts.size(); ++q) qualityCounts[q] += o.qualityCounts[q];
}

void QualityDistributionMetric::reset()
{
    std::fill(qualityCounts.begin(), qualityCounts.end(), 0);
    readCount = 0;
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, std::string());
    if (!options->oq_table) titles[0] = "QUALITY\tCOUNT_OF_Q";
}

void QualityDistributionMetric::getTextOutputs(std::vector<std::vector<std::string>>& tables) const
{
    tables.assign(1, std::vector<std::string>());
    if (options->oq_table) return;
    for (size_t q = 0; q < qualityCounts.size(); ++q)
        if (qualityCounts[q] != 0)
            tables[0].push_back(metrics::format("%lu\t%ld", static_cast<unsigned long>(q), (long)qualityCounts[q]));
}

const AlgoSpec& QualDistribution::spec()
{
    static const AlgoSpec s{.needs = METRICS_NEEDS, .synopsis = "qd_metrics.txt"};
    return s;
}

QualDistribution::QualDistribution(const AlgoContext& context, int argc, char** argv)
    : ReadMetricsAlgo(context, argc, argv)
{
    if (!parseArguments(spec(), argc, argv)) return;
    openOutput();
    QualityDistributionMetricBuilder::Options q, oq;
    oq.oq_table = true;
    factories.push_back(new QualityDistributionMetricBuilder(q));
    factories.push_back(new QualityDistributionMetricBuilder(oq));
    createMetrics();
}
