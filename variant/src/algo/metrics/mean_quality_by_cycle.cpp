/*
 * Accumulates, for each sequencing cycle, the sum of base qualities and the number of bases that
 * carry a quality, separately for first-end and second-end reads, and prints their ratio as the
 * cycle's mean quality. handleRead filters on flags and options, grows four parallel per-cycle
 * vectors to the read length, and adds the read's qualities in cycle order. merge folds another
 * accumulator of the same type into this one, so per-engine instances combine. getTextOutputs
 * numbers the second-end cycles after the first-end ones. The algo builds two metrics from two
 * option sets; the one with oq_table set leaves its table empty.
 */
#include "algo/metrics/mean_quality_by_cycle.h"

#include <emmintrin.h>

#include "algo/frame/option_set.h"
#include "base/error.h"
#include "readdata/read.h"

// A static builder object, made at program start, for the "MeanQualityByCycle" name in the
// "Metrics" group.
static TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle", "Metrics");

// The metric keeps a pointer to this builder's options, not a copy, so the builder must outlive
// every metric it creates.
ReadMetrics* MeanQualityByCycleMetricBuilder::create() { return new MeanQualityByCycleMetric(&options); }

// The four vectors only ever grow, and stay the same length, so checking firstBaseCounts is
// enough. New cycles start at zero. A 100-base read after 150-base ones leaves the size at 150.
void MeanQualityByCycleMetric::grow(size_t n)
{
    if (firstBaseCounts.size() >= n) return;
    firstQualitySums.resize(n, 0);
    secondQualitySums.resize(n, 0);
    firstBaseCounts.resize(n, 0);
    secondBaseCounts.resize(n, 0);
}

void MeanQualityByCycleMetric::handleRead(const BAMRead* read, const std::string&, Locus)
{
    const uint32_t flag = read->flag;
    // Secondary and supplementary records are dropped before anything else, so they are neither
    // counted as reads nor add qualities.
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    if (options->pf_reads_only && (flag & BAM_FQCFAIL)) return;
    if (options->aligned_reads_only && (flag & BAM_FUNMAP)) return;
    // Every read that passes the filters is counted here, including those without qualities and
    // every read seen by the oq instance; count() returns this value.
    ++readCount;
    // The oq instance counts reads but never fills its sums, so its table has no rows.
    if (options->oq_table) return;
    const int len = read->len;
    const uint8_t* quals = reinterpret_cast<const uint8_t*>(read->quals());
    // A record stored without qualities (0xFF) has no quality data.
    if (len <= 0 || quals == nullptr || quals[0] == 0xFF) return;
    // This must run before the data() pointers below are taken, because a resize can move the
    // storage.
    grow(static_cast<size_t>(len));
    // An unpaired read, or a paired read not flagged READ2, goes into the first-end vectors.
    const bool second = (flag & BAM_FPAIRED) && (flag & BAM_FREAD2);
    int64_t* sums = second ? secondQualitySums.data() : firstQualitySums.data();
    int64_t* counts = second ? secondBaseCounts.data() : firstBaseCounts.data();
    // Cycle c holds the base at offset c, or len - 1 - c on the reverse
    // strand; a value of 128 or more is no quality.
    const bool reverse = (flag & BAM_FREVERSE) != 0;
    // c is shared by the vector loop and the scalar tail; the tail resumes where the vector loop
    // stopped.
    int c = 0;
    // Sixteen cycles at a time: the qualities in cycle order (reversed on
    // the reverse strand), widened to the 64-bit counters.  As signed bytes
    // the values from 128 are negative.
    const __m128i zero = _mm_setzero_si128(), minus1 = _mm_set1_epi8(-1), one = _mm_set1_epi8(1);
    // Zero-extends 16 bytes to 16 int64 values and adds them to to[0..15]: bytes become words,
    // words become dwords, and dwords become 64-bit pairs; chunk w, d lands at offset 8w+4d. For
    // example, byte 5 falls in words[0], then dwords[1] lane 1, so it lands at to+4 plus 1, which
    // is to[5].
    auto addWidened = [&](int64_t* to, __m128i bytes) {
        const __m128i words[2] = {_mm_unpacklo_epi8(bytes, zero), _mm_unpackhi_epi8(bytes, zero)};
        for (int w = 0; w < 2; ++w) {
            const __m128i dwords[2] = {_mm_unpacklo_epi16(words[w], zero), _mm_unpackhi_epi16(words[w], zero)};
            for (int d = 0; d < 2; ++d) {
                int64_t* at = to + 8 * w + 4 * d;
                const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
                const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                                 _mm_add_epi64(lo, _mm_unpacklo_epi32(dwords[d], zero)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 2),
                                 _mm_add_epi64(hi, _mm_unpackhi_epi32(dwords[d], zero)));
            }
        }
    };
    // Each pass covers cycles c to c+15 and needs all 16 bytes to lie inside the read.
    for (; c + 16 <= len; c += 16) {
        __m128i v;
        if (!reverse) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + c));
        } else {
            // Offsets len - 16 - c to len - 1 - c, reversed.
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + (len - 16 - c)));
            // These three steps reverse all 16 bytes: first the dwords, then the words within each
            // dword, then the bytes within each word. With len 20 and c 0, the load covers offsets
            // 4 to 19, and lane 0 ends up holding offset 19, which is len - 1 - c.
            v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
            v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
            v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        }
        // A lane is valid when its signed byte is above -1, that is, 0 to 127. The masked
        // qualities and 0/1 counts both fit the zero-extension done by addWidened.
        const __m128i valid = _mm_cmpgt_epi8(v, minus1);
        addWidened(sums + c, _mm_and_si128(v, valid));
        addWidened(counts + c, _mm_and_si128(one, valid));
    }
    // Fewer than 16 cycles remain here, and they use the same offset mapping. With len 20, the
    // vector loop takes cycles 0 to 15 and the tail takes 16 to 19; on the reverse strand, cycle
    // 16 reads offset 3.
    for (; c < len; ++c) {
        const uint8_t q = quals[reverse ? len - 1 - c : c];
        const bool valid = q < 128;
        sums[c] += valid ? q : 0;
        counts[c] += valid;
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other)
{
    // The reference dynamic_cast throws std::bad_cast if other is not a MeanQualityByCycleMetric.
    const auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
    readCount += o.readCount;
    // After growing, both sides have at least o's length. Cycles beyond o's length keep this
    // instance's values.
    grow(o.firstBaseCounts.size());
    for (size_t c = 0; c < o.firstBaseCounts.size(); ++c) {
        firstQualitySums[c] += o.firstQualitySums[c];
        secondQualitySums[c] += o.secondQualitySums[c];
        firstBaseCounts[c] += o.firstBaseCounts[c];
        secondBaseCounts[c] += o.secondBaseCounts[c];
    }
}

