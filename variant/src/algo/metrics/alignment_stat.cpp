/*
 * Registers the AlignmentStat metrics algo, with one option, adapter_seq, that replaces the
 * default adapter list. The constructor parses the arguments, then opens the output, adds the one
 * factory and calls createMetrics, in that order. The factory receives the adapters and whether a
 * reference is present.
 */
#include "algo/metrics/alignment_stat.h"

#include <cstring>

#include "algo/frame/option_set.h"
#include "base/error.h"

// A static builder, constructed at startup, that makes the algo available as "AlignmentStat" under
// "Metrics".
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

const AlgoSpec& AlignmentStat::spec()
{
    // The option table ends with an all-null row.
    static const OptionSpec rows[] = {
        optCustom("adapter_seq", 1, "Comma separated list of adapters\n(default: 6 illumina adapters)",
                  [](void* o, const char* v) {
                      // Every comma-separated piece counts, empty ones too; an
                      // empty value leaves no adapter.
                      std::vector<std::string>& adapters = algoOwner<AlignmentStat>(o).adapters;
                      adapters.clear();
                      // "a,,b" gives "a", "", "b": after each comma, p moves one past it. A
                      // trailing comma adds an empty adapter.
                      for (const char* p = v; *v != '\0'; ++p) {
                          const char* comma = std::strchr(p, ',');
                          adapters.emplace_back(p, comma != nullptr ? size_t(comma - p) : std::strlen(p));
                          if (comma == nullptr) break;
                          p = comma;
                      }
                  }),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .unknownOption = "invalid option ?",
                            .needs = METRICS_NEEDS,
                            .synopsis = "[algo_options] aln_metrics.txt",
                            .readme = kReadMetricsReadme};
    return s;
}

AlignmentStat::AlignmentStat(const AlgoContext& context, int argc, char** argv) : ReadMetricsAlgo(context, argc, argv)
{
    // When parsing fails, the constructor returns before opening output or adding any factory.
    if (!parseArguments(spec(), argc, argv, true)) return;
    openOutput();
    factories.push_back(
        std::make_unique<MultiCategoryAlignmentSummaryMetricBuilder>(adapters, context.reference != nullptr));
    createMetrics();
}
