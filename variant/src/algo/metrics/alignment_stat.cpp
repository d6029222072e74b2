#include "algo/metrics/alignment_stat.h"

#include <getopt.h>

#include <cstring>

#include "algo/option_set.h"
#include "base/error.h"

namespace {

const OptionSpec kOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters\n(default: 6 illumina adapters)"},
    {nullptr, 0, 0, nullptr},
};

} // namespace

static TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat", "Metrics");

const std::vector<std::string>& AlignmentStat::defaultAdapters()
{
    static const std::vector<std::string> adapters = {
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
    };
    return adapters;
}

AlignmentStat::AlignmentStat(const AlgoContext& context, int argc, char** argv)
    : ReadMetricsAlgo(context, argc, argv)
{
    OptionSet options(kOptions);
    if (helpMode()) {
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                     "         --algo %s [algo_options] aln_metrics.txt\n\n",
                     name.c_str(), name.c_str());
        options.print(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    headerLine = metrics::headerLine(context, argc, argv, true);
    std::vector<std::string> adapters = defaultAdapters();
    for (;;) {
        int longIndex = -1;
        int c = options.parse(argc, argv, &longIndex);
        if (c == -1) break;
        if (c != 0 || longIndex < 0) throw InvalidArgument(name + ": invalid option " + static_cast<char>(c));
        if (std::strcmp(kOptions[longIndex].name, "adapter_seq") == 0) {
            adapters.clear();
            const std::string value = optarg != nullptr ? optarg : "";
            if (!value.empty()) {
                size_t from = 0;
                for (;;) {
                    size_t comma = value.find(',', from);
                    adapters.push_back(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                    if (comma == std::string::npos) break;
                    from = comma + 1;
                }
            }
        }
    }
    openOutput(argc, argv);
    factories.push_back(new MultiCategroyAlignmentSummaryMetricBuilder(adapters, context.reference != nullptr));
    createMetrics();
}