// The vectors are cleared to length zero, so the table has no rows until a later read grows them
// again.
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
    // There is exactly one title, left empty for the oq instance, to pair with the single table
    // that getTextOutputs returns.
    titles.assign(1, std::string());
    if (!options->oq_table) titles[0] = "CYCLE\tMEAN_QUALITY";
}

void MeanQualityByCycleMetric::getTextOutputs(std::vector<std::vector<std::string>>& tables) const
{
    tables.assign(1, std::vector<std::string>());
    if (options->oq_table) return;
    auto& rows = tables[0];
    // n is the longest read seen, in cycles; it applies to both ends because the four vectors
    // share one length.
    const size_t n = firstBaseCounts.size();
    // A cycle without bases prints 0.
    for (size_t c = 0; c < n; ++c)
        rows.push_back(metrics::format(
            "%d\t%lf", static_cast<int>(c + 1),
            metrics::ratio(static_cast<double>(firstQualitySums[c]), static_cast<double>(firstBaseCounts[c]))));
    // Second-end rows appear only if some second-end base was counted, and they are numbered n+1
    // to 2n. For n = 150, they are 151 to 300.
    bool anySecond = false;
    for (size_t c = 0; c < n; ++c) anySecond = anySecond || secondBaseCounts[c] > 0;
    if (!anySecond) return;
    for (size_t c = 0; c < n; ++c)
        rows.push_back(metrics::format(
            "%d\t%lf", static_cast<int>(n + 1 + c),
            metrics::ratio(static_cast<double>(secondQualitySums[c]), static_cast<double>(secondBaseCounts[c]))));
}

const AlgoSpec& MeanQualityByCycle::spec()
{
    // Built once on first call. It has no option rows, so only the common command line applies.
    static const AlgoSpec s{.needs = METRICS_NEEDS, .synopsis = "mq_metrics.txt", .readme = kReadMetricsReadme};
    return s;
}

MeanQualityByCycle::MeanQualityByCycle(const AlgoContext& context, int argc, char** argv)
    : ReadMetricsAlgo(context, argc, argv)
{
    // On help, this returns before the output is opened or any metric is built.
    if (!parseArguments(spec(), argc, argv)) return;
    openOutput();
    // q keeps the defaults: QC-failed reads are dropped and unaligned reads are kept.
    MeanQualityByCycleMetricBuilder::Options q, oq;
    oq.oq_table = true;
    factories.push_back(std::make_unique<MeanQualityByCycleMetricBuilder>(q));
    factories.push_back(std::make_unique<MeanQualityByCycleMetricBuilder>(oq));
    createMetrics();
}
