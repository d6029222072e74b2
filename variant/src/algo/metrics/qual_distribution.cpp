/*
 * Counts the bases at each quality value over the reads that pass the flag filters, and prints one
 * row per value that occurred. handleRead sorts each base into one of 129 slots: 0 to 127 by
 * quality, and the last slot for no-calls and values from 128. Offset i is counted in lane i % 4.
 * bases() sums the four lanes of a slot, and merge adds the counters element by element. The algo
 * also builds a second, oq_table instance whose table stays empty.
 */
#include "algo/metrics/qual_distribution.h"

#include <emmintrin.h>

#include <algorithm>

#include "algo/frame/option_set.h"
#include "base/error.h"
#include "readdata/read.h"

static TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution", "Metrics");

// The metric points at this builder's options, so the builder must outlive it.
ReadMetrics* QualityDistributionMetricBuilder::create() { return new QualityDistributionMetric(&options); }

void QualityDistributionMetric::handleRead(const BAMRead* read, const std::string&, Locus)
{
    const uint32_t flag = read->flag;
    if (options->pf_reads_only && (flag & BAM_FQCFAIL)) return;
    if (options->aligned_reads_only && (flag & BAM_FUNMAP)) return;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    // The oq instance returns before counting, so its count() stays 0.
    if (options->oq_table) return;
    // Reads without qualities are still counted as reads.
    ++readCount;
    const int len = read->len;
    const uint8_t* quals = reinterpret_cast<const uint8_t*>(read->quals());
    // A record stored without qualities (0xFF) has no quality data; a value
    // of 128 or more has no bin.
    if (len <= 0 || quals == nullptr || quals[0] == 0xFF) return;
    const char* bases = read->bases();
    int64_t* counts = qualityCounts.data();
    int i = 0;
    // The bins of sixteen bases at a time; as signed bytes the values from
    // 128 are negative.
    const __m128i upperN = _mm_set1_epi8('N'), lowerN = _mm_set1_epi8('n'), dot = _mm_set1_epi8('.'),
                  zero = _mm_setzero_si128(), noBin = _mm_set1_epi8(static_cast<char>(kSlots - 1));
    alignas(16) uint8_t slots[16];
    for (; i + 16 <= len; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + i));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + i));
        // A base is unbinned if it is 'N', 'n' or '.', or if its quality is negative as a signed
        // byte, which means 128 or more.
        const __m128i unbinned = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, upperN), _mm_cmpeq_epi8(b, lowerN)),
                                              _mm_or_si128(_mm_cmpeq_epi8(b, dot), _mm_cmplt_epi8(v, zero)));
        // The blend keeps the quality where binned and uses 128 where not, so every slot index is
        // in the range 0 to 128.
        _mm_store_si128(reinterpret_cast<__m128i*>(slots),
                        _mm_or_si128(_mm_andnot_si128(unbinned, v), _mm_and_si128(unbinned, noBin)));
        // k % kLanes equals (i + k) % kLanes because i is a multiple of 16, so the lanes match the
        // scalar tail's i % kLanes.
        for (int k = 0; k < 16; ++k) ++counts[(k % kLanes) * kSlots + slots[k]];
    }
    for (; i < len; ++i) {
        const char b = bases[i];
        const bool binned = b != '.' && b != 'n' && b != 'N' && quals[i] < 128;
        // For example, offset 17 with quality 30 goes to counts[1 * 129 + 30], which is
        // counts[159]. An 'N' at offset 18 goes to counts[2 * 129 + 128], which is counts[386].
        ++counts[(i % kLanes) * kSlots + (binned ? quals[i] : kSlots - 1)];
    }
}

int64_t QualityDistributionMetric::bases(int q) const
{
    int64_t n = 0;
    // Adds slot q from each of the four lanes; q of 128 gives the no-bin total.
    for (int l = 0; l < kLanes; ++l) n += qualityCounts[static_cast<size_t>(l * kSlots + q)];
    return n;
}

void QualityDistributionMetric::merge(const ReadMetrics& other)
{
    const auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
    readCount += o.readCount;
    // Both vectors hold kLanes * kSlots = 516 counters from construction, so the sizes match.
    for (size_t q = 0; q < qualityCounts.size(); ++q) qualityCounts[q] += o.qualityCounts[q];
}

void QualityDistributionMetric::reset()
{
    // fill keeps the size, unlike clear, because handleRead indexes the counters directly.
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
    // Stopping below kSlots - 1 leaves out the no-bin slot, and a quality with no bases gets no
    // row.
    for (int q = 0; q < kSlots - 1; ++q)
        if (const int64_t n = bases(q); n != 0)
            tables[0].push_back(metrics::format("%lu\t%ld", static_cast<unsigned long>(q), (long)n));
}

const AlgoSpec& QualDistribution::spec()
{
    static const AlgoSpec s{.needs = METRICS_NEEDS, .synopsis = "qd_metrics.txt", .readme = kReadMetricsReadme};
    return s;
}

QualDistribution::QualDistribution(const AlgoContext& context, int argc, char** argv)
    : ReadMetricsAlgo(context, argc, argv)
{
    // On help, nothing is opened or built.
    if (!parseArguments(spec(), argc, argv)) return;
    openOutput();
    QualityDistributionMetricBuilder::Options q, oq;
    oq.oq_table = true;
    factories.push_back(std::make_unique<QualityDistributionMetricBuilder>(q));
    factories.push_back(std::make_unique<QualityDistributionMetricBuilder>(oq));
    createMetrics();
}
