/*
 * Counts reads and bases, in total and for reads not flagged QC-failed, together with bases of
 * quality 20 or more, of quality 30 or more, and the quality sum, into one row. handleRead and
 * merge only add raw counts. finalize derives READ_LENGTH and divides both yields by 20, so it
 * must run once, after all merging, since the divided values no longer add up. There is one metric
 * instance, and its builder copies the algo's options field after parseArguments has run with the
 * spec whose rows name those fields.
 */
#include "algo/metrics/quality_yield.h"

#include "algo/metrics/quality_tally.h"
#include "algo/frame/option_set.h"
#include "base/error.h"
#include "readdata/read.h"

// A static builder object, made at program start, for the "QualityYield" name in the "Metrics"
// group.
static TemplateAlgoBuilder<QualityYield> qualityYieldBuilder("QualityYield", "Metrics");

// The metric reads the options through a pointer into this builder.
ReadMetrics* QualityYieldMetricsBuilder::create() { return new QualityYieldMetrics(&options); }

void QualityYieldMetrics::handleRead(const BAMRead* read, const std::string&, Locus)
{
    const uint32_t flag = read->flag;
    // There is no PF filter here: QC-failed reads still add to the TOTAL counts.
    if (!options->include_secondary && (flag & BAM_FSECONDARY)) return;
    if (!options->include_supplementary && (flag & BAM_FSUPPLEMENTARY)) return;
    const int len = read->len;
    // The read and its length are counted before the quality check, so a read without qualities
    // adds to TOTAL_BASES but not to the Q20, Q30 or yield fields.
    ++TOTAL_READS;
    TOTAL_BASES += len;
    const bool pf = (flag & BAM_FQCFAIL) == 0;
    if (pf) {
        ++PF_READS;
        PF_BASES += len;
    }
    const uint8_t* quals = reinterpret_cast<const uint8_t*>(read->quals());
    // A record stored without qualities (0xFF) has no quality data, and no
    // value of 128 or more is a quality.
    if (len <= 0 || quals == nullptr || quals[0] == 0xFF) return;
    // tallyQualities skips values of 128 or more in the sum and both counts.
    const metrics::QualityTally t = metrics::tallyQualities(quals, len);
    const int64_t sum = t.sum, q20 = t.atLeast20, q30 = t.atLeast30;
    // This holds the raw quality sum until finalize. A read of 100 bases, all at quality 30, adds
    // 3000 here and 100 to each of Q20 and Q30; finalize then turns 3000 into 150.
    Q20_EQUIVALENT_YIELD += sum;
    Q20_BASES += q20;
    Q30_BASES += q30;
    if (pf) {
        PF_Q20_EQUIVALENT_YIELD += sum;
        PF_Q20_BASES += q20;
        PF_Q30_BASES += q30;
    }
}

void QualityYieldMetrics::merge(const ReadMetrics& other)
{
    // The reference cast throws std::bad_cast for another metric type. READ_LENGTH is not merged,
    // because finalize recomputes it.
    const auto& o = dynamic_cast<const QualityYieldMetrics&>(other);
    TOTAL_READS += o.TOTAL_READS;
    PF_READS += o.PF_READS;
    TOTAL_BASES += o.TOTAL_BASES;
    PF_BASES += o.PF_BASES;
    Q20_BASES += o.Q20_BASES;
    PF_Q20_BASES += o.PF_Q20_BASES;
    Q30_BASES += o.Q30_BASES;
    PF_Q30_BASES += o.PF_Q30_BASES;
    Q20_EQUIVALENT_YIELD += o.Q20_EQUIVALENT_YIELD;
    PF_Q20_EQUIVALENT_YIELD += o.PF_Q20_EQUIVALENT_YIELD;
}

void QualityYieldMetrics::reset()
{
    // READ_LENGTH is reset as well, although only finalize sets it.
    TOTAL_READS = PF_READS = READ_LENGTH = TOTAL_BASES = PF_BASES = 0;
    Q20_BASES = PF_Q20_BASES = Q30_BASES = PF_Q30_BASES = Q20_EQUIVALENT_YIELD = PF_Q20_EQUIVALENT_YIELD = 0;
}

void QualityYieldMetrics::finalize()
{
    // Integer division truncates: 250 bases over 3 reads gives 83, and zero reads gives 0.
    READ_LENGTH = TOTAL_READS > 0 ? TOTAL_BASES / TOTAL_READS : 0;
    // A second call would divide the yields again, so finalize must run once per accumulation.
    Q20_EQUIVALENT_YIELD /= 20;
    PF_Q20_EQUIVALENT_YIELD /= 20;
}

void QualityYieldMetrics::getTitles(std::vector<std::string>& titles) const
{
    // The column order must match the value order in getTextOutputs.
    titles.assign(1, "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
                     "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

void QualityYieldMetrics::getTextOutputs(std::vector<std::vector<std::string>>& tables) const
{
    // One table of a single row; each field is cast to long to match %ld.
    tables.assign(1, std::vector<std::string>(
                         1, metrics::format("%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld", (long)TOTAL_READS,
                                            (long)PF_READS, (long)READ_LENGTH, (long)TOTAL_BASES, (long)PF_BASES,
                                            (long)Q20_BASES, (long)PF_Q20_BASES, (long)Q30_BASES, (long)PF_Q30_BASES,
                                            (long)Q20_EQUIVALENT_YIELD, (long)PF_Q20_EQUIVALENT_YIELD)));
}

const AlgoSpec& QualityYield::spec()
{
    using Q = QualityYield;
    // The null row ends the option list.
    static const OptionSpec rows[] = {
        optBool("include_secondary", "Include bases from secondary alignments in metrics\n(default: false)",
                ALGO_FIELD(Q, options.include_secondary))
            .errorLead(kTrueFalseLead),
        optBool("include_supplementary", "Include bases from supplementary alignments in metrics\n(default: false)",
                ALGO_FIELD(Q, options.include_supplementary))
            .errorLead(kTrueFalseLead),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{
        .options = rows, .needs = METRICS_NEEDS, .synopsis = "qy_metrics.txt", .readme = kReadMetricsReadme};
    return s;
}

QualityYield::QualityYield(const AlgoContext& context, int argc, char** argv) : ReadMetricsAlgo(context, argc, argv)
{
    if (!parseArguments(spec(), argc, argv)) return;
    openOutput();
    // The builder copies options now, after parsing, so later changes to the field do not reach
    // the metric.
    factories.push_back(std::make_unique<QualityYieldMetricsBuilder>(options));
    createMetrics();
}
