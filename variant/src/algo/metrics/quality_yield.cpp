#include "algo/metrics/quality_yield.h"

#include <getopt.h>

#include <cstring>

#include "algo/option_set.h"
#include "base/error.h"
#include "readdata/read.h"

namespace {

const OptionSpec kOptions[] = {
    {"include_secondary", 1, 0, "Include bases from secondary alignments in metrics\n(default: false)"},
    {"include_supplementary", 1, 0, "Include bases from supplementary alignments in metrics\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

} // namespace

static TemplateAlgoBuilder<QualityYield> qualityYieldBuilder("QualityYield", "Metrics");

ReadMetrics* QualityYieldMetricsBuilder::create()
{
    return new QualityYieldMetrics(&options);
}

void QualityYieldMetrics::handleRead(const BAMRead* read, const std::string&, Locus)
{
    const uint32_t flag = read->flag;
    if (!options->include_secondary && (flag & BAM_FSECONDARY)) return;
    if (!options->include_supplementary && (flag & BAM_FSUPPLEMENTARY)) return;
    const int len = read->len;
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
    int64_t sum = 0, q20 = 0, q30 = 0;
    for (int i = 0; i < len; ++i) {
        const uint8_t q = quals[i];
        if (q >= 128) continue;
        sum += q;
        if (q >= 30) {
            ++q20;
            ++q30;
        } else if (q >= 20) {
            ++q20;
        }
    }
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
    TOTAL_READS = PF_READS = READ_LENGTH = TOTAL_BASES = PF_BASES = 0;
    Q20_BASES = PF_Q20_BASES = Q30_BASES = PF_Q30_BASES = Q20_EQUIVALENT_YIELD = PF_Q20_EQUIVALENT_YIELD = 0;
}

void QualityYieldMetrics::finalize()
{
    READ_LENGTH = TOTAL_READS > 0 ? TOTAL_BASES / TOTAL_READS : 0;
    Q20_EQUIVALENT_YIELD /= 20;
    PF_Q20_EQUIVALENT_YIELD /= 20;
}

void QualityYieldMetrics::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
                     "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

void QualityYieldMetrics::getTextOutputs(std::vector<std::vector<std::string>>& tables) const
{
    tables.assign(1, std::vector<std::string>(
                         1, metrics::format("%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld", (long)TOTAL_READS,
                                            (long)PF_READS, (long)READ_LENGTH, (long)TOTAL_BASES, (long)PF_BASES,
                                            (long)Q20_BASES, (long)PF_Q20_BASES, (long)Q30_BASES,
                                            (long)PF_Q30_BASES, (long)Q20_EQUIVALENT_YIELD,
                                            (long)PF_Q20_EQUIVALENT_YIELD)));
}

QualityYield::QualityYield(const AlgoContext& context, int argc, char** argv) : ReadMetricsAlgo(context, argc, argv)
{
    OptionSet options(kOptions);
    if (helpMode()) {
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                     "         --algo %s qy_metrics.txt\n\n",
                     name.c_str(), name.c_str());
        options.print(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    headerLine = metrics::headerLine(context, argc, argv, false);
    QualityYieldMetricsBuilder::Options o;
    for (;;) {
        int longIndex = -1;
        int c = options.parse(argc, argv, &longIndex);
        if (c == -1) break;
        if (c != 0 || longIndex < 0) throw InvalidArgument(name + ": unknown option");
        const char* opt = kOptions[longIndex].name;
        const bool value = metrics::parseTrueFalse(name, opt, optarg);
        if (std::strcmp(opt, "include_secondary") == 0)
            o.include_secondary = value;
        else
            o.include_supplementary = value;
    }
    openOutput(argc, argv);
    factories.push_back(new QualityYieldMetricsBuilder(o));
    createMetrics();
}
